/*
 * Explains why a recorded DF1 exchange failed. DiagnoseLine files each controller event under the
 * latest host request frame, keeps the last five such attempts and classifies each with Classify.
 * It then picks the cause most attempts share, with two overrides, and Explain turns it into
 * advice using the line settings in LineContext. Attempts point into the caller's events vector,
 * so they are valid only during the call.
 */
#include "hostkit/line_diagnosis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "hostkit/df1_status.h"

namespace hostkit {
namespace {

// Only the latest attempts are judged, so an old failure does not outvote what the line does now.
constexpr size_t kMaxAttempts = 5;

// Everything the controller sent between one host request and the next, counted by kind.
struct Attempt {
  const LineEvent* request = nullptr;
  int acks = 0, naks = 0, enqs = 0, strays = 0;
  bool noAnswer = false;
  const LineEvent* reply = nullptr;  // the first controller frame
  double replyDelay = 0;             // from the end of the request to the reply's first byte
};

// The TNS sits little-endian in bytes 4 and 5; every caller reaches it only with messages of at
// least six bytes.
uint16_t Tns(const std::vector<uint8_t>& m) { return static_cast<uint16_t>(m[4] | (m[5] << 8)); }

// Takes up to three numbers; a format that uses fewer leaves the rest unread.
std::string Fmt(const char* format, double a, double b = 0, double c = 0) {
  char buf[200];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

std::string Hex4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}

std::string Hex2(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", v);
  return buf;
}

// Data bytes the request asks the reply to carry: the byte size of a read, none for a write.
int ExpectedData(const std::vector<uint8_t>& request) {
  // -1 means the expected size is unknown, which makes Classify skip its length check; with
  // command byte 0xA2 the byte count is read from byte 7.
  if (request.size() < 8 || request[2] != 0x0F) return -1;
  if (request[6] == 0xA2) return request[7];
  if (request[6] == 0xAA || request[6] == 0xAB) return 0;
  return -1;
}

// The stop-bit text gets the plural unless stopBits is "1".
std::string LineText(const LineContext& c) {
  return std::to_string(c.baud) + " baud, " + std::to_string(c.dataBits) + " data bits, parity " + c.parity +
         ", " + c.stopBits + " stop bit" + (c.stopBits == "1" ? "" : "s");
}

// The station the requests went to: their DST, else what the host says.
std::string StationText(const LineContext& c, const Attempt& a) {
  if (a.request && !a.request->message.empty()) return "station " + std::to_string(a.request->message[0]);
  return c.station >= 0 ? "station " + std::to_string(c.station) : "the station";
}

// Order decides: a NAK or ENQ outranks any reply. A reply is tested for its check, echo, header
// length, late flag, swapped stations, status, TNS and data length, in that order. With no reply,
// stray bytes outrank ACKs, and nothing at all is silence. A reply carrying an earlier request's
// TNS answers that request, so it counts as late.
LineCause Classify(const Attempt& a, const std::vector<uint16_t>& earlierTns) {
  if (a.naks > 0) return LineCause::kNak;
  if (a.enqs > 0) return LineCause::kEnq;
  if (a.reply) {
    const LineEvent& r = *a.reply;
    const std::vector<uint8_t>& q = a.request->message;
    const std::vector<uint8_t>& m = r.message;
    if (!r.checkOk) {
      if (r.otherCheckOk) return LineCause::kOtherChecksum;
      // complete tells a frame with a wrong check apart from one that ended early.
      return r.complete ? LineCause::kBadCheck : LineCause::kCutOff;
    }
    // Tested before the station swap, since an echo would otherwise look like unswapped stations.
    if (m == q) return LineCause::kEcho;
    // Checked before bytes 3 to 5 are read.
    if (m.size() < 6) return LineCause::kWrongLength;
    if (r.late) return LineCause::kLate;
    if (m[0] != q[1] || m[1] != q[0]) return LineCause::kNotSwapped;
    if (m[3] != 0) return LineCause::kStatus;
    if (Tns(m) != Tns(q)) {
      return std::find(earlierTns.begin(), earlierTns.end(), Tns(m)) != earlierTns.end()
                 ? LineCause::kLate
                 : LineCause::kWrongTns;
    }
    const int expected = ExpectedData(q);
    // A reply carries six header bytes before its data.
    if (expected >= 0 && static_cast<int>(m.size()) - 6 != expected) return LineCause::kWrongLength;
    return LineCause::kAnswered;
  }
  if (a.strays > 0) return LineCause::kGarbage;
  if (a.acks > 0) return LineCause::kAckNoReply;
  return LineCause::kSilence;
}

// seen is how many attempts share the cause and ofAll how many were judged: 3 and 5 read "3 of 5
// requests", while 1 and 1 read "the request".
std::string Explain(LineCause cause, const Attempt& a, const LineContext& c, size_t seen, size_t ofAll) {
  const char* ours = c.crc ? "CRC" : "BCC";
  const char* theirs = c.crc ? "BCC" : "CRC";
  const std::string tryOther = c.crc ? "--bcc" : "--crc";
  const std::string every = seen == ofAll
                                ? (ofAll == 1 ? "the request" : "every request")
                                : std::to_string(seen) + " of " + std::to_string(ofAll) + " requests";
  const std::string timeout = Fmt("%.2f s", c.replyTimeout);
  switch (cause) {
    case LineCause::kNothingSeen:
      return "";
    case LineCause::kAnswered:
      return "the line showed a proper reply to the last request";
    case LineCause::kNak:
    case LineCause::kEnq: {
      const std::string what = cause == LineCause::kNak ? "DLE NAK" : "DLE ENQ";
      // Repeated NAKs or ENQs, or every request answered so, point at the checksum setting; a
      // single one among several gets a softer text naming noise or a differing checksum.
      if (seen >= 2 || seen == ofAll)
        return "the controller answered " + every + " with " + what +
               ": it finds the check of our frames wrong, so its checksum setting differs from ours. We "
               "send " +
               ours + "; the controller probably expects " + theirs + ": try " + tryOther +
               " (or set the controller to " + ours + ")";
      return "the controller answered a request with " + what +
             " (a frame it received damaged): noise on the line, or a checksum setting that differs (we "
             "send " +
             ours + ")";
    }
    case LineCause::kOtherChecksum:
      return std::string("the controller's replies carry a ") + theirs + ", and we expect a " + ours +
             ": its checksum setting differs from ours: try " + tryOther + " (or set the controller to " +
             ours + ")";
    case LineCause::kBadCheck:
      return std::string("replies came back with a wrong ") + ours +
             ": bytes were damaged on the way (noise: check the cable, its shield and grounding, RS-485 "
             "termination) or the parity or data bits differ (here " +
             LineText(c) + ")";
    case LineCause::kCutOff:
      return "replies stopped half-way through the frame: bytes were lost on the way (a loose cable, noise) "
             "or "
             "the controller gave up";
    case LineCause::kSilence:
      return "nothing came back on the line: " + every + " waited " + timeout +
             " in silence. Check the cable (transmit and receive the right way round, the controller "
             "powered and its port in DF1 full-duplex), that the controller's line settings match ours (" +
             LineText(c) + "), and " + StationText(c, a);
    case LineCause::kGarbage:
      return "bytes came back, but no frame or acknowledgement that makes sense: the baud rate, parity or "
             "data bits probably differ from the controller's (here " +
             LineText(c) + "); a scan finds them: qelhost scan --port ...";
    case LineCause::kAckNoReply:
      return "the controller acknowledged " + every + " but sent no reply within " + timeout +
             ": no controller at " + StationText(c, a) +
             " (give --station, or find it with qelhost scan), or a controller that needs longer than the "
             "time-out (give --timeout)";
    case LineCause::kStatus: {
      const auto& m = a.reply->message;
      // The extended status byte after the header is passed when the reply has one, else 0.
      const uint8_t ext = m.size() >= 7 ? m[6] : 0;
      if (IsLocalStatus(m[3]))
        return "the link to the controller reported a failure: " + StatusText(m[3], ext);
      return "the controller refused the command: " + StatusText(m[3], ext);
    }
    case LineCause::kEcho:
      return "what came back was our own request: the line echoes what we send (a two-wire RS-485 adapter "
             "with its echo on, or a loop-back plug) and no controller answered";
    case LineCause::kNotSwapped: {
      const auto& m = a.reply->message;
      const auto& q = a.request->message;
      return "the reply did not match the request: its stations are not swapped (reply DST " + Hex2(m[0]) +
             " SRC " + Hex2(m[1]) + " for a request DST " + Hex2(q[0]) + " SRC " + Hex2(q[1]) +
             "): another device on the line answered, or the controller is misbehaving";
    }
    case LineCause::kWrongTns:
      return "the reply did not match the request: it carried transaction number " +
             Hex4(Tns(a.reply->message)) + ", the request " + Hex4(Tns(a.request->message)) +
             ": another master on the line, or a controller that answers from an old buffer";
    case LineCause::kWrongLength: {
      const int got = static_cast<int>(a.reply->message.size()) - 6;
      const int expected = ExpectedData(a.request->message);
      // Negative only for a reply under six bytes.
      if (got < 0)
        return "the reply did not match the request: it is shorter than a message header (" +
               std::to_string(a.reply->message.size()) + " bytes)";
      return "the reply did not match the request: it carried " + std::to_string(got) + " data byte" +
             (got == 1 ? "" : "s") + ", the request asked for " + std::to_string(expected) + " (a reply " +
             (got < expected ? "too short" : "too long") + ")";
    }
    case LineCause::kLate: {
      // A time-out that covers the slowest answer seen, and twice the line time
      // of the longest frame there may be (a 232-byte block) at this baud.
      const double needed = std::max(a.replyDelay * 1.5, 2 * WireSeconds(250, c.baud) + 0.05);
      std::string text = "the controller answered, but after the time-out";
      if (a.replyDelay > 0) text += Fmt(" (its reply began %.2f s after the request)", a.replyDelay);
      text += ": the time-out of " + timeout + " is too short for this controller at " +
              std::to_string(c.baud) + " baud: give --timeout " + Fmt("%.1f", std::ceil(needed * 10) / 10);
      return text;
    }
  }
  return "";
}

}  // namespace

// Counts ten bit times per byte at the given baud: 100 bytes at 9600 baud take about 0.104 s. A
// baud of 0 or less gives 0.
double WireSeconds(size_t bytes, int baud) { return baud > 0 ? static_cast<double>(bytes) * 10.0 / baud : 0; }

LineDiagnosis DiagnoseLine(const std::vector<LineEvent>& events, const LineContext& context) {
  std::vector<Attempt> attempts;
  for (const LineEvent& e : events) {
    if (e.from == Side::kHost) {
      // Only host frames of at least six bytes open an attempt; other host events are skipped.
      if (e.kind == LineEventKind::kFrame && e.message.size() >= 6) {
        attempts.push_back({});
        attempts.back().request = &e;
      }
      continue;
    }
    // Controller events before the first request belong to no attempt and are dropped.
    if (attempts.empty()) continue;
    Attempt& a = attempts.back();
    switch (e.kind) {
      case LineEventKind::kAck:
        ++a.acks;
        break;
      case LineEventKind::kNak:
        ++a.naks;
        break;
      case LineEventKind::kEnq:
        ++a.enqs;
        break;
      case LineEventKind::kStray:
        ++a.strays;
        break;
      case LineEventKind::kNoAnswer:
        a.noAnswer = true;
        break;
      case LineEventKind::kFrame:
        // Only the first controller frame counts as the reply; later frames are ignored.
        if (!a.reply) {
          a.reply = &e;
          // The request's own line time is taken off so the delay runs from the request's end: a
          // request at 0 s of 20 bytes at 9600 baud (about 0.021 s), answered at 0.121 s, gives
          // 0.100 s.
          a.replyDelay = e.time - a.request->time - WireSeconds(a.request->wire.size(), context.baud);
        }
        break;
    }
  }
  LineDiagnosis result;
  // With no request on the line, the result stays default-constructed.
  if (attempts.empty()) return result;
  // Attempts are dropped before classification, so the TNS history below also starts with the kept
  // attempts.
  if (attempts.size() > kMaxAttempts) attempts.erase(attempts.begin(), attempts.end() - kMaxAttempts);

  std::vector<LineCause> causes;
  std::vector<uint16_t> tnsSoFar;
  for (const Attempt& a : attempts) {
    causes.push_back(Classify(a, tnsSoFar));
    // Each attempt is compared only with the TNS values of the requests before it.
    tnsSoFar.push_back(Tns(a.request->message));
  }
  // The cause the attempts share most, the later one on a tie; a reply with
  // the other check names the checksum whatever else went on.
  std::map<LineCause, size_t> counts;
  for (LineCause c : causes) ++counts[c];
  // Starting from the last cause and scanning backwards, only a strictly higher count replaces it,
  // so ties go to the later cause: [silence, NAK, silence, NAK] gives NAK.
  LineCause chosen = causes.back();
  for (auto it = causes.rbegin(); it != causes.rend(); ++it)
    if (counts[*it] > counts[chosen]) chosen = *it;
  if (counts.count(LineCause::kOtherChecksum)) chosen = LineCause::kOtherChecksum;
  // A late answer makes the silences around it late answers too.
  if (counts.count(LineCause::kLate) && (chosen == LineCause::kSilence || chosen == LineCause::kAckNoReply))
    chosen = LineCause::kLate;
  // The explanation uses the latest attempt with the chosen cause; each override above picks a
  // cause that occurred, so the loop always finds one.
  size_t index = causes.size() - 1;
  for (size_t i = causes.size(); i-- > 0;)
    if (causes[i] == chosen) {
      index = i;
      break;
    }
  result.cause = chosen;
  result.text = Explain(chosen, attempts[index], context, counts[chosen], attempts.size());
  // counts is ordered by the enum, so the other causes are listed in that order, as in " (other
  // attempts: 2 x silence)".
  if (counts.size() > 1 && chosen != LineCause::kAnswered) {
    // Say what the other attempts saw, briefly.
    static const std::map<LineCause, const char*> names = {{LineCause::kAnswered, "a good reply"},
                                                           {LineCause::kNak, "NAK"},
                                                           {LineCause::kEnq, "ENQ"},
                                                           {LineCause::kOtherChecksum, "the other checksum"},
                                                           {LineCause::kBadCheck, "a bad check"},
                                                           {LineCause::kCutOff, "a cut-off reply"},
                                                           {LineCause::kSilence, "silence"},
                                                           {LineCause::kGarbage, "stray bytes"},
                                                           {LineCause::kAckNoReply, "ACK, no reply"},
                                                           {LineCause::kStatus, "an error status"},
                                                           {LineCause::kEcho, "an echo"},
                                                           {LineCause::kNotSwapped, "stations not swapped"},
                                                           {LineCause::kWrongTns, "another TNS"},
                                                           {LineCause::kWrongLength, "a wrong length"},
                                                           {LineCause::kLate, "a late reply"}};
    std::string others;
    for (const auto& [cause, n] : counts) {
      if (cause == chosen) continue;
      // Classify never returns kNothingSeen, the only cause missing from names, so at() finds each
      // counted cause.
      others += (others.empty() ? "" : ", ") + std::to_string(n) + " x " + names.at(cause);
    }
    result.text += " (other attempts: " + others + ")";
  }
  return result;
}

}  // namespace hostkit
