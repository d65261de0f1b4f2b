// Connection lifecycle: open (1), flush (2), close (11, 12), reopen (13) and
// change of line parameters (15). The serial layer does the port work; these
// operations keep ConnState in step with it.
#include <cstring>

#include "driver/operations.h"
#include "driver/settings_file.h"
#include "hostlib/host_library.h"
#include "serial/port.h"

namespace qel {
namespace {

constexpr size_t kNameField = sizeof(LinkSettings::portName);  // 12
constexpr uint16_t kOpenControlFlags = 8;                      // neither DTR nor RTS
constexpr const char* kDriverTitle = "Allen Bradley, SLC500";

// A port name fits LinkSettings only when it ends within the 12 bytes.
bool NameFits(const char* name) { return std::memchr(name, '\0', kNameField) != nullptr; }

// What a log message may show of a name field: its first 12 bytes at most,
// never a read past the field.
struct PrintableName {
  explicit PrintableName(const char* name) {
    std::memcpy(text, name, kNameField);
    text[kNameField] = '\0';
  }
  char text[kNameField + 1];
};

// Copies a name that fits, zero-filling the rest of the field.
void StoreName(char (&field)[kNameField], const char* name) {
  std::memset(field, 0, kNameField);
  std::memcpy(field, name, std::strlen(name));
}

int OpenLink(const LinkSettings& link, serial::PortHandle* handle) {
  const serial::LineSettings settings{link.portName, link.baudRate, link.dataBits,
                                      link.stopBits, link.parity,   link.controlFlags};
  return serial::OpenPort(settings, handle);
}

// The connection record of a request; null for a request without one.
ConnState* ConnOf(const QelRequest* request) { return request != nullptr ? request->conn : nullptr; }

template <typename Params>
const Params* ParamsOf(const QelRequest* request) {
  return request != nullptr ? static_cast<const Params*>(request->params) : nullptr;
}

int32_t CloseConnectionPort(ConnState* conn) {
  if (conn->port == nullptr) return QEL_OK;
  if (serial::ClosePort(conn->port) != serial::kPortOk) return QEL_COMM_FAILURE;
  conn->port = nullptr;
  return QEL_OK;
}

}  // namespace

int32_t OpenConnection(QelRequest* request) {
  ConnState* conn = ConnOf(request);
  const auto* params = ParamsOf<OpenRequest>(request);
  if (conn == nullptr || params == nullptr) return QEL_REFUSED;

  conn->enabled = params->enable;
  if (!LoadStationSettings(request->arg, conn)) return QEL_COMM_FAILURE;
  if (params->enable == 0) return QEL_OK;

  const PrintableName shown(params->portName);
  if (!NameFits(params->portName)) {
    QEL_LOG("QEL%s : Fail to open %s", kDriverTitle, shown.text);
    return QEL_COMM_FAILURE;
  }
  LinkSettings link{};
  StoreName(link.portName, params->portName);
  link.baudRate = params->baudRate;
  link.dataBits = params->dataBits;
  link.stopBits = params->stopBits;
  link.parity = params->parity;
  link.controlFlags = kOpenControlFlags;

  serial::PortHandle handle = nullptr;
  if (OpenLink(link, &handle) != serial::kPortOk) {
    QEL_LOG("QEL%s : Fail to open %s", kDriverTitle, shown.text);
    return QEL_COMM_FAILURE;
  }
  conn->port = handle;
  // The serial layer reads 0 and below as its default; the host's value is
  // kept as given.
  serial::SetReadTimeout(handle, params->replyTimeout);
  conn->replyTimeout = params->replyTimeout;
  conn->link = link;
  conn->transaction = 0;
  return QEL_OK;
}

int32_t FlushInput(QelRequest* request) {
  ConnState* conn = ConnOf(request);
  if (conn == nullptr) return QEL_REFUSED;
  if (conn->port != nullptr) serial::PurgeInput(conn->port);
  return QEL_OK;
}

int32_t CloseConnection(QelRequest* request) {
  ConnState* conn = ConnOf(request);
  if (conn == nullptr) return QEL_REFUSED;
  return CloseConnectionPort(conn);
}

int32_t ReopenPort(QelRequest* request) {
  ConnState* conn = ConnOf(request);
  if (conn == nullptr) return QEL_REFUSED;
  if (!NameFits(conn->link.portName)) return QEL_COMM_FAILURE;
  serial::PortHandle handle = nullptr;
  if (OpenLink(conn->link, &handle) != serial::kPortOk) return QEL_COMM_FAILURE;
  // A port that is still open cannot be opened again, since it is held
  // exclusively; only the null device can. Its old handle would be lost, so
  // it is closed.
  if (conn->port != nullptr) serial::ClosePort(conn->port);
  // The reply time-out is not applied: the port keeps the 1000 ms of opening.
  conn->port = handle;
  conn->enabled = 1;
  return QEL_OK;
}

int32_t ChangeQelParams(QelRequest* request) {
  ConnState* conn = ConnOf(request);
  const auto* params = ParamsOf<ChangeRequest>(request);
  if (conn == nullptr || params == nullptr) return QEL_REFUSED;

  // A name that would not fit LinkSettings is a port that cannot open; the
  // old port and the stored settings stay as they are.
  if (!NameFits(params->portName)) {
    QEL_LOG("VERIR3> ChangeQelParams() open new COM port failed");
    return QEL_COMM_FAILURE;
  }
  if (!NameFits(conn->link.portName)) return QEL_COMM_FAILURE;

  if (std::strcmp(params->portName, conn->link.portName) != 0 && conn->port != nullptr) {
    CloseConnectionPort(conn);
  }
  StoreName(conn->link.portName, params->portName);
  if (params->baudRate != 0) {
    conn->link.baudRate = params->baudRate;
    conn->link.dataBits = params->dataBits;
    conn->link.stopBits = params->stopBits;
    conn->link.parity = params->parity;
  }

  serial::PortHandle handle = nullptr;
  if (OpenLink(conn->link, &handle) != serial::kPortOk) {
    QEL_LOG("VERIR3> ChangeQelParams() open new COM port failed");
    return QEL_COMM_FAILURE;
  }
  conn->port = handle;
  conn->enabled = 1;
  serial::SetReadTimeout(handle, conn->replyTimeout);
  return QEL_OK;
}

}  // namespace qel
