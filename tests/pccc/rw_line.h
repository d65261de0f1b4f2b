// A controller played by the test on the master side of a pseudo-terminal,
// with the driver's port open on the slave side. The controller decodes every
// frame the driver sends, answers it as a script says and records the line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/abi.h"

namespace rwtest {

using Bytes = std::vector<uint8_t>;

// What the driver put on the line, in order.
struct LineEvent {
  enum Kind { kFrame, kAck, kOther } kind;
  Bytes message;         // kFrame: the decoded message; kOther: the pair
  bool checkOk = false;  // kFrame: the check bytes were right
};

// Given the decoded request and its index (0 for the first), the bytes the
// controller sends back.
using Script = std::function<Bytes(const Bytes& request, int index)>;

Bytes Frame(const Bytes& message, bool crc);
// DLE ACK, then a reply frame to the request: stations swapped, its TNS, the
// given status and data.
Bytes AckAndReply(const Bytes& request, bool crc, uint8_t status, const Bytes& data);

class PtyController {
 public:
  // Opens the pty, opens the driver's port on it and fills conn (local
  // station 0, the check mode, a reply time-out of timeoutUnits x 10 ms).
  PtyController(bool crc, int32_t timeoutUnits = 15);
  ~PtyController();
  PtyController(const PtyController&) = delete;
  PtyController& operator=(const PtyController&) = delete;

  ConnState conn{};
  bool crc() const { return crc_; }

  void Start(Script script);
  // Stops the controller after taking what is still waiting on the line.
  std::vector<LineEvent> Stop();

 private:
  void Run();
  bool ReadByte(uint8_t* byte, bool* stopped);

  bool crc_;
  int master_ = -1;
  Script script_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<LineEvent> events_;
};

}  // namespace rwtest
