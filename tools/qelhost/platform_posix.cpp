/*
 * Implements the platform.h calls on POSIX with isatty, ioctl, access and sigaction. Two atomics
 * shared with signal handlers carry Ctrl-C and window-size events. CatchInterrupt installs the
 * SIGINT and SIGTERM handler, and TerminalResized installs the SIGWINCH handler on its first call,
 * so a resize before that call is not reported.
 */
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "commands.h"
#include "platform.h"

namespace qelhost {
namespace {

std::atomic<int> gInterrupts{0};
std::atomic<bool> gResized{false};

void OnInterrupt(int) {
  // fetch_add returns the count before this signal: 0 on the first, which is only counted, and 1
  // or more on any later one.
  if (gInterrupts.fetch_add(1) >= 1) {
    // The second Ctrl-C: the transaction in progress is not waited for.
    const char text[] = "\nqelhost: stopped at once (second Ctrl-C)\n";
    (void)!write(STDERR_FILENO, text, sizeof text - 1);
    _exit(kExitInterrupted);
  }
}

void OnResize(int) { gResized = true; }

}  // namespace

void PrepareConsole() {}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

bool TerminalSize(int& columns, int& rows) {
  winsize size{};
  // A zero column or row count is treated as unknown, so callers never get an empty size.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return false;
  columns = size.ws_col;
  rows = size.ws_row;
  return true;
}

bool TerminalResized() {
  // Installed lazily, so only programs that ask about resizes catch SIGWINCH.
  static bool installed = false;
  if (!installed) {
    struct sigaction action {};
    action.sa_handler = OnResize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
    installed = true;
  }
  return gResized.exchange(false);
}

bool PortGone(const std::string& port) {
  if (port.empty()) return false;
  // ttyUSB0 becomes /dev/ttyUSB0, while absolute paths, by-id links included, are checked as
  // given.
  const std::string path = port[0] == '/' ? port : "/dev/" + port;
  return access(path.c_str(), F_OK) != 0;
}

void CatchInterrupt() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // Restarted system calls: the driver's transaction in progress runs to its
  // end rather than failing on the signal.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() { return gInterrupts > 0; }

}  // namespace qelhost
