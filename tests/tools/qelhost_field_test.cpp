// qelhost as a field engineer meets it: Ctrl-C, the values a write takes,
// --verify, transaction numbers across runs, the settings file options, the
// live view on a small terminal, logs, dump and restore.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "df1sim/simulator.h"
#include "poll_view.h"
#include "qelhost_run.h"
#include "support/temp_dir.h"

namespace {

using qelhost_test::Qelhost;
using qelhost_test::QelhostOnTerminal;
using Outcome = qelhost_test::Run;

class QelhostField : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("table.cfg", "N7:0 = 100\nN7:1 = -3\nN7:2 = 42\nF8:0 = 3.25\nT4:1.ACC = 6\nT4:1.PRE = 1000\n");
  }
  std::vector<std::string> Sim(std::vector<std::string> args) {
    args.insert(args.end(), {"--sim", "--sim-config", dir_.File("table.cfg"), "--local-station", "0"});
    return args;
  }
  qel::test::TempDir dir_;
};

// The first Ctrl-C ends the command after the transaction in progress, the
// second at once; both exit with 130, and the summary starts a line.
TEST_F(QelhostField, CtrlCStopsAfterTheTransactionInProgressAndTwiceAtOnce) {
  // A silent controller: each transaction takes five time-outs of 1 s, and a
  // round of three blocks (two of them skipped once the station is silent)
  // used to run to its end, 13 s.
  const std::vector<std::string> args = Sim(
      {"poll", "N7:0", "F8:0", "T4:1.ACC", "--sim-random", "silence=1", "--timeout", "1", "--interval", "0"});
  Outcome once = QelhostOnTerminal(args, 60, {1.0});
  EXPECT_EQ(once.exitCode, 130) << once.out;
  // The transaction in progress ends within about 5 s of the start.
  EXPECT_LT(once.afterInterrupt, 8.0) << once.out;
  EXPECT_NE(once.out.find("\r\ngood 0, failed "), std::string::npos) << once.out;
  EXPECT_NE(once.out.find("stopped by Ctrl-C"), std::string::npos) << once.out;

  Outcome twice = QelhostOnTerminal(args, 60, {1.0, 1.5});
  EXPECT_EQ(twice.exitCode, 130) << twice.out;
  EXPECT_LT(twice.afterInterrupt, 2.0) << twice.out;
  EXPECT_NE(twice.out.find("stopped at once (second Ctrl-C)"), std::string::npos) << twice.out;

  // A read ends the same way.
  Outcome read = QelhostOnTerminal(
      Sim({"read", "N7:0", "G9:0", "--sim-random", "silence=1", "--timeout", "1"}), 60, {1.0});
  EXPECT_EQ(read.exitCode, 130) << read.out;
  EXPECT_LT(read.afterInterrupt, 8.0) << read.out;
}

// Values a write refuses unless asked, and what it takes as typed.
TEST_F(QelhostField, WritesRefuseValuesThatWouldWrapOrOverflow) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string said;  // in stdout (exit 0) or stderr
  };
  const Case cases[] = {
      {{"N7:3", "40000"}, 3, "'40000' is not a word"},
      {{"N7:3", "32768"}, 3, "--unsigned"},
      {{"N7:3", "-32769"}, 3, "'-32769' is not a word"},
      {{"N7:3", "-0x10"}, 3, "'-0x10' is not a word"},
      {{"N7:3", "0x-5"}, 3, "'0x-5' is not a word"},
      {{"N7:3", "+-5"}, 3, "'+-5' is not a word"},
      {{"N7:3", "0x10000"}, 3, "'0x10000' is not a word"},
      {{"F8:0", "1e40"}, 3, "--allow-nonfinite"},
      {{"F8:0", "nan"}, 3, "not a finite float"},
      {{"F8:0", "inf"}, 3, "not a finite float"},
      {{"F8:0", "-inf"}, 3, "not a finite float"},
      {{"N7:3", "40000", "--unsigned", "--format", "unsigned"}, 3, "--format"},  // write has no --format
      {{"N7:3", "40000", "--unsigned", "--verify"}, 0, "-25536  written  -25536"},
      {{"N7:3", "0x9C40", "--verify"}, 0, "-25536  written  -25536"},
      {{"N7:3", "0b1111111111111111", "--verify"}, 0, "-1     written  -1"},
      {{"N7:3", "-32768", "--verify"}, 0, "-32768  written  -32768"},
      {{"N7:3", "-5", "--verify"}, 0, "-5     written  -5"},
      {{"F8:0", "-inf", "--allow-nonfinite", "--verify"}, 0, "-inf   written  -inf"},
      {{"F8:0", "-1e40", "--allow-nonfinite", "--verify"}, 0, "-inf   written  -inf"},
      {{"F8:0", "-2.5", "--verify"}, 0, "-2.5   written  -2.5"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"write"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = Qelhost(Sim(args));
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args[1] << "\n" << run.out << run.err;
    EXPECT_NE((c.exitCode == 0 ? run.out : run.err).find(c.said), std::string::npos) << c.args[1] << "\n"
                                                                                     << run.out << run.err;
  }
}

TEST_F(QelhostField, VerifyTellsAFailedReadBackFromADifferentValue) {
  const Outcome run = Qelhost(Sim({"write", "N7:0", "5", "--verify", "--sim-fault", "none", "--sim-fault",
                                   "status=0x10", "--sim-fault", "status=0x10", "--sim-fault", "status=0x10",
                                   "--sim-fault", "status=0x10", "--sim-fault", "status=0x10"}));
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("failed: the controller refused"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("written, but reading it back to verify failed"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("differs"), std::string::npos) << run.err;
}

// A second run against the same controller must not start with the
// transaction number the first one started with: the controller would take
// the request as a repeat and leave it unanswered until a time-out.
TEST_F(QelhostField, ASecondRunDoesNotLoseItsFirstRequest) {
  df1sim::Config config;
  config.station = 1;
  config.table = "N7:0 = 7\n";
  df1sim::Simulator sim(config);
  const std::string port = sim.StartOnPty();
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const Outcome read = Qelhost({"read", "N7:0", "--port", port, "--timeout", "2", "--local-station", "0"});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_LT(seconds, 1.5) << "run " << run + 1 << " waited for a time-out";
  }
}

// Each of --crc, --bcc and --local-station changes only its own line of the
// settings file; --verbose tells what the driver took.
TEST_F(QelhostField, SettingsOptionsChangeOnlyTheirOwnValue) {
  dir_.Write("qelDA301.int", "STATION=5\nCHECKSUM=BCC\n");
  struct Step {
    std::vector<std::string> options;
    std::string file;
    std::string line;
  };
  const Step steps[] = {
      {{"--crc"}, "STATION=5\nCHECKSUM=CRC\n", "CRC, driver station 5"},
      {{"--local-station", "9"}, "STATION=9\nCHECKSUM=CRC\n", "CRC, driver station 9"},
      {{"--bcc"}, "STATION=9\nCHECKSUM=BCC\n", "BCC, driver station 9"},
      {{}, "STATION=9\nCHECKSUM=BCC\n", "BCC, driver station 9"},
  };
  const std::string cwd = dir_.File("");
  for (const Step& step : steps) {
    std::vector<std::string> args{"read",      "N7:0",         "--sim",
                                  "--verbose", "--sim-config", dir_.File("table.cfg")};
    args.insert(args.end(), step.options.begin(), step.options.end());
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir_.File("").c_str()), 0);
    const Outcome run = Qelhost(args);
    ASSERT_EQ(chdir(here), 0);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(qel::test::ReadFileBytes(dir_.File("qelDA301.int")), step.file);
    EXPECT_NE(run.err.find(step.line), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("19200 baud, 8 data bits, parity none, 1 stop bit"), std::string::npos) << run.err;
  }
  const Outcome both = Qelhost({"read", "N7:0", "--sim", "--crc", "--bcc"});
  EXPECT_EQ(both.exitCode, 3);
}

// The live view fits the window whatever it shows.
TEST(QelhostPollView, FitsTheTerminalAndPagesThroughTheItems) {
  std::vector<std::string> table{"address  value  status"};
  for (int i = 0; i < 30; ++i)
    table.push_back("N7:" + std::to_string(i) + "  " + std::to_string(i) + "  " + std::string(100, 'x'));
  const std::string status(120, 's');
  const auto first = qelhost::FitView("title", table, "", status, 80, 24, 1);
  ASSERT_EQ(first.size(), 24u);
  for (const auto& line : first) EXPECT_LE(line.size(), 80u) << line;
  EXPECT_EQ(first[0], "title");
  EXPECT_EQ(first[1], "address  value  status");
  EXPECT_EQ(first[2].rfind("N7:0 ", 0), 0u);
  EXPECT_EQ(first[23].rfind("items 1-21 of 30  sss", 0), 0u) << first[23];
  const auto second = qelhost::FitView("title", table, "", status, 80, 24, 2);
  EXPECT_EQ(second[2].rfind("N7:21 ", 0), 0u) << second[2];
  EXPECT_EQ(second.size(), 12u);
  EXPECT_EQ(second.back().rfind("items 22-30 of 30", 0), 0u);
  // A tiny window still gets a status; UTF-8 is cut between characters.
  EXPECT_EQ(qelhost::FitView("t", table, "", "status", 80, 2, 1), std::vector<std::string>{"status"});
  // A failure in full above the status, wrapped at spaces, taking rows from
  // the items; left out of a window with no room for it.
  const std::string failure = "N7:3: nothing came back on the line: check the cable, " + std::string(90, 'w');
  const auto noted = qelhost::FitView("title", table, failure, status, 40, 8, 1);
  ASSERT_EQ(noted.size(), 8u);
  EXPECT_EQ(noted[2].rfind("N7:0 ", 0), 0u);
  EXPECT_EQ(noted[3].rfind("N7:1 ", 0), 0u);
  EXPECT_EQ(noted[4], "N7:3: nothing came back on the line:");
  EXPECT_EQ(noted[5], "check the cable,");
  EXPECT_EQ(noted[6], std::string(40, 'w')) << "three lines at most, the last one cut";
  EXPECT_EQ(noted[7].rfind("items 1-2 of 30", 0), 0u) << noted[7];
  const auto cramped = qelhost::FitView("title", table, failure, status, 40, 5, 1);
  ASSERT_EQ(cramped.size(), 5u);
  EXPECT_EQ(cramped[2].rfind("N7:0 ", 0), 0u);
  EXPECT_EQ(cramped[3], "N7:3: nothing came back on the line:");
  EXPECT_EQ(qelhost::FitView("t", table, failure, "status", 80, 2, 1), std::vector<std::string>{"status"});
  EXPECT_EQ(qelhost::WrapWidth("ab cd ef", 5, 3), (std::vector<std::string>{"ab cd", "ef"}));
  EXPECT_EQ(qelhost::WrapWidth("", 5, 3), std::vector<std::string>{});
  EXPECT_EQ(qelhost::FitWidth("ab═cd", 3), "ab═");
  // Drawn from the top, with no line feed after the bottom line.
  EXPECT_EQ(qelhost::DrawAtTop({"a", "b"}), "\x1b[Ha\x1b[K\r\nb\x1b[K\x1b[J");
}

// On a real 80x24 terminal (tmux): long status texts and more items than
// rows leave every line within 80 columns and the title on the top line.
// The lines of a tmux pane as it shows them; -J joins lines the terminal
// wrapped, so a line too wide for the pane shows as one.
std::vector<std::string> PaneLines(const std::string& tmux, const std::string& file) {
  std::vector<std::string> lines;
  if (std::system((tmux + "capture-pane -p -J > " + file).c_str()) != 0) return lines;
  const std::string screen = qel::test::ReadFileBytes(file);
  for (size_t at = 0; at < screen.size();) {
    const size_t end = screen.find('\n', at);
    lines.push_back(screen.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

void ExpectFits(const std::vector<std::string>& lines, size_t columns) {
  ASSERT_GE(lines.size(), 3u);
  std::string screen;
  for (const auto& line : lines) screen += line + "\n";
  EXPECT_EQ(lines[0].rfind("qelhost poll  ", 0), 0u) << screen;
  EXPECT_EQ(lines[1].rfind("address", 0), 0u) << screen;
  size_t titles = 0;
  for (const auto& line : lines) {
    size_t characters = 0;
    for (unsigned char c : line) characters += (c & 0xC0) != 0x80;
    EXPECT_LE(characters, columns) << line;
    titles += line.find("qelhost poll  ") != std::string::npos;
  }
  EXPECT_EQ(titles, 1u) << screen;
  // 31 items in fewer rows: a page each round.
  EXPECT_NE(screen.find(" of 31  round "), std::string::npos) << screen;
}

// On a real 80x24 terminal (tmux): long status texts and more items than
// rows leave every line within 80 columns and the title on the top line,
// also after the window is made smaller.
TEST_F(QelhostField, PollViewFitsAnEightyByTwentyFourTerminal) {
  if (std::system("tmux -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  const std::string socket = "qelhost-view-" + std::to_string(getpid());
  std::string command = std::string(QEL_BIN_DIR) + "/qelhost poll";
  for (int i = 0; i < 30; ++i) command += " N7:" + std::to_string(i * 3);
  command += " F8:0 --sim --sim-config " + dir_.File("table.cfg") +
             " --local-station 0 --interval 0.2 --timeout 0.05 --sim-random silence=0.9; sleep 30";
  const std::string tmux = "tmux -L " + socket + " -f /dev/null ";
  ASSERT_EQ(std::system((tmux + "new-session -d -x 80 -y 24 '" + command + "'").c_str()), 0);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const std::vector<std::string> wide = PaneLines(tmux, dir_.File("screen.txt"));
  const int resized = std::system((tmux + "resize-window -x 60 -y 16").c_str());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::vector<std::string> narrow = PaneLines(tmux, dir_.File("narrow.txt"));
  std::system((tmux + "kill-server").c_str());
  ExpectFits(wide, 80);
  // The newest failure whole, below the table, where its column is cut.
  std::string screen;
  for (const auto& line : wide) screen += line + " ";
  const size_t note = screen.find("last failure ");
  EXPECT_NE(note, std::string::npos) << screen;
  EXPECT_NE(
      screen.find(": nothing came back on the line: every request waited 0.05 s in silence. Check the cable",
                  note),
      std::string::npos)
      << screen;
  ASSERT_EQ(resized, 0);
  ExpectFits(narrow, 60);
  EXPECT_LE(narrow.size(), 16u);
}

TEST_F(QelhostField, PollPlansBlocksAndLogsEachRead) {
  const Outcome plan =
      Qelhost({"poll", "N7:0", "N7:1", "N7:9", "F8:0", "F8:1", "T4:1.ACC", "T4:2.ACC", "--plan"});
  EXPECT_EQ(plan.exitCode, 0) << plan.err;
  EXPECT_NE(plan.out.find("Plan for 7 items: 3 transactions at 19200 baud"), std::string::npos) << plan.out;
  EXPECT_NE(plan.out.find("N7:0-9"), std::string::npos) << plan.out;
  EXPECT_NE(plan.out.find("one by one:"), std::string::npos) << plan.out;

  const std::string log = dir_.File("poll.csv");
  Outcome run =
      Qelhost(Sim({"poll", "N7:0", "N7:2", "F8:0", "--times", "3", "--interval", "0", "--log", log}));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::string text = qel::test::ReadFileBytes(log);
  EXPECT_EQ(text.rfind("timestamp,round,address,value,status,responseMs\n", 0), 0u) << text;
  size_t rows = 0;
  for (char c : text) rows += c == '\n';
  EXPECT_EQ(rows, 1u + 9u) << text;
  // Absolute UTC time stamps: 2026-12-12T22:30:01.123Z,1,N7:0,100,ok,12
  EXPECT_NE(text.find("Z,1,N7:0,100,ok,"), std::string::npos) << text;
  EXPECT_EQ(text[text.find('\n') + 5], '-') << text;
  EXPECT_NE(text.find("Z,3,F8:0,3.25,ok,"), std::string::npos) << text;

  // JSON: an array a round, one line each.
  run = Qelhost(Sim({"poll", "N7:0", "F8:0", "--times", "2", "--interval", "0", "--json"}));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out.rfind("[{\"round\": 1, ", 0), 0u) << run.out;
  EXPECT_NE(
      run.out.find("\"value\": 3.25, \"status\": \"ok\", \"good\": 1, \"failed\": 0}]\n[{\"round\": 2, "),
      std::string::npos)
      << run.out;

  const std::string changes = dir_.File("changes.csv");
  run =
      Qelhost(Sim({"poll", "N7:0", "--times", "3", "--interval", "0", "--log", changes, "--log-on-change"}));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  text = qel::test::ReadFileBytes(changes);
  rows = 0;
  for (char c : text) rows += c == '\n';
  EXPECT_EQ(rows, 2u) << "the header and the first read only: " << text;
}

// Counts the replies the host acknowledged: a device pulled out after that
// has nothing of the round left on the line.
std::function<void(const df1sim::Event&)> HostAcks(std::atomic<int>& count) {
  return [&count](const df1sim::Event& e) {
    if (e.kind == df1sim::EventKind::kControlReceived && e.control == 0x06) ++count;  // ACK
  };
}

void WaitFor(const std::atomic<int>& count, int atLeast) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count < atLeast && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A port whose device goes away (as a USB adapter's when it is pulled out,
// with its /dev/serial/by-id link) is opened again once it is back, and poll
// says so; through the monitor as well as with the driver on the device.
TEST_F(QelhostField, PollReopensAPortThatWentAwayOnceItIsBack) {
  for (const bool monitor : {true, false}) {
    SCOPED_TRACE(monitor ? "through the monitor" : "--no-monitor");
    // The port is a link of the test's own, so that the name is gone while
    // the device is away even when another test takes the freed pty number.
    const std::string port = dir_.File(monitor ? "by-id-a" : "by-id-b");
    df1sim::Config config;
    config.table = "N7:0 = 7\n";
    std::atomic<int> taken{0};
    config.onEvent = HostAcks(taken);
    df1sim::Simulator first(config);
    ASSERT_EQ(symlink(("/dev/" + first.StartOnPty()).c_str(), port.c_str()), 0);
    config.table = "N7:0 = 8\n";
    config.onEvent = nullptr;
    df1sim::Simulator second(config);
    // Pulled out once two replies were taken, however long qelhost took to
    // start on a busy machine; plugged back in 3 s later.
    std::thread unplug([&] {
      WaitFor(taken, 2);
      unlink(port.c_str());
      first.Stop();
      std::this_thread::sleep_for(std::chrono::seconds(3));
      const std::string back = "/dev/" + second.StartOnPty();
      EXPECT_EQ(symlink(back.c_str(), port.c_str()), 0);
    });
    std::vector<std::string> args = {"poll",    "N7:0",       "--port", port,        "--local-station",
                                     "0",       "--interval", "0.2",    "--timeout", "0.1",
                                     "--times", "12",         "--csv"};
    if (!monitor) args.push_back("--no-monitor");
    const Outcome run = Qelhost(args, 60);
    unplug.join();
    unlink(port.c_str());
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_NE(run.out.find(",N7:0,01N007000,7,ok,"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("port " + port + " lost; reopening in 1 s"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("port " + port + " reopened"), std::string::npos) << run.out << run.err;
    // Said once it works again, not after the first wait: the waits grow
    // until then.
    EXPECT_NE(run.err.find("reopening in 2 s"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("reopening in 1 s", run.err.find("reopening in 1 s") + 1), std::string::npos)
        << run.err;
    // Rounds after the return read the new device.
    EXPECT_NE(run.out.find(",N7:0,01N007000,8,ok,"), std::string::npos) << run.out;
  }
}

// A poll with a set number of rounds ends after its last round even while
// its port is away: it used to wait to reopen the port after that round too,
// with waits that doubled up to 30 s.
TEST_F(QelhostField, PollWithRoundsDoesNotWaitForItsPortAfterTheLast) {
  const std::string port = dir_.File("by-id");
  df1sim::Config config;
  config.table = "N7:0 = 7\n";
  std::atomic<int> taken{0};
  config.onEvent = HostAcks(taken);
  df1sim::Simulator sim(config);
  ASSERT_EQ(symlink(("/dev/" + sim.StartOnPty()).c_str(), port.c_str()), 0);
  std::thread unplug([&] {
    WaitFor(taken, 1);
    unlink(port.c_str());
    sim.Stop();
  });
  const Outcome run = Qelhost({"poll", "N7:0", "--port", port, "--no-monitor", "--local-station", "0",
                               "--interval", "0.5", "--timeout", "0.1", "--times", "3", "--csv"},
                              60);
  unplug.join();
  EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
  EXPECT_NE(run.err.find("lost; reopening in 1 s"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("reopening in 2 s"), std::string::npos) << run.out << run.err;
}

TEST_F(QelhostField, ReadTakesSeveralAddressesAndWholeTimerElements) {
  Outcome run = Qelhost(Sim({"read", "N7:1", "T4:1", "F8:0", "--csv"}));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            "address,driverText,type,value\n"
            "N7:1,01N007001,word,-3\n"
            "T4:1,01T00400100,word,0\n"
            "T4:1.PRE,01T00400101,word,1000\n"
            "T4:1.ACC,01T00400102,word,6\n"
            "F8:0,01F008000,float,3.25\n");
  run = Qelhost(Sim({"read", "T4:0", "--count", "2", "--format", "hex", "--json"}));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find(
                R"({"address": "T4:1.PRE", "driverText": "01T00400101", "type": "word", "value": "0x03E8"})"),
            std::string::npos)
      << run.out;
  // The driver's own limit, asked of it, when a block is too long.
  run = Qelhost(Sim({"read", "F8:0", "--count", "100"}));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("it takes at most 58 elements there"), std::string::npos) << run.err;
  // CSV keeps its columns and the location's form for one address or many;
  // check has CSV too.
  const Outcome one = Qelhost({"parse", "N7:1", "--csv"});
  const Outcome two = Qelhost({"parse", "N7:1", "N7:2", "--csv"});
  EXPECT_NE(one.out.find(",0x00007001,"), std::string::npos) << one.out;
  EXPECT_EQ(two.out.rfind(one.out, 0), 0u) << one.out << two.out;
  run = Qelhost({"check", "N7:0", "--count", "5", "--csv"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out.rfind("input,driverText,dataType,count,result,", 0), 0u) << run.out;
  // Faults the simulator does not know are bad arguments.
  EXPECT_EQ(Qelhost(Sim({"read", "N7:0", "--sim-random", "bogus=1"})).exitCode, 3);
  EXPECT_EQ(Qelhost(Sim({"read", "N7:0", "--sim-fault", "bogus"})).exitCode, 3);
}

TEST_F(QelhostField, DumpAndRestoreAFile) {
  // The simulator's files end where its table says; N7 holds 0 to 2.
  const std::string csv = dir_.File("n7.csv");
  Outcome run = Qelhost(Sim({"dump", "N7", "--out", csv}));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::string dumped = qel::test::ReadFileBytes(csv);
  EXPECT_EQ(dumped.rfind("address,value\nN7:0,100\nN7:1,-3\nN7:2,42\n", 0), 0u) << dumped;

  run = Qelhost(Sim({"dump", "T4:1-1"}));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "address,value\nT4:1,0\nT4:1.PRE,1000\nT4:1.ACC,6\n");

  dir_.Write("change.csv", "address,value\nN7:0,100\nN7:1,7\nN7:2,0x10\n");
  run = Qelhost(Sim({"restore", dir_.File("change.csv"), "--dry-run"}));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("N7:1     -3   7"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("N7:2     42   16"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("2 of 3 values differ"), std::string::npos) << run.out;
  // Without --yes and without a terminal to ask on, nothing is written.
  run = Qelhost(Sim({"restore", dir_.File("change.csv")}));
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_NE(run.err.find("--yes"), std::string::npos) << run.err;
  run = Qelhost(Sim({"restore", dir_.File("change.csv"), "--yes"}));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("2 values written\n"), std::string::npos) << run.out;
  dir_.Write("bad.csv", "address,value\nN7:1,40000\n");
  run = Qelhost(Sim({"restore", dir_.File("bad.csv"), "--yes"}));
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_NE(run.err.find("bad.csv line 2: '40000' is not a word"), std::string::npos) << run.err;
}

// restore reads what the controller holds in planned blocks, and writes runs
// of neighbouring words or floats as block writes.
TEST_F(QelhostField, RestoreReadsAndWritesByBlocks) {
  struct Request {
    uint8_t function;
    uint8_t bytes;
  };
  std::mutex mutex;
  std::vector<Request> requests;
  df1sim::Config config;
  config.table = "file N7 size 20\nfile F8 size 4\nT4:1.PRE = 1000\n";
  config.onEvent = [&](const df1sim::Event& e) {
    if (e.kind != df1sim::EventKind::kFrameReceived || !e.checkOk || e.message.size() < 8) return;
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back({e.message[6], e.message[7]});
  };
  df1sim::Simulator sim(config);
  const std::string port = sim.StartOnPty();
  std::string csv = "address,value\n";
  for (int i = 0; i < 10; ++i) csv += "N7:" + std::to_string(i) + "," + std::to_string(10 + i) + "\n";
  csv += "N7:12,0\nN7:15,99\nF8:0,1.5\nF8:1,2.5\nF8:2,3.5\nT4:1.PRE,500\n";
  dir_.Write("restore.csv", csv);
  const Outcome run =
      Qelhost({"restore", dir_.File("restore.csv"), "--port", port, "--local-station", "0", "--yes"});
  sim.Stop();
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("15 of 16 values differ"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("15 values written\n"), std::string::npos) << run.out;
  EXPECT_EQ(sim.Word("N7:0"), 10);
  EXPECT_EQ(sim.Word("N7:9"), 19);
  EXPECT_EQ(sim.Word("N7:15"), 99);
  EXPECT_EQ(sim.Float("F8:2"), 3.5f);
  EXPECT_EQ(sim.Word("T4:1.PRE"), 500);
  // One by one it took 16 reads and 15 writes.
  size_t reads = 0;
  std::vector<int> writes;  // data bytes of each
  for (const Request& r : requests) {
    if (r.function == 0xA2) ++reads;
    if (r.function == 0xAA) writes.push_back(r.bytes);
  }
  EXPECT_LE(reads, 4u);
  EXPECT_EQ(writes, (std::vector<int>{20, 2, 12, 2})) << "N7:0-9, N7:15, F8:0-2, T4:1.PRE";
}

}  // namespace
