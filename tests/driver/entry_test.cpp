// QelMain: the one export and its sixteen-slot table.
#include "driver/entry.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "driver/operations.h"
#include "support/temp_dir.h"

namespace qel {
namespace {

// A request whose every byte, and the records it points at, can be compared
// after the call.
struct Filled {
  // Every byte of conn is 0x3C and of params 0xC3, with arg 5 and reserved 6, so Untouched can
  // compare them with a freshly built copy field by field.
  ConnState conn;
  unsigned char params[256];
  QelRequest request;

  explicit Filled(int32_t opcode) {
    std::memset(&conn, 0x3C, sizeof conn);
    std::memset(params, 0xC3, sizeof params);
    request = QelRequest{&conn, opcode, 5, 6, params};
  }
  bool Untouched(int32_t opcode) const {
    const Filled fresh(opcode);
    return std::memcmp(&conn, &fresh.conn, sizeof conn) == 0 &&
           std::memcmp(params, fresh.params, sizeof params) == 0 && request.conn == &conn &&
           request.opcode == opcode && request.arg == 5 && request.reserved == 6 && request.params == params;
  }
};

TEST(QelMain, CodesWithoutAnOperationAreRefusedAndTouchNothing) {
  // 8 and 9 lie inside 1 to 16, and the other values listed lie outside it; none has an operation,
  // so each must be refused with nothing changed.
  for (int32_t code : {0, 8, 9, -1, -16, INT_MIN, 17, 18, 256, INT_MAX}) {
    Filled filled(code);
    EXPECT_EQ(QelMain(&filled.request), QEL_REFUSED) << "code " << code;
    EXPECT_TRUE(filled.Untouched(code)) << "code " << code;
  }
}

TEST(QelMain, NullRequestRefused) { EXPECT_EQ(QelMain(nullptr), QEL_REFUSED); }

TEST(QelMain, EveryOperationRefusesNullConnAndParams) {
  // Nothing to work on: every operation says so and touches nothing; the
  // browse reports no address.
  test::TempDir dir;  // operation 1 must not find a settings file of another test
  // Codes 8 and 9 have no operation and are covered by the test above.
  for (int32_t code = 1; code <= 16; ++code) {
    if (code == 8 || code == 9) continue;
    QelRequest request{nullptr, code, 1, 0, nullptr};
    EXPECT_EQ(QelMain(&request), code == QEL_OP_BROWSE ? QEL_NO_ADDRESS : QEL_REFUSED) << "code " << code;
    EXPECT_EQ(request.conn, nullptr);
    EXPECT_EQ(request.opcode, code);
    EXPECT_EQ(request.params, nullptr);
  }
}

// QelMain hands back exactly what the operation returned.
struct PassCase {
  int32_t opcode;
  const char* text;
  int32_t dataType;
  int32_t count;
  int32_t expected;
};

TEST(QelMain, ResultsPassThroughUnchanged) {
  const PassCase cases[] = {
      {QEL_OP_PARSE, "01N007012", 0, 0, QEL_OK},
      {QEL_OP_PARSE, "01N007012", QEL_TYPE_BIT, 0, QEL_REFUSED},
      {QEL_OP_CHECK_BLOCK, "01N007000", 0, 116, QEL_OK},
      {QEL_OP_CHECK_BLOCK, "01N007000", 0, 117, QEL_REFUSED},
  };
  for (const PassCase& c : cases) {
    // The same record goes once through QelMain and once straight to the operation, and memcmp
    // checks both paths left identical records. A count of 116 is accepted by the block check and
    // 117 refused.
    ParseRequest viaMain{c.text, 0, c.dataType, c.count, {}};
    ParseRequest direct = viaMain;
    QelRequest mainRequest{nullptr, c.opcode, 0, 0, &viaMain};
    QelRequest directRequest{nullptr, c.opcode, 0, 0, &direct};
    const int32_t expected =
        c.opcode == QEL_OP_PARSE ? ParseAddress(&directRequest) : CheckBlockAddress(&directRequest);
    EXPECT_EQ(expected, c.expected) << c.text;
    EXPECT_EQ(QelMain(&mainRequest), expected) << c.text;
    EXPECT_EQ(std::memcmp(&viaMain, &direct, sizeof direct), 0) << c.text;
  }
  DriverInfo info{};
  QelRequest describe{nullptr, QEL_OP_DESCRIBE, 0, 0, &info};
  EXPECT_EQ(QelMain(&describe), QEL_OK);
  EXPECT_EQ(info.infoCode, 82);
  // Result 2: an open whose settings file names no station.
  test::TempDir dir;
  // A settings file with CHECKSUM but no station makes the open fail with a communication failure;
  // the second call checks QelMain against OpenConnection on the same request.
  dir.Write("qelDA301.int", "CHECKSUM=CRC\n");
  ConnState conn{};
  OpenRequest open{"NUL", 0, 100, 19200, 8, 0, 0};
  QelRequest openRequest{&conn, QEL_OP_OPEN, 1, 0, &open};
  EXPECT_EQ(QelMain(&openRequest), QEL_COMM_FAILURE);
  EXPECT_EQ(QelMain(&openRequest), OpenConnection(&openRequest));
  char buffer[16] = "untouched";
  BrowseRequest browse{buffer, nullptr};
  QelRequest browseRequest{nullptr, QEL_OP_BROWSE, 0, 0, &browse};
  EXPECT_EQ(QelMain(&browseRequest), QEL_NO_ADDRESS);  // no dialog on Linux
  EXPECT_EQ(QelMain(&browseRequest), BrowseAddress(&browseRequest));
}

TEST(QelMain, DescribeNeedsNoConnection) {
  DriverInfo info{};
  QelRequest request{nullptr, QEL_OP_DESCRIBE, 0, 0, &info};
  ASSERT_EQ(QelMain(&request), QEL_OK);
  // The reported state size matches the ConnState the host would allocate.
  EXPECT_EQ(info.stateSize, static_cast<int32_t>(sizeof(ConnState)));
  EXPECT_STREQ(info.name, "Allen Bradley, SLC500");
}

TEST(SharedLibrary, ExportsQelMainThatDispatches) {
  // Loads the shared library from the build's binary directory and calls its QelMain through
  // dlsym, not the copy linked into the test.
  const std::string path = std::string(QEL_BIN_DIR) + "/libzirizod3.so";
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto qelMain = reinterpret_cast<QelMainFn>(dlsym(handle, "QelMain"));
  ASSERT_NE(qelMain, nullptr);
  EXPECT_NE(reinterpret_cast<void*>(qelMain), reinterpret_cast<void*>(&QelMain));  // the library's own copy
  EXPECT_EQ(dlsym(handle, "_ZN3qel8DispatchEP10QelRequest"), nullptr);             // internals stay hidden
  DriverInfo info{};
  QelRequest describe{nullptr, QEL_OP_DESCRIBE, 0, 0, &info};
  EXPECT_EQ(qelMain(&describe), QEL_OK);
  EXPECT_EQ(info.infoCode, 82);
  // A float address parsed through the library gets an element width of 32.
  ParseRequest parse{"01F008000", 0, QEL_TYPE_FLOAT, 0, {}};
  QelRequest request{nullptr, QEL_OP_PARSE, 0, 0, &parse};
  EXPECT_EQ(qelMain(&request), QEL_OK);
  EXPECT_EQ(parse.address.elementWidth, 32);
  // Code 9 through the library is refused and leaves the record untouched as well.
  Filled filled(9);
  EXPECT_EQ(qelMain(&filled.request), QEL_REFUSED);
  EXPECT_TRUE(filled.Untouched(9));
  dlclose(handle);
}

}  // namespace
}  // namespace qel
