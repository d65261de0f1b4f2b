// Groups the items of a poll into as few read transactions as the line's cost
// model finds cheapest: words and bits of one file into block reads within the
// limits the driver reports, bits from their words, the sub-elements and
// status bits of timers, counters and controls from block reads of that
// sub-element, strings one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hostkit/poll_cost.h"
#include "qel/abi.h"

namespace hostkit {

// One item of a poll, as operation 3 parsed it.
struct PollItem {
  ItemAddress address{};
  int32_t dataType = 0;  // as handed to operation 3: 3 float, 6 bit, 7 string, others a word
  std::string name;      // what the user asked for, for plans and reports
};

enum class ItemKind { Word, Bit, Float, String, Other };

ItemKind KindOf(const PollItem& item);

// Operation 4: may a block of `count` elements start at `start`? `dataType` is
// 0 for word blocks and 3 for float blocks. Injected, so that the planner asks
// the driver without being tied to it.
using BlockCheck = std::function<bool(const ItemAddress& start, int32_t dataType, int32_t count)>;

// The driver's own text of a block's start (01N007012, 01T004002 02), which
// operation 4 takes.
std::string DriverAddressText(const ItemAddress& address);

// One read transaction of a plan.
struct Transaction {
  enum class Form {
    Block,   // operation 6 of `count` elements from `start`
    Single,  // operation 5 of one item with its own data type (strings and others)
  };
  Form form = Form::Block;
  ItemAddress start{};  // bit QEL_NO_BIT for blocks
  int32_t dataType = 0;
  int32_t count = 1;
  std::vector<size_t> items;  // indices into the item list, in element order
  double seconds = 0;         // estimated
};

struct Plan {
  std::vector<Transaction> transactions;
  double roundSeconds = 0;     // sum over the transactions
  double oneByOneSeconds = 0;  // every item in a transaction of its own
};

// The data bytes a block reply carries: 16-bit words, 32-bit floats, and for
// timers, counters and controls three words per element once the block has
// more than one element.
int32_t BlockDataBytes(int32_t fileType, int32_t dataType, int32_t count);

// What a transaction sends and receives, for the cost model.
ReadShape ShapeOf(const Transaction& transaction);

// The cheapest plan under the cost model. Every item lands in exactly one
// transaction; items of different stations or files never share one.
Plan PlanPoll(const std::vector<PollItem>& items, const LineModel& line, const BlockCheck& check);

// The cost of the cheapest plan, computed on its own (a memoised search from
// the front of each file's items), for tests and the bench to hold the
// planner against.
double OptimumRoundSeconds(const std::vector<PollItem>& items, const LineModel& line,
                           const BlockCheck& check);

// Short name of a block, as qelhost names items: N7:0-9, F8:3, T4:2-5.ACC, G9:1.
std::string BlockName(const ItemAddress& start, int32_t count);

// The plan as `poll --plan` prints it: one line per transaction with its
// block, its items and its time, then the round time and the one-by-one time.
std::string FormatPlan(const Plan& plan, const std::vector<PollItem>& items, const LineModel& line);

}  // namespace hostkit
