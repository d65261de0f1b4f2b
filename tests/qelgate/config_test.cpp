// The configuration: every mistake reported at its line and column, and
// nothing opened when there is one.
#include "config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kit.h"
#include "mqtt_fixture.h"
#include "support/temp_dir.h"
#include "tag_table.h"

namespace qelgate {
namespace {

const char* kGood = R"([gateway]
name = "cell4"
state_dir = "STATE"

[mqtt]
url = "mqtt://127.0.0.1:1883"

[[line]]
name = "l1"
port = "ttyQEL9"
baud = 19200
checksum = "crc"

[[line.controller]]
name = "press"
station = 1
tags = [
  { name = "speed",   address = "N7:12",  every = "250ms", deadband = 2 },
  { name = "running", address = "B3:0/4", every = "1s" },
  { name = "setpoint", address = "F8:3",  every = "1s", writable = true },
  { name = "recipe",  address = "G9:0",   every = "10s", writable = true },
]
)";

// kGood with `from` replaced by `to` (the first occurrence).
std::string With(const std::string& from, const std::string& to) {
  // If from is not found, the failure names it and kGood is returned unchanged.
  std::string text = kGood;
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

struct Loaded {
  bool ok = false;
  GatewayConfig config;
  std::vector<std::string> errors;
};

// Load runs both stages the program runs: text parsing, then the tag table against the driver.
// Both write into one reader, and the table is built only when the text loaded. The driver library
// is loaded once, on the first call, and every later call only checks that first result.
Loaded Load(const std::string& text) {
  static kit::Driver driver;
  static bool loaded = [] {
    std::string error;
    return driver.Load(std::string(QEL_BIN_DIR) + "/libzirizod3.so", error);
  }();
  EXPECT_TRUE(loaded);
  GatewayConfig config;
  ConfigReader reader("gate.toml");
  Loaded result;
  result.ok = LoadConfigText(text, "gate.toml", {}, config, reader);
  if (result.ok) {
    TagTable table;
    result.ok = BuildTagTable(config, driver, reader, table);
  }
  for (const auto& e : reader.errors()) result.errors.push_back(e.Text());
  // The config is copied even on failure, so a test can inspect partial values.
  result.config = config;
  return result;
}

TEST(QelgateConfig, TheExampleIsValid) {
  const Loaded loaded = Load(kGood);
  EXPECT_TRUE(loaded.ok);
  // The message is built only when the check fails, and then errors is not empty, so front() has
  // an element.
  EXPECT_TRUE(loaded.errors.empty()) << loaded.errors.front();
  // Characters beyond ASCII in comments and strings of every form, with
  // escaped quotes, a closing triple that takes two more quotes, and quotes
  // inside comments.
  const Loaded accented = Load("# Presse \xC3\xA0 chaud, \xE2\x80\x9Cligne 1\xE2\x80\x9D\n" +
                               With("url = \"mqtt://127.0.0.1:1883\"",
                                    "url = \"mqtt://127.0.0.1:1883\" # \xC3\xA9t\xC3\xA9 \"\n"
                                    "client_id = \"gw-\\\"\xC3\xA9\\\"\" # \"quoted\"\n"
                                    "# '''\n"
                                    "username = \"\"\"\n\xC3\xA9\"\"\"\"\" # two quotes end it\n"
                                    "password = '''\\\xC3\xA9\"''' # \xC3\xA9"));
  // The ternary keeps front() off an empty list when the load fails without errors.
  EXPECT_TRUE(accented.ok) << (accented.errors.empty() ? "" : accented.errors.front());
  // Each string keeps its value.
  EXPECT_EQ(accented.config.mqtt.clientId, "gw-\"\xC3\xA9\"");
  // The newline right after the opening triple is dropped. Of the five closing quotes, the first
  // two are content and the last three close the string, so the value is é"".
  EXPECT_EQ(accented.config.mqtt.username, "\xC3\xA9\"\"");
  // A ''' string has no escapes, so the backslash stays.
  EXPECT_EQ(accented.config.mqtt.password, "\\\xC3\xA9\"");
}

// Each case names the error's required prefix, file:line:column, and a fragment expected anywhere
// in the same error. An empty fragment, as in the unclosed table header case, pins only the line.
TEST(QelgateConfig, EachMistakeNamedAtItsLineAndColumn) {
  struct Case {
    std::string text;
    const char* where;  // "gate.toml:LINE:COLUMN: "
    const char* what;
  } cases[] = {
      {With("checksum = \"crc\"", "checksum = \"crc\"\nspeed = 9600"),
       "gate.toml:13:1: ", "unknown key 'speed'"},
      {With("baud = 19200", "baud = \"fast\""), "gate.toml:11:8: ", "must be a whole number"},
      {With("baud = 19200", "baud = 12345"), "gate.toml:11:8: ", "not a serial line speed"},
      {With("station = 1", "station = 100"), "gate.toml:16:11: ", "from 0 to 99"},
      {With("every = \"250ms\"", "every = \"fast\""), "gate.toml:18:51: ", "give a time"},
      {With("every = \"250ms\"", "every = \"5ms\""), "gate.toml:18:51: ", "from 10ms"},
      {With("deadband = 2", "deadband = -1"), "gate.toml:18:71: ", "finite number"},
      {With("writable = true", "writable = \"yes\""), "gate.toml:20:68: ", "true or false"},
      {With("name = \"running\"", "name = \"speed\""), "gate.toml:19:12: ", "used twice"},
      {With("name = \"running\"", "name = \"run ning\""), "gate.toml:19:12: ", "letters, digits"},
      {With("address = \"B3:0/4\"", "address = \"Q3:0\""), "gate.toml:19:33: ", "unknown file type 'Q'"},
      {With("address = \"N7:12\"", "address = \"N7:99999\""), "gate.toml:18:33: ", "N7:99999"},
      {With("url = \"mqtt://127.0.0.1:1883\"", "url = \"http://x\""), "gate.toml:6:7: ", "mqtt://HOST:PORT"},
      {With("[mqtt]", "[mqtt]\nqos = 3"), "gate.toml:6:7: ", "from 0 to 2"},
      {With("port = \"ttyQEL9\"", "port = \"ttyQEL9ttyQEL9\""), "gate.toml:10:8: ", "1 to 11 characters"},
      {With("name = \"l1\"", "name = \"l1\"\ntimeout = \"15ms\""), "gate.toml:10:11: ", "steps of 10 ms"},
      {"[gateway]\nname = \"x\"\n[[line]]\nname = \"l1\"\nport = \"sim\"\n[[line.controller]]\nname = \"c\"\n"
       "station = 1\ntags = 5\n",
       "gate.toml:9:8: ", "must be a list of tags"},
      {std::string(kGood) + "\n[extra]\n", "gate.toml:24:2: ", "unknown key 'extra'"},
      {std::string(kGood) + "\n[[line]]\nname = \"l1\"\nport = \"ttyQEL9\"\n",
       "gate.toml:25:8: ", "line name 'l1' is used twice"},
      {"[gateway]\nname = \"x\"\n[[line]]\nname = \"l1\"\nport = \"sim\"\n[[line.controller]]\nname = \"c\"\n"
       "station = 1\ntags = [ { name = \"a\", address = \"N7:0\" }, ]\n[[line.controller]]\nname = \"c\"\n"
       "station = 1\ntags = [ { name = \"b\", address = \"N7:0\" } ]\n",
       "gate.toml:10:1: ", "controller name 'c' is used twice"},
      {"[gateway]\nname = \"x\"\n[[line]]\nname = \"l1\"\nport = \"sim\"\n[[line.controller]]\nname = \"c\"\n"
       "station = 1\ntags = [ { name = \"a\", address = \"N7:0\" }, { name = \"b\", address = \"N7:0\" } ]\n"
       "[[line.controller]]\nname = \"d\"\nstation = 1\ntags = [ { name = \"b\", address = \"N7:0\" } ]\n",
       "gate.toml:12:11: ", "station 1 is used twice"},
      {"[gateway]\nname = \"x\"\n[[line]]\nname = \"l1\"\nport = \"sim\"\n[[line.controller]]\nname = \"c\"\n"
       "station = 1\ntags = [ { name = \"status\", address = \"N7:0\" } ]\n",
       "gate.toml:9:19: ", "cannot be called 'status'"},
      {"[gateway]\nname = \"x\"\n[[line]\n", "gate.toml:3:", ""},
      // Where the parser's own checks assert in a debug build: an error
      // like any other.
      {"[gateway]\n[\x01]\n", "gate.toml:2:2: ", "expected bare key starting character"},
      {"[gateway]\n[\n3[x]]\n", "gate.toml:2:2: ", "expected bare key starting character"},
      // Beyond ASCII outside quotes: the parser would reach undefined
      // behaviour on some such characters.
      {"[gateway]\nname = \"\xC3\xA9\" # \xC3\xA9\n\xC3\xA9t\xC3\xA9 = 1\n",
       "gate.toml:3:1: ", "'\xC3\xA9' outside quotes"},
      {"[gateway]\nname = \"\"\"a\n\"\"\"\n x\xEF\xB0\x80 = 1\n", "gate.toml:4:3: ", "outside quotes"},
  };
  // Every case must fail, and any one error may match; it need not be the first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Loaded loaded = Load(c.text);
    EXPECT_FALSE(loaded.ok);
    ASSERT_FALSE(loaded.errors.empty());
    bool found = false;
    // rfind(where, 0) == 0 is a prefix test.
    for (const auto& e : loaded.errors)
      if (e.rfind(c.where, 0) == 0 && e.find(c.what) != std::string::npos) found = true;
    EXPECT_TRUE(found) << "expected " << c.where << "..." << c.what
                       << "\nfirst error: " << loaded.errors.front();
  }
}

// The program runs end to end on a file whose only fault is baud 19201. It must exit with 3 and
// report file:11:8. state_dir points at a path in the temporary folder that does not exist yet, so
// its presence afterwards would show the program created it.
TEST(QelgateConfig, ProgramExitsThreeAndOpensNothing) {
  qel::test::TempDir dir(qel::test::TempDir::Enter::kNo);
  const std::string state = dir.File("state");
  std::string text = With("baud = 19200", "baud = 19201");
  text.replace(text.find("STATE"), 5, state);
  dir.Write("bad.toml", text);
  const auto run = test::RunQelgate({"--config", dir.File("bad.toml")}, dir.path());
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_NE(run.err.find(dir.File("bad.toml") + ":11:8: baud 19201"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(state)) << "the state folder was made for a bad configuration";
}

// --check must print the plan and exit 0 without opening the port or making the state folder. Of
// the four tags, only speed polls every 250ms, hence "1 tags" for that rate.
TEST(QelgateConfig, CheckPrintsThePlanWithoutOpeningAnything) {
  qel::test::TempDir dir(qel::test::TempDir::Enter::kNo);
  const std::string state = dir.File("state");
  std::string text = kGood;
  text.replace(text.find("STATE"), 5, state);
  dir.Write("good.toml", text);
  // The port does not exist: --check must not try it.
  const auto run = test::RunQelgate({"--check", dir.File("good.toml")}, dir.path());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("line l1 on ttyQEL9, 19200 baud, CRC"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("press (station 1) every 250ms: 1 tags"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("one by one"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  line busy "), std::string::npos) << run.out;
  EXPECT_FALSE(std::filesystem::exists(state));

  // Rates beyond the line's capacity are said as a factor, not as more
  // milliseconds than a second has.
  text.replace(text.find("every = \"250ms\""), 15, "every = \"10ms\"");
  dir.Write("fast.toml", text);
  const auto fast = test::RunQelgate({"--check", dir.File("fast.toml")}, dir.path());
  EXPECT_EQ(fast.exitCode, 0) << fast.err;
  EXPECT_NE(fast.out.find("times what the line can carry"), std::string::npos) << fast.out;
  EXPECT_EQ(fast.out.find("of every second"), std::string::npos) << fast.out;
}

}  // namespace
}  // namespace qelgate

namespace qelgate {
namespace {

// Every .toml example is checked with a temporary working folder. Requiring at least two keeps a
// missing or empty examples folder from passing.
TEST(QelgateConfig, ExampleFilesAreValid) {
  namespace fs = std::filesystem;
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(std::string(QEL_SOURCE_DIR) + "/tools/qelgate/examples")) {
    if (entry.path().extension() != ".toml") continue;
    qel::test::TempDir dir(qel::test::TempDir::Enter::kNo);
    const auto run = test::RunQelgate({"--check", entry.path().string()}, dir.path());
    EXPECT_EQ(run.exitCode, 0) << entry.path() << "\n" << run.err;
    ++checked;
  }
  EXPECT_GE(checked, 2);
}

}  // namespace
}  // namespace qelgate
