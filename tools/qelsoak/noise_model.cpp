/*
 * Sorts reply bytes that crossed a noisy line by what the driver would make of them, groups
 * damaged frames by the shape of their change, runs the offline noise model and computes Wilson
 * intervals. Receive does the sorting. RunModel frames each stored reply, carries a DLE ACK pair
 * and the frame through a df1sim noise channel, and passes what arrives to Receive and then
 * AddShape, tallying the verdicts. Analytic turns the shape counts into the textbook miss rate.
 */
#include "noise_model.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "df1/exchange.h"
#include "df1/frame.h"
#include "qel/abi.h"

namespace qelsoak {

namespace df1 = qel::df1;

Reception Receive(const std::vector<uint8_t>& bytes, bool crc, const std::vector<uint8_t>& clean) {
  Reception r;
  // The expected TNS comes from bytes 4 and 5 of the clean message, so a shorter one keeps the
  // default verdict, lost.
  if (clean.size() < 6) return r;
  size_t pos = 0;
  uint8_t pair[2];
  auto nextPair = [&] {
    if (pos + 2 > bytes.size()) return false;
    pair[0] = bytes[pos];
    pair[1] = bytes[pos + 1];
    pos += 2;
    return true;
  };
  // The acknowledgement: anything but DLE NAK or DLE ENQ.
  if (!nextPair() || (pair[0] == df1::kDle && (pair[1] == df1::kNak || pair[1] == df1::kEnq))) return r;
  // Pairs are read two bytes at a time while looking for the frame start, for at most
  // kMaxStartSearchBytes bytes; running out of bytes or out of search leaves the verdict lost.
  bool started = false;
  for (size_t searched = 0; searched < df1::kMaxStartSearchBytes && !started; searched += 2) {
    if (!nextPair()) return r;
    started = pair[0] == df1::kDle || pair[1] == df1::kStx;
  }
  if (!started) return r;
  const size_t checkBytes = df1::CheckByteCount(crc);
  uint8_t reply[df1::kReplyBufferSize];
  // The decoder gets the buffer less the check bytes, so a message that would leave them no room
  // ends in kOverflow and counts as caught.
  df1::FrameDecoder decoder(reply, df1::kReplyBufferSize - checkBytes);
  for (;;) {
    // Bytes running out before the decoder ends the frame mean it never completed: lost, as the
    // driver would wait out its time-out.
    if (pos >= bytes.size()) return r;
    const auto step = decoder.Feed(bytes[pos++]);
    if (step == df1::FrameDecoder::Result::kOverflow) {
      r.verdict = Verdict::kCaught;
      return r;
    }
    if (step == df1::FrameDecoder::Result::kEnded) break;
  }
  const size_t k = decoder.MessageLength();
  if (pos + checkBytes > bytes.size()) return r;
  // The check bytes go two bytes past the message in reply, which is where both check computations
  // below read them.
  std::memcpy(reply + k + 2, bytes.data() + pos, checkBytes);
  r.message.assign(reply, reply + k);
  r.check.assign(reply + k + 2, reply + k + 2 + checkBytes);
  if (crc) {
    // The CRC's check bytes are compared low byte first.
    r.checkPassed = df1::ComputeCrc(reply, k) == static_cast<uint16_t>(reply[k + 2] | reply[k + 3] << 8);
  } else {
    r.checkPassed = df1::ComputeBcc(reply, k) == reply[k + 2];
  }

  ConnState conn{};
  // Four bytes copy the three letters and their terminating NUL.
  std::memcpy(conn.checksumMode, crc ? "CRC" : "BCC", 4);
  conn.transaction = static_cast<uint16_t>(clean[4] | clean[5] << 8);
  // The request is rebuilt from the clean reply: its first two bytes swapped, bit 0x40 cleared in
  // the command byte, status zero and the same TNS. CheckReply tests the decoded reply against
  // this request and against the expected length clean.size().
  const uint8_t request[6] = {clean[1], clean[0], static_cast<uint8_t>(clean[2] & 0xBF),
                              0,        clean[4], clean[5]};
  uint8_t dest[df1::kReplyBufferSize];
  const int result = df1::CheckReply(&conn, reply, k, request, dest, clean.size());
  // A reply that CheckReply rejects counts as refused only if its own check passed; otherwise it
  // counts as caught.
  r.verdict = result == QEL_OK ? Verdict::kAccepted : r.checkPassed ? Verdict::kRefused : Verdict::kCaught;
  return r;
}

namespace {

// The check bytes the mode puts after the message.
std::vector<uint8_t> CheckOf(const std::vector<uint8_t>& m, bool crc) {
  if (crc) {
    const uint16_t v = df1::ComputeCrc(m.data(), m.size());
    return {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)};
  }
  return {df1::ComputeBcc(m.data(), m.size())};
}

}  // namespace

void AddShape(const std::vector<uint8_t>& clean, bool crc, const Reception& r, DamageShape* shape) {
  // Receive fills message and check only once the decoder has ended the frame, so both empty means
  // the frame never completed and no shape is counted.
  if (r.message.empty() && r.check.empty()) return;  // never complete
  ++shape->complete;
  if (r.message.size() != clean.size()) {
    ++shape->lengthChanged;
    return;
  }
  // The code word as the check sees it: message, (ETX for CRC, unchanged
  // since the decoder ended on it), check bytes; bits low first.
  std::vector<uint8_t> sent = clean, got = r.message;
  if (crc) {
    sent.push_back(df1::kEtx);
    got.push_back(df1::kEtx);
  }
  const std::vector<uint8_t> sentCheck = CheckOf(clean, crc);
  sent.insert(sent.end(), sentCheck.begin(), sentCheck.end());
  got.insert(got.end(), r.check.begin(), r.check.end());
  int bytes = 0, weight = 0;
  long first = -1, last = -1;
  for (size_t i = 0; i < sent.size(); ++i) {
    // x marks the flipped bits of byte i. weight adds them up, and first and last hold the lowest
    // and highest flipped bit, counted from bit 0 of byte 0. Example: x of 0x01 in byte 0 and 0x80
    // in byte 2 give first 0 and last 23, a span of 24 bits.
    const uint8_t x = sent[i] ^ got[i];
    if (x == 0) continue;
    ++bytes;
    weight += std::popcount(x);
    const long low = static_cast<long>(8 * i) + std::countr_zero(x);
    const long high = static_cast<long>(8 * i) + 7 - std::countl_zero(x);
    if (first < 0) first = low;
    last = high;
  }
  if (bytes == 0) {
    ++shape->unchanged;
  } else if (bytes == 1) {
    ++shape->oneByte;
  } else {
    ++shape->multiByte;
  }
  if (bytes > 0 && weight % 2 == 0 && weight >= 4 && last - first + 1 > 16) ++shape->crcHard;
}

double ModelTally::Analytic(bool crc) const {
  if (damaged == 0) return 0;
  // Each shape count is weighted by its chance to pass the check. Example in BCC mode: 2560
  // multi-byte changes and no length changes among 100000 damaged frames give 10 expected misses,
  // 1e-4 per damaged frame.
  const double misses = crc ? shape.crcHard / 32768.0 + shape.lengthChanged / 65536.0
                            : (shape.multiByte + shape.lengthChanged) / 256.0;
  return misses / static_cast<double>(damaged);
}

ModelTally RunModel(const std::vector<std::vector<uint8_t>>& replies, bool crc,
                    const df1sim::NoiseSettings& noise, uint64_t targetDamaged, uint64_t maxFrames) {
  ModelTally t;
  // The reply index below is taken modulo the number of replies, so an empty list returns an empty
  // tally; so do noise settings with nothing on.
  if (replies.empty() || !noise.Any()) return t;
  df1sim::NoiseSettings settings = noise;
  settings.seed = noise.seed ^ 0x5EED;  // draws of its own, not the run's
  df1sim::NoiseChannel channel(settings, df1sim::ByteFormat{}, 99);
  std::vector<uint8_t> frame, ack, delivered;
  // Replies are used in turn, over and over, until there are enough damaged frames or the frame
  // cap is reached. The noise run passes a cap of 200 times the target.
  for (size_t i = 0; t.damaged < targetDamaged && t.frames < maxFrames; i = (i + 1) % replies.size()) {
    const std::vector<uint8_t>& clean = replies[i];
    frame.resize(df1::MaxFrameSize(clean.size()));
    // The frame is first sized to the largest a message can need, then cut to the length
    // BuildFrame reports.
    frame.resize(df1::BuildFrame(clean.data(), clean.size(), crc, frame.data()));
    delivered.clear();
    // The ACK pair goes through the same channel first, as Receive expects it. Only the frame's
    // own damage flag decides whether the frame counts as damaged.
    channel.Carry({df1::kDle, df1::kAck}, &delivered);
    const bool damaged = channel.Carry(frame, &delivered);
    ++t.frames;
    if (!damaged) continue;
    ++t.damaged;
    const Reception r = Receive(delivered, crc, clean);
    AddShape(clean, crc, r, &t.shape);
    const bool changed = r.message != clean;
    if (r.checkPassed && changed) ++t.checkPassedChanged;
    switch (r.verdict) {
      case Verdict::kAccepted:
        ++t.accepted;
        t.acceptedChanged += changed;
        break;
      case Verdict::kRefused:
        ++t.refused;
        break;
      case Verdict::kCaught:
        ++t.caught;
        break;
      case Verdict::kLost:
        ++t.lost;
        break;
    }
  }
  return t;
}

Interval Wilson(uint64_t x, uint64_t n, double z) {
  // With no trials the interval is the whole range [0, 1].
  if (n == 0) return {0, 1};
  // Example: x 0, n 100 and z 1.96 give a centre and a half-width of about 0.0185 each, so the
  // interval is [0, 0.037].
  const double nn = static_cast<double>(n), p = static_cast<double>(x) / nn, z2 = z * z;
  const double centre = (p + z2 / (2 * nn)) / (1 + z2 / nn);
  const double half = z / (1 + z2 / nn) * std::sqrt(p * (1 - p) / nn + z2 / (4 * nn * nn));
  // The ends are exact at 0 and n (rounding would move them off 0 and 1).
  return {x == 0 ? 0.0 : std::max(0.0, centre - half), x == n ? 1.0 : std::min(1.0, centre + half)};
}

}  // namespace qelsoak
