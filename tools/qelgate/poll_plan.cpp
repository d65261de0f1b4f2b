/*
 * Turns a line's serial settings into hostkit's cost model and plans the poll of a group of tags
 * on it. The group keeps the hostkit items, the planned transactions and the time estimates in
 * milliseconds, which DescribePlan formats for display.
 */
#include "poll_plan.h"

#include "hostkit/poll_cost.h"

namespace qelgate {

hostkit::LineModel LineModelFor(const LineConfig& line) {
  hostkit::LineModel model;
  model.baudRate = line.baud;
  model.dataBits = line.dataBits;
  model.stopBits = line.stopBits;
  model.parity = line.parity;
  model.crc = line.crc;
  model.localStation = static_cast<uint16_t>(line.localStation);
  return model;
}

GroupPlan PlanGroup(const std::vector<const TagInfo*>& tags, const hostkit::LineModel& line,
                    const hostkit::BlockCheck& check) {
  GroupPlan group;
  for (const TagInfo* tag : tags) {
    // tags and items are filled in the same order, so items[i] belongs to tags[i].
    group.tags.push_back(tag->id);
    hostkit::PollItem item;
    item.address = tag->parsed;
    item.dataType = tag->dataType;
    item.name = tag->name;
    group.items.push_back(item);
  }
  group.plan = hostkit::PlanPoll(group.items, line, check);
  for (const auto& t : group.plan.transactions)
    group.wireMs += hostkit::ExpectedWireBytes(hostkit::ShapeOf(t), line) * line.SecondsPerByte() * 1000.0;
  // The planner works in seconds; the group keeps milliseconds.
  group.estimateMs = group.plan.roundSeconds * 1000.0;
  group.oneByOneMs = group.plan.oneByOneSeconds * 1000.0;
  return group;
}

std::string DescribePlan(const GroupPlan& plan, const hostkit::LineModel& line) {
  return hostkit::FormatPlan(plan.plan, plan.items, line);
}

}  // namespace qelgate
