#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform.h"

namespace qelhost {
namespace {
std::atomic<bool> gInterrupted{false};
void OnInterrupt(int) { gInterrupted = true; }
}  // namespace

void PrepareConsole() {}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void CatchInterrupt() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() { return gInterrupted; }

}  // namespace qelhost
