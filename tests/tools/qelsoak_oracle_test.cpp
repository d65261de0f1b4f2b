// The soak's oracle: which values a word or string may hold after good and
// failed writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oracle.h"

namespace {

using qelsoak::Oracle;

// One step on word {7, 3}, then whether each listed value is allowed.
struct Step {
  enum Op { kStart, kGood, kFailed, kBitGood, kBitFailed } op;
  uint16_t value;  // the bit's number for bit writes
  bool on;         // for bit writes
  std::vector<uint16_t> allowed, refused;
};

TEST(QelsoakOracle, WordsFollowGoodAndFailedWrites) {
  const Oracle::Key key{7, 3};
  const Step steps[] = {
      {Step::kFailed, 5, false, {1, 5, 0xFFFF}, {}},          // never known: anything goes
      {Step::kStart, 0x0010, false, {0x0010}, {5}},           // the table's value before the soak
      {Step::kFailed, 0x0020, false, {0x0010, 0x0020}, {5}},  // may or may not have landed
      {Step::kFailed, 0x0030, false, {0x0010, 0x0020, 0x0030}, {5}},
      {Step::kGood, 0x0040, false, {0x0040}, {0x0010, 0x0020, 0x0030}},  // a good write settles it
      {Step::kBitGood, 0, true, {0x0041}, {0x0040}},                     // bit 0 set on every value
      {Step::kBitFailed, 15, true, {0x0041, 0x8041}, {0x8040}},          // maybe set
      {Step::kBitGood, 0, false, {0x0040, 0x8040}, {0x0041, 0x8041}},    // cleared on both
  };
  Oracle oracle;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    switch (s.op) {
      case Step::kStart:
        oracle.StartFrom(key, s.value);
        break;
      case Step::kGood:
        oracle.GoodWrite(key, s.value);
        break;
      case Step::kFailed:
        oracle.FailedWrite(key, s.value);
        break;
      case Step::kBitGood:
      case Step::kBitFailed:
        oracle.BitWrite(key, s.value, s.on, s.op == Step::kBitGood);
        break;
    }
    for (uint16_t v : s.allowed) EXPECT_TRUE(oracle.Allows(key, v)) << "step " << i << " value " << v;
    for (uint16_t v : s.refused) EXPECT_FALSE(oracle.Allows(key, v)) << "step " << i << " value " << v;
  }
  // Other words are untouched by all of it.
  EXPECT_TRUE(oracle.Allows({7, 4}, 0x1234));
  EXPECT_TRUE(oracle.Allows({8, 3}, 0x1234));
  EXPECT_EQ(oracle.Words().size(), 1u);
}

TEST(QelsoakOracle, PossibleValuesStayBounded) {
  Oracle oracle;
  const Oracle::Key key{7, 0};
  oracle.StartFrom(key, 0);
  for (int v = 1; v < 1000; ++v) oracle.FailedWrite(key, static_cast<uint16_t>(v));
  EXPECT_EQ(oracle.Words().at(key).size(), Oracle::kMaxPossible);
  EXPECT_TRUE(oracle.Allows(key, 0));

  oracle.StartFromString(1, "");
  for (int v = 0; v < 1000; ++v) oracle.FailedString(1, std::to_string(v));
  EXPECT_EQ(oracle.Strings().at(1).size(), Oracle::kMaxPossible);
}

TEST(QelsoakOracle, StringsFollowGoodAndFailedWrites) {
  Oracle oracle;
  EXPECT_TRUE(oracle.AllowsString(2, "anything"));
  oracle.FailedString(2, "lost");  // never known: still anything
  EXPECT_TRUE(oracle.AllowsString(2, "other"));
  oracle.StartFromString(2, "start");
  EXPECT_FALSE(oracle.AllowsString(2, "other"));
  oracle.FailedString(2, "maybe");
  EXPECT_TRUE(oracle.AllowsString(2, "start"));
  EXPECT_TRUE(oracle.AllowsString(2, "maybe"));
  oracle.GoodString(2, "sure");
  EXPECT_FALSE(oracle.AllowsString(2, "start"));
  EXPECT_FALSE(oracle.AllowsString(2, "maybe"));
  EXPECT_TRUE(oracle.AllowsString(2, "sure"));
}

}  // namespace
