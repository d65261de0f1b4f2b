// Failures named from the line: what the line showed during the attempts of
// one operation, decoded from bytes, and the words that come of it.
#include "hostkit/line_diagnosis.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using hostkit::LineCause;
using hostkit::LineDecoder;
using hostkit::Side;
using Bytes = std::vector<uint8_t>;

// Wraps a message between 10 02 and 10 03 and doubles each 0x10 inside it. The check is computed
// over the unstuffed message and appended as a CRC, low byte first, or as a single BCC byte.
// Example: the message {0x10} becomes 10 02 10 10 10 03 followed by its check.
Bytes Frame(const Bytes& message, bool crc) {
  Bytes wire = {0x10, 0x02};
  for (uint8_t b : message) {
    wire.push_back(b);
    // Without the doubling, a 0x10 in the data would read as the start of a control pair.
    if (b == 0x10) wire.push_back(0x10);
  }
  wire.insert(wire.end(), {0x10, 0x03});
  if (crc) {
    const uint16_t c = hostkit::Df1Crc(message.data(), message.size());
    wire.push_back(static_cast<uint8_t>(c));
    wire.push_back(static_cast<uint8_t>(c >> 8));
  } else {
    wire.push_back(hostkit::Df1Bcc(message.data(), message.size()));
  }
  return wire;
}

// A read of N7:0 (2 bytes) with transaction number `tns`, and replies to it.
Bytes Request(uint16_t tns) {
  // The transaction number goes low byte first into the fifth and sixth bytes; the rest is fixed,
  // so attempts differ only in `tns`.
  return {0x01,
          0x00,
          0x0F,
          0x00,
          static_cast<uint8_t>(tns),
          static_cast<uint8_t>(tns >> 8),
          0xA2,
          0x02,
          0xFF,
          0x07,
          0x00,
          0x89,
          0xFF,
          0x00,
          0x00,
          0x00};
}
// The first two bytes are in the opposite order to the request's, the status goes in the fourth
// byte and the transaction number in the same place as in the request. The default data is two
// bytes, matching the size the request asks for.
Bytes Reply(uint16_t tns, uint8_t sts = 0, Bytes data = {0x64, 0x00}) {
  Bytes m = {0x00, 0x01, 0x4F, sts, static_cast<uint8_t>(tns), static_cast<uint8_t>(tns >> 8)};
  for (uint8_t b : data) m.push_back(b);
  return m;
}
// Acknowledgements are bare two-byte pairs, sent without a frame or check.
const Bytes kAck = {0x10, 0x06}, kNak = {0x10, 0x15};

// What the controller does in answer to a request: its bytes and how long after.
struct Answer {
  Bytes bytes;
  // Seconds after the request at which these bytes are fed; the default 0.01 is well inside the
  // 0.5 s time-out.
  double after = 0.01;
};

// Five attempts, as the driver makes them, each answered by `answer(tns)`.
hostkit::LineDiagnosis Attempts(bool crc, const std::function<std::vector<Answer>(uint16_t)>& answer,
                                double timeout = 0.5) {
  // These settings must agree with the context given to DiagnoseLine below.
  hostkit::DecoderSettings settings;
  settings.crc = crc;
  settings.replyTimeout = timeout;
  LineDecoder decoder(settings);
  std::vector<hostkit::LineEvent> events;
  double t = 0;
  // Transaction numbers run from 7 to 11; the last is 0x000B, which the text expects for the
  // wrong-number case (11 + 100 = 111 = 0x006F).
  for (uint16_t tns = 7; tns < 12; ++tns) {
    const Bytes request = Frame(Request(tns), crc);
    decoder.Feed(Side::kHost, request.data(), request.size(), t);
    // With no answers, `last` stays at the request time and only the time-out moves the clock on.
    double last = t;
    for (const Answer& a : answer(tns)) {
      last = t + a.after;
      decoder.Feed(Side::kController, a.bytes.data(), a.bytes.size(), last);
    }
    // The clock moves 0.2 s past both the time-out and the last answer. Example: a time-out of 0.5
    // and an answer at 0.9 give max(0.7, 1.1) = 1.1 s after the request.
    t = std::max(t + timeout + 0.2, last + 0.2);
    // The decoder's clock is brought to t before the host's acknowledgement is fed at that same
    // time.
    decoder.Tick(t);
    // The host acknowledges after every attempt, even one that drew no answer.
    decoder.Feed(Side::kHost, kAck.data(), kAck.size(), t);
    t += 0.01;
  }
  // The flush comes one second after the last attempt; Take then hands all the decoded events to
  // DiagnoseLine.
  decoder.Flush(t + 1);
  hostkit::LineContext context;
  context.crc = crc;
  // The expected texts quote this time-out as "0.50 s" and the station as 1.
  context.replyTimeout = timeout;
  context.station = 1;
  return hostkit::DiagnoseLine(decoder.Take(), context);
}

// Each case answers all five attempts alike; the diagnosis must name the cause and contain the
// given words.
TEST(LineDiagnosis, NamesTheCauseFromTheLine) {
  struct Case {
    const char* name;
    bool crc;
    std::function<std::vector<Answer>(uint16_t)> answer;
    LineCause cause;
    std::string words;
  } cases[] = {
      {"NAKs on a CRC line", true, [](uint16_t) { return std::vector<Answer>{{kNak}}; }, LineCause::kNak,
       "with DLE NAK: it finds the check of our frames wrong, so its checksum setting differs from ours. We "
       "send CRC; the controller probably expects BCC: try --bcc"},
      {"NAKs on a BCC line", false, [](uint16_t) { return std::vector<Answer>{{kNak}}; }, LineCause::kNak,
       "We send BCC; the controller probably expects CRC: try --crc"},
      {"silence", false, [](uint16_t) { return std::vector<Answer>{}; }, LineCause::kSilence,
       "nothing came back on the line: every request waited 0.50 s in silence. Check the cable"},
      {"noise instead of frames", false,
       [](uint16_t) {
         // Four bytes that contain no 10 02, so no frame can start.
         return std::vector<Answer>{{{0xF8, 0x80, 0x00, 0xFE}}};
       },
       LineCause::kGarbage, "the baud rate, parity or data bits probably differ"},
      {"acknowledged, never answered", false, [](uint16_t) { return std::vector<Answer>{{kAck}}; },
       LineCause::kAckNoReply,
       "acknowledged every request but sent no reply within 0.50 s: no controller at station 1"},
      {"no such file", false,
       [](uint16_t tns) {
         return std::vector<Answer>{{kAck}, {Frame(Reply(tns, 0xF0, {0x06}), false)}};
       },
       LineCause::kStatus, "the controller refused the command: no such file or element"},
      {"illegal command", false,
       [](uint16_t tns) {
         return std::vector<Answer>{{kAck}, {Frame(Reply(tns, 0x10, {}), false)}};
       },
       LineCause::kStatus, "illegal command or format (STS 0x10)"},
      {"a local link error", false,
       [](uint16_t tns) {
         return std::vector<Answer>{{kAck}, {Frame(Reply(tns, 0x02, {}), false)}};
       },
       LineCause::kStatus, "the link to the controller reported a failure"},
      {"wrong transaction number", false,
       [](uint16_t tns) {
         return std::vector<Answer>{{kAck}, {Frame(Reply(tns + 100), false)}};
       },
       LineCause::kWrongTns,
       "the reply did not match the request: it carried transaction number 0x006F, the request 0x000B"},
      {"stations not swapped", false,
       [](uint16_t tns) {
         Bytes m = Reply(tns);
         // Swapping the first two bytes back gives the reply the same order as the request.
         std::swap(m[0], m[1]);
         return std::vector<Answer>{{kAck}, {Frame(m, false)}};
       },
       LineCause::kNotSwapped, "the reply did not match the request: its stations are not swapped"},
      {"short reply", false,
       [](uint16_t tns) {
         return std::vector<Answer>{{kAck}, {Frame(Reply(tns, 0, {0x64}), false)}};
       },
       LineCause::kWrongLength, "it carried 1 data byte, the request asked for 2 (a reply too short)"},
      {"long reply", false,
       [](uint16_t tns) {
         return std::vector<Answer>{{kAck}, {Frame(Reply(tns, 0, {1, 2, 3}), false)}};
       },
       LineCause::kWrongLength, "it carried 3 data bytes, the request asked for 2 (a reply too long)"},
      {"echo", false, [](uint16_t tns) { return std::vector<Answer>{{Frame(Request(tns), false)}}; },
       LineCause::kEcho, "the line echoes what we send"},
      {"BCC replies on a CRC line", true,
       [](uint16_t tns) {
         return std::vector<Answer>{{kAck}, {Frame(Reply(tns), false)}};
       },
       LineCause::kOtherChecksum, "the controller's replies carry a BCC, and we expect a CRC"},
      {"damaged replies", false,
       [](uint16_t tns) {
         Bytes f = Frame(Reply(tns), false);
         // Wire index 5 is message byte 3, the status, which turns from 0x00 into 0x01 while the
         // BCC still fits the original message, so the check fails.
         f[5] ^= 0x01;
         return std::vector<Answer>{{kAck}, {f}};
       },
       LineCause::kBadCheck, "replies came back with a wrong BCC"},
      {"replies after the time-out", false,
       [](uint16_t tns) {
         // The acknowledgement arrives at 0.1 s, but the reply comes at 0.9 s, after the 0.5 s
         // time-out.
         return std::vector<Answer>{{kAck, 0.1}, {Frame(Reply(tns), false), 0.9}};
       },
       LineCause::kLate,
       "the time-out of 0.50 s is too short for this controller at 19200 baud: give --timeout 1.4"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh decoder through Attempts, so no case sees another's events.
    const auto d = Attempts(c.crc, c.answer);
    EXPECT_EQ(d.cause, c.cause) << c.name << ": " << d.text;
    EXPECT_NE(d.text.find(c.words), std::string::npos) << c.name << ": " << d.text;
  }
}

TEST(LineDiagnosis, MixedAttemptsNameTheCommonCauseAndListTheRest) {
  const auto d = Attempts(false, [](uint16_t tns) {
    // Only the third attempt (tns 9) is silent; the other four NAK, so NAK is named and the
    // silence is listed.
    if (tns == 9) return std::vector<Answer>{};
    return std::vector<Answer>{{kNak}};
  });
  EXPECT_EQ(d.cause, LineCause::kNak);
  EXPECT_NE(d.text.find("4 of 5 requests"), std::string::npos) << d.text;
  EXPECT_NE(d.text.find("(other attempts: 1 x silence)"), std::string::npos) << d.text;
}

TEST(LineDiagnosis, NothingOnTheLineNamesNothing) {
  // An empty event list with a default context names kNothingSeen and gives no text at all.
  const auto d = hostkit::DiagnoseLine({}, hostkit::LineContext{});
  EXPECT_EQ(d.cause, LineCause::kNothingSeen);
  EXPECT_EQ(d.text, "");
}

}  // namespace
