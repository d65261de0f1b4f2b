// qelbench: how close the driver gets to the serial line's own limit, and
// what each transaction costs. The driver is called through QelMain exactly
// as a host calls it; the controller is the df1sim program in a process of
// its own, on a pseudo-terminal, so that its work never counts as the
// driver's.
//
//   qelbench --bin DIR --out DIR [--reps N] [--quick]
//
// DIR/df1sim must exist. Figures go to stdout as tables and to
// OUT/results.csv and OUT/results.json.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alloc_hook.h"
#include "df1/frame.h"
#include "hostkit/driver.h"
#include "hostkit/library.h"
#include "hostkit/settings_file.h"
#include "hostkit/work_folder.h"
#include "pccc/command_header.h"
#include "qel/abi.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFrameOverhead = 5;  // DLE STX, DLE ETX, BCC
constexpr size_t kAckBytes = 2;
constexpr double kAckPauseMs = 1.0;  // the pause before each acknowledgement

std::string gBinDir;
std::string gSelf;

double MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(at);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}
double Median(const std::vector<double>& v) { return Quantile(v, 0.5); }

double ThreadCpuUs() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The paced runs measure waits of a fraction of a millisecond; on a machine
// busy with other work, the wake-ups of df1sim and of the driver would be late
// by more than that. While a RealtimeSection lives, this thread, and the
// df1sim processes and threads it starts, run under SCHED_FIFO, when allowed.
// They sleep most of the time, so the rest of the machine hardly notices.
bool gRealtimeWanted = true;
int gRealtimeSections = 0, gRealtimeRefused = 0;

class RealtimeSection {
 public:
  RealtimeSection() {
    if (!gRealtimeWanted) return;
    sched_param p{};
    p.sched_priority = 10;
    raised_ = sched_setscheduler(0, SCHED_FIFO, &p) == 0;
    ++(raised_ ? gRealtimeSections : gRealtimeRefused);
  }
  ~RealtimeSection() {
    if (!raised_) return;
    sched_param p{};
    sched_setscheduler(0, SCHED_OTHER, &p);
  }
  RealtimeSection(const RealtimeSection&) = delete;
  RealtimeSection& operator=(const RealtimeSection&) = delete;

 private:
  bool raised_ = false;
};

// ---------------------------------------------------------------- figures

struct Figure {
  std::string section, name, param, metric;
  double value;
  std::string unit;
};
std::vector<Figure> gFigures;
std::vector<std::string> gNotes;

void Put(const std::string& section, const std::string& name, const std::string& param,
         const std::string& metric, double value, const std::string& unit) {
  gFigures.push_back({section, name, param, metric, value, unit});
}

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string Number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

bool WriteResults(const std::string& dir) {
  std::ofstream csv(dir + "/results.csv");
  csv << "section,name,param,metric,value,unit\n";
  for (const Figure& f : gFigures) {
    csv << f.section << ',' << f.name << ',' << f.param << ',' << f.metric << ',' << Number(f.value) << ','
        << f.unit << '\n';
  }
  std::ofstream json(dir + "/results.json");
  json << "{\n  \"figures\": [\n";
  for (size_t i = 0; i < gFigures.size(); ++i) {
    const Figure& f = gFigures[i];
    json << "    {\"section\": " << JsonText(f.section) << ", \"name\": " << JsonText(f.name)
         << ", \"param\": " << JsonText(f.param) << ", \"metric\": " << JsonText(f.metric)
         << ", \"value\": " << Number(f.value) << ", \"unit\": " << JsonText(f.unit) << "}"
         << (i + 1 < gFigures.size() ? "," : "") << "\n";
  }
  json << "  ],\n  \"notes\": [\n";
  for (size_t i = 0; i < gNotes.size(); ++i) {
    json << "    " << JsonText(gNotes[i]) << (i + 1 < gNotes.size() ? "," : "") << "\n";
  }
  json << "  ]\n}\n";
  return csv.good() && json.good();
}

// ------------------------------------------------ df1sim in its own process

class SimProcess {
 public:
  SimProcess() = default;
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  ~SimProcess() { Stop(); }

  // Starts "df1sim --pty ARGS" and reads the port name it prints first.
  bool Start(const std::vector<std::string>& args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    const std::string program = gBinDir + "/df1sim";
    std::vector<std::string> all = {program, "--pty"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(out[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[128];
      const ssize_t got = read(out[0], buf, sizeof buf);
      if (got <= 0) break;
      line.append(buf, static_cast<size_t>(got));
    }
    close(out[0]);
    const size_t end = line.find('\n');
    if (end == std::string::npos) {
      Stop();
      return false;
    }
    port_ = line.substr(0, end);
    return true;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }

  const std::string& port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::string port_;
};

// ------------------------------------------------------------ the driver

// Loaded from the --bin folder through the host kit, as every host loads it.
hostkit::Driver gDriver;

bool LoadDriver(const std::string& binDir) {
  std::string error;
  if (gDriver.Load(hostkit::DriverPathIn(binDir), error)) return true;
  std::fprintf(stderr, "qelbench: %s\n", error.c_str());
  return false;
}

int32_t Call(ConnState* conn, int32_t opcode, void* params, int32_t arg = 0) {
  return gDriver.Call(opcode, params, conn, arg);
}

// One connection of the driver, opened through operation 1 (the station
// settings file in the working folder gives station 0 and BCC).
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Open(const std::string& port, int baud, int32_t timeoutUnits) {
    std::string error;
    if (!conn_.Allocate(error)) {
      std::fprintf(stderr, "qelbench: %s\n", error.c_str());
      return false;
    }
    hostkit::LineSettings line;
    line.port = port;
    line.baudRate = static_cast<uint16_t>(baud);
    line.replyTimeout = timeoutUnits;
    line.connection = 1;
    return conn_.Open(line) == QEL_OK && conn_.state()->port != nullptr;
  }

  void Close() {
    if (conn_.isOpen()) conn_.Close();
  }

  ConnState* state() { return conn_.state(); }

 private:
  hostkit::Connection conn_{gDriver};
};

// ---------------------------------------------------------- transactions

struct Kind {
  const char* name;
  int32_t opcode;
  const char* address;
  int32_t dataType;
  int32_t count;
  size_t requestBytes;  // message bytes, header included
  size_t replyBytes;
  bool lineRate;  // one of the kinds of the line-rate table
};

constexpr char kStringWritten[] = "QELBENCH STRING 0123";  // 20 characters

const Kind kKinds[] = {
    {"read1", QEL_OP_READ_VALUE, "01N007000", 0, 1, 16, 8, true},
    {"read116", QEL_OP_READ_BLOCK, "01N007000", 0, 116, 16, 6 + 232, true},
    {"float58", QEL_OP_READ_BLOCK, "01F008000", QEL_TYPE_FLOAT, 58, 16, 6 + 232, true},
    {"write1", QEL_OP_WRITE_VALUE, "01N007200", 0, 1, 18, 6, true},
    {"bitwrite", QEL_OP_WRITE_VALUE, "01B00300005", QEL_TYPE_BIT, 1, 20, 6, true},
    {"stringread", QEL_OP_READ_VALUE, "01G009000", QEL_TYPE_STRING, 1, 15, 90, true},
    {"stringwrite", QEL_OP_WRITE_VALUE, "01G009001", QEL_TYPE_STRING, 1, 20 + 20, 6, true},
    {"write116", QEL_OP_WRITE_BLOCK, "01N007000", 0, 116, 16 + 232, 6, false},
};

// Every byte of the four transmissions: request frame, its acknowledgement,
// reply frame, its acknowledgement (BCC, no DLE among the data).
size_t WireBytes(size_t requestBytes, size_t replyBytes) {
  return requestBytes + kFrameOverhead + kAckBytes + replyBytes + kFrameOverhead + kAckBytes;
}
double WireMs(size_t bytes, int baud) { return static_cast<double>(bytes) * 10.0 * 1000.0 / baud; }

// The table the simulator starts with; no byte of the data is a DLE, so the
// frames are as long as WireBytes says.
std::string gConfigPath;
bool WriteSimConfig(const std::string& dir) {
  gConfigPath = dir + "/table.cfg";
  std::ofstream f(gConfigPath);
  f << "G9:0 = \"HELLO FROM THE LINE\"\n";
  for (int i = 0; i < 116; ++i) f << "N7:" << i << " = " << (0x2100 | (0x21 + i)) << "\n";
  float value = 1.5f;
  for (int i = 0; i < 58; ++i) {
    uint8_t bytes[4];
    do {
      value += 0.25f;
      std::memcpy(bytes, &value, 4);
    } while (std::count(bytes, bytes + 4, 0x10) != 0);
    f << "F8:" << i << " = " << value << "\n";
  }
  return f.good();
}

// A transaction ready to go: the address parsed once (operation 3), the
// host's value buffer filled for writes.
class Transaction {
 public:
  Transaction(const Kind& kind, int32_t count = 0) : kind_(kind), count_(count > 0 ? count : kind.count) {
    std::memset(values_, 0, sizeof values_);
    if (kind.dataType == QEL_TYPE_STRING && kind.opcode == QEL_OP_WRITE_VALUE) {
      std::memcpy(values_, kStringWritten, sizeof kStringWritten);
    } else if (kind.opcode == QEL_OP_WRITE_VALUE || kind.opcode == QEL_OP_WRITE_BLOCK) {
      for (size_t i = 0; i < sizeof values_ / 2; ++i) {
        values_[2 * i] = static_cast<uint8_t>(0x21 + i % 0x50);
        values_[2 * i + 1] = 0x02;
      }
    }
  }

  bool Parse(ConnState* conn) {
    ParseRequest parse{};
    parse.addressText = kind_.address;
    parse.dataType = kind_.dataType;
    parse.count = count_;
    if (Call(conn, QEL_OP_PARSE, &parse) != QEL_OK) return false;
    address_ = parse.address;
    return true;
  }

  int32_t Run(ConnState* conn) {
    ItemRequest item{};
    item.address = address_;
    item.dataType = kind_.dataType;
    item.count = count_;
    item.values = values_;
    return Call(conn, kind_.opcode, &item);
  }

  const Kind& kind() const { return kind_; }
  int32_t count() const { return count_; }
  const ItemAddress& address() const { return address_; }

 private:
  Kind kind_;
  int32_t count_;
  ItemAddress address_{};
  alignas(8) uint8_t values_[600];
};

// Outcome of a series: results other than 0, and attempts beyond one a call
// (the transaction counter advances once per attempt).
struct Tally {
  int calls = 0, failures = 0, retries = 0;
  void Add(int32_t result, uint16_t before, uint16_t after) {
    ++calls;
    if (result != QEL_OK) ++failures;
    retries += static_cast<uint16_t>(after - before) - 1;
  }
  std::string Text() const {
    if (failures == 0 && retries == 0) return "";
    char buf[96];
    std::snprintf(buf, sizeof buf, " [%d of %d failed, %d retries]", failures, calls, retries);
    return buf;
  }
};

double Timed(Transaction& t, ConnState* conn, Tally* tally) {
  const uint16_t before = conn->transaction;
  const auto t0 = Clock::now();
  const int32_t result = t.Run(conn);
  const auto t1 = Clock::now();
  tally->Add(result, before, conn->transaction);
  return MsBetween(t0, t1);
}

bool PrepareAll(std::vector<Transaction>& ts, ConnState* conn) {
  for (Transaction& t : ts) {
    if (!t.Parse(conn)) {
      std::printf("  address %s refused by operation 3\n", t.kind().address);
      return false;
    }
  }
  return true;
}

// A minimal host on the same kind of line, for reference: the request frame
// prebuilt, the answer taken in as large reads as the line gives, the same
// 1 ms pause and DLE ACK, nothing checked beyond the framing. What it
// achieves is what the simulator and this machine allow at the moment; the
// driver's distance from it is the driver's own loss.
class RawHost {
 public:
  ~RawHost() {
    if (fd_ >= 0) close(fd_);
  }

  bool Open(const std::string& port) {
    fd_ = open(("/dev/" + port).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return false;
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    return tcsetattr(fd_, TCSANOW, &t) == 0;
  }

  // Block reads and writes of words or floats (operations 5, 6, 7 and 10 on
  // plain items): the message as the driver builds it.
  static bool Supports(const Kind& k) { return k.dataType != QEL_TYPE_BIT && k.dataType != QEL_TYPE_STRING; }

  bool Run(const Kind& k, const ItemAddress& address) {
    ConnState conn{};
    ItemRequest item{};
    item.address = address;
    item.dataType = k.dataType;
    item.count = k.count;
    uint8_t message[300];
    qel::pccc::BuildCommandHeader(conn, item, message);
    const bool write = k.opcode == QEL_OP_WRITE_VALUE || k.opcode == QEL_OP_WRITE_BLOCK;
    const size_t size = static_cast<size_t>(k.count) * (address.fileType == 'F' ? 4 : 2);
    ++tns_;
    if ((tns_ & 0xFF) == 0x10 || (tns_ >> 8) == 0x10) ++tns_;  // keep the frame as long as counted
    message[qel::pccc::kCmd] = 0x0F;
    message[qel::pccc::kTnsLow] = static_cast<uint8_t>(tns_ & 0xFF);
    message[qel::pccc::kTnsHigh] = static_cast<uint8_t>(tns_ >> 8);
    message[qel::pccc::kFnc] = write ? 0xAA : 0xA2;
    message[qel::pccc::kByteSize] = static_cast<uint8_t>(size);
    size_t n = qel::pccc::kHeaderSize;
    if (write) {
      std::memset(message + n, 0x21, size);
      n += size;
    }
    uint8_t frame[qel::df1::MaxFrameSize(300)];
    const size_t length = qel::df1::BuildFrame(message, n, false, frame);
    if (!WriteAll(frame, length)) return false;
    // DLE ACK, DLE STX, the message up to DLE ETX, the BCC.
    enum { kAckPair, kStart, kData, kEscape, kCheck } state = kAckPair;
    int seen = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (true) {
      uint8_t buf[512];
      const ssize_t got = read(fd_, buf, sizeof buf);
      if (got <= 0) {
        if (got < 0 && errno != EAGAIN && errno != EINTR) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, static_cast<int>(left));
        continue;
      }
      bool done = false;
      for (ssize_t i = 0; i < got && !done; ++i) {
        const uint8_t b = buf[i];
        switch (state) {
          case kAckPair:
            if (++seen == 2) {
              state = kStart;
              seen = 0;
            }
            break;
          case kStart:
            if (++seen == 2) state = kData;
            break;
          case kData:
            if (b == qel::df1::kDle) state = kEscape;
            break;
          case kEscape:
            state = b == qel::df1::kEtx ? kCheck : kData;
            break;
          case kCheck:
            done = true;
            break;
        }
      }
      if (done) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    static constexpr uint8_t kAckOut[2] = {qel::df1::kDle, qel::df1::kAck};
    return WriteAll(kAckOut, 2);
  }

 private:
  bool WriteAll(const uint8_t* data, size_t n) {
    size_t done = 0;
    while (done < n) {
      const ssize_t w = write(fd_, data + done, n - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  int fd_ = -1;
  uint16_t tns_ = 0x2000;
};

std::vector<std::string> PacedArgs(int baud) {
  return {"--pace", "--baud", std::to_string(baud), "--turnaround", "0", "--config", gConfigPath};
}

// ------------------------------------------------------------- line rate

std::vector<int> gBauds = {9600, 19200, 38400, 57600};

// Measured calls run back to back in blocks, each block after one call of the
// same kind that is not counted: a call returns once its final DLE ACK is
// handed to the port, and that ACK still takes its two byte times on the line
// before the next request. Back to back, every counted call pays for the ACK
// of the one before, as on a line kept busy, which is what the bound counts.
constexpr int kBlock = 5;

template <class F>
void Block(std::vector<double>* ms, F&& call) {
  call();
  for (int b = 0; b < kBlock; ++b) {
    const auto t0 = Clock::now();
    if (call()) ms->push_back(MsBetween(t0, Clock::now()));
  }
}

// df1sim takes the first byte of a burst as arriving when it is read, and the
// host gets the last byte of the reply when it is written, so its line is
// two byte times a transaction faster than a real one: the least any host can
// take against it is the bound less those, plus the 1 ms pause.
double SimFloorMs(size_t bytes, int baud) { return WireMs(bytes - 2, baud) + kAckPauseMs; }

void LineRate(int reps) {
  const int rounds = std::max(1, reps / kBlock);
  std::printf(
      "\n== Line rate: df1sim paced both ways at the baud rate (10 bits a byte), turnaround 0, BCC\n");
  std::printf(
      "   bound: every byte of request, ACK, reply, ACK at the baud rate. median, p90: time of one "
      "QelMain\n");
  std::printf(
      "   call, %d calls back to back in blocks of %d. effic. = bound / median. ceiling = bound / (bound +\n",
      rounds * kBlock, kBlock);
  std::printf(
      "   1 ms pause before the host's ACK). loss = median - (bound - 2 byte times + 1 ms), the least "
      "df1sim's\n");
  std::printf(
      "   line allows. raw: a minimal host (bulk reads, same pause) on a second df1sim at the same time;\n");
  std::printf("   drv/raw = raw median / driver median\n");
  std::printf("%-12s %6s %6s %9s %9s %8s %7s %8s %8s %9s %8s\n", "kind", "baud", "bytes", "bound ms",
              "median ms", "p90 ms", "effic.", "ceiling", "loss ms", "raw ms", "drv/raw");
  for (int baud : gBauds) {
    RealtimeSection realtime;
    SimProcess sim, rawSim;
    if (!sim.Start(PacedArgs(baud)) || !rawSim.Start(PacedArgs(baud))) {
      std::printf("  df1sim did not start\n");
      continue;
    }
    Connection conn;
    RawHost raw;
    if (!conn.Open(sim.port(), baud, 100) || !raw.Open(rawSim.port())) {
      std::printf("  cannot open %s\n", sim.port().c_str());
      continue;
    }
    std::vector<Transaction> ts;
    for (const Kind& k : kKinds) {
      if (k.lineRate) ts.emplace_back(k);
    }
    if (!PrepareAll(ts, conn.state())) continue;
    std::vector<std::vector<double>> ms(ts.size()), rawMs(ts.size());
    std::vector<Tally> tallies(ts.size());
    int rawFailures = 0;
    // Kinds in turn, so that noise from the rest of the machine falls on all;
    // each round starts one kind further on.
    for (int r = 0; r < rounds; ++r) {
      for (size_t j = 0; j < ts.size(); ++j) {
        const size_t i = (j + static_cast<size_t>(r)) % ts.size();
        Block(&ms[i], [&] {
          const uint16_t before = conn.state()->transaction;
          const int32_t result = ts[i].Run(conn.state());
          tallies[i].Add(result, before, conn.state()->transaction);
          return true;
        });
        if (!RawHost::Supports(ts[i].kind())) continue;
        Block(&rawMs[i], [&] {
          const bool ok = raw.Run(ts[i].kind(), ts[i].address());
          rawFailures += !ok;
          return ok;
        });
      }
    }
    for (size_t i = 0; i < ts.size(); ++i) {
      const Kind& k = ts[i].kind();
      const size_t bytes = WireBytes(k.requestBytes, k.replyBytes);
      const double bound = WireMs(bytes, baud);
      const double med = Median(ms[i]);
      const double p90 = Quantile(ms[i], 0.9);
      const double ceiling = bound / (bound + kAckPauseMs);
      const double loss = med - SimFloorMs(bytes, baud);
      const double rawMed = Median(rawMs[i]);
      char rawText[48] = "        -        -";
      if (std::isfinite(rawMed)) std::snprintf(rawText, sizeof rawText, "%9.2f %8.3f", rawMed, rawMed / med);
      std::printf("%-12s %6d %6zu %9.2f %9.2f %8.2f %7.3f %8.3f %8.2f %s%s\n", k.name, baud, bytes, bound,
                  med, p90, bound / med, ceiling, loss, rawText, tallies[i].Text().c_str());
      const std::string b = std::to_string(baud);
      Put("line_rate", k.name, b, "wire_bytes", static_cast<double>(bytes), "bytes");
      Put("line_rate", k.name, b, "bound", bound, "ms");
      Put("line_rate", k.name, b, "measured_median", med, "ms");
      Put("line_rate", k.name, b, "measured_p90", p90, "ms");
      Put("line_rate", k.name, b, "efficiency", bound / med, "ratio");
      Put("line_rate", k.name, b, "ceiling_with_ack_pause", ceiling, "ratio");
      Put("line_rate", k.name, b, "loss_beyond_simulated_line", loss, "ms");
      if (std::isfinite(rawMed)) {
        Put("line_rate", k.name, b, "raw_host_median", rawMed, "ms");
        Put("line_rate", k.name, b, "driver_vs_raw_host", rawMed / med, "ratio");
      }
      Put("line_rate", k.name, b, "failures", tallies[i].failures, "calls");
      Put("line_rate", k.name, b, "retries", tallies[i].retries, "attempts");
    }
    if (rawFailures > 0) std::printf("   (the raw host failed %d times)\n", rawFailures);
  }
}

// ---------------------------------------------------- a silent controller

void SilentController(bool quick) {
  std::printf("\n== A silent controller: operation 5 (one word), nothing ever answers\n");
  std::printf("%-16s %10s %14s %8s %s\n", "reply time-out", "5 x T ms", "measured ms", "ratio", "result");
  struct Case {
    int32_t units;
    int reps;
  };
  const Case cases[] = {{10, quick ? 2 : 5}, {100, 1}};
  for (const Case& c : cases) {
    RealtimeSection realtime;
    int master = -1, slave = -1;
    char name[64] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
      std::printf("  openpty failed\n");
      return;
    }
    close(slave);
    Connection conn;
    if (!conn.Open(std::string(name).substr(5), 19200, c.units)) {
      std::printf("  cannot open %s\n", name);
      close(master);
      continue;
    }
    Transaction t(kKinds[0]);
    if (!t.Parse(conn.state())) continue;
    std::vector<double> ms;
    int32_t last = QEL_OK;
    for (int r = 0; r < c.reps; ++r) {
      const auto t0 = Clock::now();
      last = t.Run(conn.state());
      ms.push_back(MsBetween(t0, Clock::now()));
      uint8_t drain[4096];
      while (true) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || read(master, drain, sizeof drain) <= 0) break;
      }
    }
    conn.Close();
    close(master);
    const double limit = 5.0 * c.units * 10.0;
    const double med = Median(ms);
    std::printf("%13d ms %10.0f %14.1f %8.3f %d%s\n", c.units * 10, limit, med, med / limit, last,
                last == QEL_COMM_FAILURE ? " (communication failure)" : " (unexpected)");
    const std::string p = std::to_string(c.units * 10) + "ms";
    Put("silent", "read1", p, "five_timeouts", limit, "ms");
    Put("silent", "read1", p, "measured_median", med, "ms");
    Put("silent", "read1", p, "ratio", med / limit, "ratio");
    Put("silent", "read1", p, "result", last, "code");
  }
}

// -------------------------------------------------------------- unpaced

struct Unpaced {
  double tps = 0, medianMs = 0, cpuUs = 0;
  Tally tally;
};

// n transactions in 5 batches; throughput and CPU are the medians of the
// batches' figures, so that a burst of other work on the machine spoils one
// batch rather than the figure.
Unpaced RunUnpaced(Transaction& t, ConnState* conn, int n) {
  constexpr int kBatches = 5;
  Unpaced u;
  Tally warm;
  for (int i = 0; i < 10; ++i) Timed(t, conn, &warm);
  std::vector<double> ms, tps, cpu;
  ms.reserve(static_cast<size_t>(n));
  const int perBatch = std::max(1, n / kBatches);
  for (int b = 0; b < kBatches; ++b) {
    const double cpu0 = ThreadCpuUs();
    const auto t0 = Clock::now();
    for (int i = 0; i < perBatch; ++i) ms.push_back(Timed(t, conn, &u.tally));
    const double elapsed = MsBetween(t0, Clock::now());
    cpu.push_back((ThreadCpuUs() - cpu0) / perBatch);
    tps.push_back(perBatch / (elapsed / 1000.0));
  }
  u.cpuUs = Median(cpu);
  u.tps = Median(tps);
  u.medianMs = Median(ms);
  return u;
}

std::string gCallgrindDir;
double CallgrindPerTransaction(const Kind& kind, const std::string& port, int n);

void UnpacedRuns(int n, bool callgrind) {
  std::printf("\n== Unpaced on a pty (df1sim in another process): throughput and the driver's own cost\n");
  std::printf("   CPU = user + system time of the calling thread (getrusage) / transactions; %d each, in 5\n",
              n);
  std::printf("   batches: tx/s and CPU are medians of the batches\n");
  std::printf("%-12s %10s %12s %12s %14s\n", "kind", "tx/s", "median ms", "CPU us/tx", "instr./tx");
  SimProcess sim;
  if (!sim.Start({"--config", gConfigPath})) {
    std::printf("  df1sim did not start\n");
    return;
  }
  Connection conn;
  if (!conn.Open(sim.port(), 19200, 100)) return;
  for (const Kind& k : kKinds) {
    Transaction t(k);
    if (!t.Parse(conn.state())) continue;
    const Unpaced u = RunUnpaced(t, conn.state(), n);
    double ir = NAN;
    if (callgrind && (std::strcmp(k.name, "read1") == 0 || std::strcmp(k.name, "read116") == 0)) {
      // The port is handed to the child under valgrind for the while.
      conn.Close();
      ir = CallgrindPerTransaction(k, sim.port(), 200);
      conn.Open(sim.port(), 19200, 100);
    }
    char irText[32] = "-";
    if (std::isfinite(ir)) std::snprintf(irText, sizeof irText, "%.0f", ir);
    std::printf("%-12s %10.0f %12.3f %12.1f %14s%s\n", k.name, u.tps, u.medianMs, u.cpuUs, irText,
                u.tally.Text().c_str());
    Put("unpaced", k.name, "", "transactions_per_second", u.tps, "1/s");
    Put("unpaced", k.name, "", "median", u.medianMs, "ms");
    Put("unpaced", k.name, "", "cpu_per_transaction", u.cpuUs, "us");
    if (std::isfinite(ir)) Put("unpaced", k.name, "", "instructions_per_transaction", ir, "instructions");
    Put("unpaced", k.name, "", "failures", u.tally.failures, "calls");
  }
}

// ---------------------------------------------------- callgrind, in a child

extern "C" __attribute__((noinline)) int qelbench_measured_calls(Transaction* t, ConnState* conn, int n) {
  int failures = 0;
  for (int i = 0; i < n; ++i) failures += t->Run(conn) != QEL_OK;
  return failures;
}

// Runs this program under callgrind, collecting only inside
// qelbench_measured_calls; gives its instructions (Ir) per transaction.
double CallgrindPerTransaction(const Kind& kind, const std::string& port, int n) {
  const std::string out = gCallgrindDir + "/callgrind." + kind.name + ".out";
  std::vector<std::string> args = {"valgrind",
                                   "--tool=callgrind",
                                   "--collect-atstart=no",
                                   "--toggle-collect=qelbench_measured_calls",
                                   "--callgrind-out-file=" + out,
                                   gSelf,
                                   "--callgrind-child",
                                   kind.name,
                                   port,
                                   std::to_string(n),
                                   gBinDir};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return NAN;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp("valgrind", argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    gNotes.push_back(std::string("callgrind run for ") + kind.name +
                     " did not complete (is valgrind installed?)");
    return NAN;
  }
  std::ifstream in(out);
  std::string line;
  double total = NAN;
  while (std::getline(in, line)) {
    if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
      total = std::strtod(line.c_str() + line.find(':') + 1, nullptr);
    }
  }
  return total / n;
}

int CallgrindChild(const std::string& kindName, const std::string& port, int n) {
  for (const Kind& k : kKinds) {
    if (kindName != k.name) continue;
    Connection conn;
    if (!conn.Open(port, 19200, 100)) return 2;
    Transaction t(k);
    if (!t.Parse(conn.state())) return 2;
    for (int i = 0; i < 5; ++i) t.Run(conn.state());
    return qelbench_measured_calls(&t, conn.state(), n) == 0 ? 0 : 1;
  }
  return 2;
}

// ------------------------------------------------------------ block size

void BlockSizes(int n, int reps) {
  const int sizes[] = {1, 2, 4, 8, 16, 32, 64, 116};
  const Kind& block = kKinds[1];
  std::printf(
      "\n== Block size: operation 6 on N7:0, unpaced (%d each) and paced at 19200 (%d each, back to back)\n",
      n, std::max(1, reps / kBlock) * kBlock);
  std::printf("%6s %12s %12s %10s | %10s %12s %8s %8s\n", "words", "median ms", "CPU us/tx", "tx/s",
              "bound ms", "measured ms", "effic.", "loss ms");
  SimProcess fast, paced;
  Connection fastConn, pacedConn;
  if (!fast.Start({"--config", gConfigPath}) || !fastConn.Open(fast.port(), 19200, 100)) {
    std::printf("  df1sim did not start\n");
    return;
  }
  std::vector<Transaction> ts;
  for (int s : sizes) ts.emplace_back(block, s);
  if (!PrepareAll(ts, fastConn.state())) return;
  std::vector<std::vector<double>> pacedMs(ts.size());
  std::vector<Tally> pacedTally(ts.size());
  {
    RealtimeSection realtime;
    if (!paced.Start(PacedArgs(19200)) || !pacedConn.Open(paced.port(), 19200, 100)) {
      std::printf("  df1sim did not start\n");
      return;
    }
    for (int r = 0; r < std::max(1, reps / kBlock); ++r) {
      for (size_t i = 0; i < ts.size(); ++i) {
        Block(&pacedMs[i], [&] {
          Timed(ts[i], pacedConn.state(), &pacedTally[i]);
          return true;
        });
      }
    }
  }
  for (size_t i = 0; i < ts.size(); ++i) {
    const Unpaced u = RunUnpaced(ts[i], fastConn.state(), n);
    const size_t bytes = WireBytes(block.requestBytes, 6 + 2 * static_cast<size_t>(ts[i].count()));
    const double bound = WireMs(bytes, 19200);
    const double med = Median(pacedMs[i]);
    const double loss = med - SimFloorMs(bytes, 19200);
    std::printf("%6d %12.3f %12.1f %10.0f | %10.2f %12.2f %8.3f %8.2f%s%s\n", ts[i].count(), u.medianMs,
                u.cpuUs, u.tps, bound, med, bound / med, loss, u.tally.Text().c_str(),
                pacedTally[i].Text().c_str());
    const std::string p = std::to_string(ts[i].count());
    Put("block_size", "read_block", p, "unpaced_median", u.medianMs, "ms");
    Put("block_size", "read_block", p, "cpu_per_transaction", u.cpuUs, "us");
    Put("block_size", "read_block", p, "transactions_per_second", u.tps, "1/s");
    Put("block_size", "read_block", p, "bound_19200", bound, "ms");
    Put("block_size", "read_block", p, "measured_median_19200", med, "ms");
    Put("block_size", "read_block", p, "efficiency_19200", bound / med, "ratio");
    Put("block_size", "read_block", p, "loss_beyond_simulated_line_19200", loss, "ms");
  }
}

// ----------------------------------------------------------- connections

void Connections(double seconds) {
  std::printf(
      "\n== Connections served concurrently: one-word reads, one thread and one df1sim per pty, %.1f s\n",
      seconds);
  std::printf("%6s %12s %14s %12s %10s\n", "conns", "total tx/s", "per conn tx/s", "CPU us/tx", "failures");
  for (int count : {1, 2, 4, 8}) {
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::vector<std::unique_ptr<Connection>> conns;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
      sims.push_back(std::make_unique<SimProcess>());
      conns.push_back(std::make_unique<Connection>());
      ok = sims.back()->Start({"--config", gConfigPath}) &&
           conns.back()->Open(sims.back()->port(), 19200, 100);
    }
    if (!ok) {
      std::printf("  could not set up %d connections\n", count);
      continue;
    }
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<int> calls(static_cast<size_t>(count)), failures(static_cast<size_t>(count));
    std::vector<double> cpu(static_cast<size_t>(count));
    Clock::time_point start, end;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        ConnState* conn = conns[static_cast<size_t>(i)]->state();
        Transaction t(kKinds[0]);
        const bool parsed = t.Parse(conn);
        for (int w = 0; parsed && w < 10; ++w) t.Run(conn);
        ++ready;
        while (!go) std::this_thread::yield();
        const double cpu0 = ThreadCpuUs();
        int n = 0, bad = 0;
        while (parsed && Clock::now() < end) {
          bad += t.Run(conn) != QEL_OK;
          ++n;
        }
        cpu[static_cast<size_t>(i)] = ThreadCpuUs() - cpu0;
        calls[static_cast<size_t>(i)] = n;
        failures[static_cast<size_t>(i)] = bad + (parsed ? 0 : 1);
      });
    }
    while (ready < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    start = Clock::now();
    end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (std::thread& t : threads) t.join();
    const double elapsed = MsBetween(start, Clock::now()) / 1000.0;
    int total = 0, bad = 0;
    double cpuTotal = 0;
    for (int i = 0; i < count; ++i) {
      total += calls[static_cast<size_t>(i)];
      bad += failures[static_cast<size_t>(i)];
      cpuTotal += cpu[static_cast<size_t>(i)];
    }
    const double tps = total / elapsed;
    std::printf("%6d %12.0f %14.0f %12.1f %10d\n", count, tps, tps / count, cpuTotal / std::max(total, 1),
                bad);
    const std::string p = std::to_string(count);
    Put("connections", "read1", p, "transactions_per_second", tps, "1/s");
    Put("connections", "read1", p, "per_connection", tps / count, "1/s");
    Put("connections", "read1", p, "cpu_per_transaction", cpuTotal / std::max(total, 1), "us");
    Put("connections", "read1", p, "failures", bad, "calls");
  }
}

// ------------------------------------------------------------ allocation

void Allocations(int n) {
  std::printf("\n== Heap allocations during %d transactions (every kind in turn, malloc/new counted)\n", n);
  // The hook itself first: an allocation made on purpose must be seen.
  qelbench::StartCountingAllocations();
  auto* probe = new std::vector<int>(16);
  const uint64_t seen = qelbench::StopCountingAllocations();
  delete probe;

  SimProcess sim;
  if (!sim.Start({"--config", gConfigPath})) {
    std::printf("  df1sim did not start\n");
    return;
  }
  Connection conn;
  if (!conn.Open(sim.port(), 19200, 100)) return;
  std::vector<Transaction> ts;
  for (const Kind& k : kKinds) ts.emplace_back(k);
  if (!PrepareAll(ts, conn.state())) return;
  for (Transaction& t : ts) t.Run(conn.state());
  int failures = 0;
  qelbench::StartCountingAllocations();
  for (int i = 0; i < n; ++i) failures += ts[static_cast<size_t>(i) % ts.size()].Run(conn.state()) != QEL_OK;
  const uint64_t during = qelbench::StopCountingAllocations();
  std::printf("   allocations on the exchange path: %" PRIu64 " (failed calls %d; the hook saw %" PRIu64
              " for a probe allocation)\n",
              during, failures, seen);
  Put("allocation", "all_kinds", std::to_string(n), "allocations", static_cast<double>(during), "count");
  Put("allocation", "all_kinds", std::to_string(n), "failures", failures, "calls");
  Put("allocation", "probe", "", "allocations", static_cast<double>(seen), "count");
}

bool MakeDir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

}  // namespace

int main(int argc, char** argv) {
  char self[4096];
  const ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
  if (selfLength > 0) {
    self[selfLength] = '\0';
    gSelf = self;
  }
  if (argc == 6 && std::strcmp(argv[1], "--callgrind-child") == 0) {
    if (!LoadDriver(argv[5])) return 2;
    return CallgrindChild(argv[2], argv[3], std::atoi(argv[4]));
  }

  std::string outDir;
  int reps = 25;
  bool quick = false, callgrind = true;
  std::string only;  // sections to run, by name, comma-separated
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bin" && i + 1 < argc) {
      gBinDir = argv[++i];
    } else if (a == "--out" && i + 1 < argc) {
      outDir = argv[++i];
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::max(3, std::atoi(argv[++i]));
    } else if (a == "--quick") {
      quick = true;
    } else if (a == "--no-callgrind") {
      callgrind = false;
    } else if (a == "--no-realtime") {
      gRealtimeWanted = false;
    } else if (a == "--baud" && i + 1 < argc) {
      gBauds = {std::atoi(argv[++i])};
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: qelbench --bin DIR --out DIR [--reps N] [--quick] [--no-callgrind]"
                   " [--only SECTIONS] [--baud N] [--no-realtime]\n");
      return 2;
    }
  }
  if (gBinDir.empty() || outDir.empty()) {
    std::fprintf(stderr,
                 "usage: qelbench --bin DIR --out DIR [--reps N] [--quick] [--no-callgrind]"
                 " [--only SECTIONS] [--baud N] [--no-realtime]\n");
    return 2;
  }
  if (quick) reps = std::min(reps, 5);
  // Both folders are used after the change to the working folder.
  char* binPath = realpath(gBinDir.c_str(), nullptr);
  if (!MakeDir(outDir)) {
    std::fprintf(stderr, "qelbench: cannot create %s\n", outDir.c_str());
    return 1;
  }
  char* outPath = realpath(outDir.c_str(), nullptr);
  if (binPath == nullptr || outPath == nullptr) {
    std::fprintf(stderr, "qelbench: no folder %s\n", binPath == nullptr ? gBinDir.c_str() : outDir.c_str());
    return 1;
  }
  gBinDir = binPath;
  outDir = outPath;
  std::free(binPath);
  std::free(outPath);
  if (!LoadDriver(gBinDir)) return 1;
  // The driver reads its station settings file from the working folder.
  hostkit::WorkFolder work;
  std::string error;
  if (!work.Create("qelbench", hostkit::WorkFolder::Enter::kYes, error) ||
      !hostkit::WriteSettingsFile("", 1, 0, false, error)) {
    std::fprintf(stderr, "qelbench: %s\n", error.c_str());
    return 1;
  }
  gCallgrindDir = outDir;
  if (!WriteSimConfig(work.path())) return 1;
  signal(SIGPIPE, SIG_IGN);

  const auto t0 = Clock::now();
  const auto wanted = [&only](const char* name) {
    return only.empty() || ("," + only + ",").find(std::string(",") + name + ",") != std::string::npos;
  };
  if (wanted("line")) LineRate(reps);
  if (wanted("silent")) SilentController(quick);
  if (wanted("unpaced")) UnpacedRuns(quick ? 200 : 1000, callgrind);
  if (wanted("size")) BlockSizes(quick ? 100 : 300, quick ? 3 : 12);
  if (wanted("conns")) Connections(quick ? 1.0 : 3.0);
  if (wanted("alloc")) Allocations(1000);

  gNotes.push_back(
      "df1sim's pacing takes the first byte of each burst as arriving when it is read, and hands the last "
      "byte of "
      "its reply over when it is sent, so its line is two byte times a transaction faster than the bound "
      "counts: "
      "where those exceed the 1 ms pause (below about 20000 baud) a host can beat the bound (efficiency "
      "above 1); "
      "loss = median - (bound - 2 byte times + 1 ms) is the time lost beyond what the simulated line and the "
      "pause "
      "take");
  gNotes.push_back(
      "ceiling = bound / (bound + 1 ms): the best any driver can do with the mandatory 1 ms pause "
      "before each acknowledgement");
  if (gRealtimeSections > 0 && gRealtimeRefused == 0) {
    gNotes.push_back(
        "paced runs (line rate, silent controller, paced block sizes) ran under SCHED_FIFO, df1sim "
        "included; unpaced runs under the normal scheduler");
  } else if (gRealtimeSections + gRealtimeRefused > 0) {
    gNotes.push_back("SCHED_FIFO was refused for " + std::to_string(gRealtimeRefused) + " of " +
                     std::to_string(gRealtimeSections + gRealtimeRefused) +
                     " paced runs: their figures include the scheduling delays of a busy machine");
  } else if (!gRealtimeWanted) {
    gNotes.push_back(
        "paced runs under the normal scheduler (--no-realtime): their figures include the "
        "scheduling delays of a busy machine");
  }
  std::printf("\nNotes:\n");
  for (const std::string& n : gNotes) std::printf(" - %s\n", n.c_str());
  std::printf("\nTotal %.0f s. Figures in %s/results.csv and results.json\n",
              MsBetween(t0, Clock::now()) / 1000.0, outDir.c_str());
  return WriteResults(outDir) ? 0 : 1;
}
