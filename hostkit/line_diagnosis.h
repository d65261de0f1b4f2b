// Why a read or write failed, named from what the line showed: the frames,
// acknowledgements and silences a line monitor saw during its attempts.
// Pure: events and the line's settings in, words out.
#pragma once

#include <string>
#include <vector>

#include "hostkit/frame_decoder.h"

namespace hostkit {

struct LineContext {
  bool crc = false;  // the check the host sends
  int baud = 19200;
  int dataBits = 8;
  std::string parity = "none";
  std::string stopBits = "1";
  double replyTimeout = 1.0;  // seconds
  int station = -1;           // the controller's station the requests went to; -1: not known
};

enum class LineCause {
  kNothingSeen,    // no request on the line (the failure happened before)
  kAnswered,       // the last attempt looks right on the line
  kNak,            // DLE NAK in place of the acknowledgement
  kEnq,            // DLE ENQ in place of the acknowledgement
  kOtherChecksum,  // replies carry the other check
  kBadCheck,       // replies with a wrong check (noise)
  kCutOff,         // replies that stopped half-way
  kSilence,        // nothing at all came back
  kGarbage,        // bytes came back, but no frame
  kAckNoReply,     // acknowledged, never answered
  kStatus,         // the controller answered with an error status
  kEcho,           // our own request came back
  kNotSwapped,     // reply stations not swapped
  kWrongTns,       // reply for another transaction
  kWrongLength,    // reply shorter or longer than asked for
  kLate,           // the reply came after the time-out
};

struct LineDiagnosis {
  LineCause cause = LineCause::kNothingSeen;
  std::string text;  // one or two sentences; empty for kNothingSeen
};

// `events` are those of one operation: from its first request frame on (a
// monitor keeps them; older ones do no harm, only the last five attempts are
// read, as the driver makes at most five).
LineDiagnosis DiagnoseLine(const std::vector<LineEvent>& events, const LineContext& context);

// Seconds the bytes take on the line at `baud`, ten bits a byte.
double WireSeconds(size_t bytes, int baud);

}  // namespace hostkit
