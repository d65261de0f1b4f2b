#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

#include "commands.h"
#include "items.h"
#include "platform.h"
#include "session.h"

namespace qelhost {

using namespace hostkit;

int RunPoll(const Options& options) {
  Session session;
  if (int rc = Connect(options, session); rc != kExitOk) return rc;
  std::vector<Item> items(options.addresses.size());
  for (size_t i = 0; i < items.size(); ++i)
    if (int rc = PrepareItem(options, session.driver, options.addresses[i], items[i]); rc != kExitOk)
      return rc;

  CatchInterrupt();
  const Format format = options.format();
  const bool live = format == Format::Table && StdoutIsTerminal();
  long good = 0, failed = 0;
  bool anyComm = false, anyRefused = false;
  int linesDrawn = 0;
  const auto start = std::chrono::steady_clock::now();
  std::vector<size_t> widths;  // of the table's columns, kept from round to round
  if (format == Format::Csv) std::cout << "round,time,address,driverText,value,status,good,failed\n";

  for (int round = 1; options.times == 0 || round <= options.times; ++round) {
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char timeText[32];
    std::snprintf(timeText, sizeof timeText, "%.2f", now);
    std::vector<Record> rows;
    for (const Item& item : items) {
      Value value;
      const int32_t result = ReadOne(*session.conn, item, item.address, value);
      if (result == QEL_OK)
        ++good;
      else {
        ++failed;
        (result == QEL_REFUSED ? anyRefused : anyComm) = true;
      }
      Field shown = result == QEL_OK ? ValueField("value", value, static_cast<char>(item.address.fileType))
                                     : Number("value", "-", "null");
      rows.push_back({Number("round", round), Number("time", timeText, timeText),
                      Text("address", DisplayName(item.address)), Text("driverText", item.text.driverText),
                      shown, Text("status", result == QEL_OK ? "ok" : ResultText(result)),
                      Number("good", good), Number("failed", failed)});
    }
    if (live) {
      // Redraw the table in place.
      std::vector<Record> table;
      for (const auto& r : rows) table.push_back({r[2], r[3], r[4], r[5]});
      std::vector<std::string> lines = TableLines(table, true);
      char summary[160];
      std::snprintf(summary, sizeof summary, "round %d  t=%ss  good %ld  failed %ld   (Ctrl-C stops)", round,
                    timeText, good, failed);
      lines.push_back(summary);
      if (linesDrawn > 0) std::cout << "\x1b[" << linesDrawn << "A";
      for (const auto& l : lines) std::cout << "\r\x1b[2K" << l << '\n';
      linesDrawn = static_cast<int>(lines.size());
    } else if (format == Format::Table) {
      // Lines as the rounds go: the columns the first round sets hold for
      // the later ones; the counts before the status, which may be long.
      std::vector<Record> table;
      for (const auto& r : rows) table.push_back({r[0], r[1], r[2], r[3], r[4], r[6], r[7], r[5]});
      for (const auto& l : TableLines(table, round == 1, widths)) std::cout << l << '\n';
    } else {
      PrintRecords(std::cout, format, rows, false, true);
    }
    std::cout.flush();
    std::fflush(stdout);
    if (options.times != 0 && round == options.times) break;
    const auto wake = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.interval);
    while (!Interrupted() && std::chrono::steady_clock::now() < wake)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (Interrupted()) break;
  }
  if (format == Format::Table) std::cout << "good " << good << ", failed " << failed << "\n";
  return anyComm ? kExitCommFailure : anyRefused ? kExitRefused : kExitOk;
}

}  // namespace qelhost
