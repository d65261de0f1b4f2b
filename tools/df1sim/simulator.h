// df1sim: a DF1 full-duplex controller (slave side) with SLC-style data
// tables, for tests (in-process, on a pseudo-terminal) and as a program.
//
//   df1sim::Config config;
//   config.station = 1;
//   config.checksum = df1sim::Checksum::kCrc;
//   config.table = "N7:0 = 100\nF8:1 = 2.5\nG9:0 = \"HELLO\"\n";
//   df1sim::Simulator sim(config);
//   std::string port = sim.StartOnPty();   // "pts/N": what a host passes as its port
//   ...                                     // the driver talks to the port
//   EXPECT_EQ(sim.Word("N7:1"), 42);
//   sim.Stop();                             // also done by the destructor
//
// Line behaviour. A frame with a good check is acknowledged with DLE ACK, a
// bad one with DLE NAK. A request for this station is then answered with a
// reply frame (stations swapped, CMD | 0x40, STS, the request's TNS, data)
// and the simulator waits, at most Config::ackTimeout, for the master's
// DLE ACK: DLE NAK makes it resend the reply (at most Config::maxResends
// times), DLE ENQ is answered by repeating its last acknowledgement, other
// bytes and stray pairs are ignored, and a new DLE STX ends the wait and
// starts a new request. A request with the same SRC, CMD and TNS as the
// previous accepted one is acknowledged and not answered (off with
// Config::detectDuplicates). Frames for another station are acknowledged and
// not answered. Outside an exchange, DLE ENQ repeats the last acknowledgement
// (DLE NAK when none was sent yet) and DLE ACK or DLE NAK are ignored.
//
// Commands: CMD 0x0F with FNC 0xA2 (read), 0xAA (write), 0xAB (masked write);
// anything else gets STS 0x10, an address outside the table STS 0xF0 and an
// extended status byte (answer.h).
//
// Thread safety: the simulator serves the line on its own thread. Every
// public member may be called from any thread; the table, counters, fault
// script and records are guarded by one mutex. The trace callback runs on the
// simulator's thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "df1sim/answer.h"
#include "df1sim/table.h"

namespace df1sim {

enum class Checksum { kBcc, kCrc };

enum class FaultKind : int {
  kNone = 0,    // answer normally (a placeholder in a script)
  kNak,         // DLE NAK in place of DLE ACK; no reply
  kEnq,         // DLE ENQ in place of DLE ACK; no reply
  kNoAnswer,    // nothing at all (random: "silence")
  kBadCheck,    // reply with its (last) check byte inverted
  kWrongTns,    // reply with TNS + 1
  kNotSwapped,  // reply with DST and SRC as in the request
  kStatus,      // reply with Fault::status (and Fault::extStatus after 0xF0); the table is not touched
  kShortReply,  // reply message without its last Fault::count bytes
  kLongReply,   // reply message with Fault::count extra bytes 0xEE
  kDelay,       // wait Fault::delay before the acknowledgement, then answer normally
  kDelayReply,  // acknowledge, wait Fault::delay, then reply
  // Random faults on the reply frame as it goes on the wire.
  kCorruptByte,  // one byte after DLE STX inverted
  kDropByte,     // one byte after DLE STX left out
  kNoise,        // one random byte inserted after DLE STX
  kCount
};
constexpr size_t kFaultKinds = static_cast<size_t>(FaultKind::kCount);
// "nak", "enq", "silence", "bad-check", "wrong-tns", "not-swapped", "status",
// "short", "long", "delay", "delay-reply", "corrupt", "drop", "noise".
const char* FaultName(FaultKind kind);

struct Fault {
  FaultKind kind = FaultKind::kNone;
  uint8_t status = 0;                  // kStatus
  uint8_t extStatus = 0;               // kStatus with status 0xF0
  int count = 1;                       // kShortReply, kLongReply
  std::chrono::milliseconds delay{0};  // kDelay, kDelayReply

  static Fault None() { return {}; }
  static Fault Nak() { return {FaultKind::kNak}; }
  static Fault Enq() { return {FaultKind::kEnq}; }
  static Fault NoAnswer() { return {FaultKind::kNoAnswer}; }
  static Fault BadCheck() { return {FaultKind::kBadCheck}; }
  static Fault WrongTns() { return {FaultKind::kWrongTns}; }
  static Fault NotSwapped() { return {FaultKind::kNotSwapped}; }
  static Fault Status(uint8_t sts, uint8_t ext = 0) { return {FaultKind::kStatus, sts, ext}; }
  static Fault ShortReply(int bytes = 1) { return {FaultKind::kShortReply, 0, 0, bytes}; }
  static Fault LongReply(int bytes = 1) { return {FaultKind::kLongReply, 0, 0, bytes}; }
  static Fault Delay(std::chrono::milliseconds d) { return {FaultKind::kDelay, 0, 0, 1, d}; }
  static Fault DelayReply(std::chrono::milliseconds d) { return {FaultKind::kDelayReply, 0, 0, 1, d}; }
};

// Parses "nak", "status=0x10", "status=0xF0:6", "short=2", "long", "delay=300"
// (ms), ...; throws std::invalid_argument.
Fault ParseFault(std::string_view text);

// Per-request probabilities (0 to 1), drawn from a generator seeded with
// `seed`, for requests that no scripted fault covers. At most one fault a
// request: silence, then NAK, then delay are drawn first, then one wire fault
// (corrupt, drop, noise) on the reply.
struct RandomFaults {
  double corrupt = 0, drop = 0, noise = 0, nak = 0, silence = 0, delay = 0;
  std::chrono::milliseconds maxDelay{500};  // a random delay is 1 ms to maxDelay
  uint32_t seed = 1;
  bool Any() const { return corrupt > 0 || drop > 0 || noise > 0 || nak > 0 || silence > 0 || delay > 0; }
};
// "corrupt=0.01,drop=0.01,noise=0.01,nak=0.02,silence=0.01,delay=0.05,max-delay=200";
// throws std::invalid_argument.
RandomFaults ParseRandomFaults(std::string_view text);

struct Config {
  uint8_t station = 1;
  Checksum checksum = Checksum::kBcc;
  bool detectDuplicates = true;
  // Configuration text applied to the default table (see DataTable::ApplyConfig).
  std::string table;
  // Line-rate pacing: bytes leave no faster, and received bytes are taken as
  // arriving no earlier, than this baud rate allows at 10 bits a byte. 0: off.
  int paceBaud = 0;
  // Pause before each acknowledgement and before each reply.
  std::chrono::milliseconds turnaround{0};
  // How long the master's DLE ACK of a reply is awaited.
  std::chrono::milliseconds ackTimeout{1000};
  // A silence this long inside a frame abandons the frame.
  std::chrono::milliseconds frameTimeout{1000};
  int maxResends = 3;
  RandomFaults random;
  // One line per frame or control pair, without a newline:
  //   "   12.345678 RX 10 02 ... | DST=01 SRC=00 CMD=0F STS=00 TNS=0001 FNC=A2 ..."
  std::function<void(const std::string&)> trace;
  // Most frames kept in each record (oldest dropped first).
  size_t recordLimit = 10000;
  // Line settings of StartOnDevice: parity 'N', 'E' or 'O'.
  int baud = 19200;
  char parity = 'N';
  int dataBits = 8;
  int stopBits = 1;
};

struct Counters {
  uint64_t framesReceived = 0;  // complete frames, good check or not
  uint64_t badFrames = 0;       // check wrong, framing broken or too long
  uint64_t abortedFrames = 0;   // ended by silence or a new DLE STX
  uint64_t requestsServed = 0;  // replies built and sent (resends not counted)
  uint64_t acksSent = 0;
  uint64_t naksSent = 0;       // for bad frames and NAK faults
  uint64_t repliesResent = 0;  // after the master's DLE NAK
  uint64_t ackTimeouts = 0;    // reply not acknowledged in time, or NAKed too often
  uint64_t duplicates = 0;     // acknowledged, not answered
  uint64_t otherStation = 0;   // acknowledged, not answered
  uint64_t tooShort = 0;       // good check but shorter than a header: acknowledged, not answered
  uint64_t enqsAnswered = 0;
  uint64_t errorReplies = 0;                   // replies with a nonzero STS (injected ones included)
  uint64_t writeFailures = 0;                  // line writes that did not complete
  std::array<uint64_t, kFaultKinds> faults{};  // injected, by FaultKind
  uint64_t Faults(FaultKind kind) const { return faults[static_cast<size_t>(kind)]; }
  uint64_t FaultsTotal() const;
};

struct FrameRecord {
  double time = 0;               // seconds since the simulator started
  std::vector<uint8_t> wire;     // as on the line, DLE STX to the last check byte
  std::vector<uint8_t> message;  // decoded message bytes (DLE undoubled)
  bool checkOk = false;          // received frames: the check (and the framing) was good
};

class Simulator {
 public:
  // Throws std::invalid_argument when Config::table is not valid.
  explicit Simulator(Config config = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens a pseudo-terminal pair, serves its master side and gives the port
  // name relative to /dev ("pts/N"). Throws std::runtime_error.
  std::string StartOnPty();
  // Serves a serial device configured with Config::baud, parity, dataBits,
  // stopBits. Throws std::runtime_error.
  void StartOnDevice(const std::string& path);
  // Serves a duplicate of an open descriptor (the caller keeps its own).
  void StartOnFd(int fd);
  // Ends the thread and closes the line. Safe to call twice.
  void Stop();
  bool Running() const;
  // "pts/N" after StartOnPty, the path after StartOnDevice.
  std::string PortName() const;

  // The data table (see DataTable for addresses and exceptions).
  uint16_t Word(std::string_view address) const;
  void SetWord(std::string_view address, uint16_t value);
  uint16_t Word(int file, int element, int sub = 0) const;
  void SetWord(int file, int element, int sub, uint16_t value);
  bool Bit(std::string_view address) const;
  void SetBit(std::string_view address, bool value);
  float Float(std::string_view address) const;
  void SetFloat(std::string_view address, float value);
  std::string String(std::string_view address) const;
  void SetString(std::string_view address, std::string_view value);
  void DefineFile(int number, FileType type, int elements);
  void ApplyConfig(std::string_view text);
  // Runs f(DataTable&) under the table's lock.
  void WithTable(const std::function<void(DataTable&)>& f);

  // Faults for the next requests for this station (one each, in order; a
  // request that is a duplicate or for another station takes none).
  void ScriptFault(const Fault& fault);
  void ScriptFaults(const std::vector<Fault>& faults);
  void ClearFaults();
  size_t PendingFaults() const;

  void SetDuplicateDetection(bool on);
  // Forgets the previous request, so that the next is never a duplicate.
  void ForgetLastRequest();

  df1sim::Counters Counters() const;
  std::vector<FrameRecord> ReceivedFrames() const;
  std::vector<FrameRecord> SentFrames() const;  // replies, resends included
  void ClearRecords();
  // Waits until pred(counters) holds; false after the timeout.
  bool WaitUntil(const std::function<bool(const df1sim::Counters&)>& pred,
                 std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One trace line's decoded part for a message ("DST=01 SRC=00 CMD=0F ...").
std::string DescribeMessage(const std::vector<uint8_t>& message, bool reply);
// Bytes as "10 02 01".
std::string Hex(const std::vector<uint8_t>& bytes);

}  // namespace df1sim
