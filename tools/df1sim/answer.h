// df1sim answering logic: a request message (checked, addressed to this
// station, not a duplicate) in, the reply message out. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "df1sim/table.h"

namespace df1sim {

constexpr uint8_t kCmdTypedLogical = 0x0F;
constexpr uint8_t kFncRead = 0xA2;
constexpr uint8_t kFncWrite = 0xAA;
constexpr uint8_t kFncMaskedWrite = 0xAB;

constexpr uint8_t kStsOk = 0x00;
constexpr uint8_t kStsIllegalCommand = 0x10;  // unknown command or function, malformed fields
constexpr uint8_t kStsExtended = 0xF0;        // an extended status byte follows the TNS
// Extended status bytes of this simulator.
constexpr uint8_t kExtOutsideTable = 0x06;  // no such file, or the range runs outside it
constexpr uint8_t kExtTypeMismatch = 0x07;  // the file exists with another type code

// The fields of a typed logical command (CMD 0x0F, FNC A2/AA/AB).
struct TypedCommand {
  uint8_t fnc = 0;
  uint8_t size = 0;  // byte size field
  int file = 0;
  uint8_t typeCode = 0;
  int element = 0;
  int sub = 0;
  bool subPresent = false;  // a read may leave the sub-element out (the string read does)
  uint16_t mask = 0;        // masked write only
  std::vector<uint8_t> data;
};
// Decodes request bytes 6 on; false when the fields are malformed (too short,
// a truncated two-byte field, data length not matching the byte size).
bool DecodeTypedCommand(const uint8_t* message, size_t n, TypedCommand* out);

struct Answer {
  std::vector<uint8_t> reply;  // empty: the request is not answered (shorter than a header)
  uint8_t status = 0;
  uint8_t extStatus = 0;  // with kStsExtended
  bool wrote = false;     // the table was changed
};

// Executes the request against the table and builds the reply: stations
// swapped, CMD | 0x40, STS, the request's TNS, then read data or (STS 0xF0)
// the extended status byte.
//
// A range starts at element * element size + sub-element * 2 bytes of the
// file and runs on through the following elements' bytes; it must lie wholly
// inside the file. A masked write applies its mask to every word it covers
// (the low mask byte to an odd last byte): bits where the mask is 1 take the
// data, the others keep their value.
Answer AnswerRequest(const uint8_t* request, size_t n, DataTable& table);

}  // namespace df1sim
