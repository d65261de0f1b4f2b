/*
 * Reads the Modbus parts of the configuration. ParseSection takes the [modbus] section: listen
 * address, client limit, idle timeout and default float word order. ParseTagKey turns each tag's
 * modbus table into a ModbusTagMap naming the controller and tag. Resolve runs once the driver has
 * parsed the tags. It ties each map to its tag id, derives the register count from the tag's kind,
 * checks kind, count, order and address range, and reports overlapping maps within one unit's
 * table.
 */
#include "modbus_config.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "toml_parser.h"

namespace qelgate {

const char* ModbusSpaceName(ModbusSpace space) {
  switch (space) {
    case ModbusSpace::kCoil:
      return "coil";
    case ModbusSpace::kDiscrete:
      return "discrete";
    case ModbusSpace::kHolding:
      return "holding";
    case ModbusSpace::kInput:
      return "input";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

bool ParseListen(const std::string& text, std::string& host, int& port) {
  std::string h, p;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // The bracket must be followed by ':' and at least one more character; "[::1]" and "[::1]x"
    // are refused.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  int value = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  // The whole port text must be digits in 1..65535, so "502x", "0" and an empty port fail; ":502"
  // fails on its empty host.
  if (h.empty() || p.empty() || ec != std::errc() || end != p.data() + p.size() || value < 1 || value > 65535)
    return false;
  host = h;
  port = value;
  return true;
}

void ModbusConfig::ParseSection(const toml::table& t, ConfigReader& reader) {
  // The section's presence alone enables the face, even when its keys have errors; Resolve relies
  // on this flag.
  settings_.enabled = true;
  reader.UnknownKeys(t, {"listen", "max_clients", "idle_timeout", "float_order"}, "[modbus]");
  std::string listen;
  // When listen is absent or refused, the default host and port in ModbusSettings stay.
  if (reader.String(t, "listen", listen) && !ParseListen(listen, settings_.host, settings_.port))
    reader.Error(*t.get("listen"), "listen '" + listen +
                                       "' must be HOST:PORT, such as \"127.0.0.1:502\" or \"0.0.0.0:502\" "
                                       "(every interface)");
  int64_t number;
  if (reader.Integer(t, "max_clients", 1, 1024, number)) settings_.maxClients = static_cast<int>(number);
  // From 0, which means never close an idle client, up to one day.
  reader.Duration(t, "idle_timeout", Millis(0), Millis(86400000), settings_.idleTimeout);
  size_t index;
  // Index 1 is "low_first", the second choice.
  if (reader.Choice(t, "float_order", {"high_first", "low_first"}, index)) settings_.lowFirst = index == 1;
}

void ModbusConfig::ParseTagKey(std::string_view, const toml::node& value, const LineConfig&,
                               const ControllerConfig& controller, const TagConfig& tag,
                               ConfigReader& reader) {
  // A non-table value is reported and no map is stored for the tag.
  if (!value.is_table()) {
    reader.Error(value, "'modbus' must be a table such as { unit = 1, holding = 100 }");
    return;
  }
  const toml::table& t = *value.as_table();
  reader.UnknownKeys(t, {"unit", "holding", "input", "coil", "discrete", "registers", "order"},
                     "a tag's modbus = {...}");
  ModbusTagMap map;
  map.controller = controller.name;
  map.tag = tag.name;
  map.place = ConfigReader::PlaceOf(value);
  int64_t number;
  // Modbus unit ids 1..247. Without the key the map keeps unit 1.
  if (reader.Integer(t, "unit", 1, 247, number)) map.unit = static_cast<int>(number);
  int spaces = 0;
  bool ok = true;
  static const std::pair<const char*, ModbusSpace> kSpaces[] = {{"holding", ModbusSpace::kHolding},
                                                                {"input", ModbusSpace::kInput},
                                                                {"coil", ModbusSpace::kCoil},
                                                                {"discrete", ModbusSpace::kDiscrete}};
  // Every table key present is counted, valid or not. Two keys give spaces == 2 and the "exactly
  // one" error. One key with a bad number counts as given, but clears ok.
  for (const auto& [key, space] : kSpaces) {
    if (t.get(key) == nullptr) continue;
    ++spaces;
    if (reader.Integer(t, key, 0, 65535, number)) {
      map.space = space;
      map.address = static_cast<uint16_t>(number);
    } else {
      ok = false;
    }
  }
  // Covers both no table key and several.
  if (spaces != 1) {
    reader.Error(value,
                 "give exactly one of holding, input, coil or discrete (the first register or bit, "
                 "counted from 0)");
    return;
  }
  // registers is optional. Its place is kept so Resolve can point at it when the count does not
  // fit the kind.
  if (reader.Integer(t, "registers", 1, 125, number)) {
    map.registers = static_cast<int>(number);
    map.registersPlace = ConfigReader::PlaceOf(*t.get("registers"));
  }
  size_t index;
  // Without order, lowFirst stays -1 and Resolve fills in the section's default.
  if (reader.Choice(t, "order", {"high_first", "low_first"}, index)) map.lowFirst = static_cast<int>(index);
  // A map whose table address did not parse is not stored, so Resolve never sees it.
  if (ok) settings_.maps.push_back(std::move(map));
}

void ModbusConfig::Resolve(const std::vector<TagInfo>& tags, ConfigReader& reader) {
  // Maps without a [modbus] section give one error, at the first map, and nothing else is checked.
  if (!settings_.enabled) {
    if (!settings_.maps.empty())
      reader.Error(
          settings_.maps.front().place,
          "tags are mapped to Modbus but the file has no [modbus] section (it says where to listen)");
    return;
  }
  std::map<std::pair<std::string, std::string>, const TagInfo*> byName;
  // Tags are looked up by the pair (controller, tag name), the same names each map carries.
  for (const auto& tag : tags) byName[{tag.controller, tag.name}] = &tag;
  for (auto& map : settings_.maps) {
    const auto found = byName.find({map.controller, map.tag});
    if (found == byName.end()) continue;  // its address was refused: already reported
    const TagInfo& tag = *found->second;
    map.id = tag.id;
    // Coils and discrete inputs hold bits; holding and input tables hold registers.
    const bool bitSpace = map.space == ModbusSpace::kCoil || map.space == ModbusSpace::kDiscrete;
    const std::string what = map.controller + "/" + map.tag;
    if (tag.kind == TagKind::kBit && !bitSpace) {
      reader.Error(map.place, what + " is a bit: map it with coil = N or discrete = N");
      continue;
    }
    if (tag.kind != TagKind::kBit && bitSpace) {
      reader.Error(map.place, what + " is a " + KindName(tag.kind) +
                                  ", not a bit: map it with holding = N or input = N");
      continue;
    }
    // For example, a string of length 5 takes (5+1)/2 = 3 registers, and length 4 takes 2; the
    // last register of an odd length carries one unused byte.
    switch (tag.kind) {
      case TagKind::kBit:
      case TagKind::kWord:
        map.count = 1;
        break;
      case TagKind::kFloat:
        map.count = 2;
        break;
      case TagKind::kString:
        map.count = (tag.stringLength + 1) / 2;
        break;
    }
    // An explicit registers value must equal the count the kind needs; 0 means it was not given.
    // Such a map keeps its count, so it still takes part in the overlap check.
    if (map.registers != 0 && map.registers != map.count) {
      std::string why;
      if (tag.kind == TagKind::kFloat)
        why = "a float takes two registers";
      else if (tag.kind == TagKind::kString)
        why = "a string of length " + std::to_string(tag.stringLength) + " takes " +
              std::to_string(map.count) +
              " registers, two characters each (change the tag's length to change that)";
      else
        why = std::string("a ") + KindName(tag.kind) + " takes one " + (bitSpace ? "bit" : "register");
      reader.Error(map.registersPlace,
                   "registers = " + std::to_string(map.registers) + " for " + what + ": " + why);
      continue;
    }
    // order on a non-float is reported, but the map is still checked further.
    if (map.lowFirst != -1 && tag.kind != TagKind::kFloat)
      reader.Error(map.place, "'order' is for floats; " + what + " is a " + KindName(tag.kind));
    // Each map ends with 0 or 1 here, so the face never sees -1.
    if (map.lowFirst == -1) map.lowFirst = settings_.lowFirst ? 1 : 0;
    // address is promoted to int, so the sum cannot wrap. A float at 65535 needs 65535 + 2 - 1 =
    // 65536 and is refused.
    if (map.address + map.count - 1 > 65535)
      reader.Error(map.place, what + " needs " + std::to_string(map.count) + " registers from " +
                                  std::to_string(map.address) + ", past the last one (65535)");
  }
  // Overlaps, within one unit's table.
  std::vector<const ModbusTagMap*> sorted;
  // Maps left at count 0 are skipped: their tag was not found, or its kind did not suit the table.
  for (const auto& map : settings_.maps)
    if (map.count > 0) sorted.push_back(&map);
  // After sorting, maps of one unit and table lie next to each other in address order, so one pass
  // over them finds every overlap.
  std::sort(sorted.begin(), sorted.end(), [](const ModbusTagMap* a, const ModbusTagMap* b) {
    return std::tie(a->unit, a->space, a->address) < std::tie(b->unit, b->space, b->address);
  });
  // Comparing against the furthest-reaching map, not just the previous one, catches nesting. With
  // A at 100..109, then B at 102 and C at 105, both overlap A.
  const ModbusTagMap* reach = nullptr;  // the map reaching furthest so far in this table
  for (const ModbusTagMap* map : sorted) {
    if (reach != nullptr && reach->unit == map->unit && reach->space == map->space &&
        reach->address + reach->count > map->address) {
      // Reported at whichever of the two comes later in the file.
      const bool mapLater =
          std::tie(map->place.line, map->place.column) > std::tie(reach->place.line, reach->place.column);
      const ModbusTagMap* later = mapLater ? map : reach;
      const ModbusTagMap* other = mapLater ? reach : map;
      auto range = [](const ModbusTagMap* m) {
        return m->count == 1 ? std::to_string(m->address)
                             : std::to_string(m->address) + ".." + std::to_string(m->address + m->count - 1);
      };
      reader.Error(later->place, std::string(ModbusSpaceName(later->space)) + " " + range(later) +
                                     " of unit " + std::to_string(later->unit) + " (" + later->controller +
                                     "/" + later->tag + ") overlaps " + range(other) + " (" +
                                     other->controller + "/" + other->tag + ", line " +
                                     std::to_string(other->place.line) + ")");
    }
    // reach moves to a new table's first map, or to a map ending past the current reach.
    if (reach == nullptr || reach->unit != map->unit || reach->space != map->space ||
        map->address + map->count > reach->address + reach->count)
      reach = map;
  }
}

}  // namespace qelgate
