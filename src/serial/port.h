// The driver's only contact with the serial device. One interface, one
// backend per platform (posix_port.cpp, win32_port.cpp). The layer keeps no
// state: the caller holds the handle (ConnState.port) and passes it in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::serial {

using PortHandle = void*;

// Port result codes; they never reach the host.
enum PortResult : int {
  kPortOk = 0,
  kPortOpenFailed = 1,  // OpenPort: cannot open, or time-outs cannot be set
  kPortShortWrite = 2,  // WritePort: fewer bytes written than asked
  kPortGetStateFailed = 4,
  kPortSetStateFailed = 5,
  kPortIoFailed = 7,  // ClosePort/WritePort/ReadPort failed, or a read timed out empty
};

// Read time-out after opening, in milliseconds.
constexpr uint32_t kOpenReadTimeoutMs = 1000;
// A reply time-out of 0 or below is taken as this many 10 ms units.
constexpr int32_t kDefaultTimeoutUnits = 100;

// The port name field of the connection's settings: a name of at most 11
// characters and its NUL.
constexpr size_t kPortNameField = 12;

struct LineSettings {
  const char* portName;  // NUL-terminated, at most kPortNameField - 1 characters
  uint16_t baudRate;
  uint16_t dataBits;
  uint16_t stopBits;
  uint16_t parity;
  uint16_t controlFlags;
};

// DTR and RTS selection from controlFlags (first matching row wins).
enum class DtrControl { kDisable = 0, kEnable = 1, kHandshake = 2 };
enum class RtsControl { kDisable = 0, kEnable = 1, kHandshake = 2, kToggle = 3 };
DtrControl DtrFromFlags(uint16_t controlFlags);
RtsControl RtsFromFlags(uint16_t controlFlags);

// Gives a PortResult; with kPortOk *handle is the open port (never null),
// otherwise nothing is left open.
int OpenPort(const LineSettings& settings, PortHandle* handle);
int ClosePort(PortHandle handle);

// Sets the total read time-out to units x 10 ms (units <= 0 taken as
// kDefaultTimeoutUnits, so a read never waits without end; clamped to what the
// platform holds: 32767 units on POSIX, 0xFFFFFFFE ms on Windows); gives the
// previous time-out in units (ms / 10), or 0 when the time-outs cannot be read
// or written. Writes only when the value changes.
int32_t SetReadTimeout(PortHandle handle, int32_t units);

// Discards received bytes not yet read: nothing to do when none wait; else
// reads of 512 bytes with a 50 ms time-out until one brings less (at most 64
// of them), then the previous time-out is put back. Gives 1 when its last
// draining read failed, else 0.
int PurgeInput(PortHandle handle);

// written/received may be null. WritePort: 0, 2 (short, also a write that
// has not finished within its deadline) or 7. ReadPort: 0 once count bytes
// are stored; 7 when a platform read fails or brings nothing within the read
// time-out, with *received the bytes stored so far.
int WritePort(PortHandle handle, const uint8_t* data, uint32_t count, uint32_t* written);
int ReadPort(PortHandle handle, uint8_t* buffer, uint32_t count, uint32_t* received);

// ReadPort for the answer to bytes just written: its first wait is longer by
// sendingMs, the time those bytes may still take to leave the port (a write
// returns once the device has queued them), so that the read time-out runs
// from when they have left.
int ReadPortAfterWrite(PortHandle handle, uint8_t* buffer, uint32_t count, uint32_t* received,
                       uint32_t sendingMs);

// Line time of count characters in this format, in ms, rounded up: a start
// bit, the data bits, a parity bit unless parity is none, the stop bits (1.5
// counted as 2). A speed of 0 gives 0.
uint32_t LineTimeMs(uint32_t count, uint16_t baudRate, uint16_t dataBits, uint16_t stopBits, uint16_t parity);

}  // namespace qel::serial
