// Without a display the dialog cannot be made: operation 16 yields no
// address and leaves the buffer alone. Runs without --xvfb.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "support.h"

TEST(BrowseNoDisplay, YieldsNoAddress) {
  if (!wintest::Env("DISPLAY").empty()) GTEST_SKIP() << "a display is present (DISPLAY is set)";
  QelMainFn qel = wintest::LoadDriver();
  ASSERT_NE(qel, nullptr);
  char buffer[32];
  std::memset(buffer, 'k', sizeof buffer);
  BrowseRequest params{buffer, nullptr};
  QelRequest request{nullptr, QEL_OP_BROWSE, 0, 0, &params};
  auto call = std::async(std::launch::async, [&] { return qel(&request); });
  if (call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "operation 16 did not return without a display\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  EXPECT_EQ(call.get(), QEL_NO_ADDRESS);
  for (char c : buffer) EXPECT_EQ(c, 'k');
}
