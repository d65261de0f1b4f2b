// df1sim line noise: what a noisy serial line does to the bytes crossing it,
// bit by bit, reproducibly for a seed.
//
// Each byte crosses as its line bits: a start bit, the data bits (low bit
// first), a parity bit unless parity is none, and the stop bits. A bit error
// process flips line bits at a long-run bit error rate, in bursts: a burst
// of length L flips its first and last bit and each bit between with
// probability 1/2 (L = 1: one bit), and bursts are separated by geometric
// gaps chosen so that flipped bits / line bits = ber. A flipped data bit
// flips that bit of the byte; a flipped start, parity or stop bit (or, with
// parity, an odd number of flips among data and parity) is a framing or
// parity error, and the receiver takes the byte as garbage (any other
// value). Independently of the bit errors, per byte: `drop` loses it (the
// receiver missed its start bit), `framing` turns it into garbage, and `add`
// puts a spurious byte after it (a glitch on the idle line).
//
// Text form (--noise): "ber=1e-4,burst=1..16,drop=1e-5,add=1e-5,framing=1e-5,seed=7"
//   burst=N        every burst N bits long (default 1: single-bit errors)
//   burst=A..B     lengths uniform from A to B
//   burst=geo:M    lengths 1, 2, ... geometric with mean M
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace df1sim {

struct BurstLength {
  enum class Shape { kFixed, kUniform, kGeometric };
  Shape shape = Shape::kFixed;
  int min = 1, max = 1;  // kFixed: min; kUniform: min..max
  double mean = 1;       // kGeometric
  double Mean() const;
  // Bits a burst flips on average: 1 for length 1, else 2 + (L - 2) / 2.
  double MeanFlips() const;
};

struct NoiseSettings {
  double ber = 0;  // share of line bits flipped in the long run
  BurstLength burst;
  double drop = 0, add = 0, framing = 0;  // per byte
  uint64_t seed = 1;
  bool Any() const { return ber > 0 || drop > 0 || add > 0 || framing > 0; }
};

// Parses the text form; throws std::invalid_argument.
NoiseSettings ParseNoise(std::string_view text);
// The text form of the settings.
std::string NoiseText(const NoiseSettings& settings);

// The byte format on the line.
struct ByteFormat {
  int dataBits = 8;
  char parity = 'N';  // 'N', 'E' or 'O'
  int stopBits = 1;
  int LineBits() const { return 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits; }
};

// What one direction of the line did, counted from the start.
struct NoiseStats {
  uint64_t bytesSent = 0;       // bytes put on the line
  uint64_t bytesDelivered = 0;  // bytes the receiver got (added ones included)
  uint64_t lineBits = 0;        // line bits crossed
  uint64_t bitsFlipped = 0;     // line bits flipped by the bit error process
  uint64_t bursts = 0;          // bursts begun
  uint64_t burstBits = 0;       // their lengths added up
  uint64_t bytesDamaged = 0;    // bytes delivered other than sent (or after a lost one), added ones included
  uint64_t dropped = 0, added = 0;
  uint64_t garbled = 0;  // bytes taken as garbage: framing or parity error, or the `framing` rate
};

// The bit error process alone: one decision per line bit.
class BitErrors {
 public:
  BitErrors(double ber, const BurstLength& burst, std::mt19937_64* rng);
  // True when the next line bit is flipped.
  bool Next();
  uint64_t bursts() const { return bursts_; }
  uint64_t burstBits() const { return burstBits_; }

 private:
  double Uniform();  // in (0, 1]
  uint64_t Gap();
  int Length();

  std::mt19937_64* rng_;
  BurstLength burst_;
  double gapLog_ = 0;     // log(1 - q) of the geometric gap; 0: no errors
  uint64_t gapLeft_ = 0;  // error-free bits before the next burst
  int inBurst_ = 0;       // bits of the current burst still to come
  int burstLength_ = 0;
  uint64_t bursts_ = 0, burstBits_ = 0;
};

// One direction of a noisy line.
class NoiseChannel {
 public:
  // `stream` tells directions apart: the same seed gives each its own noise.
  NoiseChannel(const NoiseSettings& settings, const ByteFormat& format, uint64_t stream);

  struct Delivered {
    uint8_t byte;
    bool damaged;  // not the byte sent, added, or the first after a lost one
  };
  // Carries one byte; appends what the receiver gets (0, 1 or 2 bytes).
  // True when the noise touched it (lost, changed, or followed by an added byte).
  bool Carry(uint8_t byte, std::vector<Delivered>* out);
  // Carries bytes; what arrives goes to *out. True when any was touched.
  bool Carry(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* out);
  bool Enabled() const { return settings_.Any(); }
  const NoiseSettings& settings() const { return settings_; }
  NoiseStats Stats() const;

 private:
  double Uniform();
  uint8_t Garbage(uint8_t not_);

  NoiseSettings settings_;
  ByteFormat format_;
  std::mt19937_64 rng_;
  BitErrors bits_;
  NoiseStats stats_;
  bool lostBefore_ = false;  // the byte before was lost: the next delivered one is damaged
};

}  // namespace df1sim
