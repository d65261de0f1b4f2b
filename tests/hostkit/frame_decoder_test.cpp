// The line decoder: byte streams of each side, with their times, in; frames,
// control pairs, stray bytes and unanswered requests out.
#include "hostkit/frame_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using hostkit::LineDecoder;
using hostkit::LineEvent;
using hostkit::LineEventKind;
using hostkit::Side;
using Bytes = std::vector<uint8_t>;

// Builds a DF1 frame as it appears on the wire: DLE STX, the message with every 0x10 doubled, then
// DLE ETX and the check. The check is computed over the undoubled message; a CRC is appended low
// byte first, and a BCC takes a single byte.
Bytes Frame(const Bytes& message, bool crc) {
  Bytes wire = {0x10, 0x02};
  for (uint8_t b : message) {
    wire.push_back(b);
    if (b == 0x10) wire.push_back(0x10);
  }
  wire.push_back(0x10);
  wire.push_back(0x03);
  if (crc) {
    const uint16_t c = hostkit::Df1Crc(message.data(), message.size());
    wire.push_back(static_cast<uint8_t>(c));
    wire.push_back(static_cast<uint8_t>(c >> 8));
  } else {
    wire.push_back(hostkit::Df1Bcc(message.data(), message.size()));
  }
  return wire;
}

const Bytes kRequest = {0x01, 0x00, 0x0F, 0x00, 0x10, 0x00, 0xA2, 0x02,
                        0xFF, 0x07, 0x00, 0x89, 0xFF, 0x00, 0x00, 0x00};
const Bytes kReply = {0x00, 0x01, 0x4F, 0x00, 0x10, 0x00, 0x64, 0x00};
const Bytes kAck = {0x10, 0x06}, kNak = {0x10, 0x15}, kEnq = {0x10, 0x05};

struct Chunk {
  Side from;
  Bytes bytes;
  double time;
};

// The reply timeout is 1.0, and flushing at time 10 lies past it, so any request left unanswered
// becomes a NoAnswer event before Take hands back the list.
std::vector<LineEvent> Decode(const std::vector<Chunk>& chunks, bool crc, double end = 10) {
  hostkit::DecoderSettings settings;
  settings.crc = crc;
  settings.replyTimeout = 1.0;
  LineDecoder decoder(settings);
  for (const Chunk& c : chunks) decoder.Feed(c.from, c.bytes.data(), c.bytes.size(), c.time);
  decoder.Flush(end);
  return decoder.Take();
}

// Renders the events as a compact string of side and kind, so a whole exchange can be compared in
// one assertion.
std::string Kinds(const std::vector<LineEvent>& events) {
  std::string text;
  for (const auto& e : events) {
    text += e.from == Side::kHost ? "h:" : "c:";
    switch (e.kind) {
      case LineEventKind::kFrame:
        // The label follows a fixed order: a good check gives "frame", a check of the other kind
        // that matches gives "frame(other)", a complete frame with a bad check gives "frame(bad)",
        // and anything else is "cut".
        text += e.checkOk ? "frame " : e.otherCheckOk ? "frame(other) " : e.complete ? "frame(bad) " : "cut ";
        break;
      case LineEventKind::kAck:
        text += "ack ";
        break;
      case LineEventKind::kNak:
        text += "nak ";
        break;
      case LineEventKind::kEnq:
        text += "enq ";
        break;
      case LineEventKind::kStray:
        text += "stray(" + std::to_string(e.wire.size()) + ") ";
        break;
      case LineEventKind::kNoAnswer:
        text += "none ";
        break;
    }
  }
  return text;
}

// These are fixed results of both checks on an eight-byte message, plus the CRC of the nine ASCII
// digits.
TEST(Df1Checks, KnownValues) {
  const Bytes m = {0x01, 0x00, 0x0F, 0x00, 0x10, 0x00, 0xA2, 0x02};
  EXPECT_EQ(hostkit::Df1Bcc(m.data(), m.size()), 0x3C);
  EXPECT_EQ(hostkit::Df1Crc(m.data(), m.size()), 0xD0D3);
  const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(hostkit::Df1Crc(digits.data(), digits.size()), 0xD03A);
}

TEST(LineDecoder, StreamsToEvents) {
  Bytes reqBcc = Frame(kRequest, false), repBcc = Frame(kReply, false);
  Bytes reqCrc = Frame(kRequest, true), repCrc = Frame(kReply, true);
  Bytes corrupted = repBcc;
  // Index 8 is a message byte past the doubled DLE; flipping it changes 0x64 to 0x9B, which breaks
  // the BCC but leaves the frame complete.
  corrupted[8] ^= 0xFF;
  // The first 7 bytes end on the first half of a doubled 0x10, so the cut falls inside DLE
  // stuffing.
  Bytes cut(repBcc.begin(), repBcc.begin() + 7);
  struct Case {
    const char* name;
    bool crc;
    std::vector<Chunk> chunks;
    std::string expected;
  } cases[] = {
      {"good BCC exchange",
       false,
       {{Side::kHost, reqBcc, 0},
        {Side::kController, kAck, 0.01},
        {Side::kController, repBcc, 0.02},
        {Side::kHost, kAck, 0.03}},
       "h:frame c:ack c:frame h:ack "},
      {"good CRC exchange, bytes split anywhere",
       true,
       {{Side::kHost, Bytes(reqCrc.begin(), reqCrc.begin() + 5), 0},
        {Side::kHost, Bytes(reqCrc.begin() + 5, reqCrc.end()), 0.001},
        {Side::kController, {0x10}, 0.01},
        {Side::kController, {0x06}, 0.011},
        {Side::kController, repCrc, 0.02}},
       "h:frame c:ack c:frame "},
      {"NAK and ENQ",
       false,
       {{Side::kHost, reqBcc, 0}, {Side::kController, kNak, 0.01}, {Side::kHost, kEnq, 0.02}},
       "h:frame c:nak h:enq "},
      {"silence after a request", false, {{Side::kHost, reqBcc, 0}}, "h:frame c:none "},
      {"a reply with a damaged byte",
       false,
       {{Side::kHost, reqBcc, 0}, {Side::kController, kAck, 0.01}, {Side::kController, corrupted, 0.02}},
       "h:frame c:ack c:frame(bad) "},
      {"a reply that stops half-way",
       false,
       {{Side::kHost, reqBcc, 0}, {Side::kController, kAck, 0.01}, {Side::kController, cut, 0.02}},
       "h:frame c:ack c:cut "},
      {"CRC replies on a BCC line",
       false,
       {{Side::kHost, reqBcc, 0}, {Side::kController, kAck, 0.01}, {Side::kController, repCrc, 0.02}},
       "h:frame c:ack c:frame(other) "},
      {"BCC replies on a CRC line, then an ACK",
       true,
       {{Side::kHost, reqCrc, 0},
        {Side::kController, kAck, 0.01},
        {Side::kController, repBcc, 0.02},
        {Side::kController, kAck, 0.5}},
       "h:frame c:ack c:frame(other) c:ack "},
      {"noise between frames",
       false,
       {{Side::kController, {0x55, 0xAA, 0x10, 0x41}, 0}, {Side::kController, kAck, 0.5}},
       "c:stray(4) c:ack "},
      {"a new frame inside a frame",
       false,
       {{Side::kController, Bytes(repBcc.begin(), repBcc.begin() + 6), 0}, {Side::kController, repBcc, 0.01}},
       "c:cut c:frame "},
  };
  // Each case runs through a fresh decoder, so no state carries over from one case to the next.
  for (const Case& c : cases) {
    const auto events = Decode(c.chunks, c.crc);
    EXPECT_EQ(Kinds(events), c.expected) << c.name;
  }
}

TEST(LineDecoder, UndoublesDleAndKeepsTheWire) {
  // The message has a 0x10 inside it, so the test proves message holds the undoubled bytes while
  // wire keeps them exactly as sent.
  const auto events = Decode({{Side::kHost, Frame(kRequest, false), 0.5}}, false);
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].message, kRequest);
  EXPECT_EQ(events[0].wire, Frame(kRequest, false));
  EXPECT_DOUBLE_EQ(events[0].time, 0.5);
  // The unanswered request is reported once, at the time-out.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, LineEventKind::kNoAnswer);
  // The NoAnswer event records how long the decoder waited, which is at least the 1.0 timeout.
  EXPECT_GE(events[1].waited, 1.0);
}

// With a 0.2 timeout, Tick at 0.3 reports the silence first; the reply at 0.35 is still decoded as
// a frame but flagged late.
TEST(LineDecoder, AReplyAfterTheTimeOutIsLate) {
  hostkit::DecoderSettings settings;
  settings.replyTimeout = 0.2;
  LineDecoder decoder(settings);
  const Bytes req = Frame(kRequest, false), rep = Frame(kReply, false);
  decoder.Feed(Side::kHost, req.data(), req.size(), 0);
  decoder.Tick(0.3);
  decoder.Feed(Side::kController, rep.data(), rep.size(), 0.35);
  decoder.Flush(1);
  const auto events = decoder.Take();
  ASSERT_EQ(Kinds(events), "h:frame c:none c:frame ");
  EXPECT_TRUE(events[2].late);
  EXPECT_FALSE(events[0].late);
}

// A DLE STX followed by 5000 bytes with no end must not grow without limit: the frame is reported
// incomplete and every event's wire stays within kMaxFrame.
TEST(LineDecoder, BoundsAFrameThatNeverEnds) {
  hostkit::DecoderSettings settings;
  LineDecoder decoder(settings);
  Bytes endless = {0x10, 0x02};
  endless.resize(5000, 0x41);
  decoder.Feed(Side::kController, endless.data(), endless.size(), 0);
  decoder.Flush(5);
  const auto events = decoder.Take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, LineEventKind::kFrame);
  EXPECT_FALSE(events[0].complete);
  for (const auto& e : events) EXPECT_LE(e.wire.size(), LineDecoder::kMaxFrame);
}

// FormatEvent lays out the time, the side, the decoded header fields, the wire bytes in hex and
// the check verdict, in that order.
TEST(LineTrace, FramesInWords) {
  hostkit::LineEvent request;
  request.kind = LineEventKind::kFrame;
  request.message = kRequest;
  request.wire = Frame(kRequest, false);
  request.complete = request.checkOk = true;
  request.time = 1.5;
  EXPECT_EQ(hostkit::FormatEvent(request, false),
            "    1.500000 host  DST=01 SRC=00 CMD=0F STS=00 TNS=0010 FNC=A2 size=2 N7:0 | "
            "10 02 01 00 0F 00 10 10 00 A2 02 FF 07 00 89 FF 00 00 00 10 03 AE | BCC ok");
  hostkit::LineEvent refusal;
  refusal.from = Side::kController;
  refusal.kind = LineEventKind::kFrame;
  refusal.message = {0x00, 0x01, 0x4F, 0xF0, 0x10, 0x00, 0x06};
  refusal.complete = refusal.checkOk = true;
  const std::string text = hostkit::FormatEvent(refusal, true);
  // For an 0xF0 reply, the extended status byte is printed and its wording is taken from the same
  // status texts the status test checks.
  EXPECT_NE(text.find("STS=F0 TNS=0010 EXT STS=06 (no such file or element"), std::string::npos) << text;
  // Timers by their parts, writes with their data.
  EXPECT_EQ(hostkit::DescribeDf1Message({0x01, 0x00, 0x0F, 0x00, 0x01, 0x00, 0xAA, 0x02, 0xFF, 0x04, 0x00,
                                         0x86, 0xFF, 0x02, 0x00, 0x02, 0x34, 0x12},
                                        false),
            "DST=01 SRC=00 CMD=0F STS=00 TNS=0001 FNC=AA size=2 T4:2.ACC data 34 12");
  // A reply's status is followed by its wording in parentheses, here the 0x10 text.
  EXPECT_EQ(hostkit::DescribeDf1Message({0x00, 0x01, 0x4F, 0x10, 0x01, 0x00}, true),
            "DST=00 SRC=01 CMD=4F STS=10 TNS=0001 (illegal command or format)");
}

}  // namespace
