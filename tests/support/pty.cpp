/*
 * Opens a raw-mode pseudo-terminal pair and gives the test bounded reads and writes on a
 * non-blocking master, so each loop can poll against a deadline instead of hanging. ReadUntilQuiet
 * calls Read again and again and moves its quiet window forward after each chunk. WaitForInput
 * checks FIONREAD on any descriptor without reading from it.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace qel::test {
namespace {

using Clock = std::chrono::steady_clock;

// The result is clamped at 0 because poll treats a negative timeout as waiting forever.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

Pty::Pty() {
  char name[128] = {};
  termios raw{};
  cfmakeraw(&raw);
  // On failure both descriptors stay -1, which ok() reports, and path_ stays empty.
  if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) {
    master_ = slave_ = -1;
    return;
  }
  path_ = name;
  // With a non-blocking master, read and write return EAGAIN instead of blocking, and the loops
  // below depend on that. Close-on-exec keeps both descriptors out of child processes.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

Pty::~Pty() {
  CloseSlave();
  if (master_ >= 0) close(master_);
}

void Pty::CloseSlave() {
  if (slave_ >= 0) close(slave_);
  slave_ = -1;
}

bool Pty::Write(const Bytes& bytes) const {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = write(master_, bytes.data() + done, bytes.size() - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    // Any other error gives up at once. EAGAIN and EINTR wait for space until the 5 s deadline.
    if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (MsLeft(deadline) == 0) return false;
    pollfd p{master_, POLLOUT, 0};
    poll(&p, 1, MsLeft(deadline));
  }
  return true;
}

Bytes Pty::Read(size_t n, int timeoutMs) const {
  Bytes out;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < n) {
    uint8_t buffer[512];
    const size_t want = std::min(sizeof buffer, n - out.size());
    const ssize_t r = read(master_, buffer, want);
    if (r > 0) {
      out.insert(out.end(), buffer, buffer + r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // EAGAIN, or EIO while no slave is open: wait for more.
    const int left = MsLeft(deadline);
    if (left == 0) break;
    pollfd p{master_, POLLIN, 0};
    // Each poll waits at most 20 ms, so the deadline is checked again even while the line stays
    // idle.
    if (poll(&p, 1, std::min(left, 20)) < 0 && errno != EINTR) break;
    // POLLHUP, with no slave open, makes poll return at once, so a short sleep keeps the loop from
    // spinning.
    if (p.revents & POLLHUP) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return out;
}

Bytes Pty::ReadUntilQuiet(int quietMs, int maxMs) const {
  Bytes out;
  const auto end = Clock::now() + std::chrono::milliseconds(maxMs);
  auto quietUntil = Clock::now() + std::chrono::milliseconds(quietMs);
  while (Clock::now() < end && Clock::now() < quietUntil) {
    // With quietMs 50 and 10 ms left, Read waits up to 11 ms. The +1 keeps the wait above zero,
    // and any data moves quietUntil to 50 ms from now.
    Bytes more = Read(512, std::min(MsLeft(quietUntil), MsLeft(end)) + 1);
    if (!more.empty()) {
      out.insert(out.end(), more.begin(), more.end());
      quietUntil = Clock::now() + std::chrono::milliseconds(quietMs);
    }
  }
  return out;
}

bool WaitForInput(int fd, int n, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) == 0 && waiting >= n) return true;
    if (MsLeft(deadline) == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace qel::test
