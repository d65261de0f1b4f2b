/*
 * Exercises the frame coding helpers and the decoder. Frame wraps a message as DLE STX, the
 * message with each DLE doubled, DLE ETX and the check bytes: one BCC byte, or a CRC sent low byte
 * first. ComputeBcc and ComputeCrc are checked against fixed values, and IsCrcMode against exact
 * and near-miss mode texts. FrameDecoder is fed the bytes after the start pair one at a time and
 * answers kMore, kEnded or kOverflow; it stores the message, then DLE ETX, in the caller's buffer.
 */
#include "df1/frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/df1_frames.h"

using namespace qel::df1;

namespace {

using Bytes = std::vector<uint8_t>;

using qel::test::Frame;

struct Decoded {
  FrameDecoder::Result result;
  Bytes buffer;
  size_t length;
};

// Stops at the first result other than kMore, so bytes after an end or overflow are never fed.
Decoded Decode(const Bytes& wire, size_t capacity) {
  Bytes buffer(capacity);
  FrameDecoder decoder(buffer.data(), capacity);
  FrameDecoder::Result result = FrameDecoder::Result::kMore;
  for (uint8_t byte : wire) {
    result = decoder.Feed(byte);
    if (result != FrameDecoder::Result::kMore) break;
  }
  return {result, buffer, decoder.MessageLength()};
}

const Bytes kReadMessage = {0x01, 0x00, 0x0F, 0x00, 0x10, 0x00, 0xA2, 0x02};

}  // namespace

TEST(FrameCoding, ReadRequestInBccMode) {
  // The message sums to 0xC4, and 0x100 - 0xC4 = 0x3C; in the frame the 0x10 at index 4 is sent
  // doubled.
  EXPECT_EQ(ComputeBcc(kReadMessage.data(), kReadMessage.size()), 0x3C);
  EXPECT_EQ(Frame(kReadMessage, false),
            (Bytes{0x10, 0x02, 0x01, 0x00, 0x0F, 0x00, 0x10, 0x10, 0x00, 0xA2, 0x02, 0x10, 0x03, 0x3C}));
}

TEST(FrameCoding, ReadRequestInCrcMode) {
  // 0xD0D3 travels low byte first, as 0xD3 0xD0.
  EXPECT_EQ(ComputeCrc(kReadMessage.data(), kReadMessage.size()), 0xD0D3);
  EXPECT_EQ(Frame(kReadMessage, true), (Bytes{0x10, 0x02, 0x01, 0x00, 0x0F, 0x00, 0x10, 0x10, 0x00, 0xA2,
                                              0x02, 0x10, 0x03, 0xD3, 0xD0}));
}

TEST(FrameCoding, CrcOfTheNineDigitsIncludesEtx) {
  const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(ComputeCrc(digits.data(), digits.size()), 0xD03A);
}

TEST(FrameCoding, BccOfNothingIsZeroAndFramesSumToZero) {
  // BCC is the negated sum: here the bytes sum to 0x1FF, BCC is 0x01, and adding it gives 0 modulo
  // 256.
  EXPECT_EQ(ComputeBcc(nullptr, 0), 0);
  const Bytes message = {0xFF, 0x80, 0x7F, 0x01};
  uint8_t sum = ComputeBcc(message.data(), message.size());
  for (uint8_t b : message) sum = static_cast<uint8_t>(sum + b);
  EXPECT_EQ(sum, 0);
}

TEST(FrameCoding, AllDleMessageDoublesEveryByteAndFitsTheWorstCase) {
  const Bytes message(255, 0x10);
  for (bool crc : {false, true}) {
    const Bytes frame = Frame(message, crc);
    // 255 doubled bytes make 510; DLE STX, DLE ETX and one or two check bytes bring it to 515 or
    // 516.
    EXPECT_EQ(frame.size(), 2 * message.size() + (crc ? 6 : 5));
    EXPECT_LE(frame.size(), MaxFrameSize(message.size()));
  }
}

TEST(FrameCoding, CheckByteOfDleIsNotDoubled) {
  // 0xF0 sums to a BCC of 0x10.
  const Bytes message = {0xF0};
  // The trailing 0x10 is a single byte, not a doubled pair.
  EXPECT_EQ(Frame(message, false), (Bytes{0x10, 0x02, 0xF0, 0x10, 0x03, 0x10}));
}

TEST(FrameCoding, ChecksumModeIsExactlyCrcAndItsNul) {
  EXPECT_TRUE(IsCrcMode("CRC"));
  const char lower[4] = {'c', 'r', 'c', 0};
  const char noNul[4] = {'C', 'R', 'C', 'X'};
  const char zeros[4] = {0, 0, 0, 0};
  EXPECT_FALSE(IsCrcMode("BCC"));
  EXPECT_FALSE(IsCrcMode(lower));
  EXPECT_FALSE(IsCrcMode(noNul));
  EXPECT_FALSE(IsCrcMode(zeros));
}

TEST(FrameDecoding, RoundTripsEveryByteValue) {
  Bytes message;
  for (int i = 0; i < 256; ++i) message.push_back(static_cast<uint8_t>(i));
  const Bytes frame = Frame(message, true);
  // Capacity 300 leaves room for the 256 message bytes and the DLE ETX the decoder stores after
  // them.
  const Decoded d = Decode(Bytes(frame.begin() + 2, frame.end()), 300);
  ASSERT_EQ(d.result, FrameDecoder::Result::kEnded);
  ASSERT_EQ(d.length, message.size());
  EXPECT_EQ(Bytes(d.buffer.begin(), d.buffer.begin() + 256), message);
  EXPECT_EQ(d.buffer[256], 0x10);
  EXPECT_EQ(d.buffer[257], 0x03);
}

TEST(FrameDecoding, ControlPairsInsideTheData) {
  struct Case {
    const char* name;
    Bytes wire;  // after DLE STX
    Bytes message;
  };
  const Case cases[] = {
      {"DLE DLE ETX is data 0x10 then ETX",
       {0x41, 0x10, 0x10, 0x03, 0x42, 0x10, 0x03},
       {0x41, 0x10, 0x03, 0x42}},
      {"DLE STX inside is two data bytes", {0x10, 0x02, 0x05, 0x10, 0x03}, {0x10, 0x02, 0x05}},
      {"lone ETX is data", {0x03, 0x03, 0x10, 0x03}, {0x03, 0x03}},
      {"DLE ACK inside is two data bytes", {0x10, 0x06, 0x10, 0x03}, {0x10, 0x06}},
      {"empty message", {0x10, 0x03}, {}},
  };
  for (const Case& c : cases) {
    const Decoded d = Decode(c.wire, 64);
    ASSERT_EQ(d.result, FrameDecoder::Result::kEnded) << c.name;
    EXPECT_EQ(Bytes(d.buffer.begin(), d.buffer.begin() + d.length), c.message) << c.name;
  }
}

TEST(FrameDecoding, StopsAtCapacityWithoutWritingPastIt) {
  Bytes buffer(10, 0xEE);
  FrameDecoder decoder(buffer.data(), 8);
  FrameDecoder::Result result = FrameDecoder::Result::kMore;
  int fed = 0;
  // Capacity 8 takes eight data bytes; the ninth yields kOverflow, and the guard bytes past
  // capacity must keep 0xEE.
  while (result == FrameDecoder::Result::kMore && fed < 1000) {
    result = decoder.Feed(0x41);
    ++fed;
  }
  EXPECT_EQ(result, FrameDecoder::Result::kOverflow);
  EXPECT_EQ(fed, 9);
  EXPECT_EQ(buffer[8], 0xEE);
  EXPECT_EQ(buffer[9], 0xEE);
}
