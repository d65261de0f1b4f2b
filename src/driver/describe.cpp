// Operation 14: what the driver is, how large a ConnState the host allocates,
// and the line parameters it offers by default.
#include <array>
#include <cstddef>

#include "driver/operations.h"
#include "qel/version.h"

namespace qel {
namespace {

constexpr const char kName[] = "Allen Bradley, SLC500";

// Code page 437 box drawing; every line a space and 61 characters wide. The
// maker line (the fifth) is assembled below, around the project's version.
constexpr const char kBannerHead[] =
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
    " \xBA";
constexpr const char kMakerText[] = "  Brindlewick Controls - ZIRIZOD3 driver, version " QEL_VERSION_STRING;
constexpr const char kBannerTail[] =
    "\xBA"
    "\n"
    " \xC8\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD"
    "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD"
    "\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xCD\xBC"
    "\n";

constexpr size_t kBoxInside = 59;
constexpr size_t kBannerLength = 379;  // a newline and six lines of 62 characters, each with its newline
static_assert(sizeof kMakerText - 1 <= kBoxInside, "the version is too long for the banner's maker line");

// The maker text padded with spaces to the box's width, so the box keeps its
// shape whatever the version's length.
constexpr std::array<char, kBannerLength + 1> MakeBanner() {
  std::array<char, kBannerLength + 1> out{};
  size_t n = 0;
  for (const char* s = kBannerHead; *s != 0; ++s) out[n++] = *s;
  const size_t makerStart = n;
  for (const char* s = kMakerText; *s != 0; ++s) out[n++] = *s;
  while (n < makerStart + kBoxInside) out[n++] = ' ';
  for (const char* s = kBannerTail; *s != 0; ++s) out[n++] = *s;
  out[n] = 0;
  return out;
}

constexpr std::array<char, kBannerLength + 1> kBanner = MakeBanner();
static_assert(kBanner[kBannerLength - 1] == '\n' && kBanner[kBannerLength] == 0,
              "the banner fills its array");

}  // namespace

int32_t DescribeDriver(QelRequest* request) {
  if (request == nullptr || request->params == nullptr) return QEL_REFUSED;
  auto* info = static_cast<DriverInfo*>(request->params);
  info->infoCode = 82;
  info->name = kName;
  info->banner = kBanner.data();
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
