// The host kit's translation of the addresses integrators type into the
// driver's own texts, and back into names for display.
#include "hostkit/friendly_address.h"

#include <gtest/gtest.h>

#include <string>

#include "hostkit/cp437.h"

namespace {

using hostkit::AddressText;
using hostkit::kTypeWord;

// A friendly address, the station to put in front of it, the driver text expected back and the
// data type implied by the address.
struct Case {
  const char* input;
  int station;
  const char* text;
  int32_t dataType;
};

// The expected driver text is a two-digit station, the file type, a three-digit file, a
// three-digit element, then optional two-digit fields. For T4:2/DN these fields are sub-element 00
// followed by bit 13. B3/17 counts bits across the whole file, so 17 = 16 × 1 + 1 gives element 1,
// bit 1. O and S without a file number default to files 0 and 2.
TEST(FriendlyAddress, FriendlyFormsBecomeDriverTexts) {
  const Case cases[] = {
      {"N7:12", 1, "01N007012", kTypeWord},
      {"n7:12", 1, "01N007012", kTypeWord},
      {"N7:12/5", 1, "01N00701205", QEL_TYPE_BIT},
      {"B3:5/7", 1, "01B00300507", QEL_TYPE_BIT},
      {"B3/17", 1, "01B00300101", QEL_TYPE_BIT},  // bit 17 of the file: element 1, bit 1
      {"O0:3/1", 1, "01O00000301", QEL_TYPE_BIT},
      {"O:3/1", 1, "01O00000301", QEL_TYPE_BIT},
      {"I1:0/10", 1, "01I00100010", QEL_TYPE_BIT},
      {"S2:1", 1, "01S002001", kTypeWord},
      {"S:1", 1, "01S002001", kTypeWord},
      {"F8:0", 1, "01F008000", QEL_TYPE_FLOAT},
      {"T4:2", 1, "01T00400200", kTypeWord},
      {"T4:2.ACC", 1, "01T00400202", kTypeWord},
      {"T4:2.PRE", 1, "01T00400201", kTypeWord},
      {"T4:2.1", 1, "01T00400201", kTypeWord},
      {"T4:2/DN", 1, "01T0040020013", QEL_TYPE_BIT},
      {"T4:2/EN", 1, "01T0040020015", QEL_TYPE_BIT},
      {"T4:2/tt", 1, "01T0040020014", QEL_TYPE_BIT},
      {"C5:0.PRE", 1, "01C00500001", kTypeWord},
      {"C5:0/CU", 1, "01C0050000015", QEL_TYPE_BIT},
      {"C5:0/OV", 1, "01C0050000012", QEL_TYPE_BIT},
      {"R6:1.LEN", 1, "01R00600101", kTypeWord},
      {"R6:1.POS", 1, "01R00600102", kTypeWord},
      {"R6:1/FD", 1, "01R0060010008", QEL_TYPE_BIT},
      {"G9:3", 1, "01G009003", QEL_TYPE_STRING},
      {"N7:12", 5, "05N007012", kTypeWord},
      {"N255:999", 31, "31N255999", kTypeWord},
      {" N7:1 ", 0, "00N007001", kTypeWord},
      {"#N7:0", 1, "01N007000", kTypeWord},
      // The driver's own texts pass through untouched; the type follows them.
      {"01N007012", 9, "01N007012", kTypeWord},
      {"02B00300507", 9, "02B00300507", QEL_TYPE_BIT},
      {"01T0040020013", 9, "01T0040020013", QEL_TYPE_BIT},
      {"01F008000", 9, "01F008000", QEL_TYPE_FLOAT},
      {"01G009003", 9, "01G009003", QEL_TYPE_STRING},
  };
  for (const Case& c : cases) {
    AddressText out;
    std::string error;
    // ASSERT stops at the first input that fails to translate, so the error printed belongs to
    // that input.
    ASSERT_TRUE(hostkit::TranslateAddress(c.input, c.station, out, error)) << c.input << ": " << error;
    EXPECT_EQ(out.driverText, c.text) << c.input;
    EXPECT_EQ(out.dataType, c.dataType) << c.input;
  }
}

// Each rejected input must produce an error containing the given phrase. An overlong number is
// reported as out of range instead of wrapping, and a stray character is quoted upper-cased.
TEST(FriendlyAddress, UntranslatableFormsSayWhy) {
  struct Bad {
    const char* input;
    const char* because;
  };
  const Bad cases[] = {
      {"", "empty"},
      {"X7:1", "unknown file type"},
      {"N:1", "file number must follow"},
      {"N7", "expected ':'"},
      {"N7:", "element number must follow"},
      {"N7:1000", "0 to 999"},
      {"N1000:0", "0 to 999"},
      {"N7:1/16", "bits go from 0 to 15"},
      {"N7:1.ACC", "only timers"},
      {"T4:1.XYZ", "unknown sub-element"},
      {"T4:1.3", "unknown sub-element"},
      {"T4:1/XX", "unknown bit"},
      {"N7:1/DN", "unknown bit"},
      {"T4:1.ACC/13", "control word"},
      {"F8:0/1", "no bits"},
      {"G9:0/1", "no bits"},
      {"N7:1x", "unexpected 'X'"},
      {"N7:1234567890", "0 to 999"},
  };
  for (const Bad& c : cases) {
    AddressText out;
    std::string error;
    EXPECT_FALSE(hostkit::TranslateAddress(c.input, 1, out, error)) << c.input << " gave " << out.driverText;
    EXPECT_NE(error.find(c.because), std::string::npos) << c.input << ": " << error;
  }
  AddressText out;
  std::string error;
  // Station 31 translated above, but station 100 must be refused.
  EXPECT_FALSE(hostkit::TranslateAddress("N7:0", 100, out, error));
}

TEST(FriendlyAddress, ParsedAddressesShowFriendlyNames) {
  struct Named {
    ItemAddress address;
    int offset;
    const char* name;
  };
  // Packs an address the way location stores it: element in the low 12 bits, file times 4096, and
  // sub-element times 2^24. For example, loc(12, 7, 0) is 12 + 28672, which is 28684.
  const auto loc = [](uint32_t element, uint32_t file, uint32_t sub) {
    return element + 4096 * file + 16777216 * sub;
  };
  const Named cases[] = {
      {{1, 'N', loc(12, 7, 0), QEL_NO_BIT, 16}, 0, "N7:12"},
      {{1, 'N', loc(12, 7, 0), QEL_NO_BIT, 16}, 3, "N7:15"},
      {{1, 'B', loc(5, 3, 0), 7, 16}, 0, "B3:5/7"},
      {{1, 'T', loc(2, 4, 2), QEL_NO_BIT, 16}, 1, "T4:3.ACC"},
      {{1, 'T', loc(2, 4, 0), 13, 16}, 0, "T4:2/DN"},
      {{1, 'C', loc(0, 5, 1), QEL_NO_BIT, 16}, 0, "C5:0.PRE"},
      {{1, 'R', loc(1, 6, 0), 3, 16}, 0, "R6:1/3"},
      {{1, 'F', loc(0, 8, 0), QEL_NO_BIT, 32}, 0, "F8:0"},
      {{1, 'G', loc(3, 9, 0), QEL_NO_BIT, 16}, 0, "G9:3"},
  };
  // The offset is added to the element, so N7:12 with offset 3 shows as N7:15. Sub-elements 1 and
  // 2 print as PRE and ACC, and a bit with no name, such as R6 bit 3, prints as a number.
  for (const Named& c : cases) EXPECT_EQ(hostkit::DisplayName(c.address, c.offset), c.name);
}

// Type names are matched without regard to case, and plain integers, negative ones included, pass
// through as codes.
TEST(FriendlyAddress, DataTypeNamesAndCodes) {
  const std::pair<const char*, int32_t> cases[] = {
      {"word", kTypeWord},
      {"BIT", QEL_TYPE_BIT},
      {"float", QEL_TYPE_FLOAT},
      {"string", QEL_TYPE_STRING},
      {"4", 4},
      {"-2", -2},
  };
  for (const auto& [text, code] : cases) {
    // parsed starts at 99 so that a call which fails to write it cannot pass by accident.
    int32_t parsed = 99;
    EXPECT_TRUE(hostkit::ParseDataType(text, parsed)) << text;
    EXPECT_EQ(parsed, code) << text;
  }
  int32_t parsed = 99;
  // Rejected inputs include a lone sign, trailing letters and a value too large for int32_t.
  for (const char* bad : {"", "-", "dword", "1x", "12345678901"})
    EXPECT_FALSE(hostkit::ParseDataType(bad, parsed)) << bad;
}

// Plain ASCII and the newline pass through unchanged, while each byte above 0x7F becomes one
// multi-byte UTF-8 character.
TEST(Cp437, Cp437BoxCharactersBecomeUtf8) {
  EXPECT_EQ(hostkit::Cp437ToUtf8("\xC9\xCD\xBB"), "╔═╗");
  EXPECT_EQ(hostkit::Cp437ToUtf8("\xBA \xDB\xB2\xB1\xB0 Q\xBA\n"), "║ █▓▒░ Q║\n");
  EXPECT_EQ(hostkit::Cp437ToUtf8("\xC8\xBC"), "╚╝");
  EXPECT_EQ(hostkit::Cp437ToUtf8("plain"), "plain");
  EXPECT_EQ(hostkit::Cp437ToUtf8("\x80\xFF"), "Ç\u00A0");
}

}  // namespace
