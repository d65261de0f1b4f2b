// The simulator qelhost can start inside itself (--sim), so the host can be
// tried without a controller.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qelhost {

struct SimOptions {
  int station = 1;
  bool crc = false;
  std::string configFile;           // initial values, or "" for zeros
  bool trace = false;               // frame trace on stderr
  std::vector<std::string> faults;  // scripted faults, one per request ("nak", "silence", "status=0x10")
  std::string random;               // random faults ("silence=1", "corrupt=0.1,nak=0.05")
};

class EmbeddedSim {
 public:
  virtual ~EmbeddedSim() = default;
  // The name to give the driver as its port ("pts/N").
  virtual std::string portName() const = 0;
};

// Null with `error` set when the simulator cannot start (or does not exist
// in this build).
std::unique_ptr<EmbeddedSim> StartSim(const SimOptions& options, std::string& error);

// Whether the simulator takes `text` as a scripted fault (`random` false) or
// as random fault rates; false with `error` saying why not.
bool CheckSimFaults(const std::string& text, bool random, std::string& error);

}  // namespace qelhost
