// What the driver makes of a reply that crossed a noisy line, without the
// line: the acknowledgement pair and the reply frame, as delivered, go
// through the driver's own frame decoder and reply check, read the way its
// exchange reads them (a pair for the acknowledgement, pairs until the start,
// then byte by byte to DLE ETX and the check bytes). Used two ways: to sort
// the damaged replies of a real run into caught and lost, and, with df1sim's
// noise applied to frames offline, as the theory a measurement is compared
// with.
#pragma once

#include <cstdint>
#include <vector>

#include "df1sim/noise.h"

namespace qelsoak {

enum class Verdict {
  kAccepted,  // taken as the answer: its data reach the host
  kRefused,   // complete, its own check good, but stations, status, TNS or length wrong
  kCaught,    // complete (or too long for the buffer), its own check wrong
  kLost,      // never complete: the driver would wait out its time-out (or NAK/ENQ in place of the ACK)
};

struct Reception {
  Verdict verdict = Verdict::kLost;
  bool checkPassed = false;      // complete, and its own check good
  std::vector<uint8_t> message;  // the decoded message bytes of a complete frame
  std::vector<uint8_t> check;    // and its check bytes
};

// `bytes`: what the driver received after its request (the acknowledgement
// pair, then the reply frame); `clean`: the reply message as sent, which
// gives the stations, transaction number and length the driver expects.
Reception Receive(const std::vector<uint8_t>& bytes, bool crc, const std::vector<uint8_t>& clean);

// Damaged frames sorted by what the check could make of them, for the
// textbook figures: a change of one byte never passes the 8-bit sum, and
// about 1 in 256 of the others; CRC-16 (its polynomial has the factor x + 1)
// catches every odd number of flipped bits and every change within 16
// consecutive bits, and about 1 in 32768 of the rest (even weight), 1 in
// 65536 when the length changed.
struct DamageShape {
  uint64_t complete = 0;       // damaged frames the decoder completed
  uint64_t unchanged = 0;      // ... with message and check as sent (damage only to the framing)
  uint64_t lengthChanged = 0;  // ... with a message of another length
  uint64_t oneByte = 0;        // ... same length, one byte of message or check changed
  uint64_t multiByte = 0;      // ... same length, more than one byte changed
  uint64_t crcHard = 0;        // ... same length, even number of bits over more than 16 bits
};
void AddShape(const std::vector<uint8_t>& clean, bool crc, const Reception& r, DamageShape* shape);

// The offline run: replies as the real run sent them, framed with the mode's
// check, carried through df1sim's noise with the same settings (another
// seed) after a DLE ACK pair, and received as above.
struct ModelTally {
  uint64_t frames = 0, damaged = 0;
  uint64_t lost = 0, caught = 0, refused = 0;
  uint64_t checkPassedChanged = 0;  // damaged, check good, message changed (refused ones included)
  uint64_t accepted = 0;            // damaged and taken as the answer
  uint64_t acceptedChanged = 0;     // ... with a changed message: a wrong value at the host
  DamageShape shape;
  // The textbook prediction of check misses per damaged frame (see DamageShape).
  double Analytic(bool crc) const;
};
// Stops after `targetDamaged` damaged frames or `maxFrames` frames.
ModelTally RunModel(const std::vector<std::vector<uint8_t>>& replies, bool crc,
                    const df1sim::NoiseSettings& noise, uint64_t targetDamaged, uint64_t maxFrames);

// The Wilson score interval of x successes in n trials for the normal
// quantile z (1.96: 95 %).
struct Interval {
  double low = 0, high = 1;
};
Interval Wilson(uint64_t x, uint64_t n, double z);

}  // namespace qelsoak
