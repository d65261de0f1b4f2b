// The host kit as qelgate uses it: driver loading, the connection, friendly
// addresses.
#pragma once

#include "driver.h"
#include "friendly_address.h"

namespace qelgate {
namespace kit = qelhost;
}  // namespace qelgate
