// What qelgate knows about each tag: its fixed description (from the
// configuration and the driver's parse of its address) and its live state
// (value, quality, times). Faces read both through the ValueCache.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "qel/abi.h"

namespace qelgate {

using Clock = std::chrono::steady_clock;
using SysTime = std::chrono::system_clock::time_point;
using Millis = std::chrono::milliseconds;

using TagId = size_t;  // index into ValueCache::tags()

// How a tag's value travels and how faces show it.
enum class TagKind {
  kWord,    // one 16-bit word: signed for N, T, C, R files, 0..65535 for the others
  kBit,     // one bit of a word
  kFloat,   // IEEE single (F files)
  kString,  // a string element (G files)
};
const char* KindName(TagKind kind);

// good: the last read answered; bad: no valid answer (line or controller
// down, or never read yet); refused: the controller refused this address.
enum class Quality { kBad, kGood, kRefused };
const char* QualityName(Quality quality);

// A tag's value: monostate before the first good read; bool for bits,
// int32_t for words, double for floats (read as single precision),
// std::string for strings.
using Value = std::variant<std::monostate, bool, int32_t, double, std::string>;

struct TagInfo {
  TagId id = 0;
  std::string name;        // unique within its controller
  std::string controller;  // unique within the gateway
  std::string line;
  size_t lineIndex = 0;
  size_t controllerIndex = 0;  // index into the gateway's controllers (all lines)
  int station = 0;
  std::string address;     // as configured (N7:12)
  std::string driverText;  // what the driver parsed (01N007012)
  ItemAddress parsed{};    // the driver's parse (operation 3)
  int32_t dataType = 0;    // the data type code given to the driver
  TagKind kind = TagKind::kWord;
  bool isSigned = true;  // words only
  Millis every{1000};
  double deadband = 0;  // numbers: a change of at most this much is not announced
  bool writable = false;
  int stringLength = 82;  // strings: longest value accepted for a write
  // Where the tag was declared, for messages of extensions that check it later.
  int sourceLine = 0;
  int sourceColumn = 0;
};

struct TagState {
  Value value;
  Quality quality = Quality::kBad;
  SysTime readTime{};  // the read that gave this state (zero before any)
  std::optional<SysTime> lastGood;
  std::string error;     // why the quality is not good ("" when good)
  uint64_t changes = 0;  // counts announced changes; faces can spot news by it
};

// Values as text: "12", "true", "2.5", "HELLO" (strings as they are).
std::string ValueText(const Value& value);

// Whether a new value differs enough from the one last announced to be
// announced again (numbers outside the deadband, anything else on any change).
bool OutsideDeadband(const Value& previous, const Value& next, double deadband);

// Checks a value a face wants to write against the tag: writable, the right
// kind, in range, finite. Converts where the kind allows it without loss
// (an integral double to a word, 0/1 to a bit, a word to a float). Returns
// "" and sets `out` when it is acceptable, else the reason to give the user.
std::string CheckWriteValue(const TagInfo& tag, const Value& in, Value& out);

}  // namespace qelgate
