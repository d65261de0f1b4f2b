// The reads that poll one rate group (the tags of one controller that share
// an `every`), and the estimate of their line time. Each tag is read on its
// own for now; block reads come from the host kit's poll planner.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kit.h"
#include "tag_model.h"

namespace qelgate {

struct PlannedRead {
  int32_t opcode = QEL_OP_READ_VALUE;  // 5 for one value, 6 for a block
  ItemAddress address{};
  int32_t dataType = 0;
  int32_t count = 1;
  std::vector<std::pair<TagId, int>> members;  // tag and its element offset in the block
  double wireMs = 0;                           // estimated line time of this transaction
};

struct RoundPlan {
  std::vector<PlannedRead> reads;
  double wireMs = 0;      // the estimate for one round
  double oneByOneMs = 0;  // the same tags read one at a time
};

// Estimated line time of one read transaction of `dataBytes` reply data at
// `baud` (10 bits a byte), request and reply frames and both DLE ACKs.
double TransactionWireMs(int dataBytes, int baud, bool crc);

RoundPlan PlanRound(const std::vector<const TagInfo*>& tags, int baud, bool crc);

// One line per read: "N7:0..N7:9 (10 words) 7.3 ms".
std::vector<std::string> DescribePlan(const RoundPlan& plan, const std::vector<TagInfo>& tags);

}  // namespace qelgate
