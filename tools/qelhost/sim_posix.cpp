/*
 * Starts the df1sim simulator inside the process when the build includes it; otherwise stubs
 * refuse to start and accept any fault text. StartSim turns SimOptions into a df1sim configuration
 * and reads the optional table file whole. It parses the fault text, then starts the simulator on
 * a pseudo-terminal whose name becomes the driver's port. An exception from parsing or start-up
 * becomes an error string and a null result.
 */
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sim.h"

#ifdef QELHOST_HAVE_SIM
#include "df1sim/simulator.h"
#endif

namespace qelhost {

#ifndef QELHOST_HAVE_SIM
std::unique_ptr<EmbeddedSim> StartSim(const SimOptions&, std::string& error) {
  error = "this qelhost was built without the simulator (df1sim); give --port NAME";
  return nullptr;
}

// Every fault text passes here, since StartSim refuses --sim anyway.
bool CheckSimFaults(const std::string&, bool, std::string&) { return true; }
#else
namespace {

class Df1Sim : public EmbeddedSim {
 public:
  // StartOnPty runs in the constructor, so a start-up failure that throws reaches the catch in
  // StartSim.
  explicit Df1Sim(df1sim::Config config) : sim_(std::move(config)) { port_ = sim_.StartOnPty(); }
  std::string portName() const override { return port_; }
  df1sim::Simulator& sim() { return sim_; }

 private:
  df1sim::Simulator sim_;
  std::string port_;
};

}  // namespace

std::unique_ptr<EmbeddedSim> StartSim(const SimOptions& options, std::string& error) {
  df1sim::Config config;
  config.station = static_cast<uint8_t>(options.station);
  config.checksum = options.crc ? df1sim::Checksum::kCrc : df1sim::Checksum::kBcc;
  if (!options.configFile.empty()) {
    std::ifstream file(options.configFile, std::ios::binary);
    if (!file) {
      error = "cannot read the simulator's configuration '" + options.configFile + "'";
      return nullptr;
    }
    std::stringstream text;
    text << file.rdbuf();
    config.table = text.str();
  }
  if (options.trace)
    config.trace = [](const std::string& line) { std::fprintf(stderr, "df1sim %s\n", line.c_str()); };
  try {
    if (!options.random.empty()) config.random = df1sim::ParseRandomFaults(options.random);
    std::vector<df1sim::Fault> faults;
    for (const auto& fault : options.faults) faults.push_back(df1sim::ParseFault(fault));
    auto sim = std::make_unique<Df1Sim>(std::move(config));
    // All scripted faults are parsed before the simulator is built, so one bad entry starts
    // nothing.
    sim->sim().ScriptFaults(faults);
    return sim;
  } catch (const std::exception& e) {
    error = std::string("the simulator did not start: ") + e.what();
    return nullptr;
  }
}

bool CheckSimFaults(const std::string& text, bool random, std::string& error) {
  try {
    if (random)
      df1sim::ParseRandomFaults(text);
    else
      df1sim::ParseFault(text);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}
#endif

}  // namespace qelhost
