// What a DF1 line carried, decoded from the bytes each side sent: frames with
// their message and check, DLE ACK / NAK / ENQ, stray bytes, and requests
// that got no answer in time. Pure: bytes and times in, events out, so the
// same decoder serves a relay on a real port, the simulator's line and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hostkit {

enum class Side : uint8_t { kHost, kController };

enum class LineEventKind : uint8_t {
  kFrame,     // DLE STX ... DLE ETX and its check bytes (or what came of it)
  kAck,       // DLE ACK
  kNak,       // DLE NAK
  kEnq,       // DLE ENQ
  kStray,     // bytes outside any frame or control pair
  kNoAnswer,  // the host's request got nothing back within the reply time-out
};

struct LineEvent {
  double time = 0;  // seconds, of the first byte (kNoAnswer: when the time-out ran out)
  Side from = Side::kHost;
  LineEventKind kind = LineEventKind::kStray;
  std::vector<uint8_t> wire;     // the bytes as on the line
  std::vector<uint8_t> message;  // kFrame: DLE undoubled, without DLE STX, DLE ETX and check
  bool complete = false;         // kFrame: ended at DLE ETX with its check bytes
  bool checkOk = false;          // kFrame: the check of the line's mode is right
  bool otherCheckOk = false;     // kFrame: the check fits the other mode (BCC for CRC, CRC for BCC)
  bool late = false;             // controller frame that began after a kNoAnswer for its request
  double waited = 0;             // kNoAnswer: seconds waited
};

uint8_t Df1Bcc(const uint8_t* data, size_t n);
// CRC-16 (reflected 0x8005, start 0) of the data followed by ETX.
uint16_t Df1Crc(const uint8_t* data, size_t n);

struct DecoderSettings {
  bool crc = false;                   // the check the host uses
  double replyTimeout = 1.0;          // seconds: a request unanswered this long gives kNoAnswer
  double byteSeconds = 10.0 / 19200;  // one character on the line
};

// Both directions of one line. Feed bytes as they are seen, with the time they
// were seen; call Tick now and then so that time-outs and half-received frames
// come out. Buffers are bounded: a frame longer than kMaxFrame bytes is cut.
class LineDecoder {
 public:
  static constexpr size_t kMaxFrame = 600;
  static constexpr size_t kMaxStray = 64;

  explicit LineDecoder(DecoderSettings settings = {});

  void Feed(Side from, const uint8_t* bytes, size_t n, double time);
  void Tick(double now);
  // Whatever is still half-decoded comes out as it is.
  void Flush(double now);
  // Events decoded since the last call.
  std::vector<LineEvent> Take();

  const DecoderSettings& settings() const { return settings_; }

 private:
  enum class State : uint8_t { kIdle, kIdleDle, kData, kDataDle, kCheck };
  struct Direction {
    State state = State::kIdle;
    LineEvent pending;  // the frame or stray bytes being collected
    bool collecting = false;
    std::vector<uint8_t> check;
    double lastByte = 0;
  };

  void Byte(Side from, uint8_t b, double time);
  // Starts collecting stray bytes at `time`, unless a collection is under way.
  void BeginStray(Side from, double time);
  void StartFrame(Side from, double time);
  void EndFrame(Side from, double time);
  void FlushStray(Side from);
  void Emit(LineEvent event);
  Direction& Of(Side s) { return s == Side::kHost ? host_ : controller_; }
  // Seconds a half-received check is given before it is judged as it is.
  double Gap() const;

  DecoderSettings settings_;
  Direction host_, controller_;
  std::vector<LineEvent> out_;
  bool awaiting_ = false;  // a host request waits for the controller
  bool timedOut_ = false;  // ... and has already been reported unanswered
  double awaitingSince_ = 0;
};

// The file type letter of a file type code (0x89 'N'), '?' for others.
char FileLetter(uint8_t code);

// One line of trace for an event, times relative to the start:
//   "    0.012345 host  DST=01 SRC=00 CMD=0F STS=00 TNS=0001 FNC=A2 size=2 N7:0 | 10 02 ... BCC ok"
std::string FormatEvent(const LineEvent& event, bool crc);

// The header fields of a message in words, "DST=01 SRC=00 CMD=0F ..."; for a
// request its function and address, for a reply its status and data size.
std::string DescribeDf1Message(const std::vector<uint8_t>& message, bool reply);

}  // namespace hostkit
