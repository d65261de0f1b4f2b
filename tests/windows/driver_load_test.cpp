// The DLL loads by name and dispatches through QelMain.
#include <gtest/gtest.h>

#include "support.h"

TEST(DriverLoad, UnknownOperationCodesAreRefused) {
  QelMainFn qel = wintest::LoadDriver();
  ASSERT_NE(qel, nullptr);
  ConnState conn{};
  for (int32_t code : {0, 8, 9, -1, 17, 0x7FFFFFFF}) {
    QelRequest request{&conn, code, 0, 0, nullptr};
    EXPECT_EQ(qel(&request), QEL_REFUSED) << "code " << code;
  }
  EXPECT_EQ(qel(nullptr), QEL_REFUSED);
}
