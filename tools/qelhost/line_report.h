// The line monitor of this run, if any, and failures named from what it saw.
#pragma once

#include <string>

#include "hostkit/line_diagnosis.h"
#include "hostkit/line_monitor.h"

namespace qelhost {

// The monitor whose observations name the next failures (null: none).
void WatchLine(hostkit::LineMonitor* monitor, const hostkit::LineContext& context);

// "the controller answered every request with DLE NAK: ... (result 2)", or
// "" when no monitor watches or the line showed nothing that names it.
std::string NamedFromLine(int result);

}  // namespace qelhost
