// One DF1 request/reply attempt over the serial layer.
//
// On the line, one attempt is: the request frame out; DLE ACK (or any pair
// other than DLE NAK / DLE ENQ) back; the reply frame in; DLE ACK out; then the
// reply is validated. Every wait is bounded by the port's read time-out T
// (ConnState.replyTimeout x 10 ms, 1000 ms when that is 0 or below).
//
// How long a call can take at most, with T the read time-out and each "wait"
// one platform read that ends after at most T (a wait that delivers nothing
// ends the call):
//   SendBytes     one purge (no wait when nothing is pending; else at most 64
//                 draining reads of 50 ms each) + one write (POSIX: at most
//                 twice the bytes' line time plus 1 s; Windows: until the
//                 device has taken the bytes, which without flow control is
//                 their line time).
//   ReceiveBytes  n bytes: at most n waits, n x T.
//   SendAck       1 ms + SendBytes of 2 bytes.
//   AwaitReplyStart  the acknowledgement (2 waits, the first longer by the
//                 request's line time) + the start search, which gives up
//                 after kReplyBufferSize bytes (300 waits): 302 x T.
//   ReceiveFrame  AwaitReplyStart + the data: at most kReplyBufferSize - 2
//                 stored bytes in CRC mode (298), each stored DLE with one
//                 dropped DLE after it, and the read that overflows: 597
//                 waits + the check bytes (2 waits) + SendAck. In all at most
//                 901 x T, plus one SendAck.
//   RunExchange   SendFrame (one SendBytes of at most MaxFrameSize(
//                 kMaxRequestSize) = 606 bytes) + ReceiveFrame: 901 x T +
//                 2 purges (2 x 3.2 s at most) + 2 writes. With T = 1 s that
//                 is about 15 minutes against a line that sends one useless
//                 byte just under every second; a silent line costs one T.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qel/abi.h"

namespace qel::df1 {

// Reply buffers hold a reply's decoded message, DLE ETX and the check bytes.
constexpr size_t kReplyBufferSize = 300;
// The longest request message SendFrame takes (its frame is built on the
// stack, with room for every byte doubled).
constexpr size_t kMaxRequestSize = 300;
// The start search gives up after this many bytes without a start pair.
constexpr size_t kMaxStartSearchBytes = kReplyBufferSize;

// Purge of pending input, then the write: true when every byte was written.
bool SendBytes(ConnState* conn, const uint8_t* data, size_t count);
// Exactly count bytes within the read time-out of each: true, else false.
bool ReceiveBytes(ConnState* conn, uint8_t* buffer, size_t count);
// 1 ms pause, then SendBytes of DLE ACK.
bool SendAck(ConnState* conn);

// Frames the n message bytes with the connection's check and sends them:
// 0, or 2 when the write fails or n exceeds kMaxRequestSize. *frameLength,
// when asked for, receives the bytes the frame took on the line.
int SendFrame(ConnState* conn, const uint8_t* message, size_t n, size_t* frameLength = nullptr);
// The time a frame of frameLength bytes takes on the connection's line, in
// ms: what the acknowledgement may come later than the read time-out, since
// the write returns when the port has queued the frame, not sent it.
uint32_t SendingTimeMs(const ConnState& conn, size_t frameLength);
// Reads the acknowledgement (DLE NAK or DLE ENQ: 2), waiting up to sendingMs
// longer than the read time-out for its first byte, and then the start of the
// reply: a pair whose first byte is DLE or whose second is STX. 0 or 2.
int AwaitReplyStart(ConnState* conn, uint32_t sendingMs = 0);
// Receives and acknowledges one reply frame into reply (kReplyBufferSize
// bytes): the k message bytes, DLE, ETX, the check bytes. *messageLength
// receives k. A frame that does not end within the buffer gives 2; so does
// any failed read and a failed acknowledgement. 0 or 2. sendingMs: as for
// AwaitReplyStart.
int ReceiveFrame(ConnState* conn, uint8_t* reply, size_t* messageLength, uint32_t sendingMs = 0);
// STS 1 to 8 (local link errors): 2; any other nonzero status: 1.
int ClassifyStatus(uint8_t status);
// Validates the reply (k message bytes, as ReceiveFrame leaves it) against the
// request and copies the expectedLength - 6 payload bytes to dest on success.
// Steps in order: a reply under 6 bytes is judged by its own check (1 when
// right, 2 when wrong); stations not swapped: 1; nonzero status:
// ClassifyStatus; other transaction number: 1; a length other than
// expectedLength: its own check decides (1 right, 2 wrong); a wrong check: 2.
// Nothing is copied unless k == expectedLength and the check is good.
int CheckReply(const ConnState* conn, const uint8_t* reply, size_t messageLength, const uint8_t* request,
               uint8_t* dest, size_t expectedLength);

// SendFrame, ReceiveFrame, CheckReply: the first nonzero result, else 0.
// A null conn, or a request shorter than the 6-byte header, gives 2.
int RunExchange(ConnState* conn, const uint8_t* request, size_t n, uint8_t* dest, size_t expectedLength);

}  // namespace qel::df1
