// The Modbus TCP face's part of the configuration: the [modbus] section
// (where to listen, how many clients, the float word order) and each tag's
// `modbus = { unit = 1, holding = 100 }`. The register counts depend on the
// tag's kind, which the driver's parse of the address decides, so the map is
// checked (kinds, counts, overlaps) in Resolve, once the tags are known.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "tag_model.h"

namespace qelgate {

// The four Modbus tables. Coils and holding registers can be written.
enum class ModbusSpace { kCoil, kDiscrete, kHolding, kInput };
const char* ModbusSpaceName(ModbusSpace space);

struct ModbusTagMap {
  std::string controller, tag;  // which tag (names from the configuration)
  int unit = 1;
  ModbusSpace space = ModbusSpace::kHolding;
  uint16_t address = 0;  // the first register or bit, counted from 0 (the PDU address)
  int registers = 0;     // as configured; 0 = as many as the kind needs
  int lowFirst = -1;     // floats: -1 the section's order, 0 high word first, 1 low word first
  SourcePlace place;     // the `modbus = {...}` value
  SourcePlace registersPlace;
  // Filled in by Resolve.
  TagId id = 0;
  int count = 0;  // registers (or bits) the tag takes
};

struct ModbusSettings {
  bool enabled = false;  // a [modbus] section is present
  std::string host = "127.0.0.1";
  int port = 502;
  int maxClients = 32;
  Millis idleTimeout{60000};  // a client that sends nothing for this long is closed (0: never)
  bool lowFirst = false;      // float word order: high word first by default
  std::vector<ModbusTagMap> maps;
};

// "HOST:PORT", "[::1]:PORT"; false when it is not that.
bool ParseListen(const std::string& text, std::string& host, int& port);

class ModbusConfig : public ConfigExtension {
 public:
  std::string_view section() const override { return "modbus"; }
  void ParseSection(const toml::table& section, ConfigReader& reader) override;
  std::vector<std::string_view> tagKeys() const override { return {"modbus"}; }
  void ParseTagKey(std::string_view key, const toml::node& value, const LineConfig& line,
                   const ControllerConfig& controller, const TagConfig& tag, ConfigReader& reader) override;
  // With the tags parsed by the driver: each map's kind and register count,
  // and no two tags on one register. Errors at the map's line and column.
  void Resolve(const std::vector<TagInfo>& tags, ConfigReader& reader);

  const ModbusSettings& settings() const { return settings_; }

 private:
  ModbusSettings settings_;
};

}  // namespace qelgate
