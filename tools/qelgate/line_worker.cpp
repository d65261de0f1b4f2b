/*
 * Polls one serial line on its own thread. The constructor takes this line's controllers from the
 * value cache. Plan groups each controller's tags by poll rate and gives each group a plan and a
 * PollRunner whose transfers go through PollTransfer. Run opens the port, runs the round of the
 * group due soonest, stores its readings and reschedules it. Writes queued by Submit are sent
 * between transfers, and mutex_ guards the queue and the stop_, open_ and demoted_ flags that
 * other threads read. A controller that stops answering is demoted to one probe transfer every
 * demotedEvery.
 */
#include "line_worker.h"

#include <cstdio>
#include <cstring>

#include "log.h"

namespace qelgate {
namespace {

std::string ResultText(int32_t result) {
  switch (result) {
    case QEL_OK:
      return "ok";
    case QEL_REFUSED:
      return "refused (result 1)";
    case QEL_COMM_FAILURE:
      return "no valid answer (result 2)";
    default:
      return "result " + std::to_string(result);
  }
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

// Controllers are matched to this line by name. cacheIndex is the controller's position in the
// cache. demoted_ mirrors each controller's demotion for Submit, which reads it under mutex_.
LineWorker::LineWorker(const LineConfig& config, size_t lineIndex, ValueCache& cache,
                       const kit::Driver& driver)
    : config_(config), lineIndex_(lineIndex), cache_(cache), driver_(driver) {
  stats_ = cache_.Line(lineIndex_);
  const auto all = cache_.Controllers();
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].line == config_.name) {
      ControllerRun run;
      run.cacheIndex = i;
      run.status = all[i];
      controllers_.push_back(run);
    }
  demoted_.assign(controllers_.size(), false);
}

LineWorker::~LineWorker() { Stop(); }

// There is one group per distinct rate of each controller, in ascending order: tags at 250 ms, 1 s
// and 250 ms give a 250 ms group, then a 1 s group. stats_.groups is filled in step with groups_,
// so RunGroup finds a group's statistics by its position. The runner's callback captures the
// controller's index.
void LineWorker::Plan() {
  groups_.clear();
  stats_.groups.clear();
  model_ = LineModelFor(config_);
  const hostkit::BlockCheck check = hostkit::DriverBlockCheck(driver_);
  for (size_t c = 0; c < controllers_.size(); ++c) {
    std::vector<Millis> rates;
    const auto ids = cache_.TagsOf(controllers_[c].cacheIndex);
    for (TagId id : ids) {
      const Millis every = cache_.tag(id).every;
      if (std::find(rates.begin(), rates.end(), every) == rates.end()) rates.push_back(every);
    }
    std::sort(rates.begin(), rates.end());
    for (Millis every : rates) {
      Group group;
      group.controller = c;
      group.every = every;
      std::vector<const TagInfo*> tags;
      for (TagId id : ids)
        if (cache_.tag(id).every == every) tags.push_back(&cache_.tag(id));
      group.plan = PlanGroup(tags, model_, check);
      hostkit::RunnerOptions options;
      options.line = model_;
      group.runner = std::make_unique<hostkit::PollRunner>(
          group.plan.items, group.plan.plan,
          [this, c](int32_t opcode, const ItemAddress& address, int32_t dataType, int32_t count,
                    void* values) {
            return PollTransfer(controllers_[c], opcode, address, dataType, count, values);
          },
          options);
      RateGroupStats g;
      g.every = every;
      g.controller = controllers_[c].status.name;
      g.tags = tags.size();
      g.reads = group.plan.plan.transactions.size();
      g.planWireMs = group.plan.wireMs;
      g.planEstimateMs = group.plan.estimateMs;
      stats_.groups.push_back(g);
      groups_.push_back(std::move(group));
    }
  }
  cache_.PutLine(lineIndex_, stats_);
}

// Other ports need nothing here. A simulated line gets a simulator with this line's tags, and
// OpenConnection then uses its port in place of config_.port.
bool LineWorker::PrepareSim(std::string& error) {
  if (config_.port != "sim") return true;
  std::vector<TagInfo> tags;
  for (const auto& tag : cache_.tags())
    if (tag.lineIndex == lineIndex_) tags.push_back(tag);
  sim_ = SimLine::Start(config_, tags, error);
  if (!sim_) return false;
  if (config_.controllers.size() > 1)
    Log("line " + config_.name + ": the built-in simulator answers only station " +
        std::to_string(config_.controllers.front().station) + " (controller " +
        config_.controllers.front().name + "); the other controllers on this line will not answer");
  Log("line " + config_.name + ": built-in simulator on " + sim_->port());
  return true;
}

void LineWorker::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

// stop_ is set under the lock before the notify, so a Run waiting on wake_ sees it. The simulator
// is dropped only after the thread has ended and closed its port.
void LineWorker::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  sim_.reset();
}

// The checks run under mutex_, so they agree with the worker's flags. A refused request is
// answered after the lock is released. c equals controllers_.size() when the tag's controller is
// not on this line, and the demotion check is then skipped.
void LineWorker::Submit(WriteRequest request) {
  const TagInfo& tag = cache_.tag(request.tag);
  std::string why;
  {
    std::lock_guard lock(mutex_);
    size_t c = 0;
    while (c < controllers_.size() && controllers_[c].cacheIndex != tag.controllerIndex) ++c;
    if (stop_)
      why = "the gateway is stopping; write not sent";
    else if (!open_)
      why = "line " + config_.name + " is not open (port " + config_.port + "); write not sent";
    else if (c < demoted_.size() && demoted_[c])
      why = "controller " + tag.controller + " is not answering; write not sent";
    else if (writes_.size() >= kMaxQueuedWrites)
      why = "line " + config_.name + " has " + std::to_string(writes_.size()) +
            " writes waiting already; write not sent";
    else {
      writes_.push_back(std::move(request));
      // Wakes Run's wait, whose predicate watches for a non-empty queue.
      wake_.notify_all();
      return;
    }
  }
  Log("write " + tag.controller + "/" + tag.name + ": failed: " + why);
  request.done({WriteResult::Code::kFailed, why});
}

// Each request is taken under the lock and written without it, so Submit is not held up by a
// transfer. On stop_ the rest is left for Run's shutdown to answer.
void LineWorker::DrainWrites() {
  for (;;) {
    WriteRequest request;
    {
      std::lock_guard lock(mutex_);
      if (writes_.empty() || stop_) return;
      request = std::move(writes_.front());
      writes_.pop_front();
    }
    DoWrite(request);
  }
}

LineWorker::ControllerRun* LineWorker::ControllerOf(TagId tag) {
  const size_t index = cache_.tag(tag).controllerIndex;
  for (auto& c : controllers_)
    if (c.cacheIndex == index) return &c;
  return nullptr;
}

// On failure conn_ stays empty, so Run tries the whole opening again after demotedEvery.
bool LineWorker::OpenConnection() {
  std::string error;
  std::string port = config_.port;
  if (sim_) port = sim_->port();
  // The driver reads it from the working folder: the state folder.
  if (!kit::WriteSettingsFile("", config_.connection, config_.localStation, config_.crc, error)) {
    Log("line " + config_.name + ": " + error);
    return false;
  }
  conn_ = std::make_unique<kit::Connection>(driver_);
  if (!conn_->Allocate(error)) {
    Log("line " + config_.name + ": " + error);
    conn_.reset();  // tried again, whole, next time
    return false;
  }
  kit::LineSettings settings;
  settings.port = port;
  settings.baudRate = config_.baud;
  settings.dataBits = config_.dataBits;
  settings.stopBits = config_.stopBits;
  settings.parity = config_.parity;
  // The reply time-out goes in 10 ms steps: 200 ms becomes 20.
  settings.replyTimeout = static_cast<int32_t>(config_.timeout.count() / 10);
  settings.connection = config_.connection;
  const int32_t result = conn_->Open(settings);
  if (result != QEL_OK) {
    Log("line " + config_.name + ": cannot open port " + port + " (" + ResultText(result) +
        "): check the port name, that no other program holds it, and access rights; retrying every " +
        DurationText(config_.demotedEvery));
    conn_.reset();
    return false;
  }
  const std::string message = "line " + config_.name + ": opened " + port + " at " +
                              std::to_string(config_.baud) + " baud, " + (config_.crc ? "CRC" : "BCC") +
                              ", time-out " + DurationText(config_.timeout);
  // reopens_ is 0 on a first open and 1 on the first reopen of an outage, so later reopens in the
  // same outage appear only as details.
  if (reopens_ <= 1)
    Log(message);
  else
    Detail(message);
  std::lock_guard lock(mutex_);
  open_ = true;
  return true;
}

void LineWorker::MarkControllerBad(ControllerRun& controller, const std::string& error) {
  const SysTime now = std::chrono::system_clock::now();
  for (TagId id : cache_.TagsOf(controller.cacheIndex)) cache_.PutQuality(id, Quality::kBad, error, now);
}

// OK, refused and no-address all count as answers: they end the controller's run of failures and
// undo a demotion. Any other result counts toward demotion; with demoteAfter 3, the third failure
// in a row demotes it and sets its first probe demotedEvery later. The pointer difference gives
// the slot in demoted_, so `controller` must be an element of controllers_.
void LineWorker::CountTransaction(ControllerRun& controller, int32_t result, const std::string& what) {
  ++stats_.transactions;
  ++controller.status.transactions;
  const bool answered = result == QEL_OK || result == QEL_REFUSED || result == QEL_NO_ADDRESS;
  if (answered) {
    reopens_ = 0;
    if (result != QEL_OK) ++controller.status.refusals;
    controller.status.failuresInRow = 0;
    if (controller.status.demoted) {
      controller.status.demoted = false;
      Log("controller " + controller.status.name + " answers again: back to its poll rates");
      std::lock_guard lock(mutex_);
      demoted_[&controller - controllers_.data()] = false;
    }
  } else {
    ++stats_.failures;
    ++controller.status.failures;
    ++controller.status.failuresInRow;
    controller.status.lastError = what + ": " + ResultText(result);
    if (!controller.status.demoted && controller.status.failuresInRow >= config_.demoteAfter) {
      controller.status.demoted = true;
      controller.nextProbe = Clock::now() + config_.demotedEvery;
      Log("controller " + controller.status.name + " (station " + std::to_string(controller.status.station) +
          " on line " + config_.name + ") demoted after " + std::to_string(controller.status.failuresInRow) +
          " failed transactions in a row: polled every " + DurationText(config_.demotedEvery) +
          " until it answers");
      std::lock_guard lock(mutex_);
      demoted_[&controller - controllers_.data()] = true;
    }
  }
  cache_.PutController(controller.cacheIndex, controller.status);
}

int32_t LineWorker::PollTransfer(ControllerRun& controller, int32_t opcode, const ItemAddress& address,
                                 int32_t dataType, int32_t count, void* values) {
  // A write waits for at most the transaction in progress: it goes before
  // the next read of the round.
  DrainWrites();
  const auto start = Clock::now();
  const int32_t result = conn_->Transfer(opcode, address, dataType, count, values);
  const double ms = MsSince(start);
  roundReadMs_ += ms;
  ++roundTransfers_;
  const std::string what = kit::DisplayName(address) + (count > 1 ? " x" + std::to_string(count) : "");
  if (Verbose())
    Detail("line " + config_.name + ": read " + what + ": " + ResultText(result) + " in " +
           std::to_string(static_cast<int>(ms)) + " ms");
  CountTransaction(controller, result, "read " + what);
  // Only a missing answer makes the whole controller bad; refused addresses are handled per item
  // in StoreReadings.
  if (result != QEL_OK && result != QEL_REFUSED && result != QEL_NO_ADDRESS)
    MarkControllerBad(controller, "no valid answer from controller " + controller.status.name);
  return result;
}

namespace {

// Signed words are sign-extended, so 0xFFFF gives -1 instead of 65535.
Value ValueOf(const TagInfo& tag, uint16_t word, float real, const std::string& text) {
  switch (tag.kind) {
    case TagKind::kBit:
      return word != 0;
    case TagKind::kFloat:
      return static_cast<double>(real);
    case TagKind::kString:
      return text;
    case TagKind::kWord:
      break;
  }
  return tag.isSigned ? static_cast<int32_t>(static_cast<int16_t>(word)) : static_cast<int32_t>(word);
}

}  // namespace

// readings[i] belongs to group.plan.tags[i]. An Ok reading is stored only if it was good in this
// round, so an older value is not stored again with a new time. A refusal is logged only when the
// tag turns refused. Failures were already marked in PollTransfer.
void LineWorker::StoreReadings(Group& group, uint64_t round) {
  const SysTime now = std::chrono::system_clock::now();
  const auto& readings = group.runner->readings();
  for (size_t i = 0; i < readings.size(); ++i) {
    const hostkit::ItemReading& r = readings[i];
    if (!r.tried) continue;
    const TagInfo& tag = cache_.tag(group.plan.tags[i]);
    if (r.state == hostkit::ItemState::Ok && r.goodRound == round) {
      cache_.PutGood(tag.id, ValueOf(tag, r.word, r.real, r.text), now);
    } else if (r.state == hostkit::ItemState::Refused) {
      if (cache_.State(tag.id).quality != Quality::kRefused)
        Log("tag " + tag.controller + "/" + tag.name + " (" + tag.address +
            ") refused by the controller (result " + std::to_string(r.result) +
            "); its neighbours are read without it");
      cache_.PutQuality(tag.id, Quality::kRefused, "the controller refused this address", now);
    }
  }
}

void LineWorker::ReadBack(ControllerRun& controller, const TagInfo& tag) {
  // The zeroed buffer is read in the layout DoWrite uses: a word at byte 2, a float at byte 0, or
  // text from byte 0. strnlen keeps the text within the buffer.
  alignas(8) unsigned char buffer[256] = {};
  const int32_t result = conn_->Transfer(QEL_OP_READ_VALUE, tag.parsed, tag.dataType, 1, buffer);
  CountTransaction(controller, result, "read " + tag.address);
  const SysTime now = std::chrono::system_clock::now();
  if (result == QEL_OK) {
    uint16_t word;
    float real;
    std::memcpy(&word, buffer + 2, 2);
    std::memcpy(&real, buffer, 4);
    const char* text = reinterpret_cast<const char*>(buffer);
    cache_.PutGood(tag.id, ValueOf(tag, word, real, std::string(text, strnlen(text, 255))), now);
  } else if (result == QEL_REFUSED || result == QEL_NO_ADDRESS) {
    cache_.PutQuality(tag.id, Quality::kRefused, "the controller refused this address", now);
  } else {
    MarkControllerBad(controller, "no valid answer from controller " + controller.status.name);
  }
}

// The demotion is checked again because the controller may have failed since Submit queued the
// write.
void LineWorker::DoWrite(WriteRequest& request) {
  const TagInfo& tag = cache_.tag(request.tag);
  const std::string who = tag.controller + "/" + tag.name;
  if (!TakeWrite(request)) {
    request.done({WriteResult::Code::kTimedOut, "the write waited too long and was not sent"});
    return;
  }
  ControllerRun* controller = ControllerOf(request.tag);
  if (controller->status.demoted) {
    const std::string why = "controller " + tag.controller + " is not answering; write not sent";
    Log("write " + who + ": failed: " + why);
    request.done({WriteResult::Code::kFailed, why});
    return;
  }
  alignas(8) unsigned char buffer[128] = {};
  // Bools and integers go as a word at byte 2, so -1 is sent as 65535. A double goes as a float at
  // byte 0, and a string as at most 82 bytes.
  if (const auto* b = std::get_if<bool>(&request.value)) {
    const uint16_t word = *b ? 1 : 0;
    std::memcpy(buffer + 2, &word, 2);
  } else if (const auto* i = std::get_if<int32_t>(&request.value)) {
    const uint16_t word = static_cast<uint16_t>(*i);
    std::memcpy(buffer + 2, &word, 2);
  } else if (const auto* d = std::get_if<double>(&request.value)) {
    const float real = static_cast<float>(*d);
    std::memcpy(buffer, &real, 4);
  } else if (const auto* s = std::get_if<std::string>(&request.value)) {
    std::memcpy(buffer, s->data(), std::min<size_t>(s->size(), 82));
  }
  const auto start = Clock::now();
  const int32_t result = conn_->Transfer(QEL_OP_WRITE_VALUE, tag.parsed, tag.dataType, 1, buffer);
  ++stats_.writes;
  CountTransaction(*controller, result, "write " + tag.address);
  Log("write " + who + " = " + ValueText(request.value) + ": " + ResultText(result) + " in " +
      std::to_string(static_cast<int>(MsSince(start))) + " ms");
  if (result == QEL_OK) {
    // The requester gets its answer before the read-back transfer.
    request.done(WriteResult::Ok());
    // Read back at once, so every face sees what the controller now holds.
    ReadBack(*controller, tag);
  } else if (result == QEL_REFUSED || result == QEL_NO_ADDRESS) {
    request.done(
        {WriteResult::Code::kRefused, "the controller refused the write (" + ResultText(result) + ")"});
  } else {
    MarkControllerBad(*controller, "no valid answer from controller " + controller->status.name);
    request.done({WriteResult::Code::kFailed, "no valid answer from controller " + tag.controller + " (" +
                                                  ResultText(result) + "); the value may not have landed"});
  }
  PublishStats();
}

// Groups without a measured average are left out. For example, 30 ms planned against 40 ms
// measured gives 0.75; before any round the figure is 0.
void LineWorker::PublishStats() {
  double plan = 0, measured = 0;
  for (const auto& g : stats_.groups)
    if (g.rounds > 0 && g.averageRoundMs > 0) {
      plan += g.planWireMs;
      measured += g.averageRoundMs;
    }
  stats_.efficiency = measured > 0 ? plan / measured : 0;
  {
    std::lock_guard lock(mutex_);
    stats_.open = open_;
  }
  cache_.PutLine(lineIndex_, stats_);
}

// A round begun while the controller is demoted is a probe: it stops after one transfer and leaves
// the schedule and averages alone. nextProbe moves on first, so the controller's other groups, due
// at that same time, do not run too.
void LineWorker::RunGroup(Group& group) {
  ControllerRun& controller = controllers_[group.controller];
  const size_t index = static_cast<size_t>(&group - groups_.data());
  roundReadMs_ = 0;
  roundTransfers_ = 0;
  const bool probe = controller.status.demoted;
  auto stopRequested = [&] {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return true;
    }
    // A demoted controller gets one probe; the rest waits until it answers.
    return probe ? roundTransfers_ >= 1 : controller.status.demoted;
  };
  if (probe) controller.nextProbe = Clock::now() + config_.demotedEvery;
  const hostkit::RoundReport report = group.runner->RunRound(stopRequested);
  StoreReadings(group, report.round);
  stats_.retries += static_cast<uint64_t>(report.refusedTransfers);
  if (probe) {
    // The probe was answered, so the controller's groups all become due now and normal polling
    // resumes at once.
    if (!controller.status.demoted) {
      for (auto& g : groups_)
        if (g.controller == group.controller) g.due = Clock::now();
    } else if (std::all_of(controllers_.begin(), controllers_.end(),
                           [](const ControllerRun& c) { return c.status.demoted; })) {
      // Nobody on the line answers: the port itself may have gone (a USB
      // adapter unplugged and back). Open it again before the next probe.
      const std::string message =
          "line " + config_.name + ": no controller answers; closing and reopening port " + config_.port;
      // Said once an outage; the repeats every probe only with --verbose.
      if (reopens_++ == 0)
        Log(message);
      else
        Detail(message);
      // With conn_ empty, Run opens the port again on its next pass.
      conn_->Close();
      conn_.reset();
      std::lock_guard lock(mutex_);
      open_ = false;
    }
    PublishStats();
    return;
  }
  RateGroupStats& g = stats_.groups[index];
  // Only complete rounds without failed or refused transfers count. The average moves a fifth of
  // the way toward each new round, so 40 ms followed by 50 ms gives 42 ms.
  if (!report.stopped && report.failedTransfers == 0 && report.refusedTransfers == 0) {
    g.lastRoundMs = roundReadMs_;
    g.averageRoundMs = g.rounds == 0 ? roundReadMs_ : g.averageRoundMs * 0.8 + roundReadMs_ * 0.2;
    ++g.rounds;
  }
  const auto now = Clock::now();
  // With every at 250 ms, due at 1000 and now at 1600, due becomes 1250. Since 1500 is before 1600
  // the round counts as late, and due is then set to 1600 instead of running the missed rounds
  // back to back.
  group.due += group.every;
  if (group.due + group.every < now) ++g.lateRounds;
  if (group.due < now) group.due = now;
  PublishStats();
}

void LineWorker::Run() {
  const auto start = Clock::now();
  for (auto& group : groups_) group.due = start;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
    }
    // While the port will not open, the line's tags show bad, and each retry waits demotedEvery or
    // until stop.
    if (!conn_) {
      if (!OpenConnection()) {
        const SysTime now = std::chrono::system_clock::now();
        for (const auto& tag : cache_.tags())
          if (tag.lineIndex == lineIndex_)
            cache_.PutQuality(tag.id, Quality::kBad, "line " + config_.name + " is not open", now);
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, config_.demotedEvery, [&] { return stop_; });
        continue;
      }
      PublishStats();
    }
    DrainWrites();
    Group* next = nullptr;
    Clock::time_point due = Clock::time_point::max();
    for (auto& group : groups_) {
      const ControllerRun& c = controllers_[group.controller];
      // A demoted controller's groups use its next probe time. On a tie the earlier group wins:
      // the lower controller index, then the faster rate.
      const auto t = c.status.demoted ? c.nextProbe : group.due;
      if (t < due) {
        due = t;
        next = &group;
      }
    }
    // With nothing due yet, sleep until the due time, a new write or stop. With no groups at all,
    // wake every second.
    if (next == nullptr || due > Clock::now()) {
      std::unique_lock lock(mutex_);
      wake_.wait_until(lock, next == nullptr ? Clock::now() + std::chrono::seconds(1) : due,
                       [&] { return stop_ || !writes_.empty(); });
      continue;
    }
    RunGroup(*next);
  }
  // Stopping: nothing queued stays unanswered, and the port is given back.
  std::deque<WriteRequest> left;
  {
    // The queue is taken and open_ cleared under one lock, so Submit refuses later writes. The
    // taken writes are answered outside the lock.
    std::lock_guard lock(mutex_);
    left.swap(writes_);
    open_ = false;
  }
  for (auto& request : left)
    request.done({WriteResult::Code::kFailed, "the gateway is stopping; write not sent"});
  if (conn_) {
    const int32_t result = conn_->Close();
    Log("line " + config_.name + ": closed (" + ResultText(result) + ")");
    conn_.reset();
  }
  PublishStats();
}

}  // namespace qelgate
