#include "line_report.h"

#include "qel/abi.h"

namespace qelhost {
namespace {

hostkit::LineMonitor* gMonitor = nullptr;
hostkit::LineContext gContext;
uint64_t gNamedUpTo = 0;  // events already used to name a failure

}  // namespace

void WatchLine(hostkit::LineMonitor* monitor, const hostkit::LineContext& context) {
  gMonitor = monitor;
  gContext = context;
  gNamedUpTo = 0;
}

std::string NamedFromLine(int result) {
  if (gMonitor == nullptr || result == QEL_OK) return "";
  const std::string code = " (result " + std::to_string(result) + ")";
  if (gMonitor->deviceLost())
    return "the port stopped working (a USB adapter unplugged?): plug it back in; poll opens it again by "
           "itself, other commands need to be run again" +
           code;
  // The driver makes up to five attempts; their events name the failure.
  // Events that named an earlier failure are left out, so a failure that
  // never reached the line (an address the driver refuses) is not named
  // after one that did.
  const hostkit::LineDiagnosis d =
      hostkit::DiagnoseLine(gMonitor->RecentAttempts(5, gNamedUpTo, &gNamedUpTo), gContext);
  if (d.cause == hostkit::LineCause::kNothingSeen || d.cause == hostkit::LineCause::kAnswered) return "";
  return d.text + code;
}

}  // namespace qelhost
