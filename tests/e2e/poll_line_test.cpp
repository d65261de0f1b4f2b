// A planned poll through QelMain of libzirizod3.so against df1sim: the
// driver's own parse and block limits, real block reads, and a controller
// that refuses what lies outside its files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_on_df1sim.h"
#include "hostkit/poll_runner.h"

using namespace e2e;

namespace {

hostkit::PollItem Parsed(DriverOnDf1sim& line, const std::string& text, int32_t dataType) {
  ParseRequest parse{};
  parse.addressText = text.c_str();
  parse.dataType = dataType;
  EXPECT_EQ(line.Call(QEL_OP_PARSE, &parse), QEL_OK) << text;
  hostkit::PollItem item;
  item.address = parse.address;
  item.dataType = dataType;
  item.name = text;
  return item;
}

hostkit::BlockCheck DriverCheck(DriverOnDf1sim& line) {
  return [&line](const ItemAddress& start, int32_t dataType, int32_t count) {
    const std::string text = hostkit::DriverAddressText(start);
    ParseRequest check{};
    check.addressText = text.c_str();
    check.dataType = dataType;
    check.count = count;
    return line.Call(QEL_OP_CHECK_BLOCK, &check) == QEL_OK;
  };
}

hostkit::Transfer DriverTransfer(DriverOnDf1sim& line) {
  return [&line](int32_t opcode, const ItemAddress& address, int32_t dataType, int32_t count, void* values) {
    ItemRequest request{};
    request.address = address;
    request.dataType = dataType;
    request.count = count;
    request.values = values;
    return line.Call(opcode, &request);
  };
}

}  // namespace

// N10 has 50 elements and T11 ten timers. The items past N10's end are
// refused one by one while their neighbours read; the accumulators of all of
// T11 read although their block ran past the file's end.
TEST(PollLine, PlannedRoundReadsNeighboursOfRefusedItems) {
  std::string table = "file N10 size 50\nfile T11 size 10\nF8:2 = 2.5\nB3:1 = 0x0020\nG9:0 = \"PUMP\"\n";
  for (int e = 40; e < 50; ++e) table += "N10:" + std::to_string(e) + " = " + std::to_string(1000 + e) + "\n";
  for (int e = 0; e < 10; ++e) table += "T11:" + std::to_string(e) + ".ACC = " + std::to_string(e * 7) + "\n";
  table += "T11:3 = 0x2000\n";  // DN
  DriverOnDf1sim line(false, 15, table);

  std::vector<hostkit::PollItem> items;
  for (int e = 44; e < 53; ++e) items.push_back(Parsed(line, "01N0100" + std::to_string(e), 0));
  for (int e = 0; e < 10; ++e) items.push_back(Parsed(line, "01T01100" + std::to_string(e) + "02", 0));
  items.push_back(Parsed(line, "01T0110030013", QEL_TYPE_BIT));
  items.push_back(Parsed(line, "01F008002", QEL_TYPE_FLOAT));
  items.push_back(Parsed(line, "01B00300105", QEL_TYPE_BIT));
  items.push_back(Parsed(line, "01G009000", QEL_TYPE_STRING));
  ASSERT_EQ(items.size(), 23u);

  hostkit::LineModel model = hostkit::LineModelOf(line.conn());
  const hostkit::Plan plan = hostkit::PlanPoll(items, model, DriverCheck(line));
  // N10:44-52, T11:0-9.ACC, T11:3, F8:2, B3:1, G9:0.
  EXPECT_EQ(plan.transactions.size(), 6u) << hostkit::FormatPlan(plan, items, model);

  hostkit::PollRunner runner(items, plan, DriverTransfer(line));
  const hostkit::RoundReport first = runner.RunRound();
  const auto& r = runner.readings();
  for (int i = 0; i < 9; ++i) {
    const int e = 44 + i;
    if (e < 50) {
      EXPECT_EQ(r[i].state, hostkit::ItemState::Ok) << items[i].name;
      EXPECT_EQ(r[i].word, 1000 + e) << items[i].name;
    } else {
      EXPECT_EQ(r[i].state, hostkit::ItemState::Refused) << items[i].name;
      EXPECT_EQ(r[i].result, QEL_REFUSED);
    }
  }
  for (int i = 9; i < 19; ++i) {
    EXPECT_EQ(r[i].state, hostkit::ItemState::Ok) << items[i].name;
    EXPECT_EQ(r[i].word, (i - 9) * 7) << items[i].name;
  }
  EXPECT_EQ(r[19].word, 1);
  EXPECT_EQ(r[20].real, 2.5f);
  EXPECT_EQ(r[21].word, 1);
  EXPECT_EQ(r[22].text, "PUMP");
  EXPECT_EQ(runner.RefusedItems(), (std::vector<size_t>{6, 7, 8}));
  EXPECT_GT(first.refusedTransfers, 0);

  // The next round runs the pieces that worked and nothing refused.
  const hostkit::RoundReport second = runner.RunRound();
  EXPECT_EQ(second.refusedTransfers, 0);
  EXPECT_EQ(second.transfers, static_cast<int>(runner.transactions().size()));
  EXPECT_LT(second.transfers, first.transfers);
  for (int i = 0; i < 23; ++i) {
    if (i < 6 || i > 8) {
      EXPECT_EQ(r[i].state, hostkit::ItemState::Ok) << items[i].name;
    }
  }
}
