// qelgate's Modbus TCP and web faces measured: Modbus reads per second
// served from the cache with 1, 4 and 16 clients; a Modbus write's time
// against the controller's own transaction time on a paced line; the time
// from a value change in the controller to its event on the web page's
// stream (p50/p99) against the tag's `every`. Printed side by side, and
// written to OUT/qelgate_faces.csv.
//   qelgate_faces_bench --bin BUILD/bin --out DIR [--quick]
#include <arpa/inet.h>
#include <httplib.h>
#include <modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "df1sim/simulator.h"
#include "gateway.h"
#include "hostkit/library.h"
#include "log.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Folder holding the driver; made absolute in main before any gateway loads.
std::string gBinDir;
std::ofstream gCsv;

// One CSV row per figure, with the stream's default six significant digits.
void Put(const std::string& section, const std::string& name, double value, const std::string& unit) {
  gCsv << section << ',' << name << ',' << value << ',' << unit << '\n';
}

// Binds a loopback socket to port 0 and reads back the port the kernel picked, then closes the
// socket and returns it. Returns -1 if bind or getsockname fails.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// Makes a unique folder under /tmp, or returns "/tmp" itself if mkdtemp fails.
std::string TempFolder() {
  char pattern[] = "/tmp/qelgate-faces-bench-XXXXXX";
  return mkdtemp(pattern) ? pattern : "/tmp";
}

// Nearest rank with a rounded, capped index, on a copy; an empty input gives 0. For example, 40
// samples at p = 0.99 gives index 39.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// A paced df1sim controller in this process, on a pty.
struct Controller {
  std::unique_ptr<df1sim::Simulator> sim;
  std::string port;
  explicit Controller(int paceBaud) {
    df1sim::Config config;
    config.station = 1;
    config.checksum = df1sim::Checksum::kCrc;
    config.paceBaud = paceBaud;
    sim = std::make_unique<df1sim::Simulator>(config);
    port = sim->StartOnPty();
  }
};

// Loads and starts a gateway from the [gateway] table plus text, with a state folder of its own;
// ok reports success. The destructor stops the gateway and removes the folder, so every early
// return in a section cleans up, even after a failed start.
struct Running {
  std::string state = TempFolder();
  qelgate::Gateway gateway;
  bool ok = false;
  explicit Running(const std::string& text) {
    std::ostringstream errors;
    ok = gateway.Load("(bench)", "[gateway]\nname = \"bench\"\nstate_dir = \"" + state + "\"\n\n" + text,
                      hostkit::DriverPathIn(gBinDir), {}, errors) == qelgate::kExitOk &&
         gateway.Start(errors) == qelgate::kExitOk;
    if (!ok) std::printf("qelgate_faces_bench: %s", errors.str().c_str());
  }
  ~Running() {
    gateway.Stop();
    std::filesystem::remove_all(state);
  }
  // Polls the tag's quality every 20 ms until it is good or bound runs out.
  bool WaitGood(qelgate::TagId id, std::chrono::milliseconds bound = 10s) {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
      if (gateway.cache().State(id).quality == qelgate::Quality::kGood) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// One line with one controller at station 1 and CRC checksums; the caller appends its tags array.
std::string LineHead(const std::string& port, int baud) {
  return "[[line]]\nname = \"l1\"\nport = \"" + port + "\"\nbaud = " + std::to_string(baud) +
         "\nchecksum = \"crc\"\ntimeout = \"500ms\"\n\n[[line.controller]]\nname = \"c\"\nstation = 1\n";
}

void ModbusReads(bool quick) {
  std::printf("\n== Modbus TCP reads from the cache: 10 holding registers a request, clients on loopback\n");
  const int port = FreePort();
  std::string tags = "tags = [\n";
  for (int i = 0; i < 10; ++i)
    tags += "  { name = \"n" + std::to_string(i) + "\", address = \"N7:" + std::to_string(i) +
            "\", every = \"100ms\", modbus = { unit = 1, holding = " + std::to_string(i) + " } },\n";
  tags += "]\n";
  Running run("[modbus]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n\n" + LineHead("sim", 19200) +
              tags);
  // Waits for tag id 9, the last of the ten, to read good before any client starts.
  if (!run.ok || !run.WaitGood(9)) return;
  const auto duration = quick ? 1s : 3s;
  std::printf("%-10s %-14s %-16s %-18s %s\n", "clients", "requests", "requests/s", "vs 1 client", "p99 ms");
  double single = 0;
  for (int clients : {1, 4, 16}) {
    std::atomic<uint64_t> total{0}, failed{0};
    std::mutex mutex;
    std::vector<double> latencies;
    std::vector<std::thread> threads;
    // Clients connect first and then spin until go is set, so they all start reading at the same
    // moment.
    std::atomic<bool> go{false};
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&] {
        // Each thread uses its own libmodbus context. Counts go through atomics, and each thread's
        // latencies are merged under mutex only when it finishes.
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
        modbus_set_slave(ctx, 1);
        modbus_set_response_timeout(ctx, 2, 0);
        if (modbus_connect(ctx) != 0) {
          ++failed;
          modbus_free(ctx);
          return;
        }
        std::vector<double> mine;
        uint16_t r[10];
        while (!go) std::this_thread::yield();
        const auto end = Clock::now() + duration;
        while (Clock::now() < end) {
          const auto t0 = Clock::now();
          // Reads holding registers 0 to 9 of unit 1; the call succeeds only when all 10 registers
          // come back.
          if (modbus_read_registers(ctx, 0, 10, r) == 10) {
            ++total;
            mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          } else {
            ++failed;
          }
        }
        modbus_close(ctx);
        modbus_free(ctx);
        std::lock_guard<std::mutex> lock(mutex);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    const auto t0 = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    // Measured from setting go until the last client has finished, including each thread's close.
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double rate = static_cast<double>(total) / seconds;
    if (clients == 1) single = rate;
    std::printf("%-10d %-14llu %-16.0f %-18.2f %.3f%s\n", clients, static_cast<unsigned long long>(total),
                rate, single > 0 ? rate / single : 0, Percentile(latencies, 0.99),
                failed ? ("  (" + std::to_string(failed.load()) + " failed)").c_str() : "");
    Put("modbus_reads", "clients_" + std::to_string(clients) + "_per_s", rate, "1/s");
  }
}

// Times a Modbus function-6 write through the gateway, and the same kind of write handed straight
// to the cache, against the average time of one read round on a paced line.
void ModbusWrite(bool quick) {
  std::printf(
      "\n== Modbus write (function 6) against the controller's own transaction, df1sim paced at 19200 "
      "baud\n");
  Controller controller(19200);
  const int port = FreePort();
  // One tag polled once a second: the line is idle most of the time, as a
  // write usually finds it; its round is one read transaction.
  Running run("[modbus]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n\n" +
              LineHead(controller.port, 19200) +
              "tags = [ { name = \"w\", address = \"N7:5\", every = \"1s\", writable = true, modbus = { unit "
              "= 1, holding = 5 } } ]\n");
  // Tag id 0 is the only tag, "w".
  if (!run.ok || !run.WaitGood(0)) return;
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_set_slave(ctx, 1);
  modbus_set_response_timeout(ctx, 5, 0);
  // A failed connect ends the section; Running's destructor still stops the gateway.
  if (modbus_connect(ctx) != 0) return;
  std::mt19937 random(1);
  std::vector<double> modbusMs, cacheMs;
  const int n = quick ? 15 : 40;
  for (int i = 0; i < n; ++i) {
    // Random pauses of 20 to 99 ms, from a fixed seed, so that writes fall at varying points
    // between polls.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 80));
    auto t0 = Clock::now();
    // libmodbus returns 1 when the single register was written; failed writes are left out of the
    // figures.
    if (modbus_write_register(ctx, 5, static_cast<uint16_t>(i)) == 1)
      modbusMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 80));
    t0 = Clock::now();
    // Values 1000 + i differ from the Modbus values i, so successive writes never repeat the
    // previous value.
    if (run.gateway.cache().Write(0, qelgate::Value(int32_t{1000 + i}), 5000ms).ok())
      cacheMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  modbus_close(ctx);
  modbus_free(ctx);
  const auto group = run.gateway.cache().Line(0).groups.at(0);
  const double transaction = group.averageRoundMs;  // one read transaction of one word
  // The two medians; the p99 figures are computed in the table below.
  const double modbus = Percentile(modbusMs, 0.5), direct = Percentile(cacheMs, 0.5);
  std::printf("%-34s %-12s %-12s %s\n", "", "median ms", "p99 ms", "count");
  std::printf("%-34s %-12.2f %-12.2f %zu\n", "Modbus write, client's round trip", modbus,
              Percentile(modbusMs, 0.99), modbusMs.size());
  std::printf("%-34s %-12.2f %-12.2f %zu\n", "the same write handed to the line", direct,
              Percentile(cacheMs, 0.99), cacheMs.size());
  std::printf("%-34s %-12.2f %-12s %llu rounds\n", "one read transaction of the word", transaction, "",
              static_cast<unsigned long long>(group.rounds));
  std::printf(
      "ratio Modbus write / line's write: %.2f;  Modbus write / one transaction: %.2f (expected <= 1.2)\n",
      direct > 0 ? modbus / direct : 0, transaction > 0 ? modbus / transaction : 0);
  Put("modbus_write", "modbus_ms", modbus, "ms");
  Put("modbus_write", "line_write_ms", direct, "ms");
  Put("modbus_write", "transaction_ms", transaction, "ms");
}

// Streams /api/events on a thread while the main thread changes one word every 300 to 499 ms. It
// then pairs each change with the first event that carries its value.
void WebLatency(bool quick) {
  std::printf(
      "\n== web: a value changed in df1sim -> its event on /api/events, tag every 250ms, 19200 baud\n");
  Controller controller(19200);
  const int port = FreePort();
  Running run("[web]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n\n" +
              LineHead(controller.port, 19200) +
              "tags = [ { name = \"v\", address = \"N7:9\", every = \"250ms\" } ]\n");
  if (!run.ok || !run.WaitGood(0)) return;
  std::mutex mutex;
  std::vector<std::pair<int, Clock::time_point>> seen;  // value, arrival
  std::atomic<bool> stop{false};
  // Splits the stream on blank lines, which end each server-sent event, and keeps only events that
  // begin "event: tag". It reads the integer after "\"value\":" with atoi, so {"value":1005,…}
  // gives 1005. Returning false ends the request, but stop is checked only when data arrives.
  std::thread follower([&] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5, 0);
    std::string buffer;
    client.Get("/api/events", [&](const char* data, size_t n) {
      const auto now = Clock::now();
      buffer.append(data, n);
      size_t end;
      while ((end = buffer.find("\n\n")) != std::string::npos) {
        const std::string event = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        if (event.rfind("event: tag\n", 0) != 0) continue;
        const size_t at = event.find("\"value\":");
        if (at == std::string::npos) continue;
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(std::atoi(event.c_str() + at + 8), now);
      }
      return !stop;
    });
  });
  // Half a second for the stream to connect before the first change.
  std::this_thread::sleep_for(500ms);
  std::mt19937 random(2);
  const int n = quick ? 15 : 50;
  std::vector<std::pair<int, Clock::time_point>> changes;
  for (int i = 1; i <= n; ++i) {
    const int value = 1000 + i;
    // The change time is recorded before SetWord, so the write itself is counted in the latency.
    changes.emplace_back(value, Clock::now());
    controller.sim->SetWord("N7:9", static_cast<uint16_t>(value));
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 200));
  }
  // One more second lets the last changes be polled and streamed.
  std::this_thread::sleep_for(1s);
  stop = true;
  follower.join();
  std::vector<double> latency;
  int missed = 0;
  // A value with no matching event counts as missed rather than as a latency sample.
  for (const auto& [value, at] : changes) {
    bool found = false;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [v, arrival] : seen)
      if (v == value) {
        latency.push_back(std::chrono::duration<double, std::milli>(arrival - at).count());
        found = true;
        break;
      }
    if (!found) ++missed;
  }
  const double round = run.gateway.cache().Line(0).groups.at(0).averageRoundMs;
  const double p50 = Percentile(latency, 0.5), p99 = Percentile(latency, 0.99);
  std::printf("%-10s %-10s %-10s %-12s %-14s %s\n", "changes", "p50 ms", "p99 ms", "every ms", "p99 / every",
              "missed");
  // every is fixed at 250 ms here, matching the tag definition above.
  std::printf("%-10zu %-10.1f %-10.1f %-12d %-14.2f %d\n", latency.size(), p50, p99, 250, p99 / 250.0,
              missed);
  std::printf(
      "(a change waits for the next poll, up to `every`, then one read transaction of %.1f ms; "
      "bound every + round = %.0f ms)\n",
      round, 250 + round);
  Put("web_latency", "p50_ms", p50, "ms");
  Put("web_latency", "p99_ms", p99, "ms");
  Put("web_latency", "p99_over_every", p99 / 250.0, "ratio");
}

}  // namespace

int main(int argc, char** argv) {
  // Results go to the current folder unless --out is given.
  std::string out = ".";
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bin" && i + 1 < argc)
      gBinDir = argv[++i];
    else if (arg == "--out" && i + 1 < argc)
      out = argv[++i];
    else if (arg == "--quick")
      quick = true;
    else {
      std::fprintf(stderr, "usage: qelgate_faces_bench --bin BUILD/bin --out DIR [--quick]\n");
      return 2;
    }
  }
  if (gBinDir.empty()) {
    std::fprintf(stderr, "qelgate_faces_bench: --bin is needed (the folder with the driver)\n");
    return 2;
  }
  // A write to a socket the peer has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // The gateway enters its state folder: the driver's folder must not be relative.
  gBinDir = std::filesystem::absolute(gBinDir).string();
  std::filesystem::create_directories(out);
  // The CSV path is built from out as given, so a relative out is relative to the start folder.
  gCsv.open(out + "/qelgate_faces.csv");
  gCsv << "section,name,value,unit\n";
  std::printf("qelgate faces bench%s\n", quick ? " (quick)" : "");
  ModbusReads(quick);
  ModbusWrite(quick);
  WebLatency(quick);
  return 0;
}
