// qelgate: polls SLC-class controllers through the driver and keeps their
// data in an MQTT broker.
//
//   qelgate --config /etc/qelgate/qelgate.toml
//   qelgate --check FILE
//   qelgate --sim-demo [--mqtt-url mqtt://127.0.0.1:1883]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "gateway.h"
#include "log.h"

namespace {

void Usage(std::ostream& out) {
  out << "usage: qelgate --config FILE [--verbose] [--driver PATH]\n"
         "       qelgate --check FILE      check the configuration and print the poll plan; opens nothing\n"
         "       qelgate --sim-demo [--mqtt-url URL]\n"
         "                                 run a built-in configuration against simulated controllers\n"
         "                                 (default broker mqtt://127.0.0.1:1883)\n"
         "exit codes: 0 stopped cleanly, 2 usage, 3 configuration error (nothing opened), 4 set-up failure\n";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qelgate;
  std::string configPath, driver, mqttUrl = "mqtt://127.0.0.1:1883";
  bool check = false, simDemo = false, verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the argument after the current flag and advances i past it. When the flag is the last
    // argument, it prints an error and returns false, and the caller exits with kExitUsage.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        std::cerr << "qelgate: " << arg << " needs a value\n";
        return false;
      }
      out = argv[++i];
      return true;
    };
    if (arg == "--config" || arg == "-c") {
      if (!value(configPath)) return kExitUsage;
    } else if (arg == "--check") {
      check = true;
      // The path after --check is optional. It is taken only when the next argument does not start
      // with '-'. So "--check a.toml" sets the path, while "--check --config a.toml" gets it from
      // --config.
      if (i + 1 < argc && argv[i + 1][0] != '-') configPath = argv[++i];
    } else if (arg == "--sim-demo") {
      simDemo = true;
    } else if (arg == "--mqtt-url") {
      if (!value(mqttUrl)) return kExitUsage;
    } else if (arg == "--driver") {
      if (!value(driver)) return kExitUsage;
    } else if (arg == "--verbose" || arg == "-v") {
      verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      Usage(std::cout);
      return kExitOk;
    } else {
      std::cerr << "qelgate: unknown argument '" << arg << "'\n";
      Usage(std::cerr);
      return kExitUsage;
    }
  }
  // --sim-demo builds its configuration in memory, so only the other modes need a path.
  if (configPath.empty() && !simDemo) {
    Usage(std::cerr);
    return kExitUsage;
  }
  SetVerbose(verbose);

  std::string text;
  if (simDemo) {
    // The process id in the directory name gives each demo run a directory of its own under the
    // system temp directory.
    const std::string state =
        (std::filesystem::temp_directory_path() / ("qelgate-demo-" + std::to_string(getpid()))).string();
    // The built-in configuration text goes to Load, and configPath only labels it in messages.
    text = SimDemoConfig(mqttUrl, state);
    configPath = "(sim-demo)";
  }

  // SIGINT and SIGTERM are taken by sigwait below, so every thread started
  // from here on has them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // The mask is set before Gateway exists, so every thread it starts inherits it. Then no other
  // thread can take SIGINT or SIGTERM away from the sigwait below.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // With SIGPIPE ignored, a write to a socket whose peer has gone returns an error instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);

  Gateway gateway;
  // Load's nonzero result is the process exit code, such as kExitConfig for a bad file.
  if (int rc = gateway.Load(configPath, text, driver, {}, std::cerr); rc != kExitOk) return rc;
  // --check returns here, before Start, so no port or socket is opened.
  if (check) {
    std::cout << configPath << ": configuration valid\n";
    gateway.PrintPlan(std::cout);
    return kExitOk;
  }
  Log("starting gateway " + gateway.config().name + " from " + configPath + " (" +
      std::to_string(gateway.cache().tags().size()) + " tags on " +
      std::to_string(gateway.config().lines.size()) + " lines)");
  {
    // The plan is printed into a string first, so each of its lines becomes a separate log line
    // with the "plan: " prefix.
    std::ostringstream plan;
    gateway.PrintPlan(plan);
    std::string line;
    std::istringstream in(plan.str());
    while (std::getline(in, line)) Log("plan: " + line);
  }
  if (int rc = gateway.Start(std::cerr); rc != kExitOk) {
    // Stop runs even after a failed Start, to end whatever had already started.
    gateway.Stop();
    return rc;
  }
  int signal = 0;
  // Blocks the main thread until SIGINT or SIGTERM arrives; the mask set above keeps both pending
  // for it.
  sigwait(&stopSignals, &signal);
  Log(std::string("stopping (") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") + ")");
  gateway.Stop();
  // Only the demo's temporary state directory is removed, and only after Stop.
  if (simDemo) std::filesystem::remove_all(gateway.config().stateDir);
  Log("stopped");
  return kExitOk;
}
