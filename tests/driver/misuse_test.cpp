// Requests a careless host may send: operation codes without an operation,
// missing records, counts beyond what a request can carry, port names without
// their terminator, address texts far too long, damaged item addresses and a
// connection whose port is closed. Each gets its result code and nothing
// else happens: no crash (the sanitizer build watches every byte), no write
// into the host's buffers, nothing sent.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qel/abi.h"
#include "support/host_log.h"
#include "support/temp_dir.h"

// Every case enters through this C-linkage function, including with a null request.
extern "C" int32_t QelMain(QelRequest* request);

namespace {

// Fresh records for every case; values buffers are filled with a pattern so
// that a write into them shows.
struct Host {
  // The zeroed record has a null port, so every case runs on a closed connection.
  ConnState conn{};
  // Filling with 0xA5 bytes makes each of the 160 words 0xA5A5, which ValuesUntouched checks.
  uint16_t values[160];
  ItemRequest item{};
  ParseRequest parse{};
  OpenRequest open{};
  ChangeRequest change{};
  DriverInfo info{};
  char text[32] = "01N007012";

  Host() {
    std::memset(values, 0xA5, sizeof values);
    std::memcpy(conn.checksumMode, "CRC", 4);
    conn.localStation = 5;
    // The counter starts at 100, so each case measures its movement as a difference.
    conn.transaction = 100;
    item.address = {1, 'N', 12 | 7 << 12, QEL_NO_BIT, 16};
    item.count = 1;
    item.values = values;
    parse.addressText = text;
    std::memcpy(open.portName, "pts/999", 8);
    open.enable = 1;
    open.replyTimeout = 5;
    open.baudRate = 19200;
    open.dataBits = 8;
    std::memcpy(change.portName, "pts/999", 8);
  }
  int32_t Call(int32_t opcode, void* params, ConnState* c) {
    // The argument 1 is the connection number, so an open looks for qelDA301.int, which the test
    // folder does not have.
    QelRequest request{c, opcode, 1, 0, params};
    return QelMain(&request);
  }
  int32_t Call(int32_t opcode, void* params) { return Call(opcode, params, &conn); }
  bool ValuesUntouched() const {
    for (uint16_t v : values) {
      if (v != 0xA5A5) return false;
    }
    return true;
  }
};

struct Case {
  const char* name;
  std::function<int32_t(Host&)> call;
  int32_t expected;
  // The transaction counter moves only when attempts were made.
  int transactionsUsed = 0;
};

ItemRequest Block(Host& h, char type, int32_t count, int32_t width = 16) {
  // The host's item is copied, so a block case changes only its copy.
  ItemRequest item = h.item;
  item.address.fileType = type;
  item.address.elementWidth = width;
  item.count = count;
  return item;
}

int32_t ReadBlock(Host& h, char type, int32_t count) {
  // Float elements ('F') are given a width of 32; all other types get 16.
  ItemRequest item = Block(h, type, count, type == 'F' ? 32 : 16);
  return h.Call(QEL_OP_READ_BLOCK, &item);
}
int32_t WriteBlock(Host& h, char type, int32_t count) {
  ItemRequest item = Block(h, type, count, type == 'F' ? 32 : 16);
  return h.Call(QEL_OP_WRITE_BLOCK, &item);
}
int32_t ParseText(Host& h, const std::string& text, int32_t opcode = QEL_OP_PARSE) {
  // The text stays alive through the call, because the caller's string outlives it.
  h.parse.addressText = text.c_str();
  h.parse.count = 1;
  return h.Call(opcode, &h.parse);
}

const std::vector<Case>& Cases() {
  // The cases are built once and shared. Each test round then builds a fresh Host for them.
  static const std::vector<Case> cases = {
      // Operation codes that have no operation.
      {"opcode 0", [](Host& h) { return h.Call(0, &h.item); }, QEL_REFUSED},
      {"opcode 8", [](Host& h) { return h.Call(8, &h.item); }, QEL_REFUSED},
      {"opcode 9", [](Host& h) { return h.Call(9, &h.item); }, QEL_REFUSED},
      {"opcode 17", [](Host& h) { return h.Call(17, &h.item); }, QEL_REFUSED},
      {"opcode -1", [](Host& h) { return h.Call(-1, &h.item); }, QEL_REFUSED},
      {"opcode INT_MIN", [](Host& h) { return h.Call(INT_MIN, &h.item); }, QEL_REFUSED},
      {"opcode INT_MAX", [](Host& h) { return h.Call(INT_MAX, &h.item); }, QEL_REFUSED},
      {"no request at all", [](Host&) { return QelMain(nullptr); }, QEL_REFUSED},

      // Missing records.
      {"open without a connection", [](Host& h) { return h.Call(QEL_OP_OPEN, &h.open, nullptr); },
       QEL_REFUSED},
      {"open without parameters", [](Host& h) { return h.Call(QEL_OP_OPEN, nullptr); }, QEL_REFUSED},
      {"flush without a connection", [](Host& h) { return h.Call(QEL_OP_FLUSH, nullptr, nullptr); },
       QEL_REFUSED},
      {"close without a connection", [](Host& h) { return h.Call(QEL_OP_CLOSE, nullptr, nullptr); },
       QEL_REFUSED},
      {"reopen without a connection", [](Host& h) { return h.Call(QEL_OP_REOPEN, nullptr, nullptr); },
       QEL_REFUSED},
      {"change without parameters", [](Host& h) { return h.Call(QEL_OP_CHANGE_PARAMS, nullptr); },
       QEL_REFUSED},
      {"parse without parameters", [](Host& h) { return h.Call(QEL_OP_PARSE, nullptr); }, QEL_REFUSED},
      {"check block without parameters", [](Host& h) { return h.Call(QEL_OP_CHECK_BLOCK, nullptr); },
       QEL_REFUSED},
      {"parse without a text",
       [](Host& h) {
         h.parse.addressText = nullptr;
         return h.Call(QEL_OP_PARSE, &h.parse);
       },
       QEL_REFUSED},
      {"describe without parameters", [](Host& h) { return h.Call(QEL_OP_DESCRIBE, nullptr); }, QEL_REFUSED},
      {"read without a connection", [](Host& h) { return h.Call(QEL_OP_READ_VALUE, &h.item, nullptr); },
       QEL_REFUSED},
      {"read without parameters", [](Host& h) { return h.Call(QEL_OP_READ_BLOCK, nullptr); }, QEL_REFUSED},
      {"write without parameters", [](Host& h) { return h.Call(QEL_OP_WRITE_VALUE, nullptr); }, QEL_REFUSED},
      {"read without a value buffer",
       [](Host& h) {
         h.item.values = nullptr;
         return h.Call(QEL_OP_READ_VALUE, &h.item);
       },
       QEL_REFUSED},
      {"write block without a value buffer",
       [](Host& h) {
         h.item.values = nullptr;
         return h.Call(QEL_OP_WRITE_BLOCK, &h.item);
       },
       QEL_REFUSED},
      {"browse without parameters", [](Host& h) { return h.Call(QEL_OP_BROWSE, nullptr); }, QEL_NO_ADDRESS},

      // Counts the one-byte size field cannot carry: refused before anything
      // is sent.
      {"read block count -1", [](Host& h) { return ReadBlock(h, 'N', -1); }, QEL_REFUSED},
      {"read block count INT_MIN", [](Host& h) { return ReadBlock(h, 'N', INT_MIN); }, QEL_REFUSED},
      {"read block count INT_MAX", [](Host& h) { return ReadBlock(h, 'N', INT_MAX); }, QEL_REFUSED},
      {"read block of 128 words", [](Host& h) { return ReadBlock(h, 'N', 128); }, QEL_REFUSED},
      {"read block of 64 floats", [](Host& h) { return ReadBlock(h, 'F', 64); }, QEL_REFUSED},
      {"read block of 43 timers", [](Host& h) { return ReadBlock(h, 'T', 43); }, QEL_REFUSED},
      {"read block of 0x40000000 timers", [](Host& h) { return ReadBlock(h, 'T', 0x40000000); }, QEL_REFUSED},
      {"write block count -5", [](Host& h) { return WriteBlock(h, 'N', -5); }, QEL_REFUSED},
      {"write block of 128 words", [](Host& h) { return WriteBlock(h, 'N', 128); }, QEL_REFUSED},
      {"write block of 64 floats", [](Host& h) { return WriteBlock(h, 'F', 64); }, QEL_REFUSED},
      {"write block of 2 timers", [](Host& h) { return WriteBlock(h, 'T', 2); }, QEL_REFUSED},
      {"write block of 2 strings", [](Host& h) { return WriteBlock(h, 'G', 2); }, QEL_REFUSED},
      {"check block count above the file's largest",
       [](Host& h) {
         h.parse.count = 117;
         return h.Call(QEL_OP_CHECK_BLOCK, &h.parse);
       },
       QEL_REFUSED},
      // The largest count that fits goes out (and fails on the closed port).
      {"read block of 127 words on a closed port", [](Host& h) { return ReadBlock(h, 'N', 127); },
       QEL_COMM_FAILURE, 5},

      // Address texts far longer than an address.
      {"address of 14 characters", [](Host& h) { return ParseText(h, "01N0070120000"); }, QEL_REFUSED},
      {"address of 100000 characters", [](Host& h) { return ParseText(h, std::string(100000, '7')); },
       QEL_REFUSED},
      {"block address of 100000 characters",
       [](Host& h) { return ParseText(h, std::string(100000, 'N'), QEL_OP_CHECK_BLOCK); }, QEL_REFUSED},
      {"address then 100000 spaces",
       [](Host& h) { return ParseText(h, "01N007012" + std::string(100000, ' ')); }, QEL_OK},
      {"address with bytes above 0x7F",
       [](Host& h) { return ParseText(h, "01N007012\xFF\xFE\x80\x81\x82\x83\x84\x85\x86\x87\x88"); },
       QEL_REFUSED},

      // Port names without their terminator.
      {"open with 12 characters and no terminator",
       [](Host& h) {
         // All 12 bytes are 'A', with no NUL. The second test checks that the logged name is
         // exactly these 12 characters.
         std::memset(h.open.portName, 'A', sizeof h.open.portName);
         return h.Call(QEL_OP_OPEN, &h.open);
       },
       QEL_COMM_FAILURE},
      {"change with 16 characters and no terminator",
       [](Host& h) {
         std::memset(h.change.portName, 'B', sizeof h.change.portName);
         return h.Call(QEL_OP_CHANGE_PARAMS, &h.change);
       },
       QEL_COMM_FAILURE},
      {"change with 13 characters",
       [](Host& h) {
         // Thirteen characters plus their NUL fit the change field but not the 12-byte name the
         // link holds.
         std::memcpy(h.change.portName, "ABCDEFGHIJKLM", 14);
         return h.Call(QEL_OP_CHANGE_PARAMS, &h.change);
       },
       QEL_COMM_FAILURE},
      {"reopen with a stored name without terminator",
       [](Host& h) {
         // The stored name has no NUL, so the reopen is refused without trying to open a port.
         std::memset(h.conn.link.portName, 'C', sizeof h.conn.link.portName);
         return h.Call(QEL_OP_REOPEN, nullptr);
       },
       QEL_COMM_FAILURE},

      // Item addresses the host damaged after operation 3 gave them.
      {"read of an unknown file type",
       [](Host& h) {
         // Damaged addresses are refused before any send, so the counter does not move.
         h.item.address.fileType = 'X';
         return h.Call(QEL_OP_READ_VALUE, &h.item);
       },
       QEL_REFUSED},
      {"read of a 32-bit integer",
       [](Host& h) {
         h.item.address.elementWidth = 32;
         return h.Call(QEL_OP_READ_VALUE, &h.item);
       },
       QEL_REFUSED},
      {"read of bit 16",
       [](Host& h) {
         h.item.address.bit = 16;
         h.item.dataType = QEL_TYPE_BIT;
         return h.Call(QEL_OP_READ_VALUE, &h.item);
       },
       QEL_REFUSED},
      {"write of bit -1",
       [](Host& h) {
         h.item.address.bit = -1;
         h.item.dataType = QEL_TYPE_BIT;
         return h.Call(QEL_OP_WRITE_VALUE, &h.item);
       },
       QEL_REFUSED},

      // A connection whose port is closed: every attempt fails at its send.
      {"read value on a closed port", [](Host& h) { return h.Call(QEL_OP_READ_VALUE, &h.item); },
       QEL_COMM_FAILURE, 5},
      {"write value on a closed port", [](Host& h) { return h.Call(QEL_OP_WRITE_VALUE, &h.item); },
       QEL_COMM_FAILURE, 5},
      {"read string on a closed port",
       [](Host& h) {
         h.item.address.fileType = 'G';
         h.item.dataType = QEL_TYPE_STRING;
         return h.Call(QEL_OP_READ_VALUE, &h.item);
       },
       QEL_COMM_FAILURE, 5},
      {"flush on a closed port", [](Host& h) { return h.Call(QEL_OP_FLUSH, nullptr); }, QEL_OK},
      {"close on a closed port", [](Host& h) { return h.Call(QEL_OP_CLOSE2, nullptr); }, QEL_OK},
  };
  return cases;
}

TEST(HostMisuse, EachRequestGetsItsResultAndTouchesNothingElse) {
  // Only the missing-settings message results from that lookup; nothing else happens.
  qel::test::TempDir dir;  // operation 1 looks for its settings file here
  qel::test::HostLog log;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // A fresh Host per case keeps one case's damage from reaching the next.
    Host h;
    const ConnState before = h.conn;
    EXPECT_EQ(c.call(h), c.expected);
    EXPECT_TRUE(h.ValuesUntouched());
    // No case may leave a port open on the record.
    EXPECT_EQ(h.conn.port, nullptr);
    // The difference is taken in 16 bits, so it comes out right even if the counter wraps.
    EXPECT_EQ(static_cast<uint16_t>(h.conn.transaction - before.transaction), c.transactionsUsed);
  }
}

// The messages of the refused port names show what the host passed, cut to
// the field, and nothing beyond it.
TEST(HostMisuse, UnterminatedPortNamesAreLoggedWithinTheirField) {
  qel::test::TempDir dir;
  qel::test::HostLog log;
  Host h;
  std::memset(h.open.portName, 'A', sizeof h.open.portName);
  EXPECT_EQ(h.Call(QEL_OP_OPEN, &h.open), QEL_COMM_FAILURE);
  std::memset(h.change.portName, 'B', sizeof h.change.portName);
  EXPECT_EQ(h.Call(QEL_OP_CHANGE_PARAMS, &h.change), QEL_COMM_FAILURE);
  const std::vector<std::string> expected = {
      "QELAllen Bradley, SLC500 : Fail to open AAAAAAAAAAAA",
      "VERIR3> ChangeQelParams() open new COM port failed",
  };
  // The settings file is missing in this folder: that is logged first.
  std::vector<std::string> messages = log.Messages();
  // At least two messages are needed before end() - 2 is a valid place to start erasing.
  ASSERT_GE(messages.size(), 2u);
  // Only the last two messages are kept, dropping the missing-settings-file message that the open
  // logs first.
  messages.erase(messages.begin(), messages.end() - 2);
  EXPECT_EQ(messages, expected);
}

}  // namespace
