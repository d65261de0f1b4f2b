/*
 * Simulates one direction of a noisy serial line, byte by byte. NoiseChannel seeds its own
 * generator from the settings' seed and a stream number and gives its BitErrors a pointer to it.
 * BitErrors decides for each line bit whether it flips, alternating geometric error-free gaps with
 * bursts. Carry walks a byte's line bits through BitErrors and then draws the drop, framing and
 * add decisions in that order, so the same seed, stream and bytes give the same noise. ParseNoise
 * and NoiseText convert the settings to and from their comma-separated text form.
 */
#include "df1sim/noise.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "df1sim/text.h"

namespace df1sim {

namespace {

// Longest burst in bits; it bounds parsed lengths and caps geometric ones.
constexpr int kMaxBurst = 4096;  // bits

// Shifting out 11 of 64 bits leaves 0..2^53-1. Adding 1 and dividing by 2^53 gives a value in (0,
// 1], never 0.
double UnitOf(std::mt19937_64* rng) {
  // 53 random bits, shifted into (0, 1] so that its logarithm is finite.
  return (static_cast<double>((*rng)() >> 11) + 1.0) * (1.0 / 9007199254740992.0);
}

// Failures before the first success of trials that succeed with p.
uint64_t Geometric(double logFail, std::mt19937_64* rng) {
  // Inverse transform: floor(log U / log(1 - p)) is geometric with success p. For example log U =
  // -0.7 with logFail = log 0.9 = -0.105 gives 6. Both logs are negative, so the quotient is not
  // negative, and it is capped at 1e18 before the cast.
  const double g = std::floor(std::log(UnitOf(rng)) / logFail);
  return g >= 1e18 ? static_cast<uint64_t>(1e18) : static_cast<uint64_t>(g);
}

}  // namespace

double BurstLength::Mean() const {
  switch (shape) {
    case Shape::kFixed:
      return min;
    case Shape::kUniform:
      return (min + max) / 2.0;
    case Shape::kGeometric:
      return mean;
  }
  // Reached only for a shape outside the enum.
  return 1;
}

// With burst=1..16, Mean is 8.5 and P(L = 1) is 1/16, so a burst flips 1 + 4.25 - 0.03125 =
// 5.21875 bits on average.
double BurstLength::MeanFlips() const {
  double single = 0;  // P(L = 1)
  switch (shape) {
    case Shape::kFixed:
      single = min == 1 ? 1 : 0;
      break;
    case Shape::kUniform:
      single = min == 1 ? 1.0 / (max - min + 1) : 0;
      break;
    case Shape::kGeometric:
      single = 1 / mean;
      break;
  }
  // L = 1 flips 1 bit, L >= 2 flips 2 + (L - 2) / 2 = 1 + L / 2 on average.
  return 1 + Mean() / 2 - single / 2;
}

NoiseSettings ParseNoise(std::string_view text) {
  NoiseSettings s;
  // Settings may come in any order. A repeated name overwrites the earlier value, and names left
  // out keep the defaults: ber 0, single-bit bursts, seed 1.
  ForEachSetting(text, [&s](const std::string& name, const std::string& value) {
    if (name == "ber") {
      s.ber = ParseReal(value, 0, 0.5, "bit error rate");
    } else if (name == "drop") {
      s.drop = ParseReal(value, 0, 1, "drop rate");
    } else if (name == "add") {
      s.add = ParseReal(value, 0, 1, "add rate");
    } else if (name == "framing") {
      s.framing = ParseReal(value, 0, 1, "framing error rate");
    } else if (name == "seed") {
      s.seed = static_cast<uint64_t>(ParseNumber(value, 0, 0x7FFFFFFF, "seed"));
    } else if (name == "burst") {
      BurstLength b;
      const size_t dots = value.find("..");
      // "geo:" is tested before "..", so "geo:2.5" is never read as a range; in A..B the parsed
      // shortest length is passed as the lower bound of the longest.
      if (value.rfind("geo:", 0) == 0) {
        b.shape = BurstLength::Shape::kGeometric;
        b.mean = ParseReal(value.substr(4), 1, 1000, "mean burst length");
      } else if (dots != std::string::npos) {
        b.shape = BurstLength::Shape::kUniform;
        b.min = static_cast<int>(ParseNumber(value.substr(0, dots), 1, kMaxBurst, "shortest burst"));
        b.max = static_cast<int>(ParseNumber(value.substr(dots + 2), b.min, kMaxBurst, "longest burst"));
      } else {
        b.min = b.max = static_cast<int>(ParseNumber(value, 1, kMaxBurst, "burst length"));
      }
      s.burst = b;
    } else {
      throw std::invalid_argument("unknown noise setting '" + name +
                                  "' (ber, burst, drop, add, framing, seed)");
    }
  });
  return s;
}

// Writes the settings in the text form that ParseNoise reads; %g keeps six significant digits, so
// a rate may come back rounded.
std::string NoiseText(const NoiseSettings& s) {
  char buf[200];
  std::string burst;
  switch (s.burst.shape) {
    case BurstLength::Shape::kFixed:
      burst = std::to_string(s.burst.min);
      break;
    case BurstLength::Shape::kUniform:
      burst = std::to_string(s.burst.min) + ".." + std::to_string(s.burst.max);
      break;
    case BurstLength::Shape::kGeometric:
      std::snprintf(buf, sizeof buf, "geo:%g", s.burst.mean);
      burst = buf;
      break;
  }
  std::snprintf(buf, sizeof buf, "ber=%g,burst=%s,drop=%g,add=%g,framing=%g,seed=%llu", s.ber, burst.c_str(),
                s.drop, s.add, s.framing, static_cast<unsigned long long>(s.seed));
  return buf;
}

BitErrors::BitErrors(double ber, const BurstLength& burst, std::mt19937_64* rng) : rng_(rng), burst_(burst) {
  // A ber of 0 or below leaves gapLog_ at 0, which Next reads as no errors. With ber=1e-4 and
  // single-bit bursts, MeanFlips and Mean are both 1, so gap = 9999 and q = 1e-4: one flipped bit
  // per 10000. A ber too high for the burst shape clamps gap to 0, q becomes 1 and gapLog_ becomes
  // -inf, so bursts follow one another with no gap.
  if (ber <= 0) return;
  // Bursts flip MeanFlips bits in Mean bits; a gap of G error-free bits
  // between them gives ber = MeanFlips / (G + Mean).
  const double gap = std::max(0.0, burst.MeanFlips() / ber - burst.Mean());
  const double q = 1 / (1 + gap);  // a geometric gap with mean (1 - q) / q = gap
  gapLog_ = q >= 1 ? -std::numeric_limits<double>::infinity() : std::log1p(-q);
  // The first gap is drawn here, so the stream starts with a random stretch of error-free bits.
  gapLeft_ = Gap();
}

double BitErrors::Uniform() { return UnitOf(rng_); }

uint64_t BitErrors::Gap() { return std::isinf(gapLog_) ? 0 : Geometric(gapLog_, rng_); }

int BitErrors::Length() {
  switch (burst_.shape) {
    case BurstLength::Shape::kFixed:
      return burst_.min;
    case BurstLength::Shape::kUniform:
      // U lies in (0, 1], so U × (max - min + 1) reaches that count only at U = 1; the min keeps
      // the length at most max.
      return burst_.min +
             std::min(burst_.max - burst_.min, static_cast<int>(Uniform() * (burst_.max - burst_.min + 1)));
    case BurstLength::Shape::kGeometric:
      // One plus the failures before a success of p = 1/mean has mean 1/p = mean; the failures are
      // capped at kMaxBurst.
      if (burst_.mean <= 1) return 1;
      return 1 +
             static_cast<int>(std::min<uint64_t>(Geometric(std::log1p(-1 / burst_.mean), rng_), kMaxBurst));
  }
  return 1;
}

bool BitErrors::Next() {
  if (gapLog_ == 0) return false;  // no bit errors at all
  // Between bursts each bit counts the gap down without drawing from the generator; when the gap
  // reaches 0, a new burst draws its length.
  if (inBurst_ == 0) {
    if (gapLeft_ > 0) {
      --gapLeft_;
      return false;
    }
    burstLength_ = inBurst_ = Length();
    ++bursts_;
    burstBits_ += static_cast<uint64_t>(burstLength_);
  }
  // With L = 4, the bits with 4 and 1 left always flip, and those with 3 and 2 flip on one random
  // bit each; with L = 1 the only bit is both first and last.
  const bool edge = inBurst_ == burstLength_ || inBurst_ == 1;  // a burst's first and last bit
  const bool flip = edge || ((*rng_)() & 1) != 0;
  // The next gap is drawn as the burst's last bit passes.
  if (--inBurst_ == 0) gapLeft_ = Gap();
  return flip;
}

NoiseChannel::NoiseChannel(const NoiseSettings& settings, const ByteFormat& format, uint64_t stream)
    : settings_(settings),
      format_(format),
      rng_([&] {
        // Seed and stream both feed the seed sequence, so two directions with one seed draw
        // different noise. rng_ is declared before bits_, so it is built before bits_ takes its
        // address.
        std::seed_seq seq{static_cast<uint32_t>(settings.seed), static_cast<uint32_t>(settings.seed >> 32),
                          static_cast<uint32_t>(stream)};
        return std::mt19937_64(seq);
      }()),
      bits_(settings.ber, settings.burst, &rng_) {}

double NoiseChannel::Uniform() { return UnitOf(&rng_); }

uint8_t NoiseChannel::Garbage(uint8_t not_) {
  // Draws 0..254 and steps over the sent value, so the result is any value but not_: with not_
  // 0x10, a draw of 0x10 gives 0x11, and 0x0F stays 0x0F.
  const auto v = static_cast<uint8_t>(rng_() % 255);
  return v >= not_ ? static_cast<uint8_t>(v + 1) : v;
}

bool NoiseChannel::Carry(uint8_t byte, std::vector<Delivered>* out) {
  ++stats_.bytesSent;
  // With no setting on, the byte passes unchanged and nothing is drawn from the generator.
  if (!settings_.Any()) {
    out->push_back({byte, false});
    ++stats_.bytesDelivered;
    return false;
  }
  const int bits = format_.LineBits();
  const bool parity = format_.parity != 'N';
  uint8_t mask = 0;
  bool broken = false;  // a start or stop bit flipped
  int parityFlips = 0;  // flips among data and parity bits
  // Index k follows the line order: 0 is the start bit, 1..dataBits are the data bits low first
  // (data bit k-1), dataBits+1 is parity when parity is on, and the rest are stop bits; with 8N1,
  // k = 9 is the stop bit.
  for (int k = 0; k < bits; ++k) {
    if (!bits_.Next()) continue;
    ++stats_.bitsFlipped;
    if (k == 0) {
      broken = true;
    } else if (k <= format_.dataBits) {
      mask = static_cast<uint8_t>(mask | (1u << (k - 1)));
      ++parityFlips;
    } else if (parity && k == format_.dataBits + 1) {
      ++parityFlips;
    } else {
      broken = true;
    }
  }
  stats_.lineBits += static_cast<uint64_t>(bits);
  // An odd count of data and parity flips breaks parity. An even count passes the check, and the
  // changed data bits arrive as they are.
  if (parity && parityFlips % 2 == 1) broken = true;
  // The drop draw comes after the bit walk, so a lost byte still uses up its line bits; the loss
  // marks the next delivered byte as damaged.
  if (settings_.drop > 0 && Uniform() < settings_.drop) {
    ++stats_.dropped;
    lostBefore_ = true;
    return true;
  }
  if (settings_.framing > 0 && Uniform() < settings_.framing) broken = true;
  uint8_t got = static_cast<uint8_t>(byte ^ mask);
  if (broken) {
    // Garbage replaces the whole byte, so any data-bit mask is discarded.
    got = Garbage(byte);
    ++stats_.garbled;
  }
  const bool damaged = got != byte || lostBefore_;
  lostBefore_ = false;
  out->push_back({got, damaged});
  ++stats_.bytesDelivered;
  stats_.bytesDamaged += damaged;
  bool touched = damaged;
  // The added byte follows the delivered one and is always counted as damaged, whatever its value.
  if (settings_.add > 0 && Uniform() < settings_.add) {
    out->push_back({static_cast<uint8_t>(rng_() & 0xFF), true});
    ++stats_.added;
    ++stats_.bytesDelivered;
    ++stats_.bytesDamaged;
    touched = true;
  }
  return touched;
}

// The per-byte flags are collected and then dropped; the caller gets only the bytes and whether
// any byte was touched.
bool NoiseChannel::Carry(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* out) {
  std::vector<Delivered> got;
  bool touched = false;
  for (uint8_t b : bytes) touched |= Carry(b, &got);
  for (const Delivered& d : got) out->push_back(d.byte);
  return touched;
}

NoiseStats NoiseChannel::Stats() const {
  NoiseStats s = stats_;
  // The burst counts live in BitErrors, so they are copied into the snapshot here.
  s.bursts = bits_.bursts();
  s.burstBits = bits_.burstBits();
  return s;
}

}  // namespace df1sim
