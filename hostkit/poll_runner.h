// Runs a poll plan round after round over the driver's read operations and
// hands each item its value. A block the controller refuses is split in
// halves, down to single elements, so that one bad item never fails its
// neighbours; the pieces that work are kept for the next rounds and a refused
// item is tried again only every few rounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "hostkit/poll_planner.h"
#include "qel/abi.h"

namespace hostkit {

// Operations 5 and 6 on a parsed item, as a connection performs them.
using Transfer = std::function<int32_t(int32_t opcode, const ItemAddress& address, int32_t dataType,
                                       int32_t count, void* values)>;

enum class ItemState {
  Unread,   // not read yet
  Ok,       // read in this round
  Refused,  // the controller refused it; re-tried every few rounds
  Failed,   // communication failed (or its station failed earlier in the round)
};

struct ItemReading {
  ItemState state = ItemState::Unread;
  int32_t result = -1;     // the driver's result code of the latest try
  uint16_t word = 0;       // words, bits (0 or 1) and other 16-bit items
  float real = 0;          // floats
  std::string text;        // strings
  uint64_t goodRound = 0;  // round of the latest good read, 0 for never; the value is from then
  bool tried = false;      // a transaction for it ran in the latest round
};

struct RunnerOptions {
  // A refused item is tried again in every this many rounds.
  int retryRefusedEvery = 10;
  // After a communication failure, the rest of that station's transactions
  // wait for the next round: a silent controller costs one set of time-outs,
  // not one per transaction.
  bool skipStationAfterFailure = true;
  // For the time estimates of the pieces a split leaves.
  LineModel line;
};

struct RoundReport {
  uint64_t round = 0;
  int transfers = 0;  // calls of the transfer function
  int refusedTransfers = 0;
  int failedTransfers = 0;
  bool stopped = false;  // the stop request ended the round early
};

class PollRunner {
 public:
  // `plan` is PlanPoll's plan of `items`; std::invalid_argument when it names
  // an item that is not there.
  PollRunner(std::vector<PollItem> items, const Plan& plan, Transfer transfer, RunnerOptions options = {});

  // One round: every transaction of the plan, then the refused items that
  // are due. `stopRequested` is asked before each transfer; once it says yes
  // no further transfer starts.
  RoundReport RunRound(const std::function<bool()>& stopRequested = {});

  const std::vector<PollItem>& items() const { return items_; }
  const std::vector<ItemReading>& readings() const { return readings_; }
  // The plan as splitting has left it, and its estimated round time.
  const std::vector<Transaction>& transactions() const { return live_; }
  double EstimatedRoundSeconds() const;
  // Items set aside after a refusal, in item order.
  std::vector<size_t> RefusedItems() const;

 private:
  struct SetAside {
    Transaction transaction;
    uint64_t dueRound;
  };

  int32_t Execute(const Transaction& t, RoundReport& report);
  void Store(const Transaction& t, const std::vector<uint8_t>& buffer);
  void Mark(const Transaction& t, ItemState state, int32_t result, bool tried);
  void RunPiece(const Transaction& t, std::vector<Transaction>& keep, RoundReport& report,
                const std::function<bool()>& stop);
  std::vector<Transaction> Split(const Transaction& t) const;
  bool Stopping(const std::function<bool()>& stop, RoundReport& report) const;

  std::vector<PollItem> items_;
  std::vector<ItemReading> readings_;
  Transfer transfer_;
  RunnerOptions options_;
  std::vector<Transaction> live_;
  std::vector<SetAside> setAside_;
  std::set<int32_t> failedStations_;
  uint64_t round_ = 0;
};

}  // namespace hostkit
