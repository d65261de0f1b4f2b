#include "line_report.h"

#include "qel/abi.h"

namespace qelhost {
namespace {

hostkit::LineMonitor* gMonitor = nullptr;
hostkit::LineContext gContext;

}  // namespace

void WatchLine(hostkit::LineMonitor* monitor, const hostkit::LineContext& context) {
  gMonitor = monitor;
  gContext = context;
}

std::string NamedFromLine(int result) {
  if (gMonitor == nullptr || result == QEL_OK) return "";
  const std::string code = " (result " + std::to_string(result) + ")";
  if (gMonitor->deviceLost())
    return "the port stopped working (a USB adapter unplugged?); qelhost keeps trying to open it again" +
           code;
  // The driver makes up to five attempts; their events name the failure.
  const hostkit::LineDiagnosis d = hostkit::DiagnoseLine(gMonitor->RecentAttempts(5), gContext);
  if (d.cause == hostkit::LineCause::kNothingSeen || d.cause == hostkit::LineCause::kAnswered) return "";
  return d.text + code;
}

}  // namespace qelhost
