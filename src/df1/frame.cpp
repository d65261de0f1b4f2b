/*
 * Encodes outgoing DF1 frames and decodes incoming ones a byte at a time. BuildFrame writes DLE
 * STX, the message through StuffDle, DLE ETX, then the check from ComputeCrc or ComputeBcc, taken
 * over the unstuffed message; IsCrcMode chooses between the two checks. FrameDecoder::Feed carries
 * its afterDle_ flag from one call to the next, so bytes must be fed in the order they arrive on
 * the line.
 */
#include "df1/frame.h"

#include <cstring>

namespace qel::df1 {

size_t StuffDle(uint8_t* dest, const uint8_t* data, size_t n) {
  size_t added = 0;
  for (size_t i = 0; i < n; ++i) {
    *dest++ = data[i];
    if (data[i] == kDle) {
      *dest++ = kDle;
      ++added;
    }
  }
  return added;
}

uint8_t ComputeBcc(const uint8_t* data, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  // Example: message bytes 0x01 and 0x02 sum to 3, so the BCC is 0xFD; a sum of 0 gives 0x100,
  // which wraps to 0.
  return static_cast<uint8_t>(0x100 - sum);
}

namespace {
uint16_t CrcStep(uint16_t crc, uint8_t byte) {
  crc ^= byte;
  for (int bit = 0; bit < 8; ++bit) {
    crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}
}  // namespace

uint16_t ComputeCrc(const uint8_t* data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) crc = CrcStep(crc, data[i]);
  // ETX goes into the CRC even though the message does not contain it.
  return CrcStep(crc, kEtx);
}

bool IsCrcMode(const char checksumMode[4]) { return std::memcmp(checksumMode, "CRC", 4) == 0; }

size_t BuildFrame(const uint8_t* message, size_t n, bool crc, uint8_t* frame) {
  frame[0] = kDle;
  frame[1] = kStx;
  const size_t added = StuffDle(frame + 2, message, n);
  // Example: the message 0x10 0x05 stuffs to 0x10 0x10 0x05, so added is 1 and DLE ETX start at 5.
  size_t pos = 2 + n + added;
  frame[pos++] = kDle;
  frame[pos++] = kEtx;
  if (crc) {
    const uint16_t value = ComputeCrc(message, n);
    frame[pos++] = static_cast<uint8_t>(value & 0xFF);
    frame[pos++] = static_cast<uint8_t>(value >> 8);
  } else {
    frame[pos++] = ComputeBcc(message, n);
  }
  return pos;
}

FrameDecoder::Result FrameDecoder::Feed(uint8_t byte) {
  if (afterDle_) {
    afterDle_ = false;
    // The stored DLE already stands for the data byte 0x10.
    if (byte == kDle) return Result::kMore;
    // Any byte after a DLE other than DLE, ETX included, is stored after that DLE.
    if (stored_ >= capacity_) return Result::kOverflow;
    buffer_[stored_++] = byte;
    if (byte == kEtx) {
      // Both DLE and ETX were stored, so 2 comes off. Example: 05 10 03 stores three bytes and
      // gives k = 1.
      length_ = stored_ - 2;
      return Result::kEnded;
    }
    return Result::kMore;
  }
  // Each store is checked against capacity_ first, so the buffer is never written past its
  // capacity.
  if (stored_ >= capacity_) return Result::kOverflow;
  buffer_[stored_++] = byte;
  if (byte == kDle) afterDle_ = true;
  return Result::kMore;
}

}  // namespace qel::df1
