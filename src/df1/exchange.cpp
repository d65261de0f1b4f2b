#include "df1/exchange.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "df1/frame.h"
#include "serial/port.h"

namespace qel::df1 {
namespace {

constexpr size_t kHeaderSize = 6;

// The reply's own check bytes, at k + 2 (and k + 3), against its k message
// bytes. The caller has made sure they lie within the buffer.
bool OwnCheckIsGood(bool crc, const uint8_t* reply, size_t k) {
  if (crc) {
    const uint16_t sent = static_cast<uint16_t>(reply[k + 2] | (reply[k + 3] << 8));
    return ComputeCrc(reply, k) == sent;
  }
  return ComputeBcc(reply, k) == reply[k + 2];
}

}  // namespace

bool SendBytes(ConnState* conn, const uint8_t* data, size_t count) {
  if (conn == nullptr || count > UINT32_MAX) return false;
  serial::PurgeInput(conn->port);
  uint32_t written = 0;
  const int result = serial::WritePort(conn->port, data, static_cast<uint32_t>(count), &written);
  return result == serial::kPortOk && written == count;
}

bool ReceiveBytes(ConnState* conn, uint8_t* buffer, size_t count) {
  if (conn == nullptr || count > UINT32_MAX) return false;
  uint32_t received = 0;
  const int result = serial::ReadPort(conn->port, buffer, static_cast<uint32_t>(count), &received);
  return result == serial::kPortOk && received == count;
}

bool SendAck(ConnState* conn) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  static constexpr uint8_t kAckPair[2] = {kDle, kAck};
  return SendBytes(conn, kAckPair, sizeof kAckPair);
}

int SendFrame(ConnState* conn, const uint8_t* message, size_t n, size_t* frameLength) {
  if (frameLength != nullptr) *frameLength = 0;
  if (conn == nullptr || n > kMaxRequestSize) return QEL_COMM_FAILURE;
  uint8_t frame[MaxFrameSize(kMaxRequestSize)];
  const size_t length = BuildFrame(message, n, IsCrcMode(conn->checksumMode), frame);
  if (frameLength != nullptr) *frameLength = length;
  return SendBytes(conn, frame, length) ? QEL_OK : QEL_COMM_FAILURE;
}

uint32_t SendingTimeMs(const ConnState& conn, size_t frameLength) {
  const LinkSettings& link = conn.link;
  return serial::LineTimeMs(static_cast<uint32_t>(frameLength), link.baudRate, link.dataBits, link.stopBits,
                            link.parity);
}

int AwaitReplyStart(ConnState* conn, uint32_t sendingMs) {
  if (conn == nullptr) return QEL_COMM_FAILURE;
  uint8_t pair[2];
  uint32_t received = 0;
  if (serial::ReadPortAfterWrite(conn->port, pair, 2, &received, sendingMs) != serial::kPortOk ||
      received != 2) {
    return QEL_COMM_FAILURE;
  }
  if (pair[0] == kDle && (pair[1] == kNak || pair[1] == kEnq)) return QEL_COMM_FAILURE;
  // Any other pair counts as the acknowledgement. The start is a pair with
  // DLE first or STX second, so one damaged byte still finds it; the search
  // ends after as many bytes as a reply may hold, so noise cannot keep it
  // going.
  for (size_t searched = 0; searched < kMaxStartSearchBytes; searched += 2) {
    if (!ReceiveBytes(conn, pair, 2)) return QEL_COMM_FAILURE;
    if (pair[0] == kDle || pair[1] == kStx) return QEL_OK;
  }
  return QEL_COMM_FAILURE;
}

int ReceiveFrame(ConnState* conn, uint8_t* reply, size_t* messageLength, uint32_t sendingMs) {
  if (messageLength != nullptr) *messageLength = 0;
  if (conn == nullptr || reply == nullptr) return QEL_COMM_FAILURE;
  if (AwaitReplyStart(conn, sendingMs) != QEL_OK) return QEL_COMM_FAILURE;

  const size_t checkBytes = CheckByteCount(IsCrcMode(conn->checksumMode));
  // The decoder may fill what the check bytes leave of the buffer.
  FrameDecoder decoder(reply, kReplyBufferSize - checkBytes);
  for (;;) {
    uint8_t byte;
    if (!ReceiveBytes(conn, &byte, 1)) return QEL_COMM_FAILURE;
    const FrameDecoder::Result step = decoder.Feed(byte);
    if (step == FrameDecoder::Result::kOverflow) return QEL_COMM_FAILURE;
    if (step == FrameDecoder::Result::kEnded) break;
  }
  const size_t k = decoder.MessageLength();
  if (!ReceiveBytes(conn, reply + k + 2, checkBytes)) return QEL_COMM_FAILURE;
  if (!SendAck(conn)) return QEL_COMM_FAILURE;
  if (messageLength != nullptr) *messageLength = k;
  return QEL_OK;
}

int ClassifyStatus(uint8_t status) { return (status >= 1 && status <= 8) ? QEL_COMM_FAILURE : QEL_REFUSED; }

int CheckReply(const ConnState* conn, const uint8_t* reply, size_t messageLength, const uint8_t* request,
               uint8_t* dest, size_t expectedLength) {
  if (conn == nullptr || reply == nullptr || request == nullptr) return QEL_COMM_FAILURE;
  const bool crc = IsCrcMode(conn->checksumMode);
  const size_t k = messageLength;
  // The check bytes must lie within the buffer, as ReceiveFrame leaves them.
  if (k + 2 + CheckByteCount(crc) > kReplyBufferSize) return QEL_COMM_FAILURE;
  const bool ownCheckGood = OwnCheckIsGood(crc, reply, k);

  // Too short to hold a header: nothing of it may be read.
  if (k < kHeaderSize) return ownCheckGood ? QEL_REFUSED : QEL_COMM_FAILURE;
  if (reply[0] != request[1] || reply[1] != request[0]) return QEL_REFUSED;
  if (reply[3] != 0) return ClassifyStatus(reply[3]);
  const uint16_t tns = static_cast<uint16_t>(reply[4] | (reply[5] << 8));
  if (tns != conn->transaction) return QEL_REFUSED;
  // A well-formed reply of another length does not answer this request; a
  // damaged one is a line fault.
  if (k != expectedLength) return ownCheckGood ? QEL_REFUSED : QEL_COMM_FAILURE;
  if (!ownCheckGood) return QEL_COMM_FAILURE;
  if (expectedLength > kHeaderSize) {
    if (dest == nullptr) return QEL_COMM_FAILURE;
    std::memcpy(dest, reply + kHeaderSize, expectedLength - kHeaderSize);
  }
  return QEL_OK;
}

int RunExchange(ConnState* conn, const uint8_t* request, size_t n, uint8_t* dest, size_t expectedLength) {
  if (conn == nullptr || request == nullptr || n < kHeaderSize) return QEL_COMM_FAILURE;
  size_t frameLength = 0;
  int result = SendFrame(conn, request, n, &frameLength);
  if (result != QEL_OK) return result;
  uint8_t reply[kReplyBufferSize];
  size_t k = 0;
  result = ReceiveFrame(conn, reply, &k, SendingTimeMs(*conn, frameLength));
  if (result != QEL_OK) return result;
  return CheckReply(conn, reply, k, request, dest, expectedLength);
}

}  // namespace qel::df1
