// The attempt loop shared by the reads and writes, and the one-attempt
// routines it runs. Each routine completes the header (CMD, TNS, FNC, byte
// size), exchanges one request with the controller and, for a read, stores
// the reply's data in the host's value buffer only when it succeeds.
#pragma once

#include <cstdint>

#include "pccc/command_header.h"
#include "qel/abi.h"

namespace qel::pccc {

constexpr int kAttempts = 5;

using AttemptFn = int (*)(ConnState* conn, const ItemRequest& item, uint8_t header[kHeaderSize]);

// Writes CMD 0x0F, the connection's transaction number, the function and the
// byte size into a header that BuildCommandHeader made.
void CompleteHeader(const ConnState& conn, uint8_t header[kHeaderSize], uint8_t function, uint8_t byteSize);

// Up to kAttempts runs of attempt, each under a new transaction number; one
// DLE ACK after every failed run. 0 at the first success, else the last
// run's result.
int RunAttempts(ConnState* conn, const ItemRequest& item, uint8_t header[kHeaderSize], AttemptFn attempt);

// Operations 5 and 7 share one shape: a plain value is a one-element block
// (a 16-bit value in the second slot of the host's buffer, so values is
// advanced past the first); a bit or a string runs its own attempt routine.
int32_t RunSingleValue(ConnState& conn, ItemRequest& item, int32_t (*block)(ConnState&, ItemRequest&),
                       AttemptFn bitOnce, AttemptFn stringOnce);

// Reads. count is the number of words (already three per element for a
// timer, counter or control block), checked by the caller to fit.
int ReadBlockOnce(ConnState* conn, const ItemRequest& item, uint8_t header[kHeaderSize]);
int ReadBitOnce(ConnState* conn, const ItemRequest& item, uint8_t header[kHeaderSize]);
int ReadStringOnce(ConnState* conn, const ItemRequest& item, uint8_t header[kHeaderSize]);

// Writes.
int WriteBlockOnce(ConnState* conn, const ItemRequest& item, uint8_t header[kHeaderSize]);
int WriteBitOnce(ConnState* conn, const ItemRequest& item, uint8_t header[kHeaderSize]);
int WriteStringOnce(ConnState* conn, const ItemRequest& item, uint8_t header[kHeaderSize]);

// Sizes of the string element on the wire and in the host's buffer.
constexpr int kStringReadBytes = 84;  // length word and 82 characters
constexpr int kStringMaxRead = 82;    // characters a read stores
constexpr int kStringMaxWrite = 80;   // characters a write sends

// Header bytes a request starts with; the string read leaves out the
// sub-element.
constexpr int kStringReadRequestBytes = 15;

}  // namespace qel::pccc
