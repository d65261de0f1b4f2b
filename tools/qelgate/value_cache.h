// The value cache: the one place where the line threads put what they read
// and where every face (MQTT now; Modbus TCP and the web page later) reads
// tag values, qualities, controller and line statistics, and hands in writes.
//
// Threads. Every member may be called from any thread. Listeners run on the
// thread that made the change (a line thread, or the caller of Write for a
// write refused before it reached a line); they must not block: queue or
// publish and return. A listener must not call Subscribe or Unsubscribe.
//
// Writes. WriteAsync checks the value (CheckWriteValue) and, when it is
// acceptable, queues it for the tag's line thread, which carries it out
// after at most the transaction in progress and before any poll, and then
// reads the tag back. `done` is called exactly once: at once for a refused
// value or a controller that is down (nothing is sent), else from the line
// thread with the controller's answer. Write is the same with a bounded
// wait; a write still queued when the wait ends is dropped, never sent later,
// and one the line has taken by then is waited for once more as long.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tag_model.h"

namespace qelgate {

struct WriteResult {
  enum class Code {
    kOk,
    kRejected,  // refused by the gateway (not writable, wrong type, out of range): nothing sent
    kRefused,   // the controller refused it
    kFailed,    // no valid answer, or the line or controller is down: may or may not have landed
    kTimedOut,  // the bounded wait ended before the line thread took it: not sent
  };
  Code code = Code::kFailed;
  std::string error;  // "" when ok
  bool ok() const { return code == Code::kOk; }
  static WriteResult Ok() { return {Code::kOk, ""}; }
};
const char* WriteCodeName(WriteResult::Code code);

struct ControllerStatus {
  std::string name;
  std::string line;
  int station = 0;
  bool demoted = false;
  uint64_t transactions = 0;  // polls and writes sent to this controller
  uint64_t failures = 0;      // transactions without a valid answer
  uint64_t refusals = 0;      // transactions the controller refused
  int failuresInRow = 0;
  std::string lastError;
};

struct RateGroupStats {
  Millis every{0};
  std::string controller;
  size_t tags = 0;
  size_t reads = 0;           // transactions in one round, as planned
  double planWireMs = 0;      // the plan's bytes on the wire for one round at the line's speed: the bound
  double planEstimateMs = 0;  // the planner's estimate (wire time and a turnaround per transaction)
  double lastRoundMs = 0;     // measured, last complete round
  double averageRoundMs = 0;  // measured, exponential average
  uint64_t rounds = 0;
  uint64_t lateRounds = 0;  // rounds started more than `every` after they were due
};

struct LineStats {
  std::string name;
  std::string port;
  bool open = false;
  uint64_t transactions = 0;
  uint64_t failures = 0;
  uint64_t retries = 0;  // extra reads after a refused block was split
  uint64_t writes = 0;
  double efficiency = 0;  // wire-time bound / measured round time, over all groups (0: not yet known)
  std::vector<RateGroupStats> groups;
};

// Who has a write with a bounded wait: still the queue, the line (it is on
// its way to the controller), or nobody (its submitter stopped waiting
// before the line took it, and it is never sent).
enum class WriteClaim { kQueued, kTaken, kAbandoned };

// Hands writes to a line thread (implemented by the line thread).
struct WriteRequest {
  TagId tag = 0;
  Value value;
  std::function<void(const WriteResult&)> done;
  std::shared_ptr<std::atomic<WriteClaim>> claim;  // null: nobody gives it up
};
// For the line thread, right before it sends the write: false when the
// submitter gave it up (it must not be sent).
bool TakeWrite(WriteRequest& request);
class WriteSink {
 public:
  virtual ~WriteSink() = default;
  // Takes the request, or answers it at once (line or controller down).
  virtual void Submit(WriteRequest request) = 0;
};

class ValueCache {
 public:
  explicit ValueCache(std::vector<TagInfo> tags, std::vector<ControllerStatus> controllers,
                      std::vector<LineStats> lines);

  // ---- descriptions (fixed after construction) ----
  const std::vector<TagInfo>& tags() const { return tags_; }
  const TagInfo& tag(TagId id) const { return tags_.at(id); }
  std::optional<TagId> Find(const std::string& controller, const std::string& tag) const;
  // Tag ids of one controller, in configuration order.
  std::vector<TagId> TagsOf(size_t controllerIndex) const;

  // ---- live state ----
  TagState State(TagId id) const;
  std::vector<TagState> Snapshot() const;  // indexed by TagId
  ControllerStatus Controller(size_t index) const;
  std::vector<ControllerStatus> Controllers() const;
  LineStats Line(size_t index) const;
  std::vector<LineStats> Lines() const;

  // ---- notification ----
  // Called when a tag's value or quality changed enough to announce (numbers
  // outside their deadband), with the new state.
  using TagListener = std::function<void(const TagInfo&, const TagState&)>;
  // Called when a controller's state (ok/demoted) or last error changed.
  using ControllerListener = std::function<void(const ControllerStatus&)>;
  int SubscribeTags(TagListener listener);
  int SubscribeControllers(ControllerListener listener);
  void Unsubscribe(int id);

  // ---- writes (faces) ----
  void WriteAsync(TagId id, const Value& value, std::function<void(const WriteResult&)> done) {
    Submit(id, value, std::move(done), nullptr);
  }
  WriteResult Write(TagId id, const Value& value, Millis maxWait);
  // The longest Write should wait for a line to carry out a write, given its
  // reply time-out: the transaction in progress, the write, the read-back.
  static Millis WriteWaitBound(Millis replyTimeout);

  // ---- the line side ----
  void AttachLine(size_t lineIndex, WriteSink* sink);  // nullptr detaches
  // A read's outcome. A good value is kept always; listeners hear of it when
  // it moved outside the deadband or the quality changed.
  void PutGood(TagId id, Value value, SysTime readTime);
  // A failed or refused read: the value is kept, the quality changes.
  void PutQuality(TagId id, Quality quality, const std::string& error, SysTime readTime);
  // Replaces a controller's or line's statistics. Listeners hear of a
  // controller when its state or last error changed, or when `announce`.
  void PutController(size_t index, const ControllerStatus& status, bool announce = false);
  void PutLine(size_t index, const LineStats& stats);

 private:
  struct Slot {
    TagState state;
    Value announced;  // value of the last announcement
  };
  void Announce(const TagInfo& info, const TagState& state);
  void Submit(TagId id, const Value& value, std::function<void(const WriteResult&)> done,
              std::shared_ptr<std::atomic<WriteClaim>> claim);

  const std::vector<TagInfo> tags_;
  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
  std::vector<ControllerStatus> controllers_;
  std::vector<LineStats> lines_;
  std::vector<WriteSink*> sinks_;

  std::mutex listenersMutex_;
  int nextListener_ = 1;
  std::map<int, TagListener> tagListeners_;
  std::map<int, ControllerListener> controllerListeners_;
};

}  // namespace qelgate
