// qelgate end to end: the program against a real mosquitto broker and df1sim
// controllers on pseudo-terminals, watched by an MQTT client.
#include <gtest/gtest.h>

#include <thread>

#include "df1sim/simulator.h"
#include "mqtt_fixture.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace qelgate::test {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A controller on its own pseudo-terminal. The test keeps the master side,
// so the simulator can be stopped ("the controller is gone": silence) and
// started again on the same port.
class Controller {
 public:
  // The pty's slave end is closed here so that only the gateway opens the port, by its name. The
  // master stays with pty_ for the object's whole life, which is what lets Stop and Start reuse
  // the same port.
  explicit Controller(int station, bool crc = true) : station_(station), crc_(crc) {
    pty_.CloseSlave();
    Start();
  }
  // Each call builds a new simulator from station and checksum alone, so data tables set before a
  // Stop are gone after the next Start. The recovery test sets N7:0 again for that reason.
  void Start() {
    df1sim::Config config;
    config.station = static_cast<uint8_t>(station_);
    config.checksum = crc_ ? df1sim::Checksum::kCrc : df1sim::Checksum::kBcc;
    sim_ = std::make_unique<df1sim::Simulator>(config);
    sim_->StartOnFd(pty_.master());
  }
  // Destroying the simulator leaves the master open but unread, so the gateway's requests go
  // unanswered instead of the port failing to open.
  void Stop() { sim_.reset(); }
  df1sim::Simulator& sim() { return *sim_; }
  std::string port() const { return pty_.portName(); }

  // Write commands (FNC 0xAA, 0xAB) the controller received.
  int Writes() const {
    // Frames of six bytes or fewer are skipped so that index 6 exists. A frame counts when byte 2
    // is 0x0F and byte 6 is one of the two codes above. Only frames of the current simulator
    // count, since Start replaces it.
    int n = 0;
    for (const auto& frame : sim_->ReceivedFrames())
      if (frame.message.size() > 6 && frame.message[2] == 0x0F &&
          (frame.message[6] == 0xAA || frame.message[6] == 0xAB))
        ++n;
    return n;
  }

 private:
  int station_;
  bool crc_;
  qel::test::Pty pty_;
  std::unique_ptr<df1sim::Simulator> sim_;
};

// Builds one [[line]] table with a single controller. The tags text is pasted in as the body of
// the array, so each entry must end in ",\n". The 100 ms timeout and the 1 s demoted probe set the
// timings that the loss and recovery test relies on.
std::string LineSection(const std::string& name, const std::string& port, const std::string& controller,
                        int station, const std::string& tags) {
  return "[[line]]\nname = \"" + name + "\"\nport = \"" + port +
         "\"\nbaud = 19200\nchecksum = \"crc\"\ntimeout = \"100ms\"\ndemoted_every = \"1s\"\n\n"
         "[[line.controller]]\nname = \"" +
         controller + "\"\nstation = " + std::to_string(station) + "\ntags = [\n" + tags + "]\n\n";
}

// The gateway and MQTT sections that open every config. The 500 ms status_every sets how often the
// status topics the tests wait on are published.
std::string Head(const std::string& name, const std::string& state, const std::string& url,
                 const std::string& prefix) {
  return "[gateway]\nname = \"" + name + "\"\nstate_dir = \"" + state + "\"\n\n[mqtt]\nurl = \"" + url +
         "\"\nprefix = \"" + prefix + "\"\nstatus_every = \"500ms\"\n\n";
}

// Matches on quality alone, for tags whose value the test does not check.
auto Good = [](const Json& j) { return j.value("quality", "") == "good"; };
// The value is captured by copy and compared as JSON, so GoodValue("START") matches a string and
// GoodValue(true) a boolean.
auto GoodValue(Json value) {
  return [value](const Json& j) { return j.value("quality", "") == "good" && j["value"] == value; };
}

class QelgateEndToEnd : public ::testing::Test {
 protected:
  // One broker in one temporary folder serves the whole suite. Each test keeps to its own topic
  // prefix, state file and gateway name on it.
  static void SetUpTestSuite() {
    folder_ = new qel::test::TempDir(qel::test::TempDir::Enter::kNo);
    broker_ = new Broker(folder_->path());
    ASSERT_TRUE(broker_->Start()) << "mosquitto did not start";
  }
  // The broker is deleted before the folder it runs in.
  static void TearDownTestSuite() {
    delete broker_;
    delete folder_;
  }
  static qel::test::TempDir* folder_;
  static Broker* broker_;
};
qel::test::TempDir* QelgateEndToEnd::folder_ = nullptr;
Broker* QelgateEndToEnd::broker_ = nullptr;

TEST_F(QelgateEndToEnd, ValuesFollowTheControllerAndWritesLand) {
  Controller press(1);
  press.sim().ApplyConfig("N7:12 = 5\nF8:3 = 1.5\nG9:0 = \"START\"\n");
  const std::string tags =
      "  { name = \"speed\", address = \"N7:12\", every = \"100ms\" },\n"
      "  { name = \"count\", address = \"N7:13\", every = \"100ms\" },\n"
      "  { name = \"running\", address = \"B3:0/4\", every = \"200ms\" },\n"
      "  { name = \"setpoint\", address = \"F8:3\", every = \"200ms\", writable = true },\n"
      "  { name = \"limit\", address = \"N7:20\", every = \"200ms\", writable = true },\n"
      "  { name = \"edge\", address = \"N7:254\", every = \"200ms\" },\n"
      "  { name = \"last\", address = \"N7:255\", every = \"200ms\" },\n"
      "  { name = \"beyond\", address = \"N7:256\", every = \"200ms\", writable = true },\n"
      "  { name = \"recipe\", address = \"G9:0\", every = \"1s\", writable = true, length = 10 },\n";
  // Subscribed before the gateway starts, so the first "online" and the first values are not
  // missed.
  Client client(broker_->port(), "t1/#");
  ASSERT_TRUE(client.connected());
  // A retained write request waiting on the broker would be carried out on
  // every connect: the gateway refuses it.
  client.Publish("t1/press/limit/set", "7", true);
  GatewayProcess gate(folder_->path(), "g1");
  ASSERT_TRUE(gate.Start(Head("g1", folder_->File("state1"), broker_->url(), "t1") +
                         LineSection("l1", press.port(), "press", 1, tags)));
  ASSERT_TRUE(client.WaitFor(
      "t1/status", [](const Message& m) { return m.payload == "online"; }, 5s))
      << gate.Log();

  // Values as the controller holds them, then as they move.
  ASSERT_TRUE(client.WaitJson("t1/press/speed", GoodValue(5), 5s)) << gate.Log();
  {
    // No since here: the refusal is the first result on this topic.
    auto m = client.WaitFor(
        "t1/press/limit/set/result", [](const Message&) { return true; }, 3s);
    ASSERT_TRUE(m);
    EXPECT_NE(m->payload.find("retained"), std::string::npos) << m->payload;
    client.Publish("t1/press/limit/set", "", true);  // clears it on the broker
    // The refused retained request produced no write frame.
    EXPECT_EQ(press.Writes(), 0);
  }
  EXPECT_TRUE(client.WaitJson("t1/press/setpoint", GoodValue(1.5), 5s));
  EXPECT_TRUE(client.WaitJson("t1/press/recipe", GoodValue("START"), 5s));
  // -3 goes into the word as 65533 and must come back as -3, so words are published as signed
  // 16-bit values.
  for (int v : {6, 700, -3}) {
    press.sim().SetWord("N7:12", static_cast<uint16_t>(v));
    EXPECT_TRUE(client.WaitJson("t1/press/speed", GoodValue(v), 3s)) << v;
  }
  press.sim().SetBit("B3:0/4", true);
  EXPECT_TRUE(client.WaitJson("t1/press/running", GoodValue(true), 3s));

  // N7 ends at element 255: the block read N7:254-256 is refused, split, and
  // only the tag past the end is refused; its block neighbours stay good.
  press.sim().SetWord("N7:255", 255);
  // After the split, "last" must come through as exactly 255, the last element of N7.
  auto refused = client.WaitJson(
      "t1/press/beyond", [](const Json& j) { return j.value("quality", "") == "refused"; }, 5s);
  ASSERT_TRUE(refused);
  // A refused tag is published with a null value.
  EXPECT_TRUE((*refused)["value"].is_null());
  EXPECT_TRUE(client.WaitJson("t1/press/edge", Good, 3s));
  EXPECT_TRUE(client.WaitJson("t1/press/last", GoodValue(255), 3s));
  EXPECT_TRUE(client.WaitJson("t1/press/limit", Good, 3s));
  // Comparing the find result with npos against false requires the phrase to appear in the log.
  EXPECT_EQ(gate.Log().find("refused by the controller") == std::string::npos, false);

  // Writes land in the controller, answer ok, and are read back.
  auto result = [&](const std::string& tag, const std::string& payload) {
    // Taken before publishing, so the wait skips earlier results on the same topic, such as the
    // retained refusal above.
    const auto since = Clock::now();
    client.Publish("t1/press/" + tag + "/set", payload);
    auto m = client.WaitFor(
        "t1/press/" + tag + "/set/result", [](const Message&) { return true; }, 5s, since);
    // No answer within 5 s gives a null Json, which fails the comparisons below instead of
    // throwing.
    return m ? Json::parse(m->payload) : Json();
  };
  EXPECT_EQ(result("setpoint", "42.5"), Json::parse(R"({"ok":true})"));
  EXPECT_FLOAT_EQ(press.sim().Float("F8:3"), 42.5f);
  EXPECT_TRUE(client.WaitJson("t1/press/setpoint", GoodValue(42.5), 3s));
  // The value may also come wrapped as {"value": ...}.
  EXPECT_EQ(result("limit", "{\"value\": -5}"), Json::parse(R"({"ok":true})"));
  // -5 as a 16-bit word: 65536 - 5 = 65531 = 0xFFFB.
  EXPECT_EQ(press.sim().Word("N7:20"), 0xFFFB);
  EXPECT_TRUE(client.WaitJson("t1/press/limit", GoodValue(-5), 3s));
  EXPECT_EQ(result("recipe", "MIX 2"), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(press.sim().String("G9:0"), "MIX 2");
  // One write frame each for setpoint, limit and recipe.
  EXPECT_EQ(press.Writes(), 3);

  // The controller refuses a write: the answer says so.
  auto refusedWrite = result("beyond", "1");
  // The controller refused this write, so its frame did reach the controller.
  EXPECT_EQ(refusedWrite["ok"], false);
  EXPECT_NE(refusedWrite.value("error", "").find("refused"), std::string::npos) << refusedWrite;
  // Taken after the write the controller refused, which did send a frame. The gateway-refused
  // cases below must add none.
  const int writesBefore = press.Writes();

  // Refused by the gateway: nothing reaches the controller.
  struct Bad {
    const char* tag;
    const char* payload;
    const char* error;
  } bad[] = {
      {"count", "5", "not writable"},
      {"limit", "\"x\"", "whole number"},
      {"limit", "40000", "out of range"},
      {"limit", "1.5", "whole number"},
      {"setpoint", "nan", "finite"},
      {"setpoint", "1e39", "out of range"},
      {"setpoint", "[1]", "array"},
      {"recipe", "12", "string"},
      {"recipe", "ELEVEN CHARS", "at most 10"},
      {"nosuch", "1", "no tag"},
  };
  // Each case must answer ok false, with the error containing the expected phrase. 40000 is above
  // 32767, the largest signed 16-bit word. 1e39 is above the largest float, about 3.4e38. 1.5 and
  // "x" are not whole numbers for a word. The recipe text is longer than its length of 10.
  for (const auto& b : bad) {
    auto j = result(b.tag, b.payload);
    EXPECT_EQ(j.value("ok", true), false) << b.tag << " " << b.payload;
    EXPECT_NE(j.value("error", "").find(b.error), std::string::npos)
        << b.tag << " " << b.payload << ": " << j;
  }
  EXPECT_EQ(press.Writes(), writesBefore) << "a refused write reached the controller";
  // Still the -5 written above: none of the refused limit values landed.
  EXPECT_EQ(press.sim().Word("N7:20"), 0xFFFB);

  // MQTT 5: the answer goes to the response topic, with the correlation data.
  {
    // A second client, because replies/me lies outside the t1/# tree the first one watches.
    Client replies(broker_->port(), "replies/#");
    const auto since = Clock::now();
    // The last two arguments are the MQTT 5 response topic and correlation data.
    client.Publish("t1/press/limit/set", "9", false, "replies/me", "req-17");
    auto m = replies.WaitFor(
        "replies/me", [](const Message&) { return true; }, 5s, since);
    ASSERT_TRUE(m);
    EXPECT_EQ(Json::parse(m->payload), Json::parse(R"({"ok":true})"));
    EXPECT_EQ(m->correlation, "req-17");
    // The answer went to the response topic, and the write still landed.
    EXPECT_EQ(press.sim().Word("N7:20"), 9);
  }

  // More than 10 transactions shows the polling went on. Failures stay 0 although the controller
  // refused the beyond tag, so such refusals are not counted as failures.
  auto status = client.WaitJson(
      "t1/press/status", [](const Json& j) { return j.value("transactions", 0) > 10; }, 3s);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "ok");
  EXPECT_EQ((*status)["failures"], 0);

  // A clean stop: exit 0 within one transaction's bound, offline published.
  std::chrono::milliseconds took{};
  // Taken before the stop, so only an offline published after this point matches.
  const auto since = Clock::now();
  EXPECT_EQ(gate.Stop(3s, &took), 0) << gate.Log();
  // The stop is given 3 s but must finish in under 2 s.
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(client.WaitFor(
      "t1/status", [](const Message& m) { return m.payload == "offline"; }, 3s, since));
  // The line's close is logged together with its state.
  EXPECT_NE(gate.Log().find("line l1: closed (ok)"), std::string::npos) << gate.Log();
}

TEST_F(QelgateEndToEnd, ControllerLostIsDemotedOtherLineUnaffectedThenRecovers) {
  // Two controllers on separate pseudo-terminals at stations 1 and 2, each the only controller of
  // its own line.
  Controller a(1), b(2);
  const std::string tagsA =
      "  { name = \"level\", address = \"N7:0\", every = \"100ms\" },\n"
      "  { name = \"valve\", address = \"N7:1\", every = \"100ms\", writable = true },\n";
  const std::string tagsB = "  { name = \"temp\", address = \"N7:0\", every = \"100ms\" },\n";
  GatewayProcess gate(folder_->path(), "g2");
  ASSERT_TRUE(gate.Start(Head("g2", folder_->File("state2"), broker_->url(), "t2") +
                         LineSection("la", a.port(), "tank", 1, tagsA) +
                         LineSection("lb", b.port(), "oven", 2, tagsB)));
  Client client(broker_->port(), "t2/#");
  ASSERT_TRUE(client.WaitJson("t2/tank/level", Good, 5s)) << gate.Log();
  ASSERT_TRUE(client.WaitJson("t2/oven/temp", Good, 5s));

  // The controller goes silent: its tags are bad within 5 time-outs and a
  // round (0.5 s + 0.1 s here; checked with a wide margin), then demoted.
  const auto lost = Clock::now();
  // From here on, the tank's requests go unanswered.
  a.Stop();
  auto bad = client.WaitFor(
      "t2/tank/level", [](const Message& m) { return Json::parse(m.payload).value("quality", "") == "bad"; },
      5s, lost);
  ASSERT_TRUE(bad) << gate.Log();
  // The bad value must come within 2 s of the stop, against about 0.6 s expected.
  EXPECT_LT(bad->at - lost, 2s);
  auto demoted = client.WaitJson(
      "t2/tank/status", [](const Json& j) { return j["state"] == "demoted"; }, 5s);
  ASSERT_TRUE(demoted) << gate.Log();
  // last_error carries the reason for the demotion.
  EXPECT_NE((*demoted)["last_error"].get<std::string>().find("no valid answer"), std::string::npos);

  // The other line keeps its rate.
  for (int v : {11, 12, 13}) {
    // Each change must show within 2 s while line la is waiting out timeouts and probes.
    b.sim().SetWord("N7:0", static_cast<uint16_t>(v));
    EXPECT_TRUE(client.WaitJson("t2/oven/temp", GoodValue(v), 2s)) << v;
  }
  // A write to the lost controller fails at once; it is not queued.
  {
    const auto since = Clock::now();
    // Published while the tank is demoted.
    client.Publish("t2/tank/valve/set", "1");
    auto m = client.WaitFor(
        "t2/tank/valve/set/result", [](const Message&) { return true; }, 3s, since);
    ASSERT_TRUE(m);
    EXPECT_EQ(Json::parse(m->payload)["ok"], false);
    EXPECT_NE(m->payload.find("not answering"), std::string::npos) << m->payload;
    // Answered within 1 s, so the gateway refuses without first waiting on the silent controller.
    EXPECT_LT(m->at - since, 1s);
  }

  // A failed probe with nobody on the line answering reopens the port (a
  // USB adapter that went and came back would need it).
  const auto probed = Clock::now();
  // Polls the log every 50 ms for up to 4 s, which covers several probes at the 1 s demoted_every.
  while (gate.Log().find("closing and reopening port") == std::string::npos && Clock::now() - probed < 4s)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(gate.Log().find("closing and reopening port"), std::string::npos) << gate.Log();

  // Back: the probe (every 1 s here) finds it, its tags are good again.
  a.Start();
  // The new simulator starts with empty tables, so the value is set after Start. 77 cannot be a
  // value left over from before.
  a.sim().SetWord("N7:0", 77);
  EXPECT_TRUE(client.WaitJson("t2/tank/level", GoodValue(77), 5s)) << gate.Log();
  EXPECT_TRUE(client.WaitJson(
      "t2/tank/status", [](const Json& j) { return j["state"] == "ok"; }, 3s));
  // The new simulator records only frames received since Start, so a write frame here would be the
  // valve write sent late.
  EXPECT_EQ(a.Writes(), 0) << "the failed write was sent later";
  EXPECT_NE(gate.Log().find("controller tank answers again"), std::string::npos);
  // Stop returns the gateway's exit code, and 0 means it stopped cleanly.
  EXPECT_EQ(gate.Stop(3s), 0);
}

TEST_F(QelgateEndToEnd, BrokerRestartReconnectsAndRepublishes) {
  Controller c(1);
  // Set before the gateway starts, so the first published rpm is 10.
  c.sim().SetWord("N7:5", 10);
  GatewayProcess gate(folder_->path(), "g3");
  ASSERT_TRUE(gate.Start(Head("g3", folder_->File("state3"), broker_->url(), "t3") +
                         LineSection("l1", c.port(), "mixer", 1,
                                     "  { name = \"rpm\", address = \"N7:5\", every = \"100ms\" },\n"
                                     "  { name = \"mode\", address = \"N7:6\", every = \"1s\" },\n")));
  {
    // Scoped, so this client is gone before the broker stops.
    Client client(broker_->port(), "t3/#");
    ASSERT_TRUE(client.WaitJson("t3/mixer/rpm", GoodValue(10), 5s)) << gate.Log();
  }
  // The shared broker goes down. The tests after this one rely on the Start below succeeding.
  broker_->Stop();
  c.sim().SetWord("N7:5", 20);  // changes while the broker is away
  c.sim().SetWord("N7:6", 3);
  // Gives the gateway time to poll the new values while it cannot publish them.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(broker_->Start());
  // The new broker keeps nothing (no persistence): what a new subscriber
  // gets was published again by the gateway after it reconnected.
  Client client(broker_->port(), "t3/#");
  // The new broker holds no rpm from before, so 20 can only come from a publish after the
  // reconnect. Up to 10 s allows for reconnecting.
  EXPECT_TRUE(client.WaitJson("t3/mixer/rpm", GoodValue(20), 10s)) << gate.Log();
  // mode is polled every 1 s, and its 3 must be published again too.
  EXPECT_TRUE(client.WaitJson("t3/mixer/mode", GoodValue(3), 3s));
  EXPECT_TRUE(client.WaitFor(
      "t3/status", [](const Message& m) { return m.payload == "online"; }, 3s));
  EXPECT_TRUE(client.WaitJson(
      "t3/mixer/status", [](const Json& j) { return j["state"] == "ok"; }, 3s));
  EXPECT_NE(gate.Log().find("connection to the broker lost"), std::string::npos) << gate.Log();
  EXPECT_EQ(gate.Stop(3s), 0);
}

TEST_F(QelgateEndToEnd, BrokerThatComesUpLaterIsConnected) {
  // A broker of its own, not started yet and in its own folder, so the suite's broker is left
  // alone.
  qel::test::TempDir dir(qel::test::TempDir::Enter::kNo);
  Broker late(dir.path());
  Controller c(1);
  c.sim().SetWord("N7:5", 8);
  GatewayProcess gate(folder_->path(), "g5");
  ASSERT_TRUE(gate.Start(
      Head("g5", folder_->File("state5"), late.url(), "t5") +
      LineSection("l1", c.port(), "m", 1, "  { name = \"rpm\", address = \"N7:5\", every = \"100ms\" },\n")));
  // The gateway runs for 1.5 s with its broker unreachable before the broker appears.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(late.Start());
  Client client(late.port(), "t5/#");
  EXPECT_TRUE(client.WaitJson("t5/m/rpm", GoodValue(8), 10s)) << gate.Log();
  EXPECT_TRUE(client.WaitFor(
      "t5/status", [](const Message& m) { return m.payload == "online"; }, 3s));
  // The failed connects are logged.
  EXPECT_NE(gate.Log().find("not reachable"), std::string::npos) << gate.Log();
  EXPECT_EQ(gate.Stop(3s), 0);
}

TEST_F(QelgateEndToEnd, TwoGatewaysOnOneBrokerKeepToTheirPrefixes) {
  // Both controllers are at station 1: the ports and prefixes, not the station, keep them apart.
  Controller ca(1), cb(1);
  const std::string tags = "  { name = \"v\", address = \"N7:0\", every = \"100ms\", writable = true },\n";
  GatewayProcess ga(folder_->path(), "ga"), gb(folder_->path(), "gb");
  ASSERT_TRUE(ga.Start(Head("ga", folder_->File("stateA"), broker_->url(), "site/a") +
                       LineSection("l1", ca.port(), "c1", 1, tags)));
  ASSERT_TRUE(gb.Start(Head("gb", folder_->File("stateB"), broker_->url(), "site/b") +
                       LineSection("l1", cb.port(), "c1", 1, tags)));
  Client client(broker_->port(), "site/#");
  ca.sim().SetWord("N7:0", 1);
  cb.sim().SetWord("N7:0", 2);
  EXPECT_TRUE(client.WaitJson("site/a/c1/v", GoodValue(1), 5s)) << ga.Log();
  EXPECT_TRUE(client.WaitJson("site/b/c1/v", GoodValue(2), 5s)) << gb.Log();
  const auto since = Clock::now();
  // A write under b's prefix only.
  client.Publish("site/b/c1/v/set", "33");
  ASSERT_TRUE(client.WaitFor(
      "site/b/c1/v/set/result", [](const Message&) { return true; }, 5s, since));
  EXPECT_EQ(cb.sim().Word("N7:0"), 33);
  // The same tag behind gateway a kept its value 1 and received no write frame.
  EXPECT_EQ(ca.sim().Word("N7:0"), 1);
  EXPECT_EQ(ca.Writes(), 0);
  // One stops: its own status goes offline, the other's stays online.
  EXPECT_EQ(ga.Stop(3s), 0);
  EXPECT_TRUE(client.WaitFor(
      "site/a/status", [](const Message& m) { return m.payload == "offline"; }, 3s, since));
  cb.sim().SetWord("N7:0", 44);
  EXPECT_TRUE(client.WaitJson("site/b/c1/v", GoodValue(44), 3s));
  // Every site/b/status message received, including any sent after gateway a stopped, must be
  // "online".
  for (const auto& m : client.Messages())
    if (m.topic == "site/b/status") {
      EXPECT_EQ(m.payload, "online");
    }
  EXPECT_EQ(gb.Stop(3s), 0);
}

}  // namespace
}  // namespace qelgate::test
