// The soak itself: transactions of every kind drawn at random, with faults
// scripted now and then, each result checked against the simulator's table
// and the oracle.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "df1sim/simulator.h"
#include "hostkit/driver.h"

namespace qelsoak {

struct Options {
  bool crc = true;
  long transactions = 2000;
  uint32_t seed = 1;
  int32_t timeoutUnits = 5;  // 50 ms
  double faultScale = 1.0;
  bool quiet = false;
};

// The files of the simulator's default table that the soak uses, and their
// sizes in elements.
constexpr int kBitFile = 3, kTimerFile = 4, kCounterFile = 5, kControlFile = 6, kIntFile = 7, kFloatFile = 8,
              kStringFile = 9;
constexpr int kBitElements = 256, kThreeWordElements = 100, kIntElements = 256, kFloatElements = 128,
              kStringElements = 32;
constexpr uint16_t kLocalStation = 5;
constexpr int kSimStation = 1;

// The kinds of transaction, each with its own tally of results.
enum Kind {
  kWriteWord,
  kWriteBlock,
  kWriteFloat,
  kWriteFloatBlock,
  kWriteBit,
  kWriteString,
  kWriteTimerWord,
  kReadWord,
  kReadBlock,
  kReadFloat,
  kReadFloatBlock,
  kReadBit,
  kReadString,
  kReadTimerWord,
  kReadTimerBlock,
  kKinds
};
inline constexpr const char* kKindNames[kKinds] = {
    "write word",       "write block",      "write float", "write float block", "write bit",
    "write string",     "write timer word", "read word",   "read block",        "read float",
    "read float block", "read bit",         "read string", "read timer word",   "read timer block"};
inline constexpr int kKindWeights[kKinds] = {8, 6, 5, 4, 6, 4, 5, 8, 8, 5, 5, 6, 5, 5, 6};

struct Tally {
  std::array<std::array<uint64_t, 3>, kKinds> results{};  // by kind, result 0, 1, 2
  uint64_t otherResults = 0;
  uint64_t readsWrong = 0;       // a read reported good gave a value other than the table's
  uint64_t writesNotLanded = 0;  // a write reported good did not leave its value in the table
  uint64_t oracleMisses = 0;     // a value the table or a read gave that no write can explain
  uint64_t overBound = 0;
  uint64_t recoveries = 0, recoveriesFailed = 0;
  double maxCallMs = 0, totalCallMs = 0;
  uint64_t calls = 0;
  std::vector<std::string> examples;  // the first few wrong values, for the report
  void Example(const std::string& s) {
    if (examples.size() < 10) examples.push_back(s);
  }
};

struct SoakOutcome {
  Tally tally;
  uint64_t scripted = 0;  // faults scripted beside the simulator's random ones
  double boundMs = 0;     // the longest a call may take
};

// Opens connection 1 on `port` (the settings file must be in the working
// folder), runs the transactions and closes. Set-up failures end the program
// with status 2.
SoakOutcome RunSoak(const Options& options, const hostkit::Driver& driver, df1sim::Simulator& sim,
                    const std::string& port);

// Prints the message and ends the program with status 2.
[[noreturn]] void Fail(const std::string& why);

}  // namespace qelsoak
