#include "df1sim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "df1/frame.h"

namespace df1sim {

namespace df1 = qel::df1;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr size_t kMaxMessage = 512;  // a longer frame is taken as bad
constexpr milliseconds kWriteLimit{2000};

const char* const kFaultNames[kFaultKinds] = {
    "none",  "nak",  "enq",   "silence",     "bad-check", "wrong-tns", "not-swapped", "status",
    "short", "long", "delay", "delay-reply", "corrupt",   "drop",      "noise",
};

std::string Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

long ParseNumber(const std::string& s, long lo, long hi, const char* what) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 0);
  if (s.empty() || *end != '\0' || errno != 0 || v < lo || v > hi)
    throw std::invalid_argument(std::string("bad ") + what + " '" + s + "'");
  return v;
}

speed_t SpeedCode(int baud) {
  switch (baud) {
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    default:
      return 0;
  }
}

}  // namespace

const char* FaultName(FaultKind kind) {
  const auto i = static_cast<size_t>(kind);
  return i < kFaultKinds ? kFaultNames[i] : "?";
}

Fault ParseFault(std::string_view text) {
  const std::string t = Trimmed(text);
  const size_t eq = t.find('=');
  const std::string name = t.substr(0, eq);
  const std::string arg = eq == std::string::npos ? "" : t.substr(eq + 1);
  Fault f;
  size_t i = 0;
  for (; i < kFaultKinds; ++i)
    if (name == kFaultNames[i]) break;
  if (i == kFaultKinds || i >= static_cast<size_t>(FaultKind::kCorruptByte))
    throw std::invalid_argument("unknown fault '" + name + "'");
  f.kind = static_cast<FaultKind>(i);
  switch (f.kind) {
    case FaultKind::kStatus: {
      if (arg.empty()) throw std::invalid_argument("status fault needs a value: status=0x10");
      const size_t colon = arg.find(':');
      f.status = static_cast<uint8_t>(ParseNumber(arg.substr(0, colon), 1, 255, "status"));
      if (colon != std::string::npos)
        f.extStatus = static_cast<uint8_t>(ParseNumber(arg.substr(colon + 1), 0, 255, "extended status"));
      break;
    }
    case FaultKind::kShortReply:
    case FaultKind::kLongReply:
      if (!arg.empty()) f.count = static_cast<int>(ParseNumber(arg, 1, 300, "byte count"));
      break;
    case FaultKind::kDelay:
    case FaultKind::kDelayReply:
      if (arg.empty()) throw std::invalid_argument("delay fault needs milliseconds: delay=300");
      f.delay = milliseconds(ParseNumber(arg, 0, 600000, "delay"));
      break;
    default:
      if (!arg.empty()) throw std::invalid_argument("fault '" + name + "' takes no value");
  }
  return f;
}

RandomFaults ParseRandomFaults(std::string_view text) {
  RandomFaults r;
  std::string rest(text);
  size_t start = 0;
  while (start <= rest.size()) {
    size_t comma = rest.find(',', start);
    if (comma == std::string::npos) comma = rest.size();
    const std::string item = Trimmed(std::string_view(rest).substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("expected name=rate in '" + item + "'");
    const std::string name = item.substr(0, eq), value = item.substr(eq + 1);
    if (name == "max-delay") {
      r.maxDelay = milliseconds(ParseNumber(value, 1, 600000, "max-delay"));
      continue;
    }
    if (name == "seed") {
      r.seed = static_cast<uint32_t>(ParseNumber(value, 0, 0x7FFFFFFF, "seed"));
      continue;
    }
    char* end = nullptr;
    const double rate = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0' || !(rate >= 0 && rate <= 1))
      throw std::invalid_argument("rate must be 0 to 1 in '" + item + "'");
    if (name == "corrupt")
      r.corrupt = rate;
    else if (name == "drop")
      r.drop = rate;
    else if (name == "noise")
      r.noise = rate;
    else if (name == "nak")
      r.nak = rate;
    else if (name == "silence")
      r.silence = rate;
    else if (name == "delay")
      r.delay = rate;
    else
      throw std::invalid_argument("unknown random fault '" + name + "'");
  }
  return r;
}

uint64_t Counters::FaultsTotal() const {
  uint64_t total = 0;
  for (size_t i = 1; i < kFaultKinds; ++i) total += faults[i];
  return total;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    s += buf;
  }
  return s;
}

std::string DescribeMessage(const std::vector<uint8_t>& m, bool reply) {
  if (m.size() < 6) return "short message (" + std::to_string(m.size()) + " bytes)";
  char buf[160];
  std::snprintf(buf, sizeof buf, "DST=%02X SRC=%02X CMD=%02X STS=%02X TNS=%04X", m[0], m[1], m[2], m[3],
                m[4] | (m[5] << 8));
  std::string s = buf;
  if (reply) {
    size_t data = 6;
    if (m[3] == kStsExtended && m.size() > 6) {
      std::snprintf(buf, sizeof buf, " EXT=%02X", m[6]);
      s += buf;
      data = 7;
    }
    if (m.size() > data)
      s += " data=" + Hex(std::vector<uint8_t>(m.begin() + static_cast<long>(data), m.end()));
    return s;
  }
  TypedCommand c;
  if (m[2] != kCmdTypedLogical || !DecodeTypedCommand(m.data(), m.size(), &c)) {
    if (m.size() > 6) s += " bytes=" + Hex(std::vector<uint8_t>(m.begin() + 6, m.end()));
    return s;
  }
  const char* fnc = c.fnc == kFncRead ? "read" : c.fnc == kFncWrite ? "write" : "masked-write";
  std::snprintf(buf, sizeof buf, " FNC=%02X(%s) size=%u file=%c%d(%02X) elem=%d", c.fnc, fnc, c.size,
                FileLetter(static_cast<FileType>(c.typeCode)), c.file, c.typeCode, c.element);
  s += buf;
  s += c.subPresent ? " sub=" + std::to_string(c.sub) : std::string(" sub=-");
  if (c.fnc == kFncMaskedWrite) {
    std::snprintf(buf, sizeof buf, " mask=%04X", c.mask);
    s += buf;
  }
  if (!c.data.empty()) s += " data=" + Hex(c.data);
  return s;
}

struct Simulator::Impl {
  explicit Impl(Config c) : config(std::move(c)), rng(config.random.seed) {
    if (!config.table.empty()) table.ApplyConfig(config.table);
    detectDuplicates = config.detectDuplicates;
    byteTime = config.paceBaud > 0 ? std::chrono::nanoseconds(10'000'000'000LL / config.paceBaud)
                                   : std::chrono::nanoseconds(0);
  }

  // Shared with the callers, under mu.
  Config config;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  DataTable table;
  df1sim::Counters counters;
  std::deque<Fault> script;
  std::deque<FrameRecord> received, sent;
  bool detectDuplicates = true;
  bool haveLast = false;
  uint8_t lastSrc = 0, lastCmd = 0, lastTns0 = 0, lastTns1 = 0;
  std::string portName;

  // Thread and line.
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> running{false};
  int fd = -1, slaveFd = -1;
  int wake[2] = {-1, -1};
  Clock::time_point started = Clock::now();

  // Owned by the line thread.
  std::mt19937 rng;
  std::chrono::nanoseconds byteTime{0};
  struct Pending {
    uint8_t byte;
    Clock::time_point at;  // when it counts as arrived
  };
  std::deque<Pending> input;
  Clock::time_point lastArrival{};  // of the last byte taken from the line
  Clock::time_point nextSend{};
  uint8_t lastAck = 0;  // 0: none sent yet

  template <class F>
  void Count(F f) {
    {
      std::lock_guard<std::mutex> lock(mu);
      f(counters);
    }
    changed.notify_all();
  }

  double Now() const { return std::chrono::duration<double>(Clock::now() - started).count(); }

  void Trace(const char* dir, const std::vector<uint8_t>& wire, const std::string& what) {
    if (!config.trace) return;
    char head[32];
    std::snprintf(head, sizeof head, "%12.6f %s ", Now(), dir);
    config.trace(head + Hex(wire) + " | " + what);
  }

  void Record(std::deque<FrameRecord>& to, FrameRecord r) {
    std::lock_guard<std::mutex> lock(mu);
    to.push_back(std::move(r));
    while (to.size() > config.recordLimit) to.pop_front();
  }

  // Sleeps until t; false when asked to stop.
  bool SleepUntil(Clock::time_point t) {
    while (!stopping) {
      const auto now = Clock::now();
      if (now >= t) return true;
      const auto left = std::chrono::duration_cast<milliseconds>(t - now).count();
      if (left == 0) {
        std::this_thread::sleep_until(t);
        return !stopping;
      }
      pollfd p{wake[0], POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
    return false;
  }

  // One byte of the line: >= 0 the byte, -1 deadline passed, -2 stopping.
  int ReadByte(Clock::time_point deadline) {
    while (input.empty()) {
      if (stopping) return -2;
      const auto now = Clock::now();
      if (now >= deadline) return -1;
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - now).count() + 1;
      pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      const int r = poll(p, 2, static_cast<int>(std::min<long long>(left, 1000)));
      if (r < 0 && errno != EINTR) return -2;
      if (r <= 0) continue;
      if (p[1].revents) return -2;
      if (p[0].revents & (POLLIN | POLLERR | POLLHUP)) {
        uint8_t buf[512];
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0) {
          if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          // A vanished device or an unopened pty end: do not spin.
          if (!SleepUntil(Clock::now() + milliseconds(50))) return -2;
          continue;
        }
        const auto arrived = Clock::now();
        for (ssize_t i = 0; i < got; ++i) {
          // A byte takes its time on the line: no two arrive closer than that.
          lastArrival = std::max(arrived, lastArrival + byteTime);
          input.push_back({buf[i], lastArrival});
        }
      }
    }
    const Pending p = input.front();
    input.pop_front();
    if (byteTime.count() > 0 && !SleepUntil(p.at)) return -2;
    return p.byte;
  }

  void PushBack(uint8_t byte) { input.push_front({byte, Clock::now()}); }

  bool WriteAll(const uint8_t* data, size_t n) {
    const auto deadline = Clock::now() + kWriteLimit;
    size_t done = 0;
    while (done < n) {
      const ssize_t w = write(fd, data + done, n - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
      const auto now = Clock::now();
      if (now >= deadline || stopping) return false;
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 50);
    }
    return true;
  }

  // Bytes out at line pace.
  bool Send(const std::vector<uint8_t>& bytes) {
    bool ok = true;
    if (byteTime.count() == 0) {
      ok = WriteAll(bytes.data(), bytes.size());
    } else {
      for (uint8_t b : bytes) {
        nextSend = std::max(nextSend, Clock::now());
        if (!SleepUntil(nextSend)) return false;
        if (!WriteAll(&b, 1)) {
          ok = false;
          break;
        }
        nextSend += byteTime;
      }
    }
    if (!ok) Count([](df1sim::Counters& c) { ++c.writeFailures; });
    return ok;
  }

  bool Turnaround() { return config.turnaround.count() == 0 || SleepUntil(Clock::now() + config.turnaround); }

  void SendControl(uint8_t code, const char* name) {
    const std::vector<uint8_t> pair = {df1::kDle, code};
    Trace("TX", pair, name);
    Send(pair);
    if (code == df1::kAck || code == df1::kNak) lastAck = code;
    Count([code](df1sim::Counters& c) {
      if (code == df1::kAck) ++c.acksSent;
      if (code == df1::kNak) ++c.naksSent;
    });
  }

  void RepeatLastAck() {
    const uint8_t code = lastAck ? lastAck : df1::kNak;
    Count([](df1sim::Counters& c) { ++c.enqsAnswered; });
    if (!Turnaround()) return;
    SendControl(code, code == df1::kAck ? "ACK (repeated for ENQ)" : "NAK (repeated for ENQ)");
  }

  void TraceControl(uint8_t code) {
    const char* name = code == df1::kAck   ? "ACK"
                       : code == df1::kNak ? "NAK"
                       : code == df1::kEnq ? "ENQ"
                                           : "?";
    Trace("RX", {df1::kDle, code}, name);
  }

  enum class FrameEnd { kDone, kRestart, kTimeout, kStop };
  struct Received {
    std::vector<uint8_t> wire, message;
    bool broken = false;  // framing error or too long
    bool checkOk = false;
  };

  // Reads a frame after its DLE STX up to DLE ETX and the check bytes.
  FrameEnd ReceiveFrame(Received* f) {
    f->wire = {df1::kDle, df1::kStx};
    auto next = [&](int* byte) {
      *byte = ReadByte(Clock::now() + config.frameTimeout);
      if (*byte >= 0) f->wire.push_back(static_cast<uint8_t>(*byte));
      return *byte >= 0;
    };
    auto store = [&](uint8_t b) {
      if (f->message.size() < kMaxMessage)
        f->message.push_back(b);
      else
        f->broken = true;
    };
    int b = 0;
    while (true) {
      if (!next(&b)) return b == -2 ? FrameEnd::kStop : FrameEnd::kTimeout;
      if (b != df1::kDle) {
        store(static_cast<uint8_t>(b));
        continue;
      }
      if (!next(&b)) return b == -2 ? FrameEnd::kStop : FrameEnd::kTimeout;
      if (b == df1::kDle) {
        store(df1::kDle);
      } else if (b == df1::kStx) {
        return FrameEnd::kRestart;
      } else if (b == df1::kEtx) {
        break;
      } else {
        f->broken = true;  // DLE before anything but DLE, STX or ETX
      }
    }
    const bool crc = config.checksum == Checksum::kCrc;
    uint8_t check[2] = {0, 0};
    for (size_t i = 0; i < df1::CheckByteCount(crc); ++i) {
      if (!next(&b)) return b == -2 ? FrameEnd::kStop : FrameEnd::kTimeout;
      check[i] = static_cast<uint8_t>(b);
    }
    bool good;
    if (crc) {
      const uint16_t v = df1::ComputeCrc(f->message.data(), f->message.size());
      good = check[0] == (v & 0xFF) && check[1] == (v >> 8);
    } else {
      good = check[0] == df1::ComputeBcc(f->message.data(), f->message.size());
    }
    f->checkOk = good && !f->broken;
    return FrameEnd::kDone;
  }

  std::vector<uint8_t> Wire(const std::vector<uint8_t>& message) {
    std::vector<uint8_t> frame(df1::MaxFrameSize(message.size()));
    frame.resize(
        df1::BuildFrame(message.data(), message.size(), config.checksum == Checksum::kCrc, frame.data()));
    return frame;
  }

  Fault NextFault() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!script.empty()) {
        Fault f = script.front();
        script.pop_front();
        return f;
      }
    }
    const RandomFaults& r = config.random;
    if (!r.Any()) return {};
    std::uniform_real_distribution<double> u(0.0, 1.0);
    if (u(rng) < r.silence) return Fault::NoAnswer();
    if (u(rng) < r.nak) return Fault::Nak();
    if (u(rng) < r.delay) {
      std::uniform_int_distribution<long> d(1, r.maxDelay.count());
      return Fault::Delay(milliseconds(d(rng)));
    }
    if (u(rng) < r.corrupt) return {FaultKind::kCorruptByte};
    if (u(rng) < r.drop) return {FaultKind::kDropByte};
    if (u(rng) < r.noise) return {FaultKind::kNoise};
    return {};
  }

  void CountFault(FaultKind kind) {
    if (kind == FaultKind::kNone) return;
    Count([kind](df1sim::Counters& c) { ++c.faults[static_cast<size_t>(kind)]; });
  }

  // Waits for the master's acknowledgement of a reply; true when a new
  // DLE STX arrived instead.
  bool AwaitAck(const std::vector<uint8_t>& wire, const std::vector<uint8_t>& message) {
    int resends = 0;
    auto deadline = Clock::now() + config.ackTimeout;
    while (true) {
      int b = ReadByte(deadline);
      if (b == -2) return false;
      if (b == -1) {
        Trace("--", {}, "no acknowledgement of the reply");
        Count([](df1sim::Counters& c) { ++c.ackTimeouts; });
        return false;
      }
      if (b != df1::kDle) continue;
      b = ReadByte(deadline);
      if (b < 0) continue;  // the loop ends on the next read
      switch (b) {
        case df1::kAck:
          TraceControl(df1::kAck);
          return false;
        case df1::kStx:
          return true;
        case df1::kEnq:
          TraceControl(df1::kEnq);
          RepeatLastAck();
          break;
        case df1::kNak:
          TraceControl(df1::kNak);
          if (resends >= config.maxResends) {
            Trace("--", {}, "reply refused too often; given up");
            Count([](df1sim::Counters& c) { ++c.ackTimeouts; });
            return false;
          }
          ++resends;
          if (!Turnaround()) return false;
          Trace("TX", wire, "resend " + DescribeMessage(message, true));
          Count([](df1sim::Counters& c) { ++c.repliesResent; });
          Record(sent, {Now(), wire, message, true});
          Send(wire);
          deadline = Clock::now() + config.ackTimeout;
          break;
        case df1::kDle:
          PushBack(df1::kDle);
          break;
        default:
          break;
      }
    }
  }

  // Acknowledges and answers one complete frame; true when a new DLE STX
  // arrived while the reply waited for its acknowledgement.
  bool Handle(Received& f) {
    Count([](df1sim::Counters& c) { ++c.framesReceived; });
    Record(received, {Now(), f.wire, f.message, f.checkOk});
    Trace("RX", f.wire, (f.checkOk ? "" : "BAD CHECK ") + DescribeMessage(f.message, false));
    if (!Turnaround()) return false;
    if (!f.checkOk) {
      Count([](df1sim::Counters& c) { ++c.badFrames; });
      SendControl(df1::kNak, "NAK");
      return false;
    }
    const std::vector<uint8_t>& m = f.message;
    if (m.size() < 6) {
      Count([](df1sim::Counters& c) { ++c.tooShort; });
      SendControl(df1::kAck, "ACK (too short to answer)");
      return false;
    }
    if (m[0] != config.station) {
      Count([](df1sim::Counters& c) { ++c.otherStation; });
      SendControl(df1::kAck, "ACK (other station)");
      return false;
    }
    bool duplicate;
    {
      std::lock_guard<std::mutex> lock(mu);
      duplicate = detectDuplicates && haveLast && lastSrc == m[1] && lastCmd == m[2] && lastTns0 == m[4] &&
                  lastTns1 == m[5];
    }
    if (duplicate) {
      Count([](df1sim::Counters& c) { ++c.duplicates; });
      SendControl(df1::kAck, "ACK (duplicate, not answered)");
      return false;
    }

    const Fault fault = NextFault();
    CountFault(fault.kind);
    switch (fault.kind) {
      case FaultKind::kNak:
        SendControl(df1::kNak, "NAK (fault)");
        return false;
      case FaultKind::kEnq:
        Trace("TX", {df1::kDle, df1::kEnq}, "ENQ (fault)");
        Send({df1::kDle, df1::kEnq});
        return false;
      case FaultKind::kNoAnswer:
        Trace("--", {}, "no answer (fault)");
        return false;
      case FaultKind::kDelay:
        if (!SleepUntil(Clock::now() + fault.delay)) return false;
        break;
      default:
        break;
    }
    SendControl(df1::kAck, "ACK");
    {
      std::lock_guard<std::mutex> lock(mu);
      haveLast = true;
      lastSrc = m[1];
      lastCmd = m[2];
      lastTns0 = m[4];
      lastTns1 = m[5];
    }

    std::vector<uint8_t> reply;
    if (fault.kind == FaultKind::kStatus) {
      reply = {m[1], m[0], static_cast<uint8_t>(m[2] | 0x40), fault.status, m[4], m[5]};
      if (fault.status == kStsExtended) reply.push_back(fault.extStatus);
    } else {
      std::lock_guard<std::mutex> lock(mu);
      reply = AnswerRequest(m.data(), m.size(), table).reply;
    }
    switch (fault.kind) {
      case FaultKind::kWrongTns: {
        const uint16_t tns = static_cast<uint16_t>((reply[4] | (reply[5] << 8)) + 1);
        reply[4] = static_cast<uint8_t>(tns & 0xFF);
        reply[5] = static_cast<uint8_t>(tns >> 8);
        break;
      }
      case FaultKind::kNotSwapped:
        std::swap(reply[0], reply[1]);
        break;
      case FaultKind::kShortReply:
        reply.resize(reply.size() > static_cast<size_t>(fault.count) ? reply.size() - fault.count : 0);
        break;
      case FaultKind::kLongReply:
        reply.insert(reply.end(), static_cast<size_t>(fault.count), 0xEE);
        break;
      default:
        break;
    }
    std::vector<uint8_t> wire = Wire(reply);
    if (fault.kind == FaultKind::kBadCheck) wire.back() ^= 0xFF;
    if (wire.size() > 2) {
      std::uniform_int_distribution<size_t> at(2, wire.size() - 1);
      if (fault.kind == FaultKind::kCorruptByte) wire[at(rng)] ^= 0x5A;
      if (fault.kind == FaultKind::kDropByte) wire.erase(wire.begin() + static_cast<long>(at(rng)));
      if (fault.kind == FaultKind::kNoise)
        wire.insert(wire.begin() + static_cast<long>(at(rng)), static_cast<uint8_t>(rng() & 0xFF));
    }
    if (fault.kind == FaultKind::kDelayReply && !SleepUntil(Clock::now() + fault.delay)) return false;
    if (!Turnaround()) return false;
    std::string note = fault.kind == FaultKind::kNone ? "" : std::string("[") + FaultName(fault.kind) + "] ";
    Trace("TX", wire, note + DescribeMessage(reply, true));
    Count([&reply](df1sim::Counters& c) {
      ++c.requestsServed;
      if (reply.size() > 3 && reply[3] != 0) ++c.errorReplies;
    });
    Record(sent, {Now(), wire, reply, true});
    if (!Send(wire)) return false;
    return AwaitAck(wire, reply);
  }

  void Run() {
    bool haveStart = false;
    while (!stopping) {
      if (!haveStart) {
        const int b = ReadByte(Clock::time_point::max());
        if (b == -2) break;
        if (b != df1::kDle) continue;  // noise between frames
        const int c = ReadByte(Clock::now() + config.frameTimeout);
        if (c == -2) break;
        if (c < 0) continue;
        if (c == df1::kStx) {
          haveStart = true;
        } else if (c == df1::kEnq) {
          TraceControl(df1::kEnq);
          RepeatLastAck();
        } else if (c == df1::kAck || c == df1::kNak) {
          // Stray (a master's acknowledgement after a failed attempt): nothing to answer.
          Trace("RX", {df1::kDle, static_cast<uint8_t>(c)},
                c == df1::kAck ? "ACK (stray, ignored)" : "NAK (stray, ignored)");
        } else if (c == df1::kDle) {
          PushBack(df1::kDle);
        }
        continue;
      }
      haveStart = false;
      Received f;
      switch (ReceiveFrame(&f)) {
        case FrameEnd::kStop:
          return;
        case FrameEnd::kRestart:
          Trace("RX", f.wire, "frame abandoned: new DLE STX");
          Count([](df1sim::Counters& c) { ++c.abortedFrames; });
          haveStart = true;
          continue;
        case FrameEnd::kTimeout:
          Trace("RX", f.wire, "frame abandoned: silence");
          Count([](df1sim::Counters& c) { ++c.abortedFrames; });
          continue;
        case FrameEnd::kDone:
          haveStart = Handle(f);
          break;
      }
    }
  }

  void Start(int lineFd, int heldSlave, std::string name) {
    if (running) {
      close(lineFd);
      if (heldSlave >= 0) close(heldSlave);
      throw std::runtime_error("df1sim: already running");
    }
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      close(lineFd);
      if (heldSlave >= 0) close(heldSlave);
      throw std::runtime_error("df1sim: pipe failed");
    }
    fd = lineFd;
    slaveFd = heldSlave;
    {
      std::lock_guard<std::mutex> lock(mu);
      portName = std::move(name);
    }
    stopping = false;
    started = Clock::now();
    input.clear();
    lastAck = 0;
    running = true;
    thread = std::thread([this] { Run(); });
  }

  void Stop() {
    if (!running) return;
    stopping = true;
    const char x = 1;
    [[maybe_unused]] const ssize_t w = write(wake[1], &x, 1);
    thread.join();
    running = false;
    close(fd);
    if (slaveFd >= 0) close(slaveFd);
    close(wake[0]);
    close(wake[1]);
    fd = slaveFd = wake[0] = wake[1] = -1;
    changed.notify_all();
  }
};

Simulator::Simulator(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Simulator::~Simulator() { Stop(); }

std::string Simulator::StartOnPty() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) throw std::runtime_error(std::string("df1sim: posix_openpt: ") + std::strerror(errno));
  char path[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, path, sizeof path) != 0) {
    close(master);
    throw std::runtime_error("df1sim: cannot set up the pseudo-terminal");
  }
  // Holding the other end open keeps the master readable while no host has
  // the port open; raw mode, so that nothing echoes or translates bytes
  // before the host configures the port.
  const int slave = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    close(master);
    throw std::runtime_error(std::string("df1sim: cannot open ") + path);
  }
  termios t{};
  if (tcgetattr(slave, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  std::string name = path;
  if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
  impl_->Start(master, slave, name);
  return name;
}

void Simulator::StartOnDevice(const std::string& path) {
  const Config& c = impl_->config;
  const speed_t speed = SpeedCode(c.baud);
  if (speed == 0) throw std::runtime_error("df1sim: unsupported baud rate " + std::to_string(c.baud));
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("df1sim: cannot open " + path + ": " + std::strerror(errno));
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    close(fd);
    throw std::runtime_error("df1sim: " + path + " is not a serial port");
  }
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= c.dataBits == 7 ? CS7 : CS8;
  if (c.parity == 'E' || c.parity == 'O') t.c_cflag |= PARENB;
  if (c.parity == 'O') t.c_cflag |= PARODD;
  if (c.stopBits == 2) t.c_cflag |= CSTOPB;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    close(fd);
    throw std::runtime_error("df1sim: cannot configure " + path);
  }
  tcflush(fd, TCIOFLUSH);
  impl_->Start(fd, -1, path);
}

void Simulator::StartOnFd(int fd) {
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw std::runtime_error("df1sim: cannot duplicate the descriptor");
  fcntl(copy, F_SETFL, fcntl(copy, F_GETFL) | O_NONBLOCK);
  impl_->Start(copy, -1, "fd:" + std::to_string(fd));
}

void Simulator::Stop() { impl_->Stop(); }
bool Simulator::Running() const { return impl_->running; }

std::string Simulator::PortName() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->portName;
}

#define DF1SIM_LOCKED(expr)                    \
  std::lock_guard<std::mutex> lock(impl_->mu); \
  return impl_->table.expr

uint16_t Simulator::Word(std::string_view a) const { DF1SIM_LOCKED(Word(a)); }
void Simulator::SetWord(std::string_view a, uint16_t v) { DF1SIM_LOCKED(SetWord(a, v)); }
uint16_t Simulator::Word(int f, int e, int s) const { DF1SIM_LOCKED(Word(f, e, s)); }
void Simulator::SetWord(int f, int e, int s, uint16_t v) { DF1SIM_LOCKED(SetWord(f, e, s, v)); }
bool Simulator::Bit(std::string_view a) const { DF1SIM_LOCKED(Bit(a)); }
void Simulator::SetBit(std::string_view a, bool v) { DF1SIM_LOCKED(SetBit(a, v)); }
float Simulator::Float(std::string_view a) const { DF1SIM_LOCKED(Float(a)); }
void Simulator::SetFloat(std::string_view a, float v) { DF1SIM_LOCKED(SetFloat(a, v)); }
std::string Simulator::String(std::string_view a) const { DF1SIM_LOCKED(String(a)); }
void Simulator::SetString(std::string_view a, std::string_view v) { DF1SIM_LOCKED(SetString(a, v)); }
void Simulator::DefineFile(int n, FileType t, int e) { DF1SIM_LOCKED(DefineFile(n, t, e)); }
void Simulator::ApplyConfig(std::string_view text) { DF1SIM_LOCKED(ApplyConfig(text)); }
#undef DF1SIM_LOCKED

void Simulator::WithTable(const std::function<void(DataTable&)>& f) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  f(impl_->table);
}

void Simulator::ScriptFault(const Fault& fault) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->script.push_back(fault);
}

void Simulator::ScriptFaults(const std::vector<Fault>& faults) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->script.insert(impl_->script.end(), faults.begin(), faults.end());
}

void Simulator::ClearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->script.clear();
}

size_t Simulator::PendingFaults() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->script.size();
}

void Simulator::SetDuplicateDetection(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->detectDuplicates = on;
}

void Simulator::ForgetLastRequest() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->haveLast = false;
}

df1sim::Counters Simulator::Counters() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->counters;
}

std::vector<FrameRecord> Simulator::ReceivedFrames() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return {impl_->received.begin(), impl_->received.end()};
}

std::vector<FrameRecord> Simulator::SentFrames() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return {impl_->sent.begin(), impl_->sent.end()};
}

void Simulator::ClearRecords() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->received.clear();
  impl_->sent.clear();
}

bool Simulator::WaitUntil(const std::function<bool(const df1sim::Counters&)>& pred,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return pred(impl_->counters); });
}

}  // namespace df1sim
