/*
 * Lets a host drive the driver library through its single entry point, passing a zeroed request
 * block per call. Driver loads the library and offers the address parsing calls. Connection keeps
 * a reference to a Driver, so that Driver must outlive it. Connection also owns the connection
 * record whose size the driver reports. The order is Load, then Allocate, then Open, then Transfer
 * calls, then Close. state() points into storage that is empty until Allocate succeeds, and the
 * destructor closes a connection that is still open.
 */
#include "hostkit/driver.h"

#include <algorithm>
#include <cstring>

#include "hostkit/library.h"

namespace hostkit {

Driver::~Driver() { UnloadLibrary(handle_); }

bool Driver::Load(const std::string& path, std::string& error) {
  path_ = path;
  // The entry point is filled in by LoadDriverLibrary, and success is judged only by the returned
  // handle.
  handle_ = LoadDriverLibrary(path, entry_, error);
  return handle_ != nullptr;
}

int32_t Driver::Call(int32_t opcode, void* params, ConnState* conn, int32_t arg) const {
  // Every operation goes through this one path. The value-initialised block leaves every field
  // that is not set here at zero.
  QelRequest request{};
  request.conn = conn;
  request.opcode = opcode;
  request.arg = arg;
  request.params = params;
  return entry_(&request);
}

int32_t Driver::Describe(DriverInfo& info) const {
  // Resetting info first means fields the driver does not fill read as zero rather than keeping
  // values from an earlier call.
  info = DriverInfo{};
  return Call(QEL_OP_DESCRIBE, &info);
}

int32_t Driver::Parse(const std::string& text, int32_t dataType, ItemAddress& address) const {
  ParseRequest request{};
  // The pointer into `text` stays valid for the call, because `text` outlives it.
  request.addressText = text.c_str();
  request.dataType = dataType;
  const int32_t result = Call(QEL_OP_PARSE, &request);
  // The address is copied out whatever the result, so a caller has to check the result before
  // using it.
  address = request.address;
  return result;
}

int32_t Driver::CheckBlock(const std::string& text, int32_t dataType, int32_t count,
                           ItemAddress& address) const {
  ParseRequest request{};
  request.addressText = text.c_str();
  request.dataType = dataType;
  request.count = count;
  // Same as Parse, but count goes along so the driver can judge the whole block.
  const int32_t result = Call(QEL_OP_CHECK_BLOCK, &request);
  address = request.address;
  return result;
}

Connection::~Connection() {
  // Close is only attempted while open_ is set, and open_ only clears when Close succeeds.
  if (open_) Close();
}

bool Connection::Allocate(std::string& error) {
  DriverInfo info{};
  const int32_t result = driver_.Describe(info);
  if (result != QEL_OK) {
    error = "the driver did not describe itself (operation 14 gave result " + std::to_string(result) + ")";
    return false;
  }
  // Never smaller than the record this program was built with: a host that
  // trusted a too-small size would let the driver write past it.
  if (info.stateSize <= 0 || info.stateSize > (1 << 20)) {
    error = "the driver reports an unusable connection state size (" + std::to_string(info.stateSize) + ")";
    return false;
  }
  // The larger of the reported size and sizeof(ConnState) is used, so a driver that reports less
  // still gets a full record.
  const size_t bytes = std::max<size_t>(static_cast<size_t>(info.stateSize), sizeof(ConnState));
  // The size is rounded up to whole uint64_t words, which keeps the record 8-byte aligned and
  // zeroed. For example, a stateSize of 100 gives 13 words, which is 104 bytes.
  storage_.assign((bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
  return true;
}

int32_t Connection::Open(const LineSettings& settings) {
  OpenRequest request{};
  // Copying at most size minus one bytes into the zeroed block always leaves a terminating zero; a
  // longer port name is cut.
  std::strncpy(request.portName, settings.port.c_str(), sizeof request.portName - 1);
  request.enable = 1;
  request.replyTimeout = settings.replyTimeout;
  request.baudRate = settings.baudRate;
  request.dataBits = settings.dataBits;
  request.stopBits = settings.stopBits;
  request.parity = settings.parity;
  // settings.connection travels as the call argument, outside the request block.
  const int32_t result = driver_.Call(QEL_OP_OPEN, &request, state(), settings.connection);
  // A failed open leaves open_ false, so neither Close nor the destructor will call the driver for
  // it.
  open_ = result == QEL_OK;
  return result;
}

int32_t Connection::Close() {
  const int32_t result = driver_.Call(QEL_OP_CLOSE, nullptr, state());
  // A failed close keeps open_ true, so the destructor will try again.
  if (result == QEL_OK) open_ = false;
  return result;
}

int32_t Connection::Transfer(int32_t opcode, const ItemAddress& address, int32_t dataType, int32_t count,
                             void* values) {
  // The driver changes count and values in the block, so a fresh one each time.
  ItemRequest request{};
  request.address = address;
  request.dataType = dataType;
  request.count = count;
  request.values = values;
  return driver_.Call(opcode, &request, state());
}

}  // namespace hostkit
