/*
 * Small helpers for reading settings text: trimming spaces and tabs, parsing integers and reals
 * that must lie in a range (throwing invalid_argument that names the setting and its range), and
 * splitting a comma-separated list of name=value pairs into calls of a callback.
 */
#include "df1sim/text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace df1sim {

std::string Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

long ParseNumber(const std::string& s, long lo, long hi, const char* what) {
  char* end = nullptr;
  errno = 0;
  // Base 0 lets strtol take 0x hex and octal with a leading 0, so "010" parses as 8.
  const long v = std::strtol(s.c_str(), &end, 0);
  // An empty string would give 0 with *end == '\0', so it is rejected explicitly; errno was reset
  // beforehand so that ERANGE comes from this call.
  if (s.empty() || *end != '\0' || errno != 0 || v < lo || v > hi)
    throw std::invalid_argument(std::string("bad ") + what + " '" + s + "' (" + std::to_string(lo) + " to " +
                                std::to_string(hi) + ")");
  return v;
}

double ParseReal(const std::string& s, double lo, double hi, const char* what) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // isfinite rejects "inf" and "nan"; a NaN would otherwise pass both range comparisons, since
  // they are false for it.
  if (s.empty() || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) {
    char range[64];
    std::snprintf(range, sizeof range, " (%g to %g)", lo, hi);
    throw std::invalid_argument(std::string("bad ") + what + " '" + s + "'" + range);
  }
  return v;
}

void ForEachSetting(std::string_view list,
                    const std::function<void(const std::string& name, const std::string& value)>& item) {
  size_t start = 0;
  // The <= lets the loop run once past a trailing comma, where the empty item is skipped;
  // "a=1,,b=2," makes two calls.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string one = Trimmed(list.substr(start, comma - start));
    start = comma + 1;
    if (one.empty()) continue;
    const size_t eq = one.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("expected name=value in '" + one + "'");
    // Splits at the first '=', so the value may itself contain '='.
    item(Trimmed(one.substr(0, eq)), Trimmed(one.substr(eq + 1)));
  }
}

}  // namespace df1sim
