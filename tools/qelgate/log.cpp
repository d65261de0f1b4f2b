/*
 * Writes each message as one line on stderr. A UTC timestamp with milliseconds is added unless
 * JOURNAL_STREAM is set. A mutex keeps lines from different threads whole. Detail passes a message
 * on only while the verbose flag set by SetVerbose is on.
 */
#include "log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace qelgate {
namespace {
std::atomic<bool> gVerbose{false};
std::mutex gMutex;

bool Timestamps() {
  // The function-local static reads the environment once, on the first call, and every later call
  // reuses that answer.
  static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
  return !journal;
}
}  // namespace

void SetVerbose(bool verbose) { gVerbose = verbose; }
bool Verbose() { return gVerbose; }

void Log(const std::string& message) {
  // The lock covers formatting, writing and flushing, so two threads never mix their text within
  // one line.
  std::lock_guard lock(gMutex);
  if (Timestamps()) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Only the millisecond part of the current second: 12345 ms since the epoch gives 345.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    // gmtime_r fills the caller's struct rather than a shared one.
    gmtime_r(&seconds, &utc);
    std::fprintf(stderr, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ qelgate: %s\n", utc.tm_year + 1900,
                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms),
                 message.c_str());
  } else {
    std::fprintf(stderr, "qelgate: %s\n", message.c_str());
  }
  std::fflush(stderr);
}

void Detail(const std::string& message) {
  if (gVerbose) Log(message);
}

}  // namespace qelgate
