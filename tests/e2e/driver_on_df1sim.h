// The real driver against df1sim: libzirizod3.so loaded through the host
// kit, as a host loads it, with one connection open on a pseudo-terminal
// that df1sim serves. The simulator's events give the order of what the
// driver put on the line (frames and DLE ACKs); its records give the exact
// bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "df1sim/simulator.h"
#include "hostkit/driver.h"
#include "qel/abi.h"
#include "support/temp_dir.h"

namespace e2e {

using Bytes = std::vector<uint8_t>;

// The driver's own station, from the settings file; the simulator is 1.
constexpr uint16_t kLocalStation = 5;
constexpr uint8_t kSimStation = 1;

class DriverOnDf1sim {
 public:
  // Writes the settings file (CHECKSUM=CRC when crc), starts the simulator
  // with that check and table, loads the driver and opens connection 7 on the
  // simulator's port with the given reply time-out.
  DriverOnDf1sim(bool crc, int32_t timeoutUnits = 15, const std::string& table = "");
  ~DriverOnDf1sim();
  DriverOnDf1sim(const DriverOnDf1sim&) = delete;
  DriverOnDf1sim& operator=(const DriverOnDf1sim&) = delete;

  int32_t Call(int32_t opcode, void* params);
  // The connection's record (a blank one when the driver did not load).
  ConnState& conn() { return connection_ ? *connection_->state() : blank_; }
  df1sim::Simulator& sim() { return *sim_; }

  // What the simulator received, as letters: F a frame with a good check,
  // B one with a bad check, A DLE ACK, N DLE NAK, E DLE ENQ. Waits (bounded)
  // until at least `length` letters arrived.
  std::string Shape(size_t length);
  // Messages of the frames the simulator received, in order.
  std::vector<Bytes> Requests() const;
  void Clear();

 private:
  qel::test::TempDir dir_;
  hostkit::Driver driver_;
  std::unique_ptr<hostkit::Connection> connection_;
  ConnState blank_{};
  std::unique_ptr<df1sim::Simulator> sim_;
  mutable std::mutex mutex_;
  std::string shape_;
};

// An ItemRequest as operation 3 would give it for station 1.
ItemRequest Item(char fileType, uint32_t file, uint32_t element, uint32_t sub, int32_t dataType,
                 int32_t count, void* values, int32_t bit = QEL_NO_BIT);

// The 16 bytes of a typed logical request from the driver to the simulator.
Bytes Header(uint8_t fnc, uint8_t size, uint16_t tns, uint8_t file, uint8_t typeCode, uint8_t element,
             uint8_t sub);
Bytes Concat(Bytes a, const Bytes& b);

}  // namespace e2e
