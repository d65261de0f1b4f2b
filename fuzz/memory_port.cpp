#include "memory_port.h"

#include <cstring>

#include "serial/port.h"

namespace fuzzport {
namespace {
std::vector<uint8_t> input;
size_t position = 0;
std::vector<uint8_t> written;
int32_t timeoutUnits = 100;
uint8_t token;
}  // namespace

void Load(const uint8_t* data, size_t size) {
  input.assign(data, data + size);
  position = 0;
  written.clear();
}
const std::vector<uint8_t>& Written() { return written; }
void* Handle() { return &token; }

}  // namespace fuzzport

namespace qel::serial {
using namespace fuzzport;

int OpenPort(const LineSettings&, PortHandle* handle) {
  *handle = Handle();
  return kPortOk;
}
int ClosePort(PortHandle) { return kPortOk; }

int32_t SetReadTimeout(PortHandle handle, int32_t units) {
  if (handle == nullptr) return 0;
  const int32_t previous = timeoutUnits;
  timeoutUnits = units;
  return previous;
}

// Nothing is ever "waiting" ahead of a read: the script is the line.
int PurgeInput(PortHandle) { return 0; }

int WritePort(PortHandle handle, const uint8_t* data, uint32_t count, uint32_t* writtenCount) {
  if (handle == nullptr) return kPortIoFailed;
  written.insert(written.end(), data, data + count);
  if (writtenCount != nullptr) *writtenCount = count;
  return kPortOk;
}

int ReadPort(PortHandle handle, uint8_t* buffer, uint32_t count, uint32_t* received) {
  if (received != nullptr) *received = 0;
  if (handle == nullptr) return kPortIoFailed;
  // The end of the script is a silent line: the read times out.
  const size_t available = input.size() - position;
  const uint32_t n = available < count ? static_cast<uint32_t>(available) : count;
  // An empty script may have no storage at all: nothing to copy then.
  if (n != 0) std::memcpy(buffer, input.data() + position, n);
  position += n;
  if (received != nullptr) *received = n;
  return n == count ? kPortOk : kPortIoFailed;
}

// No line time in memory: the script is there at once.
int ReadPortAfterWrite(PortHandle handle, uint8_t* buffer, uint32_t count, uint32_t* received, uint32_t) {
  return ReadPort(handle, buffer, count, received);
}

}  // namespace qel::serial
