// The planner against the built driver's own block limits, and the runner on
// a connection whose port is not open.
#include "hostkit/poll_driver.h"

#include <gtest/gtest.h>

#include <string>

#include "hostkit/library.h"
#include "poll_test_items.h"

namespace hostkit {
namespace {

using test::Item;

TEST(PollDriver, BlocksWithinTheDriversLimits) {
  std::string error;
  Driver driver;
  ASSERT_TRUE(driver.Load(DriverPathIn(QEL_BIN_DIR), error)) << error;
  const BlockCheck check = DriverBlockCheck(driver);
  LineModel line;
  line.transactionOverheadSeconds = 1.0;  // merge whatever the driver allows

  struct Case {
    char fileType;
    uint32_t sub;
    uint32_t elements;
  } cases[] = {{'N', 0, 300}, {'B', 0, 200}, {'F', 0, 150}, {'T', 2, 100}, {'C', 1, 80}};
  for (const auto& c : cases) {
    std::vector<PollItem> items;
    for (uint32_t e = 0; e < c.elements; ++e) items.push_back(Item(c.fileType, 9, e, c.sub));
    const Plan plan = PlanPoll(items, line, check);
    for (const auto& t : plan.transactions) {
      ItemAddress parsed{};
      EXPECT_EQ(driver.CheckBlock(DriverAddressText(t.start), t.dataType, t.count, parsed), QEL_OK)
          << BlockName(t.start, t.count);
      EXPECT_EQ(parsed.location, t.start.location) << BlockName(t.start, t.count);
    }
    // As few blocks as the driver's largest block allows, found here through
    // operation 4 alone.
    const std::string text = DriverAddressText(items[0].address);
    const int32_t type = items[0].dataType == QEL_TYPE_FLOAT ? QEL_TYPE_FLOAT : 0;
    uint32_t largest = 1;
    ItemAddress parsed{};
    while (largest < 1000 &&
           driver.CheckBlock(text, type, static_cast<int32_t>(largest + 1), parsed) == QEL_OK)
      ++largest;
    EXPECT_EQ(plan.transactions.size(), (c.elements + largest - 1) / largest) << c.fileType;
  }
}

TEST(PollDriver, ClosedConnectionFailsEveryItemWithoutHanging) {
  std::string error;
  Driver driver;
  ASSERT_TRUE(driver.Load(DriverPathIn(QEL_BIN_DIR), error)) << error;
  Connection connection(driver);
  ASSERT_TRUE(connection.Allocate(error)) << error;
  const std::vector<PollItem> items{Item('N', 7, 0), Item('F', 8, 0), Item('G', 9, 0)};
  PollRunner runner(items, PlanPoll(items, LineModel{}, DriverBlockCheck(driver)),
                    ConnectionTransfer(connection));
  const RoundReport report = runner.RunRound();
  EXPECT_EQ(report.transfers, 1);  // the rest of the station waits for the next round
  for (const auto& r : runner.readings()) {
    EXPECT_EQ(r.state, ItemState::Failed);
    EXPECT_EQ(r.result, QEL_COMM_FAILURE);
  }
}

}  // namespace
}  // namespace hostkit
