// The Modbus TCP face end to end: qelgate as a program, df1sim controllers
// on pseudo-terminals, mbpoll and a libmodbus client as the Modbus clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include "modbus_fixture.h"
#include "mqtt_fixture.h"
#include "support/temp_dir.h"

namespace qelgate::test {
namespace {

using Clock = std::chrono::steady_clock;

// A libmodbus client on the gateway, one unit.
class MbClient {
 public:
  MbClient(int port, int unit) {
    ctx_ = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx_, unit);
    modbus_set_response_timeout(ctx_, 5, 0);
    connected_ = modbus_connect(ctx_) == 0;
  }
  ~MbClient() {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  bool connected() const { return connected_; }
  modbus_t* ctx() { return ctx_; }
  void Unit(int unit) { modbus_set_slave(ctx_, unit); }
  // 0 when the call succeeded, the exception code when the gateway answered
  // with one, -1 for anything else (no answer, connection closed).
  static int Outcome(int rc) {
    if (rc >= 0) return 0;
    if (errno > MODBUS_ENOBASE && errno < MODBUS_ENOBASE + 0x20) return errno - MODBUS_ENOBASE;
    return -1;
  }
  int ReadHolding(int address, int count, uint16_t* out) {
    return Outcome(modbus_read_registers(ctx_, address, count, out));
  }

 private:
  modbus_t* ctx_;
  bool connected_ = false;
};

std::string Config(const std::string& state, int port, const std::string& pty, const std::string& silentPty) {
  return "[gateway]\nname = \"mb\"\nstate_dir = \"" + state +
         "\"\n\n"
         "[modbus]\nlisten = \"127.0.0.1:" +
         std::to_string(port) +
         "\"\nmax_clients = 20\nidle_timeout = \"30s\"\n\n"
         "[[line]]\nname = \"l1\"\nport = \"" +
         pty +
         "\"\nbaud = 19200\nchecksum = \"crc\"\ntimeout = \"500ms\"\n\n"
         "[[line.controller]]\nname = \"press\"\nstation = 1\ntags = [\n"
         "  { name = \"speed\", address = \"N7:12\", every = \"100ms\", modbus = { unit = 1, holding = 100 } "
         "},\n"
         "  { name = \"limit\", address = \"N7:20\", every = \"100ms\", writable = true, "
         "modbus = { unit = 1, holding = 101 } },\n"
         "  { name = \"setpoint\", address = \"F8:3\", every = \"100ms\", writable = true, "
         "modbus = { unit = 1, holding = 102 } },\n"
         "  { name = \"ratio\", address = \"F8:4\", every = \"100ms\", writable = true, "
         "modbus = { unit = 1, holding = 104, order = \"low_first\" } },\n"
         "  { name = \"recipe\", address = \"G9:0\", every = \"200ms\", writable = true, length = 10, "
         "modbus = { unit = 1, holding = 110 } },\n"
         "  { name = \"running\", address = \"B3:0/4\", every = \"100ms\", writable = true, "
         "modbus = { unit = 1, coil = 0 } },\n"
         "  { name = \"door\", address = \"B3:0/5\", every = \"100ms\", modbus = { unit = 1, discrete = 0 } "
         "},\n"
         "  { name = \"count\", address = \"N7:13\", every = \"100ms\", modbus = { unit = 2, input = 0 } },\n"
         "  { name = \"beyond\", address = \"N7:300\", every = \"200ms\", writable = true, "
         "modbus = { unit = 1, holding = 200 } },\n"
         "]\n\n"
         // Nobody answers on this line's port.
         "[[line]]\nname = \"l2\"\nport = \"" +
         silentPty +
         "\"\nchecksum = \"crc\"\ntimeout = \"50ms\"\ndemoted_every = \"1s\"\n\n"
         "[[line.controller]]\nname = \"silent\"\nstation = 2\ntags = [\n"
         "  { name = \"level\", address = \"N7:0\", every = \"200ms\", writable = true, "
         "modbus = { unit = 3, holding = 0 } },\n"
         "]\n";
}

class QelgateModbus : public ::testing::Test {
 protected:
  void SetUp() override {
    press_ = std::make_unique<PtyController>(1);
    press_->sim().ApplyConfig(
        "N7:12 = -5\nN7:13 = 77\nF8:3 = 1.5\nF8:4 = 2.25\nG9:0 = \"HELLO\"\nB3:0/4 = 1\nB3:0/5 = 1\n");
    port_ = FreePort();
    gate_ = std::make_unique<GatewayProcess>(folder_.path(), "mb");
    ASSERT_TRUE(gate_->Start(Config(folder_.File("state"), port_, press_->port(), silent_.portName())));
    ASSERT_TRUE(WaitAccepting(port_, 10s)) << gate_->Log();
    // Until the first round the tags are not good: 0x0B.
    MbClient client(port_, 1);
    ASSERT_TRUE(client.connected());
    uint16_t r[16];
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end && (client.ReadHolding(100, 6, r) != 0 || client.ReadHolding(110, 5, r) != 0))
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(client.ReadHolding(100, 6, r), 0) << gate_->Log();
  }
  void TearDown() override {
    if (gate_) {
      EXPECT_EQ(gate_->Stop(10s), 0) << gate_->Log();
    }
  }

  std::vector<std::string> Mbpoll(std::vector<std::string> args) {
    std::vector<std::string> all{"mbpoll", "-m", "tcp", "-p", std::to_string(port_), "-0", "-1", "-o", "3"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  std::string Run(const std::vector<std::string>& args) {
    const CommandResult r = RunCommand(Mbpoll(args), 20s);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return r.out;
  }

  qel::test::TempDir folder_{qel::test::TempDir::Enter::kNo};
  std::unique_ptr<PtyController> press_;
  qel::test::Pty silent_;
  std::unique_ptr<GatewayProcess> gate_;
  int port_ = 0;
};

// mbpoll prints "[REF]: \tVALUE" per value.
std::string Field(const std::string& out, int reference) {
  const std::string key = "[" + std::to_string(reference) + "]:";
  const size_t at = out.find(key);
  if (at == std::string::npos) return "(none in: " + out + ")";
  size_t begin = out.find_first_not_of(" \t", at + key.size());
  size_t end = out.find_first_of("\r\n", begin);
  return out.substr(begin, end - begin);
}

template <typename Check>
bool Eventually(Check check, std::chrono::milliseconds bound = 5s) {
  const auto end = Clock::now() + bound;
  while (Clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return check();
}

TEST_F(QelgateModbus, MbpollReadsAndWritesEveryKind) {
  const std::string host = "127.0.0.1";
  // Reads: a signed word, floats in both word orders, a string, a coil, a
  // discrete input, an input register on another unit.
  // mbpoll shows a register unsigned, then as signed in brackets.
  EXPECT_EQ(Field(Run({"-a", "1", "-t", "4", "-r", "100", host}), 100), "65531 (-5)");
  EXPECT_EQ(Field(Run({"-a", "1", "-t", "4:float", "-B", "-r", "102", host}), 102), "1.5");
  EXPECT_EQ(Field(Run({"-a", "1", "-t", "4:float", "-r", "104", host}), 104), "2.25");
  {
    const std::string out = Run({"-a", "1", "-t", "4:hex", "-r", "110", "-c", "5", host});
    EXPECT_EQ(Field(out, 110), "0x4845");  // "HE"
    EXPECT_EQ(Field(out, 111), "0x4C4C");  // "LL"
    EXPECT_EQ(Field(out, 112), "0x4F00");  // "O", then zeros
    EXPECT_EQ(Field(out, 114), "0x0000");
  }
  EXPECT_EQ(Field(Run({"-a", "1", "-t", "0", "-r", "0", host}), 0), "1");
  EXPECT_EQ(Field(Run({"-a", "1", "-t", "1", "-r", "0", host}), 0), "1");
  EXPECT_EQ(Field(Run({"-a", "2", "-t", "3", "-r", "0", host}), 0), "77");

  // Writes land in the controller.
  Run({"-a", "1", "-t", "4", "-r", "101", host, "65529"});  // -7
  EXPECT_EQ(press_->sim().Word("N7:20"), static_cast<uint16_t>(-7));
  Run({"-a", "1", "-t", "4:float", "-B", "-r", "102", host, "42.5"});
  EXPECT_FLOAT_EQ(press_->sim().Float("F8:3"), 42.5f);
  Run({"-a", "1", "-t", "4:float", "-r", "104", host, "--", "-0.125"});
  EXPECT_FLOAT_EQ(press_->sim().Float("F8:4"), -0.125f);
  Run({"-a", "1", "-t", "0", "-r", "0", host, "0"});
  EXPECT_FALSE(press_->sim().Bit("B3:0/4"));
  Run({"-a", "1", "-t", "4", "-r", "110", host, std::to_string(0x4142), std::to_string(0x4300), "0", "0",
       "0"});
  EXPECT_EQ(press_->sim().String("G9:0"), "ABC");
  // And read back through the cache.
  EXPECT_TRUE(Eventually([&] {
    return Field(RunCommand(Mbpoll({"-a", "1", "-t", "4:float", "-B", "-r", "102", host}), 10s).out, 102) ==
           "42.5";
  }));
  EXPECT_TRUE(Eventually([&] {
    return Field(RunCommand(Mbpoll({"-a", "1", "-t", "0", "-r", "0", host}), 10s).out, 0) == "0";
  }));
}

TEST_F(QelgateModbus, ExceptionCodesAndSingleWrites) {
  MbClient c(port_, 1);
  ASSERT_TRUE(c.connected());
  uint16_t r[8];
  uint8_t bits[8];
  const uint16_t two[2] = {1, 2};
  // Addresses no tag maps, partly or whole.
  EXPECT_EQ(c.ReadHolding(300, 1, r), MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
  EXPECT_EQ(c.ReadHolding(99, 2, r), MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
  EXPECT_EQ(MbClient::Outcome(modbus_read_input_registers(c.ctx(), 100, 1, r)),
            MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);  // a holding register is not an input register
  EXPECT_EQ(MbClient::Outcome(modbus_read_bits(c.ctx(), 1, 1, bits)), MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
  // A tag the controller refuses is not good: reads 0x0B, writes 0x04.
  EXPECT_EQ(c.ReadHolding(200, 1, r), MODBUS_EXCEPTION_GATEWAY_TARGET);
  EXPECT_EQ(MbClient::Outcome(modbus_write_register(c.ctx(), 200, 5)),
            MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
  // A read may take one register of a float or part of a string.
  EXPECT_EQ(c.ReadHolding(103, 2, r), 0);
  EXPECT_EQ(c.ReadHolding(200, 1, r), MODBUS_EXCEPTION_GATEWAY_TARGET);
  // Refused whole before anything is sent: a non-writable tag (alone, or in
  // a range with a writable one), half a float, a value out of range.
  press_->sim().ClearRecords();
  EXPECT_EQ(MbClient::Outcome(modbus_write_register(c.ctx(), 100, 1)), MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
  EXPECT_EQ(MbClient::Outcome(modbus_write_registers(c.ctx(), 100, 2, two)),
            MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
  EXPECT_EQ(MbClient::Outcome(modbus_write_register(c.ctx(), 102, 1)), MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  EXPECT_EQ(MbClient::Outcome(modbus_write_registers(c.ctx(), 103, 2, two)),
            MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  const uint16_t nan[2] = {0x7FC0, 0};
  EXPECT_EQ(MbClient::Outcome(modbus_write_registers(c.ctx(), 102, 2, nan)),
            MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  EXPECT_EQ(MbClient::Outcome(modbus_write_register(c.ctx(), 300, 1)), MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
  EXPECT_EQ(MbClient::Outcome(modbus_write_bit(c.ctx(), 1, 1)), MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(press_->Writes(), 0);
  // A unit no tag maps.
  c.Unit(9);
  EXPECT_EQ(c.ReadHolding(0, 1, r), MODBUS_EXCEPTION_GATEWAY_PATH);
  // A controller that does not answer: reads and writes 0x0B.
  c.Unit(3);
  EXPECT_EQ(c.ReadHolding(0, 1, r), MODBUS_EXCEPTION_GATEWAY_TARGET);
  EXPECT_EQ(MbClient::Outcome(modbus_write_register(c.ctx(), 0, 1)), MODBUS_EXCEPTION_GATEWAY_TARGET);
  // Functions 5 and 6 land, answered after the controller's reply.
  c.Unit(1);
  EXPECT_EQ(MbClient::Outcome(modbus_write_register(c.ctx(), 101, 0xFFFE)), 0);
  EXPECT_EQ(press_->sim().Word("N7:20"), 0xFFFE);
  // A read right after the write shows it, before the tag's next poll.
  EXPECT_EQ(c.ReadHolding(101, 1, r), 0);
  EXPECT_EQ(r[0], 0xFFFE);
  EXPECT_EQ(MbClient::Outcome(modbus_write_bit(c.ctx(), 0, 0)), 0);
  EXPECT_FALSE(press_->sim().Bit("B3:0/4"));
  EXPECT_EQ(MbClient::Outcome(modbus_write_bit(c.ctx(), 0, 1)), 0);
  EXPECT_TRUE(press_->sim().Bit("B3:0/4"));
  // An unsupported function.
  uint16_t mask = 0;
  EXPECT_EQ(MbClient::Outcome(modbus_mask_write_register(c.ctx(), 101, 0xFFFF, mask)),
            MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
}

// 16 clients at once: 14 reading, one connected and silent, one sending
// garbage (reconnecting whenever the gateway drops it). The readers all get
// their answers, and the polling goes on: a change in the controller shows.
TEST_F(QelgateModbus, SixteenClientsAnIdleOneAndGarbage) {
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, failures{0};
  std::atomic<int> lastSeen{0}, lastFailure{0};
  MbClient idle(port_, 1);
  ASSERT_TRUE(idle.connected());
  std::thread garbage([&] {
    std::mt19937 random(7);
    while (!stop) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(port_));
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        for (int i = 0; i < 50 && !stop; ++i) {
          uint8_t junk[64];
          for (auto& b : junk) b = static_cast<uint8_t>(random());
          if (send(fd, junk, 1 + random() % sizeof junk, MSG_NOSIGNAL) < 0) break;
          std::this_thread::sleep_for(5ms);
        }
      }
      close(fd);
    }
  });
  std::vector<std::thread> readers;
  for (int i = 0; i < 14; ++i)
    readers.emplace_back([&, i] {
      MbClient c(port_, 1);
      if (!c.connected()) {
        ++failures;
        return;
      }
      uint16_t r[16];
      while (!stop) {
        const int outcome = (i % 2) ? c.ReadHolding(100, 6, r) : c.ReadHolding(110, 5, r);
        if (outcome == 0) {
          ++reads;
          if (i % 2) lastSeen = static_cast<int16_t>(r[0]);
        } else {
          ++failures;
          lastFailure = outcome;
        }
      }
    });
  std::this_thread::sleep_for(1s);
  press_->sim().SetWord("N7:12", 1234);
  const bool seen = Eventually([&] { return lastSeen == 1234; }, 5s);
  std::this_thread::sleep_for(500ms);
  stop = true;
  for (auto& t : readers) t.join();
  garbage.join();
  EXPECT_TRUE(seen) << "a change in the controller did not reach the Modbus clients";
  EXPECT_EQ(failures, 0) << "the last answered with " << lastFailure << " (-1: no answer)";
  EXPECT_GT(reads, 14 * 10);
  // The idle client is still served.
  uint16_t r[1];
  EXPECT_EQ(idle.ReadHolding(100, 1, r), 0);
  EXPECT_EQ(static_cast<int16_t>(r[0]), 1234);
}

TEST_F(QelgateModbus, ClientsBeyondTheCapAreTurnedAway) {
  std::vector<std::unique_ptr<MbClient>> clients;
  uint16_t r[1];
  // The set-up's client may still hold its place for a moment after it closed,
  // so a client turned away while filling the places is tried again.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(Eventually([&] {
      auto client = std::make_unique<MbClient>(port_, 1);
      if (!client->connected() || client->ReadHolding(100, 1, r) != 0) return false;
      clients.push_back(std::move(client));
      return true;
    })) << "client "
        << i;
  }
  MbClient extra(port_, 1);  // the connection is accepted, then closed at once
  EXPECT_EQ(extra.ReadHolding(100, 1, r), -1);
  clients.pop_back();
  EXPECT_TRUE(Eventually([&] {
    MbClient again(port_, 1);
    return again.ReadHolding(100, 1, r) == 0;
  }));
}

}  // namespace
}  // namespace qelgate::test
