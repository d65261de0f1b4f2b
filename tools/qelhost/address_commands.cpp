/*
 * Runs the driver commands that need no connection: info prints the driver's self-description,
 * parse translates and parses each given address, check tests a block of count items at the first
 * address, and browse lets the driver choose an address. Each loads the driver first and returns
 * an exit code. Address results are built by AddressRecord and printed through
 * PrintAddressRecords, and a driver refusal yields kExitRefused.
 */
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "hostkit/cp437.h"
#include "hostkit/friendly_address.h"
#include "items.h"
#include "line_options.h"
#include "session.h"

namespace qelhost {

using namespace hostkit;

// info, parse, check and browse: what the driver says about itself and
// about addresses, without a connection.

int RunInfo(const Options& options) {
  Driver driver;
  if (int rc = LoadDriver(options, driver); rc != kExitOk) return rc;
  DriverInfo info{};
  const int32_t result = driver.Describe(info);
  if (result != QEL_OK) {
    Fail("the driver did not describe itself (operation 14 gave result " + std::to_string(result) + ")");
    // A failed Describe never exits with kExitOk: when ExitFor maps the result to success,
    // kExitRefused is returned instead.
    return ExitFor(result) == kExitOk ? kExitRefused : ExitFor(result);
  }
  const std::string name = info.name != nullptr ? info.name : "";
  const std::string banner = info.banner != nullptr ? Cp437ToUtf8(info.banner) : "";
  char line[96];
  // "bit" loses its plural only when stopBits is 0.
  std::snprintf(line, sizeof line, "%u baud, %u data bits, parity %s, %s stop bit%s", info.baudRate,
                info.dataBits, ParityName(info.parity), StopBitsName(info.stopBits),
                info.stopBits == 0 ? "" : "s");
  Record record{Text("driver", driver.path()),
                Text("name", name),
                Number("infoCode", info.infoCode),
                Number("stateSize", info.stateSize),
                Number("infoCount", info.infoCount),
                Text("defaultLine", line),
                Number("baudRate", info.baudRate),
                Number("dataBits", info.dataBits),
                Number("stopBits", info.stopBits),
                Number("parity", info.parity),
                Number("infoFlags", Hex(info.infoFlags, 8), std::to_string(info.infoFlags))};
  // In a table the banner is printed raw after the record, with a newline added if it lacks one;
  // other formats carry it as a field.
  if (options.format() == Format::Table) {
    PrintRecord(std::cout, Format::Table, record);
    std::cout << "banner:" << banner;
    if (!banner.empty() && banner.back() != '\n') std::cout << '\n';
  } else {
    record.push_back(Text("banner", banner));
    PrintRecord(std::cout, options.format(), record);
  }
  return kExitOk;
}

namespace {

// One address as "name  value" lines; otherwise rows of one shape whatever
// their number: JSON always an array, CSV with the same columns and the
// location always as hex.
void PrintAddressRecords(Format format, std::vector<Record> records) {
  // Only a lone record in table form prints as name/value lines.
  if (records.size() == 1 && format == Format::Table) {
    PrintRecord(std::cout, format, records[0]);
    return;
  }
  const Record* full = nullptr;
  // The last record with more than five fields sets the columns for padding.
  for (const auto& r : records)
    if (r.size() > 5) full = &r;
  if (format != Format::Json) {
    for (auto& r : records) {
      // The long location text belongs to the single view.
      for (auto& f : r)
        if (f.name == "location") f.text = Hex(static_cast<uint32_t>(std::stoul(f.json)), 8);
      // The same columns in every row; refused rows get blanks.
      if (full != nullptr)
        while (r.size() < full->size()) r.push_back(Number((*full)[r.size()].name, "-", "null"));
    }
  }
  PrintRecords(std::cout, format, records);
}

}  // namespace

int RunParse(const Options& options) {
  Driver driver;
  if (int rc = LoadDriver(options, driver); rc != kExitOk) return rc;
  std::vector<Record> records;
  int rc = kExitOk;
  for (const auto& input : options.addresses) {
    Item item;
    // A translation failure returns at once and prints nothing; a driver refusal below only sets
    // the exit code, and every record is still printed.
    if (int bad = TranslateItem(options, input, item); bad != kExitOk) return bad;
    const int32_t result = driver.Parse(item.text.driverText, item.dataType, item.address);
    if (result != QEL_OK) rc = kExitRefused;
    records.push_back(AddressRecord(item, result));
  }
  PrintAddressRecords(options.format(), records);
  return rc;
}

int RunCheck(const Options& options) {
  Driver driver;
  if (int rc = LoadDriver(options, driver); rc != kExitOk) return rc;
  Item item;
  if (int rc = TranslateItem(options, options.addresses.at(0), item); rc != kExitOk) return rc;
  const int32_t result = driver.CheckBlock(item.text.driverText, item.dataType, options.count, item.address);
  Record record = AddressRecord(item, result);
  // count goes in as the fourth field, after AddressRecord's first three.
  record.insert(record.begin() + 3, Number("count", options.count));
  PrintAddressRecords(options.format(), {record});
  return result == QEL_OK ? kExitOk : kExitRefused;
}

int RunBrowse(const Options& options) {
  Driver driver;
  if (int rc = LoadDriver(options, driver); rc != kExitOk) return rc;
  char text[64] = {};
  BrowseRequest request{};
  // The driver writes the chosen address into this 64-byte buffer; no parent window is given.
  request.addressBuffer = text;
  request.parentWindow = nullptr;
  const int32_t result = driver.Call(QEL_OP_BROWSE, &request);
  if (result != QEL_OK) {
    Fail(result == QEL_NO_ADDRESS ? "no address chosen (result 53)"
                                  : "browse failed (result " + std::to_string(result) + ")");
    return kExitRefused;
  }
  Item item;
  item.input = text;
  item.text.driverText = text;
  // The data type is implied from the chosen text; the parse result is printed even when refused,
  // and the exit stays kExitOk once browse returned an address.
  item.dataType = ImpliedDataType(text);
  const int32_t parsed = driver.Parse(item.text.driverText, item.dataType, item.address);
  PrintRecord(std::cout, options.format(), AddressRecord(item, parsed));
  return kExitOk;
}

}  // namespace qelhost
