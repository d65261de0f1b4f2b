/*
 * Holds every tag's latest state, together with controller and line statistics, behind mutex_.
 * Changes are relayed to listeners under listenersMutex_, and only after mutex_ is released. Line
 * threads report with PutGood, PutQuality, PutController and PutLine, while faces read copies and
 * hand in writes. A write is checked, then passed to the WriteSink its line attached. Write wraps
 * that asynchronous path in a promise and shares a WriteClaim with the line, so a write abandoned
 * on time-out is never sent.
 */
#include "value_cache.h"

#include <future>

namespace qelgate {

const char* WriteCodeName(WriteResult::Code code) {
  switch (code) {
    case WriteResult::Code::kOk:
      return "ok";
    case WriteResult::Code::kRejected:
      return "rejected";
    case WriteResult::Code::kRefused:
      return "refused";
    case WriteResult::Code::kFailed:
      return "failed";
    case WriteResult::Code::kTimedOut:
      return "timed out";
  }
  return "?";
}

// The initialisers rely on declaration order. tags_ and lines_ are declared before slots_ and
// sinks_, so they are filled before their sizes are read.
ValueCache::ValueCache(std::vector<TagInfo> tags, std::vector<ControllerStatus> controllers,
                       std::vector<LineStats> lines)
    : tags_(std::move(tags)),
      slots_(tags_.size()),
      controllers_(std::move(controllers)),
      lines_(std::move(lines)),
      sinks_(lines_.size(), nullptr) {}

// A linear scan over all tags. Names are only unique within a controller, so both names must
// match.
std::optional<TagId> ValueCache::Find(const std::string& controller, const std::string& tag) const {
  for (const auto& info : tags_)
    if (info.controller == controller && info.name == tag) return info.id;
  return std::nullopt;
}

std::vector<TagId> ValueCache::TagsOf(size_t controllerIndex) const {
  std::vector<TagId> ids;
  for (const auto& info : tags_)
    if (info.controllerIndex == controllerIndex) ids.push_back(info.id);
  return ids;
}

TagState ValueCache::State(TagId id) const {
  std::lock_guard lock(mutex_);
  // at() throws std::out_of_range for an unknown id.
  return slots_.at(id).state;
}

std::vector<TagState> ValueCache::Snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<TagState> states;
  states.reserve(slots_.size());
  for (const auto& slot : slots_) states.push_back(slot.state);
  return states;
}

ControllerStatus ValueCache::Controller(size_t index) const {
  std::lock_guard lock(mutex_);
  return controllers_.at(index);
}

std::vector<ControllerStatus> ValueCache::Controllers() const {
  std::lock_guard lock(mutex_);
  return controllers_;
}

LineStats ValueCache::Line(size_t index) const {
  std::lock_guard lock(mutex_);
  return lines_.at(index);
}

std::vector<LineStats> ValueCache::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

int ValueCache::SubscribeTags(TagListener listener) {
  std::lock_guard lock(listenersMutex_);
  tagListeners_[nextListener_] = std::move(listener);
  // Tag and controller listeners share one counter, so Unsubscribe can erase an id from both maps
  // without knowing its kind.
  return nextListener_++;
}

int ValueCache::SubscribeControllers(ControllerListener listener) {
  std::lock_guard lock(listenersMutex_);
  controllerListeners_[nextListener_] = std::move(listener);
  return nextListener_++;
}

void ValueCache::Unsubscribe(int id) {
  std::lock_guard lock(listenersMutex_);
  tagListeners_.erase(id);
  controllerListeners_.erase(id);
}

// Listeners run one at a time under listenersMutex_. A listener that called Subscribe or
// Unsubscribe would try to lock that std::mutex again while holding it.
void ValueCache::Announce(const TagInfo& info, const TagState& state) {
  std::lock_guard lock(listenersMutex_);
  for (auto& [id, listener] : tagListeners_) listener(info, state);
}

void ValueCache::PutGood(TagId id, Value value, SysTime readTime) {
  const TagInfo& info = tags_.at(id);
  TagState copy;
  {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[id];
    const bool qualityChanged = slot.state.quality != Quality::kGood;
    // Compares with the last announced value, not the last read, so slow drift adds up. With a
    // deadband of 2, reads of 100 (announced), 101, 102 and 103 lead to an announcement at 103.
    const bool moved = OutsideDeadband(slot.announced, value, info.deadband);
    slot.state.value = std::move(value);
    slot.state.quality = Quality::kGood;
    slot.state.error.clear();
    slot.state.readTime = readTime;
    slot.state.lastGood = readTime;
    // The value, read time and lastGood are stored even when nothing is announced. A return to
    // good quality is always announced.
    if (!qualityChanged && !moved) return;
    slot.announced = slot.state.value;
    ++slot.state.changes;
    copy = slot.state;
  }
  Announce(info, copy);
}

void ValueCache::PutQuality(TagId id, Quality quality, const std::string& error, SysTime readTime) {
  const TagInfo& info = tags_.at(id);
  TagState copy;
  {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[id];
    // A zero readTime means the tag was never read. The first failed read is then announced even
    // though the quality starts as kBad.
    const bool first = slot.state.readTime == SysTime{};
    const bool changed = slot.state.quality != quality || first;
    slot.state.quality = quality;
    slot.state.error = error;
    slot.state.readTime = readTime;
    // The value is kept, so faces still see the last good value with the new quality.
    if (!changed) return;
    ++slot.state.changes;
    copy = slot.state;
  }
  Announce(info, copy);
}

void ValueCache::PutController(size_t index, const ControllerStatus& status, bool announce) {
  {
    std::lock_guard lock(mutex_);
    ControllerStatus& old = controllers_.at(index);
    // A change of demotion or last error forces an announcement. The counters are replaced either
    // way.
    if (old.demoted != status.demoted || old.lastError != status.lastError) announce = true;
    old = status;
  }
  if (!announce) return;
  std::lock_guard lock(listenersMutex_);
  for (auto& [id, listener] : controllerListeners_) listener(status);
}

void ValueCache::PutLine(size_t index, const LineStats& stats) {
  std::lock_guard lock(mutex_);
  lines_.at(index) = stats;
}

void ValueCache::AttachLine(size_t lineIndex, WriteSink* sink) {
  std::lock_guard lock(mutex_);
  sinks_.at(lineIndex) = sink;
}

bool TakeWrite(WriteRequest& request) {
  WriteClaim queued = WriteClaim::kQueued;
  // A null claim (WriteAsync) is always taken. Otherwise only kQueued can become kTaken, so this
  // fails once Write has marked the request kAbandoned.
  return !request.claim || request.claim->compare_exchange_strong(queued, WriteClaim::kTaken);
}

void ValueCache::Submit(TagId id, const Value& value, std::function<void(const WriteResult&)> done,
                        std::shared_ptr<std::atomic<WriteClaim>> claim) {
  // Each early return answers done once, and nothing reaches the line.
  if (id >= tags_.size()) return done({WriteResult::Code::kRejected, "no such tag"});
  const TagInfo& info = tags_[id];
  Value checked;
  if (std::string why = CheckWriteValue(info, value, checked); !why.empty())
    return done({WriteResult::Code::kRejected, why});
  WriteSink* sink;
  {
    std::lock_guard lock(mutex_);
    // Read under mutex_ because AttachLine may swap the sink from another thread.
    sink = sinks_.at(info.lineIndex);
  }
  if (sink == nullptr) return done({WriteResult::Code::kFailed, "line " + info.line + " is not running"});
  WriteRequest request;
  request.tag = id;
  request.value = std::move(checked);
  request.done = std::move(done);
  request.claim = std::move(claim);
  sink->Submit(std::move(request));
}

WriteResult ValueCache::Write(TagId id, const Value& value, Millis maxWait) {
  // The promise outlives this call when the wait ends first: the line thread
  // may still answer into it.
  auto promise = std::make_shared<std::promise<WriteResult>>();
  auto future = promise->get_future();
  auto claim = std::make_shared<std::atomic<WriteClaim>>(WriteClaim::kQueued);
  // The callback holds its own shared_ptr, so the line thread can still set the promise after
  // Write has returned.
  Submit(
      id, value, [promise](const WriteResult& result) { promise->set_value(result); }, claim);
  if (future.wait_for(maxWait) == std::future_status::ready) return future.get();
  WriteClaim queued = WriteClaim::kQueued;
  // Succeeds only while the write is still queued. After that, TakeWrite on the line refuses it,
  // so it is never sent. Failure means the line has already taken it.
  if (claim->compare_exchange_strong(queued, WriteClaim::kAbandoned))
    return {WriteResult::Code::kTimedOut,
            "the line did not carry out the write within " + std::to_string(maxWait.count()) + " ms"};
  // The line took it just now: it is on its way, and its answer is near.
  if (future.wait_for(maxWait) == std::future_status::ready) return future.get();
  // The total wait is up to twice maxWait. With maxWait at 1000 ms, the message says 2000 ms.
  return {WriteResult::Code::kFailed, "the write was sent but its answer did not come within " +
                                          std::to_string(2 * maxWait.count()) +
                                          " ms; the value may have landed"};
}

// For example, a reply time-out of 500 ms gives 500 × 5 × 4 + 2000 = 12000 ms.
Millis ValueCache::WriteWaitBound(Millis replyTimeout) {
  // A silent controller costs 5 attempts of one time-out each per
  // transaction: the one in progress, the write, the read-back; plus room
  // for queued writes.
  return replyTimeout * 5 * 4 + Millis(2000);
}

}  // namespace qelgate
