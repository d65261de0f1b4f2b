// DTR and RTS selection from controlFlags: the first matching row decides.
#include <gtest/gtest.h>

#include "serial/port.h"

namespace qel::serial {
namespace {

// Each row gives a flags word and the DTR and RTS modes expected from it.
TEST(ControlFlags, FirstMatchingRowDecides) {
  struct Case {
    uint16_t flags;
    DtrControl dtr;
    RtsControl rts;
  };
  // DTR: 0x0001 or 0x0100 enables and 0x8000 selects handshake, but the enable bits win (0x8101
  // enables). RTS: 0x0002 or 0x0200 enables, 0x1000 handshake and 0x2000 toggle, in that order of
  // precedence, so 0x3202 enables. Other bits, as in 0x4CFC, select nothing.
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
  // The trace prints each row's flags in hex, so a failing row can be identified.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << c.flags);
    EXPECT_EQ(DtrFromFlags(c.flags), c.dtr);
    EXPECT_EQ(RtsFromFlags(c.flags), c.rts);
  }
}

}  // namespace
}  // namespace qel::serial
