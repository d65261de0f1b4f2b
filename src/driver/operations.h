// The sixteen-slot operation table's entries. Every operation takes the
// host's request and returns a result code (QEL_OK, QEL_REFUSED,
// QEL_COMM_FAILURE, QEL_NO_ADDRESS).
#pragma once

#include "qel/abi.h"

namespace qel {

using Operation = int32_t (*)(QelRequest* request);

// Connection lifecycle.
int32_t OpenConnection(QelRequest* request);   // 1
int32_t FlushInput(QelRequest* request);       // 2
int32_t CloseConnection(QelRequest* request);  // 11 and 12
int32_t ReopenPort(QelRequest* request);       // 13
int32_t ChangeQelParams(QelRequest* request);  // 15

// Addresses.
int32_t ParseAddress(QelRequest* request);       // 3
int32_t CheckBlockAddress(QelRequest* request);  // 4

// Reads and writes.
int32_t ReadValue(QelRequest* request);   // 5
int32_t ReadBlock(QelRequest* request);   // 6
int32_t WriteValue(QelRequest* request);  // 7
int32_t WriteBlock(QelRequest* request);  // 10

// Description and browse.
int32_t DescribeDriver(QelRequest* request);  // 14
int32_t BrowseAddress(QelRequest* request);   // 16

}  // namespace qel
