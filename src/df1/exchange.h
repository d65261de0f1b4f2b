// One DF1 request/reply attempt over the serial layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qel/abi.h"

namespace qel::df1 {

// Reply buffers hold a reply's decoded message, DLE ETX and the check bytes.
constexpr size_t kReplyBufferSize = 300;

bool SendBytes(ConnState* conn, const uint8_t* data, size_t count);
bool ReceiveBytes(ConnState* conn, uint8_t* buffer, size_t count);
bool SendAck(ConnState* conn);

// Frames the n message bytes with the connection's check and sends them:
// 0, or 2 when the write fails.
int SendFrame(ConnState* conn, const uint8_t* message, size_t n);
int AwaitReplyStart(ConnState* conn);
// Receives and acknowledges one reply frame into reply (kReplyBufferSize
// bytes); *messageLength receives k, the decoded message length. 0 or 2.
int ReceiveFrame(ConnState* conn, uint8_t* reply, size_t* messageLength);
int ClassifyStatus(uint8_t status);
// Validates the reply (k message bytes) against the request and copies the
// expectedLength - 6 payload bytes to dest on success. 0, 1 or 2.
int CheckReply(const ConnState* conn, const uint8_t* reply, size_t messageLength,
               const uint8_t* request, uint8_t* dest, size_t expectedLength);

// SendFrame, ReceiveFrame, CheckReply: the first nonzero result, else 0.
int RunExchange(ConnState* conn, const uint8_t* request, size_t n, uint8_t* dest,
                size_t expectedLength);

}  // namespace qel::df1
