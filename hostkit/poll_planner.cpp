/*
 * Plans a poll round. Items that block reads can carry are grouped by station, file type, file,
 * sub-element and data type; within each group the sorted elements are split into runs by dynamic
 * programming so that the estimated line time of the blocks is least, within the one-byte size
 * field and the driver's block check. Other items become single reads. Every cost comes from
 * TransactionSeconds through ShapeOf. OptimumRoundSeconds works out a round's least cost by a
 * backward recurrence without building a plan, and FormatPlan renders a plan with the time of each
 * transaction and a comparison with reading each item alone.
 */
#include "hostkit/poll_planner.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <tuple>

namespace hostkit {
namespace {

// The byte size of a read request is one byte: a block must not ask for more,
// whatever the block check allows.
constexpr int32_t kMaxDataBytes = 255;
// Every string read is costed at this many data bytes.
constexpr int32_t kStringDataBytes = 84;
constexpr int32_t kFloat = QEL_TYPE_FLOAT;
// Data type used in the key and in the blocks of word and bit groups, distinct from kFloat.
constexpr int32_t kWord = 0;

// The location packs the element in bits 0 to 11, the file in 12 to 23 and the sub-element from 24
// up: file 7, element 10, sub-element 2 is 0x0200700A.
uint32_t ElementOf(const ItemAddress& a) { return a.location & 0xFFF; }
uint32_t FileOf(const ItemAddress& a) { return (a.location >> 12) & 0xFFF; }
uint32_t SubElementOf(const ItemAddress& a) { return a.location >> 24; }

bool IsThreeWordFile(int32_t fileType) { return fileType == 'T' || fileType == 'C' || fileType == 'R'; }

bool IsWordFile(int32_t fileType) {
  return fileType == 'N' || fileType == 'B' || fileType == 'S' || fileType == 'I' || fileType == 'O' ||
         IsThreeWordFile(fileType);
}

// Items that blocks can carry share a file and, for timers, counters and
// controls, a sub-element; a bit of those is a bit of the control word.
struct GroupKey {
  int32_t station;
  int32_t fileType;
  uint32_t file;
  uint32_t subElement;
  int32_t dataType;
  // Orders keys field by field in declaration order, for use as a map key.
  auto operator<=>(const GroupKey&) const = default;
};

// Strings and kinds other than word, bit and float are refused and become single reads. A bit
// takes sub-element 0, so in a word file it falls into the same group as the words and can be
// served by the same block.
bool Groupable(const PollItem& item, GroupKey& key) {
  const ItemKind kind = KindOf(item);
  if (kind != ItemKind::Word && kind != ItemKind::Bit && kind != ItemKind::Float) return false;
  const ItemAddress& a = item.address;
  key.station = a.station;
  key.fileType = a.fileType;
  key.file = FileOf(a);
  key.subElement = kind == ItemKind::Bit ? 0 : SubElementOf(a);
  key.dataType = kind == ItemKind::Float ? kFloat : kWord;
  return true;
}

// Rebuilds the location from the key with no bit, 32 bits wide for float groups and 16 otherwise.
ItemAddress BlockStart(const GroupKey& key, uint32_t element) {
  ItemAddress a{};
  a.station = key.station;
  a.fileType = key.fileType;
  a.location = element | key.file << 12 | key.subElement << 24;
  a.bit = QEL_NO_BIT;
  a.elementWidth = key.dataType == kFloat ? 32 : 16;
  return a;
}

// Costed through ShapeOf in the same way as the blocks PlanPoll builds.
double BlockSeconds(const GroupKey& key, uint32_t element, int32_t count, const LineModel& line) {
  Transaction t;
  t.start = BlockStart(key, element);
  t.dataType = key.dataType;
  t.count = count;
  return TransactionSeconds(ShapeOf(t), line);
}

// Items of one group, by element.
struct Group {
  std::vector<uint32_t> elements;            // distinct, ascending
  std::vector<std::vector<size_t>> members;  // items at each element
};

// The nested maps put groups and elements in ascending order; items at the same element share one
// entry in input order, and refused items go to `singles` in input order.
std::map<GroupKey, Group> GroupItems(const std::vector<PollItem>& items, std::vector<size_t>& singles) {
  std::map<GroupKey, std::map<uint32_t, std::vector<size_t>>> byElement;
  for (size_t i = 0; i < items.size(); ++i) {
    GroupKey key{};
    if (Groupable(items[i], key))
      byElement[key][ElementOf(items[i].address)].push_back(i);
    else
      singles.push_back(i);
  }
  std::map<GroupKey, Group> groups;
  for (auto& [key, elements] : byElement) {
    Group& g = groups[key];
    for (auto& [element, members] : elements) {
      g.elements.push_back(element);
      g.members.push_back(std::move(members));
    }
  }
  return groups;
}

Transaction SingleOf(const PollItem& item, size_t index, const LineModel& line) {
  Transaction t;
  t.form = Transaction::Form::Single;
  t.start = item.address;
  t.dataType = item.dataType;
  t.count = 1;
  t.items = {index};
  t.seconds = TransactionSeconds(ShapeOf(t), line);
  return t;
}

// For example 0.0123 seconds gives "12.3 ms".
std::string Milliseconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000.0);
  return text;
}

const char* SubElementName(int32_t fileType, uint32_t subElement) {
  if (subElement == 1) return fileType == 'R' ? ".LEN" : ".PRE";
  if (subElement == 2) return fileType == 'R' ? ".POS" : ".ACC";
  return "";
}

}  // namespace

// The order of tests matters: a string item is a string whatever its address, a float needs a
// 32-bit F element with no bit, a bit needs a 16-bit word file and a bit from 0 to 15, and a
// word-file item with a bit but not the bit data type is Other.
ItemKind KindOf(const PollItem& item) {
  const ItemAddress& a = item.address;
  if (item.dataType == QEL_TYPE_STRING) return ItemKind::String;
  if (a.fileType == 'F' && a.elementWidth == 32 && a.bit == QEL_NO_BIT) return ItemKind::Float;
  if (!IsWordFile(a.fileType) || a.elementWidth != 16) return ItemKind::Other;
  if (item.dataType == QEL_TYPE_BIT) {
    if (a.bit < 0 || a.bit > 15) return ItemKind::Other;
    return ItemKind::Bit;
  }
  return a.bit == QEL_NO_BIT ? ItemKind::Word : ItemKind::Other;
}

// Two-digit station, file letter, three-digit file and element, and for timers, counters and
// controls a two-digit sub-element, each reduced by modulo to fit: station 1 with N7:10 gives
// "01N007010", T4:2 sub-element 1 gives "01T00400201".
std::string DriverAddressText(const ItemAddress& a) {
  char text[24];
  const unsigned station = static_cast<unsigned>(a.station) % 100;
  const char letter = static_cast<char>(a.fileType);
  if (IsThreeWordFile(a.fileType))
    std::snprintf(text, sizeof text, "%02u%c%03u%03u%02u", station, letter, FileOf(a) % 1000,
                  ElementOf(a) % 1000, SubElementOf(a) % 100);
  else
    std::snprintf(text, sizeof text, "%02u%c%03u%03u", station, letter, FileOf(a) % 1000,
                  ElementOf(a) % 1000);
  return text;
}

// A block of more than one timer, counter or control reads all three words of each, six bytes
// apiece (five timers take 30), while a count of one reads only the addressed word; floats take
// four bytes each, other words two.
int32_t BlockDataBytes(int32_t fileType, int32_t dataType, int32_t count) {
  if (dataType == QEL_TYPE_STRING) return kStringDataBytes;
  if (fileType == 'F') return 4 * count;
  if (IsThreeWordFile(fileType) && count > 1) return 6 * count;
  return 2 * count;
}

// A single read keeps its sub-element only for a non-bit, non-string item of a T, C or R file, and
// its data bytes are the string size, 4 for a 32-bit element or 2 otherwise; other transactions
// are sized by BlockDataBytes.
ReadShape ShapeOf(const Transaction& t) {
  ReadShape shape;
  shape.station = t.start.station;
  shape.fileType = t.start.fileType;
  shape.fileNumber = FileOf(t.start);
  shape.element = ElementOf(t.start);
  shape.subElement = SubElementOf(t.start);
  if (t.form == Transaction::Form::Single) {
    // A bit of a timer, counter or control is read from its control word.
    if (t.dataType == QEL_TYPE_BIT) shape.subElement = 0;
    if (t.dataType == QEL_TYPE_STRING) {
      shape.stringRequest = true;
      shape.subElement = 0;
    }
    if (t.start.fileType != 'T' && t.start.fileType != 'C' && t.start.fileType != 'R') shape.subElement = 0;
    shape.dataBytes = t.dataType == QEL_TYPE_STRING ? kStringDataBytes : t.start.elementWidth == 32 ? 4 : 2;
    return shape;
  }
  shape.dataBytes = BlockDataBytes(t.start.fileType, t.dataType, t.count);
  return shape;
}

Plan PlanPoll(const std::vector<PollItem>& items, const LineModel& line, const BlockCheck& check) {
  Plan plan;
  std::vector<size_t> singles;
  const auto groups = GroupItems(items, singles);

  for (const auto& [key, g] : groups) {
    const size_t m = g.elements.size();
    // Longest block allowed from each element: the driver's check for every
    // count up to the first it refuses, and the one-byte size field.
    std::vector<int32_t> longest(m, 1);
    // Counts are only tried up to the next item's element, and the first refusal stops the search,
    // so longer counts are never put to the check. Without a check `longest` stays 1 everywhere.
    // For N file elements 0, 5 and 200, a block from 0 may reach 5 (12 bytes) but not 200 (402
    // bytes).
    for (size_t i = 0; i < m; ++i) {
      for (size_t j = i + 1; j < m; ++j) {
        const int32_t count = static_cast<int32_t>(g.elements[j] - g.elements[i] + 1);
        if (BlockDataBytes(key.fileType, key.dataType, count) > kMaxDataBytes) break;
        if (!check || !check(BlockStart(key, g.elements[i]), key.dataType, count)) break;
        longest[i] = count;
      }
    }
    // best[j]: cheapest cover of the first j elements; cut[j]: where its last
    // block starts. Blocks run from one item's element to another's, and a
    // cheapest cover never needs two blocks over the same item, so the
    // partitions of the sorted elements into runs are all the plans there are.
    std::vector<double> best(m + 1, std::numeric_limits<double>::infinity());
    std::vector<size_t> cut(m + 1, 0);
    best[0] = 0;
    // For each last element j, starts are tried from j downward, and a count above longest[i] is
    // skipped. Only a strictly cheaper cost replaces the best, so on a tie the later start, the
    // shorter last block, is kept.
    for (size_t j = 0; j < m; ++j) {
      for (size_t i = j + 1; i-- > 0;) {
        const int32_t count = static_cast<int32_t>(g.elements[j] - g.elements[i] + 1);
        // A span of 128 elements would already take 256 bytes.
        if (2 * count > kMaxDataBytes) break;  // every element takes two bytes or more
        if (count > longest[i]) continue;
        const double cost = best[i] + BlockSeconds(key, g.elements[i], count, line);
        if (cost < best[j + 1]) {
          best[j + 1] = cost;
          cut[j + 1] = i;
        }
      }
    }
    std::vector<Transaction> blocks;
    // Follows the cuts back from the last element, so blocks come out last first and are reversed
    // when added to the plan.
    for (size_t j = m; j > 0; j = cut[j]) {
      const size_t i = cut[j];
      Transaction t;
      t.start = BlockStart(key, g.elements[i]);
      t.dataType = key.dataType;
      t.count = static_cast<int32_t>(g.elements[j - 1] - g.elements[i] + 1);
      // Elements between items are read as part of the block but have no items attached.
      for (size_t k = i; k < j; ++k) t.items.insert(t.items.end(), g.members[k].begin(), g.members[k].end());
      t.seconds = TransactionSeconds(ShapeOf(t), line);
      blocks.push_back(std::move(t));
    }
    plan.transactions.insert(plan.transactions.end(), blocks.rbegin(), blocks.rend());
  }
  // Single reads follow all blocks, in item order.
  for (size_t index : singles) plan.transactions.push_back(SingleOf(items[index], index, line));

  for (const auto& t : plan.transactions) plan.roundSeconds += t.seconds;
  // The comparison reads each groupable item as a block of one and every other item as its single
  // read.
  for (size_t i = 0; i < items.size(); ++i) {
    GroupKey key{};
    if (Groupable(items[i], key))
      plan.oneByOneSeconds += BlockSeconds(key, ElementOf(items[i].address), 1, line);
    else
      plan.oneByOneSeconds += SingleOf(items[i], i, line).seconds;
  }
  return plan;
}

// cost[i] is the least cost of elements i to the end. Unlike PlanPoll, a block of one is always
// allowed, each longer count is put to the check on its own without stopping at a refusal, and
// with no check only blocks of one are used.
double OptimumRoundSeconds(const std::vector<PollItem>& items, const LineModel& line,
                           const BlockCheck& check) {
  std::vector<size_t> singles;
  const auto groups = GroupItems(items, singles);
  double total = 0;
  for (size_t index : singles) total += SingleOf(items[index], index, line).seconds;

  for (const auto& [key, g] : groups) {
    const size_t m = g.elements.size();
    // cost[i]: the cheapest way to read elements i.. of the group, trying
    // every block that starts at element i and that the check allows.
    std::vector<double> cost(m + 1, 0.0);
    for (size_t i = m; i-- > 0;) {
      double cheapest = std::numeric_limits<double>::infinity();
      for (size_t j = i; j < m; ++j) {
        const int32_t count = static_cast<int32_t>(g.elements[j] - g.elements[i] + 1);
        const bool allowed =
            count == 1 || (BlockDataBytes(key.fileType, key.dataType, count) <= kMaxDataBytes && check &&
                           check(BlockStart(key, g.elements[i]), key.dataType, count));
        if (!allowed) continue;
        cheapest = std::min(cheapest, BlockSeconds(key, g.elements[i], count, line) + cost[j + 1]);
      }
      cost[i] = cheapest;
    }
    total += cost[0];
  }
  return total;
}

// For example "N7:0-9" for ten words, or "T4:2.ACC" for sub-element 2 of a timer.
std::string BlockName(const ItemAddress& start, int32_t count) {
  std::string name(1, static_cast<char>(start.fileType));
  name += std::to_string(FileOf(start)) + ":" + std::to_string(ElementOf(start));
  if (count > 1) name += "-" + std::to_string(ElementOf(start) + static_cast<uint32_t>(count) - 1);
  if (IsThreeWordFile(start.fileType)) name += SubElementName(start.fileType, SubElementOf(start));
  return name;
}

std::string FormatPlan(const Plan& plan, const std::vector<PollItem>& items, const LineModel& line) {
  std::string out;
  char text[256];
  const char* parity = line.parity == 0 ? "no parity" : "parity";
  const char* stop = line.stopBits == 1 ? "1.5 stop bits" : line.stopBits == 2 ? "2 stop bits" : "1 stop bit";
  std::snprintf(text, sizeof text,
                "Plan for %u items: %u transactions at %u baud (%u data bits, %s, %s, %s), %s overhead per "
                "transaction\n",
                static_cast<unsigned>(items.size()), static_cast<unsigned>(plan.transactions.size()),
                line.baudRate, static_cast<unsigned>(line.dataBits), parity, stop, line.crc ? "CRC" : "BCC",
                Milliseconds(line.transactionOverheadSeconds).c_str());
  out += text;
  size_t number = 0;
  for (const auto& t : plan.transactions) {
    std::string what;
    if (t.form == Transaction::Form::Single) {
      what = t.dataType == QEL_TYPE_STRING ? "string" : "one value";
    } else {
      const char* unit = t.dataType == QEL_TYPE_FLOAT ? "float"
                         : t.start.fileType == 'T'    ? "timer"
                         : t.start.fileType == 'C'    ? "counter"
                         : t.start.fileType == 'R'    ? "control"
                                                      : "word";
      what = std::to_string(t.count) + " " + unit + (t.count == 1 ? "" : "s");
    }
    std::string names;
    for (size_t k = 0; k < t.items.size(); ++k) {
      const PollItem& item = items[t.items[k]];
      // Unnamed items are shown by their own address.
      const std::string name = item.name.empty() ? BlockName(item.address, 1) : item.name;
      if (!names.empty()) names += " ";
      // Names stop before the list would pass 48 characters, and the rest, this one included, are
      // counted: ten items cut at the seventh give "(+4 more)".
      if (names.size() + name.size() > 48) {
        names += "(+" + std::to_string(t.items.size() - k) + " more)";
        break;
      }
      names += name;
    }
    const std::string block = BlockName(t.start, t.count);
    std::snprintf(text, sizeof text, "%4u  %-16s %-10s %-56s %9s\n", static_cast<unsigned>(++number),
                  block.c_str(), what.c_str(), names.c_str(), Milliseconds(t.seconds).c_str());
    out += text;
  }
  // With no transactions the round takes no time and the ratio is shown as 0 rather than dividing
  // by zero.
  const double ratio = plan.roundSeconds > 0 ? plan.oneByOneSeconds / plan.roundSeconds : 0.0;
  std::snprintf(text, sizeof text,
                "Estimated round: %s in %u transactions; one by one: %s in %u transactions (%.1f times as "
                "long)\n",
                Milliseconds(plan.roundSeconds).c_str(), static_cast<unsigned>(plan.transactions.size()),
                Milliseconds(plan.oneByOneSeconds).c_str(), static_cast<unsigned>(items.size()), ratio);
  out += text;
  return out;
}

}  // namespace hostkit
