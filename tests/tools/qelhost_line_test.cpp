// qelhost names each failure from what the frame monitor saw on the line, on
// the simulator's faults; traces real ports; names port-open failures and
// takes /dev/ and long port names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "df1sim/simulator.h"
#include "qelhost_run.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace {

using qelhost_test::Qelhost;

// Passes the same --sim-fault five times.
std::vector<std::string> Five(const std::string& fault) {
  std::vector<std::string> args;
  for (int i = 0; i < 5; ++i) args.insert(args.end(), {"--sim-fault", fault});
  return args;
}

// Each case reads N7:0 from the built-in simulator with a 0.1 s time-out. Exit code 1 goes with
// replies the controller or the matching refused: a status, a wrong TNS, unswapped stations, a bad
// length. Exit code 2 goes with line trouble: silence, a wrong check, a slow reply, NAK or ENQ.
TEST(QelhostFromTheLine, FailuresNamedFromTheLine) {
  qel::test::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string words;
  } cases[] = {
      {{"--sim-random", "silence=1"},
       2,
       "nothing came back on the line: every request waited 0.10 s in silence"},
      {Five("status=0xF0:6"), 1, "the controller refused the command: no such file or element"},
      {Five("status=0x10"), 1, "illegal command or format (STS 0x10)"},
      {Five("wrong-tns"), 1, "the reply did not match the request: it carried transaction number"},
      {Five("not-swapped"), 1, "the reply did not match the request: its stations are not swapped"},
      {Five("short"), 1, "(a reply too short)"},
      {Five("long"), 1, "(a reply too long)"},
      {Five("bad-check"), 2, "replies came back with a wrong BCC"},
      {Five("delay-reply=300"), 2, "is too short for this controller at 19200 baud: give --timeout"},
      {{"--sim-random", "nak=1"}, 2, "with DLE NAK"},
      {Five("enq"), 2, "with DLE ENQ"},
  };
  for (const Case& c : cases) {
    // The silence message quotes this --timeout as "0.10 s", and the short value keeps failing
    // cases quick.
    std::vector<std::string> args = {"read", "N7:0", "--sim", "--local-station", "0", "--timeout", "0.1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = Qelhost(args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args[1] << "\n" << run.err;
    EXPECT_NE(run.err.find(c.words), std::string::npos) << c.args[1] << ": " << run.err;
    EXPECT_EQ(run.err.find("pts/"), std::string::npos) << run.err;  // the internal line is never named
  }
}

// df1sim as a program of its own on a pty, as a controller on a real port.
class Df1simProcess {
 public:
  // Starts df1sim with --pty and the given args, and takes the first line of its stdout, cut at
  // the newline, as the port name. If pipe fails, no child starts and the port stays empty. A
  // child whose execv fails exits with 127.
  explicit Df1simProcess(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      const std::string program = std::string(QEL_BIN_DIR) + "/df1sim";
      std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--pty")};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    // The parent closes its copy of the write end, so only the child holds it.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[64] = {};
    if (f && std::fgets(line, sizeof line, f))
      port_ = std::string(line).substr(0, std::string(line).find('\n'));
    // The read end stays open until the destructor closes it.
    file_ = f;
  }
  // The child is stopped and reaped before its pipe is closed.
  ~Df1simProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (file_) std::fclose(file_);
  }
  const std::string& port() const { return port_; }

 private:
  pid_t pid_ = -1;
  FILE* file_ = nullptr;
  std::string port_;
};

// The simulator checks with BCC while qelhost sends CRC with --trace on. The run must fail with
// exit 2, suggest --bcc, and trace the host's frame, its CRC and the controller's DLE NAK.
TEST(QelhostFromTheLine, ChecksumMismatchOnARealPortIsNamedAndTraced) {
  qel::test::TempDir dir;
  Df1simProcess sim({"--checksum", "bcc"});
  // An rfind at position 0 checks that the name starts with "pts/".
  ASSERT_EQ(sim.port().rfind("pts/", 0), 0u) << sim.port();
  auto run = Qelhost(
      {"read", "N7:0", "--port", sim.port(), "--crc", "--local-station", "0", "--timeout", "0.1", "--trace"});
  EXPECT_EQ(run.exitCode, 2) << run.err;
  EXPECT_NE(run.err.find("We send CRC; the controller probably expects BCC: try --bcc"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("host  DST=01 SRC=00 CMD=0F STS=00 TNS="), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("| CRC ok"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("plc   DLE NAK"), std::string::npos) << run.err;

  // The same controller with BCC: read through /dev/..., with and without the monitor.
  // --bcc: --local-station alone keeps the CRC the read before put in the settings file.
  run = Qelhost({"read", "N7:0", "--port", "/dev/" + sim.port(), "--local-station", "0", "--bcc"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  run = Qelhost(
      {"read", "N7:0", "--port", "/dev/" + sim.port(), "--local-station", "0", "--bcc", "--no-monitor"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // A name longer than the driver's 11 characters, through a link of qelhost's own.
  qel::test::TempDir byId;
  // The link name is far longer than 11 characters and lives in a temporary folder, pointing at
  // the simulator's pty.
  const std::string longName = byId.File("usb-Test_Adapter_A1B2C3-if00-port0");
  std::filesystem::create_symlink("/dev/" + sim.port(), longName);
  // "--timeout" is followed by "1" and keeps the monitor on, while "--no-monitor" turns it off, so
  // both paths open the long name.
  for (const char* monitor : {"--timeout", "--no-monitor"}) {
    std::vector<std::string> args = {"read", "N7:0",  "--port", longName, "--local-station",
                                     "0",    "--bcc", monitor};
    if (std::string(monitor) == "--timeout") args.push_back("1");
    run = Qelhost(args);
    EXPECT_EQ(run.exitCode, 0) << monitor << ": " << run.err;
  }
}

// Every case must fail. An empty phrase is found at position 0 in any text, so the /dev/null case
// checks only the exit code.
TEST(QelhostFromTheLine, PortOpenFailuresInWords) {
  qel::test::TempDir dir;
  dir.Write("plain", "x");
  struct Case {
    std::vector<std::string> args;
    std::string words;
  } cases[] = {
      {{"--port", "/dev/ttyQELNONE9"},
       "cannot open port '/dev/ttyQELNONE9': there is no device /dev/ttyQELNONE9"},
      {{"--port", dir.File("plain")}, "is a regular file, not a serial device"},
      {{"--port", dir.File("plain"), "--no-monitor"}, "is a regular file, not a serial device"},
      {{"--port", "/dev/null", "--no-monitor"}, ""},  // the driver takes the null device as it is
      {{"--sim", "--baud", "14400"}, "14400"},
      {{"--sim", "--stop-bits", "1.5"}, "1.5 stop bits"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"read", "N7:0", "--local-station", "0", "--timeout", "0.05"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = Qelhost(args);
    EXPECT_NE(run.exitCode, 0) << c.args[1];
    EXPECT_NE(run.err.find(c.words), std::string::npos) << c.args[1] << ": " << run.err;
    EXPECT_EQ(run.err.find("pts/"), std::string::npos) << run.err;
  }
  // A port another process holds, locked as the driver locks it: that process is named.
  qel::test::Pty pty;
  ASSERT_TRUE(pty.ok());
  // With the slave end closed here, the holder's open is the only one on the port.
  pty.CloseSlave();  // only the other process has the port open
  // The holder writes one byte after taking its lock, so qelhost never runs before the lock is
  // held.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    const int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    // An exclusive, non-blocking flock on the port.
    flock(fd, LOCK_EX | LOCK_NB);
    (void)!write(ready[1], "x", 1);
    // The holder keeps the port and its lock until the SIGKILL below.
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // With and without the monitor, the run must exit with 2 and name the holder's process id.
  for (bool monitor : {true, false}) {
    std::vector<std::string> args = {"read", "N7:0", "--local-station", "0", "--port", pty.portName()};
    if (!monitor) args.push_back("--no-monitor");
    const auto held = Qelhost(args);
    EXPECT_EQ(held.exitCode, 2);
    EXPECT_NE(held.err.find("is in use by another program: process " + std::to_string(holder)),
              std::string::npos)
        << monitor << ": " << held.err;
  }
  // Kills and reaps the holder, then closes both ends of the ready pipe.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);

  // A settings file the driver refuses: named, with what is wrong.
  dir.Write("qelDA301.int", "CHECKSUM=CRC\n");
  const auto run = Qelhost({"read", "N7:0", "--sim"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("qelDA301.int has no STATION line"), std::string::npos) << run.err;
}

// Only the opening bracket is checked, so any list, even an empty one, passes.
TEST(QelhostFromTheLine, PortsListsAsJson) {
  const auto run = Qelhost({"ports", "--json"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, 1), "[") << run.out;
}

}  // namespace
