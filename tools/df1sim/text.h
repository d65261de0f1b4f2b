// Small text helpers shared by the parsers of df1sim's option values.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace df1sim {

// Without leading and trailing blanks.
std::string Trimmed(std::string_view s);
// An integer (decimal, 0x hex) within lo..hi; throws std::invalid_argument
// naming `what`.
long ParseNumber(const std::string& s, long lo, long hi, const char* what);
// A finite number within lo..hi ("1e-4", "0.5"); throws std::invalid_argument.
double ParseReal(const std::string& s, double lo, double hi, const char* what);
// Calls item(name, value) for each "name=value" of a comma-separated list;
// empty items are skipped, an item without '=' throws std::invalid_argument.
void ForEachSetting(std::string_view list,
                    const std::function<void(const std::string& name, const std::string& value)>& item);

}  // namespace df1sim
