/*
 * Turns tag values, tag states and controller statistics into JSON for the faces, and turns a
 * write payload back into a Value. ValueJson and IsoTime feed TagStateJson. ControllerJson adds to
 * a controller's counters the rate groups of that controller, taken from its line's statistics.
 * ParseWritePayload only converts the payload's form. Apart from one case of non-finite numeric
 * text, it leaves the tag's kind and range unchecked.
 */
#include "tag_json.h"

#include <cmath>
#include <ctime>

namespace qelgate {

std::string JsonText(const nlohmann::json& j) {
  // Indent -1 gives compact output. With ensure_ascii false, valid UTF-8 passes through unescaped,
  // and the replace handler turns invalid bytes into U+FFFD instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string IsoTime(SysTime time) {
  // Whole milliseconds since the epoch are split into seconds and a remainder. For example,
  // 1700000000123 ms gives 1700000000 s and ".123".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  // gmtime_r gives UTC, independent of the host's time zone, which matches the trailing Z.
  gmtime_r(&seconds, &utc);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

nlohmann::json ValueJson(const Value& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b;
  if (const auto* i = std::get_if<int32_t>(&value)) return *i;
  // JSON has no NaN or infinity, so such a float is sent as null.
  if (const auto* d = std::get_if<double>(&value)) return std::isfinite(*d) ? nlohmann::json(*d) : nullptr;
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  // Only monostate reaches here, so a tag that was never read shows null.
  return nullptr;
}

nlohmann::json TagStateJson(const TagState& state) {
  nlohmann::json j;
  j["value"] = ValueJson(state.value);
  j["quality"] = QualityName(state.quality);
  j["ts"] = IsoTime(state.readTime);
  // The error text is added only for a bad or refused quality, and only when there is one.
  if (state.quality != Quality::kGood && !state.error.empty()) j["error"] = state.error;
  return j;
}

nlohmann::json ControllerJson(const ControllerStatus& status, const LineStats& line) {
  nlohmann::json j;
  j["state"] = status.demoted ? "demoted" : "ok";
  j["line"] = status.line;
  j["station"] = status.station;
  j["transactions"] = status.transactions;
  j["failures"] = status.failures;
  j["refusals"] = status.refusals;
  j["last_error"] = status.lastError;
  // Rounded to three decimals: 0.84567 becomes 845.67, then 846, then 0.846.
  j["efficiency"] = std::round(line.efficiency * 1000) / 1000;
  nlohmann::json groups = nlohmann::json::array();
  for (const auto& g : line.groups) {
    // Groups are matched by controller name; names are unique within the gateway.
    if (g.controller != status.name) continue;
    // Times are rounded to one decimal: 12.345 ms becomes 12.3.
    groups.push_back({{"every_ms", g.every.count()},
                      {"tags", g.tags},
                      {"reads", g.reads},
                      {"round_ms", std::round(g.averageRoundMs * 10) / 10},
                      {"bound_ms", std::round(g.planWireMs * 10) / 10},
                      {"late_rounds", g.lateRounds}});
  }
  j["groups"] = groups;
  return j;
}

std::string ParseWritePayload(const std::string& payload, const TagInfo& tag, Value& value) {
  // Overlong payloads are refused before any parsing is done.
  if (payload.size() > 1024) return "the payload is longer than 1024 bytes";
  // With exceptions off, malformed JSON yields a discarded value instead of throwing.
  nlohmann::json j = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    // Not JSON: a bare text. A numeric tag gets a clearer word for the
    // texts that name a number that cannot be written.
    if (tag.kind == TagKind::kWord || tag.kind == TagKind::kFloat) {
      char* end = nullptr;
      const double number = std::strtod(payload.c_str(), &end);
      // Applies only when strtod consumed the whole text and the result is not finite, for example
      // "inf", "nan" or "1e999", which overflows to infinity. Partly numeric text such as "12abc"
      // falls through and becomes a string value.
      if (!payload.empty() && end == payload.c_str() + payload.size() && !std::isfinite(number))
        return "'" + payload + "' is not a finite number";
    }
    value = payload;
    return "";
  }
  if (j.is_object()) {
    // The object must hold the single key "value". Any extra key is refused.
    if (!j.contains("value") || j.size() != 1) return "a JSON object must be {\"value\": ...}";
    j = j["value"];
  }
  if (j.is_boolean())
    value = j.get<bool>();
  else if (j.is_number_integer()) {
    const auto number = j.get<int64_t>();
    if (number >= INT32_MIN && number <= INT32_MAX)
      value = static_cast<int32_t>(number);
    else
      value = static_cast<double>(number);
  } else if (j.is_number_unsigned())
    value = static_cast<double>(j.get<uint64_t>());
  else if (j.is_number_float())
    value = j.get<double>();
  else if (j.is_string())
    value = j.get<std::string>();
  else
    return std::string("a write takes a number, true/false or a string, not ") + j.type_name();
  return "";
}

}  // namespace qelgate
