/*
 * Holds the item helpers shared by the commands. TranslateItem turns a typed address into driver
 * text and a data type, and PrepareItem then has the driver parse that text into an ItemAddress.
 * That order is required because the parse needs the translation. ReadOne, WriteOne and WriteBlock
 * move values through Connection::Transfer in buffers laid out by the item's ValueKind.
 * LargestBlock and CheckBlockFor ask the driver which block sizes it takes, and the record
 * builders, the inf/nan marking and ResultText shape what is printed.
 */
#include "items.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "line_report.h"
#include "session.h"

namespace qelhost {

using namespace hostkit;

ValueKind KindOf(const Item& item) { return hostkit::KindOf(item.address, item.dataType); }

int TranslateItem(const Options& options, const std::string& input, Item& item) {
  item.input = input;
  std::string error;
  if (!TranslateAddress(input, options.station, item.text, error)) {
    Fail(error);
    return kExitUsage;
  }
  item.dataType = item.text.dataType;
  // --type overrides the data type the translation chose, for every item of the command.
  if (!options.type.empty()) ParseDataType(options.type, item.dataType);
  return kExitOk;
}

int PrepareItem(const Options& options, const Driver& driver, const std::string& input, Item& item) {
  if (int rc = TranslateItem(options, input, item); rc != kExitOk) return rc;
  const int32_t result = driver.Parse(item.text.driverText, item.dataType, item.address);
  if (result != QEL_OK) {
    Fail("the driver refused the address '" + input + "' (driver text " + item.text.driverText + ", " +
         DataTypeName(item.dataType) + ") (result " + std::to_string(result) + ")");
    // A refusal that ExitFor would map to success still returns kExitRefused, so a caller never
    // proceeds with an unparsed address.
    return ExitFor(result) == kExitOk ? kExitRefused : ExitFor(result);
  }
  return kExitOk;
}

int32_t ReadOne(Connection& conn, const Item& item, const ItemAddress& address, Value& value) {
  value.kind = KindOf(item);
  int32_t result;
  switch (value.kind) {
    case ValueKind::Word:
    case ValueKind::Bit: {
      uint16_t slots[2] = {0, 0};
      // A word or bit comes back in the second of two 16-bit slots, matching the layout WriteOne
      // sends.
      result = conn.Transfer(QEL_OP_READ_VALUE, address, item.dataType, 1, slots);
      value.word = slots[1];
      break;
    }
    case ValueKind::Float: {
      uint32_t slots[2] = {0, 0};
      result = conn.Transfer(QEL_OP_READ_VALUE, address, item.dataType, 1, slots);
      // A float is taken from the start of the two 32-bit slots.
      std::memcpy(&value.real, slots, sizeof value.real);
      break;
    }
    case ValueKind::String:
    default: {
      char text[256] = {};
      result = conn.Transfer(QEL_OP_READ_VALUE, address, item.dataType, 1, text);
      // strnlen stops at 255 characters, so text the transfer left without a terminator is still
      // cut inside the buffer.
      value.text.assign(text, strnlen(text, sizeof text - 1));
      break;
    }
  }
  return result;
}

int32_t WriteBlock(Connection& conn, const Item& item, const std::vector<Value>& values) {
  const bool floats = KindOf(item) == ValueKind::Float;
  const size_t width = floats ? 4 : 2;
  // The values are packed with no leading slot, rounded up to whole 32-bit units plus one spare.
  // For example, 3 words take 6 bytes, which becomes (6+3)/4+1 = 3 units; 5 floats take 20 bytes,
  // which becomes 6 units.
  std::vector<uint32_t> buffer((values.size() * width + 3) / 4 + 1, 0);
  auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
  for (size_t i = 0; i < values.size(); ++i) {
    if (floats)
      std::memcpy(bytes + 4 * i, &values[i].real, 4);
    else
      std::memcpy(bytes + 2 * i, &values[i].word, 2);
  }
  return conn.Transfer(QEL_OP_WRITE_BLOCK, item.address, item.dataType, static_cast<int32_t>(values.size()),
                       buffer.data());
}

Record ItemRecord(const Item& item, int offset, const Value& value) {
  ItemAddress shifted = item.address;
  // The offset is added to the location's element bits. At offset 2 from element 10, the driver
  // text gets "012" at positions 6 to 8 when the text is at least 9 characters long.
  shifted.location += static_cast<uint32_t>(offset);
  std::string text = item.text.driverText;
  if (offset != 0) {
    // The element's own driver text: elements sit at positions 6 to 8.
    char element[8];
    std::snprintf(element, sizeof element, "%03u", shifted.location & 0xFFFu);
    if (text.size() >= 9) text.replace(6, 3, element);
  }
  return {Text("address", DisplayName(item.address, offset)), Text("driverText", text),
          Text("type", DataTypeName(item.dataType)),
          ValueField("value", value, static_cast<char>(item.address.fileType))};
}

bool WholeThreeWordElement(const Item& item) {
  const char letter = static_cast<char>(item.address.fileType);
  // A '.' or '/' in the typed address means a sub-element or bit was named, as in T4:1.ACC, so
  // only the bare element counts.
  return KindOf(item) == ValueKind::Word && (letter == 'T' || letter == 'C' || letter == 'R') &&
         item.input.find_first_of("./") == std::string::npos && (item.address.location >> 24) == 0;
}

// Binary search keeps takes(low) true and the answer no more than high, which relies on the driver
// taking every size below one it takes. Rounding mid up ends the loop. For a driver that takes
// 120, the search with upTo 1000 tries 501, 251, 126, 63, 94, 110, 118, 122, 120 and 121 and
// returns 120.
int LargestBlock(const Driver& driver, const Item& item, int upTo) {
  auto takes = [&](int n) {
    ItemAddress checked{};
    return driver.CheckBlock(item.text.driverText, item.dataType, n, checked) == QEL_OK;
  };
  if (!takes(1)) return 0;
  int low = 1, high = upTo;  // takes(low) holds; find the largest
  while (low < high) {
    const int mid = low + (high - low + 1) / 2;
    if (takes(mid))
      low = mid;
    else
      high = mid - 1;
  }
  return low;
}

int CheckBlockFor(const Driver& driver, const Item& item, int count, const char* what) {
  ItemAddress checked{};
  const int32_t result = driver.CheckBlock(item.text.driverText, item.dataType, count, checked);
  if (result != QEL_OK) {
    // The driver's own limit, asked of it rather than remembered here.
    const int largest = LargestBlock(driver, item, count);
    Fail(std::string("the driver refuses to ") + what + " a block of " + std::to_string(count) +
         " elements at " + item.input + " (result " + std::to_string(result) + "): " +
         (largest > 0 ? "it takes at most " + std::to_string(largest) + " elements there"
                      : std::string("it takes no block there (a block cannot start at a bit)")));
    return kExitRefused;
  }
  return kExitOk;
}

int32_t WriteOne(Connection& conn, const Item& item, const Value& value) {
  switch (value.kind) {
    case ValueKind::Word:
    case ValueKind::Bit: {
      // The value goes in the second 16-bit slot with the first left zero, as ReadOne reads it
      // back.
      uint16_t slots[2] = {0, value.word};
      return conn.Transfer(QEL_OP_WRITE_VALUE, item.address, item.dataType, 1, slots);
    }
    case ValueKind::Float: {
      uint32_t slots[2] = {0, 0};
      std::memcpy(slots, &value.real, sizeof value.real);
      return conn.Transfer(QEL_OP_WRITE_VALUE, item.address, item.dataType, 1, slots);
    }
    case ValueKind::String:
    default: {
      // At most 80 bytes are copied into a zeroed 96-byte buffer, so longer text is cut and the
      // buffer always ends in zeros.
      char text[96] = {};
      std::memcpy(text, value.text.data(), std::min<size_t>(value.text.size(), 80));
      return conn.Transfer(QEL_OP_WRITE_VALUE, item.address, item.dataType, 1, text);
    }
  }
}

Record AddressRecord(const Item& item, int32_t result) {
  const ItemAddress& a = item.address;
  // The location packs the element in bits 0-11, the file in bits 12-23 and the sub-element from
  // bit 24. For example, 0x01007005 gives element 5, file 7 and sub-element 1.
  const uint32_t element = a.location & 0xFFFu, file = (a.location >> 12) & 0xFFFu, sub = a.location >> 24;
  const char letter = static_cast<char>(a.fileType);
  const bool accepted = result == QEL_OK;
  Record r{Text("input", item.input), Text("driverText", item.text.driverText),
           Text("dataType", DataTypeName(item.dataType)),
           Number("result", accepted ? "0 (accepted)" : std::to_string(result) + " (refused)",
                  std::to_string(result))};
  // A refused address shows only the input, driver text, data type and result.
  if (!accepted) return r;
  r.push_back(Text("name", DisplayName(a)));
  r.push_back(Number("station", a.station));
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

namespace {
const char kMark[] = "-0\x1f";  // a digit after the dash: the parser takes it as a value
}

// Only arguments of four or more characters that start with '-' and then inf or nan, in any case,
// get the mark. The text after the dash keeps its case, and "-5" or "-10" pass unchanged.
std::string MarkNegativeWord(const std::string& arg) {
  if (arg.size() < 4 || arg[0] != '-') return arg;
  std::string rest;
  for (char c : arg.substr(1)) rest += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (rest.rfind("inf", 0) == 0 || rest.rfind("nan", 0) == 0) return kMark + arg.substr(1);
  return arg;
}

std::string UnmarkValue(const std::string& value) {
  const std::string mark = kMark;
  // Strips the mark and puts back the dash, so a marked "inf" returns as "-inf".
  return value.rfind(mark, 0) == 0 ? "-" + value.substr(mark.size()) : value;
}

std::string ResultText(int result) {
  // With the frame monitor on, the line names the failure.
  if (std::string named = NamedFromLine(result); !named.empty()) return named;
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

}  // namespace qelhost
