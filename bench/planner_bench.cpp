// The poll planner on a paced line: 300 items scattered over N, B, F and T
// files, read as the planner groups them and one by one, and the planner's
// plan held against the cost model's optimum computed on its own.
#include "planner_bench.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "hostkit/friendly_address.h"
#include "hostkit/poll_cost.h"
#include "hostkit/poll_driver.h"
#include "hostkit/poll_planner.h"
#include "hostkit/poll_runner.h"

namespace qelbench {
namespace {

// mt19937 is fully specified by the C++ standard, so this seed gives the same 300 items on every
// run and platform.
constexpr int kItems = 300;
constexpr unsigned kSeed = 20261212;

// The files the items are scattered over, and the table that makes them
// exist in the simulator up to their last element.
struct FileSpan {
  const char* prefix;
  int elements;
};
// The element counts serve both sides. WriteTable sizes each simulator file with them, and
// ScatteredItems draws elements below them, so every item exists in the table.
constexpr FileSpan kFiles[] = {{"N7", 400}, {"B3", 64}, {"F8", 200}, {"T4", 80}};

// Draws until there are 300 distinct names; the set drops repeats, so collisions cost extra draws.
// Items keep their draw order. B items get a bit from 0 to 15. T items get /DN one time in three,
// and otherwise a second draw picks .ACC or .PRE. With 400 + 1024 + 200 + 240 possible names the
// loop always ends.
std::vector<std::string> ScatteredItems() {
  std::mt19937 random(kSeed);
  std::set<std::string> chosen;
  std::vector<std::string> items;
  while (static_cast<int>(items.size()) < kItems) {
    const FileSpan& file = kFiles[random() % 4];
    const int element = static_cast<int>(random() % static_cast<unsigned>(file.elements));
    std::string name = std::string(file.prefix) + ":" + std::to_string(element);
    if (file.prefix[0] == 'B') name += "/" + std::to_string(random() % 16);
    if (file.prefix[0] == 'T') name += random() % 3 == 0 ? "/DN" : random() % 2 ? ".ACC" : ".PRE";
    if (chosen.insert(name).second) items.push_back(name);
  }
  return items;
}

// Each file gets a size line, followed by three starting values. A failed open or write makes the
// result false.
bool WriteTable(const std::string& path) {
  std::ofstream f(path);
  for (const FileSpan& file : kFiles) {
    f << "file " << file.prefix << " size " << file.elements << "\n";
  }
  f << "N7:5 = 1234\nF8:3 = 2.5\nT4:2.ACC = 7\n";
  return f.good();
}

// Every item in a read of its own: operation 5 with the item's own type.
hostkit::Plan OneByOne(const std::vector<hostkit::PollItem>& items, const hostkit::LineModel& line) {
  // Builds one Single transaction of count 1 per item, in item order. Each is priced by the same
  // cost model the planner uses, and the round estimate is their sum.
  hostkit::Plan plan;
  for (size_t i = 0; i < items.size(); ++i) {
    hostkit::Transaction t;
    t.form = hostkit::Transaction::Form::Single;
    t.start = items[i].address;
    t.dataType = items[i].dataType;
    t.count = 1;
    t.items = {i};
    t.seconds = hostkit::TransactionSeconds(hostkit::ShapeOf(t), line);
    plan.roundSeconds += t.seconds;
    plan.transactions.push_back(t);
  }
  return plan;
}

// Median seconds of `rounds` rounds of the plan; -1 when a read failed.
double MeasureRounds(hostkit::Connection& conn, const std::vector<hostkit::PollItem>& items,
                     const hostkit::Plan& plan, int rounds, int& failures) {
  // The runner is built once per plan and reused. Each round is timed by wall clock around
  // RunRound and converted to seconds. Failed and refused transfers add to the caller's counter,
  // which is never reset here, so both measurements share one total.
  hostkit::RunnerOptions options;
  hostkit::PollRunner runner(items, plan, hostkit::ConnectionTransfer(conn), options);
  std::vector<double> seconds;
  for (int r = 0; r < rounds; ++r) {
    const auto begin = Clock::now();
    const hostkit::RoundReport report = runner.RunRound();
    seconds.push_back(MsBetween(begin, Clock::now()) / 1000.0);
    failures += report.failedTransfers + report.refusedTransfers;
  }
  return Median(seconds);
}

}  // namespace

// The steps run in a fixed order. The table is written and every item is translated and parsed by
// the driver. Then df1sim starts on that table and the connection opens. The plan, the one-by-one
// plan and the optimum are derived from one line model, and both are measured. Any failure before
// measuring prints a line and returns without putting figures into the bench.
void PlannerRounds(Bench& bench, int rounds) {
  const int baud = 19200;
  std::printf(
      "\n== Block-optimised polling: %d items scattered over N7, B3, F8, T4 (seed %u), %d baud, paced ==\n",
      kItems, kSeed, baud);
  // callgrindDir is the output folder, as main sets it.
  const std::string table = bench.callgrindDir + "/planner_table.cfg";
  if (!WriteTable(table)) {
    std::printf("  cannot write %s\n", table.c_str());
    return;
  }
  std::vector<hostkit::PollItem> items;
  for (const std::string& name : ScatteredItems()) {
    hostkit::AddressText text;
    std::string error;
    hostkit::PollItem item;
    // Only TranslateAddress fills error. When the driver's Parse refuses, the text after the colon
    // is empty.
    if (!hostkit::TranslateAddress(name, 1, text, error) ||
        bench.driver.Parse(text.driverText, text.dataType, item.address) != QEL_OK) {
      std::printf("  the driver refused %s: %s\n", name.c_str(), error.c_str());
      return;
    }
    item.dataType = text.dataType;
    item.name = name;
    items.push_back(item);
  }
  SimProcess sim(bench);
  // These are the arguments PacedArgs would give, but with this section's table instead of
  // bench.configPath.
  if (!sim.Start({"--pace", "--baud", std::to_string(baud), "--turnaround", "0", "--config", table})) {
    std::printf("  df1sim did not start\n");
    return;
  }
  // Lives until the function ends, so every return, early ones included, restores the normal
  // scheduler.
  RealtimeSection realtime(bench);
  hostkit::Connection conn(bench.driver);
  std::string error;
  hostkit::LineSettings line;
  line.port = sim.port();
  line.baudRate = baud;
  line.replyTimeout = 100;
  if (!conn.Allocate(error) || conn.Open(line) != QEL_OK) {
    std::printf("  cannot open %s\n", sim.port().c_str());
    return;
  }
  // The model is read from the opened connection's state, so the plan, the one-by-one estimate and
  // the optimum are all priced for this line.
  const hostkit::LineModel model = hostkit::LineModelOf(*conn.state());
  const hostkit::BlockCheck check = hostkit::DriverBlockCheck(bench.driver);
  const hostkit::Plan plan = hostkit::PlanPoll(items, model, check);
  const hostkit::Plan single = OneByOne(items, model);
  const double optimum = hostkit::OptimumRoundSeconds(items, model, check);

  int failures = 0;
  const double planned = MeasureRounds(conn, items, plan, rounds, failures);
  // Runs half as many rounds, at least one: 7 rounds give 3, and the quick 3 give 1.
  const double oneByOne = MeasureRounds(conn, items, single, std::max(1, rounds / 2), failures);
  conn.Close();

  std::printf("  %-34s %12s %14s\n", "", "transactions", "round (ms)");
  std::printf("  %-34s %12zu %14.1f\n", "plan, estimated", plan.transactions.size(), plan.roundSeconds * 1e3);
  std::printf("  %-34s %12s %14.1f\n", "optimum of the cost model", "", optimum * 1e3);
  std::printf("  %-34s %12zu %14.1f\n", "plan, measured (median)", plan.transactions.size(), planned * 1e3);
  std::printf("  %-34s %12zu %14.1f\n", "one by one, estimated", single.transactions.size(),
              single.roundSeconds * 1e3);
  std::printf("  %-34s %12zu %14.1f\n", "one by one, measured (median)", single.transactions.size(),
              oneByOne * 1e3);
  // A first ratio below 1 means the plan is faster; the second figure is the same ratio inverted.
  std::printf("  planned / one-by-one round time (measured): %.3f  (one by one takes %.1f times as long)\n",
              planned / oneByOne, oneByOne / planned);
  // Both sides are cost-model estimates, so no measurement enters this ratio.
  std::printf("  planned / optimum (cost model): %.4f\n", plan.roundSeconds / optimum);
  std::printf("  measured / estimated round time of the plan: %.3f\n", planned / plan.roundSeconds);
  if (failures > 0)
    std::printf("  %d transactions failed or were refused: the figures above are suspect\n", failures);
  // The param is fixed text and matches baud only while both stay 19200.
  bench.Put("planner", "plan", "19200", "round_ms", planned * 1e3, "ms");
  bench.Put("planner", "one_by_one", "19200", "round_ms", oneByOne * 1e3, "ms");
  bench.Put("planner", "optimum", "19200", "round_ms", optimum * 1e3, "ms");
  bench.Put("planner", "plan_vs_one_by_one", "19200", "ratio", planned / oneByOne, "");
  bench.Put("planner", "plan_vs_optimum", "19200", "ratio", plan.roundSeconds / optimum, "");
}

}  // namespace qelbench
