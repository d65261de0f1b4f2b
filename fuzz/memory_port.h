// An in-memory serial port for the fuzz targets: reads take bytes from a
// script of controller output; writes are recorded. One port per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzport {

// Sets what the "controller" will send; resets the record of writes.
void Load(const uint8_t* data, size_t size);
// Everything the driver wrote since Load.
const std::vector<uint8_t>& Written();
// A handle that the serial functions accept.
void* Handle();

}  // namespace fuzzport
