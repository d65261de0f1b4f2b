// One DF1 attempt on a real pseudo-terminal: the test plays the controller on
// the master side, checks every byte the driver puts on the line, and answers
// with scripted bytes.
#include "df1/exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "df1/frame.h"
#include "serial/port.h"
#include "support/df1_frames.h"
#include "support/pty.h"

namespace qel::df1 {
namespace {

using test::Bytes;
using test::Cat;
using test::Frame;
using test::Pty;
using Clock = std::chrono::steady_clock;

// Reply puts the destination first and the source second, so a proper reply to the driver carries
// kLocal, then kController.
constexpr uint8_t kController = 1;
constexpr uint8_t kLocal = 8;
constexpr size_t kReadLength = 10;  // 6 header bytes and 4 data bytes
// The two-byte acknowledgement: the controller sends it after the request, and the driver is
// expected to send it after a reply it took in as a frame.
const Bytes kAckPair = {kDle, kAck};
const Bytes kData = {0x11, 0x22, 0x33, 0x44};

// Uses the steady clock, so wall-clock changes can't skew the timing checks.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A protected typed logical read of 4 bytes from the controller.
Bytes Request(uint16_t tns) { return test::RequestHeader(0xA2, 4, 7, 0x89, 0, 0, tns, kController, kLocal); }

// Builds the six-byte reply header (destination, source, 0x4F, status, transaction low byte then
// high byte) followed by the data; tns 0x1234 travels as 0x34 0x12.
Bytes Reply(uint16_t tns, uint8_t status, const Bytes& data, uint8_t dst = kLocal,
            uint8_t src = kController) {
  return Cat({{dst, src, 0x4F, status, static_cast<uint8_t>(tns), static_cast<uint8_t>(tns >> 8)}, data});
}

// Frame ends with its check bytes, so changing the last one breaks the check while the DLE ETX
// before it stays in place.
Bytes WithBadCheck(Bytes frame) {
  frame.back() ^= 0x5A;
  return frame;
}

// A connection on a fresh pty, the port opened as the driver opens it.
class Line {
 public:
  // Opens the pty's name through serial::OpenPort as the driver does, and uses the same timeout
  // units for the port's read timeout and the connection's reply timeout. Copying four bytes keeps
  // the terminating NUL, which IsCrcMode requires.
  Line(bool crc, int32_t timeoutUnits) {
    EXPECT_TRUE(pty_.ok());
    pty_.CloseSlave();
    name_ = pty_.portName();
    const serial::LineSettings settings{name_.c_str(), 9600, 8, 0, 0, 8};
    EXPECT_EQ(serial::OpenPort(settings, &conn_.port), serial::kPortOk);
    serial::SetReadTimeout(conn_.port, timeoutUnits);
    conn_.replyTimeout = timeoutUnits;
    conn_.localStation = kLocal;
    std::memcpy(conn_.checksumMode, crc ? "CRC" : "BCC", 4);
  }
  // Closes only a port the constructor managed to open.
  ~Line() {
    if (conn_.port != nullptr) serial::ClosePort(conn_.port);
  }

  ConnState& conn() { return conn_; }
  Pty& pty() { return pty_; }

 private:
  Pty pty_;
  std::string name_;
  // Value-initialised, so every field the constructor doesn't set starts at zero, including the
  // transaction the tests set afterwards.
  ConnState conn_{};
};

// The controller: waits for the request frame, then answers.
class Controller {
 public:
  // The thread reads exactly one request frame's length within 5000 ms and answers only if all of
  // it arrived; an empty answer leaves the line silent.
  Controller(Pty& pty, size_t requestFrameLength, Bytes answer)
      : thread_([this, &pty, requestFrameLength, answer] {
          request_ = pty.Read(requestFrameLength, 5000);
          if (request_.size() == requestFrameLength && !answer.empty()) pty.Write(answer);
        }) {}
  ~Controller() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Joins first, so request_ is read only after the thread has stopped writing it.
  const Bytes& request() {
    Join();
    return request_;
  }

 private:
  // Declared before thread_, so it is constructed before the thread that fills it starts.
  Bytes request_;
  std::thread thread_;
};

// One scripted path; transaction defaults to the 0x1234 that Cases uses for most replies.
struct Case {
  std::string what;
  Bytes answer;  // everything the controller sends after the request
  int result;
  bool acknowledged;   // the driver answers the reply with DLE ACK
  Bytes payload = {};  // expected in dest on success
  uint16_t transaction = 0x1234;
};

std::vector<Case> Cases(bool crc) {
  const uint16_t tns = 0x1234;
  const Bytes good = Frame(Reply(tns, 0, kData), crc);
  // On the less obvious cases: the damaged-start case replaces the frame's own leading DLE with
  // 0x00. TNS 0x0010 puts one DLE in the header and 0x1010 puts two, each doubled on the wire.
  // Statuses 1 to 8 give a communication failure and 9 and up a refusal, as ClassifyStatus is
  // tested below. The last two cases never reach DLE ETX; 700 DLE bytes decode as DLE DLE pairs to
  // 350 data bytes.
  std::vector<Case> cases = {
      {"acknowledged reply", Cat({kAckPair, good}), QEL_OK, true, kData},
      {"any other pair counts as the acknowledgement", Cat({{0x00, 0xFF}, good}), QEL_OK, true, kData},
      {"DLE ACK pair taken as the start: a damaged start is still found",
       Cat({kAckPair, {0x00, kStx}, Bytes(good.begin() + 2, good.end())}), QEL_OK, true, kData},
      {"DLE NAK", {kDle, kNak}, QEL_COMM_FAILURE, false},
      {"DLE ENQ", {kDle, kEnq}, QEL_COMM_FAILURE, false},
      {"silence", {}, QEL_COMM_FAILURE, false},
      {"acknowledgement, then silence", kAckPair, QEL_COMM_FAILURE, false},
      {"reply cut off before DLE ETX", Cat({kAckPair, Bytes(good.begin(), good.end() - 4)}), QEL_COMM_FAILURE,
       false},
      {"reply cut off in its check bytes", Cat({kAckPair, Bytes(good.begin(), good.end() - 1)}),
       QEL_COMM_FAILURE, false},
      {"TNS 0x0010 travels doubled", Cat({kAckPair, Frame(Reply(0x0010, 0, kData), crc)}), QEL_OK, true,
       kData, 0x0010},
      {"TNS 0x1010 travels doubled twice", Cat({kAckPair, Frame(Reply(0x1010, 0, kData), crc)}), QEL_OK, true,
       kData, 0x1010},
      {"doubled DLE in the payload, DLE DLE ETX is data",
       Cat({kAckPair, Frame(Reply(tns, 0, {0x10, 0x03, 0x10, 0x10}), crc)}),
       QEL_OK,
       true,
       {0x10, 0x03, 0x10, 0x10}},
      {"bad check: acknowledged, then refused", Cat({kAckPair, WithBadCheck(good)}), QEL_COMM_FAILURE, true},
      {"STS 0x10, remote error", Cat({kAckPair, Frame(Reply(tns, 0x10, {}), crc)}), QEL_REFUSED, true},
      {"STS 0x02, local link error", Cat({kAckPair, Frame(Reply(tns, 0x02, {}), crc)}), QEL_COMM_FAILURE,
       true},
      {"STS 0x01", Cat({kAckPair, Frame(Reply(tns, 0x01, {}), crc)}), QEL_COMM_FAILURE, true},
      {"STS 0x08", Cat({kAckPair, Frame(Reply(tns, 0x08, {}), crc)}), QEL_COMM_FAILURE, true},
      {"STS 0x09", Cat({kAckPair, Frame(Reply(tns, 0x09, {}), crc)}), QEL_REFUSED, true},
      {"STS 0xF0 with its extended status", Cat({kAckPair, Frame(Reply(tns, 0xF0, {0x07, 0x00, 0x00}), crc)}),
       QEL_REFUSED, true},
      {"stations not swapped, even with an error status",
       Cat({kAckPair, Frame(Reply(tns, 0x02, {}, kController, kLocal), crc)}), QEL_REFUSED, true},
      {"stations not swapped", Cat({kAckPair, Frame(Reply(tns, 0, kData, kLocal, kLocal), crc)}), QEL_REFUSED,
       true},
      {"stale TNS of the previous attempt", Cat({kAckPair, Frame(Reply(tns - 1, 0, kData), crc)}),
       QEL_REFUSED, true},
      {"well-formed reply shorter than asked", Cat({kAckPair, Frame(Reply(tns, 0, {0x11, 0x22}), crc)}),
       QEL_REFUSED, true},
      {"damaged reply shorter than asked", Cat({kAckPair, WithBadCheck(Frame(Reply(tns, 0, {0x11}), crc))}),
       QEL_COMM_FAILURE, true},
      {"well-formed reply longer than asked",
       Cat({kAckPair, Frame(Reply(tns, 0, Cat({kData, {0x55, 0x66}})), crc)}), QEL_REFUSED, true},
      {"reply under a header's length, good check", Cat({kAckPair, Frame({kLocal, kController, 0x4F}, crc)}),
       QEL_REFUSED, true},
      {"reply under a header's length, bad check",
       Cat({kAckPair, WithBadCheck(Frame({kLocal, kController, 0x4F}, crc))}), QEL_COMM_FAILURE, true},
      {"empty reply", Cat({kAckPair, Frame({}, crc)}), QEL_REFUSED, true},
      {"frame that does not end within the reply buffer", Cat({kAckPair, {kDle, kStx}, Bytes(400, 0x41)}),
       QEL_COMM_FAILURE, false},
      {"DLE DLE pairs that do not end within the reply buffer",
       Cat({kAckPair, {kDle, kStx}, Bytes(700, kDle)}), QEL_COMM_FAILURE, false},
  };
  return cases;
}

// Every path of one attempt, in both check modes: the result, what reaches
// the destination, the request frame exactly, and whether the reply was
// acknowledged.
TEST(Exchange, PathsOfOneAttempt) {
  // Each case gets a fresh pty, so bytes left by one case can't reach the next. dest holds the
  // four data bytes of kReadLength and is prefilled with 0xEE, so any write on a failing path
  // shows.
  for (bool crc : {false, true}) {
    for (const Case& c : Cases(crc)) {
      SCOPED_TRACE(testing::Message() << (crc ? "CRC: " : "BCC: ") << c.what);
      Line line(crc, 100);
      line.conn().transaction = c.transaction;
      const Bytes request = Request(c.transaction);
      const Bytes requestFrame = Frame(request, crc);
      Controller controller(line.pty(), requestFrame.size(), c.answer);

      uint8_t dest[kReadLength - 6];
      std::memset(dest, 0xEE, sizeof dest);
      const int result = RunExchange(&line.conn(), request.data(), request.size(), dest, kReadLength);

      EXPECT_EQ(result, c.result);
      // request() joins the controller thread, so it has finished reading the master before the
      // next line reads the driver's acknowledgement from it.
      EXPECT_EQ(controller.request(), requestFrame);
      const Bytes after = line.pty().ReadUntilQuiet(150);
      EXPECT_EQ(after, c.acknowledged ? kAckPair : Bytes{});
      // On success dest must hold the payload; on any other result it must still be all 0xEE.
      const Bytes expectedDest = c.result == QEL_OK ? c.payload : Bytes(sizeof dest, 0xEE);
      EXPECT_EQ(Bytes(dest, dest + sizeof dest), expectedDest);
    }
  }
}

// The controller keeps sending bytes that are neither a start pair nor an
// end: the attempt gives up long before the read time-out would end it.
TEST(Exchange, EndlessNoiseEndsTheAttempt) {
  struct NoiseCase {
    const char* what;
    Bytes lead;  // after the acknowledgement
    uint8_t noise;
  };
  // Both cases send 16 noise bytes every 2 ms for up to 20 s after the acknowledgement. One never
  // sends a start pair; the other sends DLE STX and then never an end.
  for (const NoiseCase& n : {NoiseCase{"no start pair", {}, 0x41}, NoiseCase{"no end", {kDle, kStx}, 0x41}}) {
    SCOPED_TRACE(n.what);
    // 500 units is the 5 s the comment gives, so finishing under 4500 ms shows the attempt stopped
    // before the read time-out could end it.
    Line line(false, 500);  // 5 s
    line.conn().transaction = 7;
    const Bytes request = Request(7);
    const size_t frameLength = Frame(request, false).size();
    std::atomic<bool> stop{false};
    std::thread noise([&] {
      // If the request frame never arrives whole, the thread sends nothing and returns.
      if (line.pty().Read(frameLength, 5000).size() != frameLength) return;
      line.pty().Write(Cat({kAckPair, n.lead}));
      const Bytes chunk(16, n.noise);
      const auto end = Clock::now() + std::chrono::seconds(20);
      while (!stop && Clock::now() < end) {
        line.pty().Write(chunk);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    uint8_t dest[4];
    const auto start = Clock::now();
    const int result = RunExchange(&line.conn(), request.data(), request.size(), dest, kReadLength);
    const int64_t elapsed = MsSince(start);
    // The noise thread writes until stop is set, so it is stopped only after the timing is taken.
    // It is joined before line goes out of scope, since the thread uses it.
    stop = true;
    noise.join();
    EXPECT_EQ(result, QEL_COMM_FAILURE);
    EXPECT_LT(elapsed, 4500) << "the attempt waited for the noise to stop";
  }
}

// A write's reply (L = 6) carries no payload: nothing is copied.
TEST(Exchange, WriteReplyCopiesNothing) {
  for (bool crc : {false, true}) {
    SCOPED_TRACE(crc ? "CRC" : "BCC");
    Line line(crc, 100);
    line.conn().transaction = 0x0102;
    // Bytes 4 and 5, 0x02 0x01, are the transaction 0x0102 low byte first, in the place Reply puts
    // it.
    Bytes request = {kController, kLocal, 0x0F, 0x00, 0x02, 0x01, 0xAA,
                     0x02,        0x07,   0x89, 0x00, 0x00, 0x34, 0x12};
    const Bytes requestFrame = Frame(request, crc);
    Controller controller(line.pty(), requestFrame.size(), Cat({kAckPair, Frame(Reply(0x0102, 0, {}), crc)}));
    uint8_t dest[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // An expected length of 6 is a bare header with no data, so dest must stay 0xEE.
    EXPECT_EQ(RunExchange(&line.conn(), request.data(), request.size(), dest, 6), QEL_OK);
    EXPECT_EQ(controller.request(), requestFrame);
    EXPECT_EQ(line.pty().ReadUntilQuiet(150), kAckPair);
    EXPECT_EQ(Bytes(dest, dest + 4), Bytes(4, 0xEE));
  }
}

// ReceiveFrame leaves the reply laid out as CheckReply reads it: the message,
// DLE, ETX, then the check bytes.
TEST(Exchange, ReceivedReplyLayout) {
  for (bool crc : {false, true}) {
    SCOPED_TRACE(crc ? "CRC" : "BCC");
    Line line(crc, 100);
    const Bytes message = Reply(0x0010, 0, {0x10, 0x20});
    const Bytes frame = Frame(message, crc);
    // The acknowledgement and reply are queued before ReceiveFrame runs. TNS 0x0010 and data byte
    // 0x10 put DLE bytes in the message, so this also checks that doubled bytes are undone.
    ASSERT_TRUE(line.pty().Write(Cat({kAckPair, frame})));
    uint8_t reply[kReplyBufferSize];
    size_t k = 0;
    // k comes back as the decoded message length, and DLE, ETX and the check bytes are stored
    // right after the message.
    ASSERT_EQ(ReceiveFrame(&line.conn(), reply, &k), QEL_OK);
    ASSERT_EQ(k, message.size());
    EXPECT_EQ(Bytes(reply, reply + k), message);
    EXPECT_EQ(reply[k], kDle);
    EXPECT_EQ(reply[k + 1], kEtx);
    const size_t checkBytes = crc ? 2 : 1;
    EXPECT_EQ(Bytes(reply + k + 2, reply + k + 2 + checkBytes), Bytes(frame.end() - checkBytes, frame.end()));
    // ReceiveFrame itself sends the acknowledgement for the received frame.
    EXPECT_EQ(line.pty().ReadUntilQuiet(150), kAckPair);
  }
}

// Stale bytes in the line's input are thrown away before a request goes out.
TEST(Exchange, StaleInputIsPurgedBeforeTheRequest) {
  Line line(false, 100);
  line.conn().transaction = 3;
  // The stale reply carries the same transaction 3 as the real one, so only purging the input, not
  // a transaction check, can keep its 9s out of dest.
  ASSERT_TRUE(line.pty().Write(Cat({kAckPair, Frame(Reply(3, 0, {9, 9, 9, 9}), false)})));
  // Waits up to 3000 ms for the stale bytes to be readable on the port's descriptor, taken here as
  // the port handle's value minus one, so the purge has something to throw away.
  ASSERT_TRUE(
      test::WaitForInput(static_cast<int>(reinterpret_cast<uintptr_t>(line.conn().port)) - 1, 2, 3000));
  const Bytes request = Request(3);
  Controller controller(line.pty(), Frame(request, false).size(),
                        Cat({kAckPair, Frame(Reply(3, 0, kData), false)}));
  uint8_t dest[4] = {};
  EXPECT_EQ(RunExchange(&line.conn(), request.data(), request.size(), dest, kReadLength), QEL_OK);
  EXPECT_EQ(Bytes(dest, dest + 4), kData);
}

TEST(Exchange, WithoutAPortEveryAttemptFailsAtTheWrite) {
  // Zero-initialised, so there is no port; the mode is set so that only the missing port can make
  // the calls fail.
  ConnState conn{};
  std::memcpy(conn.checksumMode, "BCC", 4);
  const Bytes request = Request(0);
  uint8_t dest[4] = {};
  // Sending fails, and so does a whole attempt, with or without a ConnState; the acknowledgement
  // can't be sent either.
  EXPECT_EQ(SendFrame(&conn, request.data(), request.size()), QEL_COMM_FAILURE);
  EXPECT_EQ(RunExchange(&conn, request.data(), request.size(), dest, kReadLength), QEL_COMM_FAILURE);
  EXPECT_EQ(RunExchange(nullptr, request.data(), request.size(), dest, kReadLength), QEL_COMM_FAILURE);
  EXPECT_FALSE(SendAck(&conn));
}

TEST(Exchange, RequestsLongerThanTheFrameBufferAllowsAreNotSent) {
  Line line(true, 100);
  // One byte over kMaxRequestSize is refused before anything is written.
  const Bytes request(kMaxRequestSize + 1, kDle);
  EXPECT_EQ(SendFrame(&line.conn(), request.data(), request.size()), QEL_COMM_FAILURE);
  EXPECT_EQ(line.pty().ReadUntilQuiet(100), Bytes{});
  // The longest one, every byte doubled, goes out whole.
  const Bytes longest(kMaxRequestSize, kDle);
  // All-DLE bytes double to 2 × kMaxRequestSize; DLE STX, DLE ETX and two CRC bytes add the 6. The
  // reader drains the master while SendFrame writes.
  std::thread reader(
      [&] { EXPECT_EQ(line.pty().Read(2 * kMaxRequestSize + 6, 5000), Frame(longest, true)); });
  EXPECT_EQ(SendFrame(&line.conn(), longest.data(), longest.size()), QEL_OK);
  reader.join();
}

TEST(ClassifyStatus, LocalLinkErrorsAreCommunicationFailures) {
  // Status 0 is the success case and is left out; 8 is the last status classed as a communication
  // failure.
  for (int status = 1; status <= 255; ++status) {
    SCOPED_TRACE(status);
    EXPECT_EQ(ClassifyStatus(static_cast<uint8_t>(status)), status <= 8 ? QEL_COMM_FAILURE : QEL_REFUSED);
  }
}

// CheckReply on a buffer as ReceiveFrame leaves it, the rest of the buffer
// holding a previous reply's bytes, with a check that would pass at the
// positions the expected length gives.
class ReplyBuffer {
 public:
  // Lays the buffer out as ReceiveFrame would: the message, DLE ETX, then the check bytes (CRC low
  // byte first), with the rest 0xCC. A bad check flips the low bit of each check byte.
  ReplyBuffer(const Bytes& message, bool crc, bool goodCheck) : crc_(crc) {
    std::memset(buffer_, 0xCC, sizeof buffer_);
    const size_t k = message.size();
    std::copy(message.begin(), message.end(), buffer_);
    buffer_[k] = kDle;
    buffer_[k + 1] = kEtx;
    if (crc) {
      const uint16_t value = static_cast<uint16_t>(ComputeCrc(message.data(), k) ^ (goodCheck ? 0 : 0x0101));
      buffer_[k + 2] = static_cast<uint8_t>(value);
      buffer_[k + 3] = static_cast<uint8_t>(value >> 8);
    } else {
      buffer_[k + 2] = static_cast<uint8_t>(ComputeBcc(message.data(), k) ^ (goodCheck ? 0 : 1));
    }
  }
  // Puts check bytes at length + 2 (and + 3) that pass over the buffer's
  // first length bytes, as a previous reply of that length could have left.
  void PlantStaleReplyOfLength(size_t length) {
    // For a 6-byte message and length 10, the check covers the message, DLE, ETX and two 0xCC
    // bytes. It lands at 12 (and 13), where a 10-byte message's check would sit.
    if (crc_) {
      const uint16_t value = ComputeCrc(buffer_, length);
      buffer_[length + 2] = static_cast<uint8_t>(value);
      buffer_[length + 3] = static_cast<uint8_t>(value >> 8);
    } else {
      buffer_[length + 2] = ComputeBcc(buffer_, length);
    }
  }
  const uint8_t* data() const { return buffer_; }

 private:
  bool crc_;
  uint8_t buffer_[kReplyBufferSize];
};

TEST(CheckReply, JudgesInOrderAndCopiesOnlyAGoodReplyOfTheExpectedLength) {
  struct CheckCase {
    const char* what;
    Bytes message;
    bool goodCheck;
    size_t expectedLength;
    int result;
    bool plantStale = false;
  };
  const uint16_t tns = 0x4321;
  // The results pin an order. Swapped stations are refused even with a local-error status, so
  // stations come before status. A wrong TNS is refused even with a bad check, so TNS comes before
  // the check. A damaged short or long reply is a communication failure while a good one is
  // refused, so the check comes before the length.
  const CheckCase cases[] = {
      {"good reply", Reply(tns, 0, kData), true, 10, QEL_OK},
      {"bad check", Reply(tns, 0, kData), false, 10, QEL_COMM_FAILURE},
      {"write reply", Reply(tns, 0, {}), true, 6, QEL_OK},
      {"short reply over stale bytes that would pass at L", Reply(tns, 0, {}), true, 10, QEL_REFUSED, true},
      {"damaged short reply over stale bytes", Reply(tns, 0, {}), false, 10, QEL_COMM_FAILURE, true},
      {"longer reply, good", Reply(tns, 0, Cat({kData, {1, 2}})), true, 10, QEL_REFUSED},
      {"longer reply, damaged", Reply(tns, 0, Cat({kData, {1, 2}})), false, 10, QEL_COMM_FAILURE},
      {"error status on a short reply keeps its code", Reply(tns, 0x10, {}), true, 10, QEL_REFUSED},
      {"local error status on a short reply", Reply(tns, 0x03, {}), false, 10, QEL_COMM_FAILURE},
      {"status before TNS", Reply(tns + 1, 0x10, {}), true, 10, QEL_REFUSED},
      {"stations before status", Reply(tns, 0x03, {}, kController, kLocal), true, 10, QEL_REFUSED},
      {"TNS before check", Reply(tns + 1, 0, kData), false, 10, QEL_REFUSED},
      // Under 6 bytes the header is not read: the DLE at position k would
      // otherwise pass for a status byte.
      {"3 bytes, good check", {kLocal, kController, 0x4F}, true, 10, QEL_REFUSED},
      {"3 bytes, bad check", {kLocal, kController, 0x4F}, false, 10, QEL_COMM_FAILURE},
      {"5 bytes, bad check", {kLocal, kController, 0x4F, 0x00, 0x21}, false, 10, QEL_COMM_FAILURE},
      {"nothing, good check", {}, true, 10, QEL_REFUSED},
      {"expected length under a header", {kLocal, kController, 0x4F, 0x00}, true, 4, QEL_REFUSED},
  };
  for (bool crc : {false, true}) {
    ConnState conn{};
    conn.transaction = tns;
    std::memcpy(conn.checksumMode, crc ? "CRC" : "BCC", 4);
    const Bytes request = Request(tns);
    for (const CheckCase& c : cases) {
      SCOPED_TRACE(testing::Message() << (crc ? "CRC: " : "BCC: ") << c.what);
      ReplyBuffer reply(c.message, crc, c.goodCheck);
      if (c.plantStale) reply.PlantStaleReplyOfLength(c.expectedLength);
      uint8_t dest[8];
      std::memset(dest, 0xEE, sizeof dest);
      // The message size is passed as the received length and c.expectedLength as the length asked
      // for.
      EXPECT_EQ(CheckReply(&conn, reply.data(), c.message.size(), request.data(), dest, c.expectedLength),
                c.result);
      Bytes expected(sizeof dest, 0xEE);
      // On success the bytes after the six-byte header land at the start of dest; the rest stays
      // 0xEE.
      if (c.result == QEL_OK) {
        std::copy(c.message.begin() + 6, c.message.end(), expected.begin());
      }
      EXPECT_EQ(Bytes(dest, dest + sizeof dest), expected);
    }
  }
}

// A message length whose check bytes would lie past the buffer is refused
// without reading there.
TEST(CheckReply, LengthBeyondTheBufferIsACommunicationFailure) {
  ConnState conn{};
  std::memcpy(conn.checksumMode, "CRC", 4);
  uint8_t reply[kReplyBufferSize] = {};
  const Bytes request = Request(0);
  uint8_t dest[300];
  // With kReplyBufferSize - 3 in CRC mode the second check byte would sit at index
  // kReplyBufferSize. With kReplyBufferSize - 2 in BCC mode the single check byte would sit there
  // too.
  EXPECT_EQ(CheckReply(&conn, reply, kReplyBufferSize - 3, request.data(), dest, kReplyBufferSize - 3),
            QEL_COMM_FAILURE);
  std::memcpy(conn.checksumMode, "BCC", 4);
  EXPECT_EQ(CheckReply(&conn, reply, kReplyBufferSize - 2, request.data(), dest, kReplyBufferSize - 2),
            QEL_COMM_FAILURE);
}

}  // namespace
}  // namespace qel::df1
