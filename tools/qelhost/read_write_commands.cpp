/*
 * Implements the read and write commands. Both load the driver and check every address, block and
 * value before connecting, so bad input exits with a usage code without touching the line. RunRead
 * passes each item to ReadAddress. ReadAddress picks one of three ways to read: the three words of
 * whole timer, counter or control elements; element by element for single reads and strings; or
 * one block transfer. RunWrite writes one value or a block, then can read each element back to
 * verify it. The exit code is the highest one any item produced.
 */
#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "hostkit/poll_planner.h"
#include "items.h"
#include "platform.h"
#include "session.h"

namespace qelhost {

using namespace hostkit;

// The rows of one address of `read`: one per element, or for a whole timer,
// counter or control element (T4:1, no .ACC or /DN) its three words.

int32_t ReadAddress(Session& session, const Item& item, int count, WordFormat format,
                    std::vector<Record>& records) {
  const ValueKind kind = KindOf(item);
  const char letter = static_cast<char>(item.address.fileType);
  // The driver text as typed is used only for the item's own location; other elements get text
  // derived from their address.
  auto row = [&](const ItemAddress& address, const Value& value) {
    // The driver's text as typed for the item itself (it may name a bit).
    const std::string text =
        address.location == item.address.location ? item.text.driverText : DriverAddressText(address);
    return Record{Text("address", DisplayName(address)), Text("driverText", text),
                  Text("type", DataTypeName(item.dataType)), ValueField("value", value, letter, format)};
  };
  const bool wholeElement = WholeThreeWordElement(item);
  int32_t result = QEL_OK;
  if (wholeElement) {
    // Each of the three words as a block over the elements; a block the
    // driver or controller refuses (one ending at the file's last element
    // reads past it) is read word by word.
    std::vector<std::vector<uint16_t>> words(3, std::vector<uint16_t>(static_cast<size_t>(count), 0));
    for (uint32_t sub = 0; sub < 3 && result == QEL_OK; ++sub) {
      ItemAddress start = item.address;
      // The sub-element number goes in the location's top byte and the lower 24 bits are kept. For
      // example, sub 2 on location 0x000005 gives 0x02000005.
      start.location = (start.location & 0x00FFFFFFu) | (sub << 24);
      std::vector<uint16_t> buffer(static_cast<size_t>(count) * 3 + 8, 0);
      ItemAddress checked{};
      // A block is tried only when count exceeds 1 and the driver's CheckBlock accepts it.
      // Otherwise the result is set to QEL_REFUSED, which sends that word to the per-element loop.
      const bool block = count > 1 && session.driver.CheckBlock(DriverAddressText(start), item.dataType,
                                                                count, checked) == QEL_OK;
      result = block ? session.conn->Transfer(QEL_OP_READ_BLOCK, start, item.dataType, count, buffer.data())
                     : QEL_REFUSED;
      if (result == QEL_OK) {
        for (int i = 0; i < count; ++i) words[sub][static_cast<size_t>(i)] = buffer[static_cast<size_t>(i)];
        continue;
      }
      // The result is reset so the per-element loop runs. A failure there ends both loops, and
      // nothing is returned for this item.
      result = QEL_OK;
      for (int i = 0; i < count && result == QEL_OK && !Interrupted(); ++i) {
        ItemAddress one = start;
        one.location += static_cast<uint32_t>(i);
        Value value;
        result = ReadOne(*session.conn, item, one, value);
        words[sub][static_cast<size_t>(i)] = value.word;
      }
    }
    if (result != QEL_OK) return result;
    // Rows are grouped by element: with count 2 the order is element 0 words 0, 1, 2, then element
    // 1 words 0, 1, 2.
    for (int i = 0; i < count; ++i)
      for (uint32_t sub = 0; sub < 3; ++sub) {
        ItemAddress address = item.address;
        // The element offset is added to the low 24 bits before the sub-element is put back in the
        // top byte.
        address.location = ((address.location & 0x00FFFFFFu) + static_cast<uint32_t>(i)) | (sub << 24);
        Value value;
        value.word = words[sub][static_cast<size_t>(i)];
        records.push_back(row(address, value));
      }
    return QEL_OK;
  }
  if (count == 1 || kind == ValueKind::String) {
    // One element at a time: strings have no block reads.
    for (int i = 0; i < count && result == QEL_OK && !Interrupted(); ++i) {
      // Reading stops after element 999 of the low 12 bits: starting at 998 with count 5 reads
      // only 998 and 999.
      if ((item.address.location & 0xFFFu) + static_cast<uint32_t>(i) > 999) break;
      ItemAddress address = item.address;
      address.location += static_cast<uint32_t>(i);
      Value value;
      result = ReadOne(*session.conn, item, address, value);
      if (result == QEL_OK) records.push_back(row(address, value));
    }
    return result;
  }
  // Floats take 4 bytes and words 2. The buffer is counted in 32-bit units with spare room: 10
  // floats give (40+16)/4+1 = 15 units, or 60 bytes.
  const size_t width = kind == ValueKind::Float ? 4 : 2;
  std::vector<uint32_t> buffer((static_cast<size_t>(count) * width + 16) / 4 + 1, 0);
  result = session.conn->Transfer(QEL_OP_READ_BLOCK, item.address, item.dataType, count, buffer.data());
  if (result != QEL_OK) return result;
  // The values sit packed in the buffer and are copied out at offset 4·i or 2·i, so no misaligned
  // reads are made.
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
  for (int i = 0; i < count; ++i) {
    Value value;
    value.kind = kind;
    if (kind == ValueKind::Float)
      std::memcpy(&value.real, bytes + 4 * i, 4);
    else
      std::memcpy(&value.word, bytes + 2 * i, 2);
    ItemAddress address = item.address;
    address.location += static_cast<uint32_t>(i);
    records.push_back(row(address, value));
  }
  return QEL_OK;
}

int RunRead(const Options& options) {
  // The addresses and the blocks are checked before anything is opened.
  WordFormat format = WordFormat::Decimal;
  ParseWordFormat(options.wordFormat, format);
  Session session;
  if (int rc = LoadDriver(options, session.driver); rc != kExitOk) return rc;
  std::vector<Item> items(options.addresses.size());
  for (size_t k = 0; k < items.size(); ++k) {
    Item& item = items[k];
    if (int rc = PrepareItem(options, session.driver, options.addresses[k], item); rc != kExitOk) return rc;
    const ValueKind kind = KindOf(item);
    // A bit address can't take --count; whole three-word elements and strings skip the block check
    // because ReadAddress reads those another way.
    if (options.count > 1 && kind == ValueKind::Bit) {
      Fail("--count reads blocks of words or floats; a bit address (" + item.input + ") reads one bit");
      return kExitUsage;
    }
    const bool wholeElement = WholeThreeWordElement(item);
    if (options.count > 1 && kind != ValueKind::String && !wholeElement) {
      if (int rc = CheckBlockFor(session.driver, item, options.count, "read"); rc != kExitOk) return rc;
    }
  }
  if (int rc = Connect(options, session); rc != kExitOk) return rc;
  std::vector<Record> records;
  int rc = kExitOk;
  for (const Item& item : items) {
    if (Interrupted()) break;
    const int32_t result = ReadAddress(session, item, options.count, format, records);
    // A failed item is reported but doesn't stop the rest. The exit code keeps the highest ExitFor
    // value.
    if (result != QEL_OK) {
      Fail("read " + item.input + ": " + ResultText(result));
      rc = std::max(rc, ExitFor(result));
    }
  }
  // With no records, only JSON output prints its (empty) record list; the other formats print
  // nothing.
  if (!records.empty() || options.format() == Format::Json)
    PrintRecords(std::cout, options.format(), records);
  return rc;
}

int RunWrite(const Options& options) {
  Session session;
  // Values are checked before anything is opened.
  Item item;
  if (int rc = LoadDriver(options, session.driver); rc != kExitOk) return rc;
  // Only the first address is written; the values given make up the block starting there.
  if (int rc = PrepareItem(options, session.driver, options.addresses.at(0), item); rc != kExitOk) return rc;
  const ValueKind kind = KindOf(item);
  std::vector<Value> values;
  for (const auto& text : options.values) {
    Value value;
    std::string error;
    if (!ParseValue(UnmarkValue(text), kind, value, error, {options.unsignedWords, options.allowNonfinite})) {
      Fail("write " + item.input + ": " + error);
      return kExitUsage;
    }
    values.push_back(value);
  }
  // Several values form a block, so bits and strings are limited to one value.
  if (values.size() > 1 && (kind == ValueKind::Bit || kind == ValueKind::String)) {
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
    result = WriteBlock(*session.conn, item, values);
  }
  if (result != QEL_OK) {
    const char letter = static_cast<char>(item.address.fileType);
    // A refused block on a T, C, R or G file gets its own message, because the driver writes those
    // one element at a time.
    if (result == QEL_REFUSED && values.size() > 1 &&
        std::string_view("TCRG").find(letter) != std::string_view::npos)
      Fail(
          "write " + item.input +
          ": the driver refused the request (result 1): it writes timers, counters, controls and strings one "
          "element at a time");
    else
      Fail("write " + item.input + ": " + ResultText(result));
    return ExitFor(result);
  }
  std::vector<Record> records;
  int rc = kExitOk;
  bool differs = false, readBackFailed = false;
  for (size_t i = 0; i < values.size(); ++i) {
    Record record = ItemRecord(item, static_cast<int>(i), values[i]);
    record.push_back(Text("status", "written"));
    // Each element is read back at the item's address plus i. A failed read raises the exit code
    // to that read's ExitFor value; a different value raises it to at least kExitRefused.
    if (options.verify) {
      ItemAddress address = item.address;
      address.location += static_cast<uint32_t>(i);
      Value back;
      const int32_t readResult = ReadOne(*session.conn, item, address, back);
      if (readResult != QEL_OK) {
        record.push_back(Text("readBack", "failed: " + ResultText(readResult)));
        readBackFailed = true;
        rc = std::max(rc, ExitFor(readResult));
      } else {
        record.push_back(ValueField("readBack", back, static_cast<char>(item.address.fileType)));
        if (!SameValue(values[i], back)) {
          record.back().text += " (differs)";
          differs = true;
          rc = std::max(rc, static_cast<int>(kExitRefused));
        }
      }
    }
    records.push_back(record);
  }
  PrintRecords(std::cout, options.format(), records);
  if (readBackFailed)
    Fail("write " + item.input + ": written, but reading it back to verify failed (see readBack)");
  if (differs) Fail("write " + item.input + ": the value read back differs from the value written");
  return rc;
}

}  // namespace qelhost
