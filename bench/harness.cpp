/*
 * Holds the shared machinery of the benchmark: figures gathered in a Bench and written as CSV and
 * JSON, timing and order statistics, a scope that raises the thread to SCHED_FIFO, df1sim run as a
 * child process, driver connections, the table of transaction kinds with its wire-time model,
 * prepared transactions and a raw reference host. The order of use follows from what each piece
 * needs. WriteSimConfig must set bench.configPath before PacedArgs passes it to df1sim. A
 * Connection needs the port that SimProcess::Start reads from the child. A Transaction must be
 * parsed on an open connection before Run sends its address, and Timed records each call in a
 * Tally.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "df1/frame.h"
#include "hostkit/library.h"
#include "pccc/command_header.h"

namespace qelbench {

bool Bench::LoadDriver() {
  std::string error;
  if (driver.Load(hostkit::DriverPathIn(binDir), error)) return true;
  std::fprintf(stderr, "qelbench: %s\n", error.c_str());
  return false;
}

namespace {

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

// Non-finite values, such as the NaN that Quantile returns for an empty series, are written as
// null in both files. Other values keep six significant digits, so 1234567 becomes 1.23457e+06.
std::string Number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

}  // namespace

// Both files are rewritten on each call. The result is true only if both streams are still good
// after the last write, so a file that could not be opened gives false.
bool Bench::WriteResults(const std::string& dir) const {
  std::ofstream csv(dir + "/results.csv");
  csv << "section,name,param,metric,value,unit\n";
  for (const Figure& f : figures) {
    csv << f.section << ',' << f.name << ',' << f.param << ',' << f.metric << ',' << Number(f.value) << ','
        << f.unit << '\n';
  }
  std::ofstream json(dir + "/results.json");
  json << "{\n  \"figures\": [\n";
  // A comma follows every element but the last, which keeps the array valid JSON, also when the
  // list is empty.
  for (size_t i = 0; i < figures.size(); ++i) {
    const Figure& f = figures[i];
    json << "    {\"section\": " << JsonText(f.section) << ", \"name\": " << JsonText(f.name)
         << ", \"param\": " << JsonText(f.param) << ", \"metric\": " << JsonText(f.metric)
         << ", \"value\": " << Number(f.value) << ", \"unit\": " << JsonText(f.unit) << "}"
         << (i + 1 < figures.size() ? "," : "") << "\n";
  }
  json << "  ],\n  \"notes\": [\n";
  for (size_t i = 0; i < notes.size(); ++i) {
    json << "    " << JsonText(notes[i]) << (i + 1 < notes.size() ? "," : "") << "\n";
  }
  json << "  ]\n}\n";
  return csv.good() && json.good();
}

double MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Takes v by value because it sorts it, then interpolates linearly between the two nearest ranks.
// For {4, 1, 3, 2} and q = 0.5: at = 1.5, lo = 1, hi = 2, result 2 + (3 − 2) × 0.5 = 2.5. The
// clamp on hi makes q = 1 read the last element.
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(at);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}
double Median(const std::vector<double>& v) { return Quantile(v, 0.5); }

// RUSAGE_THREAD is Linux-specific and counts only the calling thread, so time spent in df1sim or
// in other threads is excluded. The getrusage result is not checked; if it fails, the zeroed u
// gives 0.
double ThreadCpuUs() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Does nothing when realtimeWanted is false, and then neither counter moves. Otherwise, with pid
// 0, Linux applies the policy to the calling thread, and each attempt adds one to exactly one of
// realtimeSections or realtimeRefused, which main turns into notes.
RealtimeSection::RealtimeSection(Bench& bench) {
  if (!bench.realtimeWanted) return;
  sched_param p{};
  p.sched_priority = 10;
  raised_ = sched_setscheduler(0, SCHED_FIFO, &p) == 0;
  ++(raised_ ? bench.realtimeSections : bench.realtimeRefused);
}

// Only a raised section restores SCHED_OTHER. That policy requires priority 0, which the zeroed
// sched_param supplies.
RealtimeSection::~RealtimeSection() {
  if (!raised_) return;
  sched_param p{};
  sched_setscheduler(0, SCHED_OTHER, &p);
}

// The pipe is opened O_CLOEXEC. dup2 onto fd 1 makes a copy without that flag, so the child's
// stdout survives execv while both pipe ends close at exec.
bool SimProcess::Start(const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  std::vector<std::string> all = {program_, "--pty"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of all, which must stay unchanged until execv.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    dup2(out[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    execv(program_.c_str(), argv.data());
    // _exit skips the atexit handlers and the stdio buffers inherited from the parent. 127 marks
    // an exec that failed.
    _exit(127);
  }
  // With the parent's write end closed, read returns 0 once df1sim's stdout closes, which ends the
  // loop without waiting out the deadline.
  close(out[1]);
  std::string line;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Reads until a newline arrives, df1sim closes its output, or 10 s pass. A poll timeout or
  // interruption goes back to recheck the time left.
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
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
  // Without a whole line the child is stopped and reaped, so a failed Start leaves no process
  // running.
  if (end == std::string::npos) {
    Stop();
    return false;
  }
  // Keeps only the text before the first newline and drops anything read after it.
  port_ = line.substr(0, end);
  return true;
}

// Gives df1sim 5 s to exit after SIGTERM, checking every 5 ms, then sends SIGKILL and waits
// blocking. The child is always reaped before pid_ becomes -1, so later calls, the destructor's
// included, do nothing.
void SimProcess::Stop() {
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

std::vector<std::string> PacedArgs(const Bench& bench, int baud) {
  return {"--pace", "--baud", std::to_string(baud), "--turnaround", "0", "--config", bench.configPath};
}

// A failed Allocate is printed; a failed Open is not. The baud is narrowed to uint16_t, which
// holds each default rate up to 57600. Success also requires the driver to report a port in the
// connection state.
bool Connection::Open(const std::string& port, int baud, int32_t timeoutUnits) {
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

// The constructor copies all 21 bytes, terminator included.
constexpr char kStringWritten[] = "QELBENCH STRING 0123";  // 20 characters

// The byte counts feed WireBytes. 232 is 116 values of 2 bytes or 58 floats of 4, and the string
// write's request adds the 20 characters of kStringWritten. Only write116 is left out of the
// line-rate kinds.
const Kind kKinds[8] = {
    {"read1", QEL_OP_READ_VALUE, "01N007000", 0, 1, 16, 8, true},
    {"read116", QEL_OP_READ_BLOCK, "01N007000", 0, 116, 16, 6 + 232, true},
    {"float58", QEL_OP_READ_BLOCK, "01F008000", QEL_TYPE_FLOAT, 58, 16, 6 + 232, true},
    {"write1", QEL_OP_WRITE_VALUE, "01N007200", 0, 1, 18, 6, true},
    {"bitwrite", QEL_OP_WRITE_VALUE, "01B00300005", QEL_TYPE_BIT, 1, 20, 6, true},
    {"stringread", QEL_OP_READ_VALUE, "01G009000", QEL_TYPE_STRING, 1, 15, 90, true},
    {"stringwrite", QEL_OP_WRITE_VALUE, "01G009001", QEL_TYPE_STRING, 1, 20 + 20, 6, true},
    {"write116", QEL_OP_WRITE_BLOCK, "01N007000", 0, 116, 16 + 232, 6, false},
};

// For read1: 16 + 5 + 2 + 8 + 5 + 2 = 38 bytes.
size_t WireBytes(size_t requestBytes, size_t replyBytes) {
  return requestBytes + kFrameOverhead + kAckBytes + replyBytes + kFrameOverhead + kAckBytes;
}
// Ten bit times per byte, so 38 bytes at 9600 baud take 38 × 10 × 1000 / 9600 ≈ 39.6 ms.
double WireMs(size_t bytes, int baud) { return static_cast<double>(bytes) * 10.0 * 1000.0 / baud; }

// Sets bench.configPath before writing, so the path is recorded even if the write fails. For i = 0
// to 115 the low byte runs from 0x21 to 0x94 and the high byte is 0x21, so neither byte is 0x10
// (ASCII DLE).
bool WriteSimConfig(Bench& bench, const std::string& dir) {
  bench.configPath = dir + "/table.cfg";
  std::ofstream f(bench.configPath);
  f << "G9:0 = \"HELLO FROM THE LINE\"\n";
  for (int i = 0; i < 116; ++i) f << "N7:" << i << " = " << (0x2100 | (0x21 + i)) << "\n";
  float value = 1.5f;
  // Each float starts from the previous value plus 0.25 and keeps stepping while any of its four
  // bytes is 0x10. The values therefore rise strictly, and the first candidate is 1.75.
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

// A count of 0 or less takes the kind's own count. Zeroing the buffer first means reads start from
// zeros, and the bytes after the string's terminator are zero.
Transaction::Transaction(const hostkit::Driver& driver, const Kind& kind, int32_t count)
    : driver_(&driver), kind_(kind), count_(count > 0 ? count : kind.count) {
  std::memset(values_, 0, sizeof values_);
  if (kind.dataType == QEL_TYPE_STRING && kind.opcode == QEL_OP_WRITE_VALUE) {
    std::memcpy(values_, kStringWritten, sizeof kStringWritten);
  } else if (kind.opcode == QEL_OP_WRITE_VALUE || kind.opcode == QEL_OP_WRITE_BLOCK) {
    // Fills all 600 bytes with pairs of 0x21 + i % 0x50 (0x21 to 0x70) and 0x02. Neither byte can
    // be 0x10, so write frames keep their counted length.
    for (size_t i = 0; i < sizeof values_ / 2; ++i) {
      values_[2 * i] = static_cast<uint8_t>(0x21 + i % 0x50);
      values_[2 * i + 1] = 0x02;
    }
  }
}

// Must precede Run, which sends whatever address_ holds. On failure address_ keeps its previous
// value.
bool Transaction::Parse(ConnState* conn) {
  ParseRequest parse{};
  parse.addressText = kind_.address;
  parse.dataType = kind_.dataType;
  parse.count = count_;
  if (driver_->Call(QEL_OP_PARSE, &parse, conn) != QEL_OK) return false;
  address_ = parse.address;
  return true;
}

// values_ is the data source for writes and the destination for reads.
int32_t Transaction::Run(ConnState* conn) {
  ItemRequest item{};
  item.address = address_;
  item.dataType = kind_.dataType;
  item.count = count_;
  item.values = values_;
  return driver_->Call(kind_.opcode, &item, conn);
}

// Returns an empty string when nothing failed or was retried, so a clean series adds nothing to a
// printed line.
std::string Tally::Text() const {
  if (failures == 0 && retries == 0) return "";
  char buf[96];
  std::snprintf(buf, sizeof buf, " [%d of %d failed, %d retries]", failures, calls, retries);
  return buf;
}

// The counter is read before the call so that Tally can count attempts. A counter of 7 before and
// 9 after means two attempts, one retry, and the uint16_t difference also handles wrap, so 0xFFFF
// then 0x0000 is one attempt. Only the Run call is timed.
double Timed(Transaction& t, ConnState* conn, Tally* tally) {
  const uint16_t before = conn->transaction;
  const auto t0 = Clock::now();
  const int32_t result = t.Run(conn);
  const auto t1 = Clock::now();
  tally->Add(result, before, conn->transaction);
  return MsBetween(t0, t1);
}

// Stops at the first refusal; transactions parsed before it keep their addresses.
bool PrepareAll(std::vector<Transaction>& ts, ConnState* conn) {
  for (Transaction& t : ts) {
    if (!t.Parse(conn)) {
      std::printf("  address %s refused by operation 3\n", t.kind().address);
      return false;
    }
  }
  return true;
}

RawHost::~RawHost() {
  if (fd_ >= 0) close(fd_);
}

// The port name is taken relative to /dev. With O_NONBLOCK, reads return at once and Run waits in
// poll. cfmakeraw turns off echo, line editing and character translation so that bytes pass
// unchanged.
bool RawHost::Open(const std::string& port) {
  fd_ = open(("/dev/" + port).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return false;
  termios t{};
  tcgetattr(fd_, &t);
  cfmakeraw(&t);
  return tcsetattr(fd_, TCSANOW, &t) == 0;
}

// Builds the header from a zeroed connection state, then overwrites the command, transaction
// number, function and size bytes. Size is the count times 4 for F files and 2 otherwise, which is
// 232 for both block kinds and fits the one byte. Only writes carry data, filled with 0x21.
bool RawHost::Run(const Kind& k, const ItemAddress& address) {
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
  // The ACK pair and the two start bytes are counted, not checked. In the data, DLE followed by
  // ETX ends the message and DLE followed by anything else resumes it, so a doubled DLE is
  // skipped. The next byte is taken as the BCC, and any bytes after it in the same read are
  // discarded.
  int seen = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (true) {
    uint8_t buf[512];
    const ssize_t got = read(fd_, buf, sizeof buf);
    // A real read error fails the call. EAGAIN or EINTR waits in poll for what is left of the 2 s,
    // and once the deadline passes the call returns false.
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
  // The same 1 ms pause that kAckPauseMs assumes in the wire model.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  static constexpr uint8_t kAckOut[2] = {qel::df1::kDle, qel::df1::kAck};
  return WriteAll(kAckOut, 2);
}

// Loops until all n bytes are out, advancing past partial writes and retrying on EAGAIN or EINTR.
// Any other error returns false.
bool RawHost::WriteAll(const uint8_t* data, size_t n) {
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

}  // namespace qelbench
