// The DLL loaded by name under wine: description, address parse and block
// check through QelMain, and the settings file read the same way as on Linux,
// with its messages in TAVMEX.dll's log.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver/settings_file.h"
#include "support.h"

namespace {

TEST(Foundation, DescribeFillsEveryField) {
  QelMainFn qel = wintest::LoadDriver();
  ASSERT_NE(qel, nullptr);
  DriverInfo info;
  // The 0xA5 fill shows any field the driver leaves unset, which zero-filled memory could hide.
  std::memset(&info, 0xA5, sizeof info);
  QelRequest request{nullptr, QEL_OP_DESCRIBE, 0, 0, &info};
  ASSERT_EQ(qel(&request), QEL_OK);
  EXPECT_EQ(info.infoCode, 82);
  EXPECT_STREQ(info.name, "Allen Bradley, SLC500");
  EXPECT_EQ(info.stateSize, 684);
  EXPECT_EQ(info.infoCount, 4);
  EXPECT_EQ(info.baudRate, 19200);
  EXPECT_EQ(info.dataBits, 8);
  EXPECT_EQ(info.stopBits, 0);
  EXPECT_EQ(info.parity, 0);
  EXPECT_EQ(info.infoFlags, 0x00050023u);
  const std::string banner = info.banner;
  // Bytes 0 to 126 and 316 to 378 are compared below; bytes 127 to 315 are not.
  ASSERT_EQ(banner.size(), 379u);
  EXPECT_EQ(banner.substr(0, 64), "\n \xC9" + std::string(59, '\xCD') + "\xBB\n");
  EXPECT_EQ(banner.substr(64, 63),
            " \xBA \xDB\xDB\xDB\xDB\xDB\xB2\xB2\xB2\xB2\xB2\xB2\xB1\xB1\xB1\xB1\xB1\xB1"
            "\xB0\xB0\xB0\xB0\xB0\xB0 Q E L A B 3 \xB0\xB0\xB0\xB0\xB0\xB0"
            "\xB1\xB1\xB1\xB1\xB1\xB1\xB2\xB2\xB2\xB2\xDB\xDB\xDB\xDB\xDB \xBA\n");
  EXPECT_EQ(banner.substr(316), " \xC8" + std::string(59, '\xCD') + "\xBC\n");
  request.params = nullptr;
  // The same request without a parameter block is refused.
  EXPECT_EQ(qel(&request), QEL_REFUSED);
}

TEST(Foundation, ParseAddress) {
  QelMainFn qel = wintest::LoadDriver();
  ASSERT_NE(qel, nullptr);
  struct Case {
    const char* text;
    int32_t dataType;
    int32_t result;
    ItemAddress address;
  } cases[] = {
      {"01n007012", 0, QEL_OK, {1, 'N', 28684, QEL_NO_BIT, 16}},
      {"01T0040020013", QEL_TYPE_BIT, QEL_OK, {1, 'T', 2 + 4 * 4096, 13, 16}},
      {"01F008000", QEL_TYPE_FLOAT, QEL_OK, {1, 'F', 8 * 4096, QEL_NO_BIT, 32}},
      {"01G009003", QEL_TYPE_STRING, QEL_OK, {1, 'G', 3 + 9 * 4096, QEL_NO_BIT, 16}},
      {"32N007012", 0, QEL_REFUSED, {}},
      {"N7:12", 0, QEL_REFUSED, {}},
      {"01F008000", 0, QEL_REFUSED, {}},
      {"01N007012    x", 0, QEL_REFUSED, {}},
  };
  for (const Case& c : cases) {
    ParseRequest parse{c.text, 0, c.dataType, 0, {}};
    QelRequest request{nullptr, QEL_OP_PARSE, 0, 0, &parse};
    EXPECT_EQ(qel(&request), c.result) << c.text;
    if (c.result == QEL_OK) {
      // The whole struct is compared byte for byte.
      EXPECT_EQ(std::memcmp(&parse.address, &c.address, sizeof c.address), 0) << c.text;
    }
  }
  QelRequest bare{nullptr, QEL_OP_PARSE, 0, 0, nullptr};
  EXPECT_EQ(qel(&bare), QEL_REFUSED);
}

TEST(Foundation, CheckBlockAddress) {
  QelMainFn qel = wintest::LoadDriver();
  ASSERT_NE(qel, nullptr);
  struct Case {
    const char* text;
    int32_t dataType;
    int32_t count;
    int32_t result;
  } cases[] = {
      {"01N007000", 0, 116, QEL_OK},
      {"01N007000", 0, 117, QEL_REFUSED},
      {"01N007000", 0, -4, QEL_OK},
      {"01N00700005", 0, 1, QEL_REFUSED},
      {"01T00400200", 0, 38, QEL_OK},
      {"01T00400200", 0, 39, QEL_REFUSED},
      {"01F008000", 0, 58, QEL_OK},
      {"01F008000", 0, 59, QEL_REFUSED},
      {"01N007000", QEL_TYPE_STRING, 1, QEL_REFUSED},
      {"01G009003", 0, 1, QEL_REFUSED},
  };
  for (const Case& c : cases) {
    ParseRequest parse{c.text, 0, c.dataType, c.count, {}};
    QelRequest request{nullptr, QEL_OP_CHECK_BLOCK, 0, 0, &parse};
    EXPECT_EQ(qel(&request), c.result) << c.text << " count " << c.count;
  }
}

// TAVMEX.dll appends to the file TAVMEX_LOG names (a Windows path).
class HostLog {
 public:
  // A log left by an earlier run is deleted first, so Lines holds only this test's messages.
  explicit HostLog(const std::string& dir) : path_(dir + "\\host.log") {
    std::remove(path_.c_str());
    _putenv_s("TAVMEX_LOG", path_.c_str());
  }
  // Setting the variable to an empty value removes it.
  ~HostLog() { _putenv_s("TAVMEX_LOG", ""); }
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string path_;
};

void WriteBinary(const char* name, const std::string& bytes) {
  // Binary mode, so "\r\n" and 0x1A reach the file unchanged.
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(Foundation, SettingsFileReadAsOnLinuxWithMessagesInTheHostLog) {
  const std::string dir = wintest::EnterTempDir("foundation");
  HostLog log(dir);
  ConnState conn{};

  // Missing file: station 8, and the message reaches TAVMEX.dll's log.
  std::remove("qelDA304.int");
  // The number selects the file: 4 reads qelDA304.int. A missing file still returns true, with
  // station 8, logged as 10 octal.
  EXPECT_TRUE(qel::LoadStationSettings(4, &conn));
  EXPECT_EQ(conn.localStation, 8);
  EXPECT_STREQ(conn.checksumMode, "BCC");

  // Line ends, 0x1A and a line without line feed as the Linux build reads them.
  WriteBinary("qelDA305.int", "station = 4\r\nCHECKSUM=CRC\r\n\x1aSTATION=6\n");
  // Keys match in any case, and nothing after the 0x1A byte is applied: STATION=6 is ignored,
  // leaving 4.
  EXPECT_TRUE(qel::LoadStationSettings(5, &conn));
  EXPECT_EQ(conn.localStation, 4);
  EXPECT_STREQ(conn.checksumMode, "CRC");

  WriteBinary("qelDA306.int", "STATION=9");
  // Rejected: false, the station stays 4, and "Illegal Init File." is logged.
  EXPECT_FALSE(qel::LoadStationSettings(6, &conn));
  EXPECT_EQ(conn.localStation, 4);

  WriteBinary("qelDA307.int", "STATION=70\r\nSTATION=21");
  // STATION=70 logs the address message, then STATION=21 is applied and the call returns true.
  EXPECT_TRUE(qel::LoadStationSettings(7, &conn));
  EXPECT_EQ(conn.localStation, 21);

  // A folder of the file's name counts as a missing file, as on Linux.
  CreateDirectoryA("qelDA308.int", nullptr);
  // The folder is treated as a missing file: station back to 8 with the not-found message.
  EXPECT_TRUE(qel::LoadStationSettings(8, &conn));
  EXPECT_EQ(conn.localStation, 8);
  RemoveDirectoryA("qelDA308.int");

  const std::vector<std::string> expected = {
      "[32] QelDA3 : File qelDA304.int not found !(Station Number = 10(Octal))",
      "[32] QelDA3 : Illegal Init File.",
      "[32] QelDA3 : Illegat Plc Address (valid 01..40)",
      "[32] QelDA3 : File qelDA308.int not found !(Station Number = 10(Octal))",
  };
  // The exact lines in order, spelling included; qelDA305 and qelDA307's STATION=21 add none.
  EXPECT_EQ(log.Lines(), expected);
}

TEST(Foundation, OpenWithoutPortLogsThroughTheDllsOwnHostLibrary) {
  // Operation 1 with enable 0 loads the settings only: the messages come from
  // ZIRIZOD3.DLL's own import of TAVMEX.dll.
  QelMainFn qel = wintest::LoadDriver();
  ASSERT_NE(qel, nullptr);
  const std::string dir = wintest::EnterTempDir("foundation_open");
  HostLog log(dir);
  ConnState conn{};
  OpenRequest open{"COM1", 0, 100, 19200, 8, 0, 0};
  // `arg` picks the settings file, 9 giving qelDA309.int; with enable 0 no port is opened.
  QelRequest request{&conn, QEL_OP_OPEN, 9, 0, &open};
  std::remove("qelDA309.int");
  EXPECT_EQ(qel(&request), QEL_OK);
  EXPECT_EQ(conn.localStation, 8);
  EXPECT_EQ(conn.port, nullptr);

  WriteBinary("qelDA310.int", "STATION=3\r\nCHECKSUM=CRC\r\n");
  // Only `arg` changes, so the same request now reads qelDA310.int.
  request.arg = 10;
  EXPECT_EQ(qel(&request), QEL_OK);
  EXPECT_EQ(conn.localStation, 3);
  EXPECT_STREQ(conn.checksumMode, "CRC");

  WriteBinary("qelDA311.int", "CHECKSUM=CRC\r\n");
  request.arg = 11;
  // A file without STATION fails the open with QEL_COMM_FAILURE, leaves the station at 3 and logs
  // "Illegal Init File.".
  EXPECT_EQ(qel(&request), QEL_COMM_FAILURE);
  EXPECT_EQ(conn.localStation, 3);
  EXPECT_EQ(conn.port, nullptr);

  const std::vector<std::string> expected = {
      "[32] QelDA3 : File qelDA309.int not found !(Station Number = 10(Octal))",
      "[32] QelDA3 : Illegal Init File.",
  };
  // qelDA310.int adds no line.
  EXPECT_EQ(log.Lines(), expected);
}

}  // namespace
