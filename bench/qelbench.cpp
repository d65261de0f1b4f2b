// qelbench: how close the driver gets to the serial line's own limit, and
// what each transaction costs. The driver is called through QelMain exactly
// as a host calls it; the controller is the df1sim program in a process of
// its own, on a pseudo-terminal, so that its work never counts as the
// driver's.
//
//   qelbench --bin DIR --out DIR [--reps N] [--quick]
//
// DIR/df1sim must exist. Figures go to stdout as tables and to
// OUT/results.csv and OUT/results.json.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "harness.h"
#include "hostkit/settings_file.h"
#include "hostkit/work_folder.h"
#include "planner_bench.h"
#include "sections.h"

using namespace qelbench;

namespace {

// A path that already exists counts as success; realpath below then checks that it resolves.
bool MakeDir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

}  // namespace

int main(int argc, char** argv) {
  Bench bench;
  char self[4096];
  // readlink does not terminate its result, so one byte is kept for the terminator. On failure
  // bench.self stays empty.
  const ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
  if (selfLength > 0) {
    self[selfLength] = '\0';
    bench.self = self;
  }
  // This form needs exactly five arguments after the program name, the last one the bin folder. It
  // loads the driver and skips all of the usual setup.
  if (argc == 6 && std::strcmp(argv[1], "--callgrind-child") == 0) {
    bench.binDir = argv[5];
    if (!bench.LoadDriver()) return 2;
    return CallgrindChild(bench, argv[2], argv[3], std::atoi(argv[4]));
  }

  std::string outDir;
  int reps = 25;
  bool quick = false, callgrind = true;
  std::string only;  // sections to run, by name, comma-separated
  // An option that takes a value falls through to the usage message when the value is missing.
  // --reps is raised to at least 3, so a non-number, which atoi reads as 0, also gives 3. --baud
  // replaces the four default rates with one.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bin" && i + 1 < argc) {
      bench.binDir = argv[++i];
    } else if (a == "--out" && i + 1 < argc) {
      outDir = argv[++i];
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::max(3, std::atoi(argv[++i]));
    } else if (a == "--quick") {
      quick = true;
    } else if (a == "--no-callgrind") {
      callgrind = false;
    } else if (a == "--no-realtime") {
      bench.realtimeWanted = false;
    } else if (a == "--baud" && i + 1 < argc) {
      bench.bauds = {std::atoi(argv[++i])};
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: qelbench --bin DIR --out DIR [--reps N] [--quick] [--no-callgrind]"
                   " [--only SECTIONS] [--baud N] [--no-realtime]\n");
      return 2;
    }
  }
  if (bench.binDir.empty() || outDir.empty()) {
    std::fprintf(stderr,
                 "usage: qelbench --bin DIR --out DIR [--reps N] [--quick] [--no-callgrind]"
                 " [--only SECTIONS] [--baud N] [--no-realtime]\n");
    return 2;
  }
  // The cap applies after the floor of 3, so quick runs use 3 to 5 repetitions.
  if (quick) reps = std::min(reps, 5);
  // Both folders are used after the change to the working folder.
  char* binPath = realpath(bench.binDir.c_str(), nullptr);
  if (!MakeDir(outDir)) {
    std::fprintf(stderr, "qelbench: cannot create %s\n", outDir.c_str());
    return 1;
  }
  // realpath resolves only existing paths. That is why the output folder is resolved after
  // MakeDir, while the bin folder must already exist.
  char* outPath = realpath(outDir.c_str(), nullptr);
  if (binPath == nullptr || outPath == nullptr) {
    std::fprintf(stderr, "qelbench: no folder %s\n",
                 binPath == nullptr ? bench.binDir.c_str() : outDir.c_str());
    return 1;
  }
  bench.binDir = binPath;
  outDir = outPath;
  std::free(binPath);
  std::free(outPath);
  // The driver is loaded from the absolute bin path before the working folder is entered.
  if (!bench.LoadDriver()) return 1;
  // The driver reads its station settings file from the working folder.
  hostkit::WorkFolder work;
  std::string error;
  // The settings file is written into the work folder, which Create has entered.
  if (!work.Create("qelbench", hostkit::WorkFolder::Enter::kYes, error) ||
      !hostkit::WriteSettingsFile("", 1, 0, false, error)) {
    std::fprintf(stderr, "qelbench: %s\n", error.c_str());
    return 1;
  }
  // The planner section writes its table here.
  bench.callgrindDir = outDir;
  // Writes the simulator's table into the work folder and records its path in bench.configPath.
  if (!WriteSimConfig(bench, work.path())) return 1;
  // With SIGPIPE ignored, a write to a pipe or terminal whose other end has closed fails with
  // EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  const auto t0 = Clock::now();
  // Wrapping both the list and the name in commas makes only whole names match. With --only
  // line,alloc, ",alloc," is found but ",lin," would not be. An empty list runs every section.
  const auto wanted = [&only](const char* name) {
    return only.empty() || ("," + only + ",").find(std::string(",") + name + ",") != std::string::npos;
  };
  // Sections always run in this order, whatever order --only gives.
  if (wanted("line")) LineRate(bench, reps);
  if (wanted("silent")) SilentController(bench, quick);
  if (wanted("unpaced")) UnpacedRuns(bench, quick ? 200 : 1000, callgrind);
  if (wanted("size")) BlockSizes(bench, quick ? 100 : 300, quick ? 3 : 12);
  if (wanted("conns")) Connections(bench, quick ? 1.0 : 3.0);
  if (wanted("alloc")) Allocations(bench, 1000);
  if (wanted("planner")) PlannerRounds(bench, quick ? 3 : 7);
  if (wanted("relay")) RelayCost(bench, quick ? 10 : 30);

  bench.notes.push_back(
      "df1sim's pacing hands each byte over, both ways, no earlier than its last stop bit would arrive on a "
      "real line, so no host can beat the bound (efficiency at most 1); loss = median - (bound + 1 ms) is "
      "the "
      "time lost beyond what the line and the pause take");
  bench.notes.push_back(
      "ceiling = bound / (bound + 1 ms): the best any driver can do with the mandatory 1 ms pause "
      "before each acknowledgement");
  // The counters come from RealtimeSection. The three cases are: all paced sections raised, some
  // refused, or realtime switched off, which leaves both counters at zero. If realtime was wanted
  // but no paced section ran, no note is added.
  if (bench.realtimeSections > 0 && bench.realtimeRefused == 0) {
    bench.notes.push_back(
        "paced runs (line rate, silent controller, paced block sizes) ran under SCHED_FIFO, df1sim "
        "included; unpaced runs under the normal scheduler");
  } else if (bench.realtimeSections + bench.realtimeRefused > 0) {
    bench.notes.push_back("SCHED_FIFO was refused for " + std::to_string(bench.realtimeRefused) + " of " +
                          std::to_string(bench.realtimeSections + bench.realtimeRefused) +
                          " paced runs: their figures include the scheduling delays of a busy machine");
  } else if (!bench.realtimeWanted) {
    bench.notes.push_back(
        "paced runs under the normal scheduler (--no-realtime): their figures include the "
        "scheduling delays of a busy machine");
  }
  std::printf("\nNotes:\n");
  for (const std::string& n : bench.notes) std::printf(" - %s\n", n.c_str());
  std::printf("\nTotal %.0f s. Figures in %s/results.csv and results.json\n",
              MsBetween(t0, Clock::now()) / 1000.0, outDir.c_str());
  // Results are written after the summary is printed. The exit status is 1 if either file could
  // not be written.
  return bench.WriteResults(outDir) ? 0 : 1;
}
