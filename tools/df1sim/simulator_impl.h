// The inside of df1sim::Simulator, shared by its parts: the public members
// (simulator.cpp), the protocol state machine (protocol.cpp) and the start
// on a pty, a device or a descriptor (startup.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "df1sim/line.h"
#include "df1sim/simulator.h"

namespace df1sim {

struct Simulator::Impl {
  explicit Impl(Config c);

  // Shared with the callers, under mu.
  Config config;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  DataTable table;
  df1sim::Counters counters;
  std::deque<Fault> script;
  std::deque<FrameRecord> received, sent;
  bool detectDuplicates = true;
  bool haveLast = false;
  uint8_t lastSrc = 0, lastCmd = 0, lastTns0 = 0, lastTns1 = 0;
  std::string portName;

  // Thread and line.
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> running{false};
  int fd = -1, slaveFd = -1;
  int wake[2] = {-1, -1};
  Clock::time_point started = Clock::now();

  // Owned by the line thread.
  PacedLine line;
  std::mt19937 rng;
  uint8_t lastAck = 0;        // 0: none sent yet
  bool startDamaged = false;  // the noise touched the DLE STX that began the frame being read

  // startup.cpp: serves lineFd (and holds heldSlave open) on a new thread.
  void Start(int lineFd, int heldSlave, std::string name);
  void Stop();

  // protocol.cpp: the line thread.
  void Run();
  // Seconds since the start.
  double Now() const;

 private:
  enum class FrameEnd { kDone, kRestart, kTimeout, kStop };
  struct Received {
    std::vector<uint8_t> wire, message;
    bool broken = false;  // framing error or too long
    bool checkOk = false;
    bool damaged = false;  // line noise touched a byte of it
  };

  template <class F>
  void Count(F f) {
    {
      std::lock_guard<std::mutex> lock(mu);
      f(counters);
    }
    changed.notify_all();
  }
  void Emit(Event e);
  void Record(std::deque<FrameRecord>& to, FrameRecord r);
  bool Send(const PacedLine::Crossing& crossing);
  // Sends a reply (or its resend) and counts it; false when it could not be sent.
  bool SendReply(const std::vector<uint8_t>& wire, const std::vector<uint8_t>& message, FaultKind fault,
                 int resend, bool* damaged);
  // Reads the second byte of a DLE pair, noting the damage of both.
  int ReadPairByte(Clock::time_point deadline, bool firstDamaged);
  bool Turnaround();
  void SendControl(uint8_t code, Reason reason);
  void ControlReceived(uint8_t code, Reason reason = Reason::kNone);
  void RepeatLastAck();
  FrameEnd ReceiveFrame(Received* f);
  std::vector<uint8_t> Wire(const std::vector<uint8_t>& message) const;
  Fault NextFault();
  bool AwaitAck(const std::vector<uint8_t>& wire, const std::vector<uint8_t>& message, bool damaged);
  bool Handle(Received& f);
};

}  // namespace df1sim
