/*
 * Builds byte sequences for tests: a frame made by df1::BuildFrame, and a fixed request header
 * that holds one-byte file and element fields.
 */
#include "support/df1_frames.h"

#include "df1/frame.h"

namespace qel::test {

Bytes Frame(const Bytes& message, bool crc) {
  Bytes frame(df1::MaxFrameSize(message.size()));
  // The buffer starts at df1::MaxFrameSize for the message length and is then cut to the count
  // that BuildFrame returns.
  frame.resize(df1::BuildFrame(message.data(), message.size(), crc, frame.data()));
  return frame;
}

Bytes RequestHeader(uint8_t fnc, uint8_t size, uint8_t file, uint8_t typeCode, uint8_t element, uint8_t sub,
                    uint16_t tns, uint8_t dst, uint8_t src) {
  // TNS goes on the wire low byte first: tns 0x1234 gives 0x34, then 0x12.
  return {dst,
          src,
          0x0F,
          0x00,
          static_cast<uint8_t>(tns),
          static_cast<uint8_t>(tns >> 8),
          fnc,
          size,
          0xFF,
          file,
          0x00,
          typeCode,
          0xFF,
          element,
          0x00,
          sub};
}

}  // namespace qel::test
