#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "commands.h"
#include "hostkit/poll_driver.h"
#include "hostkit/poll_planner.h"
#include "hostkit/poll_runner.h"
#include "items.h"
#include "line_options.h"
#include "platform.h"
#include "poll_view.h"
#include "session.h"

namespace qelhost {

using namespace hostkit;
using Clock = std::chrono::steady_clock;

namespace {

// What poll keeps about each item from round to round.
struct ItemStats {
  long good = 0;
  long failed = 0;
  long inARow = 0;              // failed tries since the last good one
  double responseSeconds = -1;  // of the latest transaction that carried it
  bool haveGood = false;
  std::string goodText;  // the latest good value, as shown
  std::string goodJson;
  Clock::time_point goodAt;
  std::string logged;  // value and status last written to the log
};

std::string WallClock(bool utc, bool withDate) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm parts{};
#ifdef _WIN32
  utc ? gmtime_s(&parts, &t) : localtime_s(&parts, &t);
#else
  utc ? gmtime_r(&t, &parts) : localtime_r(&t, &parts);
#endif
  char text[48];
  std::strftime(text, sizeof text, withDate ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S", &parts);
  char full[64];
  std::snprintf(full, sizeof full, "%s.%03ld%s", text, ms, utc ? "Z" : "");
  return withDate || utc ? full : text;
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, s < 10 ? "%.1f s" : "%.0f s", s);
  return text;
}

std::string Ms(double s) {
  if (s < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", s * 1000.0);
  return text;
}

std::vector<PollItem> PollItemsOf(const std::vector<Item>& items) {
  std::vector<PollItem> out;
  for (const Item& item : items) out.push_back({item.address, item.dataType, item.input});
  return out;
}

// The line the plan is made for, before the connection is open: the options
// and the settings file say what the driver will take.
LineModel PlannedLine(const Options& options, const DriverInfo& info) {
  const LineSettings line = LineFromOptions(options, info);
  LineModel model;
  model.baudRate = line.baudRate;
  model.dataBits = line.dataBits;
  model.parity = line.parity;
  model.stopBits = line.stopBits;
  int station = 0;
  bool crc = false;
  const SettingsFileContents existing = ReadSettingsFile("", options.connection);
  if (SettingsToWrite(options, existing, station, crc)) {
    model.crc = crc;
    model.localStation = static_cast<uint16_t>(station);
  } else {
    model.crc = existing.crc;
    model.localStation =
        static_cast<uint16_t>(existing.station >= 0 ? existing.station : kDriverDefaultStation);
  }
  return model;
}

// The longest wait between two tries to open a lost port: short enough that
// a plugged-back adapter is used again soon.
constexpr int kLongestReopenWait = 8;

// Whether the port's device is gone: its name no longer exists, or the
// monitor lost it.
bool DeviceLost(const Options& options, const Session& session) {
  if (options.sim) return false;
  return PortGone(options.port) || (session.monitor && session.monitor->deviceLost());
}

bool SameBlockRange(const ItemAddress& item, const ItemAddress& start, int32_t count) {
  const uint32_t element = item.location & 0xFFF, first = start.location & 0xFFF;
  // The same file and sub-element: T4:0.ACC and T4:0.PRE come from blocks
  // of their own.
  return item.station == start.station && item.fileType == start.fileType &&
         (item.location & ~0xFFFu) == (start.location & ~0xFFFu) && element >= first &&
         element < first + static_cast<uint32_t>(count);
}

}  // namespace

int RunPoll(const Options& options) {
  WordFormat wordFormat = WordFormat::Decimal;
  ParseWordFormat(options.wordFormat, wordFormat);
  Session session;
  if (int rc = LoadDriver(options, session.driver); rc != kExitOk) return rc;
  std::vector<Item> items(options.addresses.size());
  for (size_t i = 0; i < items.size(); ++i)
    if (int rc = PrepareItem(options, session.driver, options.addresses[i], items[i]); rc != kExitOk)
      return rc;
  if (session.driver.Describe(session.info) != QEL_OK) {
    Fail("the driver did not describe itself (operation 14)");
    return kExitSetup;
  }
  const std::vector<PollItem> pollItems = PollItemsOf(items);
  const BlockCheck check = DriverBlockCheck(session.driver);
  if (options.plan) {
    const LineModel line = PlannedLine(options, session.info);
    const Plan plan = PlanPoll(pollItems, line, check);
    std::cout << FormatPlan(plan, pollItems, line);
    return kExitOk;
  }

  std::ofstream log;
  if (!options.logFile.empty()) {
    const bool fresh = !std::ifstream(options.logFile).good();
    log.open(options.logFile, std::ios::app);
    if (!log) {
      Fail("cannot write the log file '" + options.logFile + "'");
      return kExitUsage;
    }
    if (fresh) log << "timestamp,round,address,value,status,responseMs\n";
  }

  if (int rc = Connect(options, session); rc != kExitOk) return rc;
  LineModel line = LineModelOf(*session.conn->state());
  Plan plan = PlanPoll(pollItems, line, check);

  // Each transfer timed, so that every item can show how long its last
  // transaction took.
  struct Timed {
    ItemAddress start;
    int32_t count;
    double seconds;
    std::string failure;  // named as the line showed it, right after the transfer
  };
  std::vector<Timed> timed;
  Transfer transfer = [&](int32_t opcode, const ItemAddress& address, int32_t dataType, int32_t count,
                          void* values) {
    const auto begin = Clock::now();
    const int32_t result = session.conn->Transfer(opcode, address, dataType, count, values);
    timed.push_back({address, count, std::chrono::duration<double>(Clock::now() - begin).count(),
                     result == QEL_OK ? std::string() : ResultText(result)});
    return result;
  };
  RunnerOptions runnerOptions;
  runnerOptions.line = line;
  PollRunner runner(pollItems, plan, transfer, runnerOptions);

  const Format format = options.format();
  const bool live = format == Format::Table && StdoutIsTerminal();
  std::vector<ItemStats> stats(items.size());
  bool anyComm = false, anyRefused = false;
  long good = 0, failed = 0;
  const auto start = Clock::now();
  std::vector<size_t> widths;  // of the line-by-line table's columns, kept from round to round
  const std::string lineText = LineSummary(*session.conn->state(), options.station);
  if (format == Format::Csv) std::cout << "round,time,address,driverText,value,status,good,failed\n";
  if (live) std::cout << "\x1b[2J";
  std::string reopenNote;
  int reopenDelay = 0;
  bool portAway = false;    // lost and not yet seen to work again
  std::string failureNote;  // the live view's newest failure, in full

  for (int round = 1; options.times == 0 || round <= options.times; ++round) {
    const double now = std::chrono::duration<double>(Clock::now() - start).count();
    char timeText[32];
    std::snprintf(timeText, sizeof timeText, "%.2f", now);
    timed.clear();
    const auto roundBegin = Clock::now();
    const RoundReport report = runner.RunRound([] { return Interrupted(); });
    const double roundSeconds = std::chrono::duration<double>(Clock::now() - roundBegin).count();
    const std::string stamp = WallClock(true, true);

    std::vector<Record> rows;
    std::string newestFailure, firstFailed;  // the round's first failure, for the live view
    size_t failing = 0;
    const auto& readings = runner.readings();
    for (size_t i = 0; i < items.size(); ++i) {
      const ItemReading& r = readings[i];
      ItemStats& s = stats[i];
      std::string failure;
      for (const Timed& t : timed)
        if (SameBlockRange(items[i].address, t.start, t.count)) {
          s.responseSeconds = t.seconds;
          failure = t.failure;
        }
      std::string status;
      if (r.tried && r.state == ItemState::Ok) {
        ++s.good;
        ++good;
        s.inARow = 0;
        Value value;
        value.kind = KindOf(items[i]);
        value.word = r.word;
        value.real = r.real;
        value.text = r.text;
        const Field f = ValueField("value", value, static_cast<char>(items[i].address.fileType), wordFormat);
        s.haveGood = true;
        s.goodText = f.text;
        s.goodJson = f.json;
        s.goodAt = Clock::now();
        status = "ok";
      } else if (r.tried) {
        ++s.failed;
        ++failed;
        ++s.inARow;
        (r.result == QEL_REFUSED ? anyRefused : anyComm) = true;
        status = failure.empty() ? ResultText(r.result) : failure;
        if (r.state == ItemState::Refused)
          status += "; tried again every " + std::to_string(runnerOptions.retryRefusedEvery) + " rounds";
        if (failing++ == 0) {
          newestFailure = status;
          firstFailed = DisplayName(items[i].address);
        }
      } else if (r.state == ItemState::Refused) {
        status = "refused earlier; tried again every " + std::to_string(runnerOptions.retryRefusedEvery) +
                 " rounds";
      } else if (r.state == ItemState::Failed) {
        status = "not read: its station did not answer this round";
      } else {
        status = report.stopped ? "not read: stopped" : "not read yet";
      }
      const bool fresh = r.tried && r.state == ItemState::Ok;
      std::string shown = fresh ? s.goodText : "-";
      std::string age;
      if (!fresh && s.haveGood) {
        const double ago = std::chrono::duration<double>(Clock::now() - s.goodAt).count();
        shown = s.goodText;
        age = Seconds(ago) + " ago";
      }
      rows.push_back(
          {Number("round", round), Number("time", timeText, timeText),
           Text("address", DisplayName(items[i].address)), Text("driverText", items[i].text.driverText),
           Number("value", shown, fresh ? s.goodJson : "null"), Text("status", status),
           Number("good", s.good), Number("failed", s.failed), Text("age", age.empty() ? "-" : age),
           Number("retries", s.inARow), Number("ms", Ms(s.responseSeconds), Ms(s.responseSeconds))});
      if (log.is_open() && r.tried) {
        const std::string what = (fresh ? s.goodText : std::string()) + "," + status;
        if (!options.logOnChange || what != s.logged)
          log << stamp << ',' << round << ',' << CsvQuote(DisplayName(items[i].address)) << ','
              << CsvQuote(fresh ? s.goodText : "") << ',' << CsvQuote(status) << ',' << Ms(s.responseSeconds)
              << '\n';
        s.logged = what;
      }
    }
    if (log.is_open()) log.flush();

    if (live) {
      std::vector<Record> table;
      for (const auto& r : rows) table.push_back({r[2], r[4], r[8], r[6], r[7], r[9], r[10], r[5]});
      const std::vector<std::string> tableLines = TableLines(table, true);
      const std::string title = "qelhost poll  " + WallClock(false, false) + "  " + lineText;
      char summary[256];
      std::snprintf(summary, sizeof summary,
                    "round %d  t=%ss  good %ld  failed %ld  %zu transactions/round, est %s ms, last %s ms  "
                    "(Ctrl-C stops)",
                    round, timeText, good, failed, runner.transactions().size(),
                    Ms(runner.EstimatedRoundSeconds()).c_str(), Ms(roundSeconds).c_str());
      int columns = 80, rowsOnScreen = 24;
      TerminalSize(columns, rowsOnScreen);
      if (TerminalResized()) std::cout << "\x1b[2J";
      // Pages turn on the clock, not with each round: at short intervals a
      // page a round flickers past faster than anyone can read it.
      constexpr double kSecondsPerPage = 3.0;
      const auto pageTick = static_cast<uint64_t>(now / kSecondsPerPage) + 1;
      // The status column is cut to the width, so the newest failure is shown
      // whole below the table, and kept until the next one: at short
      // intervals a failure that comes and goes would flash past unread.
      if (failing > 0)
        failureNote = "last failure " + WallClock(false, false) + ", " + firstFailed +
                      (failing > 1 ? " and " + std::to_string(failing - 1) + " more" : "") + ": " +
                      newestFailure;
      std::cout << DrawAtTop(
          FitView(title, tableLines, failureNote, reopenNote + summary, columns, rowsOnScreen, pageTick));
    } else if (format == Format::Table) {
      // Lines as the rounds go: the columns the first round sets hold for
      // the later ones; the status last, as it may be long.
      std::vector<Record> table;
      for (const auto& r : rows) table.push_back({r[0], r[1], r[2], r[3], r[4], r[6], r[7], r[10], r[5]});
      for (const auto& l : TableLines(table, round == 1, widths)) std::cout << l << '\n';
    } else {
      std::vector<Record> out;
      for (const auto& r : rows) out.push_back({r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]});
      if (format == Format::Json) {
        // One line a round, an array like every command's JSON.
        std::cout << '[';
        for (size_t k = 0; k < out.size(); ++k) {
          std::cout << (k ? ", {" : "{");
          for (size_t f = 0; f < out[k].size(); ++f)
            std::cout << (f ? ", " : "") << JsonQuote(out[k][f].name) << ": " << out[k][f].json;
          std::cout << '}';
        }
        std::cout << "]\n";
      } else {
        PrintRecords(std::cout, format, out, false);
      }
    }
    std::cout.flush();
    std::fflush(stdout);
    if (Interrupted()) break;

    if (portAway && report.transfers > report.failedTransfers) {
      // Back by itself: the monitor opened the device again.
      portAway = false;
      reopenDelay = 0;
      reopenNote = "port " + options.port + " reopened  ";
      if (!live) std::cerr << "qelhost: " << reopenNote << '\n';
    }
    if (options.times != 0 && round == options.times) break;

    // A port that went away (a USB adapter pulled out): open it again, with
    // longer waits each time it is still not back. Through the monitor, the
    // monitor reopens the device and the driver's end stays open.
    if (report.failedTransfers > 0 && report.transfers == report.failedTransfers &&
        DeviceLost(options, session)) {
      reopenDelay = reopenDelay == 0 ? 1 : std::min(reopenDelay * 2, kLongestReopenWait);
      reopenNote = "port " + options.port + " lost; reopening in " + std::to_string(reopenDelay) + " s  ";
      if (!live) std::cerr << "qelhost: " << reopenNote << '\n';
      portAway = true;
      if (!session.monitor) session.conn->Close();
      const auto wake = Clock::now() + std::chrono::seconds(reopenDelay);
      while (!Interrupted() && Clock::now() < wake)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (Interrupted()) break;
      if (!session.monitor && session.conn->Open(session.line) == QEL_OK) {
        StartTransactionsFromClock(*session.conn);
        portAway = false;
        reopenDelay = 0;
        reopenNote = "port " + options.port + " reopened  ";
        if (!live) std::cerr << "qelhost: " << reopenNote << '\n';
      }
      continue;
    }
    const auto wake = Clock::now() + std::chrono::duration<double>(options.interval);
    while (!Interrupted() && Clock::now() < wake) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (Interrupted()) break;
  }
  if (live) std::cout << "\r\n";
  const char* stopped = Interrupted() ? ", stopped by Ctrl-C" : "";
  if (format == Format::Table)
    std::cout << (Interrupted() && !live ? "\n" : "") << "good " << good << ", failed " << failed << stopped
              << "\n";
  if (format == Format::Table && !runner.RefusedItems().empty()) {
    std::string names;
    for (size_t index : runner.RefusedItems()) names += (names.empty() ? "" : " ") + items[index].input;
    std::cout << "refused by the controller, tried again every " << runnerOptions.retryRefusedEvery
              << " rounds: " << names << "\n";
  }
  if (Interrupted()) return kExitInterrupted;
  return anyComm ? kExitCommFailure : anyRefused ? kExitRefused : kExitOk;
}

}  // namespace qelhost
