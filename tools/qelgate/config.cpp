/*
 * Reads the gateway's TOML configuration into a GatewayConfig and collects every problem as a
 * ConfigError with file, line and column, rather than stopping at the first. LoadConfigFile reads
 * the file and passes the text to LoadConfigText. That function rewrites the text to ASCII with
 * AsciiForParser, parses it, and walks the tree in Load: [gateway], [mqtt], each [[line]] with its
 * controllers and tags, and then the sections that ConfigExtensions own. The typed getters of
 * ConfigReader share one pattern. An absent key returns false, with an error only when the key is
 * required. A wrong type or range records an error and returns false, and the output is written
 * only for a valid value. Extensions get the tag keys of each tag and their own section, and their
 * Finish runs only when no error has been recorded.
 */
#include "config.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "toml_parser.h"

namespace qelgate {

std::string ConfigError::Text() const {
  if (place.line <= 0) return file + ": " + message;
  return file + ":" + std::to_string(place.line) + ":" + std::to_string(place.column) + ": " + message;
}

// Uses the start of the node's source region, so an error points at the value, or at the table's
// opening when a key is missing.
SourcePlace ConfigReader::PlaceOf(const toml::node& node) {
  const auto& begin = node.source().begin;
  return {static_cast<int>(begin.line), static_cast<int>(begin.column)};
}

// Errors only accumulate; parsing goes on, so one load reports every problem it finds.
void ConfigReader::Error(SourcePlace place, std::string message) {
  errors_.push_back({file_, place, std::move(message)});
}

void ConfigReader::Error(const toml::node& node, std::string message) {
  Error(PlaceOf(node), std::move(message));
}

namespace {

std::string Quoted(std::string_view key) { return "'" + std::string(key) + "'"; }

// Phrases the actual type for messages such as "must be a string, not an integer"; any type not
// listed is called a date or time.
const char* TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a number";
    case toml::node_type::boolean:
      return "true or false";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "a list";
    default:
      return "a date or time";
  }
}

}  // namespace

// A missing key has no place in the file, so its error points at the enclosing table.
bool ConfigReader::String(const toml::table& table, std::string_view key, std::string& out, bool required) {
  const toml::node* node = table.get(key);
  if (node == nullptr) {
    if (required) Error(PlaceOf(table), Quoted(key) + " is missing");
    return false;
  }
  if (!node->is_string()) {
    Error(*node, Quoted(key) + " must be a string, not " + TypeName(*node));
    return false;
  }
  out = node->as_string()->get();
  return true;
}

// Only TOML integers pass; a float such as 9600.0 is reported as the wrong type, not converted.
// Both bounds are inclusive.
bool ConfigReader::Integer(const toml::table& table, std::string_view key, int64_t low, int64_t high,
                           int64_t& out, bool required) {
  const toml::node* node = table.get(key);
  if (node == nullptr) {
    if (required) Error(PlaceOf(table), Quoted(key) + " is missing");
    return false;
  }
  if (!node->is_integer()) {
    Error(*node, Quoted(key) + " must be a whole number, not " + TypeName(*node));
    return false;
  }
  const int64_t value = node->as_integer()->get();
  if (value < low || value > high) {
    Error(*node, Quoted(key) + " is " + std::to_string(value) + "; it must be from " + std::to_string(low) +
                     " to " + std::to_string(high));
    return false;
  }
  out = value;
  return true;
}

// Takes an integer or a float, so deadband = 1 and deadband = 1.0 are equal; NaN and infinities
// fail the finiteness check before the range is tested. A missing key is never an error.
bool ConfigReader::Number(const toml::table& table, std::string_view key, double low, double high,
                          double& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return false;
  double value;
  if (node->is_integer())
    value = static_cast<double>(node->as_integer()->get());
  else if (node->is_floating_point())
    value = node->as_floating_point()->get();
  else {
    Error(*node, Quoted(key) + " must be a number, not " + TypeName(*node));
    return false;
  }
  if (!std::isfinite(value) || value < low || value > high) {
    std::ostringstream range;
    range << low << " to " << high;
    Error(*node, Quoted(key) + " must be a finite number from " + range.str());
    return false;
  }
  out = value;
  return true;
}

// Optional only: a missing key leaves out untouched.
bool ConfigReader::Bool(const toml::table& table, std::string_view key, bool& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return false;
  if (!node->is_boolean()) {
    Error(*node, Quoted(key) + " must be true or false, not " + TypeName(*node));
    return false;
  }
  out = node->as_boolean()->get();
  return true;
}

// Takes a non-negative number followed by a unit, with optional spaces between them, e.g. "250ms",
// "1.5 s" or "2min". from_chars reads the number, so a leading '+' or leading spaces fail.
bool ParseDuration(std::string_view text, Millis& out) {
  double number = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(begin, end, number);
  if (ec != std::errc() || stop == begin || !std::isfinite(number) || number < 0) return false;
  std::string_view unit(stop, static_cast<size_t>(end - stop));
  while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  double ms;
  if (unit == "ms")
    ms = number;
  else if (unit == "s")
    ms = number * 1000;
  else if (unit == "m" || unit == "min")
    ms = number * 60000;
  else if (unit == "h")
    ms = number * 3600000;
  else
    return false;
  // Results above 1e9 ms, or with a fraction of a millisecond, fail: "0.5ms" fails, while "1.5s"
  // gives 1500.
  if (ms > 1e9 || ms != std::floor(ms)) return false;
  out = Millis(static_cast<int64_t>(ms));
  return true;
}

// Uses the largest unit that divides exactly: 120000 gives "2m", 90000 gives "90s", 1500 gives
// "1500ms", and 0 gives "0ms".
std::string DurationText(Millis value) {
  const auto ms = value.count();
  if (ms != 0 && ms % 60000 == 0) return std::to_string(ms / 60000) + "m";
  if (ms != 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

bool ConfigReader::Duration(const toml::table& table, std::string_view key, Millis low, Millis high,
                            Millis& out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return false;
  Millis value{};
  if (node->is_string()) {
    if (!ParseDuration(node->as_string()->get(), value)) {
      Error(*node, Quoted(key) + " is '" + node->as_string()->get() +
                       "'; give a time such as \"250ms\", \"2s\" or \"1m\" (whole milliseconds)");
      return false;
    }
  } else if (node->is_integer() || node->is_floating_point()) {
    const double seconds = node->is_integer() ? static_cast<double>(node->as_integer()->get())
                                              : node->as_floating_point()->get();
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e6) {
      Error(*node, Quoted(key) + " must be a time such as \"250ms\" or a number of seconds");
      return false;
    }
    value = Millis(std::llround(seconds * 1000));
  } else {
    Error(*node, Quoted(key) + " must be a time such as \"250ms\" or \"2s\", not " + TypeName(*node));
    return false;
  }
  // Both forms reach the same bounds check, so "5ms" and 0.005 are judged alike.
  if (value < low || value > high) {
    Error(*node, Quoted(key) + " is " + DurationText(value) + "; it must be from " + DurationText(low) +
                     " to " + DurationText(high));
    return false;
  }
  out = value;
  return true;
}

// Integers and floats are turned into text, so stop_bits = 2 matches "2" and 1.5 matches "1.5";
// any other type leaves the text empty.
bool ConfigReader::Choice(const toml::table& table, std::string_view key,
                          const std::vector<std::string_view>& choices, size_t& index) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return false;
  std::string text;
  if (node->is_string())
    text = node->as_string()->get();
  else if (node->is_integer())
    text = std::to_string(node->as_integer()->get());
  else if (node->is_floating_point()) {
    std::ostringstream s;
    s << node->as_floating_point()->get();
    text = s.str();
  }
  // The index is the position in choices, and callers map it to their own values, e.g. parity
  // index 2 is "even".
  for (size_t i = 0; i < choices.size(); ++i)
    if (text == choices[i]) {
      index = i;
      return true;
    }
  std::string list;
  for (size_t i = 0; i < choices.size(); ++i) list += (i ? ", " : "") + std::string(choices[i]);
  Error(*node, Quoted(key) + " must be one of: " + list);
  return false;
}

// Reports each unknown key on its own, each time with the full list of keys known in that place.
void ConfigReader::UnknownKeys(const toml::table& table, const std::vector<std::string_view>& known,
                               std::string_view what) {
  for (auto&& [key, node] : table) {
    if (std::find(known.begin(), known.end(), key.str()) != known.end()) continue;
    std::string list;
    for (size_t i = 0; i < known.size(); ++i) list += (i ? ", " : "") + std::string(known[i]);
    const auto& begin = key.source().begin;
    // A key normally carries its own position; when its line is 0, the position of its value is
    // used.
    SourcePlace place = begin.line ? SourcePlace{static_cast<int>(begin.line), static_cast<int>(begin.column)}
                                   : PlaceOf(node);
    Error(place, "unknown key " + Quoted(key.str()) + " in " + std::string(what) + " (known: " + list + ")");
  }
}

namespace {

// Names become MQTT topic levels and parts of other faces' paths.
bool CheckName(ConfigReader& reader, const toml::table& table, std::string_view what, std::string& name) {
  // The name must be a string first; then the character rule applies, so "press_1.a" passes and
  // "press 1" or "a/b" fail. The name is stored even when it fails the rule.
  if (!reader.String(table, "name", name, true)) return false;
  const toml::node* node = table.get("name");
  if (name.empty() || name.size() > 64 || !std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
      })) {
    reader.Error(*node,
                 std::string(what) + " name '" + name +
                     "' must be 1 to 64 letters, digits, '_', '-' or '.' (it becomes part of MQTT topics)");
    return false;
  }
  return true;
}

// Returns null both for an absent key and for a key of the wrong type, so a caller that must tell
// these apart checks parent.get itself, as Load does for [gateway].
const toml::table* SubTable(ConfigReader& reader, const toml::table& parent, std::string_view key) {
  const toml::node* node = parent.get(key);
  if (node == nullptr) return nullptr;
  if (!node->is_table()) {
    reader.Error(*node, "'" + std::string(key) + "' must be a table ([" + std::string(key) + "]), not " +
                            TypeName(*node));
    return nullptr;
  }
  return node->as_table();
}

// A list of tables: [[key]] sections or an inline list of { ... }.
std::vector<const toml::table*> TableList(ConfigReader& reader, const toml::table& parent,
                                          std::string_view key, std::string_view what) {
  std::vector<const toml::table*> tables;
  const toml::node* node = parent.get(key);
  if (node == nullptr) return tables;
  // A single [key] table gets its own message, which names the [[key]] form.
  if (node->is_table()) {
    reader.Error(*node, "'" + std::string(key) + "' must be a list of " + std::string(what) + " ([[" +
                            std::string(key) + "]] sections or [ {...}, ... ])");
    return tables;
  }
  if (!node->is_array()) {
    reader.Error(*node, "'" + std::string(key) + "' must be a list of " + std::string(what) + ", not " +
                            TypeName(*node));
    return tables;
  }
  // Entries that are not tables are reported and skipped, so the other entries are still parsed
  // and checked.
  for (const auto& element : *node->as_array()) {
    if (!element.is_table()) {
      reader.Error(element, "each entry of '" + std::string(key) + "' must be a table { name = ..., ... }");
      continue;
    }
    tables.push_back(element.as_table());
  }
  return tables;
}

bool ParseUrl(const std::string& url, MqttConfig& mqtt) {
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    mqtt.tls = false;
    mqtt.port = 1883;
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    mqtt.tls = true;
    mqtt.port = 8883;
    rest = url.substr(8);
  } else {
    return false;
  }
  // One trailing slash is dropped; any path after the host still fails the '/' check below.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return false;
      port = rest.substr(close + 2);
    }
  } else if (const size_t colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty() || host.find('/') != std::string::npos) return false;
  if (!port.empty()) {
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole port text must be a number from 1 to 65535: "80x" and "0" fail.
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) return false;
    mqtt.port = value;
  }
  mqtt.host = host;
  return true;
}

// The presence of [mqtt] alone turns MQTT on, even with no keys.
void ParseMqtt(ConfigReader& reader, const toml::table& t, MqttConfig& mqtt) {
  mqtt.enabled = true;
  reader.UnknownKeys(t,
                     {"url", "prefix", "qos", "protocol", "client_id", "username", "password", "ca_file",
                      "keepalive", "status_every"},
                     "[mqtt]");
  // ParseUrl runs only when url is a string; a url that fails is still kept in mqtt.url, but the
  // recorded error makes the load fail.
  if (reader.String(t, "url", mqtt.url) && !ParseUrl(mqtt.url, mqtt))
    reader.Error(*t.get("url"),
                 "url '" + mqtt.url + "' must look like mqtt://HOST:PORT or mqtts://HOST:PORT");
  std::string prefix;
  if (reader.String(t, "prefix", prefix)) {
    // Topics are built below the prefix, so wildcards and empty levels are refused: "qel/cell4"
    // passes, while "qel//x", "/qel" and "qel/#" fail.
    const bool bad = prefix.empty() || prefix.find_first_of("+#") != std::string::npos ||
                     prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != std::string::npos;
    if (bad)
      reader.Error(*t.get("prefix"),
                   "prefix '" + prefix +
                       "' must be topic levels such as \"qel/cell4\" (no '+', '#', empty levels "
                       "or leading or trailing '/')");
    else
      mqtt.prefix = prefix;
  }
  int64_t number;
  if (reader.Integer(t, "qos", 0, 2, number)) mqtt.qos = static_cast<int>(number);
  size_t index;
  // Index 0 is MQTT 5; index 1 is 3.1.1, stored as protocol level 4.
  if (reader.Choice(t, "protocol", {"5", "3.1.1"}, index)) mqtt.protocol = index == 0 ? 5 : 4;
  reader.String(t, "client_id", mqtt.clientId);
  reader.String(t, "username", mqtt.username);
  reader.String(t, "password", mqtt.password);
  // Relies on mqtt.tls as set by ParseUrl above, so url must be read first; without a url, tls
  // keeps the value MqttConfig starts with.
  if (reader.String(t, "ca_file", mqtt.caFile) && !mqtt.tls)
    reader.Error(*t.get("ca_file"), "ca_file is for mqtts:// urls");
  if (reader.Integer(t, "keepalive", 5, 3600, number)) mqtt.keepalive = static_cast<int>(number);
  reader.Duration(t, "status_every", Millis(100), Millis(3600000), mqtt.statusEvery);
  // Checked after both keys are read, so their order in the file does not matter.
  if (!mqtt.password.empty() && mqtt.username.empty())
    reader.Error(*t.get("password"), "a password needs a username");
}

// The known keys are the built-in ones plus every key an extension claims, so UnknownKeys accepts
// them all. Each extension then parses only its own keys that are present, with the line and
// controller at hand.
void ParseTag(ConfigReader& reader, const toml::table& t, const std::vector<ConfigExtension*>& extensions,
              const LineConfig& line, const ControllerConfig& controller, TagConfig& tag) {
  std::vector<std::string_view> known{"name", "address", "every", "deadband", "writable", "length"};
  for (auto* extension : extensions)
    for (auto key : extension->tagKeys()) known.push_back(key);
  reader.UnknownKeys(t, known, "a tag");
  tag.place = ConfigReader::PlaceOf(t);
  // "status" is refused because PREFIX/CONTROLLER/status is the controller's own topic.
  if (CheckName(reader, t, "the tag", tag.name) && tag.name == "status")
    reader.Error(*t.get("name"),
                 "a tag cannot be called 'status': PREFIX/CONTROLLER/status is the controller's "
                 "own topic");
  if (reader.String(t, "address", tag.address, true)) {
    tag.addressPlace = ConfigReader::PlaceOf(*t.get("address"));
    if (tag.address.empty()) reader.Error(tag.addressPlace, "the address is empty");
  }
  reader.Duration(t, "every", Millis(10), Millis(3600000), tag.every);
  reader.Number(t, "deadband", 0, 1e12, tag.deadband);
  reader.Bool(t, "writable", tag.writable);
  int64_t number;
  // The length is only range-checked here, from 1 to 82.
  if (reader.Integer(t, "length", 1, 82, number)) tag.length = static_cast<int>(number);
  for (auto* extension : extensions)
    for (auto key : extension->tagKeys())
      if (const toml::node* value = t.get(key))
        extension->ParseTagKey(key, *value, line, controller, tag, reader);
}

// A key that is absent keeps the default in line. Each key present is checked and stored on its
// own, so one bad key does not hide the errors in the others.
void ParseLine(ConfigReader& reader, const toml::table& t, const std::vector<ConfigExtension*>& extensions,
               LineConfig& line) {
  reader.UnknownKeys(t,
                     {"name", "port", "baud", "parity", "data_bits", "stop_bits", "timeout", "checksum",
                      "local_station", "demote_after", "demoted_every", "controller"},
                     "a [[line]]");
  line.place = ConfigReader::PlaceOf(t);
  CheckName(reader, t, "the line", line.name);
  if (reader.String(t, "port", line.port, true)) {
    line.portPlace = ConfigReader::PlaceOf(*t.get("port"));
    if (line.port.empty() || line.port.size() > 11)
      reader.Error(
          line.portPlace,
          "port '" + line.port + "' must be 1 to 11 characters (ttyUSB0, ttyS1, pts/3, /dev/ttyS0, or sim)");
  }
  int64_t number;
  // The range only keeps out far-off values; the value must also be one of the listed speeds, so
  // 14400 is refused.
  if (reader.Integer(t, "baud", 110, 57600, number)) {
    static const int kBauds[] = {110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600};
    if (std::find(std::begin(kBauds), std::end(kBauds), number) == std::end(kBauds))
      reader.Error(*t.get("baud"),
                   "baud " + std::to_string(number) +
                       " is not a serial line speed (110, 300, ... 9600, 19200, 38400, 57600)");
    else
      line.baud = static_cast<uint16_t>(number);
  }
  size_t index;
  if (reader.Choice(t, "parity", {"none", "odd", "even", "mark", "space"}, index))
    line.parity = static_cast<uint16_t>(index);
  if (reader.Integer(t, "data_bits", 7, 8, number)) line.dataBits = static_cast<uint16_t>(number);
  if (reader.Choice(t, "stop_bits", {"1", "1.5", "2"}, index)) line.stopBits = static_cast<uint16_t>(index);
  // The 10 ms step is checked only after a valid duration, so "25ms" is in range but refused.
  if (reader.Duration(t, "timeout", Millis(10), Millis(60000), line.timeout) &&
      line.timeout.count() % 10 != 0)
    reader.Error(*t.get("timeout"), "'timeout' is counted in steps of 10 ms");
  // crc is true for "crc" and false for "bcc".
  if (reader.Choice(t, "checksum", {"bcc", "crc"}, index)) line.crc = index == 1;
  if (reader.Integer(t, "local_station", 0, 63, number)) line.localStation = static_cast<int>(number);
  if (reader.Integer(t, "demote_after", 1, 100, number)) line.demoteAfter = static_cast<int>(number);
  reader.Duration(t, "demoted_every", Millis(100), Millis(3600000), line.demotedEvery);

  const auto controllers = TableList(reader, t, "controller", "controllers");
  // When the key exists but is malformed, TableList has already reported it, so the "no
  // controller" error is added only when the key is absent.
  if (controllers.empty() && t.get("controller") == nullptr)
    reader.Error(line.place, "line '" + line.name + "' has no [[line.controller]]");
  // Stations must be unique per line only; the same number may appear on another line.
  std::set<int> stations;
  for (const toml::table* c : controllers) {
    ControllerConfig controller;
    controller.place = ConfigReader::PlaceOf(*c);
    reader.UnknownKeys(*c, {"name", "station", "tags"}, "a [[line.controller]]");
    CheckName(reader, *c, "the controller", controller.name);
    if (reader.Integer(*c, "station", 0, 99, number, true)) {
      controller.station = static_cast<int>(number);
      if (!stations.insert(controller.station).second)
        reader.Error(*c->get("station"),
                     "station " + std::to_string(number) + " is used twice on line '" + line.name + "'");
      // Compared with local_station as read above, so local_station must be read before the
      // controllers.
      if (controller.station == line.localStation)
        reader.Error(*c->get("station"), "station " + std::to_string(number) +
                                             " is the gateway's own (local_station) on this line");
    }
    const auto tags = TableList(reader, *c, "tags", "tags");
    if (tags.empty()) reader.Error(controller.place, "controller '" + controller.name + "' has no tags");
    std::set<std::string> names;
    for (const toml::table* tt : tags) {
      TagConfig tag;
      ParseTag(reader, *tt, extensions, line, controller, tag);
      // An empty tag name skips the duplicate check; tag names need to be unique only inside one
      // controller.
      if (!tag.name.empty() && !names.insert(tag.name).second)
        reader.Error(*tt->get("name"),
                     "tag name '" + tag.name + "' is used twice in controller '" + controller.name + "'");
      controller.tags.push_back(std::move(tag));
    }
    line.controllers.push_back(std::move(controller));
  }
}

// The known top-level keys include each extension's section, so those pass UnknownKeys here and
// are handed to their extension at the end.
bool Load(const toml::table& root, const std::vector<ConfigExtension*>& extensions, GatewayConfig& config,
          ConfigReader& reader) {
  std::vector<std::string_view> known{"gateway", "mqtt", "line"};
  for (auto* extension : extensions)
    if (!extension->section().empty()) known.push_back(extension->section());
  reader.UnknownKeys(root, known, "the file");

  if (const toml::table* g = SubTable(reader, root, "gateway")) {
    reader.UnknownKeys(*g, {"name", "state_dir", "driver"}, "[gateway]");
    CheckName(reader, *g, "the gateway", config.name);
    reader.String(*g, "state_dir", config.stateDir);
    if (config.stateDir.empty()) reader.Error(*g->get("state_dir"), "state_dir is empty");
    reader.String(*g, "driver", config.driver);
  } else if (root.get("gateway") == nullptr) {
    reader.Error(SourcePlace{1, 1}, "the [gateway] section with its name is missing");
  }
  if (const toml::table* m = SubTable(reader, root, "mqtt")) ParseMqtt(reader, *m, config.mqtt);
  // Defaults come from the gateway name: "plant2" gives prefix "qel/plant2" and client id
  // "qelgate-plant2", with or without an [mqtt] section.
  if (config.mqtt.prefix.empty()) config.mqtt.prefix = "qel/" + config.name;
  if (config.mqtt.clientId.empty()) config.mqtt.clientId = "qelgate-" + config.name;

  const auto lines = TableList(reader, root, "line", "lines");
  if (lines.empty() && root.get("line") == nullptr)
    reader.Error(SourcePlace{1, 1}, "no [[line]] is configured");
  // The error points at the 100th entry; all lines are still parsed.
  if (lines.size() > 99) reader.Error(*lines[99], "at most 99 lines in one gateway");
  std::set<std::string> lineNames, controllerNames, ports;
  for (const toml::table* l : lines) {
    LineConfig line;
    ParseLine(reader, *l, extensions, line);
    // Connections are numbered from 1 in file order.
    line.connection = static_cast<int>(config.lines.size()) + 1;
    if (!line.name.empty() && !lineNames.insert(line.name).second)
      reader.Error(*l->get("name"), "line name '" + line.name + "' is used twice");
    // Port "sim" may be shared; any other port may belong to one line only.
    if (!line.port.empty() && line.port != "sim" && !ports.insert(line.port).second)
      reader.Error(line.portPlace, "port '" + line.port + "' is used by two lines");
    // Controller names must be unique across the whole gateway, unlike stations and tag names.
    for (const auto& controller : line.controllers)
      if (!controller.name.empty() && !controllerNames.insert(controller.name).second)
        reader.Error(controller.place,
                     "controller name '" + controller.name +
                         "' is used twice (names are unique in the gateway: they are topics)");
    config.lines.push_back(std::move(line));
  }
  // Extension sections are handed over after the built-in sections, in the root table's iteration
  // order; a non-table value is reported instead.
  for (const auto& [name, node] : root) {
    (void)node;
    for (auto* extension : extensions)
      if (!extension->section().empty() && name.str() == extension->section()) {
        if (node.is_table())
          extension->ParseSection(*node.as_table(), reader);
        else
          reader.Error(node, "'" + std::string(name.str()) + "' must be a table");
      }
  }
  // Finish runs only on a clean load, and Load's result also reflects any errors that Finish
  // records.
  if (reader.ok())
    for (auto* extension : extensions) extension->Finish(config, reader);
  return reader.ok();
}

// The TOML parser Debian ships reaches code it marks unreachable for some
// characters beyond ASCII (undefined behaviour), and on malformed files it
// may look at them where a string was meant. So it is given ASCII only: in
// basic strings such a character becomes its \u escape, a literal string
// that holds one becomes the basic string of the same value, one in a
// comment becomes '?', and one anywhere else is an error, as TOML has it.
// Lines stay where they are; columns after an escape move on that line.
bool AsciiForParser(std::string_view text, std::string& out, ConfigReader& reader) {
  // Escapes make the output longer, so a quarter more space is reserved up front.
  out.clear();
  out.reserve(text.size() + text.size() / 4);
  // in tracks where i stands: outside strings, in a comment, in a basic "..." string or in a
  // literal '...' string. multi tells whether the string opened with a triple quote.
  enum class In { kBare, kComment, kBasic, kLiteral };
  In in = In::kBare;
  bool multi = false;
  bool asBasic = false;  // the literal string in hand is written as a basic one
  int line = 1, column = 1;
  size_t i = 0;
  auto fail = [&](const std::string& message) {
    reader.Error(SourcePlace{line, column}, message);
    return false;
  };
  // The code point of the UTF-8 sequence at i and its length; 0 when broken.
  auto decode = [&](uint32_t& code) -> size_t {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0xC0 and up gives two, 0xE0 and up three, 0xF0 and up four;
    // a continuation byte in the lead position gives 0.
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || i + length > text.size()) return 0;
    // 0x7F >> length keeps the payload bits of the lead byte: 5 for two bytes, 4 for three, 3 for
    // four.
    code = lead & (0x7Fu >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return 0;
      code = code << 6 | (next & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF count as broken; e.g. C0 80 decodes to
    // 0, which is below the shortest two-byte value 0x80.
    const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < shortest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
  };
  auto at = [&](std::string_view s) { return text.substr(i, s.size()) == s; };
  // Whether the literal string whose content starts at `from` holds a
  // character beyond ASCII.
  auto literalNeedsBasic = [&](size_t from) {
    // For a single-line literal the search stops at the end of the line, so a non-ASCII character
    // on a later line does not affect this string.
    const size_t end = text.find(multi ? "'''" : "'", from);
    const size_t stop = multi ? end : std::min(end, text.find('\n', from));
    for (size_t k = from; k < std::min(stop, text.size()); ++k)
      if (static_cast<unsigned char>(text[k]) >= 0x80) return true;
    return false;
  };
  while (i < text.size()) {
    const char c = text[i];
    // A non-ASCII sequence is handled as one code point, and the column moves by one per
    // character, not per byte.
    if (static_cast<unsigned char>(c) >= 0x80) {
      uint32_t code = 0;
      const size_t length = decode(code);
      if (length == 0) return fail("the file is not valid UTF-8 here");
      if (in == In::kBare)
        return fail("'" + std::string(text.substr(i, length)) +
                    "' outside quotes: TOML takes characters beyond ASCII only in \"strings\" and comments");
      if (in == In::kComment) {
        out += '?';
      } else {
        char escape[16];
        std::snprintf(escape, sizeof escape, code > 0xFFFF ? "\\U%08X" : "\\u%04X", code);
        out += escape;
      }
      i += length;
      ++column;
      continue;
    }
    if (c == '\n') {
      // A newline ends a comment and any single-line string; multi-line strings and bare text go
      // on.
      if (in == In::kComment || (!multi && in != In::kBare)) {
        if (asBasic) out += '"';  // an unfinished string: the parser says so
        in = In::kBare;
        asBasic = false;
      }
      out += c;
      ++i;
      ++line;
      column = 1;
      continue;
    }
    if (in == In::kBare && (c == '"' || c == '\'')) {
      in = c == '"' ? In::kBasic : In::kLiteral;
      // A triple quote opens a multi-line string. Whether a literal is written as a basic string
      // is decided once, at its opening, by scanning ahead to its close.
      multi = at(c == '"' ? "\"\"\"" : "'''");
      const size_t open = multi ? 3 : 1;
      asBasic = in == In::kLiteral && literalNeedsBasic(i + open);
      out.append(open, asBasic ? '"' : c);
      i += open;
      column += static_cast<int>(open);
      continue;
    }
    // A '#' starts a comment only outside strings; the character itself is still copied below.
    if (in == In::kBare && c == '#') in = In::kComment;
    // In a basic string, a backslash and the ASCII character after it are copied together, so an
    // escaped quote never closes the string.
    if (in == In::kBasic && c == '\\' && i + 1 < text.size() && text[i + 1] != '\n' &&
        static_cast<unsigned char>(text[i + 1]) < 0x80) {
      out.append(text.substr(i, 2));
      i += 2;
      column += 2;
      continue;
    }
    const char quote = in == In::kBasic ? '"' : '\'';
    if ((in == In::kBasic || in == In::kLiteral) && c == quote &&
        (!multi || at(quote == '"' ? "\"\"\"" : "'''"))) {
      // A closing triple takes up to two more quotes into the string.
      size_t close = multi ? 3 : 1;
      while (multi && close < 5 && i + close < text.size() && text[i + close] == c) ++close;
      // Extra quotes before a closing triple belong to the content, so '''a''''' keeps a'' as its
      // content. In a rewritten literal they become \" so that they do not end the basic string.
      for (size_t k = multi ? 3 : 1; k < close; ++k) out += asBasic ? "\\\"" : std::string(1, c);
      out.append(multi ? 3 : 1, asBasic ? '"' : c);
      i += close;
      column += static_cast<int>(close);
      in = In::kBare;
      asBasic = false;
      continue;
    }
    if (asBasic && (c == '\\' || c == '"')) out += '\\';
    out += c;
    ++i;
    ++column;
  }
  return true;
}

}  // namespace

// Resets config first, so nothing from an earlier load survives. A parse error from the TOML
// library becomes one ConfigError at the place the library gives.
bool LoadConfigText(std::string_view text, const std::string& name,
                    const std::vector<ConfigExtension*>& extensions, GatewayConfig& config,
                    ConfigReader& reader) {
  config = GatewayConfig{};
  config.file = name;
  std::string ascii;
  // A failed ASCII pass has already recorded its error, and the parser is not run.
  if (!AsciiForParser(text, ascii, reader)) return false;
  try {
    const toml::table root = toml::parse(ascii, name);
    return Load(root, extensions, config, reader);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    reader.Error(SourcePlace{static_cast<int>(begin.line), static_cast<int>(begin.column)},
                 std::string(e.description()));
    return false;
  }
}

bool LoadConfigFile(const std::string& path, const std::vector<ConfigExtension*>& extensions,
                    GatewayConfig& config, ConfigReader& reader) {
  // Opened in binary mode so the bytes reach AsciiForParser unchanged.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    reader.Error(SourcePlace{0, 0},
                 std::string("cannot read the configuration file: ") + std::strerror(errno));
    return false;
  }
  std::stringstream text;
  text << file.rdbuf();
  // The size is checked after the whole file has been read; files above 4 MiB (4 << 20 bytes) are
  // refused with a place of 0, so the message carries no line.
  if (text.str().size() > (4u << 20)) {
    reader.Error(SourcePlace{0, 0}, "the configuration file is larger than 4 MiB");
    return false;
  }
  return LoadConfigText(text.str(), path, extensions, config, reader);
}

}  // namespace qelgate
