// qelsoak: the driver, loaded and called as a host calls it, against df1sim
// on a pseudo-terminal with faults injected at a fixed seed. Writes of known
// patterns are mixed with read-backs of every kind; every value the driver
// reports good is compared with the simulator's table, and every write it
// reports good with what landed there.
//
//   qelsoak [--mode crc|bcc] [--transactions N] [--seed S] [--timeout UNITS]
//           [--fault-scale X] [--quiet]
//
// Exit status: 0 when every call returned a known code within its bound, the
// connection recovered each time the faults stopped, and (CRC mode) no value
// was wrong; 1 otherwise; 2 for a usage or set-up error.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "df1sim/simulator.h"
#include "hostkit/driver.h"
#include "hostkit/library.h"
#include "hostkit/settings_file.h"
#include "hostkit/work_folder.h"
#include "qel/version.h"
#include "soak.h"

namespace {

using namespace qelsoak;
using Clock = std::chrono::steady_clock;

// -1 when the program goes on; else the exit status (0 after --help or
// --version, 2 for a usage error, as for every other set-up error).
int ParseOptions(int argc, char** argv, Options& o) {
  CLI::App app{"qelsoak: the driver against df1sim with faults at a fixed seed"};
  std::string mode = "crc";
  app.add_option("--mode", mode, "Frame check: crc or bcc (default crc)")
      ->check(CLI::IsMember({"crc", "bcc"}));
  app.add_option("--transactions", o.transactions, "Transactions to run (default 2000)")
      ->check(CLI::PositiveNumber);
  app.add_option("--seed", o.seed, "Seed of the random transactions and faults (default 1)");
  app.add_option("--timeout", o.timeoutUnits, "Reply time-out in 10 ms units, 1 to 1000 (default 5)")
      ->check(CLI::Range(1, 1000));
  app.add_option("--fault-scale", o.faultScale, "Factor on every fault rate, 0 or more (default 1)")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--quiet", o.quiet, "No progress lines");
  app.set_version_flag("--version", "qelsoak " QEL_VERSION_STRING, "Print the version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }
  o.crc = mode == "crc";
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (int status = ParseOptions(argc, argv, o); status >= 0) return status;
  // The driver reads its settings file from the working folder.
  hostkit::WorkFolder folder;
  std::string error;
  if (!folder.Create("qelsoak", hostkit::WorkFolder::Enter::kYes, error) ||
      !hostkit::WriteSettingsFile("", 1, kLocalStation, o.crc, error))
    Fail(error);

  df1sim::Config config;
  config.station = kSimStation;
  config.checksum = o.crc ? df1sim::Checksum::kCrc : df1sim::Checksum::kBcc;
  config.recordLimit = 8;
  // Faults on the reply as it goes on the wire, NAK, silence, and a delay
  // before the acknowledgement that is past the reply time-out two times in
  // three.
  const double s = o.faultScale;
  config.random.corrupt = 0.03 * s;
  config.random.drop = 0.02 * s;
  config.random.noise = 0.02 * s;
  config.random.nak = 0.01 * s;
  config.random.silence = 0.01 * s;
  config.random.delay = 0.02 * s;
  config.random.maxDelay = std::chrono::milliseconds(3 * 10 * o.timeoutUnits);
  config.random.seed = o.seed;

  std::unique_ptr<df1sim::Simulator> sim;
  std::string port;
  try {
    sim = std::make_unique<df1sim::Simulator>(config);
    port = sim->StartOnPty();
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  hostkit::Driver driver;
  if (!driver.Load(hostkit::DefaultDriverPath(), error)) Fail(error);
  const auto start = Clock::now();
  const SoakOutcome outcome = RunSoak(o, driver, *sim, port);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sim->Stop();

  const Tally& t = outcome.tally;
  const df1sim::Counters c = sim->Counters();
  std::printf("qelsoak: %s mode, seed %u, reply time-out %d ms, %.1f s\n", o.crc ? "CRC" : "BCC", o.seed,
              o.timeoutUnits * 10, seconds);
  std::printf("transactions       %" PRIu64 " (%.0f a second)\n", t.calls, t.calls / seconds);
  std::printf("frames received    %" PRIu64 " by the simulator, %" PRIu64 " replies sent\n", c.framesReceived,
              c.requestsServed);
  std::printf("faults injected    %" PRIu64 ":", c.FaultsTotal());
  for (size_t k = 1; k < df1sim::kFaultKinds; ++k) {
    const auto kind = static_cast<df1sim::FaultKind>(k);
    if (c.Faults(kind) != 0) std::printf(" %s %" PRIu64, df1sim::FaultName(kind), c.Faults(kind));
  }
  std::printf("\n");
  uint64_t totals[3] = {};
  std::printf("results            %-18s %9s %9s %9s\n", "", "0", "1", "2");
  for (int k = 0; k < kKinds; ++k) {
    std::printf("                   %-18s %9" PRIu64 " %9" PRIu64 " %9" PRIu64 "\n", kKindNames[k],
                t.results[k][0], t.results[k][1], t.results[k][2]);
    for (int r = 0; r < 3; ++r) totals[r] += t.results[k][r];
  }
  std::printf("                   %-18s %9" PRIu64 " %9" PRIu64 " %9" PRIu64 "\n", "all", totals[0],
              totals[1], totals[2]);
  std::printf("other result codes %" PRIu64 "\n", t.otherResults);
  const uint64_t silent = t.readsWrong + t.writesNotLanded + t.oracleMisses;
  std::printf("silent corruptions %" PRIu64 " (reads reported good with a value not in the table %" PRIu64
              ", writes reported good that did not land %" PRIu64 ", values no write explains %" PRIu64 ")\n",
              silent, t.readsWrong, t.writesNotLanded, t.oracleMisses);
  if (!o.crc) {
    // One damaged byte always changes an 8-bit sum, and a byte dropped or
    // added changes the length the reply check wants; an 8-bit sum misses
    // about one in 256 of the frames with more than one byte damaged.
    const uint64_t damaged = c.Faults(df1sim::FaultKind::kCorruptByte) +
                             c.Faults(df1sim::FaultKind::kDropByte) + c.Faults(df1sim::FaultKind::kNoise);
    std::printf("BCC                %.2e silent corruptions a transaction; %" PRIu64
                " reply frames damaged on the wire (one byte each)\n",
                static_cast<double>(silent) / static_cast<double>(t.calls), damaged);
  }
  for (const auto& e : t.examples) std::printf("                   %s\n", e.c_str());
  std::printf("recovery           %" PRIu64 " times the faults stopped, %" PRIu64
              " without a good next transaction\n",
              t.recoveries, t.recoveriesFailed);
  std::printf("call time          mean %.1f ms, longest %.0f ms, bound %.0f ms, %" PRIu64 " over it\n",
              t.totalCallMs / static_cast<double>(t.calls), t.maxCallMs, outcome.boundMs, t.overBound);

  const bool failed =
      t.otherResults != 0 || t.overBound != 0 || t.recoveriesFailed != 0 || (o.crc && silent != 0);
  std::printf("%s\n", failed ? "FAILED" : "ok");
  return failed ? 1 : 0;
}
