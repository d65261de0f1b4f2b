// Tag values and states as JSON, shared by the faces that speak JSON (MQTT,
// the web page's API).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tag_model.h"
#include "value_cache.h"

namespace qelgate {

// The text of a JSON value. A controller's string may hold bytes that are
// not UTF-8 (Latin-1 or code page 437 text): they become U+FFFD rather than
// an exception that would end the gateway.
std::string JsonText(const nlohmann::json& j);

// "2026-12-12T20:00:00.123Z".
std::string IsoTime(SysTime time);

// true/false, a number, a string; null before the first read and for a
// float that is not finite.
nlohmann::json ValueJson(const Value& value);

// {"value": 12, "quality": "good", "ts": "..."}; "error" added when the
// quality is not good.
nlohmann::json TagStateJson(const TagState& state);

// {"state": "ok"|"demoted", "line", "station", "transactions", "failures",
// "refusals", "last_error", "efficiency", "groups": [{"every_ms", "tags",
// "reads", "round_ms", "bound_ms", "late_rounds"}]}.
nlohmann::json ControllerJson(const ControllerStatus& status, const LineStats& line);

// A write request's payload: a JSON value, {"value": ...}, or a bare number
// or text. Returns "" and sets `value`, or the reason it is not a value.
std::string ParseWritePayload(const std::string& payload, const TagInfo& tag, Value& value);

}  // namespace qelgate
