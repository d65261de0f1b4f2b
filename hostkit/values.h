// Values as a host shows and takes them: a 16-bit word (signed in the files
// that hold signed numbers), a bit, a float or a string, turned into output
// fields and parsed from what a user types.
#pragma once

#include <cstdint>
#include <string>

#include "hostkit/output.h"
#include "qel/abi.h"

namespace hostkit {

enum class ValueKind { Word, Bit, Float, String };

// What a parsed address holds: a string for the string type, a bit when the
// address names one, a float for 32-bit elements, else a word.
ValueKind KindOf(const ItemAddress& address, int32_t dataType);

struct Value {
  ValueKind kind = ValueKind::Word;
  uint16_t word = 0;
  float real = 0;
  std::string text;
};

// Whether the words of a file type are shown signed (N, T, C, R).
bool SignedWords(char fileType);

// The shortest text that reads back as the same float; nan, inf, -inf.
std::string FloatText(float value);

// How 16-bit words are shown: signed by file type (N, T, C, R signed),
// always unsigned, or as the bit pattern in hexadecimal or binary.
enum class WordFormat { Decimal, Unsigned, Hex, Binary };

// "dec", "unsigned", "hex", "bin"; false for other names.
bool ParseWordFormat(const std::string& name, WordFormat& format);

// The value as an output field: words as `format` says (signed or unsigned
// by `fileType` for Decimal), floats that are not finite as the JSON strings
// "nan", "inf" and "-inf" (JSON has no number for them, and null would read
// as "no value").
Field ValueField(const std::string& name, const Value& value, char fileType,
                 WordFormat format = WordFormat::Decimal);

// What a value typed by a user may be beyond the safe default.
struct ParseLimits {
  // Decimal words from 0 to 65535 (the default takes -32768 to 32767, the
  // range of a signed word, so that 40000 is not written as -25536).
  bool unsignedWords = false;
  // Floats that are nan, inf or beyond the largest float (which would be
  // written as inf).
  bool nonFinite = false;
};

// Decimal -32768 to 32767 (0 to 65535 with `unsignedWords`, negatives still
// taken), or a 16-bit pattern as 0x.. or 0b.. without a sign.
bool ParseWord(const std::string& text, uint16_t& word, bool unsignedWords = false);
// 0, 1, on, off, true, false (any case).
bool ParseBit(std::string text, uint16_t& word);
// A whole text that strtof takes, finite and within the float range unless
// `nonFinite`.
bool ParseFloat(const std::string& text, float& value, bool nonFinite = false);

// Parses `text` as a value of `kind` (strings: at most 80 characters, no NUL).
// False with `error` set in words a user understands.
bool ParseValue(const std::string& text, ValueKind kind, Value& value, std::string& error,
                ParseLimits limits = {});

// Equal as the controller would hold them (floats bit for bit, or by value).
bool SameValue(const Value& a, const Value& b);

}  // namespace hostkit
