// The [modbus] and [web] sections and the tags' Modbus map: each mistake at
// its line and column, found before anything is opened.
#include <gtest/gtest.h>

#include <sstream>

#include "gateway.h"

namespace qelgate {
namespace {

const char* kGood = R"([gateway]
name = "cell4"
state_dir = "/nonexistent/state"

[modbus]
listen = "127.0.0.1:1502"

[web]
listen = "127.0.0.1:8080"

[[line]]
name = "l1"
port = "ttyQEL9"

[[line.controller]]
name = "press"
station = 1
tags = [
  { name = "speed", address = "N7:12", modbus = { unit = 1, holding = 100 } },
  { name = "setpoint", address = "F8:3", writable = true, modbus = { unit = 1, holding = 101 } },
  { name = "running", address = "B3:0/4", modbus = { unit = 1, coil = 100 } },
  { name = "recipe", address = "G9:0", length = 9, modbus = { unit = 1, holding = 110 } },
  { name = "count", address = "N7:13", modbus = { unit = 2, input = 100 } },
]
)";

// Replaces the first occurrence of from. A missing from fails the test and leaves the text
// unchanged.
std::string With(const std::string& from, const std::string& to) {
  std::string text = kGood;
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Returns the exit code and everything Load wrote to the error stream. The state directory and
// port in kGood do not exist, yet the example is expected to load, so Load only checks the text.
std::pair<int, std::string> Load(const std::string& text) {
  Gateway gateway;
  std::ostringstream errors;
  const int rc = gateway.Load("gate.toml", text, std::string(QEL_BIN_DIR) + "/libzirizod3.so", {}, errors);
  return {rc, errors.str()};
}

TEST(QelgateModbusConfig, TheExampleIsValid) {
  const auto [rc, errors] = Load(kGood);
  EXPECT_EQ(rc, kExitOk) << errors;
}

TEST(QelgateModbusConfig, EachMistakeNamedAtItsLineAndColumn) {
  struct Case {
    std::string text;
    const char* where;
    const char* what;
  } cases[] = {
      // A float takes 101..102: the string at 102 overlaps it.
      {With("holding = 110 }", "holding = 102 }"), "gate.toml:22:61: ",
       "holding 102..106 of unit 1 (press/recipe) overlaps 101..102 (press/setpoint, line 20)"},
      {With("holding = 101 }", "holding = 100 }"), "gate.toml:20:68: ", "overlaps 100 (press/speed"},
      {With("holding = 101 }", "holding = 101, registers = 1 }"),
       "gate.toml:20:107: ", "a float takes two registers"},
      {With("holding = 110 }", "holding = 110, registers = 4 }"),
       "gate.toml:22:100: ", "a string of length 9 takes 5 registers"},
      {With("unit = 1, holding = 100", "unit = 0, holding = 100"), "gate.toml:19:58: ", "from 1 to 247"},
      {With("unit = 1, holding = 100", "unit = 248, holding = 100"), "gate.toml:19:58: ", "from 1 to 247"},
      {With("unit = 1, coil = 100", "unit = 1, holding = 300"),
       "gate.toml:21:52: ", "is a bit: map it with coil"},
      {With("unit = 1, holding = 100", "unit = 1, discrete = 100"), "gate.toml:19:49: ", "not a bit"},
      {With("unit = 1, holding = 100", "unit = 1, holding = 100, coil = 3"),
       "gate.toml:19:49: ", "exactly one of holding, input, coil or discrete"},
      {With("unit = 1, holding = 100", "unit = 1, holding = 65536"), "gate.toml:19:71: ", "from 0 to 65535"},
      {With("holding = 101 }", "holding = 65535 }"), "gate.toml:20:68: ", "past the last one"},
      {With("unit = 1, holding = 100", "unit = 1, holding = 100, order = \"low_first\""),
       "gate.toml:19:49: ", "'order' is for floats"},
      {With("unit = 1, holding = 100", "unit = 1, hold = 100"), "gate.toml:19:61: ", "unknown key 'hold'"},
      {With("modbus = { unit = 1, holding = 100 }", "modbus = 100"), "gate.toml:19:49: ", "must be a table"},
      {With("[modbus]\nlisten = \"127.0.0.1:1502\"", ""), "gate.toml:18:49: ", "no [modbus] section"},
      {With("listen = \"127.0.0.1:1502\"", "listen = \"1502\""), "gate.toml:6:10: ", "must be HOST:PORT"},
      {With("listen = \"127.0.0.1:1502\"", "max_clients = 0"), "gate.toml:6:15: ", "from 1 to 1024"},
      {With("listen = \"127.0.0.1:1502\"", "float_order = \"big\""),
       "gate.toml:6:15: ", "high_first, low_first"},
      {With("listen = \"127.0.0.1:8080\"", "listen = \"localhost\""),
       "gate.toml:9:10: ", "must be HOST:PORT"},
      {With("listen = \"127.0.0.1:8080\"", "writes = \"yes\""), "gate.toml:9:10: ", "true or false"},
      {With("listen = \"127.0.0.1:8080\"", "port = 80"), "gate.toml:9:1: ", "unknown key 'port' in [web]"},
  };
  // Each case must fail with the config exit code and name both the place, as file:line:column,
  // and the mistake.
  for (const auto& c : cases) {
    const auto [rc, errors] = Load(c.text);
    EXPECT_EQ(rc, kExitConfig) << c.what;
    EXPECT_NE(errors.find(std::string(c.where) + ""), std::string::npos)
        << "want " << c.where << "\ngot " << errors;
    EXPECT_NE(errors.find(c.what), std::string::npos) << "want " << c.what << "\ngot " << errors;
  }
}

}  // namespace
}  // namespace qelgate
