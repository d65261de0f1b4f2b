// The bytes tests put on the line or expect from it: a DF1 frame around a
// message, and the 16-byte header of a typed read or write request.
#pragma once

#include <cstdint>
#include <vector>

namespace qel::test {

using Bytes = std::vector<uint8_t>;

// DLE STX, the message with every DLE doubled, DLE ETX, the BCC or the CRC.
Bytes Frame(const Bytes& message, bool crc);

// The request header as the driver builds it: DST, SRC, CMD 0x0F, STS 0,
// TNS low and high, FNC, byte size, then file number, file type code,
// element and sub-element, each after its 0xFF escape where it has one.
Bytes RequestHeader(uint8_t fnc, uint8_t size, uint8_t file, uint8_t typeCode, uint8_t element, uint8_t sub,
                    uint16_t tns = 1, uint8_t dst = 1, uint8_t src = 0);

}  // namespace qel::test
