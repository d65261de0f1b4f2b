// Reply status codes in words.
#include "hostkit/df1_status.h"

#include <gtest/gtest.h>

namespace {

// Each case pairs a status byte, and an extended status that only the 0xF0 cases fill, with the
// exact sentence expected; 0x12 is read as 0x10 plus 0x02, and the two texts are joined with the
// 0x10 text first.
TEST(Df1Status, CodesInWords) {
  struct Case {
    uint8_t sts, ext;
    const char* text;
  } cases[] = {
      {0x00, 0, "success (STS 0x00)"},
      {0x02, 0, "delivery could not be guaranteed: the link layer gave up (STS 0x02)"},
      {0x07, 0, "the destination station is offline (STS 0x07)"},
      {0x10, 0, "illegal command or format (STS 0x10)"},
      {0x50, 0, "addressing problem or memory protection (STS 0x50)"},
      {0x70, 0, "the controller is in program mode (STS 0x70)"},
      {0xF0, 0x06, "no such file or element: the address points to nothing usable (STS 0xF0, EXT STS 0x06)"},
      {0xF0, 0x07, "the file is of the wrong type or size (STS 0xF0, EXT STS 0x07)"},
      {0xF0, 0x99, "an unknown extended status (STS 0xF0, EXT STS 0x99)"},
      {0x12, 0,
       "illegal command or format, and delivery could not be guaranteed: the link layer gave up (STS 0x12)"},
  };
  // The int cast prints the failing code as a number, because a uint8_t would stream as a
  // character.
  for (const Case& c : cases) EXPECT_EQ(hostkit::StatusText(c.sts, c.ext), c.text) << int(c.sts);
  // 0x08 counts as a local status, while 0x10 and 0xF0 do not.
  EXPECT_TRUE(hostkit::IsLocalStatus(0x08));
  EXPECT_FALSE(hostkit::IsLocalStatus(0x10));
  EXPECT_FALSE(hostkit::IsLocalStatus(0xF0));
}

}  // namespace
