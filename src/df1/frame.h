// DF1 full-duplex frame coding: pure functions on byte buffers, no I/O.
//
// A frame is DLE STX, the message with every DLE doubled, DLE ETX, then the
// check: one BCC byte, or the CRC-16 low byte then high byte. Check bytes are
// never doubled.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::df1 {

constexpr uint8_t kDle = 0x10;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kEnq = 0x05;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;

// The worst case of a frame for n message bytes: every byte a DLE, CRC mode.
constexpr size_t MaxFrameSize(size_t n) { return 2 * n + 6; }

// Writes data to dest with every 0x10 doubled; gives the count of added bytes.
// dest must hold 2 * n bytes.
size_t StuffDle(uint8_t* dest, const uint8_t* data, size_t n);

// Two's complement of the 8-bit sum of the data: data + BCC sum to 0 mod 256.
uint8_t ComputeBcc(const uint8_t* data, size_t n);

// CRC-16/ARC (reflected 0x8005, initial 0, no final inversion) of the data
// followed by one ETX byte.
uint16_t ComputeCrc(const uint8_t* data, size_t n);

// "CRC" and its NUL selects CRC-16; anything else (a record never opened
// included) means BCC.
bool IsCrcMode(const char checksumMode[4]);
inline size_t CheckByteCount(bool crc) { return crc ? 2 : 1; }

// Builds the frame of the n message bytes into frame, which must hold
// MaxFrameSize(n) bytes; gives the frame's length.
size_t BuildFrame(const uint8_t* message, size_t n, bool crc, uint8_t* frame);

// Decodes the bytes that follow a frame's DLE STX, one byte at a time, into a
// bounded buffer laid out as the exchange keeps a reply: the k message bytes,
// then DLE and ETX at k and k + 1 (the check bytes go after them).
// DLE DLE leaves one 0x10; DLE and any other byte but ETX are both data.
class FrameDecoder {
 public:
  enum class Result { kMore, kEnded, kOverflow };

  // capacity: how many bytes (message, DLE and ETX) the buffer may take.
  FrameDecoder(uint8_t* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

  Result Feed(uint8_t byte);

  // The number of decoded message bytes (k); valid after kEnded.
  size_t MessageLength() const { return length_; }

 private:
  uint8_t* buffer_;
  size_t capacity_;
  size_t stored_ = 0;
  size_t length_ = 0;
  bool afterDle_ = false;
};

}  // namespace qel::df1
