// The qelhost program end to end: what it prints and the exit codes that
// tell success from refusal, communication failure and bad arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/abi.h"
#include "qelhost_run.h"
#include "support/temp_dir.h"

namespace {

using qelhost_test::Qelhost;

// Concatenates s n times, and gives an empty string when n is zero or less. It builds the box
// edges from "═", which takes several bytes in UTF-8, so the single-char std::string(count, ch)
// constructor could not make it.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each expected line in the text output ends in "\n", so a value that is only a prefix of the
// printed one cannot match. stateSize is checked against sizeof(ConnState) from qel/abi.h, so the
// expectation moves with the struct rather than with a fixed number.
TEST(QelhostCli, InfoShowsTheDescriptionAndTheBannerBox) {
  const auto run = Qelhost({"info"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("name         Allen Bradley, SLC500\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("infoCode     82\n"), std::string::npos);
  EXPECT_NE(run.out.find("stateSize    " + std::to_string(sizeof(ConnState)) + "\n"), std::string::npos);
  EXPECT_NE(run.out.find("infoFlags    0x00050023\n"), std::string::npos);
  EXPECT_NE(run.out.find("19200 baud, 8 data bits, parity none, 1 stop bit"), std::string::npos);
  // The CP437 box, drawn with UTF-8 box characters.
  EXPECT_NE(run.out.find("\n ╔" + Repeat("═", 59) + "╗\n"), std::string::npos) << run.out;
  // The middle row of the banner must match exactly, including the leading space and the "║" at
  // each end.
  EXPECT_NE(run.out.find("\n ║ █████▓▓▓▓▓▓▒▒▒▒▒▒░░░░░░ Q E L A B 3 ░░░░░░▒▒▒▒▒▒▓▓▓▓█████ ║\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("\n ╚" + Repeat("═", 59) + "╝\n"), std::string::npos);

  // The JSON form carries the same data. The banner is a string value there, so its newlines print
  // as the escape \n while the box characters stay unescaped.
  const auto json = Qelhost({"info", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_NE(json.out.find("\"infoCode\": 82, "), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"banner\": \"\\n ╔═"), std::string::npos) << json.out;
}

// Each case runs "parse --json" with the case's arguments appended, and the whole of stdout is
// compared, not just a substring.
TEST(QelhostCli, ParseShowsTheDriversItemAddress) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string json;  // the whole line printed, or "" when nothing is printed
  };
  // There are three groups of cases. Addresses the driver accepts exit 0 and print the full
  // decoded record. Addresses the driver refuses exit 1 and print a record that stops at "result":
  // 1, with no decoded fields. Inputs rejected before the driver is asked exit 3 and print
  // nothing. "45N007000" is already driver text and carries station 45.
  const Case cases[] = {
      {{"N7:12"},
       0,
       R"({"input": "N7:12", "driverText": "01N007012", "dataType": "word", "result": 0, "name": "N7:12", )"
       R"("station": 1, "fileType": 78, "location": 28684, "element": 12, "file": 7, "subElement": 0, "bit": 255, )"
       R"("elementWidth": 16})"},
      {{"T4:2/DN", "--station", "3"},
       0,
       R"({"input": "T4:2/DN", "driverText": "03T0040020013", "dataType": "bit", "result": 0, "name": "T4:2/DN", )"
       R"("station": 3, "fileType": 84, "location": 16386, "element": 2, "file": 4, "subElement": 0, "bit": 13, )"
       R"("elementWidth": 16})"},
      {{"F8:1"},
       0,
       R"({"input": "F8:1", "driverText": "01F008001", "dataType": "float", "result": 0, "name": "F8:1", )"
       R"("station": 1, "fileType": 70, "location": 32769, "element": 1, "file": 8, "subElement": 0, "bit": 255, )"
       R"("elementWidth": 32})"},
      // The driver refuses: a float file read as a word, a bit read as a word, a station above 31.
      {{"F8:1", "--type", "word"},
       1,
       R"({"input": "F8:1", "driverText": "01F008001", "dataType": "word", "result": 1})"},
      {{"B3:1/2", "--type", "word"},
       1,
       R"({"input": "B3:1/2", "driverText": "01B00300102", "dataType": "word", "result": 1})"},
      {{"45N007000"},
       1,
       R"({"input": "45N007000", "driverText": "45N007000", "dataType": "word", "result": 1})"},
      // Not an address at all, or a bad option: bad arguments, nothing printed.
      {{"X7:1"}, 3, ""},
      {{"N7:1", "--type", "dword"}, 3, ""},
      {{"N7:1", "--station", "32"}, 3, ""},
  };
  for (const Case& c : cases) {
    // "parse --json" goes first, so options in a case such as --station or --type follow the
    // address as they would on a command line.
    std::vector<std::string> args{"parse", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = Qelhost(args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args[0] << "\n" << run.out << run.err;
    // One shape whatever the number of addresses: an array.
    EXPECT_EQ(run.out, c.json.empty() ? "" : "[\n  " + c.json + "\n]\n") << c.args[0];
    // A bad-arguments exit must still explain itself on stderr even though stdout is empty.
    if (c.exitCode == 3) {
      EXPECT_FALSE(run.err.empty()) << c.args[0];
    }
  }
}

// Each address is tried at the largest count that fits, which must exit 0, and at one more, which
// must exit 1. A bit address and a G9 address are refused even at count 1. The JSON "result"
// equals the exit code, so the expected substring is built from it.
TEST(QelhostCli, CheckTellsWhetherABlockFits) {
  struct Case {
    const char* address;
    const char* count;
    int exitCode;
  };
  const Case cases[] = {{"N7:0", "116", 0}, {"N7:0", "117", 1}, {"T4:0.ACC", "38", 0}, {"T4:0.ACC", "39", 1},
                        {"F8:0", "58", 0},  {"F8:0", "59", 1},  {"N7:0/3", "1", 1},    {"G9:0", "1", 1}};
  for (const Case& c : cases) {
    const auto run = Qelhost({"check", c.address, "--count", c.count, "--json"});
    EXPECT_EQ(run.exitCode, c.exitCode) << c.address << " " << c.count << "\n" << run.out << run.err;
    EXPECT_NE(
        run.out.find(std::string("\"count\": ") + c.count + ", \"result\": " + std::to_string(c.exitCode)),
        std::string::npos)
        << run.out;
  }
}

// Every case must exit 3, and its stderr must contain the given fragment. The match is on a
// substring, so the surrounding wording may change without breaking the test.
TEST(QelhostCli, BadArgumentsExitWithThreeAndSayWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{}, "subcommand is required"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"read", "N7:0", "--port", "ttyS0", "--baud", "115200"}, "65535"},
      {{"read", "N7:0", "--port", "ttyS0", "--parity", "sometimes"}, "--parity"},
      {{"read", "N7:0", "--port", "ttyS0", "--timeout", "0"}, "--timeout"},
      {{"read", "N7:0", "--port", "ttyS0", "--local-station", "64"}, "--local-station"},
      {{"read", "N7:0"}, "give --port NAME"},
      {{"read", "N7:0/1", "--count", "2", "--port", "ttyS0"}, "reads one bit"},
      {{"read", "N7:0", "--sim", "--port", "ttyS0"}, "not both"},
      {{"write", "N7:0", "--port", "ttyS0"}, "values"},
      {{"write", "N7:0", "70000", "--port", "ttyS0"}, "'70000' is not a word"},
      {{"write", "B3:0/1", "2", "--port", "ttyS0"}, "not a bit value"},
      {{"write", "F8:0", "one", "--port", "ttyS0"}, "not a number"},
      {{"write", "G9:0", std::string(81, 'x'), "--port", "ttyS0"}, "at most 80 characters"},
      {{"write", "G9:0", "a", "b", "--port", "ttyS0"}, "blocks are words or floats"},
      {{"scan", "--port", "ttyS0", "--stations", "40"}, "'40'"},
      {{"poll", "--port", "ttyS0"}, "qelhost poll: addresses is required\nrun 'qelhost poll --help'"},
      {{"read", "N7:0", "--bogus"}, "qelhost read: The following argument was not expected: --bogus"},
  };
  qel::test::TempDir dir;  // no settings file may land anywhere else
  for (const Case& c : cases) {
    const auto run = Qelhost(c.args);
    // Builds a label from the first one or two arguments for failure output. The empty case needs
    // "(none)" because c.args[0] would be out of range.
    const std::string what =
        c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(run.exitCode, 3) << what << "\n" << run.out << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << what << ": " << run.err;
  }
}

// Two kinds of driver path must both give exit 4: a file that exists but is not a loadable
// library, and a path to no file at all. Only the first of these also checks the message.
TEST(QelhostCli, ADriverThatCannotBeLoadedIsASetupFailure) {
  qel::test::TempDir dir;
  // The file has plain text content, so loading it as a shared library must fail.
  dir.Write("not-a-driver.so", "nothing here");
  const auto run = Qelhost({"info", "--driver", dir.File("not-a-driver.so")});
  EXPECT_EQ(run.exitCode, 4);
  EXPECT_NE(run.err.find("cannot load the driver"), std::string::npos) << run.err;
  const auto missing = Qelhost({"parse", "N7:0", "--driver", dir.File("missing.so")});
  EXPECT_EQ(missing.exitCode, 4);
}

// Top-level help must list each command with two spaces before it and a space after it. Each
// command's own --help must exit 0 and print its "Usage: qelhost <command>" line.
TEST(QelhostCli, EveryCommandHasHelp) {
  const auto top = Qelhost({"--help"});
  EXPECT_EQ(top.exitCode, 0);
  for (const char* command : {"info", "parse", "check", "read", "write", "poll", "scan"}) {
    EXPECT_NE(top.out.find(std::string("  ") + command + " "), std::string::npos) << command;
    const auto run = Qelhost({command, "--help"});
    EXPECT_EQ(run.exitCode, 0) << command;
    EXPECT_NE(run.out.find(std::string("Usage: qelhost ") + command), std::string::npos) << run.out;
  }
}

}  // namespace
