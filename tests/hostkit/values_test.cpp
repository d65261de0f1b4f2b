// Values as the host kit parses them from what a user types and shows them.
#include "hostkit/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using hostkit::Value;
using hostkit::ValueKind;

// word is the expected stored word: 0 or 1 for bits, and the 16-bit pattern for words.
struct ParseCase {
  const char* text;
  ValueKind kind;
  bool ok;
  uint16_t word;  // for words and bits
};

TEST(Values, WordsAndBitsParseOrSayWhy) {
  // Negative decimals store their two's complement: -1 gives 0xFFFF and -32768 gives 0x8000.
  // Decimals above 32767 are refused here, yet hex up to 0xFFFF is taken. Negative hex and
  // anything past 16 bits are refused.
  const ParseCase cases[] = {
      {"0", ValueKind::Word, true, 0},
      {"32767", ValueKind::Word, true, 0x7FFF},
      {"-1", ValueKind::Word, true, 0xFFFF},
      {"-32768", ValueKind::Word, true, 0x8000},
      {"+12", ValueKind::Word, true, 12},
      {"0x1F", ValueKind::Word, true, 0x1F},
      {"0xFFFF", ValueKind::Word, true, 0xFFFF},
      {"0b101", ValueKind::Word, true, 5},
      {"65536", ValueKind::Word, false, 0},
      {"-32769", ValueKind::Word, false, 0},
      {"40000", ValueKind::Word, false, 0},
      {"32768", ValueKind::Word, false, 0},
      {"-0x10", ValueKind::Word, false, 0},
      {"0x10000", ValueKind::Word, false, 0},
      {"0b10000000000000000", ValueKind::Word, false, 0},
      {"12a", ValueKind::Word, false, 0},
      {"0x", ValueKind::Word, false, 0},
      {"", ValueKind::Word, false, 0},
      {"-", ValueKind::Word, false, 0},
      {"1", ValueKind::Bit, true, 1},
      {"ON", ValueKind::Bit, true, 1},
      {"true", ValueKind::Bit, true, 1},
      {"off", ValueKind::Bit, true, 0},
      {"False", ValueKind::Bit, true, 0},
      {"2", ValueKind::Bit, false, 0},
      {"yes", ValueKind::Bit, false, 0},
  };
  for (const ParseCase& c : cases) {
    Value value;
    std::string error;
    EXPECT_EQ(hostkit::ParseValue(c.text, c.kind, value, error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value.word, c.word) << c.text;
      EXPECT_EQ(value.kind, c.kind);
    } else {
      // Every refusal must quote the text that was typed.
      EXPECT_NE(error.find(c.text), std::string::npos) << "the message names the input: " << error;
    }
  }
}

// Values beyond the safe range only with the option that allows them.
TEST(Values, WideWordsAndNonFiniteFloatsNeedTheirOption) {
  struct Case {
    const char* text;
    ValueKind kind;
    bool strict;     // taken without options
    bool permitted;  // taken with --unsigned / --allow-nonfinite
  };
  // 0x9C40 is 40000, but only its decimal form needs the option. 3.4e38 still fits a float, while
  // 1e40 does not. A leading space is refused even with both options.
  const Case cases[] = {
      {"40000", ValueKind::Word, false, true},      {"65535", ValueKind::Word, false, true},
      {"65536", ValueKind::Word, false, false},     {"-5", ValueKind::Word, true, true},
      {"0x9C40", ValueKind::Word, true, true},      {"1e40", ValueKind::Float, false, true},
      {"-1e39", ValueKind::Float, false, true},     {"nan", ValueKind::Float, false, true},
      {"inf", ValueKind::Float, false, true},       {"-inf", ValueKind::Float, false, true},
      {"-infinity", ValueKind::Float, false, true}, {"3.4e38", ValueKind::Float, true, true},
      {"-2.5", ValueKind::Float, true, true},       {" 1", ValueKind::Float, false, false},
  };
  for (const Case& c : cases) {
    Value value;
    std::string error;
    EXPECT_EQ(hostkit::ParseValue(c.text, c.kind, value, error), c.strict) << c.text;
    if (!c.strict) {
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
    }
    // The options are passed as {unsigned, nonfinite}. The check below shows that the first field
    // alone lets 40000 through.
    EXPECT_EQ(hostkit::ParseValue(c.text, c.kind, value, error, {true, true}), c.permitted) << c.text;
  }
  Value value;
  std::string error;
  ASSERT_TRUE(hostkit::ParseValue("40000", ValueKind::Word, value, error, {true, false}));
  EXPECT_EQ(value.word, 40000);
  EXPECT_FALSE(hostkit::ParseValue("40000", ValueKind::Word, value, error));
  // A refusal that an option would lift names that option.
  EXPECT_NE(error.find("--unsigned"), std::string::npos) << error;
  EXPECT_FALSE(hostkit::ParseValue("1e40", ValueKind::Float, value, error));
  EXPECT_NE(error.find("--allow-nonfinite"), std::string::npos) << error;
}

TEST(Values, WordsShowInTheFormatAsked) {
  Value word;
  word.word = 0x9C40;
  // An N file shows words as signed by default, so 0x9C40 = 40000 shows as 40000 - 65536 = -25536.
  // The hex form goes into JSON as a quoted string.
  EXPECT_EQ(hostkit::ValueField("v", word, 'N').text, "-25536");
  EXPECT_EQ(hostkit::ValueField("v", word, 'N', hostkit::WordFormat::Unsigned).text, "40000");
  EXPECT_EQ(hostkit::ValueField("v", word, 'N', hostkit::WordFormat::Hex).text, "0x9C40");
  EXPECT_EQ(hostkit::ValueField("v", word, 'N', hostkit::WordFormat::Hex).json, "\"0x9C40\"");
  // Binary always shows all 16 digits, keeping leading zeros.
  EXPECT_EQ(hostkit::ValueField("v", word, 'B', hostkit::WordFormat::Binary).text, "0b1001110001000000");
  hostkit::WordFormat format;
  // ParseWordFormat takes "bin" for Binary and returns false for a name it does not know.
  EXPECT_TRUE(hostkit::ParseWordFormat("bin", format));
  EXPECT_EQ(format, hostkit::WordFormat::Binary);
  EXPECT_FALSE(hostkit::ParseWordFormat("octal", format));
}

TEST(Values, FloatsAndStrings) {
  Value value;
  std::string error;
  ASSERT_TRUE(hostkit::ParseValue("-2.5e3", ValueKind::Float, value, error));
  EXPECT_EQ(value.real, -2500.0f);
  EXPECT_FALSE(hostkit::ParseValue("1.5x", ValueKind::Float, value, error));
  EXPECT_FALSE(hostkit::ParseValue("", ValueKind::Float, value, error));

  // A string of 80 characters is taken. One of 81 characters is refused, and so is one with an
  // embedded NUL.
  ASSERT_TRUE(hostkit::ParseValue(std::string(80, 'A'), ValueKind::String, value, error));
  EXPECT_EQ(value.text.size(), 80u);
  EXPECT_FALSE(hostkit::ParseValue(std::string(81, 'A'), ValueKind::String, value, error));
  EXPECT_FALSE(hostkit::ParseValue(std::string("a\0b", 3), ValueKind::String, value, error));
}

TEST(Values, FieldsAreSignedByFileAndFloatsReadBack) {
  Value word;
  word.word = 0xFFFF;
  // N and T words are shown signed, and B and S words unsigned, so 0xFFFF is -1 in one group and
  // 65535 in the other. An unsigned word goes into JSON as a bare number.
  EXPECT_EQ(hostkit::ValueField("v", word, 'N').text, "-1");
  EXPECT_EQ(hostkit::ValueField("v", word, 'T').text, "-1");
  EXPECT_EQ(hostkit::ValueField("v", word, 'B').text, "65535");
  EXPECT_EQ(hostkit::ValueField("v", word, 'S').json, "65535");

  Value real;
  real.kind = ValueKind::Float;
  real.real = 0.1f;
  // The float's text reads back with stof to the same float.
  EXPECT_EQ(std::stof(hostkit::ValueField("v", real, 'F').text), 0.1f);
  real.real = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(hostkit::ValueField("v", real, 'F').text, "nan");
  // JSON has no NaN literal, so NaN is written as a quoted string.
  EXPECT_EQ(hostkit::ValueField("v", real, 'F').json, "\"nan\"");
  real.real = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(hostkit::ValueField("v", real, 'F').text, "-inf");

  Value text;
  text.kind = ValueKind::String;
  text.text = "say \"hi\"";
  // Quotes inside a string are escaped with a backslash in JSON.
  EXPECT_EQ(hostkit::ValueField("v", text, 'G').json, "\"say \\\"hi\\\"\"");
}

TEST(Values, KindFollowsTheParsedAddress) {
  // The fields go station, file type, location, bit, element width, with the location packed as in
  // the poll tests: 7 << 12 is file 7, element 0.
  ItemAddress word{1, 'N', 7 << 12, QEL_NO_BIT, 16};
  ItemAddress bit{1, 'B', 3 << 12, 4, 16};
  ItemAddress real{1, 'F', 8 << 12, QEL_NO_BIT, 32};
  // The data type decides the kind, so a string type makes even an N address a String, and type 0
  // gives Word.
  EXPECT_EQ(hostkit::KindOf(word, 0), ValueKind::Word);
  EXPECT_EQ(hostkit::KindOf(bit, QEL_TYPE_BIT), ValueKind::Bit);
  EXPECT_EQ(hostkit::KindOf(real, QEL_TYPE_FLOAT), ValueKind::Float);
  EXPECT_EQ(hostkit::KindOf(word, QEL_TYPE_STRING), ValueKind::String);
}

TEST(Values, SameValueComparesAsStored) {
  Value a, b;
  a.kind = b.kind = ValueKind::Float;
  // Zero and negative zero count as the same value, and so do two NaNs, but NaN and 1 do not.
  a.real = 0.0f;
  b.real = -0.0f;
  EXPECT_TRUE(hostkit::SameValue(a, b));
  a.real = std::numeric_limits<float>::quiet_NaN();
  b.real = a.real;
  EXPECT_TRUE(hostkit::SameValue(a, b));
  b.real = 1.0f;
  EXPECT_FALSE(hostkit::SameValue(a, b));
  a.kind = b.kind = ValueKind::String;
  a.text = "x";
  b.text = "y";
  EXPECT_FALSE(hostkit::SameValue(a, b));
}

}  // namespace
