// df1sim faults: what the simulator does wrong on purpose, scripted one per
// request or drawn at random, and their text forms for the command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace df1sim {

enum class FaultKind : int {
  kNone = 0,    // answer normally (a placeholder in a script)
  kNak,         // DLE NAK in place of DLE ACK; no reply
  kEnq,         // DLE ENQ in place of DLE ACK; no reply
  kNoAnswer,    // nothing at all (random: "silence")
  kBadCheck,    // reply with its (last) check byte inverted
  kWrongTns,    // reply with TNS + 1
  kNotSwapped,  // reply with DST and SRC as in the request
  kStatus,      // reply with Fault::status (and Fault::extStatus after 0xF0); the table is not touched
  kShortReply,  // reply message without its last Fault::count bytes
  kLongReply,   // reply message with Fault::count extra bytes 0xEE
  kDelay,       // wait Fault::delay before the acknowledgement, then answer normally
  kDelayReply,  // acknowledge, wait Fault::delay, then reply
  // Random faults on the reply frame as it goes on the wire.
  kCorruptByte,  // one byte after DLE STX inverted
  kDropByte,     // one byte after DLE STX left out
  kNoise,        // one random byte inserted after DLE STX
  kCount
};
constexpr size_t kFaultKinds = static_cast<size_t>(FaultKind::kCount);
// "nak", "enq", "silence", "bad-check", "wrong-tns", "not-swapped", "status",
// "short", "long", "delay", "delay-reply", "corrupt", "drop", "noise".
const char* FaultName(FaultKind kind);

struct Fault {
  FaultKind kind = FaultKind::kNone;
  uint8_t status = 0;                  // kStatus
  uint8_t extStatus = 0;               // kStatus with status 0xF0
  int count = 1;                       // kShortReply, kLongReply
  std::chrono::milliseconds delay{0};  // kDelay, kDelayReply

  static Fault None() { return {}; }
  static Fault Nak() { return {FaultKind::kNak}; }
  static Fault Enq() { return {FaultKind::kEnq}; }
  static Fault NoAnswer() { return {FaultKind::kNoAnswer}; }
  static Fault BadCheck() { return {FaultKind::kBadCheck}; }
  static Fault WrongTns() { return {FaultKind::kWrongTns}; }
  static Fault NotSwapped() { return {FaultKind::kNotSwapped}; }
  static Fault Status(uint8_t sts, uint8_t ext = 0) { return {FaultKind::kStatus, sts, ext}; }
  static Fault ShortReply(int bytes = 1) { return {FaultKind::kShortReply, 0, 0, bytes}; }
  static Fault LongReply(int bytes = 1) { return {FaultKind::kLongReply, 0, 0, bytes}; }
  static Fault Delay(std::chrono::milliseconds d) { return {FaultKind::kDelay, 0, 0, 1, d}; }
  static Fault DelayReply(std::chrono::milliseconds d) { return {FaultKind::kDelayReply, 0, 0, 1, d}; }
};

// Parses "nak", "status=0x10", "status=0xF0:6", "short=2", "long", "delay=300"
// (ms), ...; throws std::invalid_argument.
Fault ParseFault(std::string_view text);

// Per-request probabilities (0 to 1), drawn from a generator seeded with
// `seed`, for requests that no scripted fault covers. At most one fault a
// request: silence, then NAK, then delay are drawn first, then one wire fault
// (corrupt, drop, noise) on the reply.
struct RandomFaults {
  double corrupt = 0, drop = 0, noise = 0, nak = 0, silence = 0, delay = 0;
  std::chrono::milliseconds maxDelay{500};  // a random delay is 1 ms to maxDelay
  uint32_t seed = 1;
  bool Any() const { return corrupt > 0 || drop > 0 || noise > 0 || nak > 0 || silence > 0 || delay > 0; }
};
// "corrupt=0.01,drop=0.01,noise=0.01,nak=0.02,silence=0.01,delay=0.05,max-delay=200";
// throws std::invalid_argument.
RandomFaults ParseRandomFaults(std::string_view text);

}  // namespace df1sim
