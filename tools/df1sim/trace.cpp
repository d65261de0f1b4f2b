/*
 * Turns simulator events into one readable trace line each: a time in a 12-wide field with six
 * decimals, a direction mark (RX, TX or --), the wire bytes in hex, then a bar and a decoded
 * description. TraceLine picks the text for each event kind and uses ControlSentText for the
 * reason a control byte was sent. DescribeMessage decodes the message header and, for typed
 * logical commands, their fields through DecodeTypedCommand. Hex formats the byte lists for all of
 * them.
 */
#include "df1sim/trace.h"

#include <cstdio>

#include "df1/frame.h"
#include "df1sim/answer.h"

namespace df1sim {

namespace df1 = qel::df1;

namespace {

// Any code other than the three control codes prints as '?'.
const char* ControlName(uint8_t code) {
  return code == df1::kAck ? "ACK" : code == df1::kNak ? "NAK" : code == df1::kEnq ? "ENQ" : "?";
}

// The head is the time and the direction, e.g. time 1.5 with "RX" gives "    1.500000 RX ",
// followed by the hex bytes, " | " and the text.
std::string Line(double time, const char* dir, const std::vector<uint8_t>& wire, const std::string& what) {
  char head[32];
  std::snprintf(head, sizeof head, "%12.6f %s ", time, dir);
  return head + Hex(wire) + " | " + what;
}

// Reasons without a case of their own give the bare control name.
std::string ControlSentText(const Event& e) {
  const std::string name = ControlName(e.control);
  switch (e.reason) {
    case Reason::kTooShort:
      return name + " (too short to answer)";
    case Reason::kOtherStation:
      return name + " (other station)";
    case Reason::kDuplicate:
      return name + " (duplicate, not answered)";
    case Reason::kFault:
      return name + " (fault)";
    case Reason::kEnqRepeat:
      return name + " (repeated for ENQ)";
    default:
      return name;
  }
}

}  // namespace

// Returns '?' only for a value outside the listed kinds, since each listed kind has its own case.
const char* EventName(EventKind kind) {
  switch (kind) {
    case EventKind::kFrameReceived:
      return "frame-received";
    case EventKind::kFrameAbandoned:
      return "frame-abandoned";
    case EventKind::kControlReceived:
      return "control-received";
    case EventKind::kControlSent:
      return "control-sent";
    case EventKind::kReplySent:
      return "reply-sent";
    case EventKind::kFaultInjected:
      return "fault-injected";
    case EventKind::kReplyUnacknowledged:
      return "reply-unacknowledged";
  }
  return "?";
}

std::string TraceLine(const Event& e) {
  // Appended by the kinds that show wire bytes (frame received, frame abandoned, control sent,
  // reply sent); control received and the '--' lines leave it out.
  const std::string noise = e.damaged ? " (damaged by line noise)" : "";
  switch (e.kind) {
    case EventKind::kFrameReceived:
      return Line(e.time, "RX", e.wire,
                  (e.checkOk ? "" : "BAD CHECK ") + DescribeMessage(e.message, false) + noise);
    case EventKind::kFrameAbandoned:
      return Line(e.time, "RX", e.wire,
                  std::string("frame abandoned: ") +
                      (e.reason == Reason::kNewStart ? "new DLE STX" : "silence") + noise);
    case EventKind::kControlReceived:
      // Received control bytes have no wire of their own here, so the DLE pair is rebuilt from the
      // control code for the hex column.
      return Line(
          e.time, "RX", {df1::kDle, e.control},
          std::string(ControlName(e.control)) + (e.reason == Reason::kStray ? " (stray, ignored)" : ""));
    case EventKind::kControlSent:
      return Line(e.time, "TX", e.wire, ControlSentText(e) + noise);
    case EventKind::kReplySent: {
      // A resend note wins over a fault tag, so a resent reply shows only "resend ", even when a
      // fault is set.
      std::string note = e.resend > 0                  ? "resend "
                         : e.fault != FaultKind::kNone ? std::string("[") + FaultName(e.fault) + "] "
                                                       : "";
      return Line(e.time, "TX", e.wire, note + DescribeMessage(e.message, true) + noise);
    }
    case EventKind::kFaultInjected:
      // Only the no-answer fault gets a line of its own; other faults return empty and show in the
      // reply they shape.
      return e.fault == FaultKind::kNoAnswer ? Line(e.time, "--", {}, "no answer (fault)") : "";
    case EventKind::kReplyUnacknowledged:
      return Line(e.time, "--", {},
                  e.reason == Reason::kRefusedTooOften ? "reply refused too often; given up"
                                                       : "no acknowledgement of the reply");
  }
  return "";
}

// Each byte after the first gets a leading space; buf holds " XX" plus the terminator.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    s += buf;
  }
  return s;
}

// Under six bytes there is no full DST/SRC/CMD/STS/TNS header, so only the length is given.
std::string DescribeMessage(const std::vector<uint8_t>& m, bool reply) {
  if (m.size() < 6) return "short message (" + std::to_string(m.size()) + " bytes)";
  char buf[160];
  std::snprintf(buf, sizeof buf, "DST=%02X SRC=%02X CMD=%02X STS=%02X TNS=%04X", m[0], m[1], m[2], m[3],
                m[4] | (m[5] << 8));
  std::string s = buf;
  // Replies get the header, an EXT byte when STS is the extended code and a byte follows, and the
  // rest as raw data.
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
  // Anything that is not a typed logical command, or fails to decode, falls back to the raw bytes
  // after the header.
  if (m[2] != kCmdTypedLogical || !DecodeTypedCommand(m.data(), m.size(), &c)) {
    if (m.size() > 6) s += " bytes=" + Hex(std::vector<uint8_t>(m.begin() + 6, m.end()));
    return s;
  }
  // Any function code other than read or write is labelled masked-write.
  const char* fnc = c.fnc == kFncRead ? "read" : c.fnc == kFncWrite ? "write" : "masked-write";
  std::snprintf(buf, sizeof buf, " FNC=%02X(%s) size=%u file=%c%d(%02X) elem=%d", c.fnc, fnc, c.size,
                FileLetter(static_cast<FileType>(c.typeCode)), c.file, c.typeCode, c.element);
  s += buf;
  // "sub=-" marks a command without a sub-element.
  s += c.subPresent ? " sub=" + std::to_string(c.sub) : std::string(" sub=-");
  if (c.fnc == kFncMaskedWrite) {
    std::snprintf(buf, sizeof buf, " mask=%04X", c.mask);
    s += buf;
  }
  if (!c.data.empty()) s += " data=" + Hex(c.data);
  return s;
}

}  // namespace df1sim
