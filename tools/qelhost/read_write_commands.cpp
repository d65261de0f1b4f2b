#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "items.h"
#include "session.h"

namespace qelhost {

using namespace hostkit;

int RunRead(const Options& options) {
  // The address and the block are checked before anything is opened.
  Session session;
  if (int rc = LoadDriver(options, session.driver); rc != kExitOk) return rc;
  Item item;
  if (int rc = PrepareItem(options, session.driver, options.addresses.at(0), item); rc != kExitOk) return rc;
  const ValueKind kind = KindOf(item);
  const int count = options.count;
  if (count > 1 && kind == ValueKind::Bit) {
    Fail("--count reads blocks of words or floats; a bit address reads one bit");
    return kExitUsage;
  }
  if (count > 1 && kind != ValueKind::String) {
    if (int rc = CheckBlockFor(session.driver, item, count, "read"); rc != kExitOk) return rc;
  }
  if (int rc = Connect(options, session); rc != kExitOk) return rc;
  std::vector<Record> records;
  int32_t result = QEL_OK;

  if (count == 1 || kind == ValueKind::String) {
    // One element at a time: strings have no block reads.
    for (int i = 0; i < count && result == QEL_OK; ++i) {
      if ((item.address.location & 0xFFFu) + static_cast<uint32_t>(i) > 999) break;
      ItemAddress address = item.address;
      address.location += static_cast<uint32_t>(i);
      Value value;
      result = ReadOne(*session.conn, item, address, value);
      if (result == QEL_OK) records.push_back(ItemRecord(item, i, value));
    }
  } else {
    const size_t width = kind == ValueKind::Float ? 4 : 2;
    std::vector<uint32_t> buffer((static_cast<size_t>(count) * width + 16) / 4 + 1, 0);
    result = session.conn->Transfer(QEL_OP_READ_BLOCK, item.address, item.dataType, count, buffer.data());
    if (result == QEL_OK) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
      for (int i = 0; i < count; ++i) {
        Value value;
        value.kind = kind;
        if (kind == ValueKind::Float)
          std::memcpy(&value.real, bytes + 4 * i, 4);
        else
          std::memcpy(&value.word, bytes + 2 * i, 2);
        records.push_back(ItemRecord(item, i, value));
      }
    }
  }
  if (result != QEL_OK) {
    if (!records.empty()) PrintRecords(std::cout, options.format(), records);
    Fail("read " + item.input + ": " + ResultText(result));
    return ExitFor(result);
  }
  PrintRecords(std::cout, options.format(), records);
  return kExitOk;
}

int RunWrite(const Options& options) {
  Session session;
  // Values are checked before anything is opened.
  Item item;
  if (int rc = LoadDriver(options, session.driver); rc != kExitOk) return rc;
  if (int rc = PrepareItem(options, session.driver, options.addresses.at(0), item); rc != kExitOk) return rc;
  const ValueKind kind = KindOf(item);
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
    const size_t width = kind == ValueKind::Float ? 4 : 2;
    std::vector<uint32_t> buffer((values.size() * width + 3) / 4 + 1, 0);
    auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
    for (size_t i = 0; i < values.size(); ++i) {
      if (kind == ValueKind::Float)
        std::memcpy(bytes + 4 * i, &values[i].real, 4);
      else
        std::memcpy(bytes + 2 * i, &values[i].word, 2);
    }
    result = session.conn->Transfer(QEL_OP_WRITE_BLOCK, item.address, item.dataType,
                                    static_cast<int32_t>(values.size()), buffer.data());
  }
  if (result != QEL_OK) {
    const char letter = static_cast<char>(item.address.fileType);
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
  for (size_t i = 0; i < values.size(); ++i) {
    Record record = ItemRecord(item, static_cast<int>(i), values[i]);
    record.push_back(Text("status", "written"));
    if (options.verify) {
      ItemAddress address = item.address;
      address.location += static_cast<uint32_t>(i);
      Value back;
      const int32_t readResult = ReadOne(*session.conn, item, address, back);
      if (readResult != QEL_OK) {
        record.push_back(Text("readBack", "failed: " + ResultText(readResult)));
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

}  // namespace qelhost
