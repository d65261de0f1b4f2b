// The port a command's connection opens: the real device (or the simulator's
// line) relayed through the frame monitor on Linux, or handed to the driver
// directly under a name it can take; and the words for an open that failed.
#pragma once

#include <string>

#include "session.h"

namespace qelhost {

// Sets session.line.port to the name the driver is to open, starting the
// simulator and the monitor as the options ask. A process exit code.
int PreparePort(const Options& options, Session& session, bool crc);

// Why the driver's open of the connection failed, named by probing the port
// and reading the settings file.
std::string OpenFailureText(const Options& options, const Session& session, int result);

}  // namespace qelhost
