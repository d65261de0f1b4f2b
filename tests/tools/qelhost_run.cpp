/*
 * Starts the built qelhost as a child, with stdout and stderr on separate pipes or on one
 * pseudo-terminal, and collects what it prints until its output ends or a deadline passes. At the
 * deadline the child is killed with SIGKILL. The exit code is set only when the child exited by
 * itself, and otherwise stays -1. The terminal variant also types Ctrl-C at chosen times and times
 * the run.
 */
#include "qelhost_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace qelhost_test {

Run Qelhost(const std::vector<std::string>& args, double seconds) {
  Run run;
  int out[2], err[2];
  // With close-on-exec set, only the dup2 copies on 1 and 2 reach qelhost, since dup2 clears the
  // flag on the new descriptor.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return run;
  const std::string program = std::string(QEL_BIN_DIR) + "/qelhost";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Standard input comes from /dev/null, so the program never waits on the test's input.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent must close its write ends, or read never sees end of file.
  close(out[1]);
  close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // If poll fails, the loop goes round again and rechecks the deadline.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // A read of zero or an error closes that pipe. Its fd set to -1 makes poll skip it, and the
      // loop ends when both are closed.
      if (n > 0)
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
      else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Pipes still open after a kill are closed here.
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!killed && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

Run QelhostOnTerminal(const std::vector<std::string>& args, double seconds,
                      const std::vector<double>& interrupts) {
  Run run;
  const std::string program = std::string(QEL_BIN_DIR) + "/qelhost";
  int master = -1;
  // forkpty gives the child a terminal as its stdin, stdout and stderr, and everything it prints
  // is read from master.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return run;
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  bool killed = false;
  size_t sent = 0;
  std::chrono::steady_clock::time_point firstInterrupt{};
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // Interrupt times are taken in list order. The poll wait is cut to end 1 ms after the next one
    // is due.
    if (sent < interrupts.size()) {
      const auto due = start + std::chrono::duration<double>(interrupts[sent]);
      if (now >= due) {
        const char ctrlC = 0x03;
        // Writing 0x03 to the master is typing Ctrl-C, which the terminal turns into SIGINT. Only
        // a successful first write records the start of afterInterrupt.
        if (write(master, &ctrlC, 1) == 1 && sent == 0) firstInterrupt = now;
        ++sent;
        // Goes round at once, so several due interrupts are sent before the next poll.
        continue;
      }
      left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
                                std::chrono::milliseconds(1));
    }
    pollfd fd{master, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(master, buf, sizeof buf);
    // A read of zero or an error, such as EIO once the terminal is closed, ends the loop.
    if (n <= 0) break;  // EIO once the program has ended and closed the terminal
    run.out.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  run.seconds = std::chrono::duration<double>(end - start).count();
  if (sent > 0) run.afterInterrupt = std::chrono::duration<double>(end - firstInterrupt).count();
  if (!killed && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

}  // namespace qelhost_test
