// dump and restore: a data-table file to CSV and back.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "hostkit/poll_driver.h"
#include "hostkit/poll_planner.h"
#include "hostkit/poll_runner.h"
#include "items.h"
#include "platform.h"
#include "session.h"

namespace qelhost {

using namespace hostkit;

namespace {

// One element range of a data-table file; with no element given the defaults 0 and -1 mean the
// whole file from element 0.
struct FileRange {
  std::string file;  // N7, F8, T4 ...
  int first = 0;
  int last = -1;  // -1: up to the file's last element
};

// Accepts a file alone or a file with one element or a range, and upper-cases the file so "n7:3"
// becomes N7 with first and last 3. Only four digits of each number reach std::stoi, so it cannot
// overflow, and a value above 999 is refused. With no element, first 0 and last -1 pass the check
// and mean "to the end".
bool ParseFileRange(const std::string& text, FileRange& range, std::string& error) {
  static const std::regex form(R"(^([A-Za-z]+[0-9]+)(?::([0-9]+)(?:-([0-9]+))?)?$)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) {
    error = "'" + text + "' is not a file or range: give N7, B3, T4, or N7:10-19, F8:0-49";
    return false;
  }
  range.file = m[1].str();
  for (char& c : range.file) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (m[2].matched) {
    range.first = std::stoi(m[2].str().substr(0, 4));
    range.last = m[3].matched ? std::stoi(m[3].str().substr(0, 4)) : range.first;
  }
  if (range.first > 999 || range.last > 999 || (range.last >= 0 && range.last < range.first)) {
    error = "'" + text + "': elements run from 0 to 999, the first before the last";
    return false;
  }
  return true;
}

// Reads one CSV field and leaves the stream at the next one. A quoted field turns "" into one
// quote and consumes the comma after its closing quote, so `"a""b",5` gives a"b and then 5. An
// unquoted field runs to the comma and loses a trailing carriage return.
std::string CsvField(std::istringstream& in) {
  std::string field;
  if (in.peek() == '"') {
    in.get();
    for (int c; (c = in.get()) != EOF;) {
      if (c == '"') {
        if (in.peek() == '"') {
          in.get();
          field += '"';
          continue;
        }
        break;
      }
      field += static_cast<char>(c);
    }
    if (in.peek() == ',') in.get();
    return field;
  }
  std::getline(in, field, ',');
  if (!field.empty() && field.back() == '\r') field.pop_back();
  return field;
}

// Whole words or floats of a file the driver writes in blocks (it writes
// timers, counters, controls and strings an element at a time).
bool BlockWritable(const Item& item) {
  // The sub-element must be 0 (location bits from 24 up) and no bit may be named, so N7:5
  // qualifies but N7:5/3 and a timer's ACC do not.
  const ValueKind kind = KindOf(item);
  const char letter = static_cast<char>(item.address.fileType);
  return (kind == ValueKind::Word || kind == ValueKind::Float) && item.address.bit == QEL_NO_BIT &&
         (item.address.location >> 24) == 0 &&
         std::string_view("TCRG").find(letter) == std::string_view::npos;
}

// Whether `next` is the element right after `previous`, of the same kind in
// the same file.
bool Follows(const Item& next, const Item& previous) {
  // The mask compares the file-number bits, so an element 4095 followed by element 0 of the next
  // file is not taken as its neighbour even though the location grows by one.
  return BlockWritable(next) && next.dataType == previous.dataType &&
         next.address.station == previous.address.station &&
         next.address.fileType == previous.address.fileType &&
         (next.address.location & 0xFFF000) == (previous.address.location & 0xFFF000) &&
         next.address.location == previous.address.location + 1;
}

}  // namespace

// Reads the range in blocks of the driver's largest size, collects the rows, and writes
// address,value CSV to the file or to stdout.
int RunDump(const Options& options) {
  WordFormat format = WordFormat::Decimal;
  ParseWordFormat(options.wordFormat, format);
  FileRange range;
  std::string error;
  if (!ParseFileRange(options.address, range, error)) {
    Fail(error);
    return kExitUsage;
  }
  Session session;
  // The driver is loaded first because parsing the first address and asking the block size both
  // need it.
  if (int rc = LoadDriver(options, session.driver); rc != kExitOk) return rc;
  Item first;
  if (int rc = PrepareItem(options, session.driver, range.file + ":" + std::to_string(range.first), first);
      rc != kExitOk)
    return rc;
  // Blocks as large as the driver takes there (it says, by operation 4).
  const int chunk = std::max(1, LargestBlock(session.driver, first));
  // Written beside the file and put in its place only when the dump is whole:
  // a failed dump leaves an earlier backup as it was.
  const std::string partial = options.file + ".partial";
  // The partial file is opened before connecting, so an unwritable path fails before the line is
  // touched.
  std::ofstream file;
  if (!options.file.empty()) {
    file.open(partial, std::ios::binary | std::ios::trunc);
    if (!file) {
      Fail("cannot write '" + partial + "' (beside '" + options.file + "')");
      return kExitUsage;
    }
  }
  std::ostream& out = options.file.empty() ? std::cout : file;
  // A connect failure removes the empty partial file and leaves any earlier dump in place.
  if (int rc = Connect(options, session); rc != kExitOk) {
    if (!options.file.empty()) std::remove(partial.c_str());
    return rc;
  }

  std::vector<Record> rows;
  // With no range given, the loop reads up to element 999 and treats the first refusal as the
  // file's end.
  const bool toEnd = range.last < 0;
  const int last = toEnd ? 999 : range.last;
  int rc = kExitOk;
  for (int element = range.first; element <= last && !Interrupted();) {
    // The last block is cut to what remains: with chunk 32 over 0-999, 31 full blocks cover 0-991
    // and the last reads 992-999, count 8.
    const int count = std::min(chunk, last - element + 1);
    Item item;
    if (PrepareItem(options, session.driver, range.file + ":" + std::to_string(element), item) != kExitOk)
      break;  // past what the driver takes as an element number
    std::vector<Record> got;
    int32_t result = ReadAddress(session, item, count, format, got);
    // A refused block is read again element by element. `got` keeps the values before the first
    // failure, and `e` is the element that failed.
    if (result == QEL_REFUSED) {
      // The file ends inside this block (or an element is refused): one by one
      // to the first refusal.
      got.clear();
      int e = element;
      for (; e < element + count && !Interrupted(); ++e) {
        Item one;
        if (PrepareItem(options, session.driver, range.file + ":" + std::to_string(e), one) != kExitOk) break;
        std::vector<Record> single;
        result = ReadAddress(session, one, 1, format, single);
        if (result != QEL_OK) break;
        got.insert(got.end(), single.begin(), single.end());
      }
      rows.insert(rows.end(), got.begin(), got.end());
      // A refusal counts as the end of the file only when the whole file was asked for and
      // something was already read. A refusal at the first element, or one inside an explicit
      // range, is reported as an error.
      if (result == QEL_REFUSED && toEnd && !rows.empty()) {
        result = QEL_OK;  // the end of the file
      } else if (result != QEL_OK) {
        Fail("dump " + range.file + ":" + std::to_string(e) + ": " + ResultText(result));
        rc = ExitFor(result);
      }
      break;
    }
    if (result != QEL_OK) {
      Fail("dump " + item.input + ": " + ResultText(result));
      rc = ExitFor(result);
      break;
    }
    rows.insert(rows.end(), got.begin(), got.end());
    element += count;
  }
  // Rows read before the interruption are still written out, but a nonzero code keeps them from
  // replacing the file.
  if (Interrupted()) rc = kExitInterrupted;  // what was read so far is not the whole file
  out << "address,value\n";
  // Columns 0 and 3 are the address and value in the order ItemRecord builds its rows.
  for (const auto& r : rows) out << CsvQuote(r[0].text) << ',' << CsvQuote(r[3].text) << '\n';
  out.flush();
  if (options.file.empty()) return rc;
  file.close();
  // A failed read, an interruption or a failed stream each remove the partial file. A stream
  // failure with no other error is reported as a usage error.
  if (rc != kExitOk || !file) {
    std::remove(partial.c_str());
    if (rc == kExitOk) Fail("writing '" + partial + "' failed (disk full?)");
    std::cerr << "qelhost: " << options.file << " left as it was\n";
    return rc != kExitOk ? rc : kExitUsage;
  }
  if (std::rename(partial.c_str(), options.file.c_str()) != 0) {
    Fail("cannot put '" + partial + "' in place of '" + options.file + "'");
    return kExitUsage;
  }
  std::cerr << "qelhost: " << rows.size() << " values of " << range.file << " written to " << options.file
            << '\n';
  return rc;
}

// Every line of the CSV is parsed and checked before connecting. It then reads what the controller
// holds, lists only the values that differ, asks unless --yes or --dry-run is given, and writes
// the differences.
int RunRestore(const Options& options) {
  std::ifstream file(options.file, std::ios::binary);
  if (!file) {
    Fail("cannot read '" + options.file + "'");
    return kExitUsage;
  }
  struct Entry {
    Item item;
    Value wanted;
    std::string text;
    Value now;
  };
  Session session;
  if (int rc = LoadDriver(options, session.driver); rc != kExitOk) return rc;
  std::vector<Entry> entries;
  std::string line;
  int lineNumber = 0;
  while (std::getline(file, line)) {
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || (lineNumber == 1 && line.rfind("address,", 0) == 0)) continue;
    std::istringstream in(line);
    Entry entry;
    const std::string address = CsvField(in);
    entry.text = CsvField(in);
    const std::string where = options.file + " line " + std::to_string(lineNumber) + ": ";
    // A single bad address or value stops the whole restore before anything is sent.
    if (PrepareItem(options, session.driver, address, entry.item) != kExitOk) {
      Fail(where + "the address above is not usable");
      return kExitUsage;
    }
    std::string error;
    if (!ParseValue(entry.text, KindOf(entry.item), entry.wanted, error,
                    {options.unsignedWords, options.allowNonfinite})) {
      Fail(where + error);
      return kExitUsage;
    }
    entries.push_back(entry);
  }
  if (entries.empty()) {
    Fail(options.file + " holds no values (lines of address,value)");
    return kExitUsage;
  }
  if (int rc = Connect(options, session); rc != kExitOk) return rc;

  // What the controller holds now, read in the poll's planned blocks.
  std::vector<PollItem> pollItems;
  // The loop below pairs readings()[i] with entries[i], so pollItems keeps the entries' order.
  for (const Entry& e : entries) pollItems.push_back({e.item.address, e.item.dataType, e.item.input});
  RunnerOptions runnerOptions;
  runnerOptions.line = LineModelOf(*session.conn->state());
  PollRunner runner(pollItems, PlanPoll(pollItems, runnerOptions.line, DriverBlockCheck(session.driver)),
                    ConnectionTransfer(*session.conn), runnerOptions);
  runner.RunRound([] { return Interrupted(); });
  if (Interrupted()) return kExitInterrupted;
  std::vector<Entry*> changes;
  std::vector<Record> rows;
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    const ItemReading& r = runner.readings()[i];
    // Any value that could not be read stops the restore before any write. An item the round never
    // tried is reported as a communication failure.
    if (!r.tried || r.state != ItemState::Ok) {
      const int32_t result = r.tried ? r.result : QEL_COMM_FAILURE;
      Fail("restore: reading " + e.item.input + " first: " + ResultText(result));
      return ExitFor(result);
    }
    e.now.kind = KindOf(e.item);
    e.now.word = r.word;
    e.now.real = r.real;
    e.now.text = r.text;
    // `changes` holds pointers into `entries`, which is not resized after this point. Equal values
    // are neither listed nor written.
    if (SameValue(e.wanted, e.now)) continue;
    changes.push_back(&e);
    const char letter = static_cast<char>(e.item.address.fileType);
    rows.push_back({Text("address", DisplayName(e.item.address)), ValueField("now", e.now, letter),
                    ValueField("csv", e.wanted, letter)});
  }
  if (changes.empty()) {
    std::cout << "nothing to change: all " << entries.size() << " values are as in " << options.file << '\n';
    return kExitOk;
  }
  PrintRecords(std::cout, Format::Table, rows);
  std::cout << changes.size() << " of " << entries.size() << " values differ\n";
  if (options.dryRun) return kExitOk;
  // Stdin that is not a terminal cannot answer, so the command fails rather than reading a pipe.
  // Only y, Y or yes writes; end of input or any other answer writes nothing and exits 0.
  if (!options.yes) {
    if (!StdinIsTerminal()) {
      Fail("restore asks before writing: give --yes to write without asking");
      return kExitUsage;
    }
    std::cout << "Write these " << changes.size() << " values? [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer) || (answer != "y" && answer != "Y" && answer != "yes")) {
      std::cout << "nothing written\n";
      return kExitOk;
    }
  }
  // Runs of neighbouring words or floats go as block writes, as large as the
  // driver takes; a refused block is written value by value.
  int rc = kExitOk;
  size_t written = 0;
  auto writeOne = [&](const Entry& e) {
    const int32_t result = WriteOne(*session.conn, e.item, e.wanted);
    if (result != QEL_OK) {
      Fail("restore: writing " + e.item.input + ": " + ResultText(result));
      // The largest exit code wins, so a communication failure (2) after a refusal (1) is what
      // lineDown sees.
      rc = std::max(rc, ExitFor(result));
    } else {
      ++written;
    }
  };
  // A line that stopped answering ends the restore: each further value would
  // cost five time-outs before failing the same way.
  auto lineDown = [&] { return rc == kExitCommFailure; };
  for (size_t first = 0; first < changes.size() && !Interrupted() && !lineDown();) {
    const Entry& start = *changes[first];
    size_t end = first + 1;
    // A run starts only at a block-writable value and grows while each change is the next element
    // of the same file. For example, changes N7:3, N7:4, N7:5 and N7:9 give a block of three and a
    // single write for N7:9.
    if (BlockWritable(start.item)) {
      const size_t limit = static_cast<size_t>(std::max(1, LargestBlock(session.driver, start.item)));
      while (end < changes.size() && end - first < limit &&
             Follows(changes[end]->item, changes[end - 1]->item))
        ++end;
    }
    if (end - first == 1) {
      writeOne(start);
    } else {
      std::vector<Value> values;
      for (size_t k = first; k < end; ++k) values.push_back(changes[k]->wanted);
      const int32_t result = WriteBlock(*session.conn, start.item, values);
      if (result == QEL_OK) {
        written += values.size();
      } else if (result == QEL_REFUSED) {
        // The driver's refusal of the block says nothing about which value it refused, so each is
        // tried alone and reports its own result.
        for (size_t k = first; k < end && !Interrupted() && !lineDown(); ++k) writeOne(*changes[k]);
      } else {
        // Any other block failure counts none of the run as written, and a communication failure
        // ends the loop through lineDown.
        Fail("restore: writing " + start.item.input + " and the " + std::to_string(values.size() - 1) +
             " after it: " + ResultText(result));
        rc = ExitFor(result);
      }
    }
    first = end;
  }
  std::cout << written << " values written";
  if (written < changes.size()) std::cout << ", " << changes.size() - written << " not";
  std::cout << '\n';
  return rc;
}

}  // namespace qelhost
