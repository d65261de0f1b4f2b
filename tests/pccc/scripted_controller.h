// A scripted controller in this process: the test plays it on the master side
// of a pseudo-terminal, with the driver's port open on the slave side. It
// decodes every frame the driver sends, answers it as a script says and
// records the line. On a paced line it takes each byte no earlier than the
// byte's stop bit would arrive at the line's speed, as a real line delivers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/abi.h"
#include "support/pty.h"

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

// DLE ACK, then a reply frame to the request: stations swapped, its TNS, the
// given status and data.
Bytes AckAndReply(const Bytes& request, bool crc, uint8_t status, const Bytes& data);

struct LineOptions {
  uint16_t baudRate = 9600;
  bool paced = false;  // bytes from the driver take their line time (8N1)
};

class ScriptedController {
 public:
  // Opens the pty, opens the driver's port on it and fills conn (local
  // station 0, the check mode, a reply time-out of timeoutUnits x 10 ms, the
  // line settings).
  explicit ScriptedController(bool crc, int32_t timeoutUnits = 15, LineOptions line = {});
  ~ScriptedController();
  ScriptedController(const ScriptedController&) = delete;
  ScriptedController& operator=(const ScriptedController&) = delete;

  ConnState conn{};
  bool crc() const { return crc_; }

  void Start(Script script);
  // Stops the controller after taking what is still waiting on the line.
  std::vector<LineEvent> Stop();

 private:
  void Run();
  bool ReadByte(uint8_t* byte, bool* stopped);
  void Pace(bool waited);

  bool crc_;
  LineOptions line_;
  qel::test::Pty pty_;
  std::chrono::steady_clock::time_point lineFreeAt_{};
  Script script_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<LineEvent> events_;
};

}  // namespace rwtest
