// The gateway's configuration file, with its Modbus and web sections: any
// text gives a configuration or errors at a line and column, never a crash
// or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.h"
#include "modbus_config.h"
#include "web_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qelgate::ModbusConfig modbus;
  qelgate::WebConfig web;
  qelgate::GatewayConfig config;
  qelgate::ConfigReader reader("fuzz.toml");
  const bool ok = qelgate::LoadConfigText(text, "fuzz.toml", {&modbus, &web}, config, reader);
  // Refused exactly when there is something to say about it.
  if (ok != reader.ok() || (!ok && reader.errors().empty())) std::abort();
  return 0;
}
