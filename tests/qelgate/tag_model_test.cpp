// Write checks, deadbands and write payloads: what a face accepts before
// anything reaches the line.
#include "tag_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "tag_json.h"
#include "value_cache.h"

namespace qelgate {
namespace {

TagInfo Tag(TagKind kind, bool writable = true, bool isSigned = true) {
  TagInfo tag;
  tag.controller = "press";
  tag.name = "t";
  tag.kind = kind;
  tag.writable = writable;
  tag.isSigned = isSigned;
  tag.stringLength = 5;
  return tag;
}

TEST(QelgateTags, WriteCheckAcceptsAndConvertsOrRefusesWithAReason) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    TagInfo tag;
    Value in;
    Value expected;  // monostate: refused
    const char* reason;
  } cases[] = {
      {Tag(TagKind::kWord), int32_t{-32768}, int32_t{-32768}, ""},
      {Tag(TagKind::kWord), 12.0, int32_t{12}, ""},
      {Tag(TagKind::kWord), int32_t{32768}, {}, "out of range"},
      {Tag(TagKind::kWord, true, false), int32_t{65535}, int32_t{65535}, ""},
      {Tag(TagKind::kWord, true, false), int32_t{-1}, {}, "out of range"},
      {Tag(TagKind::kWord), 1.5, {}, "whole number"},
      {Tag(TagKind::kWord), std::string("7"), {}, "whole number"},
      {Tag(TagKind::kWord), inf, {}, "finite"},
      {Tag(TagKind::kWord, false), int32_t{1}, {}, "not writable"},
      {Tag(TagKind::kBit), true, true, ""},
      {Tag(TagKind::kBit), int32_t{0}, false, ""},
      {Tag(TagKind::kBit), int32_t{2}, {}, "bit takes"},
      {Tag(TagKind::kFloat), int32_t{3}, 3.0, ""},
      {Tag(TagKind::kFloat), std::nan(""), {}, "finite"},
      {Tag(TagKind::kFloat), -inf, {}, "finite"},
      {Tag(TagKind::kFloat), 1e39, {}, "out of range"},
      {Tag(TagKind::kFloat), true, {}, "takes a number"},
      {Tag(TagKind::kString), std::string("ABCDE"), std::string("ABCDE"), ""},
      {Tag(TagKind::kString), std::string("ABCDEF"), {}, "at most 5"},
      {Tag(TagKind::kString), int32_t{5}, {}, "takes a string"},
  };
  for (const auto& c : cases) {
    Value out;
    const std::string why = CheckWriteValue(c.tag, c.in, out);
    SCOPED_TRACE(KindName(c.tag.kind) + std::string(" ") + ValueText(c.in));
    if (std::holds_alternative<std::monostate>(c.expected)) {
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    } else {
      EXPECT_EQ(why, "");
      EXPECT_EQ(out, c.expected);
    }
  }
}

TEST(QelgateTags, DeadbandNumbersMoveOutsideItOtherValuesOnAnyChange) {
  struct Case {
    Value before, after;
    double deadband;
    bool announce;
  } cases[] = {
      {int32_t{10}, int32_t{12}, 2, false},
      {int32_t{10}, int32_t{13}, 2, true},
      {int32_t{10}, int32_t{7}, 2, true},
      {int32_t{10}, int32_t{11}, 0, true},
      {int32_t{10}, int32_t{10}, 0, false},
      {1.0, 1.4, 0.5, false},
      {1.0, 1.6, 0.5, true},
      {1.0, std::nan(""), 0.5, true},
      {std::nan(""), std::nan(""), 0, false},
      {Value{}, int32_t{0}, 5, true},
      {true, false, 0, true},
      {std::string("A"), std::string("A"), 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OutsideDeadband(c.before, c.after, c.deadband), c.announce)
        << ValueText(c.before) << " -> " << ValueText(c.after) << " deadband " << c.deadband;
}

TEST(QelgateTags, WritePayloadJsonValuesObjectsAndBareText) {
  struct Case {
    TagKind kind;
    const char* payload;
    Value expected;  // monostate: refused
    const char* reason;
  } cases[] = {
      {TagKind::kWord, "12", int32_t{12}, ""},
      {TagKind::kWord, "-3", int32_t{-3}, ""},
      {TagKind::kFloat, "2.5", 2.5, ""},
      {TagKind::kFloat, "{\"value\": 2.5}", 2.5, ""},
      {TagKind::kBit, "true", true, ""},
      {TagKind::kString, "\"HELLO\"", std::string("HELLO"), ""},
      {TagKind::kString, "HELLO", std::string("HELLO"), ""},
      {TagKind::kFloat, "nan", {}, "finite"},
      {TagKind::kFloat, "-inf", {}, "finite"},
      {TagKind::kWord, "[1]", {}, "not array"},
      {TagKind::kWord, "null", {}, "not null"},
      {TagKind::kWord, "{\"v\": 1}", {}, "{\"value\""},
  };
  for (const auto& c : cases) {
    Value out;
    const std::string why = ParseWritePayload(c.payload, Tag(c.kind), out);
    SCOPED_TRACE(c.payload);
    if (std::holds_alternative<std::monostate>(c.expected)) {
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    } else {
      EXPECT_EQ(why, "");
      EXPECT_EQ(out, c.expected);
    }
  }
}

}  // namespace
}  // namespace qelgate

namespace qelgate {
namespace {

// A line that holds each write until the test plays the line thread.
class HeldLine : public WriteSink {
 public:
  void Submit(WriteRequest request) override {
    std::lock_guard lock(mutex);
    held.push_back(std::move(request));
  }
  std::mutex mutex;
  std::vector<WriteRequest> held;
};

// A bounded write reports "not sent" only when the line never took it: one
// the line took just as the wait ran out is waited for, and its answer told.
TEST(QelgateWrites, ABoundedWriteTakenLateIsNotReportedAsUnsent) {
  ValueCache cache({Tag(TagKind::kWord)}, {ControllerStatus{}}, {LineStats{}});
  HeldLine line;
  cache.AttachLine(0, &line);
  const auto held = [&] {
    std::lock_guard lock(line.mutex);
    return line.held.size();
  };

  // Never taken: not sent, and the line, coming to it later, must not send it.
  EXPECT_EQ(cache.Write(0, int32_t{5}, Millis(20)).code, WriteResult::Code::kTimedOut);
  ASSERT_EQ(held(), 1u);
  EXPECT_FALSE(TakeWrite(line.held[0]));

  // Taken by the line at once but answered only after the wait ran out
  // (300 ms against 200): the answer told is the controller's.
  std::thread lineThread([&] {
    while (held() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    WriteRequest& request = line.held[1];
    if (!TakeWrite(request)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    request.done(WriteResult::Ok());
  });
  const WriteResult result = cache.Write(0, int32_t{6}, Millis(200));
  lineThread.join();
  EXPECT_EQ(result.code, WriteResult::Code::kOk) << result.error;
  cache.AttachLine(0, nullptr);
}

}  // namespace
}  // namespace qelgate

namespace qelgate {
namespace {

// A controller's string in Latin-1 or code page 437 is not UTF-8: its JSON
// for MQTT and the page must not throw (an exception there ended the
// gateway), and UTF-8 text passes as it is.
TEST(QelgateTags, StringsThatAreNotUtf8StillMakeJson) {
  TagState state;
  state.quality = Quality::kGood;
  state.value = std::string("Caf\xE9 \xC3\xA9");
  std::string text;
  ASSERT_NO_THROW(text = JsonText(TagStateJson(state)));
  EXPECT_NE(text.find("\"Caf\xEF\xBF\xBD \xC3\xA9\""), std::string::npos) << text;
}

}  // namespace
}  // namespace qelgate
