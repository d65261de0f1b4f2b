// Turns the configuration's tags into the tag model: each address translated
// (N7:12 → the driver's text) and parsed by the driver (operation 3), which
// also judges whether it is valid. No port is opened for this.
#pragma once

#include <vector>

#include "config.h"
#include "kit.h"
#include "value_cache.h"

namespace qelgate {

struct TagTable {
  std::vector<TagInfo> tags;
  std::vector<ControllerStatus> controllers;  // all lines, in configuration order
  std::vector<LineStats> lines;
};

// False with errors (at each bad address's line and column) in `reader`.
bool BuildTagTable(const GatewayConfig& config, const kit::Driver& driver, ConfigReader& reader,
                   TagTable& table);

}  // namespace qelgate
