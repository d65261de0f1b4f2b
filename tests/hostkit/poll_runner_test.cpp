#include "hostkit/poll_runner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "poll_test_items.h"

namespace hostkit {
namespace {

using test::Bit;
using test::ElementOf;
using test::Item;
using test::LimitCheck;

// A controller's data table as the driver's read operations present it.
// Station 1 answers; any other station is silent. Elements listed in `bad`
// and elements past a file's end are refused, and so is every block that
// touches one; a timer, counter or control block of more than one element
// reads three words per element from its sub-element on, so it may run past
// the file's end.
class FakeController {
 public:
  std::map<std::pair<char, uint32_t>, uint32_t> sizes{{{'N', 7}, 100}, {{'B', 3}, 10}, {{'F', 8}, 20},
                                                      {{'T', 4}, 10},  {{'C', 5}, 5},  {{'G', 9}, 3}};
  std::set<std::tuple<char, uint32_t, uint32_t>> bad;
  std::set<int32_t> silent;
  std::vector<std::tuple<int32_t, std::string, int32_t>> calls;  // opcode, block, count

  static uint16_t Word(uint32_t file, uint32_t element, uint32_t sub) {
    return static_cast<uint16_t>(file * 1000 + element * 3 + sub);
  }
  static float Real(uint32_t element) { return static_cast<float>(element) + 0.5f; }

  Transfer AsTransfer() {
    return [this](int32_t opcode, const ItemAddress& a, int32_t dataType, int32_t count, void* values) {
      return Read(opcode, a, dataType, count, static_cast<uint8_t*>(values));
    };
  }

 private:
  bool Readable(char type, uint32_t file, uint32_t firstWord, uint32_t words,
                uint32_t wordsPerElement) const {
    const auto size = sizes.find({type, file});
    if (size == sizes.end()) return false;
    for (uint32_t w = firstWord; w < firstWord + words; ++w) {
      const uint32_t element = w / wordsPerElement;
      if (element >= size->second || bad.count({type, file, element})) return false;
    }
    return true;
  }

  int32_t Read(int32_t opcode, const ItemAddress& a, int32_t dataType, int32_t count, uint8_t* out) {
    const char type = static_cast<char>(a.fileType);
    const uint32_t file = (a.location >> 12) & 0xFFF, element = a.location & 0xFFF;
    uint32_t sub = a.location >> 24;
    calls.emplace_back(opcode, BlockName(a, count), count);
    if (silent.count(a.station)) return QEL_COMM_FAILURE;
    const bool threeWord = type == 'T' || type == 'C' || type == 'R';
    const uint32_t perElement = threeWord ? 3 : 1;
    if (opcode == QEL_OP_READ_VALUE) {
      if (dataType == QEL_TYPE_BIT) sub = 0;
      if (!Readable(type, file, element * perElement + sub, 1, perElement)) return QEL_REFUSED;
      if (dataType == QEL_TYPE_STRING) {
        const std::string text = "S" + std::to_string(element);
        std::memcpy(out, text.c_str(), text.size() + 1);
      } else if (a.elementWidth == 32) {
        const float f = Real(element);
        std::memcpy(out, &f, 4);
      } else {
        uint16_t w = Word(file, element, sub);
        if (dataType == QEL_TYPE_BIT) w = (w >> a.bit) & 1;
        std::memcpy(out + 2, &w, 2);
      }
      return QEL_OK;
    }
    if (opcode != QEL_OP_READ_BLOCK || a.bit != QEL_NO_BIT) return QEL_NO_ADDRESS;
    const uint32_t n = static_cast<uint32_t>(count);
    const uint32_t words = threeWord && n > 1 ? 3 * n : n;
    if (!Readable(type, file, element * perElement + sub, words, perElement)) return QEL_REFUSED;
    for (uint32_t i = 0; i < n; ++i) {
      if (type == 'F') {
        const float f = Real(element + i);
        std::memcpy(out + 4 * i, &f, 4);
      } else {
        const uint16_t w = Word(file, element + i, sub);
        std::memcpy(out + 2 * i, &w, 2);
      }
    }
    return QEL_OK;
  }
};

LineModel Line() { return LineModel{}; }

std::vector<std::string> Blocks(const FakeController& plc, size_t from = 0) {
  std::vector<std::string> blocks;
  for (size_t i = from; i < plc.calls.size(); ++i) blocks.push_back(std::get<1>(plc.calls[i]));
  return blocks;
}

TEST(PollRunner, DistributesBlockValuesToItems) {
  FakeController plc;
  const std::vector<PollItem> items{
      Item('N', 7, 0),    Item('N', 7, 3),    Bit('N', 7, 3, 0),
      Bit('N', 7, 3, 1),  Item('F', 8, 2),    Item('F', 8, 4),
      Item('T', 4, 1, 2), Item('T', 4, 2, 2), Item('T', 4, 1, 0, QEL_TYPE_BIT, 0),
      Item('T', 4, 1, 1), Item('G', 9, 2),    Bit('B', 3, 4, 1),
  };
  const Plan plan = PlanPoll(items, Line(), LimitCheck(116, 58, 38));
  PollRunner runner(items, plan, plc.AsTransfer());
  const RoundReport report = runner.RunRound();
  EXPECT_EQ(report.transfers, static_cast<int>(plan.transactions.size()));
  EXPECT_EQ(report.refusedTransfers, 0);
  EXPECT_FALSE(report.stopped);
  const auto& r = runner.readings();
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(r[i].state, ItemState::Ok) << items[i].name;
    EXPECT_EQ(r[i].goodRound, 1u);
    EXPECT_TRUE(r[i].tried);
  }
  EXPECT_EQ(r[0].word, FakeController::Word(7, 0, 0));
  EXPECT_EQ(r[1].word, FakeController::Word(7, 3, 0));  // 7009: bits 0 and 1 set
  EXPECT_EQ(r[2].word, 1);
  EXPECT_EQ(r[3].word, 0);
  EXPECT_EQ(r[4].real, 2.5f);
  EXPECT_EQ(r[5].real, 4.5f);
  EXPECT_EQ(r[6].word, FakeController::Word(4, 1, 2));
  EXPECT_EQ(r[7].word, FakeController::Word(4, 2, 2));
  EXPECT_EQ(r[8].word, FakeController::Word(4, 1, 0) & 1);
  EXPECT_EQ(r[9].word, FakeController::Word(4, 1, 1));
  EXPECT_EQ(r[10].text, "S2");
  EXPECT_EQ(r[11].word, (FakeController::Word(3, 4, 0) >> 1) & 1);
}

// One refused element inside a block of sixteen: the halves are tried down
// to that element, every other item is read, and the pieces that worked are
// the plan of the next rounds. The refused item is tried again every third
// round, on its own, and rejoins the plan once it reads.
TEST(PollRunner, SplittingIsolatesTheRefusedItem) {
  FakeController plc;
  plc.bad.insert({'N', 7, 5});
  std::vector<PollItem> items;
  for (uint32_t e = 0; e < 16; ++e) items.push_back(Item('N', 7, e));
  const Plan plan = PlanPoll(items, Line(), LimitCheck(116, 58, 38));
  ASSERT_EQ(plan.transactions.size(), 1u);
  RunnerOptions options;
  options.retryRefusedEvery = 3;
  PollRunner runner(items, plan, plc.AsTransfer(), options);

  RoundReport report = runner.RunRound();
  EXPECT_EQ(Blocks(plc), (std::vector<std::string>{"N7:0-15", "N7:0-7", "N7:0-3", "N7:4-7", "N7:4-5", "N7:4",
                                                   "N7:5", "N7:6-7", "N7:8-15"}));
  EXPECT_EQ(report.transfers, 9);
  EXPECT_EQ(report.refusedTransfers, 5);
  for (uint32_t e = 0; e < 16; ++e) {
    const ItemReading& r = runner.readings()[e];
    if (e == 5) {
      EXPECT_EQ(r.state, ItemState::Refused);
      EXPECT_EQ(r.result, QEL_REFUSED);
    } else {
      EXPECT_EQ(r.state, ItemState::Ok) << e;
      EXPECT_EQ(r.word, FakeController::Word(7, e, 0)) << e;
    }
  }
  EXPECT_EQ(runner.RefusedItems(), std::vector<size_t>{5});

  for (int round = 2; round <= 3; ++round) {
    const size_t before = plc.calls.size();
    report = runner.RunRound();
    EXPECT_EQ(Blocks(plc, before), (std::vector<std::string>{"N7:0-3", "N7:4", "N7:6-7", "N7:8-15"}));
    EXPECT_EQ(runner.readings()[5].state, ItemState::Refused);
    EXPECT_FALSE(runner.readings()[5].tried);
  }
  size_t before = plc.calls.size();
  report = runner.RunRound();  // round 4: the re-try, still refused
  EXPECT_EQ(Blocks(plc, before), (std::vector<std::string>{"N7:0-3", "N7:4", "N7:6-7", "N7:8-15", "N7:5"}));
  EXPECT_TRUE(runner.readings()[5].tried);

  plc.bad.clear();
  for (int round = 5; round <= 6; ++round) runner.RunRound();
  before = plc.calls.size();
  runner.RunRound();  // round 7: the re-try reads
  EXPECT_EQ(runner.readings()[5].state, ItemState::Ok);
  EXPECT_EQ(runner.readings()[5].word, FakeController::Word(7, 5, 0));
  EXPECT_TRUE(runner.RefusedItems().empty());
  before = plc.calls.size();
  runner.RunRound();
  EXPECT_EQ(Blocks(plc, before), (std::vector<std::string>{"N7:0-3", "N7:4", "N7:6-7", "N7:8-15", "N7:5"}));
}

// The accumulators of a whole ten-timer file: the block reads two words past
// its last element and is refused; the split finds pieces that end earlier,
// and the last timer alone reads one word.
TEST(PollRunner, TimerBlockEndingAtTheFilesEndIsSplit) {
  FakeController plc;
  std::vector<PollItem> items;
  for (uint32_t e = 0; e < 10; ++e) items.push_back(Item('T', 4, e, 2));
  const Plan plan = PlanPoll(items, Line(), LimitCheck(116, 58, 38));
  ASSERT_EQ(plan.transactions.size(), 1u);
  PollRunner runner(items, plan, plc.AsTransfer());
  RoundReport report = runner.RunRound();
  EXPECT_EQ(Blocks(plc), (std::vector<std::string>{"T4:0-9.ACC", "T4:0-4.ACC", "T4:5-9.ACC", "T4:5-7.ACC",
                                                   "T4:8-9.ACC", "T4:8.ACC", "T4:9.ACC"}));
  EXPECT_EQ(report.refusedTransfers, 3);
  for (uint32_t e = 0; e < 10; ++e) {
    EXPECT_EQ(runner.readings()[e].state, ItemState::Ok) << e;
    EXPECT_EQ(runner.readings()[e].word, FakeController::Word(4, e, 2)) << e;
  }
  EXPECT_TRUE(runner.RefusedItems().empty());
  EXPECT_GT(runner.EstimatedRoundSeconds(), plan.roundSeconds);
  double pieces = 0;
  for (const auto& t : runner.transactions()) pieces += TransactionSeconds(ShapeOf(t), Line());
  EXPECT_NEAR(runner.EstimatedRoundSeconds(), pieces, 1e-12);
  const size_t before = plc.calls.size();
  EXPECT_EQ(runner.RunRound().transfers, 4);
  EXPECT_EQ(Blocks(plc, before),
            (std::vector<std::string>{"T4:0-4.ACC", "T4:5-7.ACC", "T4:8.ACC", "T4:9.ACC"}));
}

// A silent station fails its own items, costs one failed transfer a round,
// and leaves the other station's items and its own last good values alone.
TEST(PollRunner, SilentStationFailsOnlyItsItemsOnce) {
  FakeController plc;
  const std::vector<PollItem> items{Item('N', 7, 0, 0, 0, QEL_NO_BIT, 2),
                                    Item('N', 7, 90, 0, 0, QEL_NO_BIT, 2),
                                    Item('G', 9, 1, 0, 0, QEL_NO_BIT, 2), Item('N', 7, 0)};
  const Plan plan = PlanPoll(items, Line(), LimitCheck(116, 58, 38));
  PollRunner runner(items, plan, plc.AsTransfer());
  plc.sizes[{'N', 7}] = 100;
  // Station 2 is the same fake controller while it answers.
  RoundReport report = runner.RunRound();
  EXPECT_EQ(report.failedTransfers, 0);
  plc.silent.insert(2);
  report = runner.RunRound();
  EXPECT_EQ(report.transfers, 2);
  EXPECT_EQ(report.failedTransfers, 1);
  const auto& r = runner.readings();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r[i].state, ItemState::Failed) << i;
    EXPECT_EQ(r[i].result, QEL_COMM_FAILURE);
    EXPECT_EQ(r[i].goodRound, 1u);  // the value is still the one read in round 1
  }
  EXPECT_EQ(r[0].word, FakeController::Word(7, 0, 0));
  EXPECT_EQ(r[2].text, "S1");
  EXPECT_EQ(r[3].state, ItemState::Ok);
  EXPECT_EQ(r[3].goodRound, 2u);
  EXPECT_EQ(std::count_if(r.begin(), r.end(), [](const ItemReading& x) { return x.tried; }), 2);

  // Without skipping, each of the station's transactions fails on its own.
  RunnerOptions patience;
  patience.skipStationAfterFailure = false;
  PollRunner patient(items, plan, plc.AsTransfer(), patience);
  EXPECT_EQ(patient.RunRound().failedTransfers, 3);
}

TEST(PollRunner, StopRequestEndsTheRoundBeforeTheNextTransfer) {
  FakeController plc;
  const std::vector<PollItem> items{Item('N', 7, 0), Item('N', 7, 90), Item('F', 8, 0), Item('G', 9, 0)};
  const Plan plan = PlanPoll(items, Line(), LimitCheck(116, 58, 38));
  ASSERT_EQ(plan.transactions.size(), 4u);
  PollRunner runner(items, plan, plc.AsTransfer());
  int asked = 0;
  const RoundReport report = runner.RunRound([&] { return ++asked > 2; });
  EXPECT_TRUE(report.stopped);
  EXPECT_EQ(report.transfers, 2);
  EXPECT_EQ(plc.calls.size(), 2u);
  EXPECT_EQ(std::count_if(runner.readings().begin(), runner.readings().end(),
                          [](const ItemReading& r) { return r.state == ItemState::Unread && !r.tried; }),
            2);
  // The plan is intact for the next round.
  EXPECT_EQ(runner.RunRound().transfers, 4);
  for (const auto& r : runner.readings()) EXPECT_EQ(r.state, ItemState::Ok);
}

// A block refused in the middle of a split stops there when asked: the
// pieces not tried stay in the plan as they were cut.
TEST(PollRunner, StopDuringASplitKeepsThePiecesNotTried) {
  FakeController plc;
  plc.bad.insert({'N', 7, 1});
  std::vector<PollItem> items;
  for (uint32_t e = 0; e < 4; ++e) items.push_back(Item('N', 7, e));
  PollRunner runner(items, PlanPoll(items, Line(), LimitCheck(116, 58, 38)), plc.AsTransfer());
  int asked = 0;
  EXPECT_EQ(runner.RunRound([&] { return ++asked > 2; }).transfers, 2);  // N7:0-3, N7:0-1
  plc.calls.clear();
  runner.RunRound();
  EXPECT_EQ(Blocks(plc), (std::vector<std::string>{"N7:0", "N7:1", "N7:2-3"}));
  EXPECT_EQ(runner.RefusedItems(), std::vector<size_t>{1});
  for (uint32_t e : {0u, 2u, 3u}) EXPECT_EQ(runner.readings()[e].state, ItemState::Ok);
}

TEST(PollRunner, RefusesAPlanOfOtherItems) {
  FakeController plc;
  const std::vector<PollItem> items{Item('N', 7, 0), Item('N', 7, 1)};
  const Plan plan = PlanPoll(items, Line(), LimitCheck(116, 58, 38));
  EXPECT_THROW(PollRunner({items[0]}, plan, plc.AsTransfer()), std::invalid_argument);
}

}  // namespace
}  // namespace hostkit
