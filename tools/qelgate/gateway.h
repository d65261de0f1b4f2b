// The gateway put together: configuration checked, driver loaded, tags
// parsed, line threads and faces started; stopped in order.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "config.h"
#include "face.h"
#include "kit.h"
#include "line_worker.h"
#include "mqtt_face.h"
#include "tag_table.h"
#include "value_cache.h"

namespace qelgate {

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitConfig = 3;  // the configuration is wrong: nothing was opened
constexpr int kExitSetup = 4;   // the driver, the state folder or the MQTT client could not be set up

class Gateway {
 public:
  Gateway();
  ~Gateway();

  // Reads and checks the configuration, loads the driver and parses every
  // address; prints FILE:LINE:COLUMN messages to `errors`. kExitOk or an
  // exit code. `extensions` are the faces' parts of the configuration.
  int Load(const std::string& path, const std::string& text, const std::string& driverOverride,
           const std::vector<ConfigExtension*>& extensions, std::ostream& errors);
  // The poll plan of every line (for --check and the start-up log).
  void PrintPlan(std::ostream& out);
  // Adds a face (after Load, before Start); the MQTT face is added by Start
  // itself when the configuration has [mqtt].
  void AddFace(std::unique_ptr<Face> face) { faces_.push_back(std::move(face)); }
  // Enters the state folder, starts the faces and the lines.
  int Start(std::ostream& errors);
  // Closes the lines, then stops the faces (MQTT: offline, disconnect).
  void Stop();

  const GatewayConfig& config() const { return config_; }
  ValueCache& cache() { return *cache_; }
  const kit::Driver& driver() const { return driver_; }
  std::vector<std::unique_ptr<LineWorker>>& lines() { return lines_; }

 private:
  GatewayConfig config_;
  kit::Driver driver_;
  std::unique_ptr<ValueCache> cache_;
  std::vector<std::unique_ptr<LineWorker>> lines_;
  std::vector<std::unique_ptr<Face>> faces_;
  bool started_ = false;
};

// The configuration --sim-demo runs: one simulated line with a press and a
// second simulated line with an oven, publishing to `mqttUrl`.
std::string SimDemoConfig(const std::string& mqttUrl, const std::string& stateDir);

}  // namespace qelgate
