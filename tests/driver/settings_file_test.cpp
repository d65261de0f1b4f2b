// The station settings file, read from real files in a folder of the test's
// own, with the messages read back from the stand-in host library's log.
#include "driver/settings_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/host_log.h"
#include "support/temp_dir.h"

namespace qel {
namespace {

using ::testing::ElementsAreArray;

const char kNotFound01[] = "QelDA3 : File qelDA301.int not found !(Station Number = 10(Octal))";
const char kIllegalStation[] = "QelDA3 : Illegat Plc Address (valid 01..40)";
const char kIllegalFile[] = "QelDA3 : Illegal Init File.";

constexpr uint16_t kBefore = 42;  // localStation the host's record held

ConnState FreshState() {
  ConnState conn;
  std::memset(&conn, 0x5C, sizeof conn);
  // The non-default station 42 and checksum "XYZ" let a test tell a kept old value from the
  // defaults of 8 and BCC.
  conn.localStation = kBefore;
  std::memcpy(conn.checksumMode, "XYZ", 4);
  return conn;
}

// Everything but the two fields the loader may set.
void ExpectOnlySettingsChanged(const ConnState& after) {
  // The expected record takes only station and checksum from the result, so memcmp catches a write
  // to any other byte.
  ConnState expected = FreshState();
  expected.localStation = after.localStation;
  std::memcpy(expected.checksumMode, after.checksumMode, 4);
  EXPECT_EQ(std::memcmp(&after, &expected, sizeof after), 0);
}

struct Case {
  const char* label;
  std::string content;
  bool loaded;
  uint16_t station;
  const char* checksum;
  std::vector<std::string> messages;
};

// With this, gtest prints the case's label instead of a byte dump of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class SettingsFile : public ::testing::TestWithParam<Case> {};

TEST_P(SettingsFile, Loads) {
  const Case& c = GetParam();
  test::TempDir dir;
  test::HostLog log;
  dir.Write("qelDA301.int", c.content);
  ConnState conn = FreshState();
  EXPECT_EQ(LoadStationSettings(1, &conn), c.loaded);
  EXPECT_EQ(conn.localStation, c.station);
  // All four checksum bytes are compared, NUL included.
  EXPECT_EQ(std::string(conn.checksumMode, 4), std::string(c.checksum, 4));
  EXPECT_THAT(log.Messages(), ElementsAreArray(c.messages));
  ExpectOnlySettingsChanged(conn);
}

const char kBcc[] = "BCC";
const char kCrc[] = "CRC";

// Stations keep their low 16 bits and must be 0 to 63: 65537 gives 1, 2^32 + 63 and 65599 give 63,
// and -1 becomes 65535, which is out of range, so 42 is kept. On a line, 117 'A' plus "STATION=12"
// is 127 kept characters. With 118, the final '2' is dropped and the station is 1.
INSTANTIATE_TEST_SUITE_P(
    Content, SettingsFile,
    ::testing::Values(
        Case{"typical", "STATION=1\nCHECKSUM=CRC\n", true, 1, kCrc, {}},
        Case{"lower case and blanks", "station = 12\n", true, 12, kBcc, {}},
        Case{"windows line ends", "STATION=4\r\nCHECKSUM=CRC\r\n", true, 4, kCrc, {}},
        Case{"keywords anywhere in a line", "my station is=5\nuse checksum type crc\n", true, 5, kCrc, {}},
        Case{"high bytes dropped",
             "ST\xC1"
             "ATION=\xFF"
             "5\n",
             true,
             5,
             kBcc,
             {}},
        Case{"later station wins", "STATION=1\nSTATION=2\n", true, 2, kBcc, {}},
        Case{"highest station", "STATION=63\n", true, 63, kBcc, {}},
        Case{"station 0", "STATION=0\n", true, 0, kBcc, {}},
        Case{"no digits gives 0", "STATION=X\n", true, 0, kBcc, {}},
        Case{"plus sign", "STATION=+7\n", true, 7, kBcc, {}},
        Case{"station 64 keeps the old one", "STATION=64\n", true, kBefore, kBcc, {kIllegalStation}},
        Case{"negative is its low 16 bits", "STATION=-1\n", true, kBefore, kBcc, {kIllegalStation}},
        Case{"low 16 bits", "STATION=65537\n", true, 1, kBcc, {}},
        Case{"long number without overflow", "STATION=4294967359\n", true, 63, kBcc, {}},  // 2^32 + 63
        Case{"very long number", "STATION=00000000000000000000000000000000000065599\n", true, 63, kBcc, {}},
        Case{"illegal then legal", "STATION=99\nSTATION=3\n", true, 3, kBcc, {kIllegalStation}},
        Case{"station without =", "STATION 5\n", true, kBefore, kBcc, {kIllegalStation}},
        Case{"station line never sets the checksum", "STATION=3CHECKSUM=CRC\n", true, 3, kBcc, {}},
        Case{"CRC stays after BCC", "CHECKSUM=CRC\nCHECKSUM=BCC\nSTATION=2\n", true, 2, kCrc, {}},
        Case{"checksum needs its keyword", "CRC\nSTATION=2\n", true, 2, kBcc, {}},
        Case{"empty file", "", false, kBefore, kBcc, {kIllegalFile}},
        Case{"no station line", "CHECKSUM=CRC\n", false, kBefore, kCrc, {kIllegalFile}},
        // A last line without line feed counts only with 10 kept characters.
        Case{"short last line dropped", "STATION=1", false, kBefore, kBcc, {kIllegalFile}},
        Case{"last line of 10 counts", "STATION=10", true, 10, kBcc, {}},
        Case{"short last line after a station", "STATION=2\nSTATION=3", true, 2, kBcc, {}},
        Case{"last line blanks do not count", "STATION=1 \r\t", false, kBefore, kBcc, {kIllegalFile}},
        // 0x1A ends the file, as text mode does on Windows.
        Case{"end of text stops reading", "STATION=5\n\x1aSTATION=6\n", true, 5, kBcc, {}},
        Case{"end of text ends a short last line",
             "STATION=7\x1a\nSTATION=6\n",
             false,
             kBefore,
             kBcc,
             {kIllegalFile}},
        Case{"end of text after a long last line", "STATION=17\x1a\n", true, 17, kBcc, {}},
        // Only 127 kept characters of a line; the rest up to its line feed is dropped.
        Case{"127 characters kept", std::string(117, 'A') + "STATION=12\n", true, 12, kBcc, {}},
        Case{"128th character dropped", std::string(118, 'A') + "STATION=12\n", true, 1, kBcc, {}},
        Case{"overlong rest is no new line",
             std::string(127, 'A') + "STATION=9\n",
             false,
             kBefore,
             kBcc,
             {kIllegalFile}},
        Case{"overlong line, then the next line", std::string(300, 'A') + "\nSTATION=3\n", true, 3, kBcc, {}},
        Case{"blanks are not counted", std::string(300, ' ') + "STATION=3\n", true, 3, kBcc, {}}),
    [](const ::testing::TestParamInfo<Case>& info) {
      // Each character that is not a letter or digit becomes '_', so a label such as "station 0"
      // gives the test name "station_0".
      std::string name;
      for (const char* p = info.param.label; *p != '\0'; ++p) {
        const char c = *p;
        name += ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) ? c : '_';
      }
      return name;
    });

TEST(SettingsFileMissing, DefaultsToStation8AndBcc) {
  test::TempDir dir;
  test::HostLog log;
  ConnState conn = FreshState();
  // The checksum starts as CRC, so the reset to BCC for a missing file shows.
  std::memcpy(conn.checksumMode, "CRC", 4);
  EXPECT_TRUE(LoadStationSettings(1, &conn));
  EXPECT_EQ(conn.localStation, 8);
  EXPECT_STREQ(conn.checksumMode, "BCC");
  EXPECT_THAT(log.Messages(), ElementsAreArray({kNotFound01}));
  ExpectOnlySettingsChanged(conn);
}

TEST(SettingsFileMissing, FolderOfThatNameCountsAsMissing) {
  test::TempDir dir;
  test::HostLog log;
  // A folder with the file's name is treated like no file at all: the defaults apply and the same
  // message is logged.
  std::filesystem::create_directory(dir.File("qelDA301.int"));
  ConnState conn = FreshState();
  EXPECT_TRUE(LoadStationSettings(1, &conn));
  EXPECT_EQ(conn.localStation, 8);
  EXPECT_STREQ(conn.checksumMode, "BCC");
  EXPECT_THAT(log.Messages(), ElementsAreArray({kNotFound01}));
}

TEST(SettingsFileName, FormedFromTheConnectionNumber) {
  struct Named {
    int32_t connection;
    const char* name;
  } names[] = {{7, "qelDA307.int"},
               {0, "qelDA300.int"},
               {12, "qelDA312.int"},
               {123, "qelDA3123.int"},
               {-3, "qelDA3-03.int"}};
  for (const Named& n : names) {
    // Each name gets a fresh folder, so only that one file can match.
    test::TempDir dir;
    test::HostLog log;
    dir.Write(n.name, "STATION=21\n");
    ConnState conn = FreshState();
    EXPECT_TRUE(LoadStationSettings(n.connection, &conn)) << n.name;
    EXPECT_EQ(conn.localStation, 21) << n.name;
    EXPECT_TRUE(log.Lines().empty()) << n.name;
  }
}

TEST(SettingsFileName, OtherConnectionsFilesAreNotRead) {
  test::TempDir dir;
  test::HostLog log;
  dir.Write("qelDA31.int", "STATION=21\n");
  dir.Write("qelDA302.int", "STATION=22\n");
  // Differently padded or upper-case names are not read, so the missing-file defaults apply.
  dir.Write("QELDA301.INT", "STATION=23\n");
  ConnState conn = FreshState();
  EXPECT_TRUE(LoadStationSettings(1, &conn));
  EXPECT_EQ(conn.localStation, 8);
  EXPECT_THAT(log.Messages(), ElementsAreArray({kNotFound01}));
}

TEST(SettingsFileName, ReadsFromTheCurrentFolder) {
  test::TempDir outer;
  outer.Write("qelDA301.int", "STATION=30\n");
  // The inner folder, made last, is where the lookup happens. The file in the outer folder is not
  // found, so the default station 8 applies.
  test::TempDir inner;
  test::HostLog log;
  ConnState conn = FreshState();
  EXPECT_TRUE(LoadStationSettings(1, &conn));
  EXPECT_EQ(conn.localStation, 8);
}

TEST(SettingsFileState, NullStateRefusedQuietly) {
  test::TempDir dir;
  test::HostLog log;
  dir.Write("qelDA301.int", "STATION=3\n");
  // A null record is refused without logging, even though a valid file exists.
  EXPECT_FALSE(LoadStationSettings(1, nullptr));
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace qel
