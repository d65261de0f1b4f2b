// What the Modbus and web tests share: a df1sim controller on a
// pseudo-terminal, a command run with its output captured and a bounded
// wait, and a wait for a loopback port to accept connections.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "df1sim/simulator.h"
#include "support/pty.h"

namespace qelgate::test {

class PtyController {
 public:
  explicit PtyController(int station);
  df1sim::Simulator& sim() { return *sim_; }
  std::string port() const { return pty_.portName(); }
  // Write commands the controller received.
  int Writes() const;

 private:
  qel::test::Pty pty_;
  std::unique_ptr<df1sim::Simulator> sim_;
};

struct CommandResult {
  int exitCode = -1;  // -1: did not end within the bound (killed)
  std::string out;    // stdout and stderr
};
CommandResult RunCommand(const std::vector<std::string>& args, std::chrono::milliseconds bound);

bool WaitAccepting(int port, std::chrono::milliseconds bound);

}  // namespace qelgate::test
