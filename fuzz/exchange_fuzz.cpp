// One exchange (SendFrame, ReceiveFrame, CheckReply) against arbitrary
// controller bytes through the in-memory port. The result must be exactly the
// one a plain model of the line gives: 0 only for a well-formed frame whose
// decoded message is exactly L bytes, stations swapped, status 0, the same
// transaction number and a good check, with the payload copied exactly;
// nothing may be written outside the caller's buffer, which ASan watches.
//
// Input: byte 0 flags (bit 0: CRC), byte 1 the payload size (L - 6), bytes 2
// and 3 the transaction number, bytes 4 and 5 the stations (local, then the
// controller); the rest is what the controller sends.
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "df1/exchange.h"
#include "memory_port.h"

// The 1 ms pause before each acknowledgement is time, not logic: skipping it
// lets the fuzzer run a thousand times faster.
extern "C" int nanosleep(const struct timespec*, struct timespec*) { return 0; }

namespace {

using Bytes = std::vector<uint8_t>;

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint8_t kDle = 0x10, kStx = 0x02, kEtx = 0x03, kEnq = 0x05, kAck = 0x06, kNak = 0x15;

// Written here again, bit by bit, rather than taken from the driver.
uint16_t Crc16(const Bytes& message) {
  uint16_t crc = 0;
  auto feed = [&crc](uint8_t byte) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  };
  for (uint8_t b : message) feed(b);
  feed(kEtx);
  return crc;
}
uint8_t Bcc(const Bytes& message) {
  unsigned sum = 0;
  for (uint8_t b : message) sum += b;
  return static_cast<uint8_t>(-sum);
}

Bytes Frame(const Bytes& message, bool crc) {
  Bytes frame = {kDle, kStx};
  for (uint8_t b : message) {
    frame.push_back(b);
    if (b == kDle) frame.push_back(kDle);
  }
  frame.push_back(kDle);
  frame.push_back(kEtx);
  if (crc) {
    const uint16_t c = Crc16(message);
    frame.push_back(static_cast<uint8_t>(c));
    frame.push_back(static_cast<uint8_t>(c >> 8));
  } else {
    frame.push_back(Bcc(message));
  }
  return frame;
}

// What the line model expects of one exchange.
struct Expected {
  int result = 2;
  bool received = false;  // a whole frame was read and acknowledged
  Bytes message;
};

Expected Model(const uint8_t* line, size_t size, bool crc, const Bytes& request, uint16_t tns, size_t L) {
  Expected e;
  size_t pos = 0;
  auto take = [&](size_t n, uint8_t* out) {
    if (size - pos < n) return false;
    std::memcpy(out, line + pos, n);
    pos += n;
    return true;
  };
  uint8_t pair[2];
  if (!take(2, pair)) return e;
  if (pair[0] == kDle && (pair[1] == kNak || pair[1] == kEnq)) return e;
  // The start pair: DLE first or STX second, searched for as long as a
  // reply buffer's worth of bytes.
  bool started = false;
  for (size_t searched = 0; searched < qel::df1::kReplyBufferSize && !started; searched += 2) {
    if (!take(2, pair)) return e;
    started = pair[0] == kDle || pair[1] == kStx;
  }
  if (!started) return e;
  for (;;) {
    uint8_t b;
    if (!take(1, &b)) return e;
    if (b != kDle) {
      e.message.push_back(b);
      continue;
    }
    if (!take(1, &b)) return e;
    if (b == kEtx) break;
    e.message.push_back(kDle);
    if (b != kDle) e.message.push_back(b);
  }
  const size_t checkBytes = crc ? 2 : 1;
  const size_t k = e.message.size();
  // The message, DLE, ETX and the check bytes must fit the reply buffer.
  if (k + 2 + checkBytes > qel::df1::kReplyBufferSize) return e;
  uint8_t check[2] = {};
  if (!take(checkBytes, check)) return e;
  e.received = true;

  const bool good = crc ? (check[0] | check[1] << 8) == Crc16(e.message) : check[0] == Bcc(e.message);
  const Bytes& m = e.message;
  if (k < 6) {
    e.result = good ? 1 : 2;
  } else if (m[0] != request[1] || m[1] != request[0]) {
    e.result = 1;
  } else if (m[3] != 0) {
    e.result = (m[3] >= 1 && m[3] <= 8) ? 2 : 1;
  } else if ((m[4] | m[5] << 8) != tns) {
    e.result = 1;
  } else if (k != L) {
    e.result = good ? 1 : 2;
  } else {
    e.result = good ? 0 : 2;
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const bool crc = data[0] & 1;
  const size_t L = 6 + data[1];
  const uint16_t tns = static_cast<uint16_t>(data[2] | data[3] << 8);
  const uint8_t local = data[4], controller = data[5];
  const uint8_t* line = data + 6;
  const size_t lineSize = size - 6;

  ConnState conn{};
  conn.port = fuzzport::Handle();
  conn.transaction = tns;
  conn.localStation = local;
  std::memcpy(conn.checksumMode, crc ? "CRC" : "BCC", 4);
  // A typed logical read asking for L - 6 bytes.
  const Bytes request = {controller,
                         local,
                         0x0F,
                         0x00,
                         static_cast<uint8_t>(tns),
                         static_cast<uint8_t>(tns >> 8),
                         0xA2,
                         static_cast<uint8_t>(L - 6),
                         0xFF,
                         0x07,
                         0x00,
                         0x89,
                         0xFF,
                         0x00,
                         0x00,
                         0x00};

  fuzzport::Load(line, lineSize);
  // Exactly the payload's size on the heap, so that ASan sees any byte beyond.
  const size_t payload = L - 6;
  std::unique_ptr<uint8_t[]> dest(new uint8_t[payload]);
  std::memset(dest.get(), 0xA5, payload);
  const int result = qel::df1::RunExchange(&conn, request.data(), request.size(), dest.get(), L);

  const Expected e = Model(line, lineSize, crc, request, tns, L);
  Check(result == 0 || result == 1 || result == 2);
  Check(result == e.result);
  if (result == 0) {
    Check(std::memcmp(dest.get(), e.message.data() + 6, payload) == 0);
  } else {
    for (size_t i = 0; i < payload; ++i) Check(dest[i] == 0xA5);
  }
  // On the line: the request frame, then DLE ACK once a whole reply came.
  Bytes expectedOut = Frame(request, crc);
  if (e.received) expectedOut.insert(expectedOut.end(), {kDle, kAck});
  Check(fuzzport::Written() == expectedOut);
  Check(conn.transaction == tns);
  return 0;
}
