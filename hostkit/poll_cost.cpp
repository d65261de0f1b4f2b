#include "hostkit/poll_cost.h"

#include <cstring>

namespace hostkit {
namespace {

constexpr uint8_t kDle = 0x10;

// DLE STX before, DLE ETX after, then the check bytes.
double FrameTrailerBytes(const LineModel& line) { return 4.0 + (line.crc ? 2.0 : 1.0); }

int Doubled(uint32_t byte) { return (byte & 0xFF) == kDle ? 1 : 0; }

int DoubledInWord(uint32_t word) { return Doubled(word) + Doubled(word >> 8); }

}  // namespace

double LineModel::BitsPerCharacter() const {
  const double stop = stopBits == 1 ? 1.5 : stopBits == 2 ? 2.0 : 1.0;
  return 1.0 + dataBits + (parity != 0 ? 1.0 : 0.0) + stop;
}

double LineModel::SecondsPerByte() const {
  return baudRate == 0 ? 0.0 : BitsPerCharacter() / static_cast<double>(baudRate);
}

LineModel LineModelOf(const ConnState& conn) {
  LineModel line;
  line.baudRate = conn.link.baudRate;
  line.dataBits = conn.link.dataBits;
  line.stopBits = conn.link.stopBits;
  line.parity = conn.link.parity;
  line.crc = std::strncmp(conn.checksumMode, "CRC", sizeof conn.checksumMode) == 0;
  line.localStation = conn.localStation;
  return line;
}

double ExpectedWireBytes(const ReadShape& shape, const LineModel& line) {
  const uint32_t size = static_cast<uint32_t>(shape.dataBytes);
  // Request: DST SRC CMD STS TNS(2) FNC SIZE, FF FILE(2) TYPE, FF ELEMENT(2) SUB.
  const double requestBytes = shape.stringRequest ? 15.0 : 16.0;
  int known = Doubled(static_cast<uint32_t>(shape.station)) + Doubled(line.localStation) + Doubled(size) +
              DoubledInWord(shape.fileNumber) + DoubledInWord(shape.element);
  if (!shape.stringRequest) known += Doubled(shape.subElement);
  const double tnsEstimate = 2.0 * line.dleShare;
  const double request = requestBytes + known + tnsEstimate + FrameTrailerBytes(line);
  // Reply: DST SRC CMD STS TNS(2), then the data.
  const int replyKnown = Doubled(static_cast<uint32_t>(shape.station)) + Doubled(line.localStation);
  const double reply =
      6.0 + replyKnown + tnsEstimate + size * (1.0 + line.dleShare) + FrameTrailerBytes(line);
  const double acknowledgements = 4.0;  // the controller's DLE ACK and the host's
  return request + reply + acknowledgements;
}

double TransactionSeconds(const ReadShape& shape, const LineModel& line) {
  return ExpectedWireBytes(shape, line) * line.SecondsPerByte() + line.transactionOverheadSeconds;
}

}  // namespace hostkit
