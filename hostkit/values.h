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

// The value as an output field: signed or unsigned by `fileType`, floats that
// are not finite as JSON null.
Field ValueField(const std::string& name, const Value& value, char fileType);

// -32768 to 65535, or 0x.. / 0b.., with an optional sign.
bool ParseWord(const std::string& text, uint16_t& word);
// 0, 1, on, off, true, false (any case).
bool ParseBit(std::string text, uint16_t& word);
// A whole text that strtof takes.
bool ParseFloat(const std::string& text, float& value);

// Parses `text` as a value of `kind` (strings: at most 80 characters, no NUL).
// False with `error` set in words a user understands.
bool ParseValue(const std::string& text, ValueKind kind, Value& value, std::string& error);

// Equal as the controller would hold them (floats bit for bit, or by value).
bool SameValue(const Value& a, const Value& b);

}  // namespace hostkit
