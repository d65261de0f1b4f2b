#include "df1sim/line.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace df1sim {

using std::chrono::milliseconds;

namespace {

constexpr milliseconds kWriteLimit{2000};  // a host that takes nothing for this long: the write fails

}  // namespace

int LineBitsPerByte(int dataBits, char parity, int stopBits) {
  return 1 + dataBits + (parity == 'N' || parity == 0 ? 0 : 1) + stopBits;
}

std::chrono::nanoseconds ByteTime(int baud, int bitsPerByte) {
  if (baud <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(1'000'000'000LL * bitsPerByte / baud);
}

void PacedLine::Attach(int fd, int wakeFd, const std::atomic<bool>* stopping,
                       std::chrono::nanoseconds byteTime) {
  fd_ = fd;
  wake_ = wakeFd;
  stopping_ = stopping;
  byteTime_ = byteTime;
  input_.clear();
  lastArrival_ = nextSend_ = Clock::time_point{};
  lastDamaged_ = false;
}

void PacedLine::SetNoise(const NoiseSettings& toHost, const NoiseSettings& fromHost,
                         const ByteFormat& format) {
  std::lock_guard<std::mutex> lock(statsMu_);
  // Streams 1 and 2: the same seed gives the two directions different noise.
  toHost_ = std::make_unique<NoiseChannel>(toHost, format, 1);
  fromHost_ = std::make_unique<NoiseChannel>(fromHost, format, 2);
}

NoiseStats PacedLine::ToHostStats() const {
  std::lock_guard<std::mutex> lock(statsMu_);
  return toHost_ ? toHost_->Stats() : NoiseStats{};
}

NoiseStats PacedLine::FromHostStats() const {
  std::lock_guard<std::mutex> lock(statsMu_);
  return fromHost_ ? fromHost_->Stats() : NoiseStats{};
}

bool PacedLine::SleepUntil(Clock::time_point t) {
  while (!*stopping_) {
    const auto now = Clock::now();
    if (now >= t) return true;
    const auto left = std::chrono::duration_cast<milliseconds>(t - now).count();
    if (left == 0) {
      std::this_thread::sleep_until(t);
      return !*stopping_;
    }
    pollfd p{wake_, POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
  return false;
}

// Reads what the host has written into input_; false with *status set when
// there is nothing before the deadline or the line must stop.
bool PacedLine::Fill(Clock::time_point deadline, int* status) {
  while (input_.empty()) {
    if (*stopping_) return *status = kStopped, false;
    const auto now = Clock::now();
    if (now >= deadline) return *status = kTimedOut, false;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - now).count() + 1;
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int r = poll(p, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno != EINTR) return *status = kStopped, false;
    if (r <= 0) continue;
    if (p[1].revents) return *status = kStopped, false;
    if ((p[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    uint8_t buf[512];
    const ssize_t got = read(fd_, buf, sizeof buf);
    if (got <= 0) {
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // A vanished device or an unopened pty end: do not spin.
      if (!SleepUntil(Clock::now() + milliseconds(50))) return *status = kStopped, false;
      continue;
    }
    // The host's write lands here at once; on a line each byte starts when
    // the one before has ended (or now) and is complete one byte time later.
    // Noise acts on each byte as it crosses; a lost byte still took its time.
    const auto written = Clock::now();
    std::vector<NoiseChannel::Delivered> crossed;
    for (ssize_t i = 0; i < got; ++i) {
      lastArrival_ = std::max(written, lastArrival_) + byteTime_;
      crossed.clear();
      if (fromHost_ && fromHost_->Enabled()) {
        std::lock_guard<std::mutex> lock(statsMu_);
        fromHost_->Carry(buf[i], &crossed);
      } else {
        crossed.push_back({buf[i], false});
      }
      for (const auto& c : crossed) input_.push_back({c.byte, lastArrival_, c.damaged});
    }
  }
  return true;
}

int PacedLine::ReadByte(Clock::time_point deadline) {
  int status = 0;
  if (!Fill(deadline, &status)) return status;
  const Pending p = input_.front();
  input_.pop_front();
  lastDamaged_ = p.damaged;
  if (byteTime_.count() > 0 && !SleepUntil(p.at)) return kStopped;
  return p.byte;
}

void PacedLine::PushBack(uint8_t byte, bool damaged) { input_.push_front({byte, Clock::now(), damaged}); }

bool PacedLine::WriteAll(const uint8_t* data, size_t n) {
  const auto deadline = Clock::now() + kWriteLimit;
  size_t done = 0;
  while (done < n) {
    const ssize_t w = write(fd_, data + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (Clock::now() >= deadline || *stopping_) return false;
    pollfd p{fd_, POLLOUT, 0};
    poll(&p, 1, 50);
  }
  return true;
}

PacedLine::Crossing PacedLine::Cross(const std::vector<uint8_t>& bytes) {
  Crossing c;
  if (!toHost_ || !toHost_->Enabled()) {
    c.delivered = bytes;
    for (size_t i = 1; i <= bytes.size(); ++i) c.ends.push_back(i);
    return c;
  }
  std::lock_guard<std::mutex> lock(statsMu_);
  std::vector<NoiseChannel::Delivered> got;
  for (uint8_t b : bytes) {
    c.damaged |= toHost_->Carry(b, &got);
    c.ends.push_back(got.size());
  }
  for (const auto& d : got) c.delivered.push_back(d.byte);
  return c;
}

bool PacedLine::Send(const Crossing& c) {
  if (byteTime_.count() == 0) return WriteAll(c.delivered.data(), c.delivered.size());
  size_t done = 0;
  // The bytes follow each other on the line from when it is free (or now);
  // each reaches the host when its stop bit is done. A late wake-up delays
  // one byte, not the schedule of those after it.
  nextSend_ = std::max(nextSend_, Clock::now());
  for (size_t end : c.ends) {
    nextSend_ += byteTime_;
    if (!SleepUntil(nextSend_)) return false;
    if (end > done && !WriteAll(c.delivered.data() + done, end - done)) return false;
    done = end;
  }
  return true;
}

}  // namespace df1sim
