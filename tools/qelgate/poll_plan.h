// The reads that poll one rate group (the tags of one controller that share
// an `every`): the host kit's planner groups them into block reads by the
// line's cost model, and its runner carries them out round after round,
// splitting a block the controller refuses.
#pragma once

#include <string>
#include <vector>

#include "config.h"
#include "hostkit/poll_driver.h"
#include "hostkit/poll_planner.h"
#include "hostkit/poll_runner.h"
#include "tag_model.h"

namespace qelgate {

struct GroupPlan {
  std::vector<TagId> tags;  // item i of the plan is tags[i]
  std::vector<hostkit::PollItem> items;
  hostkit::Plan plan;
  double wireMs = 0;      // bytes on the wire of one round at the line's speed: the bound
  double estimateMs = 0;  // the planner's estimate (wire time + a turnaround per transaction)
  double oneByOneMs = 0;  // the planner's estimate with every tag in a read of its own
};

hostkit::LineModel LineModelFor(const LineConfig& line);

GroupPlan PlanGroup(const std::vector<const TagInfo*>& tags, const hostkit::LineModel& line,
                    const hostkit::BlockCheck& check);

// The plan's reads, one line each, as the host kit prints them.
std::string DescribePlan(const GroupPlan& plan, const hostkit::LineModel& line);

}  // namespace qelgate
