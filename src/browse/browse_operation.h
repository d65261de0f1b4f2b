// The address browse as one call: shows the dialog modally and, when the
// user ends it with OK, copies the address text (at most 14 characters and a
// NUL) to addressBuffer. QEL_OK, or QEL_NO_ADDRESS when no address results
// (cancelled, a dialog already open, no dialog on this platform).
#pragma once

#include <cstdint>

namespace qel {

int32_t BrowseForAddress(char* addressBuffer, void* parentWindow);

}  // namespace qel
