/*
 * Decodes a DF1 serial line with one state machine per direction, turning bytes into LineEvents
 * that wait in out_ until Take. Feed first runs Tick and then passes each byte to Byte. Tick uses
 * silence to end half-received frames, lone DLEs and stray runs, and it reports requests that got
 * no answer. awaiting_, timedOut_ and awaitingSince_ link a complete host frame to the next
 * controller frame or control pair from the other direction. DescribeDf1Message and FormatEvent
 * render events as one-line text, and Df1Bcc and Df1Crc compute the two checks.
 */
#include "hostkit/frame_decoder.h"

#include <algorithm>
#include <cstdio>

#include "hostkit/df1_status.h"

namespace hostkit {
namespace {

constexpr uint8_t kDle = 0x10, kStx = 0x02, kEtx = 0x03, kAck = 0x06, kNak = 0x15, kEnq = 0x05;

// Prints at most `limit` bytes in hex, separated by spaces, then the total if there were more. For
// example, 20 bytes with a limit of 12 give twelve pairs followed by " ... (20 bytes)".
std::string HexBytes(const std::vector<uint8_t>& bytes, size_t limit) {
  std::string text;
  char buf[4];
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    text += buf;
  }
  if (bytes.size() > limit) text += " ... (" + std::to_string(bytes.size()) + " bytes)";
  return text;
}

// Reads the one-byte or 0xFF + two-byte form of an address field.
bool Field(const std::vector<uint8_t>& m, size_t& at, unsigned& value) {
  // `at` only advances on success, so a caller can test for a following field at the same
  // position.
  if (at >= m.size()) return false;
  if (m[at] != 0xFF) {
    value = m[at++];
    return true;
  }
  if (at + 3 > m.size()) return false;
  // The two bytes after 0xFF are little-endian: FF 2C 01 gives 300.
  value = m[at + 1] | (m[at + 2] << 8);
  at += 3;
  return true;
}

std::string SubName(char letter, unsigned sub) {
  static const char* timer[] = {"", ".PRE", ".ACC"};
  static const char* control[] = {"", ".LEN", ".POS"};
  if ((letter == 'T' || letter == 'C') && sub < 3) return timer[sub];
  if (letter == 'R' && sub < 3) return control[sub];
  // Elements of other files, and unnamed subelements of T, C and R from 3 up, show as a plain
  // number; subelement 0 adds nothing.
  return sub ? "." + std::to_string(sub) : "";
}

}  // namespace

uint8_t Df1Bcc(const uint8_t* data, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  // This is the two's complement of the byte sum, so the data plus the BCC sum to zero modulo 256.
  // For example, data 01 02 sums to 3 and gives a BCC of 0xFD.
  return static_cast<uint8_t>(-sum);
}

uint16_t Df1Crc(const uint8_t* data, size_t n) {
  uint16_t crc = 0;
  auto add = [&crc](uint8_t b) {
    // This is bitwise CRC-16 over the undoubled message, so the DLE stuffing bytes never enter the
    // sum.
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  };
  for (size_t i = 0; i < n; ++i) add(data[i]);
  // The ETX that closes the frame is part of the CRC, but the DLE before it is not.
  add(kEtx);
  return crc;
}

char FileLetter(uint8_t code) {
  switch (code) {
    case 0x82:
      return 'O';
    case 0x83:
      return 'I';
    case 0x84:
      return 'S';
    case 0x85:
      return 'B';
    case 0x86:
      return 'T';
    case 0x87:
      return 'C';
    case 0x88:
      return 'R';
    case 0x89:
      return 'N';
    case 0x8A:
      return 'F';
    case 0x8D:
      return 'G';
    default:
      return '?';
  }
}

LineDecoder::LineDecoder(DecoderSettings settings) : settings_(settings) {}

// The gap is 0.1 s plus four characters; at the default of 19200 baud that comes to about 0.102 s.
double LineDecoder::Gap() const { return 0.1 + 4 * settings_.byteSeconds; }

void LineDecoder::Emit(LineEvent event) { out_.push_back(std::move(event)); }

// Swapping leaves out_ empty, so each event is handed out only once.
std::vector<LineEvent> LineDecoder::Take() {
  std::vector<LineEvent> events;
  events.swap(out_);
  return events;
}

void LineDecoder::FlushStray(Side from) {
  Direction& d = Of(from);
  // Only a stray collection is affected: an empty one is dropped without an event, and a frame in
  // progress is left alone.
  if (d.collecting && d.pending.kind == LineEventKind::kStray && !d.pending.wire.empty()) Emit(d.pending);
  if (d.collecting && d.pending.kind == LineEventKind::kStray) d.collecting = false;
}

void LineDecoder::BeginStray(Side from, double time) {
  Direction& d = Of(from);
  // An existing collection is kept, so a run of stray bytes becomes one event timed at its first
  // byte.
  if (d.collecting) return;
  d.pending = LineEvent{};
  d.pending.time = time;
  d.pending.from = from;
  d.pending.kind = LineEventKind::kStray;
  d.collecting = true;
}

void LineDecoder::StartFrame(Side from, double time) {
  Direction& d = Of(from);
  d.pending = LineEvent{};
  d.pending.time = time;
  d.pending.from = from;
  d.pending.kind = LineEventKind::kFrame;
  // The wire starts with the DLE STX that has already been consumed, so the event shows the frame
  // exactly as it was on the line.
  d.pending.wire = {kDle, kStx};
  d.collecting = true;
  d.check.clear();
  d.state = State::kData;
  // The first controller frame after a request is taken as its answer. It is marked late if the
  // no-answer event was already emitted.
  if (from == Side::kController && awaiting_) {
    d.pending.late = timedOut_;
    awaiting_ = false;
  }
}

void LineDecoder::EndFrame(Side from, double time) {
  Direction& d = Of(from);
  LineEvent frame = std::move(d.pending);
  d.pending = LineEvent{};
  d.collecting = false;
  d.state = State::kIdle;
  d.check.clear();
  // Only a complete host frame holding the full six-byte header starts a wait; cut or short frames
  // do not. A new wait clears timedOut_, so each request can get its own kNoAnswer.
  if (from == Side::kHost && frame.complete && frame.message.size() >= 6) {
    awaiting_ = true;
    timedOut_ = false;
    awaitingSince_ = time;
  }
  Emit(std::move(frame));
}

void LineDecoder::Feed(Side from, const uint8_t* bytes, size_t n, double time) {
  // Tick runs before the new bytes so that silence before them ends old frames and strays first.
  Tick(time);
  for (size_t i = 0; i < n; ++i) Byte(from, bytes[i], time);
}

void LineDecoder::Byte(Side from, uint8_t b, double time) {
  Direction& d = Of(from);
  d.lastByte = time;
  switch (d.state) {
    case State::kIdle:
      if (b == kDle) {
        d.state = State::kIdleDle;
        return;
      }
      BeginStray(from, time);
      d.pending.wire.push_back(b);
      // When a stray run reaches kMaxStray it is emitted, and the next stray byte starts a new
      // event.
      if (d.pending.wire.size() >= kMaxStray) FlushStray(from);
      return;
    case State::kIdleDle: {
      // Returning to idle first means every path below ends in kIdle unless it chooses another
      // state.
      d.state = State::kIdle;
      LineEventKind kind;
      if (b == kStx) {
        // Stray bytes that came before this frame are emitted ahead of it.
        FlushStray(from);
        StartFrame(from, time);
        return;
      }
      if (b == kAck)
        kind = LineEventKind::kAck;
      else if (b == kNak)
        kind = LineEventKind::kNak;
      else if (b == kEnq)
        kind = LineEventKind::kEnq;
      else {
        // DLE and something that starts nothing: both stray, unless the second
        // is a DLE that may start a pair of its own.
        BeginStray(from, time);
        d.pending.wire.push_back(kDle);
        if (b == kDle)
          d.state = State::kIdleDle;
        else
          d.pending.wire.push_back(b);
        if (d.pending.wire.size() >= kMaxStray) FlushStray(from);
        return;
      }
      // A control pair also ends a stray run that came before it.
      FlushStray(from);
      LineEvent control;
      control.time = time;
      control.from = from;
      control.kind = kind;
      control.wire = {kDle, b};
      if (from == Side::kController && awaiting_) {
        if (kind == LineEventKind::kAck)
          awaitingSince_ = time;  // the reply has a fresh time-out from here
        else
          awaiting_ = false;  // NAK or ENQ: that is the answer
      }
      Emit(std::move(control));
      return;
    }
    case State::kData:
      d.pending.wire.push_back(b);
      // A DLE inside data waits for the next byte before anything goes into the message.
      if (b == kDle)
        d.state = State::kDataDle;
      else
        d.pending.message.push_back(b);
      break;
    case State::kDataDle:
      d.pending.wire.push_back(b);
      if (b == kEtx) {
        d.state = State::kCheck;
        return;
      }
      if (b == kStx) {
        // A new frame begins before this one ended: this one was cut off.
        d.pending.wire.resize(d.pending.wire.size() - 2);
        EndFrame(from, time);
        StartFrame(from, time);
        return;
      }
      d.pending.message.push_back(kDle);
      // DLE DLE puts one DLE into the message; DLE followed by any other byte keeps both bytes as
      // they were seen.
      if (b != kDle) d.pending.message.push_back(b);
      d.state = State::kData;
      break;
    case State::kCheck: {
      d.check.push_back(b);
      d.pending.wire.push_back(b);
      const auto& m = d.pending.message;
      const uint8_t bcc = Df1Bcc(m.data(), m.size());
      const uint16_t crc = Df1Crc(m.data(), m.size());
      if (d.check.size() == 1) {
        // In BCC mode a matching first byte ends the frame. A non-matching one waits for a second
        // byte, in case the frame carries a CRC.
        if (!settings_.crc && d.check[0] == bcc) {
          d.pending.complete = d.pending.checkOk = true;
          EndFrame(from, time);
        }
        return;  // CRC wants a second byte; a wrong BCC may be a CRC frame
      }
      // The CRC is sent low byte first.
      const bool crcFits = (d.check[0] | (d.check[1] << 8)) == crc;
      if (crcFits) {
        d.pending.complete = true;
        // A CRC that fits on a BCC line marks otherCheckOk, so the trace can say which check the
        // frame carries.
        d.pending.checkOk = settings_.crc;
        d.pending.otherCheckOk = !settings_.crc;
        EndFrame(from, time);
        return;
      }
      // In CRC mode a frame whose first byte is not a valid BCC is taken as a CRC frame with a
      // wrong CRC.
      if (settings_.crc && d.check[0] != bcc) {
        d.pending.complete = true;  // a CRC frame with a wrong CRC
        EndFrame(from, time);
        return;
      }
      // A BCC frame: the second byte was not part of its check.
      d.pending.wire.pop_back();
      d.check.pop_back();
      d.pending.complete = true;
      d.pending.otherCheckOk = settings_.crc;
      EndFrame(from, time);
      // EndFrame has left the state idle, so the held-back byte is decoded afresh, one level deep.
      Byte(from, b, time);
      return;
    }
  }
  if (d.state == State::kData || d.state == State::kDataDle) {
    // The cut frame is emitted with complete false, and the bytes that follow are decoded from
    // idle.
    if (d.pending.wire.size() >= kMaxFrame) EndFrame(from, time);  // cut: never ends
  }
}

void LineDecoder::Tick(double now) {
  for (Side side : {Side::kHost, Side::kController}) {
    Direction& d = Of(side);
    const double quiet = now - d.lastByte;
    // One check byte followed by silence: in BCC mode it was already known to be wrong, so the
    // frame is complete with a bad check. In CRC mode the frame is incomplete but may carry a BCC.
    if (d.state == State::kCheck && !d.check.empty() && quiet > Gap()) {
      const auto& m = d.pending.message;
      const bool bccFits = d.check[0] == Df1Bcc(m.data(), m.size());
      d.pending.complete = !settings_.crc;
      d.pending.otherCheckOk = settings_.crc && bccFits;
      EndFrame(side, now);
    } else if ((d.state == State::kData || d.state == State::kDataDle || d.state == State::kCheck) &&
               quiet > std::max(settings_.replyTimeout, Gap())) {
      EndFrame(side, now);  // stopped in the middle
    } else if (d.state == State::kIdleDle && quiet > Gap()) {
      d.state = State::kIdle;
      // A lone DLE becomes a stray event timed at the DLE itself, not at the Tick.
      BeginStray(side, d.lastByte);
      d.pending.wire.push_back(kDle);
      FlushStray(side);
    } else if (d.state == State::kIdle && d.collecting && quiet > Gap()) {
      FlushStray(side);
    }
  }
  // timedOut_ lets kNoAnswer come out only once per request, while awaiting_ stays set so that a
  // later answer is marked late. For example, with a time-out of 1.0 s, a request ending at 5.0
  // and a Tick at 6.2 gives waited 1.2.
  if (awaiting_ && !timedOut_ && now - awaitingSince_ > settings_.replyTimeout) {
    timedOut_ = true;
    LineEvent none;
    none.time = now;
    none.from = Side::kController;
    none.kind = LineEventKind::kNoAnswer;
    none.waited = now - awaitingSince_;
    Emit(std::move(none));
  }
}

void LineDecoder::Flush(double now) {
  // Tick runs first so that time-outs are judged normally; whatever remains is then forced out as
  // it is.
  Tick(now);
  for (Side side : {Side::kHost, Side::kController}) {
    Direction& d = Of(side);
    if (d.state == State::kData || d.state == State::kDataDle || d.state == State::kCheck) {
      EndFrame(side, now);
    } else {
      if (d.state == State::kIdleDle) {
        BeginStray(side, d.lastByte);
        d.pending.wire.push_back(kDle);
        d.state = State::kIdle;
      }
      FlushStray(side);
    }
  }
}

std::string DescribeDf1Message(const std::vector<uint8_t>& m, bool reply) {
  char buf[160];
  // Fewer than six bytes cannot hold the header, so they are shown as hex. TNS is read
  // little-endian from bytes 4 and 5.
  if (m.size() < 6) return "short message: " + HexBytes(m, 16);
  std::snprintf(buf, sizeof buf, "DST=%02X SRC=%02X CMD=%02X STS=%02X TNS=%04X", m[0], m[1], m[2], m[3],
                m[4] | (m[5] << 8));
  std::string text = buf;
  if (reply) {
    if (m[3] == 0xF0 && m.size() >= 7) {
      std::snprintf(buf, sizeof buf, " EXT STS=%02X", m[6]);
      text += buf;
    }
    // A reply with a nonzero status shows its words and no data.
    if (m[3] != 0) return text + " (" + StatusWords(m[3], m.size() >= 7 ? m[6] : 0) + ")";
    std::vector<uint8_t> data(m.begin() + 6, m.end());
    return text + " data(" + std::to_string(data.size()) + ")" +
           (data.empty() ? "" : " " + HexBytes(data, 12));
  }
  if (m.size() < 8) return text;
  std::snprintf(buf, sizeof buf, " FNC=%02X size=%u", m[6], m[7]);
  text += buf;
  // The address is decoded only for CMD 0x0F with FNC A2, AA or AB; other messages stop after FNC
  // and size.
  if (m[2] != 0x0F || (m[6] != 0xA2 && m[6] != 0xAA && m[6] != 0xAB)) return text;
  size_t at = 8;
  unsigned file = 0, element = 0, sub = 0;
  // The fields are decoded in order: file number, type byte, element, and an optional subelement.
  // For example, 07 89 00 reads as "N7:0".
  if (!Field(m, at, file) || at >= m.size()) return text;
  const uint8_t type = m[at++];
  if (!Field(m, at, element)) return text;
  const bool hasSub = Field(m, at, sub);
  const char letter = FileLetter(type);
  if (letter == '?') {
    std::snprintf(buf, sizeof buf, " file %u type %02X element %u", file, type, element);
    text += buf;
  } else {
    text += " " + std::string(1, letter) + std::to_string(file) + ":" + std::to_string(element) +
            (hasSub ? SubName(letter, sub) : "");
  }
  // For FNC A2 nothing after the address is shown; for AA and AB the remaining bytes are printed.
  if (m[6] != 0xA2 && at < m.size()) {
    std::vector<uint8_t> data(m.begin() + static_cast<long>(at), m.end());
    text += " data " + HexBytes(data, 12);
  }
  return text;
}

std::string FormatEvent(const LineEvent& e, bool crc) {
  char head[40];
  // The time is printed with six decimals in twelve columns, and the side is padded to five
  // columns.
  std::snprintf(head, sizeof head, "%12.6f %-5s ", e.time, e.from == Side::kHost ? "host" : "plc");
  std::string text = head;
  switch (e.kind) {
    case LineEventKind::kAck:
      return text + "DLE ACK";
    case LineEventKind::kNak:
      return text + "DLE NAK";
    case LineEventKind::kEnq:
      return text + "DLE ENQ";
    case LineEventKind::kStray:
      return text + "stray bytes " + HexBytes(e.wire, 24);
    case LineEventKind::kNoAnswer: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "no answer within %.0f ms", e.waited * 1000);
      return text + buf;
    }
    case LineEventKind::kFrame:
      break;
  }
  const char* mode = crc ? "CRC" : "BCC";
  const char* other = crc ? "BCC" : "CRC";
  std::string check;
  // "Incomplete" is shown only when neither check applies. A CRC-mode frame cut after a valid BCC
  // byte therefore reads "wrong: the frame carries a BCC".
  if (!e.complete && !e.otherCheckOk)
    check = "incomplete frame";
  else if (e.checkOk)
    check = std::string(mode) + " ok";
  else if (e.otherCheckOk)
    check = std::string(mode) + " wrong: the frame carries a " + other;
  else
    check = std::string(mode) + " wrong";
  text += DescribeDf1Message(e.message, e.from == Side::kController) + " | " + HexBytes(e.wire, 40) + " | " +
          check;
  // The late marker comes from StartFrame, for a controller frame that began after kNoAnswer was
  // reported.
  if (e.late) text += " | late: after the time-out";
  return text;
}

}  // namespace hostkit
