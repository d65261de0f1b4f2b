// Runs the built qelhost program and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace qelhost_test {

struct Run {
  int exitCode = -1;  // -1 when it did not end by itself
  std::string out;
  std::string err;
  double seconds = 0;          // from start to end
  double afterInterrupt = -1;  // from the first Ctrl-C to the end, when one was sent
};

// Runs bin/qelhost with `args` in the current working folder, with a bound
// on its run time (the program is killed after `seconds`).
Run Qelhost(const std::vector<std::string>& args, double seconds = 60);

// The same with stdout and stderr on a pseudo-terminal, as in an
// interactive session; everything printed lands in `out`.
// `interrupts`: seconds after the start at which Ctrl-C is typed on the
// terminal (as a user would, so the terminal sends SIGINT and echoes ^C).
Run QelhostOnTerminal(const std::vector<std::string>& args, double seconds = 60,
                      const std::vector<double>& interrupts = {});

}  // namespace qelhost_test
