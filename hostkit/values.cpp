/*
 * Converts values between user text and output fields. KindOf picks the kind from the address and
 * data type, and ValueField formats a Value by its kind and a WordFormat. ParseValue hands the
 * text to ParseWord, ParseBit, ParseFloat or a length check, and writes a message when that fails.
 * SameValue compares two values the way the controller holds them.
 */
#include "hostkit/values.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hostkit {

// Checked in this order: the string type first, then a named bit, then a 32-bit width.
ValueKind KindOf(const ItemAddress& address, int32_t dataType) {
  if (dataType == QEL_TYPE_STRING) return ValueKind::String;
  if (address.bit != QEL_NO_BIT) return ValueKind::Bit;
  if (address.elementWidth == 32) return ValueKind::Float;
  return ValueKind::Word;
}

bool SignedWords(char fileType) {
  return fileType == 'N' || fileType == 'T' || fileType == 'C' || fileType == 'R';
}

// to_chars without a precision gives the shortest text that reads back to the same float, such as
// "0.1" for 0.1f. to_string, with six decimals, is only the fallback.
std::string FloatText(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[48];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(value);
}

bool ParseWordFormat(const std::string& name, WordFormat& format) {
  if (name == "dec")
    format = WordFormat::Decimal;
  else if (name == "unsigned")
    format = WordFormat::Unsigned;
  else if (name == "hex")
    format = WordFormat::Hex;
  else if (name == "bin")
    format = WordFormat::Binary;
  else
    return false;
  return true;
}

Field ValueField(const std::string& name, const Value& value, char fileType, WordFormat format) {
  switch (value.kind) {
    case ValueKind::String:
      return Text(name, value.text);
    case ValueKind::Float: {
      const std::string text = FloatText(value.real);
      const bool finite = std::isfinite(value.real);
      // The third argument is the JSON form: a finite float as the plain number, otherwise the
      // quoted text.
      return Number(name, text, finite ? text : JsonQuote(text));
    }
    case ValueKind::Bit:
      return Number(name, value.word);
    case ValueKind::Word:
      break;
  }
  switch (format) {
    case WordFormat::Hex: {
      char buf[8];
      // "0x%04X" of a 16-bit word takes at most 6 characters plus the terminator, which fits in 8.
      std::snprintf(buf, sizeof buf, "0x%04X", value.word);
      return Text(name, buf);
    }
    case WordFormat::Binary: {
      std::string bits = "0b";
      // Highest bit first, so 5 gives "0b0000000000000101".
      for (int i = 15; i >= 0; --i) bits += (value.word >> i) & 1 ? '1' : '0';
      return Text(name, bits);
    }
    case WordFormat::Unsigned:
      return Number(name, value.word);
    case WordFormat::Decimal:
      break;
  }
  // In N, T, C and R files the word is read as signed: 0xFFFF is shown as -1 there and as 65535
  // elsewhere.
  const long long number = SignedWords(fileType) ? static_cast<int16_t>(value.word) : value.word;
  return Number(name, number);
}

// Takes one optional sign, then an optional 0x or 0b prefix with at least one digit after it, then
// digits to the end. Examples: "0x8000" gives 32768, "-0x10" is refused, "40000" is refused unless
// `unsignedWords`, and "-1" gives 0xFFFF.
bool ParseWord(const std::string& text, uint16_t& word, bool unsignedWords) {
  const std::string& t = text;
  int base = 10;
  bool negative = false;
  size_t at = 0;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    at = 1;
  }
  if (t.size() > at + 2 && t[at] == '0' && (t[at + 1] == 'x' || t[at + 1] == 'X')) {
    base = 16;
    at += 2;
  } else if (t.size() > at + 2 && t[at] == '0' && (t[at + 1] == 'b' || t[at + 1] == 'B')) {
    base = 2;
    at += 2;
  }
  // A pattern is a pattern: no sign in front of it; and one sign at most,
  // in front (from_chars would take another after it).
  if (base != 10 && at != 2) return false;
  if (at < t.size() && (t[at] == '-' || t[at] == '+')) return false;
  long value = 0;
  auto [end, ec] = std::from_chars(t.data() + at, t.data() + t.size(), value, base);
  // Refuses trailing characters, a bare sign, and a number too large for a long.
  if (ec != std::errc() || end != t.data() + t.size() || at == t.size()) return false;
  if (negative) value = -value;
  // Patterns may use all 16 bits, so 0xFFFF is allowed without `unsignedWords`.
  const long high = base != 10 || unsignedWords ? 65535 : 32767;
  if (value < -32768 || value > high) return false;
  // Negatives wrap into the word: -32768 becomes 0x8000.
  word = static_cast<uint16_t>(value);
  return true;
}

bool ParseBit(std::string text, uint16_t& word) {
  // Only case is folded; surrounding spaces are not trimmed, so " 1" is refused.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "1" || text == "true" || text == "on")
    word = 1;
  else if (text == "0" || text == "false" || text == "off")
    word = 0;
  else
    return false;
  return true;
}

bool ParseFloat(const std::string& text, float& value, bool nonFinite) {
  // A leading space is refused because strtof would skip it; trailing characters are refused by
  // the end check below.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  value = std::strtof(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return false;
  // Beyond the float range strtof gives inf (with ERANGE): as refused as an
  // inf typed outright. Values too small for a float become 0 or a denormal,
  // which is what the controller would hold anyway.
  return nonFinite || std::isfinite(value);
}

bool ParseValue(const std::string& text, ValueKind kind, Value& value, std::string& error,
                ParseLimits limits) {
  value.kind = kind;
  switch (kind) {
    case ValueKind::Word:
      if (ParseWord(text, value.word, limits.unsignedWords)) return true;
      error = "'" + text + "' is not a word: give -32768 to 32767, " +
              (limits.unsignedWords ? std::string("or 0 to 65535, ") : std::string()) +
              "or a 16-bit pattern as 0x0000 to 0xFFFF or 0b..." +
              (limits.unsignedWords ? "" : " (--unsigned takes 0 to 65535)");
      return false;
    case ValueKind::Bit:
      if (ParseBit(text, value.word)) return true;
      error = "'" + text + "' is not a bit value (0, 1, on, off, true, false)";
      return false;
    case ValueKind::Float:
      if (ParseFloat(text, value.real, limits.nonFinite)) return true;
      {
        float any = 0;
        // A second parse that allows non-finite values tells a non-finite number apart from text
        // that is no number at all.
        if (ParseFloat(text, any, true))
          error =
              "'" + text +
              "' is not a finite float (nan, inf, or beyond +-3.4e38); --allow-nonfinite writes it anyway";
        else
          error = "'" + text + "' is not a number";
      }
      return false;
    case ValueKind::String:
      // The 80 are bytes, so each byte of a multi-byte character counts.
      if (text.size() <= 80 && text.find('\0') == std::string::npos) {
        value.text = text;
        return true;
      }
      error = "a string element takes at most 80 characters";
      return false;
  }
  return false;
}

bool SameValue(const Value& a, const Value& b) {
  switch (a.kind) {
    case ValueKind::String:
      return a.text == b.text;
    case ValueKind::Float:
      // Identical bits make a NaN equal to itself, and == makes 0.0 equal to -0.0.
      return std::memcmp(&a.real, &b.real, sizeof a.real) == 0 || a.real == b.real;
    default:
      // Words and bits compare only `word`; the kind of `b` is not checked.
      return a.word == b.word;
  }
}

}  // namespace hostkit
