#include "poll_plan.h"

#include <cstdio>

namespace qelgate {
namespace {

int ValueBytes(const TagInfo& tag) {
  switch (tag.kind) {
    case TagKind::kFloat:
      return 4;
    case TagKind::kString:
      return 84;
    default:
      return 2;
  }
}

}  // namespace

double TransactionWireMs(int dataBytes, int baud, bool crc) {
  // Request: DLE STX, 6 header bytes, FNC, size, file, type, element,
  // sub-element, DLE ETX, check. Reply: DLE STX, 6 header bytes, data, DLE
  // ETX, check. Two DLE ACKs.
  const int check = crc ? 2 : 1;
  const int request = 2 + 6 + 6 + 2 + check;
  const int reply = 2 + 6 + dataBytes + 2 + check;
  const int bytes = request + reply + 4;
  return bytes * 10.0 * 1000.0 / baud;
}

RoundPlan PlanRound(const std::vector<const TagInfo*>& tags, int baud, bool crc) {
  RoundPlan plan;
  for (const TagInfo* tag : tags) {
    PlannedRead read;
    read.opcode = QEL_OP_READ_VALUE;
    read.address = tag->parsed;
    read.dataType = tag->dataType;
    read.count = 1;
    read.members.push_back({tag->id, 0});
    read.wireMs = TransactionWireMs(ValueBytes(*tag), baud, crc);
    plan.wireMs += read.wireMs;
    plan.reads.push_back(std::move(read));
  }
  plan.oneByOneMs = plan.wireMs;
  return plan;
}

std::vector<std::string> DescribePlan(const RoundPlan& plan, const std::vector<TagInfo>& tags) {
  std::vector<std::string> lines;
  for (const auto& read : plan.reads) {
    std::string names;
    for (const auto& [id, offset] : read.members) {
      (void)offset;
      names += (names.empty() ? "" : ", ") + tags[id].name;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f ms", read.wireMs);
    lines.push_back(kit::DisplayName(read.address) +
                    (read.count > 1 ? " x" + std::to_string(read.count) : "") + " (" + names + ") " + buf);
  }
  return lines;
}

}  // namespace qelgate
