// The soak's offline model of line noise on a reply: what the driver's
// decoding and check make of delivered bytes, and the interval its figures
// are printed with.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "df1/frame.h"
#include "noise_model.h"

namespace {

using qelsoak::Verdict;
using Bytes = std::vector<uint8_t>;

// A read reply from station 1 to 5, TNS 0x0102, with a DLE in its data.
const Bytes kReply = {0x05, 0x01, 0x4F, 0x00, 0x02, 0x01, 0x34, 0x10, 0x20, 0x00};

// The DLE ACK pair, then the reply framed with the mode's check.
Bytes Delivered(bool crc) {
  Bytes frame(qel::df1::MaxFrameSize(kReply.size()));
  frame.resize(qel::df1::BuildFrame(kReply.data(), kReply.size(), crc, frame.data()));
  frame.insert(frame.begin(), {0x10, 0x06});
  return frame;
}

// Positions in Delivered(): 0-1 the ACK pair, 2-3 DLE STX, 4.. the message
// (0x10 at message byte 7 doubled: positions 11 and 12).
struct Case {
  const char* what;
  bool crc;
  std::vector<std::pair<size_t, int>> changes;  // position, new value (-1: byte lost)
  Verdict verdict;
  bool checkPassed;
  bool messageChanged;
};

TEST(QelsoakNoiseModel, ReceiveReadsDeliveredBytesAsTheDriverDoes) {
  const Case cases[] = {
      {"clean, BCC", false, {}, Verdict::kAccepted, true, false},
      {"clean, CRC", true, {}, Verdict::kAccepted, true, false},
      {"start DLE garbled: STX alone finds the start", true, {{2, 0xAE}}, Verdict::kAccepted, true, false},
      {"one data byte, BCC", false, {{10, 0x21}}, Verdict::kCaught, false, true},
      {"one data byte, CRC", true, {{10, 0x21}}, Verdict::kCaught, false, true},
      // +1 on one byte and -1 on another: the 8-bit sum does not see it.
      {"two bytes that cancel, BCC", false, {{10, 0x35}, {13, 0x1F}}, Verdict::kAccepted, true, true},
      {"two bytes that cancel, CRC", true, {{10, 0x35}, {13, 0x1F}}, Verdict::kCaught, false, true},
      // One bit (0x10 -> 0x00) turns a doubled DLE into DLE and a zero byte:
      // the sum holds, the length does not.
      {"doubled DLE loses a bit, BCC", false, {{12, 0x00}}, Verdict::kRefused, true, true},
      {"doubled DLE loses a bit, CRC", true, {{12, 0x00}}, Verdict::kCaught, false, true},
      {"ETX garbled: the frame never ends", false, {{15, 0x07}}, Verdict::kLost, false, false},
      {"ACK turned into NAK", true, {{1, 0x15}}, Verdict::kLost, false, false},
      {"a byte lost", true, {{9, -1}}, Verdict::kCaught, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = Delivered(c.crc);
    for (auto it = c.changes.rbegin(); it != c.changes.rend(); ++it) {
      if (it->second < 0) {
        bytes.erase(bytes.begin() + static_cast<long>(it->first));
      } else {
        bytes[it->first] = static_cast<uint8_t>(it->second);
      }
    }
    const qelsoak::Reception r = qelsoak::Receive(bytes, c.crc, kReply);
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.checkPassed, c.checkPassed);
    if (c.verdict != Verdict::kLost) {
      EXPECT_EQ(r.message != kReply, c.messageChanged);
    }
  }
}

TEST(QelsoakNoiseModel, ShapeSortsDamageForTheTextbookFigures) {
  const bool crc = true;
  auto shape = [&](std::vector<std::pair<size_t, int>> changes) {
    Bytes bytes = Delivered(crc);
    for (auto [pos, value] : changes) bytes[pos] = static_cast<uint8_t>(value);
    qelsoak::DamageShape s;
    qelsoak::AddShape(kReply, crc, qelsoak::Receive(bytes, crc, kReply), &s);
    return s;
  };
  EXPECT_EQ(shape({{2, 0xAE}}).unchanged, 1u);
  EXPECT_EQ(shape({{10, 0x21}}).oneByte, 1u);
  // Four bits over 4 bytes: even weight over more than 16 bits.
  const qelsoak::DamageShape wide = shape({{4, 0x06}, {8, 0x01}});
  EXPECT_EQ(wide.multiByte, 1u);
  EXPECT_EQ(wide.crcHard, 1u);
  // Two bits as far apart: CRC-16 sees every 2-bit error.
  EXPECT_EQ(shape({{4, 0x04}, {8, 0x03}}).crcHard, 0u);
  // Two bits in neighbouring bytes: within 16 bits, which CRC-16 always sees.
  const qelsoak::DamageShape near = shape({{4, 0x04}, {5, 0x00}});
  EXPECT_EQ(near.multiByte, 1u);
  EXPECT_EQ(near.crcHard, 0u);
  EXPECT_EQ(shape({{12, 0x00}}).lengthChanged, 1u);
}

TEST(QelsoakNoiseModel, OfflineRunSeesTheChecksApart) {
  std::vector<Bytes> replies = {kReply};
  Bytes longer = kReply;
  for (int i = 0; i < 40; ++i) longer.push_back(static_cast<uint8_t>(i * 37));
  replies.push_back(longer);
  const df1sim::NoiseSettings noise = df1sim::ParseNoise("ber=2e-3,burst=1..16,seed=3");
  const qelsoak::ModelTally bcc = qelsoak::RunModel(replies, false, noise, 20000, 10000000);
  const qelsoak::ModelTally crc = qelsoak::RunModel(replies, true, noise, 20000, 10000000);
  ASSERT_EQ(bcc.damaged, 20000u);
  ASSERT_EQ(crc.damaged, 20000u);
  EXPECT_EQ(bcc.lost + bcc.caught + bcc.refused + bcc.accepted, bcc.damaged);
  // Bursts of several bits: the 8-bit sum lets a few changed messages through
  // (of the order of 1 in 1000 damaged frames), CRC-16 none in this many.
  EXPECT_GT(bcc.acceptedChanged, 2u);
  EXPECT_LT(bcc.acceptedChanged, 200u);
  EXPECT_EQ(crc.acceptedChanged, 0u);
  EXPECT_GT(bcc.Analytic(false), 1e-3);
  EXPECT_LT(crc.Analytic(true), 1e-4);
  // No noise, no damage.
  EXPECT_EQ(qelsoak::RunModel(replies, false, df1sim::NoiseSettings{}, 10, 1000).damaged, 0u);
}

TEST(QelsoakNoiseModel, WilsonInterval) {
  struct {
    uint64_t x, n;
    double low, high;
  } const cases[] = {
      {0, 10, 0, 0.2775}, {5, 10, 0.2366, 0.7634}, {10, 10, 0.7225, 1}, {1, 1000, 0.000177, 0.005643}};
  for (const auto& c : cases) {
    const qelsoak::Interval i = qelsoak::Wilson(c.x, c.n, 1.959964);
    EXPECT_NEAR(i.low, c.low, 5e-4 * (c.low + 1e-3)) << c.x << "/" << c.n;
    EXPECT_NEAR(i.high, c.high, 5e-4 * c.high) << c.x << "/" << c.n;
  }
  EXPECT_EQ(qelsoak::Wilson(0, 0, 1.96).high, 1.0);
}

}  // namespace
