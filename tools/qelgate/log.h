// One line per event on stderr. Under systemd (JOURNAL_STREAM set) the
// journal adds its own timestamps, so none are written.
#pragma once

#include <string>

namespace qelgate {

void SetVerbose(bool verbose);
bool Verbose();
void Log(const std::string& message);
// Per-transaction detail, only with --verbose.
void Detail(const std::string& message);

}  // namespace qelgate
