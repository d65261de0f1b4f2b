// What the frame monitor's relay costs: the driver reads from df1sim on a
// line paced at 19200 baud, once with the port handed to it directly and once
// through the monitor (device -> relay thread -> pseudo-terminal -> driver),
// in alternating blocks, and the line efficiency (wire-time bound / median
// time of a call) of both is printed side by side with their ratio.
//
//   qelbench_relay --bin build/release/bin [--reps N] [--baud B] [--no-realtime]
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hostkit/driver.h"
#include "hostkit/library.h"
#include "hostkit/line_monitor.h"
#include "hostkit/settings_file.h"
#include "hostkit/work_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Kind {
  const char* name;
  int32_t opcode;
  const char* address;
  int32_t count;
  size_t requestBytes, replyBytes;  // message bytes
};
const Kind kKinds[] = {
    {"read1", QEL_OP_READ_VALUE, "01N007000", 1, 16, 8},
    {"read116", QEL_OP_READ_BLOCK, "01N007000", 116, 16, 6 + 232},
};

// Request frame, its DLE ACK, reply frame, its DLE ACK; BCC, no DLE in the data.
double BoundMs(const Kind& k, int baud) {
  const size_t bytes = (k.requestBytes + 5) + 2 + (k.replyBytes + 5) + 2;
  return static_cast<double>(bytes) * 10.0 * 1000.0 / baud;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// df1sim as a process of its own, paced, on a pseudo-terminal.
class Simulator {
 public:
  bool Start(const std::string& bin, int baud) {
    int out[2];
    if (pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      const std::string program = bin + "/df1sim";
      const std::string b = std::to_string(baud);
      execl(program.c_str(), program.c_str(), "--pty", "--pace", "--baud", b.c_str(), "--turnaround", "0",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    file_ = fdopen(out[0], "r");
    char line[64] = {};
    if (!file_ || !std::fgets(line, sizeof line, file_)) return false;
    port_ = std::string(line).substr(0, std::strcspn(line, "\n"));
    return port_.rfind("pts/", 0) == 0;
  }
  ~Simulator() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (file_) std::fclose(file_);
  }
  const std::string& port() const { return port_; }

 private:
  pid_t pid_ = -1;
  FILE* file_ = nullptr;
  std::string port_;
};

// Times `reps` calls of one kind on a connection opened on `port`, after one
// that is not counted (each call pays for the DLE ACK of the one before, as
// on a busy line, which is what the bound counts).
bool Measure(const hostkit::Driver& driver, const std::string& port, int baud, const Kind& kind, int reps,
             std::vector<double>& ms) {
  hostkit::Connection conn(driver);
  std::string error;
  if (!conn.Allocate(error)) return false;
  hostkit::LineSettings line;
  line.port = port;
  line.baudRate = static_cast<uint16_t>(baud);
  line.replyTimeout = 100;
  if (conn.Open(line) != QEL_OK) return false;
  ItemAddress address{};
  if (driver.Parse(kind.address, 0, address) != QEL_OK) return false;
  std::vector<uint32_t> buffer(256, 0);
  for (int i = 0; i <= reps; ++i) {
    const auto t0 = Clock::now();
    if (conn.Transfer(kind.opcode, address, 0, kind.count, buffer.data()) != QEL_OK) return false;
    if (i > 0) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  conn.Close();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = QEL_BIN_DIR;
  int reps = 20, rounds = 6, baud = 19200;
  bool realtime = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bin" && i + 1 < argc)
      bin = argv[++i];
    else if (a == "--reps" && i + 1 < argc)
      reps = std::max(1, std::atoi(argv[++i]));
    else if (a == "--baud" && i + 1 < argc)
      baud = std::atoi(argv[++i]);
    else if (a == "--no-realtime")
      realtime = false;
    else {
      std::fprintf(stderr, "usage: qelbench_relay [--bin DIR] [--reps N] [--baud B] [--no-realtime]\n");
      return 3;
    }
  }
  hostkit::Driver driver;
  std::string error;
  if (!driver.Load(hostkit::DriverPathIn(bin), error)) {
    std::fprintf(stderr, "qelbench_relay: %s\n", error.c_str());
    return 4;
  }
  hostkit::WorkFolder work;
  if (!work.Create("qelbench-relay", hostkit::WorkFolder::Enter::kYes, error) ||
      !hostkit::WriteSettingsFile("", 1, 0, false, error)) {
    std::fprintf(stderr, "qelbench_relay: %s\n", error.c_str());
    return 4;
  }
  // Under SCHED_FIFO when allowed (df1sim and the relay thread inherit it):
  // on a busy machine the normal scheduler wakes each side late by more than a
  // byte time.
  bool raised = false;
  if (realtime) {
    sched_param p{};
    p.sched_priority = 10;
    raised = sched_setscheduler(0, SCHED_FIFO, &p) == 0;
  }
  Simulator sim;
  if (!sim.Start(bin, baud)) {
    std::fprintf(stderr, "qelbench_relay: df1sim did not start from %s\n", bin.c_str());
    return 4;
  }
  std::printf("relay cost: df1sim paced at %d baud, BCC, %d rounds of %d calls each way%s\n", baud, rounds,
              reps, raised ? ", SCHED_FIFO" : ", normal scheduler");
  std::printf("%-8s %9s %11s %11s %9s %9s %14s\n", "kind", "bound ms", "direct ms", "relay ms", "eff dir",
              "eff rel", "relay / direct");
  bool ok = true;
  for (const Kind& kind : kKinds) {
    std::vector<double> direct, relayed;
    for (int r = 0; r < rounds && ok; ++r) {
      // Alternating which goes first, so a drift of the machine hits both.
      for (int side = 0; side < 2 && ok; ++side) {
        if ((side ^ (r & 1)) == 0) {
          ok = Measure(driver, sim.port(), baud, kind, reps, direct);
        } else {
          hostkit::MonitorSettings settings;
          settings.devicePath = "/dev/" + sim.port();
          settings.line.baud = baud;
          auto monitor = hostkit::StartLineMonitor(settings, error);
          ok = monitor && Measure(driver, monitor->driverPortName(), baud, kind, reps, relayed);
        }
      }
    }
    if (!ok) {
      std::fprintf(stderr, "qelbench_relay: a %s call failed%s%s\n", kind.name, error.empty() ? "" : ": ",
                   error.c_str());
      return 4;
    }
    const double bound = BoundMs(kind, baud), d = Median(direct), m = Median(relayed);
    std::printf("%-8s %9.2f %11.2f %11.2f %9.3f %9.3f %14.3f\n", kind.name, bound, d, m, bound / d, bound / m,
                (bound / m) / (bound / d));
  }
  std::printf(
      "relay / direct is the relay's line efficiency over the direct one (1.000: no cost; 0.980: 2%% "
      "lower).\n");
  return 0;
}
