// What one read transaction costs on the serial line: the bytes of the
// request and reply frames, the two link acknowledgements, and a fixed
// overhead for the controller's turnaround and the host's pauses. The
// planner compares plans with it; `poll --plan` prints it.
#pragma once

#include <cstdint>

#include "qel/abi.h"

namespace hostkit {

// The line a plan is made for.
struct LineModel {
  uint32_t baudRate = 19200;
  uint16_t dataBits = 8;
  uint16_t stopBits = 0;  // 0 one, 1 one and a half, 2 two (as in LinkSettings)
  uint16_t parity = 0;    // 0 none, anything else adds a parity bit
  bool crc = false;       // two check bytes instead of one
  uint16_t localStation = 0;
  // Controller turnaround plus the host's pause before its acknowledgement,
  // paid once per transaction whatever its size.
  double transactionOverheadSeconds = 0.005;
  // Share of data bytes expected to be 0x10 and so sent twice.
  double dleShare = 1.0 / 256.0;

  // Bits one character takes on the line: start, data, parity, stop.
  double BitsPerCharacter() const;
  double SecondsPerByte() const;
};

// The line settings and checksum of an open connection.
LineModel LineModelOf(const ConnState& conn);

// What travels in one read transaction.
struct ReadShape {
  int32_t station = 0;
  int32_t fileType = 'N';
  uint32_t fileNumber = 0;
  uint32_t element = 0;
  uint32_t subElement = 0;
  int32_t dataBytes = 0;       // bytes of data the reply carries
  bool stringRequest = false;  // a string read sends 15 request bytes, not 16
};

// Expected bytes on the wire for the transaction, both directions, with the
// doubling of 0x10 counted exactly where the bytes are known (stations,
// file, element, size) and estimated where they are not (TNS, data).
double ExpectedWireBytes(const ReadShape& shape, const LineModel& line);

// Expected duration of the transaction in seconds.
double TransactionSeconds(const ReadShape& shape, const LineModel& line);

}  // namespace hostkit
