// The driver as a host sees it: a library with one entry, QelMain, and a
// connection record whose size the driver tells.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qel/abi.h"

namespace hostkit {

class Driver {
 public:
  Driver() = default;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ~Driver();

  bool Load(const std::string& path, std::string& error);
  const std::string& path() const { return path_; }
  bool loaded() const { return handle_ != nullptr; }

  int32_t Call(int32_t opcode, void* params, ConnState* conn = nullptr, int32_t arg = 0) const;
  int32_t Describe(DriverInfo& info) const;
  int32_t Parse(const std::string& text, int32_t dataType, ItemAddress& address) const;
  int32_t CheckBlock(const std::string& text, int32_t dataType, int32_t count, ItemAddress& address) const;

 private:
  void* handle_ = nullptr;
  QelMainFn entry_ = nullptr;
  std::string path_;
};

struct LineSettings {
  std::string port;
  uint16_t baudRate = 19200;
  uint16_t dataBits = 8;
  uint16_t stopBits = 0;       // 0 one, 1 one and a half, 2 two
  uint16_t parity = 0;         // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int32_t replyTimeout = 100;  // 10 ms units
  int32_t connection = 1;      // names the settings file qelDA3NN.int
};

// One connection: the ConnState the host owns, sized as the driver says.
class Connection {
 public:
  explicit Connection(const Driver& driver) : driver_(driver) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Asks operation 14 for the size and allocates a zeroed record.
  bool Allocate(std::string& error);
  int32_t Open(const LineSettings& settings);
  int32_t Close();
  bool isOpen() const { return open_; }

  // Operations 5, 6, 7 and 10 on a parsed item. `values` is laid out as the
  // driver expects (a leading slot before a single 16-bit value).
  int32_t Transfer(int32_t opcode, const ItemAddress& address, int32_t dataType, int32_t count, void* values);

  ConnState* state() { return reinterpret_cast<ConnState*>(storage_.data()); }

 private:
  const Driver& driver_;
  std::vector<uint64_t> storage_;
  bool open_ = false;
};

}  // namespace hostkit
