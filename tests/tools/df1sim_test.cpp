/*
 * Checks the DF1 slave simulator layer by layer: how single request messages are answered against
 * a data table, the table and its text configuration, the serial exchange with a test host on a
 * pseudo-terminal, the events and trace lines it reports, and the df1sim program run as a child
 * process. Answer tests build a DataTable, hand it raw request bytes and compare both the reply
 * bytes and the table afterwards. Line tests start a simulator through the Df1simLine fixture, act
 * as the host through master_ and inspect counters, recorded frames and events through sim_.
 * Program tests fork and exec the built binary and watch its output streams and exit status.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "df1/frame.h"
#include "df1sim/simulator.h"
#include "df1sim_line.h"

namespace {

using namespace df1sim_test;

// Keeps only the reply bytes of AnswerRequest; the table is passed by reference, so any write a
// request makes stays in it for the checks that follow.
Bytes Answer(const Bytes& request, df1sim::DataTable& table) {
  return df1sim::AnswerRequest(request.data(), request.size(), table).reply;
}

}  // namespace

// --- Answering logic -------------------------------------------------------

TEST(Df1simAnswer, ReadsAndWritesWords) {
  df1sim::DataTable table;
  table.SetWord("N7:0", 0x1234);
  table.SetWord("N7:1", 0xFF10);
  // A 4-byte read (0xA2, labelled read in the trace test) of N7:0 and N7:1. The reply swaps DST
  // and SRC to 0 and 1, sets CMD 0x4F, STS 0 and TNS 0x0102 low byte first, then gives each word
  // low byte first: 0x1234 as 34 12 and 0xFF10 as 10 FF.
  EXPECT_EQ(Answer(Request(1, 0, 0x0102, 0xA2, 4, 7, 0x89, 0, 0), table),
            (Bytes{0, 1, 0x4F, 0, 0x02, 0x01, 0x34, 0x12, 0x10, 0xFF}));
  // A 4-byte write (0xAA) at element 5 puts 0x0005 in N7:5 and 0xABCD in N7:6; a write's reply is
  // the header alone, without data.
  EXPECT_EQ(Answer(Request(1, 0, 7, 0xAA, 4, 7, 0x89, 5, 0, {0x05, 0x00, 0xCD, 0xAB}), table),
            (Bytes{0, 1, 0x4F, 0, 7, 0}));
  EXPECT_EQ(table.Word("N7:5"), 5);
  EXPECT_EQ(table.Word("N7:6"), 0xABCD);
  // N7:4 and N7:7 still hold 0, so the write touched nothing on either side of its two words.
  EXPECT_EQ(table.Word("N7:4"), 0);
  EXPECT_EQ(table.Word("N7:7"), 0);
  // Read size 0: the header alone.
  EXPECT_EQ(Answer(Request(1, 0, 8, 0xA2, 0, 7, 0x89, 0, 0), table), (Bytes{0, 1, 0x4F, 0, 8, 0}));
}

TEST(Df1simAnswer, TakesOneByteAndThreeByteAddressFields) {
  df1sim::DataTable table;
  // N10 is given 400 elements so that element 300 exists; N7:3 and T4:1.ACC hold distinct values
  // that each form of address must find.
  table.ApplyConfig("file N10 size 400\nN10:300 = 0x0BB8\nN7:3 = 77\nT4:1.ACC = 9\n");
  struct Case {
    const char* name;
    Bytes request;
    Bytes data;
  };
  // An address field byte of 0xFF means the value follows in the next two bytes, low byte first:
  // 0xFF 0x2C 0x01 is element 300, and 0xFF 2 0 is sub-element 2, the ACC of T4:1 that holds 9.
  const Case cases[] = {
      {"all one-byte", {1, 0, 0x0F, 0, 1, 0, 0xA2, 2, 7, 0x89, 3, 0}, {77, 0}},
      {"sub-element left out", {1, 0, 0x0F, 0, 1, 0, 0xA2, 2, 7, 0x89, 3}, {77, 0}},
      {"three-byte file and element",
       {1, 0, 0x0F, 0, 1, 0, 0xA2, 2, 0xFF, 7, 0, 0x89, 0xFF, 3, 0, 0},
       {77, 0}},
      {"element above 254", {1, 0, 0x0F, 0, 1, 0, 0xA2, 2, 10, 0x89, 0xFF, 0x2C, 0x01, 0}, {0xB8, 0x0B}},
      {"three-byte sub-element", {1, 0, 0x0F, 0, 1, 0, 0xA2, 2, 4, 0x86, 1, 0xFF, 2, 0}, {9, 0}},
  };
  // Every case reads 2 bytes with TNS 1, so all replies share the header 0, 1, 0x4F, 0, 1, 0 and
  // differ only in the word read.
  for (const Case& c : cases) {
    Bytes expected = {0, 1, 0x4F, 0, 1, 0};
    expected.insert(expected.end(), c.data.begin(), c.data.end());
    EXPECT_EQ(Answer(c.request, table), expected) << c.name;
  }
}

TEST(Df1simAnswer, RangeFromSubElementRunsThroughFollowingElements) {
  df1sim::DataTable table;
  // Each timer word is set to 0x100 times its element plus its word, so a word's bytes show where
  // it came from: T4:3 word 1 is 0x0301, sent as 01 03. The 18-byte read from T4:2 sub-element 2
  // therefore yields nine words: 0x0202, all of T4:3 and T4:4, and the first two words of T4:5.
  for (int e = 2; e <= 5; ++e)
    for (int w = 0; w < 3; ++w) table.SetWord(4, e, w, static_cast<uint16_t>(0x100 * e + w));
  // Three timers from the accumulator of T4:2, as the driver asks for them.
  EXPECT_EQ(Answer(Request(1, 0, 1, 0xA2, 18, 4, 0x86, 2, 2), table),
            (Bytes{0,    1,    0x4F, 0,    1,    0,    0x02, 0x02, 0x00, 0x03, 0x01, 0x03, 0x02, 0x03,  //
                   0x00, 0x04, 0x01, 0x04, 0x02, 0x04, 0x00, 0x05, 0x01, 0x05}));
  // A write from T4:3.PRE over two words ends in T4:3.ACC and T4:4 control word... one word further.
  EXPECT_EQ(Answer(Request(1, 0, 2, 0xAA, 6, 4, 0x86, 3, 1, {0x11, 0x11, 0x22, 0x22, 0x33, 0x33}), table),
            (Bytes{0, 1, 0x4F, 0, 2, 0}));
  // The 6-byte write from T4:3 sub-element 1 put 0x1111 into word 1, 0x2222 into word 2 and ran on
  // with 0x3333 into word 0 of T4:4; T4:3 word 0 and T4:4 word 1 keep their fills 0x0300 and
  // 0x0401.
  EXPECT_EQ(table.Word(4, 3, 0), 0x0300);
  EXPECT_EQ(table.Word(4, 3, 1), 0x1111);
  EXPECT_EQ(table.Word(4, 3, 2), 0x2222);
  EXPECT_EQ(table.Word(4, 4, 0), 0x3333);
  EXPECT_EQ(table.Word(4, 4, 1), 0x0401);
}

TEST(Df1simAnswer, MaskedWriteChangesOnlyMaskedBits) {
  struct Case {
    const char* name;
    int file, element;
    uint8_t type;
    uint16_t before, mask, value, after;
  };
  // Each case expects (before & ~mask) | (value & mask): for "clear bit 9", 0x1200 & ~0x0200 is
  // 0x1000, and value 0 adds nothing back.
  const Case cases[] = {
      {"set bit 3", 7, 2, 0x89, 0x1200, 0x0008, 0xFFFF, 0x1208},
      {"clear bit 9", 7, 2, 0x89, 0x1200, 0x0200, 0x0000, 0x1000},
      {"set a set bit", 3, 0, 0x85, 0x8001, 0x8000, 0xFFFF, 0x8001},
      {"clear bit 15", 3, 0, 0x85, 0x8001, 0x8000, 0x0000, 0x0001},
      {"timer control word bit 13", 4, 1, 0x86, 0x0000, 0x2000, 0xFFFF, 0x2000},
  };
  for (const Case& c : cases) {
    df1sim::DataTable table;
    table.SetWord(c.file, c.element, 0, c.before);
    // The request's data is the mask, then the value, each low byte first; the size field is 2, so
    // one word is changed.
    const Bytes tail = {static_cast<uint8_t>(c.mask & 0xFF), static_cast<uint8_t>(c.mask >> 8),
                        static_cast<uint8_t>(c.value & 0xFF), static_cast<uint8_t>(c.value >> 8)};
    EXPECT_EQ(Answer(Request(1, 0, 3, 0xAB, 2, c.file, c.type, c.element, 0, tail), table),
              (Bytes{0, 1, 0x4F, 0, 3, 0}))
        << c.name;
    EXPECT_EQ(table.Word(c.file, c.element, 0), c.after) << c.name;
    // The following element stays 0, so the masked write reached no further than its one word.
    EXPECT_EQ(table.Word(c.file, c.element + 1, 0), 0) << c.name;
  }
}

TEST(Df1simAnswer, StringsTravelAsLengthWordAndSwappedPairs) {
  df1sim::DataTable table;
  table.SetString("G9:0", "HELLO WORLD");
  // The driver's string read leaves the sub-element byte out: 15 bytes.
  Bytes read = Request(1, 0, 1, 0xA2, 84, 9, 0x8D, 0, 0);
  // Dropping the last byte removes the sub-element field, giving the 15-byte request: a read of 84
  // bytes from G9:0.
  read.pop_back();
  Bytes reply = Answer(read, table);
  // 6 header bytes plus the 84 bytes asked for.
  ASSERT_EQ(reply.size(), 90u);
  // Length word 11, then the characters of "HELLO WORLD" two by two with each pair swapped ("EH",
  // "LL", " O", ...); the odd last character sits after a 0 byte in its pair.
  EXPECT_EQ(Bytes(reply.begin() + 6, reply.begin() + 20),
            (Bytes{11, 0, 'E', 'H', 'L', 'L', ' ', 'O', 'O', 'W', 'L', 'R', 0, 'D'}));

  // Masked write with the all-ones mask: length word and P characters, the
  // rest of the element kept.
  EXPECT_EQ(Answer(Request(1, 0, 2, 0xAB, 6, 9, 0x8D, 0, 0, {0xFF, 0xFF, 0x03, 0x00, 0x59, 0x58, 0x00, 0x5A}),
                   table),
            (Bytes{0, 1, 0x4F, 0, 2, 0}));
  // Length 3 and the pairs 59 58 and 00 5A unswap to "XYZ"; bytes past the 6 written still hold
  // the tail of the old string, as the 12-byte dump shows.
  EXPECT_EQ(table.String("G9:0"), "XYZ");
  EXPECT_EQ(table.Bytes(9, 0, 12), (Bytes{3, 0, 'Y', 'X', 0, 'Z', ' ', 'O', 'O', 'W', 'L', 'R'}));

  // An empty string: length word 0.
  EXPECT_EQ(Answer(Request(1, 0, 3, 0xAB, 2, 9, 0x8D, 1, 0, {0xFF, 0xFF, 0x00, 0x00}), table),
            (Bytes{0, 1, 0x4F, 0, 3, 0}));
  EXPECT_EQ(table.String("G9:1"), "");
  // A length word beyond 82 is clipped by the accessor, never read past the element.
  table.SetBytes(9, 84 * 2, {0xFF, 0x00});
  EXPECT_EQ(table.String("G9:2").size(), 82u);
}

TEST(Df1simAnswer, FloatsAreIeeeSingleLittleEndian) {
  df1sim::DataTable table;
  table.SetFloat("F8:1", 2.5f);
  // An 8-byte read from F8:0 returns F8:0, still zero, and then F8:1; 2.5f is 0x40200000, sent low
  // byte first as 00 00 20 40.
  EXPECT_EQ(Answer(Request(1, 0, 1, 0xA2, 8, 8, 0x8A, 0, 0), table),
            (Bytes{0, 1, 0x4F, 0, 1, 0, 0, 0, 0, 0, 0x00, 0x00, 0x20, 0x40}));
  // 00 00 80 3F is 0x3F800000, which is 1.0f, written to F8:2.
  EXPECT_EQ(Answer(Request(1, 0, 2, 0xAA, 4, 8, 0x8A, 2, 0, {0x00, 0x00, 0x80, 0x3F}), table),
            (Bytes{0, 1, 0x4F, 0, 2, 0}));
  EXPECT_EQ(table.Float("F8:2"), 1.0f);
}

TEST(Df1simAnswer, RefusesWhatItCannotServe) {
  struct Case {
    const char* name;
    Bytes request;
    Bytes reply;  // empty: not answered
  };
  const Bytes write2 = {0x34, 0x12};
  // Cases naming a bad address answer STS 0xF0 with the extended byte 0x06, and the file of
  // another type answers 0xF0 with 0x07; the remaining refusals answer STS 0x10 with no extended
  // byte. The reply CMD is the request's with 0x40 set, so command 0x06 comes back as 0x46. A
  // message shorter than the 6-byte header gets no reply at all.
  const Case cases[] = {
      {"no such file", Request(1, 0, 1, 0xA2, 2, 20, 0x89, 0, 0), {0, 1, 0x4F, 0xF0, 1, 0, 0x06}},
      {"element past the end", Request(1, 0, 1, 0xA2, 2, 7, 0x89, 256, 0), {0, 1, 0x4F, 0xF0, 1, 0, 0x06}},
      {"range runs past the end", Request(1, 0, 1, 0xA2, 4, 7, 0x89, 255, 0), {0, 1, 0x4F, 0xF0, 1, 0, 0x06}},
      {"write runs past the end",
       Request(1, 0, 1, 0xAA, 2, 8, 0x8A, 127, 2, write2),
       {0, 1, 0x4F, 0xF0, 1, 0, 0x06}},
      {"sub-element beyond the element",
       Request(1, 0, 1, 0xA2, 2, 7, 0x89, 0, 1),
       {0, 1, 0x4F, 0xF0, 1, 0, 0x06}},
      {"file of another type",
       Request(1, 0, 1, 0xAA, 2, 7, 0x8A, 0, 0, write2),
       {0, 1, 0x4F, 0xF0, 1, 0, 0x07}},
      {"other command", {1, 0, 0x06, 0, 9, 0, 0x03}, {0, 1, 0x46, 0x10, 9, 0}},
      {"other function", Request(1, 0, 1, 0xA1, 2, 7, 0x89, 0, 0), {0, 1, 0x4F, 0x10, 1, 0}},
      {"write data shorter than its size",
       Request(1, 0, 1, 0xAA, 4, 7, 0x89, 0, 0, write2),
       {0, 1, 0x4F, 0x10, 1, 0}},
      {"masked write without data",
       Request(1, 0, 1, 0xAB, 2, 7, 0x89, 0, 0, {0xFF, 0xFF}),
       {0, 1, 0x4F, 0x10, 1, 0}},
      {"truncated element field", {1, 0, 0x0F, 0, 1, 0, 0xA2, 2, 7, 0x89, 0xFF, 3}, {0, 1, 0x4F, 0x10, 1, 0}},
      {"header only", {1, 0, 0x0F, 0, 1, 0}, {0, 1, 0x4F, 0x10, 1, 0}},
      {"shorter than a header", {1, 0, 0x0F, 0, 1}, {}},
  };
  for (const Case& c : cases) {
    df1sim::DataTable table;
    // A copy of every file taken before the request; afterwards each file's bytes must equal it,
    // so no refused request writes even part of its data.
    const auto before = table.Files();
    EXPECT_EQ(Answer(c.request, table), c.reply) << c.name;
    bool unchanged = true;
    for (const auto& [number, file] : table.Files())
      unchanged = unchanged && file.bytes == before.at(number).bytes;
    EXPECT_TRUE(unchanged) << c.name;
  }
}

// --- Data table and its configuration ----------------------------------------

TEST(Df1simTable, ConfigurationSetsFilesAndValues) {
  df1sim::DataTable table;
  // A # starts a comment except inside quotes, as G9:0 shows; T4:1.PRE, C5:0.2 and R6:3.LEN
  // address one word of a multi-word element by name or by number.
  table.ApplyConfig(R"(# initial values
N7:0 = 100
N7:1 = -2        # two's complement
N7:2 = 0xBEEF
N7:3 = 0b1000000000000101
F8:1 = 2.5
G9:0 = "HELLO # not a comment"
T4:1.PRE = 500
C5:0.2 = 7
R6:3.LEN = 12
B3:0/5 = 1
file N10 size 50
N10:49 = 1
file 11 type 0x8B size 8
file F8 size 4
)");
  EXPECT_EQ(table.Word("N7:0"), 100);
  // -2 is stored as its 16-bit two's complement, 0xFFFE.
  EXPECT_EQ(table.Word("N7:1"), 0xFFFE);
  EXPECT_EQ(table.Word("N7:2"), 0xBEEF);
  // 0b1000000000000101 has bits 15, 2 and 0 set: 0x8005.
  EXPECT_EQ(table.Word("N7:3"), 0x8005);
  EXPECT_EQ(table.Float("F8:1"), 2.5f);
  EXPECT_EQ(table.String("G9:0"), "HELLO # not a comment");
  // PRE is word 1 of a timer element, word 2 of a counter is its ACC, and R6:3.LEN lands in word 1
  // of that element.
  EXPECT_EQ(table.Word(4, 1, 1), 500);
  EXPECT_EQ(table.Word("C5:0.ACC"), 7);
  EXPECT_EQ(table.Word(6, 3, 1), 12);
  // Setting bit 5 of B3:0 gives 0x20 in the whole word.
  EXPECT_EQ(table.Word("B3:0"), 0x20);
  EXPECT_TRUE(table.Bit("B3:0/5"));
  ASSERT_NE(table.Find(10), nullptr);
  EXPECT_EQ(table.Find(10)->elements, 50);
  EXPECT_EQ(table.Word("N10:49"), 1);
  ASSERT_NE(table.Find(11), nullptr);
  EXPECT_EQ(table.Find(11)->type, df1sim::FileType::kCode8B);
  // "file F8 size 4" shrinks F8 after F8:1 was set; element 1 still fits in 4 elements, so its
  // value survives.
  EXPECT_EQ(table.Find(8)->elements, 4);
  EXPECT_EQ(table.Float("F8:1"), 2.5f);  // resizing keeps what fits
  // N10 now has 50 elements, 0 to 49, so element 50 is out of range; F7 names file 7 with a letter
  // other than its N type and is refused as a bad argument.
  EXPECT_THROW(table.Word("N10:50"), std::out_of_range);
  EXPECT_THROW(table.Word("F7:0"), std::invalid_argument);
}

TEST(Df1simTable, BadConfigurationNamesTheLine) {
  const std::pair<std::string, const char*> cases[] = {
      {"N7:0 = 100\nN7:1 = 70000\n", "line 2"},
      {"N7:0 = abc\n", "line 1"},
      {"\n\nN20:0 = 1\n", "line 3"},
      {"N7:256 = 1\n", "line 1"},
      {"F8:0 = 1.5x\n", "line 1"},
      {"G9:0 = HELLO\n", "line 1"},
      {"G9:0 = \"" + std::string(83, 'A') + "\"\n", "line 1"},
      {"file N300 size 5\n", "line 1"},
      {"file N10 size 0\n", "line 1"},
      {"file 12 type 0x90 size 4\n", "line 1"},
      {"file N10\n", "line 1"},
      {"B3:0/16 = 1\n", "line 1"},
      {"what\n", "line 1"},
      {"N7:0 = 0b102\n", "line 1"},
      {"N7:0 = 0b10000000000000000\n", "line 1"},
  };
  for (const auto& [text, line] : cases) {
    df1sim::DataTable table;
    try {
      table.ApplyConfig(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::invalid_argument& e) {
      // Each text must throw invalid_argument whose message contains the line it names.
      EXPECT_NE(std::string(e.what()).find(line), std::string::npos) << text << " -> " << e.what();
    }
  }
}

// --- The line, on a pseudo-terminal --------------------------------------------

TEST_F(Df1simLine, AnswersReadsAndWritesInBothCheckModes) {
  // Each check mode gets its own simulator, started here and stopped at the end of the iteration,
  // so counters and received frames start from zero each time.
  for (const df1sim::Checksum mode : {df1sim::Checksum::kBcc, df1sim::Checksum::kCrc}) {
    df1sim::Config config;
    config.checksum = mode;
    config.station = 2;
    config.table = "N7:0 = 0x1010\n";
    Start(config);
    // TNS 0x0010 and the data 0x1010 go doubled on the wire both ways.
    const Bytes read = Request(2, 5, 0x0010, 0xA2, 2, 7, 0x89, 0, 0);
    // The reply goes to DST 5 from SRC 2, the request's two addresses swapped.
    EXPECT_EQ(Exchange(read), Frame(Bytes{5, 2, 0x4F, 0, 0x10, 0, 0x10, 0x10}, crc_));

    const Bytes write = Request(2, 5, 0x0011, 0xAA, 2, 7, 0x89, 1, 0, {0x2A, 0x00});
    EXPECT_EQ(Exchange(write), Frame(Bytes{5, 2, 0x4F, 0, 0x11, 0}, crc_));
    ASSERT_TRUE(WaitServed(2));
    // 42 is the 0x2A written to N7:1.
    EXPECT_EQ(sim_->Word("N7:1"), 42);

    // Each received frame is kept as its message and as the wire bytes it came in, the latter
    // equal to Frame of the message.
    const auto frames = sim_->ReceivedFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].message, read);
    EXPECT_EQ(frames[0].wire, Frame(read, crc_));
    EXPECT_EQ(frames[1].message, write);
    EXPECT_TRUE(frames[1].checkOk);
    const df1sim::Counters c = sim_->Counters();
    EXPECT_EQ(c.acksSent, 2u);
    EXPECT_EQ(c.naksSent, 0u);
    sim_->Stop();
  }
}

TEST_F(Df1simLine, NaksBadCheckAndAnswersNothing) {
  Start();
  Bytes wire = Frame(Request(1, 0, 1, 0xA2, 2, 7, 0x89, 0, 0), false);
  // Flipping the lowest bit of the check byte leaves the message as it was but makes its check
  // wrong.
  wire.back() ^= 0x01;
  master_->Write(wire);
  EXPECT_EQ(master_->Read(2), kNak);
  // 300 ms of silence shows that no reply followed the NAK.
  EXPECT_TRUE(master_->Quiet(300ms));
  // The same request with a good check is served.
  EXPECT_EQ(Exchange(Request(1, 0, 1, 0xA2, 2, 7, 0x89, 0, 0)),
            Frame(Bytes{0, 1, 0x4F, 0, 1, 0, 0, 0}, false));
  ASSERT_TRUE(WaitServed(1));
  const df1sim::Counters c = sim_->Counters();
  EXPECT_EQ(c.naksSent, 1u);
  EXPECT_EQ(c.badFrames, 1u);
  EXPECT_EQ(c.requestsServed, 1u);
  // Both frames are recorded, the bad one with its wire bytes exactly as sent.
  const auto frames = sim_->ReceivedFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_FALSE(frames[0].checkOk);
  EXPECT_EQ(frames[0].wire, wire);
}

TEST_F(Df1simLine, ResendsReplyOnNakThreeTimesThenGivesUp) {
  Start();
  const Bytes reply = Exchange(Request(1, 0, 1, 0xA2, 2, 7, 0x89, 0, 0), false);
  EXPECT_EQ(reply, Frame(Bytes{0, 1, 0x4F, 0, 1, 0, 0, 0}, false));
  // Each of the first three NAKs brings the same reply again.
  for (int i = 0; i < 3; ++i) {
    master_->Write(kNak);
    EXPECT_EQ(master_->ReadFrame(false), reply) << "resend " << i + 1;
  }
  // A fourth NAK gets no resend; the wait for an acknowledgement then times out, and that is
  // counted once.
  master_->Write(kNak);
  EXPECT_TRUE(master_->Quiet(300ms));
  ASSERT_TRUE(sim_->WaitUntil([](const df1sim::Counters& c) { return c.ackTimeouts == 1; }, 3000ms));
  EXPECT_EQ(sim_->Counters().repliesResent, 3u);
  // SentFrames holds the first send and the three resends.
  EXPECT_EQ(sim_->SentFrames().size(), 4u);
}

TEST_F(Df1simLine, EnqRepeatsTheLastAcknowledgement) {
  Start();
  master_->Write(Bytes{df1::kDle, df1::kEnq});
  EXPECT_EQ(master_->Read(2), kNak);  // nothing acknowledged yet
  Exchange(Request(1, 0, 1, 0xA2, 2, 7, 0x89, 0, 0));
  ASSERT_TRUE(WaitServed(1));
  master_->Write(Bytes{df1::kDle, df1::kEnq});
  EXPECT_EQ(master_->Read(2), kAck);
  // Stray acknowledgements outside an exchange get no answer.
  master_->Write(Bytes{df1::kDle, df1::kAck, df1::kDle, df1::kNak});
  EXPECT_TRUE(master_->Quiet(300ms));
  // Both ENQs count as answered, including the one NAKed before any exchange; the stray ACK and
  // NAK add nothing.
  EXPECT_EQ(sim_->Counters().enqsAnswered, 2u);
}

TEST_F(Df1simLine, RepeatedAndForeignRequestsAreAcknowledgedNotAnswered) {
  Start();
  const Bytes read = Request(1, 0, 7, 0xA2, 2, 7, 0x89, 0, 0);
  Exchange(read);
  ASSERT_TRUE(WaitServed(1));
  master_->Write(Frame(read, false));  // same SRC, CMD, TNS
  EXPECT_EQ(master_->Read(2), kAck);
  EXPECT_TRUE(master_->Quiet(300ms));
  master_->Write(Frame(Request(3, 0, 8, 0xA2, 2, 7, 0x89, 0, 0), false));  // station 3
  EXPECT_EQ(master_->Read(2), kAck);
  EXPECT_TRUE(master_->Quiet(300ms));
  // Both frames were ACKed at the link, but only the first request was served; each of the other
  // two adds to its own counter.
  df1sim::Counters c = sim_->Counters();
  EXPECT_EQ(c.duplicates, 1u);
  EXPECT_EQ(c.otherStation, 1u);
  EXPECT_EQ(c.requestsServed, 1u);

  // With detection off the repeat is answered.
  sim_->SetDuplicateDetection(false);
  // With detection off, the same TNS 7 gets a full reply and is counted as served.
  EXPECT_EQ(Exchange(read), Frame(Bytes{0, 1, 0x4F, 0, 7, 0, 0, 0}, false));
  ASSERT_TRUE(WaitServed(2));
}

TEST_F(Df1simLine, NewFrameWhileAwaitingAcknowledgementStartsNewRequest) {
  Start();
  Exchange(Request(1, 0, 1, 0xA2, 2, 7, 0x89, 0, 0), false);  // reply left unacknowledged
  // The write to N7:3 arrives while the read's reply still waits for its ACK; it is served at
  // once, and no acknowledgement time-out is counted for the read.
  EXPECT_EQ(Exchange(Request(1, 0, 2, 0xAA, 2, 7, 0x89, 3, 0, {9, 0})),
            Frame(Bytes{0, 1, 0x4F, 0, 2, 0}, false));
  ASSERT_TRUE(WaitServed(2));
  EXPECT_EQ(sim_->Word("N7:3"), 9);
  EXPECT_EQ(sim_->Counters().ackTimeouts, 0u);
}

TEST_F(Df1simLine, ScriptedFaultsShapeTheAnswer) {
  // The proper reply to a read of N7:0 = 0x1234 with TNS 0x21; each case shows how one fault
  // changes it or the ACK before it.
  const Bytes good = {0, 1, 0x4F, 0, 0x21, 0, 0x34, 0x12};
  struct Case {
    const char* name;
    df1sim::Fault fault;
    Bytes ack;    // what replaces DLE ACK
    Bytes reply;  // the reply's wire bytes; empty: no reply
  };
  // Only the check byte is inverted; the rest of the frame stays as it should be.
  Bytes badCheck = Frame(good, false);
  badCheck.back() ^= 0xFF;
  // Here wrong TNS gives 0x22 for 0x21; not-swapped keeps DST 1 and SRC 0 from the request; short
  // drops the last data byte; long appends two 0xEE bytes; delay changes only when the reply
  // comes.
  const Case cases[] = {
      {"nak", df1sim::Fault::Nak(), kNak, {}},
      {"enq", df1sim::Fault::Enq(), {df1::kDle, df1::kEnq}, {}},
      {"no answer", df1sim::Fault::NoAnswer(), {}, {}},
      {"bad check", df1sim::Fault::BadCheck(), kAck, badCheck},
      {"wrong tns", df1sim::Fault::WrongTns(), kAck, Frame({0, 1, 0x4F, 0, 0x22, 0, 0x34, 0x12}, false)},
      {"not swapped", df1sim::Fault::NotSwapped(), kAck, Frame({1, 0, 0x4F, 0, 0x21, 0, 0x34, 0x12}, false)},
      {"status", df1sim::Fault::Status(0x10), kAck, Frame({0, 1, 0x4F, 0x10, 0x21, 0}, false)},
      {"extended status", df1sim::Fault::Status(0xF0, 0x0A), kAck,
       Frame({0, 1, 0x4F, 0xF0, 0x21, 0, 0x0A}, false)},
      {"short", df1sim::Fault::ShortReply(), kAck, Frame({0, 1, 0x4F, 0, 0x21, 0, 0x34}, false)},
      {"long", df1sim::Fault::LongReply(2), kAck,
       Frame({0, 1, 0x4F, 0, 0x21, 0, 0x34, 0x12, 0xEE, 0xEE}, false)},
      {"delay", df1sim::Fault::Delay(100ms), kAck, Frame(good, false)},
  };
  for (const Case& c : cases) {
    // Each case starts a new simulator, so each scripted fault and the counters it moves stay
    // apart from the other cases.
    Start();
    sim_->SetWord("N7:0", 0x1234);
    sim_->ScriptFault(c.fault);
    master_->Write(Frame(Request(1, 0, 0x21, 0xA2, 2, 7, 0x89, 0, 0), false));
    // An empty expectation means nothing arrives within 1000 ms.
    EXPECT_EQ(master_->Read(2, 1000ms), c.ack) << c.name;
    if (c.reply.empty()) {
      EXPECT_TRUE(master_->Quiet(300ms)) << c.name;
    } else {
      EXPECT_EQ(master_->ReadFrame(false), c.reply) << c.name;
      master_->Write(kAck);
    }
    // The fault was spent on this one request, and no scripted fault is left for the next.
    EXPECT_EQ(sim_->Counters().Faults(c.fault.kind), 1u) << c.name;
    EXPECT_EQ(sim_->PendingFaults(), 0u) << c.name;
    // The next request is answered normally.
    EXPECT_EQ(Exchange(Request(1, 0, 0x22, 0xA2, 2, 7, 0x89, 0, 0)),
              Frame({0, 1, 0x4F, 0, 0x22, 0, 0x34, 0x12}, false))
        << c.name;
    sim_->Stop();
  }
}

TEST_F(Df1simLine, StatusFaultLeavesTableUntouched) {
  Start();
  sim_->ScriptFault(df1sim::Fault::Status(0x10));
  // The status fault answers the write with STS 0x10 and no data.
  EXPECT_EQ(Exchange(Request(1, 0, 1, 0xAA, 2, 7, 0x89, 0, 0, {5, 0})),
            Frame({0, 1, 0x4F, 0x10, 1, 0}, false));
  ASSERT_TRUE(WaitServed(1));
  // The write was not carried out: N7:0 keeps its 0, and one error reply is counted.
  EXPECT_EQ(sim_->Word("N7:0"), 0);
  EXPECT_EQ(sim_->Counters().errorReplies, 1u);
}

TEST_F(Df1simLine, RandomFaultsFollowTheirRatesAndSeed) {
  // Rate 1: every reply carries exactly one wire fault.
  struct Case {
    const char* name;
    df1sim::FaultKind kind;
    // A pointer to one rate field of RandomFaults, so each case raises a different rate on an
    // otherwise default config.
    double df1sim::RandomFaults::*rate;
    long sizeChange;
  };
  // corrupt keeps the frame's length, drop loses one byte and noise adds one.
  const Case cases[] = {
      {"corrupt", df1sim::FaultKind::kCorruptByte, &df1sim::RandomFaults::corrupt, 0},
      {"drop", df1sim::FaultKind::kDropByte, &df1sim::RandomFaults::drop, -1},
      {"noise", df1sim::FaultKind::kNoise, &df1sim::RandomFaults::noise, 1},
  };
  const Bytes proper = Frame({0, 1, 0x4F, 0, 1, 0, 0x34, 0x12}, false);
  for (const Case& c : cases) {
    df1sim::Config config;
    config.random.*c.rate = 1.0;
    config.random.seed = 42;
    Start(config);
    sim_->SetWord("N7:0", 0x1234);
    master_->Write(Frame(Request(1, 0, 1, 0xA2, 2, 7, 0x89, 0, 0), false));
    EXPECT_EQ(master_->Read(2), kAck) << c.name;
    // The damaged frame may no longer end where it should: take what comes.
    const Bytes got = master_->Read(proper.size() + 1, 500ms);
    master_->Write(kAck);
    ASSERT_TRUE(sim_->WaitUntil([](const df1sim::Counters& n) { return n.requestsServed == 1; }, 3000ms));
    EXPECT_EQ(static_cast<long>(got.size()), static_cast<long>(proper.size()) + c.sizeChange) << c.name;
    EXPECT_NE(got, proper) << c.name;
    // In every case the frame must still open with DLE STX.
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 2), (Bytes{df1::kDle, df1::kStx})) << c.name;
    EXPECT_EQ(sim_->Counters().Faults(c.kind), 1u) << c.name;
    // The first recorded sent frame holds the damaged bytes, the same ones the host received.
    EXPECT_EQ(sim_->SentFrames().at(0).wire, got) << c.name;
    sim_->Stop();
  }

  // NAK at rate 1 refuses every request.
  df1sim::Config config;
  config.random.nak = 1.0;
  Start(config);
  for (uint16_t tns = 1; tns <= 3; ++tns) {
    master_->Write(Frame(Request(1, 0, tns, 0xA2, 2, 7, 0x89, 0, 0), false));
    EXPECT_EQ(master_->Read(2), kNak);
  }
  // Each of the three NAKs is counted as a kNak fault.
  EXPECT_EQ(sim_->Counters().Faults(df1sim::FaultKind::kNak), 3u);
  EXPECT_EQ(sim_->Counters().requestsServed, 0u);
}

TEST_F(Df1simLine, PacesEachByteToTheEndOfItsLastStopBit) {
  // A byte is start bit, 8 data bits, parity bit (unless none) and stop bits;
  // nothing reaches either side before a real line at 2400 baud would carry it.
  struct Case {
    char parity;
    int stopBits;
    int bits;
  };
  // Bits per byte are start, 8 data, parity if any and stop bits: N with 1 stop bit is 10, E with
  // 1 is 11, O with 2 is 12.
  const Case cases[] = {{'N', 1, 10}, {'E', 1, 11}, {'O', 2, 12}};
  for (const Case& c : cases) {
    df1sim::Config config;
    config.paceBaud = 2400;
    config.parity = c.parity;
    config.stopBits = c.stopBits;
    // 100 elements let one read ask for 80 bytes, so the reply is long enough for its timing to
    // show.
    config.table = "file N10 size 100\n";
    Start(config);
    // At 10 bits: 1000 × 10 / 2400 ≈ 4.17 ms a byte.
    const double byteMs = 1000.0 * c.bits / 2400;
    const Bytes request = Frame(Request(1, 0, 1, 0xA2, 80, 10, 0x89, 0, 0), false);  // 21 bytes
    const auto t0 = std::chrono::steady_clock::now();
    master_->Write(request);
    EXPECT_EQ(master_->Read(2), kAck);
    const auto tAck = std::chrono::steady_clock::now();
    const Bytes reply = master_->ReadFrame(false, 5000ms);
    const auto tReply = std::chrono::steady_clock::now();
    master_->Write(kAck);
    // 6 header and 80 data bytes framed by DLE STX, DLE ETX and one check byte make 91; none of
    // these bytes is a DLE that would need doubling.
    ASSERT_EQ(reply.size(), 91u);
    const double ackMs = std::chrono::duration<double, std::milli>(tAck - t0).count();
    const double totalMs = std::chrono::duration<double, std::milli>(tReply - t0).count();
    // The ACK once the request's 21 bytes and its own 2 have crossed; the
    // reply's 91 bytes after that. Both measured from the request: this thread
    // may read the ACK late, and the reply does not wait for it to do so.
    EXPECT_GE(ackMs, 23 * byteMs - 0.01) << c.bits << " bits";
    // 21 + 2 + 91 = 114 byte times: at 10 bits about 475 ms, and the upper bound below is 1.5 ×
    // 475 + 100 ≈ 812 ms.
    EXPECT_GE(totalMs, 114 * byteMs - 0.01) << c.bits << " bits";
    // Not much slower either (generous: a busy machine wakes late).
    EXPECT_LT(totalMs, 1.5 * 114 * byteMs + 100) << c.bits << " bits";
    sim_->Stop();
  }
}

TEST_F(Df1simLine, WaitsTurnaroundAndBoundsTheWaitForAcknowledgement) {
  df1sim::Config config;
  // The turnaround comes before the ACK and again before the reply; 300 ms is then how long the
  // host's ACK of the reply is awaited.
  config.turnaround = 200ms;
  config.ackTimeout = 300ms;
  Start(config);
  const auto t0 = std::chrono::steady_clock::now();
  master_->Write(Frame(Request(1, 0, 1, 0xA2, 2, 7, 0x89, 0, 0), false));
  EXPECT_EQ(master_->Read(2), kAck);
  const auto tAck = std::chrono::steady_clock::now();
  EXPECT_EQ(master_->ReadFrame(false), Frame({0, 1, 0x4F, 0, 1, 0, 0, 0}, false));
  const auto tReply = std::chrono::steady_clock::now();
  using ms = std::chrono::milliseconds;
  // 190 rather than 200 leaves room for rounding down when milliseconds are cut from the measured
  // time.
  EXPECT_GE(std::chrono::duration_cast<ms>(tAck - t0).count(), 190);
  EXPECT_GE(std::chrono::duration_cast<ms>(tReply - tAck).count(), 190);
  // No acknowledgement of the reply: the simulator gives up and serves the next request.
  ASSERT_TRUE(sim_->WaitUntil([](const df1sim::Counters& c) { return c.ackTimeouts == 1; }, 5000ms));
  // The wait only ran out: nothing was NAKed, so nothing was resent.
  EXPECT_EQ(sim_->Counters().repliesResent, 0u);
  EXPECT_EQ(Exchange(Request(1, 0, 2, 0xA2, 2, 7, 0x89, 0, 0)), Frame({0, 1, 0x4F, 0, 2, 0, 0, 0}, false));
}

TEST(Df1simDevice, ServesASerialDeviceByPath) {
  int master = -1, slave = -1;
  // openpty gives a real terminal pair; the simulator opens the slave by its path while the test
  // drives the master end.
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string path = ttyname(slave);
  df1sim::Config config;
  config.baud = 9600;
  config.parity = 'E';
  config.table = "N7:2 = 0x0102\n";
  df1sim::Simulator sim(config);
  sim.StartOnDevice(path);
  EXPECT_EQ(sim.PortName(), path);
  Master line(master);
  line.Write(Frame(Request(1, 0, 1, 0xA2, 2, 7, 0x89, 2, 0), false));
  EXPECT_EQ(line.Read(2), kAck);
  EXPECT_EQ(line.ReadFrame(false), Frame({0, 1, 0x4F, 0, 1, 0, 0x02, 0x01}, false));
  line.Write(kAck);
  sim.Stop();
  close(slave);
  // A path that does not exist and a baud rate of 12345 each make StartOnDevice throw
  // runtime_error.
  EXPECT_THROW(df1sim::Simulator(df1sim::Config{}).StartOnDevice("/nonexistent/tty"), std::runtime_error);
  df1sim::Config odd;
  odd.baud = 12345;
  EXPECT_THROW(df1sim::Simulator(odd).StartOnDevice(path), std::runtime_error);
}

TEST_F(Df1simLine, ReportsEachFrameControlPairAndFaultAsAnEvent) {
  EventLog log;
  df1sim::Config config;
  config.onEvent = log.Callback();
  config.table = "N7:3 = 0x1234\n";
  Start(config);
  using K = df1sim::EventKind;
  using R = df1sim::Reason;

  // A good exchange: the request, its ACK, the reply, the host's ACK.
  const Bytes read = Request(1, 0, 0x0102, 0xA2, 2, 7, 0x89, 3, 0);
  Exchange(read);
  // The counts passed to WaitFor add up over the test: 4, then 6, 9 and 16.
  auto events = log.WaitFor(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, K::kFrameReceived);
  EXPECT_EQ(events[0].message, read);
  EXPECT_EQ(events[0].wire, Frame(read, false));
  EXPECT_TRUE(events[0].checkOk);
  EXPECT_EQ(events[1].kind, K::kControlSent);
  EXPECT_EQ(events[1].control, df1::kAck);
  EXPECT_EQ(events[1].reason, R::kGoodFrame);
  EXPECT_EQ(events[2].kind, K::kReplySent);
  EXPECT_EQ(events[2].message, (Bytes{0, 1, 0x4F, 0, 0x02, 0x01, 0x34, 0x12}));
  EXPECT_EQ(events[2].wire, Frame(events[2].message, false));
  EXPECT_EQ(events[2].fault, df1sim::FaultKind::kNone);
  EXPECT_EQ(events[2].resend, 0);
  EXPECT_EQ(events[3].kind, K::kControlReceived);
  EXPECT_EQ(events[3].control, df1::kAck);
  // Event times must not decrease from one event to the next.
  for (size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i].time, events[i - 1].time);

  // A bad check: the frame, then a NAK for it.
  Bytes bad = Frame(Request(1, 0, 0x0103, 0xA2, 2, 7, 0x89, 3, 0), false);
  bad.back() ^= 0x01;
  master_->Write(bad);
  EXPECT_EQ(master_->Read(2), kNak);
  events = log.WaitFor(6);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[4].kind, K::kFrameReceived);
  EXPECT_FALSE(events[4].checkOk);
  EXPECT_EQ(events[4].wire, bad);
  EXPECT_EQ(events[5].kind, K::kControlSent);
  EXPECT_EQ(events[5].control, df1::kNak);
  EXPECT_EQ(events[5].reason, R::kBadFrame);

  // A scripted fault: the frame, the fault, the NAK it puts in place of ACK.
  sim_->ScriptFault(df1sim::Fault::Nak());
  master_->Write(Frame(Request(1, 0, 0x0104, 0xA2, 2, 7, 0x89, 3, 0), false));
  EXPECT_EQ(master_->Read(2), kNak);
  // Three more events: the frame at index 6, the injected fault at 7, and the NAK at 8 with reason
  // kFault.
  events = log.WaitFor(9);
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(events[7].kind, K::kFaultInjected);
  EXPECT_EQ(events[7].fault, df1sim::FaultKind::kNak);
  EXPECT_EQ(events[8].kind, K::kControlSent);
  EXPECT_EQ(events[8].reason, R::kFault);

  // A reply NAKed once, then resent and acknowledged; a stray ACK after it.
  Exchange(Request(1, 0, 0x0105, 0xA2, 2, 7, 0x89, 3, 0), false);
  master_->Write(kNak);
  EXPECT_EQ(master_->ReadFrame(false), Frame({0, 1, 0x4F, 0, 0x05, 0x01, 0x34, 0x12}, false));
  master_->Write(kAck);
  master_->Write(kAck);
  // Seven more events: frame 9, its ACK 10, reply 11, the host's NAK 12, the resend 13, the ACK
  // ending the exchange 14 with no reason, and the extra ACK 15 marked stray.
  events = log.WaitFor(16);
  ASSERT_EQ(events.size(), 16u);
  EXPECT_EQ(events[12].kind, K::kControlReceived);
  EXPECT_EQ(events[12].control, df1::kNak);
  EXPECT_EQ(events[13].kind, K::kReplySent);
  EXPECT_EQ(events[13].resend, 1);
  EXPECT_EQ(events[14].kind, K::kControlReceived);
  EXPECT_EQ(events[14].reason, R::kNone);
  EXPECT_EQ(events[15].kind, K::kControlReceived);
  EXPECT_EQ(events[15].reason, R::kStray);
  // No noise is configured, so no event may be marked damaged.
  for (const auto& e : events) EXPECT_FALSE(e.damaged) << df1sim::EventName(e.kind);
}

TEST(Df1simTrace, OneReadableLinePerEvent) {
  using K = df1sim::EventKind;
  using R = df1sim::Reason;
  // Builds an event at time 12.5 with a good check; the cases below change single fields on copies
  // of it.
  auto event = [](K kind, Bytes wire, Bytes message = {}, R reason = R::kNone) {
    df1sim::Event e;
    e.kind = kind;
    e.time = 12.5;
    e.wire = std::move(wire);
    e.message = std::move(message);
    e.reason = reason;
    e.checkOk = true;
    return e;
  };
  const Bytes request = Request(1, 0, 0x0102, 0xA2, 2, 7, 0x89, 3, 0);
  const Bytes reply = {0, 1, 0x4F, 0, 0x02, 0x01, 0, 0};
  df1sim::Event badFrame = event(K::kFrameReceived, Frame(request, false), request);
  badFrame.checkOk = false;
  badFrame.damaged = true;
  df1sim::Event ack = event(K::kControlSent, kAck, {}, R::kGoodFrame);
  ack.control = df1::kAck;
  df1sim::Event duplicate = ack;
  duplicate.reason = R::kDuplicate;
  df1sim::Event hostNak = event(K::kControlReceived, kNak);
  hostNak.control = df1::kNak;
  df1sim::Event stray = event(K::kControlReceived, kAck, {}, R::kStray);
  stray.control = df1::kAck;
  df1sim::Event faulty = event(K::kReplySent, Frame(reply, false), reply);
  faulty.fault = df1sim::FaultKind::kWrongTns;
  df1sim::Event resend = event(K::kReplySent, Frame(reply, false), reply);
  resend.resend = 2;
  df1sim::Event silence = event(K::kFaultInjected, {});
  silence.fault = df1sim::FaultKind::kNoAnswer;
  df1sim::Event nakFault = silence;
  nakFault.fault = df1sim::FaultKind::kNak;

  // Each line shows the time right-aligned with six decimals, a direction (RX, TX, or -- when no
  // bytes went), the wire bytes in hex, and after the bar the decoded message or control. A
  // damaged frame adds "(damaged by line noise)", and the reason of a control shows in brackets.
  const std::pair<df1sim::Event, std::string> cases[] = {
      {event(K::kFrameReceived, Frame(request, false), request),
       "   12.500000 RX 10 02 01 00 0F 00 02 01 A2 02 FF 07 00 89 FF 03 00 00 10 03 B8 | DST=01 SRC=00 "
       "CMD=0F "
       "STS=00 TNS=0102 FNC=A2(read) size=2 file=N7(89) elem=3 sub=0"},
      {badFrame,
       "   12.500000 RX 10 02 01 00 0F 00 02 01 A2 02 FF 07 00 89 FF 03 00 00 10 03 B8 | BAD CHECK DST=01 "
       "SRC=00 "
       "CMD=0F STS=00 TNS=0102 FNC=A2(read) size=2 file=N7(89) elem=3 sub=0 (damaged by line noise)"},
      {event(K::kFrameAbandoned, {0x10, 0x02, 0x01}, {}, R::kSilence),
       "   12.500000 RX 10 02 01 | frame abandoned: silence"},
      {ack, "   12.500000 TX 10 06 | ACK"},
      {duplicate, "   12.500000 TX 10 06 | ACK (duplicate, not answered)"},
      {hostNak, "   12.500000 RX 10 15 | NAK"},
      {stray, "   12.500000 RX 10 06 | ACK (stray, ignored)"},
      {event(K::kReplySent, Frame(reply, false), reply),
       "   12.500000 TX 10 02 00 01 4F 00 02 01 00 00 10 03 AD | DST=00 SRC=01 CMD=4F STS=00 TNS=0102 "
       "data=00 00"},
      {faulty,
       "   12.500000 TX 10 02 00 01 4F 00 02 01 00 00 10 03 AD | [wrong-tns] DST=00 SRC=01 CMD=4F STS=00 "
       "TNS=0102 "
       "data=00 00"},
      {resend,
       "   12.500000 TX 10 02 00 01 4F 00 02 01 00 00 10 03 AD | resend DST=00 SRC=01 CMD=4F STS=00 TNS=0102 "
       "data=00 00"},
      {silence, "   12.500000 --  | no answer (fault)"},
      {nakFault, ""},  // shows in the NAK it sends
      {event(K::kReplyUnacknowledged, {}, {}, R::kRefusedTooOften),
       "   12.500000 --  | reply refused too often; given up"},
  };
  for (const auto& [e, line] : cases) EXPECT_EQ(df1sim::TraceLine(e), line) << df1sim::EventName(e.kind);
}

TEST_F(Df1simLine, TraceCallbackGetsTheLinesOfTheEvents) {
  std::mutex mu;
  std::vector<std::string> lines;
  EventLog log;
  df1sim::Config config;
  config.onEvent = log.Callback();
  // The trace callback appends under a lock; the test takes the same lock before it reads the
  // lines after Stop.
  config.trace = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(line);
  };
  Start(config);
  Exchange(Request(1, 0, 0x0102, 0xA2, 2, 7, 0x89, 3, 0));
  const auto events = log.WaitFor(4);
  sim_->Stop();
  std::lock_guard<std::mutex> lock(mu);
  // One trace line for every event, in the same order, each equal to TraceLine of that event.
  ASSERT_EQ(lines.size(), events.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], df1sim::TraceLine(events[i]));
}

// --- The program -----------------------------------------------------------------

TEST(Df1simProgram, ServesPtyAndReportsOnSigterm) {
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // In the child, stdout and stderr go to the pipes and the program replaces the process;
  // _exit(127) runs only if exec fails.
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    execl(QEL_BIN_DIR "/df1sim", "df1sim", "--pty", "--station", "2", "--checksum", "crc", "--fault",
          "wrong-tns", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent closes its copies of the write ends, so a read sees EOF once the child's copies are
  // closed.
  close(out[1]);
  close(err[1]);
  // First line: the port name.
  std::string first;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Reads stdout one byte at a time until a newline or 5 s have passed, so nothing past the first
  // line is taken.
  while (first.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(out[0], &c, 1) != 1) break;
    first += c;
  }
  // The first line is the pseudo-terminal's name beginning "pts/"; its newline is removed before
  // it is opened.
  ASSERT_EQ(first.rfind("pts/", 0), 0u) << first;
  first.pop_back();
  {
    // The inner scope closes this side of the line before SIGTERM is sent.
    Master master(first);
    ASSERT_TRUE(master.Ok());
    for (uint16_t tns : {5, 6}) {
      master.Write(Frame(Request(2, 0, tns, 0xA2, 2, 7, 0x89, 0, 0), true));
      EXPECT_EQ(master.Read(2), kAck);
      // Both replies carry TNS 6: the first by the scripted wrong-TNS fault.
      EXPECT_EQ(master.ReadFrame(true), Frame({0, 2, 0x4F, 0, 6, 0, 0, 0}, true));
      master.Write(kAck);
    }
  }
  kill(pid, SIGTERM);
  int status = 0;
  pid_t done = 0;
  // Checks for the exit up to 100 times at 50 ms, 5 s in all; a child still running then is killed
  // so the test cannot hang.
  for (int i = 0; i < 100 && done == 0; ++i) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) usleep(50000);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "df1sim did not end on SIGTERM";
  }
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(out[0]);
  close(err[0]);
  EXPECT_NE(report.find("served 2 requests"), std::string::npos) << report;
  EXPECT_NE(report.find("wrong-tns=1"), std::string::npos) << report;
}

namespace {

struct ProgramRun {
  // Stays -1 if the pipe cannot be made, the child is killed at the deadline or it does not exit
  // normally.
  int rc = -1;
  std::string err;
};

// Runs the df1sim program with the arguments to its end (killed after 10 s).
ProgramRun RunDf1sim(const std::vector<std::string>& args) {
  int err[2];
  // Stderr is captured through a pipe, while stdout goes to /dev/null so that output there never
  // fills an unread pipe.
  if (pipe(err) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(err[0]);
    std::vector<char*> argv = {const_cast<char*>("df1sim")};
    // argv[0] is "df1sim", the given arguments follow, and the nullptr ends the list as execv
    // requires.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QEL_BIN_DIR "/df1sim", argv.data());
    _exit(127);
  }
  close(err[1]);
  ProgramRun run;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Reads stderr until EOF, which comes when the child's end closes as it exits, or until the 10 s
  // deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{err[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    run.err.append(buf, static_cast<size_t>(n));
  }
  close(err[0]);
  int status = 0;
  pid_t done = 0;
  // The same deadline bounds the wait for the exit; a child still running is killed and rc stays
  // -1.
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  if (done != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return run;
  }
  run.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace

TEST(Df1simProgram, BadArgumentsExitWithThreeAndSayWhy) {
  char dir[] = "/tmp/df1sim_args.XXXXXX";
  // mkdtemp replaces XXXXXX to make a new directory for the table file.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string table = std::string(dir) + "/table.txt";
  {
    std::FILE* f = std::fopen(table.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("N7:0 = 0b101\nN7:1 = 0x12G\n", f);
    std::fclose(f);
  }
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // Every case must exit with 3 and a message that names what was wrong.
  const Case cases[] = {
      {{"--pty", "--bogus"}, "--bogus"},
      {{"--pty", "--station", "300"}, "--station"},
      {{"--pty", "--parity", "mark"}, "--parity"},
      {{}, "give --pty or --device"},
      {{"--pty", "--fault", "explode"}, "--fault 'explode': unknown fault"},
      {{"--pty", "--random", "corrupt=2"}, "--random 'corrupt=2'"},
      {{"--pty", "--config", table}, "table.txt, line 2: bad number '0x12G'"},
      {{"--pty", "--move", "N7:0 = ramp 0..100"},
       "--move 'N7:0 = ramp 0..100': a moving value needs a period"},
      {{"--pty", "--move", "N7:0 = ramp 0..1 / 1s", "--move", "T4:0 = timer / 0s"},
       "--move 'T4:0 = timer / 0s'"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = RunDf1sim(c.args);
    std::string args;
    for (const auto& a : c.args) args += a + " ";
    EXPECT_EQ(run.rc, 3) << args << run.err;
    // The message starts "df1sim: " exactly once; the prefix must never appear twice.
    EXPECT_EQ(run.err.rfind("df1sim: ", 0), 0u) << args << run.err;
    EXPECT_EQ(run.err.find("df1sim: df1sim"), std::string::npos) << args << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << args << run.err;
  }
  // A device that cannot be opened is no mistake in the arguments.
  const ProgramRun missing = RunDf1sim({"--device", "/nonexistent/tty"});
  // An unopenable device exits with 1, not 3, and reports the system's error text.
  EXPECT_EQ(missing.rc, 1);
  EXPECT_EQ(missing.err.rfind("df1sim: cannot open /nonexistent/tty: No such file", 0), 0u) << missing.err;
  // --help alone exits with 0.
  EXPECT_EQ(RunDf1sim({"--help"}).rc, 0);
  // Removes the table file and then its directory, which must be empty to go.
  std::remove(table.c_str());
  rmdir(dir);
}
