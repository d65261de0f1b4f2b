// Values that move in df1sim's data table: each law as a function of time,
// timers and counters as a controller runs them, and the same seen by a
// host over the line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "df1sim/simulator.h"
#include "df1sim_line.h"

namespace {

using namespace df1sim_test;

struct Sample {
  double t;
  double value;  // words as signed, bits as 0/1
};

double Read(df1sim::DataTable& table, const std::string& address) {
  const df1sim::Address a = df1sim::ParseAddress(address);
  if (a.bit >= 0) return table.Bit(address) ? 1 : 0;
  if (a.type == df1sim::FileType::kFloat) return table.Float(address);
  return static_cast<int16_t>(table.Word(address));
}

}  // namespace

TEST(Df1simMotion, EachLawIsAFunctionOfTime) {
  struct Case {
    const char* config;
    const char* address;
    std::vector<Sample> samples;
  };
  const Case cases[] = {
      {"N7:0 = ramp 0..100 / 5s", "N7:0", {{0, 0}, {1, 20}, {2.5, 50}, {4.99, 100}, {5, 0}, {7.5, 50}}},
      {"N7:0 = ramp 100..0 / 500ms", "N7:0", {{0, 100}, {0.25, 50}, {0.6, 80}}},
      {"N7:1 = triangle -50..50 / 4s", "N7:1", {{0, -50}, {1, 0}, {2, 50}, {3, 0}, {4, -50}, {5, 0}}},
      {"F8:0 = sine 10..20 / 2s", "F8:0", {{0, 15}, {0.5, 20}, {1, 15}, {1.5, 10}, {2.5, 20}}},
      {"F8:1 = ramp 0..1 / 10s", "F8:1", {{2.5, 0.25}, {9.5, 0.95}}},
      {"B3:0/1 = square / 1s", "B3:0/1", {{0.25, 0}, {0.75, 1}, {1.25, 0}, {101.6, 1}}},
      {"N7:2 = square -1..1 / 1min", "N7:2", {{10, -1}, {40, 1}}},
      {"N7:3 = 7\nN7:3 = count / 1s", "N7:3", {{0, 7}, {0.99, 7}, {2.5, 9}, {100, 107}}},
      {"N7:3 = 32767\nN7:3 = count / 1s", "N7:3", {{0.5, 32767}, {1, -32768}, {2, -32767}}},
      {"N7:4 = count 1..6 / 500ms", "N7:4", {{0, 1}, {2.9, 6}, {3, 1}, {3.5, 2}}},
      {"F8:2 = 1.5\nF8:2 = count / 2s", "F8:2", {{0, 1.5}, {5, 3.5}}},
      {"B3:0/2 = count / 1s", "B3:0/2", {{0.5, 0}, {1.5, 1}, {2.5, 0}}},
      {"T4:1.ACC = ramp 0..10 / 10s", "T4:1.ACC", {{3, 3}}},
      {"N7:5 = ramp 0..100 / 5s\nN7:5 = 3", "N7:5", {{2.5, 3}}},  // a plain value stops it
  };
  for (const Case& c : cases) {
    df1sim::DataTable table;
    table.ApplyConfig(c.config);
    for (const Sample& s : c.samples) {
      table.Move(s.t);
      EXPECT_NEAR(Read(table, c.address), s.value, 1e-4) << c.config << " at " << s.t << " s";
    }
  }
}

TEST(Df1simMotion, TimerTimesToItsPresetAndStartsAgain) {
  df1sim::DataTable table;
  table.ApplyConfig("T4:0 = timer 500 / 10ms\nT4:1 = timer / 100ms hold 2s\nT4:1.PRE = 10\n");
  EXPECT_EQ(table.Word("T4:0.PRE"), 500);
  struct Case {
    const char* timer;
    double t;
    int acc;
    bool en, tt, dn;
  };
  // T4:0 times 5 s then stays done 1 s; T4:1 times 1 s then stays done 2 s.
  const Case cases[] = {
      {"T4:0", 0, 0, true, true, false},       {"T4:0", 2.505, 250, true, true, false},
      {"T4:0", 4.995, 499, true, true, false}, {"T4:0", 5.0, 500, true, false, true},
      {"T4:0", 5.9, 500, true, false, true},   {"T4:0", 6.1, 10, true, true, false},
      {"T4:1", 0.55, 5, true, true, false},    {"T4:1", 2.9, 10, true, false, true},
      {"T4:1", 3.25, 2, true, true, false},
  };
  for (const Case& c : cases) {
    table.Move(c.t);
    const std::string t = c.timer;
    EXPECT_EQ(table.Word(t + ".ACC"), c.acc) << t << " at " << c.t;
    EXPECT_EQ(table.Bit(t + "/15"), c.en) << t << " EN at " << c.t;
    EXPECT_EQ(table.Bit(t + "/14"), c.tt) << t << " TT at " << c.t;
    EXPECT_EQ(table.Bit(t + "/13"), c.dn) << t << " DN at " << c.t;
  }
  // Other bits of the control word are the host's.
  table.SetBit("T4:0/2", true);
  table.Move(1);
  EXPECT_TRUE(table.Bit("T4:0/2"));
  // A preset the host writes is followed at once: done at 100 x 10 ms.
  table.SetWord("T4:0.PRE", 100);
  table.Move(1.5);
  EXPECT_EQ(table.Word("T4:0.ACC"), 100);
  EXPECT_TRUE(table.Bit("T4:0/13"));
}

TEST(Df1simMotion, CounterCountsUpToItsPresetAndStartsAgain) {
  df1sim::DataTable table;
  table.ApplyConfig("C5:0 = counter 3 / 1s\n");
  struct Case {
    double t;
    int acc;
    bool cu, dn;
  };
  const Case cases[] = {{0.2, 0, true, false}, {0.7, 0, false, false}, {1.2, 1, true, false},
                        {3.2, 3, true, true},  {3.7, 3, false, true},  {4.2, 0, true, false}};
  for (const Case& c : cases) {
    table.Move(c.t);
    EXPECT_EQ(table.Word("C5:0.ACC"), c.acc) << c.t;
    EXPECT_EQ(table.Bit("C5:0/15"), c.cu) << "CU at " << c.t;
    EXPECT_EQ(table.Bit("C5:0/13"), c.dn) << "DN at " << c.t;
  }
}

TEST(Df1simMotion, BadLawsNameTheLine) {
  const char* cases[] = {
      "N7:0 = ramp 0..100\n",             // no period
      "N7:0 = ramp 0..100 / 0s\n",        // period too short
      "N7:0 = ramp 0..100 / fast\n",      // not a time
      "N7:0 = ramp / 1s\n",               // no range
      "N7:0 = ramp 0-100 / 1s\n",         // not a range
      "N7:0 = ramp 0..70000 / 1s\n",      // beyond a word
      "N7:0 = count 5..1 / 1s\n",         // backwards
      "N7:0 = timer / 10ms\n",            // not a timer
      "T4:0.ACC = timer / 10ms\n",        // a word of a timer
      "C5:0 = timer / 10ms\n",            // a counter
      "T4:0 = counter / 1s\n",            // a timer
      "T4:0 = timer 40000 / 10ms\n",      // preset beyond a word
      "T4:0 = timer / 10ms hold\n",       // hold without a time
      "N7:0 = ramp 0..1 / 1s hold 2s\n",  // hold is for timers
      "G9:0 = ramp 0..1 / 1s\n",          // strings do not move
      "B3:0/1 = ramp 0..1 / 1s\n",        // bits square or count
      "B3:0/1 = square 0..2 / 1s\n",      // a bit's range
      "N7:300 = ramp 0..1 / 1s\n",        // outside the file
      "N7:0 = square / 1s\n",             // a word's square needs its range
  };
  for (const char* text : cases) {
    df1sim::DataTable table;
    try {
      table.ApplyConfig(std::string("N7:9 = 1\n") + text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind("line 2: ", 0), 0u) << text << " -> " << e.what();
    }
    EXPECT_TRUE(table.Motions().empty()) << text;
  }
}

TEST_F(Df1simLine, HostSeesValuesMoveByTheirLaw) {
  df1sim::Config config;
  config.table = "F8:0 = ramp 0..100 / 100s\nT4:0 = timer 1000 / 10ms\n";
  Start(config);
  // F8:0 rises 1 a second, T4:0.ACC 100 a second: what the host reads lies
  // between the law's values before the request and after the reply.
  for (uint16_t tns = 1; tns <= 6; ++tns) {
    const double before = sim_->Elapsed();
    const Bytes reply = MessageOf(Exchange(Request(1, 0, tns, 0xA2, 4, 8, 0x8A, 0, 0)));
    const double after = sim_->Elapsed();
    ASSERT_EQ(reply.size(), 10u);
    float value;
    std::memcpy(&value, &reply[6], 4);
    EXPECT_GE(value, before - 1e-3) << tns;
    EXPECT_LE(value, after + 1e-3) << tns;

    const double tBefore = sim_->Elapsed();
    const Bytes timer = MessageOf(Exchange(Request(1, 0, 0x100 + tns, 0xA2, 6, 4, 0x86, 0, 0)));
    const double tAfter = sim_->Elapsed();
    ASSERT_EQ(timer.size(), 12u);
    const int control = timer[6] | (timer[7] << 8);
    const int acc = timer[10] | (timer[11] << 8);
    EXPECT_EQ(control & 0xE000, 0xC000) << "EN and TT while timing";
    EXPECT_GE(acc, static_cast<int>(std::floor(tBefore * 100)) - 1) << tns;
    EXPECT_LE(acc, static_cast<int>(std::floor(tAfter * 100)) + 1) << tns;
    std::this_thread::sleep_for(50ms);
  }
}
