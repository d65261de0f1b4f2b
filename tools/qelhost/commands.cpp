/*
 * Implements the qelhost subcommands (info, parse, check, read, write, poll, scan and browse) on
 * top of a driver loaded from a shared library. Each Run function first loads the driver with
 * LoadDriver. Addresses are turned into driver text by TranslateAddress and then parsed by the
 * driver. Read and write check the address, values and block size before Connect opens a
 * Connection, which can run over an embedded simulator. Poll connects first and prepares its
 * addresses afterwards. Scan opens its own Connections inside a temporary working folder, so its
 * settings files stay apart. Results are built as Records of Fields and printed in the chosen
 * format, and driver result codes become process exit codes through ExitFor.
 */
#include "commands.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "hostkit/cp437.h"
#include "hostkit/driver.h"
#include "hostkit/friendly_address.h"
#include "hostkit/library.h"
#include "hostkit/settings_file.h"
#include "hostkit/values.h"
#include "platform.h"
#include "sim.h"

namespace qelhost {

using namespace hostkit;

namespace {

using Kind = hostkit::ValueKind;

// Every error path reports through here, on stderr with a "qelhost: " prefix, and then returns its
// own exit code.
void Fail(const std::string& message) { std::cerr << "qelhost: " << message << '\n'; }

// QEL_OK maps to kExitOk and QEL_REFUSED maps to kExitRefused. Every other code, including ones
// this file does not know, maps to kExitCommFailure.
int ExitFor(int result) {
  if (result == QEL_OK) return kExitOk;
  if (result == QEL_REFUSED) return kExitRefused;
  return kExitCommFailure;
}

// Uppercase, zero-padded to the given number of digits, with a 0x prefix: Hex(255, 4) gives
// "0x00FF". Sixteen bytes hold the prefix, eight digits and the terminator.
std::string Hex(uint32_t value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", digits, value);
  return buf;
}

// ---- the driver and the connection --------------------------------------

int LoadDriver(const Options& options, Driver& driver) {
  // An empty --driver falls back to the platform's default driver path.
  const std::string path = options.driverPath.empty() ? DefaultDriverPath() : options.driverPath;
  std::string error;
  if (!driver.Load(path, error)) {
    Fail(error + " (give --driver PATH)");
    return kExitSetup;
  }
  return kExitOk;
}

// Maps a parity name to the driver's code. Any name not listed, including "none" or a misspelling,
// gives 0, which ParityName shows as "none".
uint16_t ParityCode(const std::string& name) {
  if (name == "odd") return 1;
  if (name == "even") return 2;
  if (name == "mark") return 3;
  if (name == "space") return 4;
  return 0;
}

const char* ParityName(uint16_t code) {
  static const char* names[] = {"none", "odd", "even", "mark", "space"};
  // Codes above 4 print as "?" rather than indexing past the table.
  return code < 5 ? names[code] : "?";
}

// Stop-bit codes are 0, 1 and 2 for one, one and a half and two stop bits, the same codes Connect
// derives from --stop-bits.
const char* StopBitsName(uint16_t code) {
  static const char* names[] = {"1", "1.5", "2"};
  return code < 3 ? names[code] : "?";
}

// Converts seconds into hundredths, rounded, with a floor of 1. For example 0.25 s gives 25, while
// 0.004 s rounds to 0 and is raised to 1, as is any negative time.
int32_t TimeoutUnits(double seconds) {
  return std::max<int32_t>(1, static_cast<int32_t>(std::lround(seconds * 100.0)));
}

// Holds everything one command run needs. Members are destroyed in reverse order of declaration,
// so the connection goes before the simulator and the driver it was built from.
struct Session {
  Driver driver;
  DriverInfo info{};
  std::unique_ptr<EmbeddedSim> sim;
  std::unique_ptr<Connection> conn;
  LineSettings line;
};

// Loads the driver, starts the simulator when asked, writes the settings
// file when asked, and opens the connection.
int Connect(const Options& options, Session& session) {
  // RunRead and RunWrite load the driver early to check addresses before connecting, so loading is
  // skipped when it already happened.
  if (!session.driver.loaded()) {
    if (int rc = LoadDriver(options, session.driver); rc != kExitOk) return rc;
  }
  // The driver's self-description supplies the default line settings that each option below may
  // override.
  if (session.driver.Describe(session.info) != QEL_OK) {
    Fail("the driver did not describe itself (operation 14)");
    return kExitSetup;
  }
  LineSettings& line = session.line;
  line.baudRate = options.baud > 0 ? static_cast<uint16_t>(options.baud) : session.info.baudRate;
  line.dataBits = options.dataBits > 0 ? static_cast<uint16_t>(options.dataBits) : session.info.dataBits;
  line.parity = options.parity.empty() ? session.info.parity : ParityCode(options.parity);
  // Stop bits: an empty option keeps the driver default, "1.5" gives code 1, "2" gives code 2, and
  // anything else, "1" included, gives code 0.
  line.stopBits = options.stopBits.empty()    ? session.info.stopBits
                  : options.stopBits == "1.5" ? 1
                  : options.stopBits == "2"   ? 2
                                              : 0;
  line.replyTimeout = TimeoutUnits(options.timeout);
  line.connection = options.connection;

  // The settings file is written only when --crc or --local-station is given. Otherwise the
  // checksum mode is read from the existing file, so the simulator uses the same mode as the
  // driver.
  const bool writeSettings = options.crc || options.localStation >= 0;
  const bool crc = writeSettings ? options.crc : SettingsFileSaysCrc("", options.connection);
  std::string error;
  // The conflict is checked here, after the driver is loaded and described but before any
  // simulator is started.
  if (options.sim && !options.port.empty()) {
    Fail("give either --sim or --port, not both");
    return kExitUsage;
  }
  if (options.sim) {
    SimOptions sim;
    sim.station = options.station;
    sim.crc = crc;
    sim.configFile = options.simConfig;
    sim.trace = options.trace;
    sim.faults = options.simFaults;
    sim.random = options.simRandom;
    session.sim = StartSim(sim, error);
    if (!session.sim) {
      Fail(error);
      return kExitSetup;
    }
    // The simulator supplies its own port name, which then faces the same length limit as a
    // user-given port.
    line.port = session.sim->portName();
  } else if (options.port.empty()) {
    Fail("no port: give --port NAME (for example ttyUSB0, or COM1 on Windows), or --sim");
    return kExitUsage;
  } else {
    line.port = options.port;
  }
  if (line.port.size() > 11) {
    Fail("the port name '" + line.port + "' is longer than the 11 characters the driver takes");
    return kExitUsage;
  }
  // A missing local station is written as 0.
  if (writeSettings &&
      !WriteSettingsFile("", options.connection, options.localStation >= 0 ? options.localStation : 0,
                         options.crc, error)) {
    Fail(error);
    return kExitSetup;
  }
  // The Connection is built on the loaded driver and must be allocated before Open is called with
  // the line settings.
  session.conn = std::make_unique<Connection>(session.driver);
  if (!session.conn->Allocate(error)) {
    Fail(error);
    return kExitSetup;
  }
  const int32_t result = session.conn->Open(line);
  if (result != QEL_OK) {
    Fail("cannot open the connection on port '" + line.port + "' (result " + std::to_string(result) +
         "): check the port name, that no other program holds the port, and your access to it; a message "
         "from the driver above may name the cause");
    return kExitCommFailure;
  }
  return kExitOk;
}

// ---- items and values ----------------------------------------------------

struct Item {
  std::string input;
  AddressText text;
  int32_t dataType = kTypeWord;
  ItemAddress address{};
};

Kind KindOf(const Item& item) { return hostkit::KindOf(item.address, item.dataType); }

// Translates and parses one address; prints why when it cannot.
int PrepareItem(const Options& options, const Driver& driver, const std::string& input, Item& item) {
  // Translates the address, lets --type replace the type the translation implied, and has the
  // driver parse the driver text into item.address.
  item.input = input;
  std::string error;
  if (!TranslateAddress(input, options.station, item.text, error)) {
    Fail(error);
    return kExitUsage;
  }
  item.dataType = item.text.dataType;
  if (!options.type.empty()) ParseDataType(options.type, item.dataType);
  const int32_t result = driver.Parse(item.text.driverText, item.dataType, item.address);
  if (result != QEL_OK) {
    Fail("the driver refused the address '" + input + "' (driver text " + item.text.driverText + ", " +
         DataTypeName(item.dataType) + ") (result " + std::to_string(result) + ")");
    // A refusal gives kExitRefused, and any other non-zero result gives kExitCommFailure.
    return ExitFor(result) == kExitOk ? kExitRefused : ExitFor(result);
  }
  return kExitOk;
}

std::string FailureText(int result) { return ResultText(result); }

// The value kind decides the buffer. A word or bit uses two 16-bit slots and takes the value from
// the second. A float uses two 32-bit slots and copies its four bytes from the start. A string
// uses a zeroed 256-byte buffer read up to the first NUL, at most 255 characters. value.kind is
// set even when the transfer fails.
int32_t ReadOne(Connection& conn, const Item& item, const ItemAddress& address, Value& value) {
  value.kind = KindOf(item);
  int32_t result;
  switch (value.kind) {
    case Kind::Word:
    case Kind::Bit: {
      uint16_t slots[2] = {0, 0};
      result = conn.Transfer(QEL_OP_READ_VALUE, address, item.dataType, 1, slots);
      value.word = slots[1];
      break;
    }
    case Kind::Float: {
      uint32_t slots[2] = {0, 0};
      result = conn.Transfer(QEL_OP_READ_VALUE, address, item.dataType, 1, slots);
      std::memcpy(&value.real, slots, sizeof value.real);
      break;
    }
    case Kind::String:
    default: {
      char text[256] = {};
      result = conn.Transfer(QEL_OP_READ_VALUE, address, item.dataType, 1, text);
      value.text.assign(text, strnlen(text, sizeof text - 1));
      break;
    }
  }
  return result;
}

// Builds one output row for the element at item.address plus offset. The display name comes from
// DisplayName and the value is shown according to the file type letter.
Record ItemRecord(const Item& item, int offset, const Value& value) {
  ItemAddress shifted = item.address;
  shifted.location += static_cast<uint32_t>(offset);
  std::string text = item.text.driverText;
  if (offset != 0) {
    // The element's own driver text: elements sit at positions 6 to 8.
    char element[8];
    // The element number is the low 12 bits of the location, zero-padded to three digits. For
    // example, a start element 10 at offset 3 gives "013". Driver text shorter than nine
    // characters is left unchanged.
    std::snprintf(element, sizeof element, "%03u", shifted.location & 0xFFFu);
    if (text.size() >= 9) text.replace(6, 3, element);
  }
  return {Text("address", DisplayName(item.address, offset)), Text("driverText", text),
          Text("type", DataTypeName(item.dataType)),
          ValueField("value", value, static_cast<char>(item.address.fileType))};
}

// Asks the driver whether a block of count elements is valid, without any connection. Any non-OK
// result is reported as a refusal, and the address the driver writes back is not used.
int CheckBlockFor(const Driver& driver, const Item& item, int count, const char* what) {
  ItemAddress checked{};
  const int32_t result = driver.CheckBlock(item.text.driverText, item.dataType, count, checked);
  if (result != QEL_OK) {
    Fail(std::string("the driver refuses to ") + what + " a block of " + std::to_string(count) +
         " elements at " + item.input + " (result " + std::to_string(result) +
         "): blocks go up to 116 words of O, I, S, B and N files, 58 floats, 38 timer, counter or control "
         "elements, and cannot start at a bit");
    return kExitRefused;
  }
  return kExitOk;
}

// ---- value parsing for writes ------------------------------------------

int32_t WriteOne(Connection& conn, const Item& item, const Value& value) {
  // Mirrors ReadOne's layouts. A word goes in the second 16-bit slot with the first left zero, a
  // float's bytes fill the start of the first 32-bit slot, and a string is cut to 80 bytes inside
  // a zeroed 96-byte buffer, so it always ends in a NUL.
  switch (value.kind) {
    case Kind::Word:
    case Kind::Bit: {
      uint16_t slots[2] = {0, value.word};
      return conn.Transfer(QEL_OP_WRITE_VALUE, item.address, item.dataType, 1, slots);
    }
    case Kind::Float: {
      uint32_t slots[2] = {0, 0};
      std::memcpy(slots, &value.real, sizeof value.real);
      return conn.Transfer(QEL_OP_WRITE_VALUE, item.address, item.dataType, 1, slots);
    }
    case Kind::String:
    default: {
      char text[96] = {};
      std::memcpy(text, value.text.data(), std::min<size_t>(value.text.size(), 80));
      return conn.Transfer(QEL_OP_WRITE_VALUE, item.address, item.dataType, 1, text);
    }
  }
}

// ---- scan helpers --------------------------------------------------------

bool ParseList(const std::string& text, int low, int high, std::vector<int>& out, std::string& error) {
  // Reads comma-separated numbers and ranges into out, keeping first-seen order and dropping
  // repeats. For example, "1,3-5,4" with limits 0 to 31 gives 1, 3, 4, 5. An empty part as in
  // "1,,2", or "-3", whose part before the dash is empty, fails the number check.
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    int first = 0, last = 0;
    const size_t dash = part.find('-');
    auto number = [&](const std::string& s, int& v) {
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      return ec == std::errc() && end == s.data() + s.size() && !s.empty();
    };
    // A single number sets last to first through the comma expression, so it is treated as the
    // range first-first.
    bool ok = dash == std::string::npos
                  ? number(part, first) && ((last = first), true)
                  : number(part.substr(0, dash), first) && number(part.substr(dash + 1), last);
    // Rejects text that is not a number, values outside low to high, and reversed ranges such as
    // "5-3".
    if (!ok || first < low || last > high || first > last) {
      error = "'" + part + "' in '" + text + "' is not a number or range from " + std::to_string(low) +
              " to " + std::to_string(high);
      return false;
    }
    for (int v = first; v <= last; ++v)
      if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  // Only an empty input text reaches this point with nothing added, because every part either adds
  // values or fails above.
  if (out.empty()) {
    error = "empty list";
    return false;
  }
  return true;
}

// A temporary working folder, left again (and removed) at the end, so the
// settings files a scan writes never touch the user's own.
class TempWorkDir {
 public:
  // Remembers the current folder, creates a folder under the system temp path named with the
  // steady clock's tick count, and moves into it. ok_ records whether the last filesystem call
  // left no error.
  TempWorkDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    previous_ = fs::current_path(ec);
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = fs::temp_directory_path(ec) / ("qelhost-scan-" + std::to_string(stamp));
    if (fs::create_directories(dir_, ec)) fs::current_path(dir_, ec);
    ok_ = !ec;
  }
  // Moves back to the remembered folder and then deletes the temporary one. Errors are ignored
  // through the error_code overloads, so the destructor never throws.
  ~TempWorkDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }

 private:
  std::filesystem::path previous_, dir_;
  bool ok_ = false;
};

}  // namespace

// Gives text for the three known driver results and "unexpected result N" for any other code.
std::string ResultText(int result) {
  switch (result) {
    case QEL_OK:
      return "ok";
    case QEL_REFUSED:
      return "controller refused the request (result 1)";
    case QEL_COMM_FAILURE:
      return "no answer: communication failure after 5 attempts (result 2)";
    default:
      return "unexpected result " + std::to_string(result);
  }
}

// ---- info ------------------------------------------------------------------

int RunInfo(const Options& options) {
  // Needs no port or connection: it only loads the driver and asks it to describe itself.
  Driver driver;
  if (int rc = LoadDriver(options, driver); rc != kExitOk) return rc;
  DriverInfo info{};
  const int32_t result = driver.Describe(info);
  if (result != QEL_OK) {
    Fail("the driver did not describe itself (operation 14 gave result " + std::to_string(result) + ")");
    return ExitFor(result) == kExitOk ? kExitRefused : ExitFor(result);
  }
  // Null name or banner pointers become empty strings. The banner's CP437 bytes are converted to
  // UTF-8 for printing.
  const std::string name = info.name != nullptr ? info.name : "";
  const std::string banner = info.banner != nullptr ? Cp437ToUtf8(info.banner) : "";
  char line[96];
  // For example, 9600 baud, 8 bits, parity code 2 and stop code 1 give "9600 baud, 8 data bits,
  // parity even, 1.5 stop bits". Only stop code 0 drops the plural s.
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
  // In table form the banner is printed raw after the record, so a banner that spans several lines
  // keeps its layout. Other formats carry it as an ordinary field.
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

// ---- parse and check -----------------------------------------------------

namespace {

// The location packs the element in bits 0-11, the file in bits 12-23 and the sub-element in bits
// 24-31. For example, 0x02007005 gives element 5, file 7 and sub-element 2. A refused address
// returns only the first four fields, a size RunParse relies on.
Record AddressRecord(const Item& item, int32_t result) {
  const ItemAddress& a = item.address;
  const uint32_t element = a.location & 0xFFFu, file = (a.location >> 12) & 0xFFFu, sub = a.location >> 24;
  const char letter = static_cast<char>(a.fileType);
  const bool accepted = result == QEL_OK;
  Record r{Text("input", item.input), Text("driverText", item.text.driverText),
           Text("dataType", DataTypeName(item.dataType)),
           Number("result", accepted ? "0 (accepted)" : std::to_string(result) + " (refused)",
                  std::to_string(result))};
  if (!accepted) return r;
  r.push_back(Text("name", DisplayName(a)));
  r.push_back(Number("station", a.station));
  // The file type shows as its letter when it is A to Z, followed by the numeric code in
  // parentheses.
  r.push_back(Number("fileType",
                     (letter >= 'A' && letter <= 'Z' ? std::string(1, letter) + " " : std::string()) + "(" +
                         std::to_string(a.fileType) + ")",
                     std::to_string(a.fileType)));
  r.push_back(Number("location",
                     Hex(a.location, 8) + " (element " + std::to_string(element) + ", file " +
                         std::to_string(file) + ", sub-element " + std::to_string(sub) + ")",
                     std::to_string(a.location)));
  r.push_back(Number("element", element));
  r.push_back(Number("file", file));
  r.push_back(Number("subElement", sub));
  r.push_back(
      Number("bit", a.bit == QEL_NO_BIT ? "255 (none)" : std::to_string(a.bit), std::to_string(a.bit)));
  r.push_back(Number("elementWidth", a.elementWidth));
  return r;
}

// Translates the first address only, with the same --type override as PrepareItem, but stops
// before the driver parses it.
int TranslateOnly(const Options& options, Item& item) {
  std::string error;
  item.input = options.addresses.at(0);
  if (!TranslateAddress(item.input, options.station, item.text, error)) {
    Fail(error);
    return kExitUsage;
  }
  item.dataType = item.text.dataType;
  if (!options.type.empty()) ParseDataType(options.type, item.dataType);
  return kExitOk;
}

}  // namespace

// Parses each address on its own, without a connection. A translation error ends the command at
// once. A driver refusal only sets the exit code and the remaining addresses are still shown.
int RunParse(const Options& options) {
  Driver driver;
  if (int rc = LoadDriver(options, driver); rc != kExitOk) return rc;
  std::vector<Record> records;
  int rc = kExitOk;
  for (const auto& input : options.addresses) {
    Item item;
    // TranslateOnly reads the first address, so each pass gets a copy of the options holding just
    // this one.
    Options one = options;
    one.addresses = {input};
    if (int bad = TranslateOnly(one, item); bad != kExitOk) return bad;
    const int32_t result = driver.Parse(item.text.driverText, item.dataType, item.address);
    if (result != QEL_OK) rc = kExitRefused;
    records.push_back(AddressRecord(item, result));
  }
  if (records.size() == 1) {
    PrintRecord(std::cout, options.format(), records[0]);
  } else {
    // A table wants the same columns in every row; refused rows get blanks.
    const Record* full = nullptr;
    // Picks an accepted record, meaning one with more than four fields, as the template for the
    // full column set.
    for (const auto& r : records)
      if (r.size() > 4) full = &r;
    // JSON keeps refused records short, and when every address was refused there is no template to
    // pad to.
    if (full != nullptr && options.format() != Format::Json) {
      for (auto& r : records) {
        // The long location text belongs to the single view.
        for (auto& f : r)
          if (f.name == "location") f.text = Hex(static_cast<uint32_t>(std::stoul(f.json)), 8);
        while (r.size() < full->size()) r.push_back(Number((*full)[r.size()].name, "-", "null"));
      }
    }
    PrintRecords(std::cout, options.format(), records);
  }
  return rc;
}

// Checks whether a block of --count elements is valid, offline. The driver's checked address goes
// into the item, and the count is inserted after the data type, ahead of the result field.
int RunCheck(const Options& options) {
  Driver driver;
  if (int rc = LoadDriver(options, driver); rc != kExitOk) return rc;
  Item item;
  if (int rc = TranslateOnly(options, item); rc != kExitOk) return rc;
  const int32_t result = driver.CheckBlock(item.text.driverText, item.dataType, options.count, item.address);
  Record record = AddressRecord(item, result);
  record.insert(record.begin() + 3, Number("count", options.count));
  PrintRecord(std::cout, options.format(), record);
  return result == QEL_OK ? kExitOk : kExitRefused;
}

// ---- read and write -------------------------------------------------------

int RunRead(const Options& options) {
  // The address and the block are checked before anything is opened.
  Session session;
  if (int rc = LoadDriver(options, session.driver); rc != kExitOk) return rc;
  Item item;
  if (int rc = PrepareItem(options, session.driver, options.addresses.at(0), item); rc != kExitOk) return rc;
  const Kind kind = KindOf(item);
  const int count = options.count;
  // A bit address names a single bit, so reading several makes no sense.
  if (count > 1 && kind == Kind::Bit) {
    Fail("--count reads blocks of words or floats; a bit address reads one bit");
    return kExitUsage;
  }
  // Strings are read one element at a time below, so only word and float blocks are checked with
  // the driver.
  if (count > 1 && kind != Kind::String) {
    if (int rc = CheckBlockFor(session.driver, item, count, "read"); rc != kExitOk) return rc;
  }
  if (int rc = Connect(options, session); rc != kExitOk) return rc;
  std::vector<Record> records;
  int32_t result = QEL_OK;

  if (count == 1 || kind == Kind::String) {
    // One element at a time: strings have no block reads.
    for (int i = 0; i < count && result == QEL_OK; ++i) {
      // Stops at element 999. For example, a start at element 998 with --count 5 reads 998 and 999
      // and then ends without an error.
      if ((item.address.location & 0xFFFu) + static_cast<uint32_t>(i) > 999) break;
      ItemAddress address = item.address;
      address.location += static_cast<uint32_t>(i);
      Value value;
      result = ReadOne(*session.conn, item, address, value);
      if (result == QEL_OK) records.push_back(ItemRecord(item, i, value));
    }
  } else {
    // The block buffer holds count times the width in bytes plus 16 spare bytes, in 32-bit units
    // plus one. For example, 10 words give (20+16)/4+1, which is 10 units or 40 bytes. Element i
    // is read from byte 2i for words and 4i for floats.
    const size_t width = kind == Kind::Float ? 4 : 2;
    std::vector<uint32_t> buffer((static_cast<size_t>(count) * width + 16) / 4 + 1, 0);
    result = session.conn->Transfer(QEL_OP_READ_BLOCK, item.address, item.dataType, count, buffer.data());
    if (result == QEL_OK) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
      for (int i = 0; i < count; ++i) {
        Value value;
        value.kind = kind;
        if (kind == Kind::Float)
          std::memcpy(&value.real, bytes + 4 * i, 4);
        else
          std::memcpy(&value.word, bytes + 2 * i, 2);
        records.push_back(ItemRecord(item, i, value));
      }
    }
  }
  // Elements read before a failure are still printed, and then the error is reported.
  if (result != QEL_OK) {
    if (!records.empty()) PrintRecords(std::cout, options.format(), records);
    Fail("read " + item.input + ": " + FailureText(result));
    return ExitFor(result);
  }
  PrintRecords(std::cout, options.format(), records);
  return kExitOk;
}

// Parses every value for the item's kind and checks the block before connecting, so bad input
// never touches the line.
int RunWrite(const Options& options) {
  Session session;
  // Values are checked before anything is opened.
  Item item;
  if (int rc = LoadDriver(options, session.driver); rc != kExitOk) return rc;
  if (int rc = PrepareItem(options, session.driver, options.addresses.at(0), item); rc != kExitOk) return rc;
  const Kind kind = KindOf(item);
  std::vector<Value> values;
  for (const auto& text : options.values) {
    Value value;
    std::string error;
    if (!ParseValue(text, kind, value, error)) {
      Fail("write " + item.input + ": " + error);
      return kExitUsage;
    }
    values.push_back(value);
  }
  // Bits and strings have no block writes, so only word and float items accept several values.
  if (values.size() > 1 && (kind == Kind::Bit || kind == Kind::String)) {
    Fail("write " + item.input + ": several values make a block, and blocks are words or floats");
    return kExitUsage;
  }
  if (values.size() > 1) {
    if (int rc = CheckBlockFor(session.driver, item, static_cast<int>(values.size()), "write"); rc != kExitOk)
      return rc;
  }
  if (int rc = Connect(options, session); rc != kExitOk) return rc;

  int32_t result;
  if (values.size() == 1) {
    result = WriteOne(*session.conn, item, values[0]);
  } else {
    const size_t width = kind == Kind::Float ? 4 : 2;
    // The values are packed back to back, words every 2 bytes and floats every 4, in
    // (n*width+3)/4+1 units. For example, 3 words give (6+3)/4+1, which is 3 units.
    std::vector<uint32_t> buffer((values.size() * width + 3) / 4 + 1, 0);
    auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
    for (size_t i = 0; i < values.size(); ++i) {
      if (kind == Kind::Float)
        std::memcpy(bytes + 4 * i, &values[i].real, 4);
      else
        std::memcpy(bytes + 2 * i, &values[i].word, 2);
    }
    result = session.conn->Transfer(QEL_OP_WRITE_BLOCK, item.address, item.dataType,
                                    static_cast<int32_t>(values.size()), buffer.data());
  }
  if (result != QEL_OK) {
    const char letter = static_cast<char>(item.address.fileType);
    // A refused block write to a file with letter T, C, R or G gets its own explanation in place
    // of the general refusal text.
    if (result == QEL_REFUSED && values.size() > 1 &&
        std::string_view("TCRG").find(letter) != std::string_view::npos)
      Fail(
          "write " + item.input +
          ": the driver refused the request (result 1): it writes timers, counters, controls and strings one "
          "element at a time");
    else
      Fail("write " + item.input + ": " + FailureText(result));
    return ExitFor(result);
  }
  std::vector<Record> records;
  int rc = kExitOk;
  // Each written value gets a row. With --verify, its element is read back at location plus i. A
  // failed read sets the exit code through ExitFor, and a mismatch marks the field "(differs)" and
  // gives kExitRefused unless an earlier failure already set the code.
  for (size_t i = 0; i < values.size(); ++i) {
    Record record = ItemRecord(item, static_cast<int>(i), values[i]);
    record.push_back(Text("status", "written"));
    if (options.verify) {
      ItemAddress address = item.address;
      address.location += static_cast<uint32_t>(i);
      Value back;
      const int32_t readResult = ReadOne(*session.conn, item, address, back);
      if (readResult != QEL_OK) {
        record.push_back(Text("readBack", "failed: " + FailureText(readResult)));
        rc = ExitFor(readResult);
      } else {
        record.push_back(ValueField("readBack", back, static_cast<char>(item.address.fileType)));
        if (!SameValue(values[i], back)) {
          record.back().text += " (differs)";
          rc = rc == kExitOk ? kExitRefused : rc;
        }
      }
    }
    records.push_back(record);
  }
  PrintRecords(std::cout, options.format(), records);
  if (rc == kExitRefused)
    Fail("write " + item.input + ": the value read back differs from the value written");
  return rc;
}

// ---- poll -------------------------------------------------------------------

int RunPoll(const Options& options) {
  // Unlike read and write, poll connects first and prepares its addresses afterwards. The first
  // address that fails to prepare ends the command.
  Session session;
  if (int rc = Connect(options, session); rc != kExitOk) return rc;
  std::vector<Item> items(options.addresses.size());
  for (size_t i = 0; i < items.size(); ++i)
    if (int rc = PrepareItem(options, session.driver, options.addresses[i], items[i]); rc != kExitOk)
      return rc;

  // Ctrl-C is caught so the loop can stop between reads and still print the totals.
  CatchInterrupt();
  const Format format = options.format();
  // The live, in-place table is used only in table format when stdout is a terminal. Otherwise
  // rows are appended.
  const bool live = format == Format::Table && StdoutIsTerminal();
  long good = 0, failed = 0;
  bool anyComm = false, anyRefused = false;
  int linesDrawn = 0;
  const auto start = std::chrono::steady_clock::now();
  std::vector<int> widths;
  if (format == Format::Csv) std::cout << "round,time,address,driverText,value,status,good,failed\n";

  // --times 0 polls until interrupted.
  for (int round = 1; options.times == 0 || round <= options.times; ++round) {
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char timeText[32];
    std::snprintf(timeText, sizeof timeText, "%.2f", now);
    std::vector<Record> rows;
    for (const Item& item : items) {
      Value value;
      // good and failed count across all rounds and items, so each row shows the running totals as
      // of that read.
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
      // The live view keeps only the address, driver text, value and status columns, fields 2 to 5
      // of each row.
      for (const auto& r : rows) table.push_back({r[2], r[3], r[4], r[5]});
      std::vector<std::string> lines = TableLines(table, true);
      char summary[160];
      std::snprintf(summary, sizeof summary, "round %d  t=%ss  good %ld  failed %ld   (Ctrl-C stops)", round,
                    timeText, good, failed);
      lines.push_back(summary);
      // ESC[nA moves the cursor up over the lines drawn last round, and each line is cleared with
      // ESC[2K before being rewritten, so the table redraws in place.
      if (linesDrawn > 0) std::cout << "\x1b[" << linesDrawn << "A";
      for (const auto& l : lines) std::cout << "\r\x1b[2K" << l << '\n';
      linesDrawn = static_cast<int>(lines.size());
    } else if (format == Format::Table) {
      // Column widths are fixed from the first round's addresses and values, and the header is
      // printed once.
      if (round == 1) {
        widths = {5, 7, 8, 13, 5};
        for (const auto& r : rows) {
          widths[2] = std::max<int>(widths[2], static_cast<int>(r[2].text.size()));
          widths[4] = std::max<int>(widths[4], static_cast<int>(r[4].text.size()));
        }
        std::printf("%-*s  %-*s  %-*s  %-*s  %-*s  %6s  %6s  %s\n", widths[0], "round", widths[1], "time",
                    widths[2], "address", widths[3], "driverText", widths[4], "value", "good", "failed",
                    "status");
      }
      for (const auto& r : rows)
        std::printf("%-*s  %-*s  %-*s  %-*s  %-*s  %6s  %6s  %s\n", widths[0], r[0].text.c_str(), widths[1],
                    r[1].text.c_str(), widths[2], r[2].text.c_str(), widths[3], r[3].text.c_str(), widths[4],
                    r[4].text.c_str(), r[6].text.c_str(), r[7].text.c_str(), r[5].text.c_str());
    } else {
      PrintRecords(std::cout, format, rows, false, true);
    }
    // Table rows go through printf and other output through cout, so both are flushed each round.
    std::cout.flush();
    std::fflush(stdout);
    // No wait follows the last round.
    if (options.times != 0 && round == options.times) break;
    const auto wake = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.interval);
    // Sleeps in 20 ms steps so Ctrl-C is noticed within about 20 ms instead of after the whole
    // interval.
    while (!Interrupted() && std::chrono::steady_clock::now() < wake)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (Interrupted()) break;
  }
  if (format == Format::Table) std::printf("good %ld, failed %ld\n", good, failed);
  return anyComm ? kExitCommFailure : anyRefused ? kExitRefused : kExitOk;
}

// ---- scan ----------------------------------------------------------------

int RunScan(const Options& options) {
  // Station numbers must lie from 0 to 31 and baud rates from 1 to 65535.
  std::vector<int> stations, bauds;
  std::string error;
  if (!ParseList(options.stations, 0, 31, stations, error) ||
      !ParseList(options.bauds, 1, 65535, bauds, error)) {
    Fail(error);
    return kExitUsage;
  }
  Driver driver;
  if (int rc = LoadDriver(options, driver); rc != kExitOk) return rc;
  std::unique_ptr<EmbeddedSim> sim;
  std::string port = options.port;
  if (options.sim) {
    SimOptions so;
    so.station = options.station;
    so.crc = options.crc;
    so.configFile = options.simConfig;
    so.trace = options.trace;
    so.faults = options.simFaults;
    so.random = options.simRandom;
    sim = StartSim(so, error);
    if (!sim) {
      Fail(error);
      return kExitSetup;
    }
    port = sim->portName();
  }
  if (port.empty()) {
    Fail("scan needs --port NAME (the line to probe)");
    return kExitUsage;
  }
  if (port.size() > 11) {
    Fail("the port name '" + port + "' is longer than the 11 characters the driver takes");
    return kExitUsage;
  }
  // The settings files written below land in this temporary folder, which is removed when the
  // function returns.
  TempWorkDir work;
  if (!work.ok()) {
    Fail("cannot make a temporary working folder for the settings files");
    return kExitSetup;
  }
  const bool live = StdoutIsTerminal();
  CatchInterrupt();
  // The most likely station first, over every line setting; then the rest.
  std::vector<std::vector<int>> passes{{stations.front()}};
  if (stations.size() > 1) passes.emplace_back(stations.begin() + 1, stations.end());
  struct Found {
    int station, baud;
    uint16_t parity;
    bool crc;
    int result;
  };
  std::vector<Found> found;
  long tries = 0, opened = 0;
  std::cout << "scanning " << port << ": stations " << options.stations << ", baud rates " << options.bauds
            << ", parity none and even, CRC and BCC\n";
  // The nesting tries, for each pass, each baud rate, then parity none (0) and even (2), then CRC
  // before BCC.
  for (const auto& pass : passes) {
    for (int baud : bauds) {
      for (uint16_t parity : {uint16_t{0}, uint16_t{2}}) {
        for (bool crc : {true, false}) {
          // This break leaves only the CRC loop, but every later iteration reaches the same check.
          // Once something answers (without --scan-all) or Ctrl-C is pressed, all remaining
          // settings are skipped.
          if (Interrupted() || (!found.empty() && !options.scanAll)) break;
          // The settings file is written for the checksum mode under test before the Connection is
          // allocated and opened, the same order Connect uses.
          if (!WriteSettingsFile("", options.connection, options.localStation >= 0 ? options.localStation : 0,
                                 crc, error)) {
            Fail(error);
            return kExitSetup;
          }
          // Long enough for a request and its reply at this rate, with room
          // for the controller's turnaround.
          const double seconds = options.scanTimeout > 0 ? options.scanTimeout : 0.05 + 600.0 / baud;
          LineSettings line;
          line.port = port;
          line.baudRate = static_cast<uint16_t>(baud);
          line.dataBits = 8;
          line.parity = parity;
          line.stopBits = 0;
          line.replyTimeout = TimeoutUnits(seconds);
          line.connection = options.connection;
          // A fresh Connection is made for each line setting and closed at the end of the
          // iteration.
          Connection conn(driver);
          if (!conn.Allocate(error)) {
            Fail(error);
            return kExitSetup;
          }
          if (int32_t r = conn.Open(line); r != QEL_OK) {
            if (live) std::cout << '\n';
            const std::string what = "cannot open port '" + port + "' at " + std::to_string(baud) +
                                     " baud, parity " + ParityName(parity) + " (result " + std::to_string(r) +
                                     ")";
            // A port that never opens is the wrong port; a device that
            // refuses one setting may still take the others.
            if (opened == 0) {
              Fail(what);
              return kExitCommFailure;
            }
            std::cout << "  " << what << ", skipped\n";
            continue;
          }
          // Counts successful opens, so later open failures are known to be one setting rather
          // than a bad port.
          ++opened;
          for (int station : pass) {
            if (Interrupted()) break;
            ++tries;
            char text[16];
            // Station 5 gives "05S002000".
            std::snprintf(text, sizeof text, "%02dS002000", station);  // status file, first word
            ItemAddress address{};
            // A station the driver cannot parse is skipped without a message.
            if (driver.Parse(text, kTypeWord, address) != QEL_OK) continue;
            char progress[128];
            std::snprintf(progress, sizeof progress, "try %ld: station %d, %d baud, parity %s, %s", tries,
                          station, baud, ParityName(parity), crc ? "CRC" : "BCC");
            if (live)
              std::cout << "\r\x1b[2K" << progress << std::flush;
            else
              std::cout << progress << '\n' << std::flush;
            uint16_t slots[2] = {0, 0};
            const int32_t result = conn.Transfer(QEL_OP_READ_VALUE, address, kTypeWord, 1, slots);
            // A refusal still proves the device replied with these settings, so it counts as
            // found.
            if (result == QEL_OK || result == QEL_REFUSED) {
              found.push_back({station, baud, parity, crc, result});
              if (live) std::cout << '\n';
              std::cout << "  answered: station " << station << ", " << baud << " baud, 8 data bits, parity "
                        << ParityName(parity) << ", 1 stop bit, " << (crc ? "CRC" : "BCC")
                        << (result == QEL_OK ? ", S2:0 = " + Hex(slots[1], 4)
                                             : std::string(" (it refused the status read, result 1)"))
                        << '\n';
              // Leaves the station loop, and the check at the top of the CRC loop then skips
              // everything else.
              if (!options.scanAll) break;
            }
          }
          conn.Close();
        }
      }
    }
  }
  if (live) std::cout << "\r\x1b[2K";
  if (found.empty()) {
    std::cout << "no answer in " << tries << " tries" << (Interrupted() ? " (interrupted)" : "") << '\n';
    return kExitCommFailure;
  }
  // The suggested command line uses the first settings that answered.
  const Found& f = found.front();
  std::cout << "settings that answered: station " << f.station << ", " << f.baud << " baud, parity "
            << ParityName(f.parity) << ", " << (f.crc ? "CRC" : "BCC") << "\n"
            << "use: qelhost read N7:0 --port " << port << " --baud " << f.baud << " --parity "
            << ParityName(f.parity) << " --station " << f.station << (f.crc ? " --crc" : "")
            << " --local-station 0\n";
  return kExitOk;
}

// ---- browse (Windows) ----------------------------------------------------------

int RunBrowse(const Options& options) {
  // Opens the driver's browse operation with a 64-byte address buffer and no parent window. The
  // chosen text is then parsed with its implied data type and printed whether or not the driver
  // accepts it. Both a cancelled choice (QEL_NO_ADDRESS) and any other browse failure give
  // kExitRefused.
  Driver driver;
  if (int rc = LoadDriver(options, driver); rc != kExitOk) return rc;
  char text[64] = {};
  BrowseRequest request{};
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
  item.dataType = ImpliedDataType(text);
  const int32_t parsed = driver.Parse(item.text.driverText, item.dataType, item.address);
  PrintRecord(std::cout, options.format(), AddressRecord(item, parsed));
  return kExitOk;
}

}  // namespace qelhost
