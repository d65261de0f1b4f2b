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
// What happened on the line: Config::onEvent (events.h), the counters, and
// the frame records. Values may move with time (motion.h); the line may be
// paced to a real line's speed (line.h) and noisy (noise.h).
//
// Thread safety: the simulator serves the line on its own thread. Every
// public member may be called from any thread; the table, counters, fault
// script and records are guarded by one mutex. The event and trace callbacks
// run on the simulator's thread, outside that mutex.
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
#include "df1sim/events.h"
#include "df1sim/faults.h"
#include "df1sim/motion.h"
#include "df1sim/noise.h"
#include "df1sim/table.h"
#include "df1sim/trace.h"

namespace df1sim {

enum class Checksum { kBcc, kCrc };

struct Config {
  uint8_t station = 1;
  Checksum checksum = Checksum::kBcc;
  bool detectDuplicates = true;
  // Configuration text applied to the default table (see DataTable::ApplyConfig).
  std::string table;
  // Line-rate pacing at this baud rate (0: off): a byte reaches the host, and
  // a byte from the host counts as arrived, no earlier than its last stop bit
  // would on a real line, a byte being a start bit, dataBits, a parity bit
  // unless parity is 'N', and stopBits (10 bits for 8N1).
  int paceBaud = 0;
  // Pause before each acknowledgement and before each reply.
  std::chrono::milliseconds turnaround{0};
  // How long the master's DLE ACK of a reply is awaited.
  std::chrono::milliseconds ackTimeout{1000};
  // A silence this long inside a frame abandons the frame.
  std::chrono::milliseconds frameTimeout{1000};
  int maxResends = 3;
  RandomFaults random;
  // Line noise on the bytes to the host (replies, ACK/NAK) and on those from
  // it (requests, its ACK/NAK/ENQ): bits flipped at a bit error rate in
  // bursts, bytes lost, added or garbled (noise.h). None by default.
  NoiseSettings noiseToHost, noiseFromHost;
  // Every event (events.h), on the simulator's thread, in the order they
  // happen. The simulator's members may be called from it.
  std::function<void(const Event&)> onEvent;
  // One line a person reads per frame or control pair (TraceLine of the
  // events), without a newline:
  //   "   12.345678 RX 10 02 ... | DST=01 SRC=00 CMD=0F STS=00 TNS=0001 FNC=A2 ..."
  std::function<void(const std::string&)> trace;
  // Most frames kept in each record (oldest dropped first).
  size_t recordLimit = 10000;
  // Line settings of StartOnDevice (and of the byte length when paced):
  // parity 'N', 'E' or 'O'.
  int baud = 19200;
  char parity = 'N';
  int dataBits = 8;
  int stopBits = 1;
};

// What the line noise did to whole frames in one direction.
struct DamageCounts {
  // To the host: reply frames sent, resends included. From the host:
  // complete frames received (frames whose DLE STX the noise destroyed are
  // not seen, so not counted).
  uint64_t frames = 0;
  uint64_t damaged = 0;  // the noise changed, lost or added bytes of them
  // Of the damaged ones: refused by the receiver's check (to the host: the
  // host NAKed the reply; from it: the simulator's check failed and it NAKed)
  uint64_t caught = 0;
  // ... taken as good (to the host: the host ACKed the reply; from it: the
  // check passed, and the simulator acted on the damaged request)
  uint64_t passed = 0;
  // ... neither (to the host: no ACK or NAK came; from it: the frame was
  // abandoned by silence or a new DLE STX)
  uint64_t lost = 0;
  // To the host only: control pairs (ACK, NAK, ENQ) sent and damaged.
  uint64_t controls = 0, controlsDamaged = 0;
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
  DamageCounts toHost, fromHost;               // frames the line noise damaged
  NoiseStats noiseToHost, noiseFromHost;       // bits and bytes the line noise touched
  uint64_t Faults(FaultKind kind) const { return faults[static_cast<size_t>(kind)]; }
  uint64_t FaultsTotal() const;
};

struct FrameRecord {
  double time = 0;               // seconds since the simulator started
  std::vector<uint8_t> wire;     // as on the line, DLE STX to the last check byte
  std::vector<uint8_t> message;  // decoded message bytes (DLE undoubled)
  bool checkOk = false;          // received frames: the check (and the framing) was good
  bool damaged = false;          // line noise touched its bytes (wire is what crossed; message is the
                                 // decoded frame received, or the reply before the noise)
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
  // Seconds since the start (since construction before it): the time that
  // moving values (motion.h) follow.
  double Elapsed() const;

  // The data table (see DataTable for addresses and exceptions); moving
  // values are brought up to date before each access.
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
  // Waits until pred(counters) holds; false after the timeout. (The noise
  // statistics are filled in by Counters() only.)
  bool WaitUntil(const std::function<bool(const df1sim::Counters&)>& pred,
                 std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace df1sim
