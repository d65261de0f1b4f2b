// The reads and writes of controller data, on a connection and the host's
// item record. Each gives QEL_OK, QEL_REFUSED or QEL_COMM_FAILURE.
#pragma once

#include <cstdint>

#include "qel/abi.h"

namespace qel::pccc {

// A single value: a word, a floating-point value, a bit or a string.
int32_t ReadValue(ConnState& conn, ItemRequest& item);
int32_t WriteValue(ConnState& conn, ItemRequest& item);

// count consecutive elements.
int32_t ReadBlock(ConnState& conn, ItemRequest& item);
int32_t WriteBlock(ConnState& conn, ItemRequest& item);

}  // namespace qel::pccc
