// Address texts: parse (operation 3) and block check (operation 4).
#include "pccc/address.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>

#include "driver/operations.h"

namespace qel {
namespace {

constexpr int32_t kAnyType = 0;
constexpr int32_t kNoBit = QEL_NO_BIT;

// A recognisable filler: a field the driver wrote no longer holds it.
ItemAddress Sentinel() { return ItemAddress{-7, -7, 0xDEADBEEF, -7, -7}; }

bool Same(const ItemAddress& a, const ItemAddress& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Outcome {
  int32_t result;
  ItemAddress address;
};

Outcome Call(int32_t opcode, const std::string& text, int32_t dataType, int32_t count = 0) {
  ParseRequest parse{text.c_str(), 0x5A5A5A5A, dataType, count, Sentinel()};
  QelRequest request{nullptr, opcode, 0, 0, &parse};
  const int32_t result = opcode == QEL_OP_PARSE ? ParseAddress(&request) : CheckBlockAddress(&request);
  EXPECT_EQ(parse.addressText, text.c_str());
  EXPECT_EQ(parse.reserved, 0x5A5A5A5A);
  EXPECT_EQ(parse.dataType, dataType);
  EXPECT_EQ(parse.count, count);
  return {result, parse.address};
}

uint32_t Location(uint32_t element, uint32_t file, uint32_t subElement) {
  return element + 4096 * file + 16777216 * subElement;
}

// ---- Operation 3: accepted texts give every field of the address.

struct Accepted {
  std::string text;
  int32_t dataType;
  ItemAddress expected;
};

void PrintTo(const Accepted& c, std::ostream* os) { *os << '"' << c.text << "\" type " << c.dataType; }

class ParseAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(ParseAccepted, FillsEveryField) {
  const Accepted& c = GetParam();
  const Outcome out = Call(QEL_OP_PARSE, c.text, c.dataType);
  EXPECT_EQ(out.result, QEL_OK);
  EXPECT_EQ(out.address.station, c.expected.station);
  EXPECT_EQ(out.address.fileType, c.expected.fileType);
  EXPECT_EQ(out.address.location, c.expected.location);
  EXPECT_EQ(out.address.bit, c.expected.bit);
  EXPECT_EQ(out.address.elementWidth, c.expected.elementWidth);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseAccepted,
    ::testing::Values(Accepted{"01n007012", kAnyType, {1, 'N', 28684, kNoBit, 16}},
                      Accepted{"01N007012", QEL_TYPE_FLOAT, {1, 'N', Location(12, 7, 0), kNoBit, 16}},
                      Accepted{"01N007012", QEL_TYPE_STRING, {1, 'N', Location(12, 7, 0), kNoBit, 16}},
                      Accepted{"31N007012", kAnyType, {31, 'N', Location(12, 7, 0), kNoBit, 16}},
                      Accepted{"00o999999", 2, {0, 'O', Location(999, 999, 0), kNoBit, 16}},
                      Accepted{"05I001002", kAnyType, {5, 'I', Location(2, 1, 0), kNoBit, 16}},
                      Accepted{"01S002000", 9, {1, 'S', Location(0, 2, 0), kNoBit, 16}},
                      // Bit fields: two digits, or one digit after a space, or 0/1 before a space.
                      Accepted{"01B00300507", QEL_TYPE_BIT, {1, 'B', Location(5, 3, 0), 7, 16}},
                      Accepted{"01B003005 7", QEL_TYPE_BIT, {1, 'B', Location(5, 3, 0), 7, 16}},
                      Accepted{"01B00300515", QEL_TYPE_BIT, {1, 'B', Location(5, 3, 0), 15, 16}},
                      Accepted{"01B0030051 ", QEL_TYPE_BIT, {1, 'B', Location(5, 3, 0), 1, 16}},
                      Accepted{"01B00300500", QEL_TYPE_BIT, {1, 'B', Location(5, 3, 0), 0, 16}},
                      Accepted{"01I00100203", QEL_TYPE_BIT, {1, 'I', Location(2, 1, 0), 3, 16}},
                      Accepted{"01T0040020013", QEL_TYPE_BIT, {1, 'T', Location(2, 4, 0), 13, 16}},
                      Accepted{"01c00500100 9", QEL_TYPE_BIT, {1, 'C', Location(1, 5, 0), 9, 16}},
                      Accepted{"01T00400201", kAnyType, {1, 'T', Location(2, 4, 1), kNoBit, 16}},
                      Accepted{"02R00600002", QEL_TYPE_FLOAT, {2, 'R', Location(0, 6, 2), kNoBit, 16}},
                      Accepted{"01F008000", QEL_TYPE_FLOAT, {1, 'F', Location(0, 8, 0), kNoBit, 32}},
                      Accepted{"01G009003", QEL_TYPE_STRING, {1, 'G', Location(3, 9, 0), kNoBit, 16}},
                      // Longer than 13 characters: only trailing spaces may follow.
                      Accepted{"01N007012            ", kAnyType, {1, 'N', Location(12, 7, 0), kNoBit, 16}},
                      Accepted{"01T0040020013   ", QEL_TYPE_BIT, {1, 'T', Location(2, 4, 0), 13, 16}}));

// ---- Operation 3: refusals.

struct Refused {
  std::string text;
  int32_t dataType;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << '"' << c.text << "\" type " << c.dataType; }

class ParseRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(ParseRefused, ReturnsOne) {
  const Refused& c = GetParam();
  EXPECT_EQ(Call(QEL_OP_PARSE, c.text, c.dataType).result, QEL_REFUSED);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseRefused,
    ::testing::Values(
        Refused{"", kAnyType}, Refused{"1N7012", kAnyType}, Refused{"N7:12", kAnyType},
        Refused{"01N7:12", kAnyType}, Refused{"01 N007012", kAnyType}, Refused{"01X007012", kAnyType},
        Refused{"01L007012", kAnyType}, Refused{"70N007012", kAnyType},  // station's first digit above 6
        Refused{"01P00700000", QEL_TYPE_FLOAT},                          // P has no template
        Refused{"01P00700000", kAnyType},
        Refused{"01N00700720", QEL_TYPE_BIT},  // bit field's first digit above 1
        Refused{"01N0070077 ", QEL_TYPE_BIT},  // 7 then space: the templates refuse it
        Refused{"01N007012\t", kAnyType},      // only the blank pads
        Refused{"01T004002", kAnyType},        // no sub-element
        Refused{"01T004002", QEL_TYPE_BIT}, Refused{"01T00400203", kAnyType},       // sub-element above 2
        Refused{"01T00400210", kAnyType}, Refused{"01G00900300", QEL_TYPE_STRING},  // G takes no bit field
        Refused{"01N007012{", kAnyType},                                            // 0x7B becomes 0x5B
        Refused{"01N007012\x7f", kAnyType}, Refused{"01N007012\x80", kAnyType},
        Refused{"01N0070\xe9"
                "12",
                kAnyType},
        Refused{"01N007012    x", kAnyType},  // more than 13 characters
        Refused{"01N007012        X", kAnyType}, Refused{"01B00300507\t ", QEL_TYPE_BIT}));

INSTANTIATE_TEST_SUITE_P(
    Rules, ParseRefused,
    ::testing::Values(Refused{"32N007012", kAnyType},  // station above 31
                      Refused{"69N007012", kAnyType},
                      Refused{"01N007012", QEL_TYPE_BIT},    // a bit needs a bit field
                      Refused{"01N00701216", QEL_TYPE_BIT},  // bits 16 to 19 fit the template only
                      Refused{"01N00701219", QEL_TYPE_BIT},
                      Refused{"01N00701205", kAnyType},  // a bit field only with the bit type
                      Refused{"01N00701205", QEL_TYPE_FLOAT}, Refused{"01N00701205", QEL_TYPE_STRING},
                      Refused{"01T0040020113", QEL_TYPE_BIT},  // bits of sub-element 0 only
                      Refused{"01T0040020213", QEL_TYPE_BIT}, Refused{"01T0040020016", QEL_TYPE_BIT},
                      Refused{"01T0040020013", kAnyType}, Refused{"01T00400200", QEL_TYPE_BIT},
                      Refused{"01F008000", kAnyType},  // F only as a float
                      Refused{"01F008000", QEL_TYPE_STRING}, Refused{"01F008000", QEL_TYPE_BIT},
                      Refused{"01F00800005", QEL_TYPE_BIT},
                      Refused{"01G009003", kAnyType},  // G only as a string
                      Refused{"01G009003", QEL_TYPE_FLOAT}, Refused{"01G009003", QEL_TYPE_BIT}));

TEST(ParseAddress, TextFittingNoTemplateLeavesTheAddressUntouched) {
  for (const char* text : {"", "N7:12", "01N007012    x",
                           "01n0070\xe9"
                           "12"}) {
    EXPECT_TRUE(Same(Call(QEL_OP_PARSE, text, kAnyType).address, Sentinel())) << text;
  }
}

TEST(ParseAddress, NullParamsOrTextRefusedWithoutTouchingAnything) {
  for (int32_t opcode : {QEL_OP_PARSE, QEL_OP_CHECK_BLOCK}) {
    QelRequest bare{nullptr, opcode, 3, 4, nullptr};
    const QelRequest before = bare;
    EXPECT_EQ(opcode == QEL_OP_PARSE ? ParseAddress(&bare) : CheckBlockAddress(&bare), QEL_REFUSED);
    EXPECT_EQ(std::memcmp(&bare, &before, sizeof bare), 0);

    ParseRequest parse{nullptr, 1, kAnyType, 1, Sentinel()};
    QelRequest request{nullptr, opcode, 0, 0, &parse};
    EXPECT_EQ(opcode == QEL_OP_PARSE ? ParseAddress(&request) : CheckBlockAddress(&request), QEL_REFUSED);
    EXPECT_TRUE(Same(parse.address, Sentinel()));
    EXPECT_EQ(ParseAddress(nullptr), QEL_REFUSED);
    EXPECT_EQ(CheckBlockAddress(nullptr), QEL_REFUSED);
  }
}

// ---- Operation 4.

struct Block {
  std::string text;
  int32_t dataType;
  int32_t count;
  int32_t result;
};

void PrintTo(const Block& c, std::ostream* os) {
  *os << '"' << c.text << "\" type " << c.dataType << " count " << c.count;
}

class CheckBlock : public ::testing::TestWithParam<Block> {};

TEST_P(CheckBlock, Result) {
  const Block& c = GetParam();
  EXPECT_EQ(Call(QEL_OP_CHECK_BLOCK, c.text, c.dataType, c.count).result, c.result)
      << c.text << " type " << c.dataType << " count " << c.count;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, CheckBlock,
    ::testing::Values(
        Block{"01N007000", kAnyType, 116, QEL_OK}, Block{"01N007000", kAnyType, 117, QEL_REFUSED},
        Block{"01N007000", kAnyType, 0, QEL_OK}, Block{"01N007000", kAnyType, -1, QEL_OK},
        Block{"01N007000", kAnyType, INT_MIN, QEL_OK}, Block{"01N007000", kAnyType, INT_MAX, QEL_REFUSED},
        Block{"01B003000", kAnyType, 116, QEL_OK}, Block{"01B003000", kAnyType, 117, QEL_REFUSED},
        Block{"01S002000", kAnyType, 117, QEL_REFUSED}, Block{"01I001000", kAnyType, 116, QEL_OK},
        Block{"01O000000", kAnyType, 117, QEL_REFUSED}, Block{"01T00400200", kAnyType, 38, QEL_OK},
        Block{"01T00400200", kAnyType, 39, QEL_REFUSED}, Block{"01C00500001", kAnyType, 38, QEL_OK},
        Block{"01R00600002", kAnyType, 39, QEL_REFUSED}, Block{"01F008000", QEL_TYPE_FLOAT, 58, QEL_OK},
        Block{"01F008000", QEL_TYPE_FLOAT, 59, QEL_REFUSED},
        // No data type rule: pairs that operation 3 refuses may pass.
        Block{"01F008000", kAnyType, 10, QEL_OK}, Block{"01N007000", QEL_TYPE_BIT, 10, QEL_OK}));

INSTANTIATE_TEST_SUITE_P(
    Refusals, CheckBlock,
    ::testing::Values(
        Block{"01N00700005", kAnyType, 1, QEL_REFUSED},  // bit field given
        Block{"01N00700005", kAnyType, 0, QEL_REFUSED}, Block{"01N007000 5", QEL_TYPE_BIT, 1, QEL_REFUSED},
        Block{"01N0070001 ", kAnyType, 1, QEL_REFUSED}, Block{"01T0040020013", kAnyType, 1, QEL_REFUSED},
        Block{"01T00400200 3", kAnyType, 1, QEL_REFUSED},
        Block{"01N007000", QEL_TYPE_STRING, 1, QEL_REFUSED},  // strings never form blocks
        Block{"01G009003", QEL_TYPE_STRING, 1, QEL_REFUSED},
        Block{"01G009003", kAnyType, 1, QEL_REFUSED},  // G: no block size defined
        Block{"01G009003", kAnyType, 0, QEL_REFUSED}, Block{"32N007000", kAnyType, 1, QEL_REFUSED},
        Block{"N7:0", kAnyType, 1, QEL_REFUSED}, Block{"01P00700000", QEL_TYPE_FLOAT, 1, QEL_REFUSED},
        Block{"01N007000    x", kAnyType, 1, QEL_REFUSED}));

TEST(CheckBlockAddress, WritesTheAddressWithoutABit) {
  Outcome out = Call(QEL_OP_CHECK_BLOCK, "01t00400201", QEL_TYPE_BIT, 5);
  EXPECT_EQ(out.result, QEL_OK);
  EXPECT_EQ(out.address.station, 1);
  EXPECT_EQ(out.address.fileType, 'T');
  EXPECT_EQ(out.address.location, Location(2, 4, 1));
  EXPECT_EQ(out.address.bit, kNoBit);
  EXPECT_EQ(out.address.elementWidth, 16);

  out = Call(QEL_OP_CHECK_BLOCK, "03F008010", kAnyType, 58);
  EXPECT_EQ(out.result, QEL_OK);
  EXPECT_EQ(out.address.location, Location(10, 8, 0));
  EXPECT_EQ(out.address.bit, kNoBit);
  EXPECT_EQ(out.address.elementWidth, 32);
}

TEST(CheckBlockAddress, StringTypeRefusedBeforeTheAddressIsTouched) {
  EXPECT_TRUE(Same(Call(QEL_OP_CHECK_BLOCK, "01N007000", QEL_TYPE_STRING, 1).address, Sentinel()));
}

TEST(CheckBlockAddress, LeavesNoParseOnlyStateBehind) {
  // Operation 3 applies every rule again after any operation 4.
  EXPECT_EQ(Call(QEL_OP_CHECK_BLOCK, "01N00700005", QEL_TYPE_STRING, 1).result, QEL_REFUSED);
  EXPECT_EQ(Call(QEL_OP_CHECK_BLOCK, "01N007000", kAnyType, 1).result, QEL_OK);
  EXPECT_EQ(Call(QEL_OP_PARSE, "01N00700005", kAnyType).result, QEL_REFUSED);
  EXPECT_EQ(Call(QEL_OP_PARSE, "01F008000", kAnyType).result, QEL_REFUSED);
}

// ---- The pieces.

struct Normalized {
  std::string text;
  bool ok;
  std::string canonical;
};

void PrintTo(const Normalized& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class Normalize : public ::testing::TestWithParam<Normalized> {};

TEST_P(Normalize, CanonicalForm) {
  const Normalized& c = GetParam();
  CanonicalText canonical;
  canonical.fill('#');
  ASSERT_EQ(NormalizeAddress(c.text.c_str(), canonical), c.ok);
  if (c.ok) {
    EXPECT_EQ(std::string(canonical.begin(), canonical.end()), c.canonical);
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, Normalize,
                         ::testing::Values(Normalized{"01n007012", true, "01N007012    "},
                                           Normalized{"", true, "             "},
                                           Normalized{"az{|}~\x7f", true, "AZ[\\]^_      "},
                                           Normalized{"\x80\xff\x01@`", true, "\x80\xff\x01@`        "},
                                           Normalized{"01t0040020013", true, "01T0040020013"},
                                           Normalized{"01t0040020013  ", true, "01T0040020013"},
                                           Normalized{"01t00400200133", false, ""},
                                           Normalized{"0123456789abc\n", false, ""}));

TEST(MatchTemplate, EachWellFormedTextFitsExactlyItsOwnTemplate) {
  struct Case {
    const char* text;
    AddressTemplate fits;
  } cases[] = {
      {"01N007012    ", AddressTemplate::kBitWord},   {"01B00300507  ", AddressTemplate::kBitWord},
      {"01S002000 9  ", AddressTemplate::kBitWord},   {"01F008000    ", AddressTemplate::kBitWord},
      {"01I001002    ", AddressTemplate::kInOut},     {"01O00100219  ", AddressTemplate::kInOut},
      {"01T0040020013", AddressTemplate::kThreeWord}, {"01C00400201 5", AddressTemplate::kThreeWord},
      {"01R00400202  ", AddressTemplate::kThreeWord}, {"01G009003    ", AddressTemplate::kString},
  };
  const AddressTemplate all[] = {AddressTemplate::kBitWord, AddressTemplate::kInOut,
                                 AddressTemplate::kThreeWord, AddressTemplate::kString};
  for (const Case& c : cases) {
    CanonicalText text;
    std::memcpy(text.data(), c.text, kCanonicalLength);
    for (AddressTemplate t : all) {
      EXPECT_EQ(MatchTemplate(text, t), t == c.fits) << c.text << " template " << static_cast<int>(t);
    }
  }
}

TEST(MatchTemplate, EveryPositionIsChecked) {
  // A character no template admits anywhere, at any one position, spoils the fit.
  const char* fitting[] = {"01N00701215  ", "01I00100219  ", "01T0040020213", "01G009003    "};
  const AddressTemplate all[] = {AddressTemplate::kBitWord, AddressTemplate::kInOut,
                                 AddressTemplate::kThreeWord, AddressTemplate::kString};
  for (const char* base : fitting) {
    for (int pos = 0; pos < kCanonicalLength; ++pos) {
      for (char bad : {'x', ':', '\0'}) {
        CanonicalText text;
        std::memcpy(text.data(), base, kCanonicalLength);
        text[pos] = bad;
        for (AddressTemplate t : all) {
          EXPECT_FALSE(MatchTemplate(text, t))
              << base << " position " << pos << " template " << static_cast<int>(t);
        }
      }
    }
  }
}

}  // namespace
}  // namespace qel
