// Operation 14: the description the host reads before it allocates a connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/entry.h"
#include "driver/operations.h"
#include "qel/version.h"

namespace qel {
namespace {

std::string Repeat(unsigned char c, size_t n) { return std::string(n, static_cast<char>(c)); }

// Prefilled with 0xA5, so a field the operation leaves unset fails its check.
DriverInfo Describe() {
  DriverInfo info;
  std::memset(&info, 0xA5, sizeof info);
  QelRequest request{nullptr, QEL_OP_DESCRIBE, 0, 0, &info};
  EXPECT_EQ(Dispatch(&request), QEL_OK);
  return info;
}

// Starts after the leading newline and takes each run that ends in a newline; any text after the
// last newline would be dropped.
std::vector<std::string> BannerLines(const std::string& banner) {
  std::vector<std::string> lines;
  size_t start = 1;  // after the leading newline
  for (size_t end; (end = banner.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(banner.substr(start, end - start));
  }
  return lines;
}

TEST(DescribeDriver, FillsEveryField) {
  const DriverInfo info = Describe();
  EXPECT_EQ(info.infoCode, 82);
  ASSERT_NE(info.name, nullptr);
  EXPECT_STREQ(info.name, "Allen Bradley, SLC500");
  ASSERT_NE(info.banner, nullptr);
  EXPECT_EQ(info.stateSize, static_cast<int32_t>(sizeof(ConnState)));
  // The size depends on pointer width: 696 bytes with 8-byte pointers, 684 otherwise.
  EXPECT_EQ(info.stateSize, sizeof(void*) == 8 ? 696 : 684);
  EXPECT_EQ(info.infoCount, 4);
  EXPECT_EQ(info.baudRate, 19200);
  EXPECT_EQ(info.dataBits, 8);
  EXPECT_EQ(info.stopBits, 0);
  EXPECT_EQ(info.parity, 0);
  EXPECT_EQ(info.infoFlags, 0x00050023u);
}

TEST(DescribeDriver, TextsAreTheDriversOwnConstants) {
  const DriverInfo first = Describe();
  const DriverInfo second = Describe();
  // Pointers are compared, not texts: both calls hand back the same addresses.
  EXPECT_EQ(first.name, second.name);
  EXPECT_EQ(first.banner, second.banner);
}

TEST(DescribeDriver, BannerIsSixBoxLinesOf62) {
  const std::string banner = Describe().banner;
  // Six lines of 62 bytes plus seven newlines, one leading and one after each line: 372 + 7 = 379.
  ASSERT_EQ(banner.size(), 379u);
  EXPECT_EQ(banner[0], '\n');
  EXPECT_EQ(banner.back(), '\n');
  const std::vector<std::string> lines = BannerLines(banner);
  ASSERT_EQ(lines.size(), 6u);
  for (const std::string& line : lines) {
    ASSERT_EQ(line.size(), 62u) << line;
    EXPECT_EQ(line[0], ' ');
  }
  EXPECT_EQ(lines[0], " \xC9" + Repeat(0xCD, 59) + "\xBB");
  // Six 0xB2 bytes stand left of the spaced text and four to the right, as BannerBlockCounts also
  // checks.
  EXPECT_EQ(lines[1], " \xBA " + Repeat(0xDB, 5) + Repeat(0xB2, 6) + Repeat(0xB1, 6) + Repeat(0xB0, 6) +
                          " Q E L A B 3 " + Repeat(0xB0, 6) + Repeat(0xB1, 6) + Repeat(0xB2, 4) +
                          Repeat(0xDB, 5) + " \xBA");
  EXPECT_EQ(lines[2], " \xBA  Allen Bradley SLC500 family, Data Highway 485 (DH-485),  \xBA");
  EXPECT_EQ(lines[3], " \xBA           Serial port, Driver Installed                   \xBA");
  EXPECT_EQ(lines[5], " \xC8" + Repeat(0xCD, 59) + "\xBC");
}

TEST(DescribeDriver, MakerLineIsPlainTextInTheBox) {
  const std::string line = BannerLines(Describe().banner).at(4);
  ASSERT_EQ(line.size(), 62u);
  EXPECT_EQ(line.substr(0, 2), " \xBA");
  EXPECT_EQ(line.back(), '\xBA');
  // The 59 bytes between the side bytes must all be printable ASCII and not all spaces.
  const std::string text = line.substr(2, 59);
  for (char c : text)
    EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << static_cast<int>(static_cast<unsigned char>(c));
  EXPECT_NE(text.find_first_not_of(' '), std::string::npos);
  // The project's version, then only padding up to the box's right edge.
  const std::string version = "version " QEL_VERSION_STRING;
  const size_t at = text.find(version);
  ASSERT_NE(at, std::string::npos) << text;
  // After the version, only spaces may follow up to the right side.
  EXPECT_EQ(text.find_first_not_of(' ', at + version.size()), std::string::npos) << text;
}

TEST(DescribeDriver, BannerBlockCounts) {
  const std::string banner = Describe().banner;
  struct Count {
    unsigned char c;
    long expected;
  } counts[] = {{0xDB, 10}, {0xB2, 10}, {0xB1, 12}, {0xB0, 12}, {0xCD, 118}, {0xBA, 8},
                {0xC9, 1},  {0xBB, 1},  {0xC8, 1},  {0xBC, 1},  {'\n', 7}};
  // 0xCD appears 59 times on the top line and 59 on the bottom, 118 in all. 0xBA appears twice on
  // each of the four middle lines, 8 in all.
  for (const Count& c : counts) {
    EXPECT_EQ(std::count(banner.begin(), banner.end(), static_cast<char>(c.c)), c.expected)
        << "byte 0x" << std::hex << static_cast<int>(c.c);
  }
  // The title's blocks: six 0xB2 on the left, four on the right.
  const std::string title = BannerLines(banner).at(1);
  const size_t middle = title.find(" Q E L A B 3 ");
  ASSERT_NE(middle, std::string::npos);
  EXPECT_EQ(std::count(title.begin(), title.begin() + middle, '\xB2'), 6);
  EXPECT_EQ(std::count(title.begin() + middle, title.end(), '\xB2'), 4);
}

TEST(DescribeDriver, NeedsNoConnectionAndTouchesNone) {
  ConnState conn;
  // The zeroed conn must still be all zero afterwards; arg 7 and reserved 9 don't change the
  // result.
  std::memset(&conn, 0, sizeof conn);
  DriverInfo info{};
  QelRequest request{&conn, QEL_OP_DESCRIBE, 7, 9, &info};
  EXPECT_EQ(Dispatch(&request), QEL_OK);
  ConnState zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(&conn, &zero, sizeof conn), 0);
  EXPECT_EQ(info.infoCode, 82);
}

TEST(DescribeDriver, NullParamsRefused) {
  QelRequest request{nullptr, QEL_OP_DESCRIBE, 0, 0, nullptr};
  // The dispatcher and DescribeDriver, called directly, both refuse a missing record.
  EXPECT_EQ(Dispatch(&request), QEL_REFUSED);
  EXPECT_EQ(DescribeDriver(nullptr), QEL_REFUSED);
}

}  // namespace
}  // namespace qel
