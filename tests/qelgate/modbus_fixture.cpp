/*
 * Starts a df1sim controller on a pseudo-terminal, runs an external command while collecting its
 * output, and waits for a loopback TCP port to accept. RunCommand and WaitAccepting poll in short
 * sleeps until their time bound rather than blocking.
 */
#include "modbus_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace qelgate::test {

using namespace std::chrono_literals;

// The slave end is closed so the gateway alone opens the port by name. The simulator answers on
// the master with CRC checksums.
PtyController::PtyController(int station) {
  pty_.CloseSlave();
  df1sim::Config config;
  config.station = static_cast<uint8_t>(station);
  config.checksum = df1sim::Checksum::kCrc;
  sim_ = std::make_unique<df1sim::Simulator>(config);
  sim_->StartOnFd(pty_.master());
}

// Counts frames the same way the MQTT test's controller does: longer than six bytes, byte 2 equal
// to 0x0F, and byte 6 equal to 0xAA or 0xAB.
int PtyController::Writes() const {
  int n = 0;
  for (const auto& frame : sim_->ReceivedFrames())
    if (frame.message.size() > 6 && frame.message[2] == 0x0F &&
        (frame.message[6] == 0xAA || frame.message[6] == 0xAB))
      ++n;
  return n;
}

CommandResult RunCommand(const std::vector<std::string>& args, std::chrono::milliseconds bound) {
  CommandResult result;
  int out[2];
  // If the pipe cannot be made, the result keeps exitCode -1 and no output.
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The copies on 1 and 2 lack O_CLOEXEC, so only the pipe's own descriptors close at exec.
    dup2(out[1], 1);
    dup2(out[1], 2);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails; 127 is the shell's code for a command not found.
    _exit(127);
  }
  // With its write end closed in the parent, read reports end of file once the child and anything
  // it started have closed theirs.
  close(out[1]);
  // Non-blocking, so the loop can check the child and the deadline between reads.
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  const auto end = std::chrono::steady_clock::now() + bound;
  int status = 0;
  bool exited = false;
  char buffer[4096];
  while (true) {
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, static_cast<size_t>(n));
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    // Ends when the child has exited and the pipe has reached end of file.
    if (exited && n == 0) break;
    if (std::chrono::steady_clock::now() > end) break;
    // Also ends when the child has exited and nothing more is waiting in the pipe.
    if (exited && n < 0) break;
    std::this_thread::sleep_for(5ms);
  }
  if (!exited) {
    // Past the bound, the child is killed and reaped, and exitCode stays -1.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else {
    // A child killed by signal 9 gives 128 + 9 = 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(out[0]);
  return result;
}

bool WaitAccepting(int port, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    // A new socket for each try, because a socket whose connect failed is not reused.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace qelgate::test
