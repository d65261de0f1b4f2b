/*
 * Relays bytes both ways between a pseudo-terminal handed to the driver and the real serial
 * device, feeding each chunk to a LineDecoder tagged with its side and stamped in seconds since
 * Start. Start opens the device, the pty pair and a wake-up pipe, and only then launches Run. Each
 * pass of Run polls the three descriptors, forwards what it read through Send, retries held bytes
 * through Flush, ticks the decoder and moves its events into a bounded list through Drain. mutex_
 * guards the decoder, the event list and both held-byte queues, which RecentAttempts and Stop also
 * touch from the caller's thread. A device that fails is closed and reopened about once a second
 * from inside the relay loop.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "hostkit/line_monitor.h"

namespace hostkit {
namespace {

using Clock = std::chrono::steady_clock;

// Size of each read and of each write Flush makes from a queue.
constexpr size_t kChunk = 512;
// Bytes held for a side that takes nothing: a few seconds of the fastest line.
constexpr size_t kMaxPending = 64 * 1024;
// Poll time-out of the relay loop: the decoder is ticked and the reopen time checked at least this
// often even when no bytes arrive.
constexpr int kTickMs = 10;

class PosixMonitor : public LineMonitor {
 public:
  // The decoder gets the seconds one byte takes as ten bits over the baud rate, so 19200 baud
  // gives about 0.52 ms; max(1, …) keeps a zero baud from dividing by zero.
  explicit PosixMonitor(const MonitorSettings& s)
      : settings_(s), decoder_(DecoderSettings{s.crc, s.replyTimeout, 10.0 / std::max(1, s.line.baud)}) {}
  // Joins the relay thread before the members it uses are destroyed.
  ~PosixMonitor() override { Stop(); }

  // On any failure returns false with `error` set and leaves the descriptors opened so far for
  // Stop, which the destructor calls, to close.
  bool Start(std::string& error) {
    device_ = OpenSerialLine(settings_.devicePath, settings_.line, error);
    if (device_ < 0) return false;
    // Non-blocking, so no read or write in the relay loop can stall it; grantpt and unlockpt must
    // succeed before the slave side can be opened.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char name[128] = {};
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
      error = std::string("cannot make a pseudo-terminal for the monitor: ") + std::strerror(errno);
      return false;
    }
    // Held open for the monitor's life, so that the master never reads a
    // hang-up while the driver has its end closed; raw until the driver sets it.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    termios t{};
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0) {
      error = std::string("cannot open the monitor's pseudo-terminal: ") + std::strerror(errno);
      return false;
    }
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    // For example "/dev/pts/3" becomes "pts/3".
    portName_ = std::string(name).substr(5);  // without "/dev/"
    // Stop writes one byte here so the poll in Run returns at once.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      error = std::string("cannot make the monitor's wake-up pipe: ") + std::strerror(errno);
      return false;
    }
    // Now() and every event time count from this point.
    start_ = Clock::now();
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  std::string driverPortName() const override { return portName_; }
  bool deviceLost() const override { return lost_; }
  size_t bytesToDevice() const override { return toDeviceCount_; }
  size_t bytesFromDevice() const override { return fromDeviceCount_; }
  size_t bytesDropped() const override { return dropped_; }

  // Waits at most 200 ms, checking every 2 ms, until neither kernel queue holds unread bytes and
  // both held-byte queues are empty, then one more tick so the relay's last pass is done. It then
  // flushes the decoder so a part frame becomes an event, and walks back from the newest event to
  // the `attempts`-th host frame. With `attempts` 0 the count never matches and the result starts
  // at the oldest host frame counted.
  std::vector<LineEvent> RecentAttempts(size_t attempts, uint64_t since, uint64_t* end) override {
    // Let the relay take what is in flight: bounded, the line is quiet after a failure.
    const auto until = Clock::now() + std::chrono::milliseconds(200);
    while (Clock::now() < until) {
      int a = 0, b = 0;
      if (master_ >= 0) ioctl(master_, FIONREAD, &a);
      if (device_ >= 0) ioctl(device_, FIONREAD, &b);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (a == 0 && b == 0 && toDevice_.empty() && toMaster_.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
    std::lock_guard<std::mutex> lock(mutex_);
    decoder_.Flush(Now());
    Drain();
    if (end) *end = forgotten_ + events_.size();
    // `since` counts from the monitor's start, so forgotten_ is subtracted to get a list index:
    // forgotten_ 100 and since 150 give index 50. A `since` at or below forgotten_ starts the
    // search at the front.
    const size_t first =
        since > forgotten_ ? static_cast<size_t>(std::min<uint64_t>(since - forgotten_, events_.size())) : 0;
    size_t from = events_.size(), seen = 0;
    for (size_t i = events_.size(); i-- > first;) {
      const LineEvent& e = events_[i];
      // Host frames with fewer than six message bytes are not counted as requests.
      if (e.from == Side::kHost && e.kind == LineEventKind::kFrame && e.message.size() >= 6) {
        from = i;
        if (++seen == attempts) break;
      }
    }
    // With no request frame found, `from` is still the list size and the result is empty.
    return std::vector<LineEvent>(events_.begin() + static_cast<long>(from), events_.end());
  }

  // Descriptors are set to -1 after closing, so a second call joins nothing and closes nothing
  // again.
  void Stop() override {
    if (thread_.joinable()) {
      stop_ = true;
      const char b = 1;
      (void)!write(wake_[1], &b, 1);
      thread_.join();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Records a frame left half-decoded when the relay stopped.
      decoder_.Flush(Now());
      Drain();
    }
    for (int* fd : {&master_, &slave_, &wake_[0], &wake_[1]}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    CloseSerialLine(device_);
    device_ = -1;
  }

 private:
  double Now() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  // Decoded events to the kept list and the trace. Holds mutex_.
  void Drain() {
    for (LineEvent& e : decoder_.Take()) {
      if (settings_.trace) settings_.trace(FormatEvent(e, settings_.crc));
      events_.push_back(std::move(e));
      while (events_.size() > settings_.keepEvents) {
        events_.pop_front();
        ++forgotten_;
      }
    }
  }

  void Note(const std::string& text) {
    if (!settings_.trace) return;
    char head[32];
    // Trace lines start with the seconds since Start, twelve wide with six decimals.
    std::snprintf(head, sizeof head, "%12.6f ", Now());
    settings_.trace(head + text);
  }

  // Writes what it can without waiting; the rest waits in `pending`, bounded.
  void Send(int fd, std::deque<uint8_t>& pending, const uint8_t* bytes, size_t n) {
    if (fd < 0) return;  // no device: held bytes would reach the next one stale
    if (pending.empty()) {
      const ssize_t w = write(fd, bytes, n);
      if (w > 0) {
        bytes += w;
        n -= static_cast<size_t>(w);
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (pending.size() >= kMaxPending) {
        dropped_ += n - i;
        break;
      }
      pending.push_back(bytes[i]);
    }
  }

  // Copies up to kChunk bytes from the front into a buffer, since the deque is not contiguous,
  // removes only what write took, and stops at the first write that takes nothing or fails,
  // keeping the rest for the next POLLOUT.
  void Flush(int fd, std::deque<uint8_t>& pending) {
    uint8_t buf[kChunk];
    while (!pending.empty() && fd >= 0) {
      const size_t n = std::min(pending.size(), sizeof buf);
      std::copy(pending.begin(), pending.begin() + static_cast<long>(n), buf);
      const ssize_t w = write(fd, buf, n);
      if (w <= 0) return;
      pending.erase(pending.begin(), pending.begin() + w);
    }
  }

  void LoseDevice(const char* why) {
    CloseSerialLine(device_);
    device_ = -1;
    // Host bytes held for the old device are discarded so they never reach the reopened one.
    toDevice_.clear();
    lost_ = true;
    nextReopen_ = Clock::now() + std::chrono::seconds(1);
    Note(std::string("the device stopped working (") + why + "): trying to open it again every second");
  }

  // The lock is taken only after poll returns, so callers are not held up during the wait; POLLOUT
  // is asked for only while a queue holds bytes, otherwise poll would wake at once on every pass.
  void Run() {
    uint8_t buf[kChunk];
    while (!stop_) {
      if (device_ < 0 && Clock::now() >= nextReopen_) {
        std::string error;
        device_ = OpenSerialLine(settings_.devicePath, settings_.line, error);
        if (device_ >= 0) {
          lost_ = false;
          Note("the device is back: " + settings_.devicePath);
        } else {
          nextReopen_ = Clock::now() + std::chrono::seconds(1);
        }
      }
      // While the device is closed device_ is -1, which poll skips.
      pollfd fds[3] = {{master_, POLLIN, 0}, {device_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!toMaster_.empty()) fds[0].events |= POLLOUT;
        if (!toDevice_.empty()) fds[1].events |= POLLOUT;
      }
      const int ready = poll(fds, 3, kTickMs);
      // Any poll error other than an interrupted call ends the relay.
      if (ready < 0 && errno != EINTR) break;
      std::lock_guard<std::mutex> lock(mutex_);
      // Host bytes are decoded and counted even when no device is open to take them.
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) {
          decoder_.Feed(Side::kHost, buf, static_cast<size_t>(n), Now());
          Send(device_, toDevice_, buf, static_cast<size_t>(n));
          toDeviceCount_ += static_cast<size_t>(n);
        }
      }
      // POLLHUP and POLLERR are included so a hang-up leads to a read returning 0 or an error,
      // which LoseDevice handles; EAGAIN and EINTR are passed over.
      if (ready > 0 && device_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = read(device_, buf, sizeof buf);
        if (n > 0) {
          decoder_.Feed(Side::kController, buf, static_cast<size_t>(n), Now());
          Send(master_, toMaster_, buf, static_cast<size_t>(n));
          fromDeviceCount_ += static_cast<size_t>(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          LoseDevice(n == 0 ? "it hung up" : std::strerror(errno));
        }
      }
      if (ready > 0 && (fds[0].revents & POLLOUT)) Flush(master_, toMaster_);
      if (ready > 0 && device_ >= 0 && (fds[1].revents & POLLOUT)) Flush(device_, toDevice_);
      // Lets the decoder notice time-outs while the line is silent.
      decoder_.Tick(Now());
      Drain();
    }
  }

  MonitorSettings settings_;
  LineDecoder decoder_;
  std::deque<LineEvent> events_;
  uint64_t forgotten_ = 0;  // events dropped from the front of events_
  std::deque<uint8_t> toDevice_, toMaster_;
  std::mutex mutex_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, lost_{false};
  std::atomic<size_t> toDeviceCount_{0}, fromDeviceCount_{0}, dropped_{0};
  Clock::time_point start_, nextReopen_;
  // Atomic because RecentAttempts reads it from the caller's thread while the relay may close or
  // reopen the device.
  std::atomic<int> device_{-1};
  int master_ = -1, slave_ = -1;
  int wake_[2] = {-1, -1};
  std::string portName_;
};

}  // namespace

// When Start fails the monitor is destroyed here, and its destructor closes whatever Start had
// opened.
std::unique_ptr<LineMonitor> StartLineMonitor(const MonitorSettings& settings, std::string& error) {
  auto monitor = std::make_unique<PosixMonitor>(settings);
  if (!monitor->Start(error)) return nullptr;
  return monitor;
}

}  // namespace hostkit
