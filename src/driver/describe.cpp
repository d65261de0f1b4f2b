// Operation 14: what the driver is, how large a ConnState the host allocates,
// and the line parameters it offers by default.
#include <cstddef>

#include "driver/operations.h"

namespace qel {
namespace {

constexpr const char kName[] = "Allen Bradley, SLC500";

// Code page 437 box drawing; every line a space and 61 characters wide.
constexpr const char kBanner[] =
    "\n"
    " \xC9\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD"
    "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD"
    "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xBB"
    "\n"
    " \xBA"
    " \xDB\xDB\xDB\xDB\xDB\xB2\xB2\xB2\xB2\xB2\xB2\xB1\xB1\xB1\xB1\xB1\xB1\xB0\xB0\xB0\xB0\xB0\xB0"
    " Q E L A B 3 \xB0\xB0\xB0\xB0\xB0\xB0\xB1\xB1\xB1\xB1\xB1\xB1\xB2\xB2\xB2\xB2\xDB\xDB\xDB\xDB\xDB"
    " \xBA"
    "\n"
    " \xBA"
    "  Allen Bradley SLC500 family, Data Highway 485 (DH-485),  \xBA"
    "\n"
    " \xBA"
    "           Serial port, Driver Installed                   \xBA"
    "\n"
    " \xBA"
    "  Brindlewick Controls - ZIRIZOD3 driver, version 1.0.0    \xBA"
    "\n"
    " \xC8\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD"
    "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD"
    "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xBC"
    "\n";

static_assert(sizeof kBanner - 1 == 379, "a newline and six lines of 62 characters, each with its newline");

}  // namespace

int32_t DescribeDriver(QelRequest* request) {
  if (request == nullptr || request->params == nullptr) return QEL_REFUSED;
  auto* info = static_cast<DriverInfo*>(request->params);
  info->infoCode = 82;
  info->name = kName;
  info->banner = kBanner;
  info->stateSize = static_cast<int32_t>(sizeof(ConnState));
  info->infoCount = 4;
  info->baudRate = 19200;
  info->dataBits = 8;
  info->stopBits = 0;  // one stop bit
  info->parity = 0;    // none
  info->infoFlags = 0x00050023;
  return QEL_OK;
}

}  // namespace qel
