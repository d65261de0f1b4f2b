// Windows serial backend: the comm calls on a handle opened exclusively for
// synchronous I/O. Reads end when all bytes are there or when the total read
// time-out (ReadTotalTimeoutConstant, interval and multiplier 0) runs out;
// writes return once the device has taken every byte, or fail short when
// that takes longer than the bytes' line time and the reply time-out (a
// handshake line held off would otherwise hold the host without end).
#include <windows.h>

#include <cctype>
#include <cstring>

#include "serial/port.h"

namespace qel::serial {
namespace {

constexpr DWORD kQueueSize = 1200;
// The DCB's size as 32-bit Windows lays it out; the configuration is read
// into one of this length.
constexpr DWORD kDcbLength = 28;
static_assert(sizeof(DCB) == kDcbLength);
constexpr char kDeviceNamespace[] = "\\\\.\\";
constexpr int32_t kPurgeTimeoutUnits = 5;
constexpr DWORD kPurgeChunk = 512;
constexpr int kPurgeMaxReads = 64;
// ReadTotalTimeoutConstant is a DWORD of milliseconds; MAXDWORD is kept out
// of reach since some drivers give it a meaning of its own.
constexpr unsigned long long kMaxTimeoutMs = 0xFFFFFFFEull;

HANDLE AsHandle(PortHandle handle) { return static_cast<HANDLE>(handle); }

// "COMn": COM10 and above are reached only through the device namespace,
// which also holds COM1 to COM9.
bool IsComName(const char* name) {
  if (std::toupper(static_cast<unsigned char>(name[0])) != 'C' ||
      std::toupper(static_cast<unsigned char>(name[1])) != 'O' ||
      std::toupper(static_cast<unsigned char>(name[2])) != 'M' || name[3] == '\0') {
    return false;
  }
  for (const char* c = name + 3; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// Milliseconds a write may take per byte: its line time, rounded up.
DWORD WriteMsPerByte(const LineSettings& settings) {
  const uint32_t ms = LineTimeMs(1, settings.baudRate, settings.dataBits, settings.stopBits, settings.parity);
  return ms == 0 ? 1 : ms;
}

DWORD TimeoutMs(int32_t units) {
  if (units <= 0) units = kDefaultTimeoutUnits;
  const unsigned long long ms = static_cast<unsigned long long>(units) * 10ull;
  return static_cast<DWORD>(ms > kMaxTimeoutMs ? kMaxTimeoutMs : ms);
}

}  // namespace

int OpenPort(const LineSettings& settings, PortHandle* handle) {
  if (handle == nullptr) return kPortOpenFailed;
  *handle = nullptr;
  const char* name = settings.portName;
  if (name == nullptr || ::strnlen(name, kPortNameField) >= kPortNameField) return kPortOpenFailed;

  char path[sizeof kDeviceNamespace - 1 + kPortNameField];
  const size_t prefix = IsComName(name) ? sizeof kDeviceNamespace - 1 : 0;
  std::memcpy(path, kDeviceNamespace, prefix);
  std::memcpy(path + prefix, name, std::strlen(name) + 1);

  // Share mode 0: a device open elsewhere, or here, cannot be opened again.
  HANDLE port = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (port == INVALID_HANDLE_VALUE) return kPortOpenFailed;
  if (std::strcmp(name, "NUL") == 0) {
    *handle = port;
    return kPortOk;
  }

  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = kDcbLength;
  if (!::GetCommState(port, &dcb)) {
    ::CloseHandle(port);
    return kPortGetStateFailed;
  }

  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = 0;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = kOpenReadTimeoutMs;
  // The write's bound follows the read time-out (SetReadTimeout keeps the
  // two constants equal).
  timeouts.WriteTotalTimeoutMultiplier = WriteMsPerByte(settings);
  timeouts.WriteTotalTimeoutConstant = kOpenReadTimeoutMs;
  if (!::SetCommTimeouts(port, &timeouts)) {
    ::CloseHandle(port);
    return kPortOpenFailed;
  }

  // Members not named here keep what GetCommState gave.
  dcb.BaudRate = settings.baudRate;
  dcb.ByteSize = static_cast<BYTE>(settings.dataBits & 0xFF);
  dcb.Parity = static_cast<BYTE>(settings.parity & 0xFF);
  dcb.StopBits = static_cast<BYTE>(settings.stopBits & 0xFF);
  dcb.fBinary = 1;
  dcb.fParity = 1;
  dcb.fOutxCtsFlow = 0;
  dcb.fOutxDsrFlow = 0;
  dcb.fDtrControl = static_cast<DWORD>(DtrFromFlags(settings.controlFlags));
  dcb.fDsrSensitivity = 0;
  dcb.fOutX = 0;
  dcb.fInX = 0;
  dcb.fErrorChar = 0;
  dcb.fNull = 0;
  dcb.fRtsControl = static_cast<DWORD>(RtsFromFlags(settings.controlFlags));
  dcb.fAbortOnError = 0;
  dcb.ErrorChar = static_cast<char>(0xFC);
  if (!::SetCommState(port, &dcb)) {
    ::CloseHandle(port);
    return kPortSetStateFailed;
  }

  ::SetupComm(port, kQueueSize, kQueueSize);
  *handle = port;
  return kPortOk;
}

int ClosePort(PortHandle handle) {
  if (handle == nullptr) return kPortIoFailed;
  return ::CloseHandle(AsHandle(handle)) ? kPortOk : kPortIoFailed;
}

int32_t SetReadTimeout(PortHandle handle, int32_t units) {
  if (handle == nullptr) return 0;
  COMMTIMEOUTS timeouts{};
  if (!::GetCommTimeouts(AsHandle(handle), &timeouts)) return 0;
  const DWORD previous = timeouts.ReadTotalTimeoutConstant;
  const DWORD wanted = TimeoutMs(units);
  if (wanted != previous) {
    timeouts.ReadTotalTimeoutConstant = wanted;
    timeouts.WriteTotalTimeoutConstant = wanted;
    if (!::SetCommTimeouts(AsHandle(handle), &timeouts)) return 0;
  }
  return static_cast<int32_t>(previous / 10);
}

int PurgeInput(PortHandle handle) {
  DWORD errors = 0;
  COMSTAT status{};
  const BOOL cleared = handle != nullptr && ::ClearCommError(AsHandle(handle), &errors, &status);
  if (cleared && status.cbInQue == 0) return 0;

  const int32_t previous = SetReadTimeout(handle, kPurgeTimeoutUnits);
  uint8_t scratch[kPurgeChunk];
  bool failed = false;
  // Drained by reading, not with PurgeComm: the short reads also take the
  // bytes still on their way (the rest of a reply being sent), which a purge
  // would leave to arrive after it. Bounded: a line that never stops talking
  // cannot hold the caller here.
  for (int i = 0; i < kPurgeMaxReads; ++i) {
    DWORD got = 0;
    if (handle == nullptr || !::ReadFile(AsHandle(handle), scratch, kPurgeChunk, &got, nullptr)) {
      failed = true;
      break;
    }
    if (got < kPurgeChunk) break;
  }
  if (previous != 0) SetReadTimeout(handle, previous);
  return failed ? 1 : 0;
}

int WritePort(PortHandle handle, const uint8_t* data, uint32_t count, uint32_t* written) {
  if (written != nullptr) *written = 0;
  if (handle == nullptr || (data == nullptr && count != 0)) return kPortIoFailed;
  DWORD done = 0;
  // A write that runs out of its time-out succeeds with fewer bytes: short.
  if (!::WriteFile(AsHandle(handle), data, count, &done, nullptr)) return kPortIoFailed;
  if (written != nullptr) *written = done;
  return done == count ? kPortOk : kPortShortWrite;
}

int ReadPort(PortHandle handle, uint8_t* buffer, uint32_t count, uint32_t* received) {
  if (received != nullptr) *received = 0;
  if (handle == nullptr || (buffer == nullptr && count != 0)) return kPortIoFailed;
  uint32_t total = 0;
  // Each ReadFile waits at most the total read time-out for the bytes still
  // missing; one that delivers nothing ends the read.
  while (total < count) {
    DWORD got = 0;
    if (!::ReadFile(AsHandle(handle), buffer + total, count - total, &got, nullptr)) return kPortIoFailed;
    if (got == 0) return kPortIoFailed;
    total += got;
    if (received != nullptr) *received = total;
  }
  return kPortOk;
}

int ReadPortAfterWrite(PortHandle handle, uint8_t* buffer, uint32_t count, uint32_t* received,
                       uint32_t sendingMs) {
  COMMTIMEOUTS timeouts{};
  if (sendingMs == 0 || count == 0 || handle == nullptr || buffer == nullptr ||
      !::GetCommTimeouts(AsHandle(handle), &timeouts)) {
    return ReadPort(handle, buffer, count, received);
  }
  if (received != nullptr) *received = 0;
  // The first ReadFile waits the longer time; the port's own comes back
  // before anything else can use it.
  COMMTIMEOUTS longer = timeouts;
  const unsigned long long ms =
      static_cast<unsigned long long>(timeouts.ReadTotalTimeoutConstant) + sendingMs;
  longer.ReadTotalTimeoutConstant = static_cast<DWORD>(ms > kMaxTimeoutMs ? kMaxTimeoutMs : ms);
  if (!::SetCommTimeouts(AsHandle(handle), &longer)) return ReadPort(handle, buffer, count, received);
  DWORD got = 0;
  const BOOL ok = ::ReadFile(AsHandle(handle), buffer, count, &got, nullptr);
  if (!::SetCommTimeouts(AsHandle(handle), &timeouts)) return kPortIoFailed;
  if (!ok || got == 0) return kPortIoFailed;
  if (received != nullptr) *received = got;
  if (got == count) return kPortOk;
  uint32_t rest = 0;
  const int result = ReadPort(handle, buffer + got, count - got, &rest);
  if (received != nullptr) *received = got + rest;
  return result;
}

}  // namespace qel::serial
