/*
 * Tests the planner that groups poll items into block reads, and the cost model it uses to price
 * each read. The cost checks trace the wire bytes of one read by hand. The planner checks cover
 * merging, the block limits, bits, timer sub-elements and items that must go one by one. Every
 * random round is checked three ways: it must cover every item exactly once, stay within its
 * limits, and cost what `OptimumRoundSeconds` returns. On small rounds that cost must also equal
 * the brute-force `ExhaustiveOptimum`, which only uses the grouping rules and the cost functions.
 */
#include "hostkit/poll_planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <tuple>

#include "poll_test_items.h"

namespace hostkit {
namespace {

using test::Bit;
using test::ElementOf;
using test::Item;
using test::LimitCheck;

// 8N1 at 19200 baud: ten bits a character, 1920 characters a second. No data
// byte taken for 0x10, so the byte counts come out whole.
LineModel Line(double overheadSeconds = 0.005) {
  // A dleShare of zero means no byte is counted twice for stuffing, so expected byte counts stay
  // whole numbers; the overhead is added once per transaction.
  LineModel line;
  line.dleShare = 0;
  line.transactionOverheadSeconds = overheadSeconds;
  return line;
}

// The three limits are taken in the order words, floats, timers, as in the random test below: 116
// words, 58 floats and 38 timers per block.
const BlockCheck kWide = LimitCheck(116, 58, 38);

std::vector<int32_t> Counts(const Plan& plan) {
  std::vector<int32_t> counts;
  for (const auto& t : plan.transactions) counts.push_back(t.count);
  return counts;
}

// Example: 16 + 5 for the request, 6 + 2 + 5 for the reply and 2 + 2 for the two acknowledgements
// gives 38 bytes.
TEST(PollCost, BytesOnTheWire) {
  LineModel line = Line();
  ReadShape word;
  word.station = 1;
  word.fileType = 'N';
  word.fileNumber = 7;
  word.element = 12;
  word.dataBytes = 2;
  // Request 16 + framing 5, reply 6 + 2 + framing 5, two acknowledgements.
  EXPECT_DOUBLE_EQ(ExpectedWireBytes(word, line), 38);
  // At 19200 baud and ten bits a character, 38 bytes take 38 / 1920 s, and the 5 ms overhead is
  // added on top.
  EXPECT_NEAR(TransactionSeconds(word, line), 38 / 1920.0 + 0.005, 1e-12);

  line.crc = true;
  // CRC makes each frame one byte longer than BCC, and there are two frames, so 38 becomes 40.
  EXPECT_DOUBLE_EQ(ExpectedWireBytes(word, line), 40);
  line.crc = false;

  // 0x10 in known fields goes out twice: the station in both frames, the
  // element number, the size byte.
  ReadShape stuffed = word;
  stuffed.station = 16;
  EXPECT_DOUBLE_EQ(ExpectedWireBytes(stuffed, line), 40);
  stuffed = word;
  stuffed.element = 16;
  stuffed.dataBytes = 16;
  // Sixteen data bytes instead of two add 14, and the element byte and the size byte (both 0x10)
  // are each doubled, adding 2 more.
  EXPECT_DOUBLE_EQ(ExpectedWireBytes(stuffed, line), 38 + 14 + 2);

  ReadShape text = word;
  text.stringRequest = true;
  text.dataBytes = 84;
  // A string request is one byte shorter, and its reply carries 84 data bytes instead of 2, which
  // adds 82.
  EXPECT_DOUBLE_EQ(ExpectedWireBytes(text, line), 38 - 1 + 82);

  line.dleShare = 0.5;
  // With half a chance of doubling on the bytes the model treats as unknown, the expected total is
  // 38 + 2 + 1 = 41 bytes.
  EXPECT_DOUBLE_EQ(ExpectedWireBytes(word, line), 38 + 2 * 0.5 * 2 + 2 * 0.5);
}

TEST(PollCost, CharacterBitsFromTheLineSettings) {
  LineModel line;
  // The default line counts ten bits: a start bit, eight data bits and one stop bit.
  EXPECT_DOUBLE_EQ(line.BitsPerCharacter(), 10);
  line.dataBits = 7;
  line.parity = 2;
  line.stopBits = 2;
  // One start bit, 7 data bits, one parity bit and 2 stop bits make 11, so parity code 2 counts as
  // one bit.
  EXPECT_DOUBLE_EQ(line.BitsPerCharacter(), 11);
  line.dataBits = 8;
  line.parity = 0;
  line.stopBits = 1;
  // Against the default of 10, a stopBits value of 1 gives 10.5, so that field is a code and 1
  // stands for one and a half stop bits.
  EXPECT_DOUBLE_EQ(line.BitsPerCharacter(), 10.5);
  line.baudRate = 0;
  // A baud rate of zero yields zero seconds per byte rather than a division by zero.
  EXPECT_EQ(line.SecondsPerByte(), 0);

  ConnState conn{};
  conn.link.baudRate = 9600;
  conn.link.dataBits = 8;
  conn.link.parity = 1;
  // Four bytes are copied so that the terminating zero goes into the field too.
  std::memcpy(conn.checksumMode, "CRC", 4);
  conn.localStation = 3;
  const LineModel from = LineModelOf(conn);
  EXPECT_EQ(from.baudRate, 9600u);
  EXPECT_TRUE(from.crc);
  EXPECT_EQ(from.localStation, 3);
  // Parity code 1 adds one bit to start, 8 data bits and stop, giving 11; the stop-bit code stays
  // zero because conn was value-initialized.
  EXPECT_DOUBLE_EQ(from.BitsPerCharacter(), 11);
}

TEST(PollPlanner, DriverTextOfABlockStart) {
  // The address text is a two-digit station, the file type, a three-digit file number and a
  // three-digit element; a two-digit sub-element follows when it is non-zero, as in "01T00400202"
  // for station 1, T4:2, sub-element 2.
  EXPECT_EQ(DriverAddressText(Item('N', 7, 12).address), "01N007012");
  EXPECT_EQ(DriverAddressText(Item('T', 4, 2, 2).address), "01T00400202");
  EXPECT_EQ(DriverAddressText(Item('F', 8, 0, 0, 3, QEL_NO_BIT, 31).address), "31F008000");
  // The range end is start + count − 1, so element 2 with count 4 ends at 5; the sub-element
  // appears as a suffix name.
  EXPECT_EQ(BlockName(Item('T', 4, 2, 2).address, 4), "T4:2-5.ACC");
  EXPECT_EQ(BlockName(Item('R', 6, 0, 1).address, 1), "R6:0.LEN");
  EXPECT_EQ(BlockName(Item('N', 7, 3).address, 1), "N7:3");
}

TEST(PollPlanner, AdjacentWordsMergeIntoOneBlock) {
  // The items are given out of order: the block starts at the lowest element, and `items` lists
  // indices by element, so 1, 2, 0.
  const std::vector<PollItem> items{Item('N', 7, 2), Item('N', 7, 0), Item('N', 7, 1)};
  const Plan plan = PlanPoll(items, Line(), kWide);
  ASSERT_EQ(plan.transactions.size(), 1u);
  const Transaction& t = plan.transactions[0];
  EXPECT_EQ(t.form, Transaction::Form::Block);
  EXPECT_EQ(ElementOf(t.start), 0u);
  EXPECT_EQ(t.count, 3);
  EXPECT_EQ(t.start.bit, QEL_NO_BIT);
  EXPECT_EQ(t.items, (std::vector<size_t>{1, 2, 0}));
  EXPECT_LT(plan.roundSeconds, plan.oneByOneSeconds);
}

// Two words `gap` elements apart share a block while the words read in
// between cost less than a second transaction: a word transaction is 38
// bytes, and 5 ms at 1920 bytes a second is worth 9.6 more.
TEST(PollPlanner, GapWeighedAgainstANewTransaction) {
  struct Case {
    double overhead;
    uint32_t gap;
    size_t transactions;
  } cases[] = {
      {0.005, 23, 1}, {0.005, 24, 2},  // 2 × 23 < 47.6 < 2 × 24
      {0.0, 18, 1},   {0.0, 20, 2},    // 2 × 18 < 38 < 2 × 20
      {0.0, 1, 1},    {0.5, 100, 1},
  };
  for (const auto& c : cases) {
    const std::vector<PollItem> items{Item('N', 7, 100), Item('N', 7, 100 + c.gap)};
    // Example: an overhead of 0.5 s is worth 960 bytes, so even a gap of 100 words (200 bytes)
    // merges; with no overhead, a gap of 1 adds only one word and merges too.
    const Plan plan = PlanPoll(items, Line(c.overhead), kWide);
    EXPECT_EQ(plan.transactions.size(), c.transactions) << "gap " << c.gap << ", overhead " << c.overhead;
  }
}

TEST(PollPlanner, BlocksStayWithinTheReportedLimits) {
  std::vector<PollItem> items;
  for (uint32_t e = 0; e < 25; ++e) items.push_back(Item('N', 7, e));
  int calls = 0;
  // The check stands for a driver limit of 10 elements and counts its calls, to show that the
  // planner consults it; a block start must be a whole word with data type 0.
  BlockCheck ten = [&](const ItemAddress& start, int32_t dataType, int32_t count) {
    ++calls;
    EXPECT_EQ(start.bit, QEL_NO_BIT);
    EXPECT_EQ(dataType, 0);
    return count <= 10;
  };
  Plan plan = PlanPoll(items, Line(), ten);
  EXPECT_GT(calls, 0);
  std::vector<int32_t> counts = Counts(plan);
  std::sort(counts.begin(), counts.end());
  // Twenty-five words under a limit of 10 come out as blocks of 10, 10 and 5; the sort removes any
  // dependence on the order of the transactions.
  EXPECT_EQ(counts, (std::vector<int32_t>{5, 10, 10}));

  // Without a check nothing is merged.
  EXPECT_EQ(PlanPoll(items, Line(), nullptr).transactions.size(), 25u);

  // Whatever the check allows, a block asks for at most 255 bytes: 42
  // timers of six bytes, 63 floats.
  const BlockCheck anything = [](const ItemAddress&, int32_t, int32_t) { return true; };
  std::vector<PollItem> timers;
  std::vector<PollItem> floats;
  for (uint32_t e = 0; e < 100; ++e) {
    timers.push_back(Item('T', 4, e, 2));
    floats.push_back(Item('F', 8, e));
  }
  for (const auto& t : PlanPoll(timers, Line(), anything).transactions) EXPECT_LE(t.count, 42);
  for (const auto& t : PlanPoll(floats, Line(), anything).transactions) EXPECT_LE(t.count, 63);
  // A limit of 20 floats splits the 100 floats into 5 blocks, well under the 63 allowed by bytes.
  EXPECT_EQ(PlanPoll(floats, Line(), LimitCheck(116, 20, 38)).transactions.size(), 5u);
}

TEST(PollPlanner, BitsAreTakenFromTheirWords) {
  // Both bits of B3:5 and the word B3:5 share a one-word read. N7:2/0 and N7:0 share the block
  // N7:0-2, whose items are listed by element, so indices 4 then 3.
  const std::vector<PollItem> items{Bit('B', 3, 5, 7), Bit('B', 3, 5, 8), Item('B', 3, 5), Bit('N', 7, 2, 0),
                                    Item('N', 7, 0)};
  const Plan plan = PlanPoll(items, Line(), kWide);
  ASSERT_EQ(plan.transactions.size(), 2u);
  for (const auto& t : plan.transactions) {
    EXPECT_EQ(t.dataType, 0);
    EXPECT_EQ(t.start.bit, QEL_NO_BIT);
  }
  // The order of the transactions is not fixed, so each block is found by its file type.
  const auto& b3 = plan.transactions[0].start.fileType == 'B' ? plan.transactions[0] : plan.transactions[1];
  const auto& n7 = plan.transactions[0].start.fileType == 'B' ? plan.transactions[1] : plan.transactions[0];
  EXPECT_EQ(b3.count, 1);
  EXPECT_EQ(b3.items.size(), 3u);
  EXPECT_EQ(n7.count, 3);
  EXPECT_EQ(n7.items, (std::vector<size_t>{4, 3}));
}

TEST(PollPlanner, TimerPartsAndBitsFromReadsOfTheirSubElement) {
  // DN and EN of T4:2 from its control word; the accumulators of T4:2 and
  // T4:3 from one block; the preset on its own.
  const std::vector<PollItem> items{Item('T', 4, 2, 0, QEL_TYPE_BIT, 13),
                                    Item('T', 4, 2, 0, QEL_TYPE_BIT, 15), Item('T', 4, 2, 2),
                                    Item('T', 4, 2, 1), Item('T', 4, 3, 2)};
  const Plan plan = PlanPoll(items, Line(), kWide);
  ASSERT_EQ(plan.transactions.size(), 3u);
  std::map<uint32_t, const Transaction*> bySub;
  // The sub-element sits from bit 24 of `location` upward, so the map keys each transaction by the
  // sub-element it reads.
  for (const auto& t : plan.transactions) bySub[t.start.location >> 24] = &t;
  ASSERT_EQ(bySub.size(), 3u);
  EXPECT_EQ(bySub[0]->items, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(bySub[0]->count, 1);
  EXPECT_EQ(bySub[1]->items, (std::vector<size_t>{3}));
  EXPECT_EQ(bySub[2]->items, (std::vector<size_t>{2, 4}));
  EXPECT_EQ(bySub[2]->count, 2);
  EXPECT_EQ(BlockDataBytes('T', 0, 2), 12);
  EXPECT_EQ(BlockDataBytes('T', 0, 1), 2);
}

TEST(PollPlanner, StringsAndOtherItemsOneByOne) {
  // A file type the planner does not recognize, like a string, is read on its own with its own
  // data type and address.
  PollItem odd = Item('P', 2, 0);  // a file type the planner does not know
  const std::vector<PollItem> items{Item('G', 9, 0), Item('G', 9, 1), odd};
  const Plan plan = PlanPoll(items, Line(), LimitCheck(116, 58, 38));
  ASSERT_EQ(plan.transactions.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Transaction& t = plan.transactions[i];
    EXPECT_EQ(t.form, Transaction::Form::Single);
    EXPECT_EQ(t.items, std::vector<size_t>{i});
    EXPECT_EQ(t.dataType, items[i].dataType);
    EXPECT_EQ(t.start.location, items[i].address.location);
  }
  // When nothing merges, the round costs exactly what reading one by one costs.
  EXPECT_NEAR(plan.roundSeconds, plan.oneByOneSeconds, 1e-12);
}

TEST(PollPlanner, DifferentFilesStationsAndTypesNeverShareABlock) {
  // The pairs differ in file number, station (last argument 2), file type or sub-element. A 1 s
  // overhead would merge anything allowed, so separate transactions here come from the grouping
  // alone.
  const std::vector<PollItem> items{Item('N', 7, 0),   Item('N', 9, 0), Item('N', 7, 1, 0, 0, QEL_NO_BIT, 2),
                                    Item('B', 7, 1),   Item('F', 7, 1), Item('T', 7, 0, 1),
                                    Item('C', 7, 1, 1)};
  const Plan plan = PlanPoll(items, Line(1.0), LimitCheck(116, 58, 38));
  EXPECT_EQ(plan.transactions.size(), items.size());
}

// Exhaustive optimum for small item sets: every partition of each group's
// sorted elements into runs, with the test's own grouping.
double ExhaustiveOptimum(const std::vector<PollItem>& items, const LineModel& line, const BlockCheck& check) {
  using Key = std::tuple<int32_t, int32_t, uint32_t, uint32_t, int32_t>;
  std::map<Key, std::vector<uint32_t>> groups;
  double total = 0;
  for (const auto& item : items) {
    const ItemKind kind = KindOf(item);
    const ItemAddress& a = item.address;
    if (kind == ItemKind::String || kind == ItemKind::Other) {
      Transaction t;
      t.form = Transaction::Form::Single;
      t.start = a;
      t.dataType = item.dataType;
      total += TransactionSeconds(ShapeOf(t), line);
      continue;
    }
    // Bits go into sub-element 0 because they are read from their word, and only floats carry type
    // 3, so a bit and a word at one element land in one group.
    const uint32_t sub = kind == ItemKind::Bit ? 0 : a.location >> 24;
    const int32_t type = kind == ItemKind::Float ? 3 : 0;
    // The element sits in the low 12 bits of `location` and the file number in bits 12–23.
    groups[{a.station, a.fileType, (a.location >> 12) & 0xFFF, sub, type}].push_back(a.location & 0xFFF);
  }
  for (auto& [key, elements] : groups) {
    std::sort(elements.begin(), elements.end());
    // Items at the same element need only one read, so duplicates are removed before runs are
    // formed.
    elements.erase(std::unique(elements.begin(), elements.end()), elements.end());
    const size_t m = elements.size();
    double best = INFINITY;
    // Bit j of `cuts` set means a run ends after element j; the last element always ends a run.
    // Example: m = 3 gives four masks, from one run of three to three runs of one.
    for (uint32_t cuts = 0; cuts < (1u << (m - 1)); ++cuts) {
      double cost = 0;
      size_t first = 0;
      // Once a run is disallowed the cost is infinite, so the remaining runs are skipped.
      for (size_t j = 0; j < m && cost < INFINITY; ++j) {
        if (j + 1 < m && !(cuts >> j & 1)) continue;
        Transaction t;
        t.start.station = std::get<0>(key);
        t.start.fileType = std::get<1>(key);
        t.start.location = elements[first] | std::get<2>(key) << 12 | std::get<3>(key) << 24;
        t.start.bit = QEL_NO_BIT;
        t.start.elementWidth = std::get<4>(key) == 3 ? 32 : 16;
        t.dataType = std::get<4>(key);
        t.count = static_cast<int32_t>(elements[j] - elements[first] + 1);
        // A run of one element is always allowed. Longer runs must ask for at most 255 bytes and
        // pass the check, the same rules the random test applies to the plan.
        const bool allowed = t.count == 1 || (BlockDataBytes(t.start.fileType, t.dataType, t.count) <= 255 &&
                                              check(t.start, t.dataType, t.count));
        cost += allowed ? TransactionSeconds(ShapeOf(t), line) : INFINITY;
        first = j + 1;
      }
      best = std::min(best, cost);
    }
    total += best;
  }
  return total;
}

// One of twelve shapes is drawn per item. Words and floats each take two of the twelve, and one
// shape puts 0x10 into the file number and elements near it, to exercise stuffing.
std::vector<PollItem> RandomItems(std::mt19937& rng, size_t n, uint32_t span) {
  std::vector<PollItem> items;
  std::uniform_int_distribution<uint32_t> element(0, span);
  std::uniform_int_distribution<int> pick(0, 11);
  std::uniform_int_distribution<int> bit(0, 15);
  std::uniform_int_distribution<int> sub(0, 2);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t e = element(rng);
    switch (pick(rng)) {
      case 0:
      case 1:
        items.push_back(Item('N', 7, e));
        break;
      case 2:
        items.push_back(Item('N', 7, e, 0, 0, QEL_NO_BIT, 2));
        break;
      case 3:
        items.push_back(Bit('B', 3, e, bit(rng)));
        break;
      case 4:
        items.push_back(Item('B', 3, e));
        break;
      case 5:
      case 6:
        items.push_back(Item('F', 8, e));
        break;
      case 7:
        items.push_back(Item('T', 4, e, static_cast<uint32_t>(sub(rng))));
        break;
      case 8:
        items.push_back(Item('T', 4, e, 0, QEL_TYPE_BIT, 13));
        break;
      case 9:
        items.push_back(Item('C', 5, e, 2));
        break;
      case 10:
        // String items stay within ten elements of G9.
        items.push_back(Item('G', 9, e % 10));
        break;
      default:
        items.push_back(Item('N', 16, e + 10));  // file and elements around 0x10
        break;
    }
  }
  return items;
}

// The plan covers every item exactly once, each block within its limits and
// over its own items, and costs what the independent optimum costs.
TEST(PollPlanner, PlanIsOptimalAndCoversEveryItemOnce) {
  // The seed is fixed, so every run tests the same 300 rounds.
  std::mt19937 rng(20261212);
  std::uniform_int_distribution<int> limit(1, 40);
  std::uniform_int_distribution<int> baud(0, 3);
  std::uniform_real_distribution<double> overhead(0.0, 0.03);
  const uint32_t bauds[] = {1200, 9600, 19200, 38400};
  for (int round = 0; round < 300; ++round) {
    // Even rounds have at most 12 items over 31 elements, so the exhaustive check (at most 2048
    // splits per group) stays cheap. Odd rounds use 20 to 169 items over a wider span.
    const bool small = round % 2 == 0;
    const size_t n = small ? 1 + rng() % 12 : 20 + rng() % 150;
    const uint32_t span = small ? 30 : 40 + rng() % 300;
    const std::vector<PollItem> items = RandomItems(rng, n, span);
    LineModel line;
    line.baudRate = bauds[baud(rng)];
    line.crc = rng() % 2;
    line.transactionOverheadSeconds = overhead(rng);
    // The stuffing share varies from 0 to 3/256 per byte.
    line.dleShare = (rng() % 4) / 256.0;
    const int words = limit(rng), floats = limit(rng), timers = limit(rng);
    const BlockCheck check = LimitCheck(words, floats, timers);

    const Plan plan = PlanPoll(items, line, check);
    SCOPED_TRACE("round " + std::to_string(round));

    // `seen` counts how often each item index appears across all transactions; each count must end
    // at exactly 1.
    std::vector<int> seen(items.size(), 0);
    double sum = 0;
    for (const auto& t : plan.transactions) {
      sum += t.seconds;
      EXPECT_NEAR(t.seconds, TransactionSeconds(ShapeOf(t), line), 1e-12);
      ASSERT_FALSE(t.items.empty());
      for (size_t index : t.items) ++seen[index];
      if (t.form == Transaction::Form::Single) {
        ASSERT_EQ(t.items.size(), 1u);
        continue;
      }
      // A one-element block is not put to the check, matching the exhaustive optimum, which allows
      // a count of 1 unconditionally.
      if (t.count > 1) {
        EXPECT_TRUE(check(t.start, t.dataType, t.count));
      }
      EXPECT_LE(BlockDataBytes(t.start.fileType, t.dataType, t.count), 255);
      for (size_t index : t.items) {
        const ItemAddress& a = items[index].address;
        EXPECT_EQ(a.station, t.start.station);
        EXPECT_EQ(a.fileType, t.start.fileType);
        EXPECT_EQ((a.location >> 12) & 0xFFF, (t.start.location >> 12) & 0xFFF);
        // Bits are left out of the sub-element comparison, as they are grouped under sub-element 0
        // whatever their own address says.
        if (items[index].dataType != QEL_TYPE_BIT) {
          EXPECT_EQ(a.location >> 24, t.start.location >> 24);
        }
        EXPECT_GE(ElementOf(a), ElementOf(t.start));
        EXPECT_LT(ElementOf(a), ElementOf(t.start) + static_cast<uint32_t>(t.count));
      }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(items.size()));
    EXPECT_NEAR(plan.roundSeconds, sum, 1e-9);
    const double optimum = OptimumRoundSeconds(items, line, check);
    // The tolerance is relative, because round times range from milliseconds at 38400 baud to
    // seconds at 1200 baud.
    EXPECT_NEAR(plan.roundSeconds, optimum, 1e-9 * optimum);
    if (small) {
      EXPECT_NEAR(optimum, ExhaustiveOptimum(items, line, check), 1e-9 * optimum);
    }
    EXPECT_LE(plan.roundSeconds, plan.oneByOneSeconds + 1e-12);
  }
}

TEST(PollPlanner, PrintedPlanShowsBlocksAndTimes) {
  // N7:0 and N7:2 merge into N7:0-2 (3 words), G9:1 goes alone as a string and B3:1/4 reads its
  // own word: 3 transactions against 4 one by one.
  const std::vector<PollItem> items{Item('N', 7, 0), Item('N', 7, 2), Item('G', 9, 1), Bit('B', 3, 1, 4)};
  const Plan plan = PlanPoll(items, Line(), kWide);
  const std::string text = FormatPlan(plan, items, Line());
  EXPECT_NE(text.find("Plan for 4 items: 3 transactions at 19200 baud"), std::string::npos) << text;
  EXPECT_NE(text.find("N7:0-2"), std::string::npos) << text;
  EXPECT_NE(text.find("3 words"), std::string::npos) << text;
  EXPECT_NE(text.find("N7:0 N7:2"), std::string::npos) << text;
  EXPECT_NE(text.find("B3:1/4"), std::string::npos) << text;
  EXPECT_NE(text.find("string"), std::string::npos) << text;
  EXPECT_NE(text.find("Estimated round:"), std::string::npos) << text;
  EXPECT_NE(text.find("one by one:"), std::string::npos) << text;
  EXPECT_NE(text.find("in 4 transactions"), std::string::npos) << text;

  std::vector<PollItem> many;
  for (uint32_t e = 0; e < 40; ++e) many.push_back(Item('N', 7, e));
  // Forty adjacent words fit one block under kWide, and the printed list of its items is
  // shortened, ending in "more)".
  const std::string long_text = FormatPlan(PlanPoll(many, Line(), kWide), many, Line());
  EXPECT_NE(long_text.find("more)"), std::string::npos) << long_text;
}

}  // namespace
}  // namespace hostkit
