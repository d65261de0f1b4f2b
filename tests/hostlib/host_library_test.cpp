// The driver's messages and version query go through the stand-in host library
// (libtavmex.so beside this program). The library is looked up once per
// process; every gtest case runs in a process of its own under ctest.
#include "hostlib/host_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "support/host_log.h"

namespace qel {
namespace {

using ::testing::ElementsAre;

TEST(HostLibrary, MessagesReachTheHostLogWithCategory32) {
  test::HostLog log;
  QEL_LOG("QelDA3 : File %s not found !(Station Number = 10(Octal))", "qelDA301.int");
  QEL_LOG("plain text %d%%", 42);
  EXPECT_THAT(log.Lines(),
              ElementsAre("[32] QelDA3 : File qelDA301.int not found !(Station Number = 10(Octal))",
                          "[32] plain text 42%"));
}

TEST(HostLibrary, HostLogClearForgetsEarlierLines) {
  test::HostLog log;
  QEL_LOG("first");
  log.Clear();
  QEL_LOG("second");
  EXPECT_THAT(log.Messages(), ElementsAre("second"));
}

TEST(HostLibrary, HostLogRestoresThePreviousSetting) {
  setenv("TAVMEX_LOG", "/nonexistent/outer.log", 1);
  {
    test::HostLog log;
    EXPECT_EQ(std::string(getenv("TAVMEX_LOG")), log.path());
  }
  EXPECT_STREQ(getenv("TAVMEX_LOG"), "/nonexistent/outer.log");
  unsetenv("TAVMEX_LOG");
}

struct VersionCase {
  const char* version;  // TAVMEX_VERSION, or null for the stand-in's default
  bool failClient;      // TAVMEX_MKCLIENT_FAIL set
  uint16_t expected;
};

class HostVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(HostVersion, QueryReportsTheLow16BitsOrZeroWithoutClient) {
  const VersionCase& c = GetParam();
  if (c.version != nullptr)
    setenv("TAVMEX_VERSION", c.version, 1);
  else
    unsetenv("TAVMEX_VERSION");
  if (c.failClient)
    setenv("TAVMEX_MKCLIENT_FAIL", "1", 1);
  else
    unsetenv("TAVMEX_MKCLIENT_FAIL");
  EXPECT_EQ(QueryHostVersion("ZIRIZOD3"), c.expected);
  unsetenv("TAVMEX_VERSION");
  unsetenv("TAVMEX_MKCLIENT_FAIL");
}

INSTANTIATE_TEST_SUITE_P(Cases, HostVersion,
                         ::testing::Values(VersionCase{nullptr, false, 800},  // stand-in default
                                           VersionCase{"820", false, 820}, VersionCase{"819", false, 819},
                                           VersionCase{"65536", false, 0},     // low 16 bits only
                                           VersionCase{"70356", false, 4820},  // 70356 - 65536
                                           VersionCase{"900", true, 0}),       // no client: 0
                         [](const auto& info) {
                           const VersionCase& c = info.param;
                           return std::string(c.version ? c.version : "default") +
                                  (c.failClient ? "_NoClient" : "");
                         });

}  // namespace
}  // namespace qel
