/*
 * A controller thread reads the pty master one byte at a time and records what the driver sends.
 * Start stores the script and launches Run. Run sorts the bytes into DLE ACK pairs, decoded frames
 * and anything else, and records each as a LineEvent under the mutex. For each frame it writes
 * back the script's answer. Stop sets the flag, and ReadByte then hands over only bytes already
 * waiting, so Stop's join ends and it returns a copy of the record. On a paced line, Pace holds
 * each byte back by its line time.
 */
#include "scripted_controller.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "df1/frame.h"
#include "serial/port.h"
#include "support/df1_frames.h"

namespace rwtest {

using namespace qel::df1;
using qel::test::Frame;

Bytes AckAndReply(const Bytes& request, bool crc, uint8_t status, const Bytes& data) {
  // The reply header is request bytes 1 and 0 swapped, byte 2 with 0x40 set, the status, then
  // bytes 4 and 5. For example, request {1, 0, 0x0F, 0, 0x34, 0x12, ...} gives {0, 1, 0x4F,
  // status, 0x34, 0x12}. at() throws on a request shorter than six bytes.
  Bytes reply = {request.at(1), request.at(0), static_cast<uint8_t>(request.at(2) | 0x40),
                 status,        request.at(4), request.at(5)};
  reply.insert(reply.end(), data.begin(), data.end());
  Bytes out = {kDle, kAck};
  const Bytes frame = Frame(reply, crc);
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

ScriptedController::ScriptedController(bool crc, int32_t timeoutUnits, LineOptions line)
    : crc_(crc), line_(line) {
  // On failure conn stays zeroed, so conn.port is null and the destructor closes nothing.
  if (!pty_.ok()) {
    ADD_FAILURE() << "openpty failed";
    return;
  }
  // The driver opens the slave by name and holds the only descriptor of it.
  pty_.CloseSlave();
  const std::string portName = pty_.portName();
  qel::serial::LineSettings settings{portName.c_str(), line.baudRate, 8, 0, 0, 8};
  qel::serial::PortHandle handle = nullptr;
  const int opened = qel::serial::OpenPort(settings, &handle);
  if (opened != qel::serial::kPortOk) {
    ADD_FAILURE() << "cannot open " << portName << ": " << opened;
    return;
  }
  qel::serial::SetReadTimeout(handle, timeoutUnits);
  conn.port = handle;
  conn.replyTimeout = timeoutUnits;
  // Four bytes: the three letters and the literal's terminating NUL.
  std::memcpy(conn.checksumMode, crc ? "CRC" : "BCC", 4);
  // The name is copied with its terminator, cut to the field's size.
  std::memcpy(conn.link.portName, portName.c_str(), std::min(portName.size() + 1, sizeof conn.link.portName));
  conn.link.baudRate = line.baudRate;
  conn.link.dataBits = 8;
  conn.link.controlFlags = 8;
}

ScriptedController::~ScriptedController() {
  // A std::thread still joinable when destroyed calls std::terminate, and Run uses pty_ and
  // events_, so the thread is joined first.
  if (thread_.joinable()) Stop();
  if (conn.port != nullptr) qel::serial::ClosePort(conn.port);
}

void ScriptedController::Start(Script script) {
  script_ = std::move(script);
  // Clearing the flag lets a controller that was stopped be started again. events_ is never
  // cleared, so a later Stop also returns the earlier events.
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

std::vector<LineEvent> ScriptedController::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

// One byte from the driver; while stopping, only what is already waiting.
bool ScriptedController::ReadByte(uint8_t* byte, bool* stopped) {
  // Tells Pace whether this call had to wait for the byte.
  bool waited = false;
  for (;;) {
    // The flag is sampled before the read, so after a stop is seen one more read still takes a
    // byte that arrived just before.
    const bool stopping = stop_;
    if (read(pty_.master(), byte, 1) == 1) {
      if (line_.paced) Pace(waited);
      return true;
    }
    if (stopping) {
      *stopped = true;
      return false;
    }
    pollfd fd{pty_.master(), POLLIN, 0};
    // Waiting at most 20 ms bounds how long Stop waits. The result is ignored because the loop
    // reads again either way.
    poll(&fd, 1, 20);
    waited = true;
  }
}

// The byte is on the line after the one before it: ten bits (8N1). A byte
// that was already waiting follows the one before it on the line's own
// schedule, so a late wake-up of this thread delays one byte, not the rest.
void ScriptedController::Pace(bool waited) {
  const auto now = std::chrono::steady_clock::now();
  // Ten bits per byte: 10,000,000 / 9600 gives 1041 µs.
  const auto byteTime = std::chrono::microseconds(10'000'000 / line_.baudRate);
  // The default time_point means no byte has been paced yet.
  const bool queued = !waited && lineFreeAt_ != std::chrono::steady_clock::time_point{};
  // At 9600, two bytes read without waiting are released 1041 µs apart even if this thread woke
  // late. A byte that had to be waited for starts from now, or from when the line frees, whichever
  // is later.
  lineFreeAt_ = (queued ? lineFreeAt_ : std::max(lineFreeAt_, now)) + byteTime;
  std::this_thread::sleep_until(lineFreeAt_);
}

void ScriptedController::Run() {
  int index = 0;
  bool stopped = false;
  uint8_t byte = 0;
  // Each break below also ends Run, so a frame cut short is not recorded.
  while (!stopped && ReadByte(&byte, &stopped)) {
    if (byte != kDle) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({LineEvent::kOther, {byte}});
      continue;
    }
    uint8_t second = 0;
    if (!ReadByte(&second, &stopped)) break;
    if (second == kAck) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({LineEvent::kAck, {}});
      continue;
    }
    if (second != kStx) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({LineEvent::kOther, {byte, second}});
      continue;
    }
    // Any result other than kEnded ends the run.
    uint8_t buffer[600];
    FrameDecoder decoder(buffer, sizeof buffer);
    FrameDecoder::Result result = FrameDecoder::Result::kMore;
    while (result == FrameDecoder::Result::kMore && ReadByte(&byte, &stopped)) result = decoder.Feed(byte);
    if (result != FrameDecoder::Result::kEnded) break;
    const size_t k = decoder.MessageLength();
    uint8_t check[2] = {};
    // The check follows the frame's end: one BCC byte, or two CRC bytes with the low byte first.
    bool gotCheck = ReadByte(&check[0], &stopped);
    if (gotCheck && crc_) gotCheck = ReadByte(&check[1], &stopped);
    if (!gotCheck) break;
    Bytes message(buffer, buffer + k);
    const bool ok =
        crc_ ? ComputeCrc(buffer, k) == (check[0] | check[1] << 8) : ComputeBcc(buffer, k) == check[0];
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The frame is recorded before the script runs, so the record keeps line order.
      events_.push_back({LineEvent::kFrame, message, ok});
    }
    // index counts only frames answered by a script. An empty answer writes nothing, so the driver
    // gets no ACK.
    const Bytes answer = script_ ? script_(message, index++) : Bytes{};
    if (!answer.empty() && !pty_.Write(answer)) ADD_FAILURE() << "controller write failed";
  }
}

}  // namespace rwtest
