// A frame monitor on a serial line: the host opens the device itself and
// hands the driver one end of a pseudo-terminal pair, relaying the bytes both
// ways on a thread of its own and decoding them as they pass (frames,
// acknowledgements, time-outs), for a trace and for naming failures.
// Linux only: elsewhere Start says it is not available.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostkit/frame_decoder.h"
#include "hostkit/serial_line.h"

namespace hostkit {

struct MonitorSettings {
  std::string devicePath;  // the real device (or a simulator's pty)
  SerialLine line;         // set on the device as the driver would set it
  bool crc = false;        // the check the driver uses, to find where frames end
  double replyTimeout = 1.0;
  // One line per event, called on the relay thread; empty for no trace.
  std::function<void(const std::string&)> trace;
  size_t keepEvents = 4000;  // the newest events kept for diagnosis
};

class LineMonitor {
 public:
  virtual ~LineMonitor() = default;
  // The port name to give the driver ("pts/N").
  virtual std::string driverPortName() const = 0;
  // The events since the `attempts`-th last request frame of the host, after
  // the bytes in flight have been decoded, leaving out the first `since`
  // events the monitor ever decoded; `*end` (if given) gets the count of all
  // decoded so far, to pass as `since` next time.
  virtual std::vector<LineEvent> RecentAttempts(size_t attempts, uint64_t since = 0,
                                                uint64_t* end = nullptr) = 0;
  // True once the device stopped working (unplugged); the monitor keeps
  // trying to open it again.
  virtual bool deviceLost() const = 0;
  // Bytes relayed each way, and bytes dropped because the other side took
  // nothing for too long.
  virtual size_t bytesToDevice() const = 0;
  virtual size_t bytesFromDevice() const = 0;
  virtual size_t bytesDropped() const = 0;
  // Ends the relay thread and closes both ends. Safe to call twice.
  virtual void Stop() = 0;
};

// Null with `error` set when the device cannot be opened or set up, or the
// pseudo-terminal cannot be made.
std::unique_ptr<LineMonitor> StartLineMonitor(const MonitorSettings& settings, std::string& error);

}  // namespace hostkit
