// The frame monitor's relay (device -> relay thread -> pseudo-terminal ->
// driver) against the port handed to the driver directly, on one paced
// df1sim line at 19200 baud, in alternating blocks: line efficiency of both
// and their ratio.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "hostkit/line_monitor.h"
#include "sections.h"

namespace qelbench {
namespace {

constexpr int kRelayBaud = 19200;
constexpr int kRounds = 6;

// `reps` calls of one kind on a connection opened on `port`, after one that
// is not counted (each counted call pays for the DLE ACK of the one before,
// as on a busy line, which is what the bound counts). False on any failure.
bool Series(Bench& bench, const std::string& port, const Kind& kind, int reps, std::vector<double>& ms) {
  Connection conn(bench.driver);
  if (!conn.Open(port, kRelayBaud, 100)) return false;
  Transaction t(bench.driver, kind);
  if (!t.Parse(conn.state())) return false;
  for (int i = 0; i <= reps; ++i) {
    const auto t0 = Clock::now();
    if (t.Run(conn.state()) != QEL_OK) return false;
    if (i > 0) ms.push_back(MsBetween(t0, Clock::now()));
  }
  conn.Close();
  return true;
}

}  // namespace

void RelayCost(Bench& bench, int reps) {
  std::printf("\n== Relay: the frame monitor between the driver and the line, df1sim paced at %d baud, BCC\n",
              kRelayBaud);
  std::printf(
      "   direct: the driver opens df1sim's port itself; relay: qelhost's monitor opens it and hands the\n"
      "   driver a pseudo-terminal. %d rounds of %d calls each way, alternating which goes first.\n"
      "   effic. = bound / median; relay/direct = relay effic. / direct effic. (0.980: 2%% lower)\n",
      kRounds, reps);
  std::printf("%-10s %9s %11s %11s %8s %8s %13s\n", "kind", "bound ms", "direct ms", "relay ms", "direct",
              "relay", "relay/direct");
  RealtimeSection realtime(bench);  // the relay thread inherits it
  SimProcess sim(bench);
  if (!sim.Start(PacedArgs(bench, kRelayBaud))) {
    std::printf("  df1sim did not start\n");
    return;
  }
  for (const Kind& kind : kKinds) {
    const std::string name = kind.name;
    if (name != "read1" && name != "read116" && name != "write1") continue;
    std::vector<double> direct, relayed;
    std::string error;
    bool ok = true;
    for (int r = 0; r < kRounds && ok; ++r) {
      for (int side = 0; side < 2 && ok; ++side) {
        if ((side ^ (r & 1)) == 0) {
          ok = Series(bench, sim.port(), kind, reps, direct);
        } else {
          hostkit::MonitorSettings settings;
          settings.devicePath = "/dev/" + sim.port();
          settings.line.baud = kRelayBaud;
          auto monitor = hostkit::StartLineMonitor(settings, error);
          ok = monitor && Series(bench, monitor->driverPortName(), kind, reps, relayed);
        }
      }
    }
    if (!ok) {
      std::printf("  %s failed%s%s\n", kind.name, error.empty() ? "" : ": ", error.c_str());
      continue;
    }
    const double bound = WireMs(WireBytes(kind.requestBytes, kind.replyBytes), kRelayBaud);
    const double d = Median(direct), m = Median(relayed);
    const double ratio = (bound / m) / (bound / d);
    std::printf("%-10s %9.2f %11.2f %11.2f %8.3f %8.3f %13.3f\n", kind.name, bound, d, m, bound / d,
                bound / m, ratio);
    bench.Put("relay", kind.name, std::to_string(kRelayBaud), "efficiency_direct", bound / d, "ratio");
    bench.Put("relay", kind.name, std::to_string(kRelayBaud), "efficiency_relay", bound / m, "ratio");
    bench.Put("relay", kind.name, std::to_string(kRelayBaud), "relay_over_direct", ratio, "ratio");
  }
}

}  // namespace qelbench
