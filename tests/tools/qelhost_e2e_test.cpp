// qelhost against the simulator it starts inside itself (--sim): reads and
// writes of every kind of item, refusals, communication failures, poll and
// scan, through the built program and the built driver.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qelhost_run.h"
#include "support/temp_dir.h"

namespace {

using qelhost_test::Qelhost;
using Outcome = qelhost_test::Run;

// Each line sets one item of the simulator's table as address = value. B3:0 = 0x0020 is 32, so bit
// 5 reads 1 and bit 4 reads 0 in the read cases. G9:1 and N20 are not listed, which the block-read
// and refusal tests rely on.
const char* kTable =
    "N7:0 = 100\n"
    "N7:1 = -3\n"
    "N7:2 = 42\n"
    "F8:0 = 3.25\n"
    "T4:0.ACC = 5\n"
    "T4:1.ACC = 6\n"
    "T4:2.ACC = 7\n"
    "T4:2.PRE = 1000\n"
    "C5:0.PRE = 12\n"
    "B3:0 = 0x0020\n"
    "G9:0 = \"HELLO\"\n";

// Fixture for running the built qelhost against its in-process simulator. Each test gets its own
// TempDir holding the table file.
class QelhostSim : public ::testing::Test {
 protected:
  // Written before every test, so each qelhost run starts a simulator from the same table and
  // writes in one run never show up in another.
  void SetUp() override { dir_.Write("table.cfg", kTable); }

  // qelhost COMMAND ARGS... on a fresh simulator holding kTable.
  Outcome Sim(std::vector<std::string> args) {
    // The simulator options go after the caller's arguments, so the command and its addresses stay
    // first. The local station is pinned to 0, which is why the settings file test expects
    // STATION=0 after a Sim run.
    args.insert(args.end(), {"--sim", "--sim-config", dir_.File("table.cfg"), "--local-station", "0"});
    return Qelhost(args);
  }

  // Holds table.cfg and the qelDA3xx.int settings files that the settings test reads back.
  qel::test::TempDir dir_;
};

TEST_F(QelhostSim, ReadsEveryKindOfItem) {
  struct Case {
    const char* address;
    const char* json;
  };
  // The third case gives the address in its driver-text form. The output still names it N7:2, so
  // both forms are accepted and printed in the address form.
  const Case cases[] = {
      {"N7:0", R"({"address": "N7:0", "driverText": "01N007000", "type": "word", "value": 100})"},
      {"N7:1", R"({"address": "N7:1", "driverText": "01N007001", "type": "word", "value": -3})"},
      {"01N007002", R"({"address": "N7:2", "driverText": "01N007002", "type": "word", "value": 42})"},
      {"B3:0", R"({"address": "B3:0", "driverText": "01B003000", "type": "word", "value": 32})"},
      {"B3:0/5", R"({"address": "B3:0/5", "driverText": "01B00300005", "type": "bit", "value": 1})"},
      {"B3:0/4", R"({"address": "B3:0/4", "driverText": "01B00300004", "type": "bit", "value": 0})"},
      {"F8:0", R"({"address": "F8:0", "driverText": "01F008000", "type": "float", "value": 3.25})"},
      {"T4:2.ACC", R"({"address": "T4:2.ACC", "driverText": "01T00400202", "type": "word", "value": 7})"},
      {"T4:2.PRE", R"({"address": "T4:2.PRE", "driverText": "01T00400201", "type": "word", "value": 1000})"},
      {"C5:0.PRE", R"({"address": "C5:0.PRE", "driverText": "01C00500001", "type": "word", "value": 12})"},
      {"G9:0", R"({"address": "G9:0", "driverText": "01G009000", "type": "string", "value": "HELLO"})"},
  };
  for (const Case& c : cases) {
    const Outcome run = Sim({"read", c.address, "--json"});
    EXPECT_EQ(run.exitCode, 0) << c.address << "\n" << run.err;
    // With --json a single address prints as an array of one object on its own line, indented by
    // two spaces.
    EXPECT_EQ(run.out, std::string("[\n  ") + c.json + "\n]\n") << c.address;
  }
}

TEST_F(QelhostSim, ReadsBlocksAsRows) {
  // --count 3 from N7:0 gives one CSV row each for N7:0, N7:1 and N7:2 under a single header.
  Outcome run = Sim({"read", "N7:0", "--count", "3", "--csv"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            "address,driverText,type,value\n"
            "N7:0,01N007000,word,100\n"
            "N7:1,01N007001,word,-3\n"
            "N7:2,01N007002,word,42\n");
  // A timer block from the accumulator gives each element's accumulator.
  run = Sim({"read", "T4:0.ACC", "--count", "3", "--csv"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            "address,driverText,type,value\n"
            "T4:0.ACC,01T00400002,word,5\n"
            "T4:1.ACC,01T00400102,word,6\n"
            "T4:2.ACC,01T00400202,word,7\n");
  // Strings have no block reads: one element after the other.
  run = Sim({"read", "G9:0", "--count", "2", "--csv"});
  // G9:1 is not in the table, yet it reads with exit 0 and an empty value after the trailing
  // comma.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            "address,driverText,type,value\n"
            "G9:0,01G009000,string,HELLO\n"
            "G9:1,01G009001,string,\n");
  // Without --csv or --json the rows come as a table aligned with spaces.
  run = Sim({"read", "N7:1", "--count", "2"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            "address  driverText  type  value\n"
            "N7:1     01N007001   word  -3\n"
            "N7:2     01N007002   word  42\n");
}

TEST_F(QelhostSim, WritesAndReadsBack) {
  struct Case {
    std::vector<std::string> args;
    std::string csv;  // rows after the header
  };
  // Every case runs against a fresh simulator, so the repeated writes to N7:3 do not depend on
  // each other. Input forms are converted before writing: 0x7fff gives 32767, 0b101 gives 5 and on
  // gives 1 for a bit. Several values write consecutive elements, such as N7:4, N7:5 and N7:6.
  const Case cases[] = {
      {{"N7:3", "1234"}, "N7:3,01N007003,word,1234,written,1234\n"},
      {{"N7:3", "-5"}, "N7:3,01N007003,word,-5,written,-5\n"},
      {{"N7:3", "0x7fff"}, "N7:3,01N007003,word,32767,written,32767\n"},
      {{"B3:1", "0b101"}, "B3:1,01B003001,word,5,written,5\n"},
      {{"F8:1", "-2.5"}, "F8:1,01F008001,float,-2.5,written,-2.5\n"},
      {{"B3:0/3", "on"}, "B3:0/3,01B00300003,bit,1,written,1\n"},
      {{"B3:0/5", "0"}, "B3:0/5,01B00300005,bit,0,written,0\n"},
      {{"T4:1.PRE", "300"}, "T4:1.PRE,01T00400101,word,300,written,300\n"},
      {{"G9:1", "HI THERE"}, "G9:1,01G009001,string,HI THERE,written,HI THERE\n"},
      {{"G9:1", ""}, "G9:1,01G009001,string,,written,\n"},
      {{"N7:4", "1", "2", "3"},
       "N7:4,01N007004,word,1,written,1\nN7:5,01N007005,word,2,written,2\nN7:6,01N007006,word,3,written,3\n"},
      {{"F8:2", "1.5", "0.25"},
       "F8:2,01F008002,float,1.5,written,1.5\nF8:3,01F008003,float,0.25,written,0.25\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"write", "--verify", "--csv"};
    // The options come before the address and values, which shows that write accepts options ahead
    // of its positional arguments.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = Sim(args);
    EXPECT_EQ(run.exitCode, 0) << c.args[0] << "\n" << run.err;
    // The status and readBack columns exist only because of --verify. readBack is the value read
    // after the write.
    EXPECT_EQ(run.out, "address,driverText,type,value,status,readBack\n" + c.csv) << c.args[0];
  }
}

// Exit code 1 means the controller or the driver refused; these runs leave stdout empty and name
// the command and address in stderr.
TEST_F(QelhostSim, RefusalsExitWithOne) {
  // A file the controller does not have: it answers with an error status.
  Outcome run = Sim({"read", "N20:0"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("read N20:0: the controller refused the command: no such file or element"),
            std::string::npos)
      << run.err;
  run = Sim({"write", "N20:0", "1"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("write N20:0: the controller refused the command: no such file or element"),
            std::string::npos)
      << run.err;
  // The driver writes timer elements one at a time.
  run = Sim({"write", "T4:0.PRE", "1", "2"});
  EXPECT_EQ(run.exitCode, 1);
  // The driver's result code is appended to the message, and this refusal gives result 1.
  EXPECT_NE(run.err.find("(result 1)"), std::string::npos) << run.err;
  // Blocks beyond what the driver allows are refused before anything is sent.
  run = Sim({"read", "N7:0", "--count", "117"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("refuses to read a block of 117 elements"), std::string::npos) << run.err;
  // An address the driver refuses.
  run = Sim({"read", "F8:0", "--type", "word"});
  // F8 holds floats, so asking for it as a word is refused at the address rather than by the
  // controller.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("the driver refused the address 'F8:0'"), std::string::npos) << run.err;
}

// Exit code 2 marks communication failures, as against refusals (1) and bad arguments (3).
TEST_F(QelhostSim, SilenceIsACommunicationFailureAfterFiveTimeOuts) {
  const auto start = std::chrono::steady_clock::now();
  // silence=1 makes the simulator answer nothing, so every wait runs to the 0.2 s timeout.
  Outcome run = Sim({"read", "N7:0", "--sim-random", "silence=1", "--timeout", "0.2"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("read N7:0: nothing came back on the line: every request waited 0.20 s in silence"),
            std::string::npos)
      << run.err;
  // Five waits of 0.2 s each (20 units of 10 ms): at least a second.
  EXPECT_GE(seconds, 0.95);
  // The upper bound catches a run that hangs instead of giving up.
  EXPECT_LT(seconds, 30.0);
  // A controller that NAKs every frame.
  run = Sim({"write", "N7:0", "1", "--sim-random", "nak=1", "--timeout", "0.1"});
  // A NAK on every frame is also a communication failure, reported as result 2.
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("(result 2)"), std::string::npos) << run.err;
}

TEST_F(QelhostSim, APortThatCannotBeOpenedIsACommunicationFailure) {
  // No --sim here. The bare port name is looked up under /dev, as the expected message shows.
  const Outcome run = Qelhost({"read", "N7:0", "--port", "ttyQELNONE9"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.err.find("cannot open port 'ttyQELNONE9': there is no device /dev/ttyQELNONE9"),
            std::string::npos)
      << run.err;
}

// The settings file is named by the connection number: --conn 7 gives qelDA307.int, and with no
// --conn it is qelDA301.int.
TEST_F(QelhostSim, SettingsFileIsWrittenForTheConnection) {
  Outcome run = Sim({"read", "N7:0", "--crc", "--conn", "7"});
  EXPECT_EQ(run.exitCode, 0) << run.err;  // the simulator checks CRC too
  // --crc sets the CHECKSUM line, and the pinned local station sets STATION=0.
  EXPECT_EQ(qel::test::ReadFileBytes(dir_.File("qelDA307.int")), "STATION=0\nCHECKSUM=CRC\n");
  // Without --sim-config the simulator runs on its own default table, so only the exit code and
  // the settings file are checked.
  run = Qelhost({"read", "N7:0", "--sim", "--local-station", "12"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(qel::test::ReadFileBytes(dir_.File("qelDA301.int")), "STATION=12\nCHECKSUM=BCC\n");
  // An existing file that asks for CRC is followed, and left alone.
  dir_.Write("qelDA302.int", "STATION=3\nCHECKSUM=CRC\n");
  run = Qelhost({"read", "N7:0", "--sim", "--conn", "2"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(qel::test::ReadFileBytes(dir_.File("qelDA302.int")), "STATION=3\nCHECKSUM=CRC\n");
}

TEST_F(QelhostSim, PollCountsGoodAndFailedReadsPerItem) {
  // The full refusal text for N20:0 as poll's status column prints it, including the controller's
  // status bytes and the result code.
  const std::string kNoSuchFile =
      "the controller refused the command: no such file or element: the address points to nothing usable "
      "(STS "
      "0xF0, EXT STS 0x06) (result 1)";
  Outcome run = Sim(
      {"poll", "N7:0", "N20:0", "F8:0", "--times", "2", "--interval", "0.05", "--csv", "--timeout", "0.1"});
  // N7:0 and F8:0 still succeed every round, but one refused item makes the whole poll exit with
  // 1.
  EXPECT_EQ(run.exitCode, 1) << run.err;  // one item is refused every round
  // Drop the time column, which varies.
  std::string stable;
  size_t at = 0;
  // Removes the second CSV column from every line, keeping the text before the first comma and
  // everything from the second comma on. For example, the header round,time,address becomes
  // round,address. Every line must have at least two commas and end with a newline.
  while (at < run.out.size()) {
    const size_t end = run.out.find('\n', at);
    std::string line = run.out.substr(at, end - at);
    const size_t first = line.find(',');
    const size_t second = line.find(',', first + 1);
    stable += line.substr(0, first) + line.substr(second) + "\n";
    at = end + 1;
  }
  // Counts per item; the refused item is set aside and tried again only
  // every few rounds, so in round 2 it is not read.
  EXPECT_EQ(stable,
            "round,address,driverText,value,status,good,failed\n"
            "1,N7:0,01N007000,100,ok,1,0\n"
            "1,N20:0,01N020000,-,\"" +
                kNoSuchFile +
                "; tried again every 10 rounds\",0,1\n"
                "1,F8:0,01F008000,3.25,ok,1,0\n"
                "2,N7:0,01N007000,100,ok,2,0\n"
                "2,N20:0,01N020000,-,refused earlier; tried again every 10 rounds,0,1\n"
                "2,F8:0,01F008000,3.25,ok,2,0\n");
  // The default plain output: a line that starts with round 3 shows that all three rounds ran.
  run = Sim({"poll", "N7:0", "--times", "3", "--interval", "0"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("\n3      "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("good 3, failed 0\n"), std::string::npos) << run.out;
  // The note about refused items appears only when some item was refused.
  EXPECT_EQ(run.out.find("refused by the controller"), std::string::npos) << run.out;
  // Over two rounds, N7:0 is read twice and N20:0 fails once, then is skipped in round 2, so the
  // totals are good 2 and failed 1.
  run = Sim({"poll", "N7:0", "N20:0", "--times", "2", "--interval", "0"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.out.find("good 2, failed 1\nrefused by the controller, tried again every 10 rounds: N20:0\n"),
            std::string::npos)
      << run.out;
}

TEST_F(QelhostSim, PollRedrawsItsTableInPlaceOnATerminal) {
  // The options are written out in full because Sim returns an Outcome rather than arguments, and
  // this run needs QelhostOnTerminal instead.
  const Outcome run =
      qelhost_test::QelhostOnTerminal({"poll", "N7:0", "F8:0", "--times", "3", "--interval", "0.05", "--sim",
                                       "--sim-config", dir_.File("table.cfg"), "--local-station", "0"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  // The screen is cleared once; each round draws from the top left corner
  // over the round before, clearing what is left below.
  auto count = [&](const std::string& what) {
    size_t n = 0;
    // Starting the next search at at + 1 counts every start position, including overlapping ones.
    for (size_t at = run.out.find(what); at != std::string::npos; at = run.out.find(what, at + 1)) ++n;
    return n;
  };
  // ESC [2J clears the screen, ESC [H moves the cursor to the top left corner and ESC [J clears to
  // the end of the screen. There is one clear in all, and one home and one clear-below for each of
  // the 3 rounds.
  EXPECT_EQ(count("\x1b[2J"), 1u) << run.out;
  EXPECT_EQ(count("\x1b[H"), 3u) << run.out;
  EXPECT_EQ(count("\x1b[J"), 3u) << run.out;
  EXPECT_NE(run.out.find("\x1b[Hqelhost poll  "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("N7:0     100    -    1     0       0"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("F8:0     3.25   -    3     0       0"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("round 3  t="), std::string::npos) << run.out;
  // Two items read in each of 3 rounds give 6 good reads.
  EXPECT_NE(run.out.find("good 6  failed 0"), std::string::npos) << run.out;
  // No plain per-round lines on a terminal.
  EXPECT_EQ(run.out.find("round  time"), std::string::npos) << run.out;
}

// The simulator answers only as station 2 with CRC, so the scan over stations 1 and 2 reports
// station 2 as the setting that answered.
TEST_F(QelhostSim, ScanFindsTheStationAndChecksum) {
  Outcome run = Qelhost({"scan", "--sim", "--station", "2", "--crc", "--stations", "1-2", "--bauds", "19200",
                         "--timeout", "0.05"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("try 1 of 8: station 1, 19200 baud, parity none, CRC\n"), std::string::npos)
      << run.out;
  EXPECT_NE(
      run.out.find("answered: station 2, 19200 baud, 8 data bits, parity none, 1 stop bit, CRC, S2:0 = "),
      std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("settings that answered:\n  station 2, 19200 baud, parity none, CRC\n"),
            std::string::npos)
      << run.out;
  // The simulator's pseudo-terminal is gone after the scan: the command to
  // use starts a simulator of its own.
  EXPECT_NE(run.out.find("use: qelhost read N7:0 --sim --station 2 --crc\n"), std::string::npos) << run.out;
  // --all lists every setting that answered: the simulator answers CRC and,
  // as parity is not simulated, both parities.
  run = Qelhost({"scan", "--sim", "--station", "2", "--crc", "--stations", "2", "--bauds", "19200",
                 "--timeout", "0.05", "--all"});
  // With --all, scanning goes on after the first answer and lists every setting that answered.
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(
      run.out.find("  station 2, 19200 baud, parity none, CRC\n  station 2, 19200 baud, parity even, CRC\n"),
      std::string::npos)
      << run.out;

  // A silent simulator gives no answer to any try, so the scan exits with 2, the
  // communication-failure code.
  run = Qelhost({"scan", "--sim", "--sim-random", "silence=1", "--stations", "1", "--bauds", "19200",
                 "--timeout", "0.02"});
  EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
  EXPECT_NE(run.out.find("no answer in "), std::string::npos) << run.out;
}

}  // namespace
