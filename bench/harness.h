// What every measurement of qelbench stands on: the run's context, figures
// and statistics, df1sim in a process of its own, the driver loaded through
// the host kit, prepared transactions, and a minimal reference host.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hostkit/driver.h"
#include "qel/abi.h"

namespace qelbench {

using Clock = std::chrono::steady_clock;

constexpr size_t kFrameOverhead = 5;  // DLE STX, DLE ETX, BCC
constexpr size_t kAckBytes = 2;
constexpr double kAckPauseMs = 1.0;  // the pause before each acknowledgement

struct Figure {
  std::string section, name, param, metric;
  double value;
  std::string unit;
};

// One run of the benchmark: where its programs are, what it measured so far,
// and the driver every section calls.
struct Bench {
  std::string binDir;        // df1sim and the driver
  std::string self;          // this program, run again under callgrind
  std::string configPath;    // the simulator's starting table
  std::string callgrindDir;  // where callgrind's output goes
  std::vector<int> bauds = {9600, 19200, 38400, 57600};
  // Paced runs under SCHED_FIFO when allowed; how often that was granted.
  bool realtimeWanted = true;
  int realtimeSections = 0, realtimeRefused = 0;
  std::vector<Figure> figures;
  std::vector<std::string> notes;
  hostkit::Driver driver;

  // Loads the driver from binDir; prints why not.
  bool LoadDriver();
  void Put(const std::string& section, const std::string& name, const std::string& param,
           const std::string& metric, double value, const std::string& unit) {
    figures.push_back({section, name, param, metric, value, unit});
  }
  // results.csv and results.json in `dir`.
  bool WriteResults(const std::string& dir) const;
};

double MsBetween(Clock::time_point a, Clock::time_point b);
double Quantile(std::vector<double> v, double q);
double Median(const std::vector<double>& v);
// User and system time of the calling thread.
double ThreadCpuUs();

// The paced runs measure waits of a fraction of a millisecond; on a machine
// busy with other work, the wake-ups of df1sim and of the driver would be late
// by more than that. While a RealtimeSection lives, this thread, and the
// df1sim processes and threads it starts, run under SCHED_FIFO, when allowed.
// They sleep most of the time, so the rest of the machine hardly notices.
class RealtimeSection {
 public:
  explicit RealtimeSection(Bench& bench);
  ~RealtimeSection();
  RealtimeSection(const RealtimeSection&) = delete;
  RealtimeSection& operator=(const RealtimeSection&) = delete;

 private:
  bool raised_ = false;
};

// df1sim in its own process, on a pseudo-terminal.
class SimProcess {
 public:
  explicit SimProcess(const Bench& bench) : program_(bench.binDir + "/df1sim") {}
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  ~SimProcess() { Stop(); }

  // Starts "df1sim --pty ARGS" and reads the port name it prints first.
  bool Start(const std::vector<std::string>& args);
  void Stop();
  const std::string& port() const { return port_; }

 private:
  std::string program_;
  pid_t pid_ = -1;
  std::string port_;
};

// The arguments of a df1sim paced at `baud`, with the bench's table.
std::vector<std::string> PacedArgs(const Bench& bench, int baud);

// One connection of the driver, opened through operation 1 (the station
// settings file in the working folder gives station 0 and BCC).
class Connection {
 public:
  explicit Connection(const hostkit::Driver& driver) : conn_(driver) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Open(const std::string& port, int baud, int32_t timeoutUnits);
  void Close() {
    if (conn_.isOpen()) conn_.Close();
  }
  ConnState* state() { return conn_.state(); }

 private:
  hostkit::Connection conn_;
};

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

extern const Kind kKinds[8];

// Every byte of the four transmissions: request frame, its acknowledgement,
// reply frame, its acknowledgement (BCC, no DLE among the data).
size_t WireBytes(size_t requestBytes, size_t replyBytes);
double WireMs(size_t bytes, int baud);

// The table the simulator starts with, written into `dir` (bench.configPath);
// no byte of the data is a DLE, so the frames are as long as WireBytes says.
bool WriteSimConfig(Bench& bench, const std::string& dir);

// A transaction ready to go: the address parsed once (operation 3), the
// host's value buffer filled for writes.
class Transaction {
 public:
  Transaction(const hostkit::Driver& driver, const Kind& kind, int32_t count = 0);

  bool Parse(ConnState* conn);
  int32_t Run(ConnState* conn);

  const Kind& kind() const { return kind_; }
  int32_t count() const { return count_; }
  const ItemAddress& address() const { return address_; }

 private:
  const hostkit::Driver* driver_;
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
  std::string Text() const;
};

// One call, timed in ms, counted in the tally.
double Timed(Transaction& t, ConnState* conn, Tally* tally);
// Parses every transaction's address; prints the one refused.
bool PrepareAll(std::vector<Transaction>& ts, ConnState* conn);

// A minimal host on the same kind of line, for reference: the request frame
// prebuilt, the answer taken in as large reads as the line gives, the same
// 1 ms pause and DLE ACK, nothing checked beyond the framing. What it
// achieves is what the simulator and this machine allow at the moment; the
// driver's distance from it is the driver's own loss.
class RawHost {
 public:
  RawHost() = default;
  RawHost(const RawHost&) = delete;
  RawHost& operator=(const RawHost&) = delete;
  ~RawHost();

  bool Open(const std::string& port);
  // Block reads and writes of words or floats (operations 5, 6, 7 and 10 on
  // plain items): the message as the driver builds it.
  static bool Supports(const Kind& k) { return k.dataType != QEL_TYPE_BIT && k.dataType != QEL_TYPE_STRING; }
  bool Run(const Kind& k, const ItemAddress& address);

 private:
  bool WriteAll(const uint8_t* data, size_t n);

  int fd_ = -1;
  uint16_t tns_ = 0x2000;
};

}  // namespace qelbench
