// port = "sim": a df1sim controller inside the gateway on a pseudo-terminal,
// whose values move (ramps, a sine, toggling bits, a counting string), so the
// gateway can be tried without hardware.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "tag_model.h"

namespace df1sim {
class Simulator;
}

namespace qelgate {

class SimLine {
 public:
  ~SimLine();
  // Serves the first controller's station on a new pty; the values of
  // `tags` (that controller's) move every 100 ms. Null with `error` set.
  static std::unique_ptr<SimLine> Start(const LineConfig& line, const std::vector<TagInfo>& tags,
                                        std::string& error);
  const std::string& port() const { return port_; }
  df1sim::Simulator& simulator();

 private:
  SimLine() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string port_;
};

}  // namespace qelgate
