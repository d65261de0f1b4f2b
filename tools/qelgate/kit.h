// The host kit as qelgate uses it: driver loading, the connection, the
// settings file, friendly addresses.
#pragma once

#include "hostkit/driver.h"
#include "hostkit/friendly_address.h"
#include "hostkit/library.h"
#include "hostkit/settings_file.h"

namespace qelgate {
namespace kit = hostkit;
}  // namespace qelgate
