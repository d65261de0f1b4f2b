// The per-connection station settings file "qelDA3NN.int", looked up in the
// current directory: sets ConnState.localStation and checksumMode.
#pragma once

#include <cstdint>

#include "qel/abi.h"

namespace qel {

// True when the connection may go on (file read with a station line, or file
// missing: station 8); false when the file names no station.
bool LoadStationSettings(int32_t connectionNumber, ConnState* conn);

}  // namespace qel
