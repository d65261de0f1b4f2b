// The host kit against the built driver library: loading it by file name,
// the settings file it reads, the work folder a host keeps it in.
#include "hostkit/driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "hostkit/library.h"
#include "hostkit/settings_file.h"
#include "hostkit/work_folder.h"

namespace {

namespace fs = std::filesystem;

// Load reports failure through its return value and fills error with a reason instead of throwing.
TEST(HostkitLibrary, LoadsTheDriverAndSaysWhyItCannot) {
  std::string error;
  hostkit::Driver driver;
  ASSERT_TRUE(driver.Load(hostkit::DriverPathIn(QEL_BIN_DIR), error)) << error;
  DriverInfo info{};
  EXPECT_EQ(driver.Describe(info), QEL_OK);
  // The state record the driver asks for must be at least as large as ConnState, so a record sized
  // from stateSize can hold the fields the kit reads.
  EXPECT_GE(info.stateSize, static_cast<int32_t>(sizeof(ConnState)));

  hostkit::Driver missing;
  EXPECT_FALSE(missing.Load(std::string(QEL_BIN_DIR) + "/no-such-driver.so", error));
  // The error names the path that failed, so a wrong folder shows up in the message.
  EXPECT_NE(error.find("no-such-driver.so"), std::string::npos) << error;
  EXPECT_FALSE(missing.loaded());

  // The stand-in host library loads, but it is not the driver.
  hostkit::Driver other;
  // This library opens as a shared object but lacks the QelMain entry point, so Load must refuse
  // it and name the missing symbol.
  EXPECT_FALSE(other.Load(std::string(QEL_BIN_DIR) + "/libtavmex.so", error));
  EXPECT_NE(error.find("no QelMain"), std::string::npos) << error;
}

TEST(HostkitLibrary, ParsesThroughTheDriver) {
  std::string error;
  hostkit::Driver driver;
  ASSERT_TRUE(driver.Load(hostkit::DriverPathIn(QEL_BIN_DIR), error)) << error;
  ItemAddress address{};
  ASSERT_EQ(driver.Parse("01N007012", 0, address), QEL_OK);
  EXPECT_EQ(address.fileType, 'N');
  // The low 12 bits of location hold the element number, so masking with 0xFFF recovers 12 from
  // "01N007012".
  EXPECT_EQ(address.location & 0xFFFu, 12u);
  // A text cut short before the element digits must be rejected.
  EXPECT_NE(driver.Parse("01N0070", 0, address), QEL_OK);
  EXPECT_EQ(driver.CheckBlock("01N007000", 0, 116, address), QEL_OK);
  // A block of 116 from element 0 passes and 117 fails, which pins the edge of the size check.
  EXPECT_NE(driver.CheckBlock("01N007000", 0, 117, address), QEL_OK);
}

// The settings file is written into the entered work folder and then read back, once by the kit's
// own reader and once by the driver through OPEN.
TEST(HostkitSettingsFile, TheDriverReadsWhatTheKitWrites) {
  hostkit::WorkFolder folder;
  std::string error;
  ASSERT_TRUE(folder.Create("hostkit-test", hostkit::WorkFolder::Enter::kYes, error)) << error;
  hostkit::Driver driver;
  ASSERT_TRUE(driver.Load(hostkit::DriverPathIn(QEL_BIN_DIR), error)) << error;

  const struct {
    int connection;
    int station;
    bool crc;
  } cases[] = {{1, 0, false}, {7, 5, true}, {12, 63, true}, {99, 17, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("connection " + std::to_string(c.connection));
    // An empty folder argument writes into the current directory, which is the work folder because
    // it was entered.
    ASSERT_TRUE(hostkit::WriteSettingsFile("", c.connection, c.station, c.crc, error)) << error;
    EXPECT_TRUE(fs::exists(folder.File(hostkit::SettingsFileName(c.connection))));
    EXPECT_EQ(hostkit::SettingsFileSaysCrc(folder.path(), c.connection), c.crc);
    // Operation 1 without a port reads the settings only.
    ConnState state{};
    OpenRequest open{};
    open.enable = 0;
    ASSERT_EQ(driver.Call(QEL_OP_OPEN, &open, &state, c.connection), QEL_OK);
    EXPECT_EQ(state.localStation, c.station);
    EXPECT_STREQ(state.checksumMode, c.crc ? "CRC" : "BCC");
  }
  // The connection number appears as two zero-padded digits: 1 gives 01, and 12 gives 12.
  EXPECT_EQ(hostkit::SettingsFileName(1), "qelDA301.int");
  EXPECT_EQ(hostkit::SettingsFileName(12), "qelDA312.int");
  EXPECT_FALSE(hostkit::SettingsFileSaysCrc(folder.path(), 42));  // no such file

  // A folder that is not there: an error naming the file, no crash.
  EXPECT_FALSE(hostkit::WriteSettingsFile(folder.File("missing"), 3, 1, false, error));
  // For connection 3 the error names qelDA303.int, so a failed write says which file could not be
  // made.
  EXPECT_NE(error.find("qelDA303.int"), std::string::npos) << error;
}

// Two folders made with the same prefix must get distinct paths, and both must vanish, contents
// and subfolders included, once they leave scope.
TEST(HostkitWorkFolder, IsPrivateEnteredAndRemoved) {
  const fs::path before = fs::current_path();
  std::string path, other;
  {
    hostkit::WorkFolder folder, second;
    std::string error;
    ASSERT_TRUE(folder.Create("hostkit-test", hostkit::WorkFolder::Enter::kYes, error)) << error;
    ASSERT_TRUE(second.Create("hostkit-test", hostkit::WorkFolder::Enter::kNo, error)) << error;
    path = folder.path();
    other = second.path();
    EXPECT_NE(path, other);
    EXPECT_TRUE(fs::equivalent(fs::current_path(), path));
    std::ofstream(folder.File("inside.txt")) << "x";
    fs::create_directory(folder.File("sub"));
    std::ofstream(folder.File("sub/deeper.txt")) << "y";
  }
  // Destroying the entered folder must return the process to the directory it had before.
  EXPECT_EQ(fs::current_path(), before);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(other));
}

// Connection takes its record size from the driver; a fresh record has no port and is not open.
TEST(HostkitConnection, RecordSizedAsTheDriverSays) {
  std::string error;
  hostkit::Driver driver;
  ASSERT_TRUE(driver.Load(hostkit::DriverPathIn(QEL_BIN_DIR), error)) << error;
  hostkit::Connection connection(driver);
  ASSERT_TRUE(connection.Allocate(error)) << error;
  ASSERT_NE(connection.state(), nullptr);
  EXPECT_EQ(connection.state()->port, nullptr);
  EXPECT_FALSE(connection.isOpen());
  // A port that does not exist: the open fails and the record stays closed.
  hostkit::WorkFolder folder;
  ASSERT_TRUE(folder.Create("hostkit-test", hostkit::WorkFolder::Enter::kYes, error)) << error;
  hostkit::LineSettings line;
  line.port = "ttyNOPE9";
  // Opening a port that does not exist must fail without marking the record open.
  EXPECT_NE(connection.Open(line), QEL_OK);
  EXPECT_FALSE(connection.isOpen());
}

}  // namespace
