// df1sim paced line I/O: bytes to and from the host at the pace of a real
// serial line. A byte counts as arrived, and is handed to the host, no
// earlier than its last stop bit would arrive at the baud rate: a byte is
// start bit + data bits + parity bit + stop bits long, and bytes follow each
// other no closer than that, so nothing on this line is faster than on a
// real one. Noise (noise.h), when set, acts on the bytes of each direction
// as they cross.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "df1sim/noise.h"

namespace df1sim {

using Clock = std::chrono::steady_clock;

// Bits a byte takes on the line: start, data, parity (when not 'N'), stop.
int LineBitsPerByte(int dataBits, char parity, int stopBits);
// The time one byte takes at `baud` (0: unpaced, zero time).
std::chrono::nanoseconds ByteTime(int baud, int bitsPerByte);

class PacedLine {
 public:
  static constexpr int kTimedOut = -1;
  static constexpr int kStopped = -2;

  // Serves `fd` (non-blocking); a byte on `wakeFd` or *stopping ends waits.
  void Attach(int fd, int wakeFd, const std::atomic<bool>* stopping, std::chrono::nanoseconds byteTime);
  // Noise on the bytes to the host and on those from it (none by default).
  void SetNoise(const NoiseSettings& toHost, const NoiseSettings& fromHost, const ByteFormat& format);

  // The next byte from the host at the time it has fully arrived; kTimedOut
  // after the deadline, kStopped when asked to stop or the line failed.
  int ReadByte(Clock::time_point deadline);
  // Whether the noise touched the byte ReadByte returned last (changed it,
  // added it, or lost the one before it).
  bool LastDamaged() const { return lastDamaged_; }
  // Puts a byte back to be read next, as arrived now.
  void PushBack(uint8_t byte, bool damaged);

  // Bytes on their way to the host: what arrives of each after the noise.
  struct Crossing {
    std::vector<uint8_t> delivered;  // what the host gets
    std::vector<size_t> ends;        // delivered[0, ends[i]) is there once byte i has crossed
    bool damaged = false;            // the noise touched a byte
  };
  Crossing Cross(const std::vector<uint8_t>& bytes);
  // Sends bytes to the host, each handed over when its stop bit is done.
  // False when a write failed (the rest is not sent) or when stopping.
  bool Send(const Crossing& crossing);
  bool Send(const std::vector<uint8_t>& bytes) { return Send(Cross(bytes)); }

  // What the noise did so far in each direction (any thread).
  NoiseStats ToHostStats() const;
  NoiseStats FromHostStats() const;
  // Sleeps until t; false when asked to stop.
  bool SleepUntil(Clock::time_point t);

 private:
  struct Pending {
    uint8_t byte;
    Clock::time_point at;  // when its stop bit is done
    bool damaged;
  };
  bool Fill(Clock::time_point deadline, int* status);
  bool WriteAll(const uint8_t* data, size_t n);

  int fd_ = -1, wake_ = -1;
  const std::atomic<bool>* stopping_ = nullptr;
  std::chrono::nanoseconds byteTime_{0};
  std::deque<Pending> input_;
  Clock::time_point lastArrival_{};  // stop bit of the last byte taken from the host
  Clock::time_point nextSend_{};     // when the line to the host is free again
  bool lastDamaged_ = false;
  std::unique_ptr<NoiseChannel> toHost_, fromHost_;
  mutable std::mutex statsMu_;  // the channels' counts, read by other threads
};

}  // namespace df1sim
