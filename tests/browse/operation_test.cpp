// Operation 16 on a platform without a dialog.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/entry.h"

namespace {

// Filling the buffer with 'k' lets the loop below prove the browse writes nothing into it when it
// reports no address.
TEST(BrowseOperation, YieldsNoAddressWithoutADialog) {
  char buffer[16];
  std::memset(buffer, 'k', sizeof buffer);
  BrowseRequest params{buffer, nullptr};
  QelRequest request{nullptr, QEL_OP_BROWSE, 0, 0, &params};
  EXPECT_EQ(QelMain(&request), QEL_NO_ADDRESS);
  for (char c : buffer) EXPECT_EQ(c, 'k');

  // Even with no parameter record the result is no address, not a refusal.
  QelRequest noParams{nullptr, QEL_OP_BROWSE, 0, 0, nullptr};
  EXPECT_EQ(QelMain(&noParams), QEL_NO_ADDRESS);
}

}  // namespace
