// qelgate benchmarks: the gateway's poll efficiency against its plan's
// wire-time bound on a paced line, the latency from a value change in the
// controller to its MQTT message, and the scale of 1 to 8 lines in one
// gateway. Figures printed side by side, and written to OUT/qelgate.csv.
//   qelgate_bench --bin BUILD/bin --out DIR [--quick] [--only efficiency,latency,scale,tags2000]
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "df1sim/simulator.h"
#include "gateway.h"
#include "hostkit/poll_driver.h"
#include "log.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string gBinDir;
std::ofstream gCsv;

// Writes one CSV row of section, name, value and unit; the value goes through the stream's default
// formatting, so it keeps six significant digits.
void Put(const std::string& section, const std::string& name, double value, const std::string& unit) {
  gCsv << section << ',' << name << ',' << value << ',' << unit << '\n';
}

// Runs args[0] with args as its argv in a child process and returns the child's pid without
// waiting for it. The argv pointers point into args, which stays alive in the child until execv
// replaces the process. Stdout goes to outFd when outFd is 0 or more, and to /dev/null otherwise.
// Stderr always goes to /dev/null.
pid_t Spawn(const std::vector<std::string>& args, int outFd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // outFd is copied onto stdout before /dev/null is opened, so the descriptor that open returns
    // cannot replace it.
    if (outFd >= 0) dup2(outFd, 1);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 2);
    if (outFd < 0) dup2(null, 1);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit leaves the parent's stdio buffers and atexit handlers
    // untouched, so data buffered in the parent, such as gCsv rows, is not written a second time
    // by the child.
    _exit(127);
  }
  return pid;
}

// Sends SIGTERM, then checks up to 500 times at 10 ms intervals (about 5 s) whether the child has
// exited, and falls back to SIGKILL and a blocking wait. A pid of 0 or less returns at once,
// because kill on -1 or 0 would signal a whole group of processes.
void StopChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// df1sim in its own process on a pty, so its work never counts as the gateway's.
struct SimProcess {
  // -1 until Start runs; the destructor passes it to StopChild, which ignores -1.
  pid_t pid = -1;
  std::string port;
  // Starts df1sim with --pty plus args and takes the first line it prints on stdout as the pty's
  // path. The pipe is close-on-exec, so the read end is not inherited. The write end survives as
  // the child's stdout through dup2. The parent closes its own copy of the write end, so read
  // returns 0 once the child exits.
  bool Start(const std::vector<std::string>& args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    std::vector<std::string> all{gBinDir + "/df1sim", "--pty"};
    all.insert(all.end(), args.begin(), args.end());
    pid = Spawn(all, out[1]);
    close(out[1]);
    std::string line;
    const auto deadline = Clock::now() + 10s;
    // Polls in 100 ms steps so that the 10 s deadline is checked even when df1sim prints nothing.
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[128];
      const ssize_t got = read(out[0], buf, sizeof buf);
      // End of file or a read error stops the wait; the newline check below then fails.
      if (got <= 0) break;
      line.append(buf, static_cast<size_t>(got));
    }
    close(out[0]);
    // With no complete line, Start fails, but pid is still set, so the destructor stops the child.
    if (line.find('\n') == std::string::npos) return false;
    // Only the text before the first newline is the port; anything read past it is dropped.
    port = line.substr(0, line.find('\n'));
    return true;
  }
  ~SimProcess() { StopChild(pid); }
};

// A mosquitto broker in its own process, listening on loopback, with its config file in a fresh
// temporary folder that is removed on destruction.
struct Broker {
  pid_t pid = -1;
  int port = 0;
  std::string folder;
  bool Start() {
    folder = hostkit_folder();
    // The port is taken from the pid, in the range 20000 to 39999, and is not checked for being
    // free. For example, pid 123456 gives 20000 + 3456 = 23456.
    port = 20000 + static_cast<int>(getpid() % 20000);
    const std::string config = folder + "/mosquitto.conf";
    std::ofstream(config) << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    pid = Spawn({"/usr/sbin/mosquitto", "-c", config}, -1);
    // Waits a fixed 300 ms, then counts the broker as started if the process is still running;
    // waitpid with WNOHANG returns 0 while it runs. Whether the port accepts connections is not
    // checked.
    std::this_thread::sleep_for(300ms);
    return waitpid(pid, nullptr, WNOHANG) == 0;
  }
  // Creates a uniquely named folder under /tmp and returns its path, or "/tmp" itself if mkdtemp
  // fails.
  static std::string hostkit_folder() {
    char pattern[] = "/tmp/qelgate-bench-XXXXXX";
    return mkdtemp(pattern) ? pattern : "/tmp";
  }
  ~Broker() {
    StopChild(pid);
    std::filesystem::remove_all(folder);
  }
};

// Builds the [gateway] table, and the [mqtt] table with topic prefix "bench" only when mqttUrl is
// not empty. Values are pasted between quotes without escaping, so they must not contain quote
// characters.
std::string Head(const std::string& state, const std::string& mqttUrl) {
  std::string text = "[gateway]\nname = \"bench\"\nstate_dir = \"" + state + "\"\n\n";
  if (!mqttUrl.empty()) text += "[mqtt]\nurl = \"" + mqttUrl + "\"\nprefix = \"bench\"\n\n";
  return text;
}

// Builds one [[line]] table with CRC checksums, a 500 ms timeout and a single controller at
// station 1. tags is pasted as the body of the tags array, so each entry must end in ",\n".
std::string Line(const std::string& name, const std::string& port, const std::string& controller,
                 const std::string& tags, int baud = 19200) {
  return "[[line]]\nname = \"" + name + "\"\nport = \"" + port + "\"\nbaud = " + std::to_string(baud) +
         "\nchecksum = \"crc\"\ntimeout = \"500ms\"\n\n[[line.controller]]\nname = \"" + controller +
         "\"\nstation = 1\ntags = [\n" + tags + "]\n\n";
}

// The 300-tag set: 150 words, 60 floats, 80 bits, 10 timer accumulators.
std::string Tags300(const std::string& every) {
  std::string tags;
  auto add = [&](const std::string& name, const std::string& address) {
    tags += "  { name = \"" + name + "\", address = \"" + address + "\", every = \"" + every + "\" },\n";
  };
  for (int i = 0; i < 150; ++i) add("n" + std::to_string(i), "N7:" + std::to_string(i));
  for (int i = 0; i < 60; ++i) add("f" + std::to_string(i), "F8:" + std::to_string(i));
  // Bits are packed 16 to a word: for example, i = 37 becomes B3:2/5. The 80 bits therefore span
  // words 0 to 4.
  for (int i = 0; i < 80; ++i)
    add("b" + std::to_string(i), "B3:" + std::to_string(i / 16) + "/" + std::to_string(i % 16));
  for (int i = 0; i < 10; ++i) add("t" + std::to_string(i), "T4:" + std::to_string(i) + ".ACC");
  return tags;
}

// Start runs only if Load succeeds. On either failure, the collected error text is printed as it
// stands, with no newline added, and false is returned.
bool Load(qelgate::Gateway& gateway, const std::string& text) {
  std::ostringstream errors;
  if (gateway.Load("(bench)", text, hostkit::DriverPathIn(gBinDir), {}, errors) != qelgate::kExitOk ||
      gateway.Start(errors) != qelgate::kExitOk) {
    std::printf("qelgate_bench: %s", errors.str().c_str());
    return false;
  }
  return true;
}

// Measures one 300-tag rate group on a df1sim process paced at 19200 baud. It compares the
// gateway's average round with the plan's wire-time bound and estimate, and with the median round
// of the same plan run directly on a connection.
void Efficiency(bool quick) {
  std::printf(
      "\n== efficiency: 300 tags, one rate group polled back to back, df1sim paced at 19200 baud, CRC\n");
  SimProcess sim;
  if (!sim.Start({"--pace", "--baud", "19200", "--checksum", "crc", "--station", "1"})) {
    std::printf("qelgate_bench: df1sim did not start\n");
    return;
  }
  // Only the helper for making a temporary folder is borrowed here; no broker is started.
  const std::string state = Broker::hostkit_folder();
  qelgate::Gateway gateway;
  // With every set to 10 ms, the group's rounds take longer than its period, so rounds run back to
  // back.
  if (!Load(gateway, Head(state, "") + Line("l1", sim.port, "c", Tags300("10ms")))) return;
  // The 20 s or 40 s deadline caps the wait. If it passes first, the figures come from the last
  // snapshot, taken after fewer rounds than wanted.
  const uint64_t wanted = quick ? 5 : 20;
  const auto deadline = Clock::now() + (quick ? 20s : 40s);
  qelgate::RateGroupStats group;
  while (Clock::now() < deadline) {
    group = gateway.cache().Line(0).groups.at(0);
    if (group.rounds >= wanted) break;
    std::this_thread::sleep_for(50ms);
  }
  // Line stats are copied before Stop, for the failure count printed below.
  const auto line = gateway.cache().Line(0);
  gateway.Stop();
  // The same plan run bare, straight on a connection (no gateway around it),
  // on the same simulator: what the driver and the runner alone take.
  double bareMs = 0;
  {
    // The plan is read from the stopped gateway; the gateway object lives to the end of the
    // function, so the reference stays valid in this block.
    const qelgate::GroupPlan& plan = gateway.lines().at(0)->groups().at(0).plan;
    hostkit::Connection conn(gateway.driver());
    std::string error;
    hostkit::LineSettings settings;
    settings.port = sim.port;
    settings.baudRate = 19200;
    settings.replyTimeout = 50;
    settings.connection = 1;  // the settings file the gateway wrote (CRC) is in the working folder
    if (conn.Allocate(error) && conn.Open(settings) == QEL_OK) {
      hostkit::RunnerOptions options;
      options.line = qelgate::LineModelFor(gateway.config().lines.at(0));
      hostkit::PollRunner runner(plan.items, plan.plan, hostkit::ConnectionTransfer(conn), options);
      // The first round is run untimed, as a warm-up.
      runner.RunRound();
      std::vector<double> rounds;
      for (uint64_t i = 0; i < wanted; ++i) {
        const auto start = Clock::now();
        runner.RunRound();
        rounds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      std::sort(rounds.begin(), rounds.end());
      // Takes the upper of the two middle values: index 10 of 20 rounds, or index 2 of 5. If the
      // connection cannot be allocated or opened, bareMs stays 0 and the gateway/bare ratio prints
      // as 0.
      bareMs = rounds[rounds.size() / 2];
      conn.Close();
    }
  }
  std::filesystem::remove_all(state);
  std::printf("%-6s %-7s %-12s %-14s %-14s %-12s %-16s %s\n", "tags", "reads", "bound ms", "estimate ms",
              "measured ms", "efficiency", "vs estimate", "failures");
  const double measured = group.averageRoundMs;
  // For example, a 400 ms bound against a 500 ms measured round gives 0.8. A zero measured round,
  // meaning no rounds were recorded, gives 0 instead of a division by zero.
  const double efficiency = measured > 0 ? group.planWireMs / measured : 0;
  const double versusEstimate = measured > 0 ? group.planEstimateMs / measured : 0;
  std::printf("%-6zu %-7zu %-12.1f %-14.1f %-14.1f %-12.3f %-16.3f %llu\n", group.tags, group.reads,
              group.planWireMs, group.planEstimateMs, measured, efficiency, versusEstimate,
              static_cast<unsigned long long>(line.failures));
  std::printf(
      "(bound: the plan's bytes on the wire for one round at 19200 baud; estimate: the planner's, with a "
      "turnaround per transaction; efficiency = bound / measured round, averaged over %llu rounds)\n",
      static_cast<unsigned long long>(group.rounds));
  Put("efficiency", "bound_ms", group.planWireMs, "ms");
  Put("efficiency", "measured_ms", measured, "ms");
  std::printf(
      "same plan run bare on a connection (no gateway): %.1f ms a round (median of %llu); gateway / bare "
      "= %.3f\n",
      bareMs, static_cast<unsigned long long>(wanted), bareMs > 0 ? measured / bareMs : 0);
  Put("efficiency", "bare_runner_ms", bareMs, "ms");
  Put("efficiency", "estimate_ms", group.planEstimateMs, "ms");
  Put("efficiency", "efficiency", efficiency, "ratio");
}

// A subscriber that notes when each value of one topic arrived.
struct Watcher {
  // Guards seen and pairs with arrived; the mosquitto network thread writes while the benchmark
  // thread waits.
  std::mutex mutex;
  std::condition_variable arrived;
  // Every integer value received, with its arrival time; it is never cleared, so a later wait also
  // sees earlier arrivals.
  std::vector<std::pair<int, Clock::time_point>> seen;
  struct mosquitto* mosq = nullptr;
  // Set by the SUBACK callback on the network thread and polled by Start on the caller's thread.
  std::atomic<bool> subscribed{false};
  std::string topic;

  // Registers callbacks that receive this object as userdata, connects, and starts mosquitto's
  // network thread. It then waits up to 200 × 10 ms for the subscription to be acknowledged.
  // Subscribing in the connect callback means a reconnect subscribes again.
  bool Start(int port, const std::string& t) {
    topic = t;
    mosquitto_lib_init();
    mosq = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(mosq, [](struct mosquitto* m, void* self, int) {
      mosquitto_subscribe(m, nullptr, static_cast<Watcher*>(self)->topic.c_str(), 0);
    });
    mosquitto_subscribe_callback_set(mosq, [](struct mosquitto*, void* self, int, int, const int*) {
      static_cast<Watcher*>(self)->subscribed = true;
    });
    mosquitto_message_callback_set(mosq, [](struct mosquitto*, void* self, const mosquitto_message* m) {
      auto* w = static_cast<Watcher*>(self);
      // The arrival time is taken before parsing and before taking the lock, so neither is counted
      // in the latency.
      const auto now = Clock::now();
      auto j = nlohmann::json::parse(std::string(static_cast<const char*>(m->payload), m->payloadlen),
                                     nullptr, false);
      // parse with exceptions off yields a discarded value on bad JSON. Such messages, and any
      // whose "value" is not an integer, are ignored.
      if (j.is_discarded() || !j["value"].is_number_integer()) return;
      std::lock_guard lock(w->mutex);
      w->seen.push_back({j["value"].get<int>(), now});
      w->arrived.notify_all();
    });
    if (mosquitto_connect(mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return false;
    mosquitto_loop_start(mosq);
    for (int i = 0; i < 200 && !subscribed; ++i) std::this_thread::sleep_for(10ms);
    return subscribed;
  }
  // Returns true as soon as value is in seen, including arrivals from before the call, and sets at
  // to the first matching arrival. The predicate is checked before any waiting, and again on each
  // notification.
  bool WaitFor(int value, Clock::time_point& at, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, timeout, [&] {
      for (const auto& [v, t] : seen)
        if (v == value) {
          at = t;
          return true;
        }
      return false;
    });
  }
  // Disconnects before stopping the network loop, then frees the client. Nothing is done if Start
  // never created one.
  ~Watcher() {
    if (!mosq) return;
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    mosquitto_destroy(mosq);
  }
};

// Nearest rank, with the index rounded and capped at the last element; an empty input gives 0. For
// example, 60 samples at p = 0.99 gives index 58 (58.41 + 0.5 truncated), and at p = 0.5 gives
// index 30. v is a copy, so sorting it leaves the caller's order alone.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

// For each of two periods, changes the watched word in an in-process paced simulator, then times
// how long the new value takes to reach an MQTT subscriber.
void Latency(bool quick) {
  std::printf("\n== latency: value changed in df1sim -> MQTT message at a subscriber (19200 baud, paced)\n");
  Broker broker;
  if (!broker.Start()) {
    std::printf("qelgate_bench: mosquitto did not start\n");
    return;
  }
  std::printf("%-10s %-8s %-12s %-10s %-10s %-22s %s\n", "every", "samples", "round ms", "p50 ms", "p99 ms",
              "every+round+20 ms", "p99 within");
  for (int everyMs : {250, 1000}) {
    df1sim::Config config;
    config.station = 1;
    config.checksum = df1sim::Checksum::kCrc;
    config.paceBaud = 19200;
    df1sim::Simulator sim(config);
    const std::string port = sim.StartOnPty();
    // The watched tag and nine more in its rate group, so a round has a real line time.
    std::string tags;
    const std::string every = std::to_string(everyMs) + "ms";
    tags += "  { name = \"watched\", address = \"N7:0\", every = \"" + every + "\" },\n";
    for (int i = 1; i < 10; ++i)
      tags += "  { name = \"x" + std::to_string(i) + "\", address = \"N7:" + std::to_string(10 + i) +
              "\", every = \"" + every + "\" },\n";
    const std::string state = Broker::hostkit_folder();
    qelgate::Gateway gateway;
    // A failed load ends the whole section; the Broker's destructor still stops mosquitto.
    if (!Load(gateway,
              Head(state, "mqtt://127.0.0.1:" + std::to_string(broker.port)) + Line("l1", port, "c", tags)))
      return;
    Watcher watcher;
    if (!watcher.Start(broker.port, "bench/c/watched")) {
      std::printf("qelgate_bench: subscriber did not connect\n");
      return;
    }
    // Waits two periods so that the initial value has been polled and published before the changes
    // start.
    std::this_thread::sleep_for(std::chrono::milliseconds(everyMs * 2));
    // A fixed seed makes the delays the same on each run.
    std::mt19937 random(7);
    std::vector<double> samples;
    const int count = quick ? (everyMs < 1000 ? 20 : 6) : (everyMs < 1000 ? 60 : 20);
    for (int i = 1; i <= count; ++i) {
      // A random delay in [0, every) lands each change at a different point in the poll cycle; at
      // 250 ms the delay is 0 to 249 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % static_cast<unsigned>(everyMs)));
      // Each iteration writes a new value (1001, 1002, and so on), so WaitFor cannot match an
      // earlier publication. The start time is taken after SetWord returns.
      sim.SetWord("N7:0", static_cast<uint16_t>(1000 + i));
      const auto changed = Clock::now();
      Clock::time_point at;
      // The timeout is 4 × every + 2 s, so 3000 ms at 250 ms. A timeout drops the sample without
      // counting it, so samples.size() can be below count.
      if (watcher.WaitFor(1000 + i, at, std::chrono::milliseconds(everyMs * 4 + 2000)))
        samples.push_back(std::chrono::duration<double, std::milli>(at - changed).count());
    }
    const auto group = gateway.cache().Line(0).groups.at(0);
    gateway.Stop();
    std::filesystem::remove_all(state);
    const double p50 = Percentile(samples, 0.5), p99 = Percentile(samples, 0.99);
    // For example, every = 250, an average round of 40 ms and 20 ms of slack give a limit of 310
    // ms.
    const double limit = everyMs + group.averageRoundMs + 20;
    std::printf("%-10s %-8zu %-12.1f %-10.1f %-10.1f %-22.1f %.2f\n", every.c_str(), samples.size(),
                group.averageRoundMs, p50, p99, limit, limit > 0 ? p99 / limit : 0);
    Put("latency", "p50_every_" + every, p50, "ms");
    Put("latency", "p99_every_" + every, p99, "ms");
    Put("latency", "p99_over_limit_every_" + every, limit > 0 ? p99 / limit : 0, "ratio");
  }
  std::printf("(p99 within: p99 / (every + measured round + 20 ms); at most 1 is the target)\n");
}

// Runs 1, 2, 4 and 8 lines side by side against unpaced df1sim processes and measures transactions
// per second, and this process's CPU time per transaction, over a fixed window.
void Scale(bool quick) {
  std::printf(
      "\n== scale: 1, 2, 4, 8 lines in one gateway, each its own pty and df1sim process (unpaced), "
      "20 tags a line polled back to back\n");
  std::printf("%-8s %-14s %-16s %-20s %s\n", "lines", "tx/s", "tx/s per line", "CPU us per tx", "failures");
  double base = 0;
  for (int lines : {1, 2, 4, 8}) {
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::string text;
    const std::string state = Broker::hostkit_folder();
    text = Head(state, "");
    bool ok = true;
    // Each line gets its own df1sim process. The loop stops after the first simulator that fails
    // to start.
    for (int l = 0; l < lines && ok; ++l) {
      sims.push_back(std::make_unique<SimProcess>());
      ok = sims.back()->Start({"--checksum", "crc", "--station", "1"});
      std::string tags;
      // Twenty words at N7:0, N7:3, … N7:57, each three apart, all polled every 10 ms at 57600
      // baud.
      for (int i = 0; i < 20; ++i)
        tags += "  { name = \"n" + std::to_string(i) + "\", address = \"N7:" + std::to_string(i * 3) +
                "\", every = \"10ms\" },\n";
      text += Line("l" + std::to_string(l), sims.back()->port, "c" + std::to_string(l), tags, 57600);
    }
    if (!ok) {
      std::printf("qelgate_bench: df1sim did not start\n");
      return;
    }
    qelgate::Gateway gateway;
    if (!Load(gateway, text)) return;
    // Half a second lets the lines open and the first rounds run before the window starts.
    std::this_thread::sleep_for(500ms);
    // Sums transactions and failures over all lines, so that the counts before and after the
    // window can be subtracted.
    auto total = [&] {
      uint64_t n = 0, f = 0;
      for (const auto& s : gateway.cache().Lines()) n += s.transactions, f += s.failures;
      return std::make_pair(n, f);
    };
    // User plus system CPU time of the whole process, in microseconds; it includes the benchmark's
    // own sleeping thread as well as the gateway's threads.
    auto cpu = [] {
      rusage u{};
      getrusage(RUSAGE_SELF, &u);
      return u.ru_utime.tv_sec * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_sec * 1e6 + u.ru_stime.tv_usec;
    };
    const auto [n0, f0] = total();
    const double c0 = cpu();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(quick ? 1500ms : 4s);
    const auto [n1, f1] = total();
    const double c1 = cpu();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    gateway.Stop();
    std::filesystem::remove_all(state);
    const double tx = static_cast<double>(n1 - n0) / seconds;
    // base comes from the 1-line run, which is always first. For example, 3000 tx/s on 2 lines
    // against 1600 on one prints x1.88.
    if (lines == 1) base = tx;
    // When no transactions occurred in the window, 0 is printed rather than dividing by zero.
    const double cpuPerTx = n1 > n0 ? (c1 - c0) / static_cast<double>(n1 - n0) : 0;
    std::printf("%-8d %-14.0f %-16.0f %-20.1f %llu   (x%.2f of one line)\n", lines, tx, tx / lines, cpuPerTx,
                static_cast<unsigned long long>(f1 - f0), base > 0 ? tx / base : 0);
    Put("scale", "tx_per_s_lines_" + std::to_string(lines), tx, "1/s");
    Put("scale", "cpu_us_per_tx_lines_" + std::to_string(lines), cpuPerTx, "us");
  }
  std::printf("(CPU: this process only, the gateway's threads; the simulators run in their own processes)\n");
}

// Counts the messages and distinct topics a subscriber receives.
struct Counter {
  // Subscriber counting every non-status message, and each distinct topic, under mutex, because
  // the network thread writes while Count reads.
  struct mosquitto* mosq = nullptr;
  std::mutex mutex;
  std::set<std::string> topics;
  uint64_t messages = 0;
  std::atomic<bool> subscribed{false};
  bool Start(int port) {
    mosquitto_lib_init();
    mosq = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(
        mosq, [](struct mosquitto* m, void*, int) { mosquitto_subscribe(m, nullptr, "bench/+/+", 0); });
    mosquitto_subscribe_callback_set(mosq, [](struct mosquitto*, void* self, int, int, const int*) {
      static_cast<Counter*>(self)->subscribed = true;
    });
    mosquitto_message_callback_set(mosq, [](struct mosquitto*, void* self, const mosquitto_message* m) {
      auto* c = static_cast<Counter*>(self);
      const std::string topic = m->topic;
      // Topics ending in "/status" are skipped, so only tag values are counted. The length check
      // keeps compare inside the string.
      if (topic.size() > 7 && topic.compare(topic.size() - 7, 7, "/status") == 0) return;
      std::lock_guard lock(c->mutex);
      ++c->messages;
      c->topics.insert(topic);
    });
    if (mosquitto_connect(mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return false;
    mosquitto_loop_start(mosq);
    for (int i = 0; i < 200 && !subscribed; ++i) std::this_thread::sleep_for(10ms);
    return subscribed;
  }
  std::pair<size_t, uint64_t> Count() {
    std::lock_guard lock(mutex);
    return {topics.size(), messages};
  }
  ~Counter() {
    if (!mosq) return;
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    mosquitto_destroy(mosq);
  }
};

// Eight in-process unpaced simulators with 250 words each feed one broker. The section times how
// long all 2000 tag topics take to appear, then counts messages per second while a thread changes
// every word once a second.
void Tags2000(bool quick) {
  std::printf(
      "\n== 2,000 tags on one broker: 8 lines x 250 words (df1sim unpaced, in this process), every 1 s, "
      "all values changing every second\n");
  Broker broker;
  if (!broker.Start()) {
    std::printf("qelgate_bench: mosquitto did not start\n");
    return;
  }
  Counter counter;
  if (!counter.Start(broker.port)) {
    std::printf("qelgate_bench: subscriber did not connect\n");
    return;
  }
  std::vector<std::unique_ptr<df1sim::Simulator>> sims;
  const std::string state = Broker::hostkit_folder();
  std::string text = Head(state, "mqtt://127.0.0.1:" + std::to_string(broker.port));
  for (int l = 0; l < 8; ++l) {
    df1sim::Config config;
    config.station = 1;
    config.checksum = df1sim::Checksum::kCrc;
    sims.push_back(std::make_unique<df1sim::Simulator>(config));
    const std::string port = sims.back()->StartOnPty();
    std::string tags;
    for (int i = 0; i < 250; ++i)
      tags += "  { name = \"n" + std::to_string(i) + "\", address = \"N7:" + std::to_string(i) +
              "\", every = \"1s\" },\n";
    text += Line("l" + std::to_string(l), port, "c" + std::to_string(l), tags, 57600);
  }
  // start is taken before Load, so the time until all topics are seen includes loading and
  // starting the gateway.
  const auto start = Clock::now();
  qelgate::Gateway gateway;
  if (!Load(gateway, text)) return;
  double allSeconds = -1;
  // Waits up to 30 s for 2000 distinct topics. allSeconds stays -1 if they never all arrive.
  while (Clock::now() - start < 30s) {
    if (counter.Count().first >= 2000) {
      allSeconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Every value moves once a second; count what reaches the subscriber.
  std::atomic<bool> moving{true};
  std::atomic<uint64_t> steps{0};
  // Each step writes the step number into words 0 to 249 of file 7 in every simulator, then sleeps
  // about 1 s in 10 ms pieces so that clearing moving stops it promptly. steps counts completed
  // steps for the window below.
  std::thread mover([&] {
    for (uint16_t step = 1; moving; ++step, ++steps) {
      for (auto& sim : sims)
        sim->WithTable([&](df1sim::DataTable& table) {
          for (int i = 0; i < 250; ++i) table.SetWord(7, i, 0, step);
        });
      for (int i = 0; i < 100 && moving; ++i) std::this_thread::sleep_for(10ms);
    }
  });
  // Lets the mover's first changes be polled and published before the window opens.
  std::this_thread::sleep_for(1500ms);
  const auto [t0, m0] = counter.Count();
  const uint64_t s0 = steps;
  const auto window = quick ? 3s : 6s;
  std::this_thread::sleep_for(window);
  const auto [t1, m1] = counter.Count();
  const uint64_t s1 = steps;
  moving = false;
  mover.join();
  uint64_t failures = 0, rounds = 0, late = 0;
  double roundMs = 0;
  for (const auto& s : gateway.cache().Lines()) {
    failures += s.failures;
    // Averages the mean round over the 8 lines by summing each group's average divided by 8.
    for (const auto& g : s.groups) rounds += g.rounds, late += g.lateRounds, roundMs += g.averageRoundMs / 8;
  }
  gateway.Stop();
  std::filesystem::remove_all(state);
  const double rate = static_cast<double>(m1 - m0) / std::chrono::duration<double>(window).count();
  // Value changes in the window: each step changes all 2000 words. For example, 6 steps in a 6 s
  // window gives 2000 changes per second.
  const double changes = static_cast<double>(s1 - s0) * 2000 / std::chrono::duration<double>(window).count();
  std::printf("%-18s %-18s %-12s %-12s %-16s %-14s %s\n", "tag topics seen", "all seen after s", "messages/s",
              "changes/s", "round ms (avg)", "late rounds", "failures");
  std::printf("%-18zu %-18.2f %-12.0f %-12.0f %-16.1f %-14llu %llu\n", t1, allSeconds, rate, changes, roundMs,
              static_cast<unsigned long long>(late), static_cast<unsigned long long>(failures));
  (void)rounds;
  (void)t0;
  Put("tags2000", "all_published_after_s", allSeconds, "s");
  Put("tags2000", "messages_per_s", rate, "1/s");
  Put("tags2000", "changes_per_s", changes, "1/s");
  std::printf(
      "(changes/s: values the simulators changed in the window; every change is polled, as changes come "
      "no faster than the 1 s poll)\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, only;
  bool quick = false;
  // Any unknown argument, or a flag missing its value, prints usage and exits with 2.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bin" && i + 1 < argc)
      gBinDir = argv[++i];
    else if (a == "--out" && i + 1 < argc)
      out = argv[++i];
    else if (a == "--only" && i + 1 < argc)
      only = argv[++i];
    else if (a == "--quick")
      quick = true;
    else {
      std::fprintf(
          stderr,
          "usage: qelgate_bench --bin DIR --out DIR [--quick] [--only efficiency,latency,scale,tags2000]\n");
      return 2;
    }
  }
  if (gBinDir.empty() || out.empty()) {
    std::fprintf(
        stderr,
        "usage: qelgate_bench --bin DIR --out DIR [--quick] [--only efficiency,latency,scale,tags2000]\n");
    return 2;
  }
  // df1sim and the driver are looked up under this folder, so it is made absolute first.
  gBinDir = std::filesystem::absolute(gBinDir).string();
  std::filesystem::create_directories(out);
  gCsv.open(std::filesystem::absolute(out).string() + "/qelgate.csv");
  gCsv << "section,name,value,unit\n";
  // With SIGPIPE ignored, a write to a closed socket or pipe fails with an error instead of ending
  // the benchmark.
  signal(SIGPIPE, SIG_IGN);
  qelgate::SetVerbose(false);
  // The gateway's own log lines would drown the tables.
  if (!std::getenv("QELGATE_BENCH_LOG")) std::freopen("/dev/null", "w", stderr);
  // --only is matched as a substring, so "latency,scale" runs those two sections; an empty --only
  // runs all four.
  auto wanted = [&](const char* name) { return only.empty() || only.find(name) != std::string::npos; };
  if (wanted("efficiency")) Efficiency(quick);
  if (wanted("latency")) Latency(quick);
  if (wanted("scale")) Scale(quick);
  if (wanted("tags2000")) Tags2000(quick);
  return 0;
}
