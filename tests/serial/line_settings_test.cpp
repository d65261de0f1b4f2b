// DTR and RTS selection from controlFlags: the first matching row decides.
#include <gtest/gtest.h>

#include "serial/port.h"

namespace qel::serial {
namespace {

TEST(ControlFlags, FirstMatchingRowDecides) {
  struct Case {
    uint16_t flags;
    DtrControl dtr;
    RtsControl rts;
  };
  const Case cases[] = {
      {0x0008, DtrControl::kDisable, RtsControl::kDisable},  // what operation 1 stores
      {0x0000, DtrControl::kDisable, RtsControl::kDisable},
      {0x0001, DtrControl::kEnable, RtsControl::kDisable},
      {0x0100, DtrControl::kEnable, RtsControl::kDisable},
      {0x8000, DtrControl::kHandshake, RtsControl::kDisable},
      {0x8101, DtrControl::kEnable, RtsControl::kDisable},  // enable bits come first
      {0x8001, DtrControl::kEnable, RtsControl::kDisable},
      {0x0002, DtrControl::kDisable, RtsControl::kEnable},
      {0x0200, DtrControl::kDisable, RtsControl::kEnable},
      {0x1000, DtrControl::kDisable, RtsControl::kHandshake},
      {0x2000, DtrControl::kDisable, RtsControl::kToggle},
      {0x3000, DtrControl::kDisable, RtsControl::kHandshake},  // handshake before toggle
      {0x3202, DtrControl::kDisable, RtsControl::kEnable},
      {0xB303, DtrControl::kEnable, RtsControl::kEnable},
      {0x4CFC, DtrControl::kDisable, RtsControl::kDisable},  // bits that select nothing
      {0xFFFF, DtrControl::kEnable, RtsControl::kEnable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << c.flags);
    EXPECT_EQ(DtrFromFlags(c.flags), c.dtr);
    EXPECT_EQ(RtsFromFlags(c.flags), c.rts);
  }
}

TEST(LineTime, CountsEveryBitOfEachCharacter) {
  struct Case {
    uint32_t count;
    uint16_t baud, dataBits, stopBits, parity;
    uint32_t ms;
  };
  const Case cases[] = {
      {255, 1200, 8, 0, 0, 2125},                       // 8N1: ten bits a character
      {1, 1200, 8, 0, 0, 9},                            // 8.33 ms, rounded up
      {100, 9600, 7, 2, 2, 115},                        // 7E2: eleven bits
      {100, 9600, 8, 1, 1, 125},                        // 8O1.5: twelve, 1.5 stop bits counted as two
      {606, 19200, 8, 0, 0, 316}, {10, 0, 8, 0, 0, 0},  // no speed: no time
      {0, 1200, 8, 0, 0, 0},      {606, 110, 0x108, 0x100, 0x100, 55091},  // only the low bytes count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " at " << c.baud);
    EXPECT_EQ(LineTimeMs(c.count, c.baud, c.dataBits, c.stopBits, c.parity), c.ms);
  }
}

}  // namespace
}  // namespace qel::serial
