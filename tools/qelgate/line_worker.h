// One serial line: one thread, one connection, calls one at a time. Tags are
// polled in rate groups (one controller's tags with one `every`), each with
// its own plan; writes go after at most the transaction in progress, before
// any poll. A controller that fails `demote_after` transactions in a row is
// demoted: one probe every `demoted_every` until it answers, while the other
// controllers keep their rates.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "kit.h"
#include "poll_plan.h"
#include "sim_line.h"
#include "value_cache.h"

namespace qelgate {

class LineWorker : public WriteSink {
 public:
  LineWorker(const LineConfig& config, size_t lineIndex, ValueCache& cache, const kit::Driver& driver);
  ~LineWorker() override;

  // Builds the plans (no port is touched).
  void Plan();
  // Starts the simulator for port = "sim"; false with `error` when it cannot.
  bool PrepareSim(std::string& error);
  // Starts the thread, which opens the connection (and retries opening it
  // every `demoted_every` while it fails).
  void Start();
  // Ends after at most the transaction in progress: closes the connection
  // (operation 11) and fails the writes still queued.
  void Stop();

  void Submit(WriteRequest request) override;

  // For --check and the logs: the plan of each rate group.
  struct Group {
    size_t controller = 0;  // index into the line's controllers
    Millis every{0};
    GroupPlan plan;
    std::unique_ptr<hostkit::PollRunner> runner;
    Clock::time_point due{};
  };
  const std::vector<Group>& groups() const { return groups_; }
  const LineConfig& config() const { return config_; }
  SimLine* sim() { return sim_.get(); }

 private:
  struct ControllerRun {
    size_t cacheIndex = 0;  // index into the cache's controllers
    ControllerStatus status;
    Clock::time_point nextProbe{};
  };

  void Run();
  bool OpenConnection();
  void RunGroup(Group& group);
  // The runner's transfer: writes first, then the read; counts it and
  // marks the controller's tags bad when it did not answer.
  int32_t PollTransfer(ControllerRun& controller, int32_t opcode, const ItemAddress& address,
                       int32_t dataType, int32_t count, void* values);
  // Hands the tags of a group what its runner read in the latest round.
  void StoreReadings(Group& group, uint64_t round);
  // One tag read on its own (the read-back after a write).
  void ReadBack(ControllerRun& controller, const TagInfo& tag);
  void DoWrite(WriteRequest& request);
  void DrainWrites();
  void CountTransaction(ControllerRun& controller, int32_t result, const std::string& what);
  void MarkControllerBad(ControllerRun& controller, const std::string& error);
  ControllerRun* ControllerOf(TagId tag);
  void PublishStats();

  LineConfig config_;
  size_t lineIndex_;
  ValueCache& cache_;
  const kit::Driver& driver_;
  std::unique_ptr<kit::Connection> conn_;
  std::unique_ptr<SimLine> sim_;
  std::vector<Group> groups_;
  std::vector<ControllerRun> controllers_;
  LineStats stats_;
  hostkit::LineModel model_;
  double roundReadMs_ = 0;  // line time of the reads in the round running now
  int roundTransfers_ = 0;
  int reopens_ = 0;  // port reopened since a controller last answered

  std::mutex mutex_;  // guards the members below
  std::condition_variable wake_;
  // Writes waiting for the line, at most kMaxQueuedWrites: a client that
  // writes faster than the line carries them out is told so.
  static constexpr size_t kMaxQueuedWrites = 64;
  std::deque<WriteRequest> writes_;
  bool stop_ = false;
  bool open_ = false;
  std::vector<bool> demoted_;  // a copy of each controller's state for Submit
  std::thread thread_;
};

}  // namespace qelgate
