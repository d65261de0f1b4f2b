/*
 * Holds the value rules shared by the cache and the faces: names for kinds and qualities,
 * ValueText for display, OutsideDeadband for deciding whether a new read is announced, and
 * CheckWriteValue for deciding whether, and in what form, a value may be written. Every function
 * depends only on its arguments and keeps no state.
 */
#include "tag_model.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace qelgate {

const char* KindName(TagKind kind) {
  switch (kind) {
    case TagKind::kWord:
      return "word";
    case TagKind::kBit:
      return "bit";
    case TagKind::kFloat:
      return "float";
    case TagKind::kString:
      return "string";
  }
  // Reached only for a value outside the enum.
  return "?";
}

const char* QualityName(Quality quality) {
  switch (quality) {
    case Quality::kGood:
      return "good";
    case Quality::kRefused:
      return "refused";
    case Quality::kBad:
      break;
  }
  // kBad, and any value outside the enum, both give "bad".
  return "bad";
}

std::string ValueText(const Value& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<int32_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) {
    char buf[48];
    // to_chars gives the shortest text that reads back to the same double, so 2.5 prints as "2.5"
    // rather than "2.500000". std::to_string is only a fallback.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);
    return ec == std::errc() ? std::string(buf, end) : std::to_string(*d);
  }
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  // monostate, before the first read, shows as empty text.
  return "";
}

bool OutsideDeadband(const Value& previous, const Value& next, double deadband) {
  // A change of alternative always counts. This includes the first read after monostate, and the
  // get<> calls below rely on this check having passed.
  if (previous.index() != next.index()) return true;
  if (deadband > 0) {
    if (const auto* a = std::get_if<int32_t>(&previous))
      return std::fabs(static_cast<double>(std::get<int32_t>(next)) - *a) > deadband;
    if (const auto* a = std::get_if<double>(&previous)) {
      const double b = std::get<double>(next);
      // Non-finite values are never measured against the deadband. NaN to NaN and inf to inf count
      // as unchanged, while any move to or from one of them counts as a change.
      if (!std::isfinite(*a) || !std::isfinite(b)) return !(*a == b) && !(std::isnan(*a) && std::isnan(b));
      return std::fabs(b - *a) > deadband;
    }
  }
  if (const auto* a = std::get_if<double>(&previous)) {
    const double b = std::get<double>(next);
    // Without a deadband, doubles are compared so that NaN equals NaN. Otherwise a steady NaN
    // reading would be announced on every read.
    return !(*a == b) && !(std::isnan(*a) && std::isnan(b));
  }
  // Bools, strings and int32 values with no deadband are announced on any change.
  return previous != next;
}

std::string CheckWriteValue(const TagInfo& tag, const Value& in, Value& out) {
  // Writability is checked first, so a read-only tag gives that reason whatever the value.
  if (!tag.writable) return "tag " + tag.controller + "/" + tag.name + " is not writable";
  switch (tag.kind) {
    case TagKind::kBit:
      if (const auto* b = std::get_if<bool>(&in)) {
        out = *b;
        return "";
      }
      // Only the numbers 0 and 1 are accepted, whether int32 or double. A value of 2, or 0.5, is
      // refused.
      if (const auto* i = std::get_if<int32_t>(&in); i && (*i == 0 || *i == 1)) {
        out = *i == 1;
        return "";
      }
      if (const auto* d = std::get_if<double>(&in); d && (*d == 0 || *d == 1)) {
        out = *d == 1;
        return "";
      }
      return "a bit takes true, false, 0 or 1";
    case TagKind::kWord: {
      double number;
      if (const auto* i = std::get_if<int32_t>(&in))
        number = *i;
      else if (const auto* d = std::get_if<double>(&in))
        number = *d;
      else
        return "a word takes a whole number";
      if (!std::isfinite(number)) return "a word takes a finite whole number";
      // A double is accepted only when integral: 12.0 becomes 12, and 12.5 is refused.
      if (number != std::floor(number)) return "a word takes a whole number, not " + ValueText(in);
      // Signed words take -32768 to 32767 and other words take 0 to 65535. So 40000 is refused for
      // a signed word but accepted for an unsigned one.
      const double low = tag.isSigned ? -32768 : 0, high = tag.isSigned ? 32767 : 65535;
      if (number < low || number > high)
        return ValueText(in) + " is out of range (" + std::to_string(static_cast<int>(low)) + " to " +
               std::to_string(static_cast<int>(high)) + ")";
      out = static_cast<int32_t>(number);
      return "";
    }
    case TagKind::kFloat: {
      double number;
      if (const auto* i = std::get_if<int32_t>(&in))
        number = *i;
      else if (const auto* d = std::get_if<double>(&in))
        number = *d;
      else
        return "a float takes a number";
      if (!std::isfinite(number)) return "a float takes a finite number";
      // Only magnitudes beyond the largest float are refused. The value is kept as a double, and
      // nothing here rounds it to single precision.
      if (std::fabs(number) > std::numeric_limits<float>::max())
        return ValueText(in) + " is out of range for a single-precision float";
      out = number;
      return "";
    }
    case TagKind::kString: {
      const auto* s = std::get_if<std::string>(&in);
      if (s == nullptr) return "a string tag takes a string";
      // Size is counted in bytes of the std::string and compared with the tag's stringLength.
      if (s->size() > static_cast<size_t>(tag.stringLength))
        return "the string is " + std::to_string(s->size()) + " characters long; this tag takes at most " +
               std::to_string(tag.stringLength);
      if (s->find('\0') != std::string::npos) return "a string cannot hold a NUL character";
      out = *s;
      return "";
    }
  }
  // Reached only for a kind outside the enum.
  return "unknown tag kind";
}

}  // namespace qelgate
