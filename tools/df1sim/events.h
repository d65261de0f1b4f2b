// df1sim events: what the simulator saw and did on the line, one record per
// frame, control pair or decision, for tests and measurements (instead of
// reading its trace text) and for the trace itself.
#pragma once

#include <cstdint>
#include <vector>

#include "df1sim/faults.h"

namespace df1sim {

enum class EventKind {
  kFrameReceived,        // a complete frame from the host: wire, message, checkOk, damaged
  kFrameAbandoned,       // a frame cut short (reason kNewStart or kSilence): wire so far, damaged
  kControlReceived,      // DLE ACK, NAK or ENQ from the host: control; reason kStray outside an exchange
  kControlSent,          // DLE ACK, NAK or ENQ to the host: control, reason, damaged
  kReplySent,            // a reply frame: wire (as the host gets it), message, fault, resend, damaged
  kFaultInjected,        // a scripted or random fault taken for a request: fault
  kReplyUnacknowledged,  // the host did not take the reply: reason kSilence or kRefusedTooOften
};

// Why a control pair was sent or a frame ended as it did.
enum class Reason {
  kNone,
  kGoodFrame,        // ACK: a request that is answered
  kBadFrame,         // NAK: check or framing wrong
  kTooShort,         // ACK: good check, shorter than a header; not answered
  kOtherStation,     // ACK: for another station; not answered
  kDuplicate,        // ACK: same SRC, CMD and TNS as the last request; not answered
  kFault,            // NAK or ENQ in place of ACK, by a fault
  kEnqRepeat,        // ACK or NAK repeated for the host's ENQ
  kStray,            // the host's ACK or NAK outside an exchange, ignored
  kNewStart,         // frame abandoned: a new DLE STX inside it
  kSilence,          // frame abandoned, or reply not acknowledged: silence
  kRefusedTooOften,  // reply NAKed more often than Config::maxResends
};

struct Event {
  EventKind kind = EventKind::kFrameReceived;
  double time = 0;               // seconds since the simulator started
  std::vector<uint8_t> wire;     // frames and pairs: the bytes as on the line
  std::vector<uint8_t> message;  // frames: the message (DLE undoubled; a reply before any noise)
  bool checkOk = false;          // kFrameReceived: the check and the framing were good
  bool damaged = false;          // line noise changed, dropped or added bytes of this frame or pair
  uint8_t control = 0;           // kControlReceived, kControlSent: 0x06 ACK, 0x15 NAK, 0x05 ENQ
  Reason reason = Reason::kNone;
  FaultKind fault = FaultKind::kNone;  // kFaultInjected, and kReplySent when a fault shaped the reply
  int resend = 0;                      // kReplySent: 0 the first time, then 1, 2, ... after the host's NAKs
};

const char* EventName(EventKind kind);  // "frame-received", "control-sent", ...

}  // namespace df1sim
