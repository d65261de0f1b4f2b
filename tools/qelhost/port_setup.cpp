/*
 * Gets a command's serial port ready before the driver opens it, and explains why a failed open
 * failed. PreparePort checks the options for conflicts, starts the simulator when asked, and then
 * does one of two things: it hands the driver a port name directly (the simulator's, a short
 * device name, or a link made for it), or it starts the frame monitor on the device and gives the
 * driver the monitor's end. What it sets up is kept in the Session (line.port, sim, link,
 * monitor), which later steps read. OpenFailureText runs only after the driver's open has failed,
 * and uses that same session state and the settings file to find the most specific cause.
 */
#include "port_setup.h"

#include <cstdio>

#include "hostkit/line_monitor.h"
#include "hostkit/port_diagnosis.h"
#include "hostkit/port_link.h"
#include "line_options.h"
#include "line_report.h"

namespace qelhost {
namespace {

// Copies only the four framing fields; the caller sets the reply timeout and CRC on the monitor
// settings separately.
hostkit::SerialLine SerialOf(const hostkit::LineSettings& line) {
  hostkit::SerialLine s;
  s.baud = line.baudRate;
  s.dataBits = line.dataBits;
  s.parity = line.parity;
  s.stopBits = line.stopBits;
  return s;
}

// The reply timeout is multiplied by 0.01, so it is kept in hundredths of a second: 250 becomes
// 2.5 seconds. Parity and stop bits are passed as their display names.
hostkit::LineContext ContextOf(const Options& options, const hostkit::LineSettings& line, bool crc) {
  hostkit::LineContext c;
  c.crc = crc;
  c.baud = line.baudRate;
  c.dataBits = line.dataBits;
  c.parity = ParityName(line.parity);
  c.stopBits = StopBitsName(line.stopBits);
  c.replyTimeout = line.replyTimeout * 0.01;
  c.station = options.station;
  return c;
}

// The probe's words for a port that would not open; "" when it finds nothing.
std::string ProbeText(const Options& options, const hostkit::LineSettings& line) {
  hostkit::ProbeLine probe;
  probe.baud = line.baudRate;
  probe.dataBits = line.dataBits;
  probe.parity = line.parity;
  probe.stopBits = line.stopBits;
  return hostkit::DescribePortProblem(hostkit::ProbePort(options.port, probe));
}

}  // namespace

// The checks come in order: sim and port together, then neither, then trace needing the monitor.
// Each fails with kExitUsage before anything is started.
int PreparePort(const Options& options, Session& session, bool crc) {
  hostkit::LineSettings& line = session.line;
  if (options.sim && !options.port.empty()) {
    Fail("give either --sim or --port, not both");
    return kExitUsage;
  }
  if (!options.sim && options.port.empty()) {
    Fail("no port: give --port NAME (for example ttyUSB0, or COM1 on Windows), or --sim");
    return kExitUsage;
  }
#ifdef _WIN32
  // On Windows the monitor is never used, so a real port with --trace has nothing to trace
  // through.
  const bool monitor = false;
  if (options.trace && !options.sim) {
    Fail("--trace needs the frame monitor, which is not available on Windows");
    return kExitUsage;
  }
#else
  const bool monitor = !options.noMonitor;
  if (options.trace && !options.sim && !monitor) {
    Fail("--trace on a port needs the frame monitor: leave out --no-monitor");
    return kExitUsage;
  }
#endif
  if (options.sim) {
    Options simOptions = options;
    // With the monitor running, the simulator's own trace is turned off so each frame is printed
    // only once.
    simOptions.trace = options.trace && !monitor;  // the monitor traces in its own format
    session.sim = StartSimFor(simOptions, crc);
    if (!session.sim) return kExitSetup;
  }
  if (!monitor) {
    if (options.sim) {
      line.port = session.sim->portName();
      return kExitOk;
    }
    // A non-empty short name is given to the driver as it is; otherwise a PortLink is made to the
    // full device path and the driver opens the link's name.
    line.port = hostkit::ShortPortName(options.port);
    if (!line.port.empty()) return kExitOk;
    session.link = std::make_unique<hostkit::PortLink>();
    std::string error;
    if (!session.link->Make(hostkit::PortPath(options.port), error)) {
      Fail(error);
      return kExitUsage;
    }
    line.port = session.link->name();
    return kExitOk;
  }

  hostkit::MonitorSettings settings;
  // The simulator's line is watched through its device under /dev, the same way as a real port.
  settings.devicePath = options.sim ? "/dev/" + session.sim->portName() : hostkit::PortPath(options.port);
  settings.line = SerialOf(line);
  settings.crc = crc;
  // Uses the same hundredths-to-seconds conversion as ContextOf.
  settings.replyTimeout = line.replyTimeout * 0.01;
  if (options.trace)
    settings.trace = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
  std::string error;
  session.monitor = hostkit::StartLineMonitor(settings, error);
  if (!session.monitor) {
    if (options.sim) {
      // Named as the line, never as the internal pseudo-terminal.
      hostkit::ProbeLine probe;
      probe.baud = line.baudRate;
      probe.dataBits = line.dataBits;
      probe.parity = line.parity;
      probe.stopBits = line.stopBits;
      std::string text = hostkit::DescribePortProblem(hostkit::ProbePort(settings.devicePath, probe));
      // If the probe's text starts with the device path, that path is replaced with "the line".
      // For example "/dev/pts/3: busy" becomes "the line: busy".
      if (text.rfind(settings.devicePath, 0) == 0)
        text = "the line" + text.substr(settings.devicePath.size());
      Fail(text.empty() ? "the simulator's line could not be set up" : text);
      // When the probe found nothing, the simulator setup itself failed (kExitSetup); otherwise
      // the line had a problem (kExitCommFailure).
      return text.empty() ? kExitSetup : kExitCommFailure;
    }
    const std::string probed = ProbeText(options, line);
    Fail("cannot open port '" + options.port + "': " + (probed.empty() ? error : probed));
    return kExitCommFailure;
  }
  // The driver opens the monitor's end, not the device, so WatchLine gets the line settings for
  // its reports.
  line.port = session.monitor->driverPortName();
  WatchLine(session.monitor.get(), ContextOf(options, line, crc));
  return kExitOk;
}

// Causes are tried from most to least specific: a settings-file problem, then the simulator, then
// a monitored port, then the probe's findings, then generic advice. Each message ends with the
// driver's result code.
std::string OpenFailureText(const Options& options, const Session& session, int result) {
  const std::string code = " (result " + std::to_string(result) + ")";
  const std::string settings = hostkit::SettingsFileProblem("", options.connection);
  if (!settings.empty()) return "cannot open the connection: " + settings + code;
  if (options.sim)
    return "the driver could not open the simulator's line" + code +
           "; a message from the driver above may name "
           "the cause";
  const std::string shown = "cannot open port '" + options.port + "'";
  // With the monitor, the monitor has already opened the device, so only the line settings can be
  // what the driver refused.
  if (session.monitor)
    return shown + ": the driver refused the line settings" + code +
           "; a message from the driver above may name the cause";
  const std::string probed = ProbeText(options, session.line);
  if (!probed.empty()) return shown + ": " + probed + code;
  return shown + ": the driver could not open it" + code +
         ": check the port name, that no other program holds the port, and your access to it; a message from "
         "the "
         "driver above may name the cause";
}

}  // namespace qelhost
