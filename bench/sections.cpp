/*
 * Benchmark sections that time the driver against df1sim processes on pseudo-terminals, print a
 * table per section and record each figure through bench.Put. Each section starts its own
 * simulators and connections, builds Transactions and prepares or parses them once, then times
 * their Run calls. LineRate and BlockSizes time paced lines in back-to-back blocks, RunUnpaced
 * times unpaced lines in batches, SilentController uses a pty that nobody answers, Connections
 * runs one thread per connection, and Allocations uses the allocation hook. Instruction counts
 * come from running this same program again under callgrind with --callgrind-child, which
 * CallgrindChild serves, with collection confined to qelbench_measured_calls.
 */
#include "sections.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "alloc_hook.h"

namespace qelbench {

// ------------------------------------------------------------- line rate

// Measured calls run back to back in blocks, each block after one call of the
// same kind that is not counted: a call returns once its final DLE ACK is
// handed to the port, and that ACK still takes its two byte times on the line
// before the next request. Back to back, every counted call pays for the ACK
// of the one before, as on a line kept busy, which is what the bound counts.
constexpr int kBlock = 5;

// Appends up to kBlock times to ms. The first call is never timed, and a timed call is kept only
// when it returns true, so a block of failing calls adds nothing.
template <class F>
void Block(std::vector<double>* ms, F&& call) {
  call();
  for (int b = 0; b < kBlock; ++b) {
    const auto t0 = Clock::now();
    if (call()) ms->push_back(MsBetween(t0, Clock::now()));
  }
}

// df1sim's paced line hands over each byte no earlier than its last stop bit
// would arrive on a real line: the least any host can take against it is the
// bound plus the 1 ms pause.
double SimFloorMs(size_t bytes, int baud) { return WireMs(bytes, baud) + kAckPauseMs; }

// Rounds of kBlock calls per kind, at least one. For example, reps 20 gives 4 rounds and 20
// counted calls per kind, and reps 3 still gives 1 round of 5.
void LineRate(Bench& bench, int reps) {
  const int rounds = std::max(1, reps / kBlock);
  std::printf(
      "\n== Line rate: df1sim paced both ways at the baud rate (10 bits a byte), turnaround 0, BCC\n");
  std::printf(
      "   bound: every byte of request, ACK, reply, ACK at the baud rate. median, p90: time of one "
      "QelMain\n");
  std::printf(
      "   call, %d calls back to back in blocks of %d. effic. = bound / median. ceiling = bound / (bound +\n",
      rounds * kBlock, kBlock);
  std::printf(
      "   1 ms pause before the host's ACK). loss = median - (bound + 1 ms), the least "
      "df1sim's\n");
  std::printf(
      "   line allows. raw: a minimal host (bulk reads, same pause) on a second df1sim at the same time;\n");
  std::printf("   drv/raw = raw median / driver median\n");
  std::printf("%-12s %6s %6s %9s %9s %8s %7s %8s %8s %9s %8s\n", "kind", "baud", "bytes", "bound ms",
              "median ms", "p90 ms", "effic.", "ceiling", "loss ms", "raw ms", "drv/raw");
  for (int baud : bench.bauds) {
    // Scoped to this baud, so it covers both simulators started below and is released before the
    // next baud.
    RealtimeSection realtime(bench);
    // Two separate df1sim processes run at the same time, one serving the driver and one serving
    // the raw host, so the two hosts share the same machine conditions.
    SimProcess sim(bench), rawSim(bench);
    if (!sim.Start(PacedArgs(bench, baud)) || !rawSim.Start(PacedArgs(bench, baud))) {
      std::printf("  df1sim did not start\n");
      continue;
    }
    Connection conn(bench.driver);
    RawHost raw;
    // A baud whose port or raw host cannot be opened is skipped whole, and the next baud still
    // runs.
    if (!conn.Open(sim.port(), baud, 100) || !raw.Open(rawSim.port())) {
      std::printf("  cannot open %s\n", sim.port().c_str());
      continue;
    }
    std::vector<Transaction> ts;
    for (const Kind& k : kKinds) {
      // Only kinds marked for the line-rate table take part. Their order in ts fixes the rotation
      // below.
      if (k.lineRate) ts.emplace_back(bench.driver, k);
    }
    if (!PrepareAll(ts, conn.state())) continue;
    std::vector<std::vector<double>> ms(ts.size()), rawMs(ts.size());
    std::vector<Tally> tallies(ts.size());
    int rawFailures = 0;
    // Kinds in turn, so that noise from the rest of the machine falls on all;
    // each round starts one kind further on.
    for (int r = 0; r < rounds; ++r) {
      for (size_t j = 0; j < ts.size(); ++j) {
        // Rotation: with three kinds, round 0 runs 0,1,2 and round 1 runs 1,2,0, so no kind always
        // follows the same one.
        const size_t i = (j + static_cast<size_t>(r)) % ts.size();
        // Always returns true, so failed driver calls are timed too. Failures and retries go to
        // the tally, which compares the connection's transaction counter before and after the
        // call.
        Block(&ms[i], [&] {
          const uint16_t before = conn.state()->transaction;
          const int32_t result = ts[i].Run(conn.state());
          tallies[i].Add(result, before, conn.state()->transaction);
          return true;
        });
        // Kinds the raw host cannot issue leave rawMs[i] empty, and their raw columns print as
        // dashes below.
        if (!RawHost::Supports(ts[i].kind())) continue;
        Block(&rawMs[i], [&] {
          const bool ok = raw.Run(ts[i].kind(), ts[i].address());
          rawFailures += !ok;
          return ok;
        });
      }
    }
    for (size_t i = 0; i < ts.size(); ++i) {
      const Kind& k = ts[i].kind();
      const size_t bytes = WireBytes(k.requestBytes, k.replyBytes);
      const double bound = WireMs(bytes, baud);
      const double med = Median(ms[i]);
      const double p90 = Quantile(ms[i], 0.9);
      // The best efficiency possible when each exchange also waits out the ack pause. For example,
      // a 20 ms bound gives 20 / 21 = 0.952.
      const double ceiling = bound / (bound + kAckPauseMs);
      const double loss = med - SimFloorMs(bytes, baud);
      const double rawMed = Median(rawMs[i]);
      // Placeholder sized to match the two raw columns. It is overwritten only when the raw median
      // is finite.
      char rawText[48] = "        -        -";
      if (std::isfinite(rawMed)) std::snprintf(rawText, sizeof rawText, "%9.2f %8.3f", rawMed, rawMed / med);
      std::printf("%-12s %6d %6zu %9.2f %9.2f %8.2f %7.3f %8.3f %8.2f %s%s\n", k.name, baud, bytes, bound,
                  med, p90, bound / med, ceiling, loss, rawText, tallies[i].Text().c_str());
      const std::string b = std::to_string(baud);
      bench.Put("line_rate", k.name, b, "wire_bytes", static_cast<double>(bytes), "bytes");
      bench.Put("line_rate", k.name, b, "bound", bound, "ms");
      bench.Put("line_rate", k.name, b, "measured_median", med, "ms");
      bench.Put("line_rate", k.name, b, "measured_p90", p90, "ms");
      bench.Put("line_rate", k.name, b, "efficiency", bound / med, "ratio");
      bench.Put("line_rate", k.name, b, "ceiling_with_ack_pause", ceiling, "ratio");
      bench.Put("line_rate", k.name, b, "loss_beyond_simulated_line", loss, "ms");
      if (std::isfinite(rawMed)) {
        bench.Put("line_rate", k.name, b, "raw_host_median", rawMed, "ms");
        bench.Put("line_rate", k.name, b, "driver_vs_raw_host", rawMed / med, "ratio");
      }
      bench.Put("line_rate", k.name, b, "failures", tallies[i].failures, "calls");
      bench.Put("line_rate", k.name, b, "retries", tallies[i].retries, "attempts");
    }
    // Raw failures are reported only in total. Their times were already left out by Block.
    if (rawFailures > 0) std::printf("   (the raw host failed %d times)\n", rawFailures);
  }
}

// ---------------------------------------------------- a silent controller

void SilentController(Bench& bench, bool quick) {
  std::printf("\n== A silent controller: operation 5 (one word), nothing ever answers\n");
  std::printf("%-16s %10s %14s %8s %s\n", "reply time-out", "5 x T ms", "measured ms", "ratio", "result");
  struct Case {
    int32_t units;
    int reps;
  };
  // Reply time-outs in the driver's units of 10 ms: 100 ms with 2 or 5 calls, and 1 s with a
  // single call.
  const Case cases[] = {{10, quick ? 2 : 5}, {100, 1}};
  for (const Case& c : cases) {
    RealtimeSection realtime(bench);
    int master = -1, slave = -1;
    char name[64] = {};
    // The driver opens the slave side by name. Nothing answers on the master side, which is only
    // drained, so every request goes unanswered.
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
      std::printf("  openpty failed\n");
      return;
    }
    close(slave);
    Connection conn(bench.driver);
    // openpty gives a name like /dev/pts/3, and substr(5) passes pts/3, the form the connection
    // takes.
    if (!conn.Open(std::string(name).substr(5), 19200, c.units)) {
      std::printf("  cannot open %s\n", name);
      close(master);
      continue;
    }
    Transaction t(bench.driver, kKinds[0]);
    if (!t.Parse(conn.state())) continue;
    std::vector<double> ms;
    int32_t last = QEL_OK;
    for (int r = 0; r < c.reps; ++r) {
      const auto t0 = Clock::now();
      last = t.Run(conn.state());
      ms.push_back(MsBetween(t0, Clock::now()));
      // Empties whatever the driver wrote to the master, so the requests of one call do not pile
      // up in the pty buffer for the next.
      uint8_t drain[4096];
      while (true) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || read(master, drain, sizeof drain) <= 0) break;
      }
    }
    conn.Close();
    close(master);
    // Five reply time-outs in ms. For example, 10 units gives 5 × 10 × 10 = 500 ms.
    const double limit = 5.0 * c.units * 10.0;
    const double med = Median(ms);
    // Any result other than a communication failure is labelled unexpected.
    std::printf("%13d ms %10.0f %14.1f %8.3f %d%s\n", c.units * 10, limit, med, med / limit, last,
                last == QEL_COMM_FAILURE ? " (communication failure)" : " (unexpected)");
    const std::string p = std::to_string(c.units * 10) + "ms";
    bench.Put("silent", "read1", p, "five_timeouts", limit, "ms");
    bench.Put("silent", "read1", p, "measured_median", med, "ms");
    bench.Put("silent", "read1", p, "ratio", med / limit, "ratio");
    bench.Put("silent", "read1", p, "result", last, "code");
  }
}

// -------------------------------------------------------------- unpaced

struct Unpaced {
  double tps = 0, medianMs = 0, cpuUs = 0;
  Tally tally;
};

// n transactions in 5 batches; throughput and CPU are the medians of the
// batches' figures, so that a burst of other work on the machine spoils one
// batch rather than the figure.
Unpaced RunUnpaced(Transaction& t, ConnState* conn, int n) {
  // With n below 5, each batch still holds one call, so at least 5 calls are timed.
  constexpr int kBatches = 5;
  Unpaced u;
  Tally warm;
  // Ten warm-up calls, whose tally is discarded and whose times are not kept.
  for (int i = 0; i < 10; ++i) Timed(t, conn, &warm);
  std::vector<double> ms, tps, cpu;
  ms.reserve(static_cast<size_t>(n));
  const int perBatch = std::max(1, n / kBatches);
  for (int b = 0; b < kBatches; ++b) {
    const double cpu0 = ThreadCpuUs();
    const auto t0 = Clock::now();
    for (int i = 0; i < perBatch; ++i) ms.push_back(Timed(t, conn, &u.tally));
    const double elapsed = MsBetween(t0, Clock::now());
    // Thread CPU time per call in this batch, in µs. For example, 2000 µs over 200 calls gives 10
    // µs.
    cpu.push_back((ThreadCpuUs() - cpu0) / perBatch);
    // Calls per second for this batch. For example, 200 calls in 400 ms gives 500 tx/s.
    tps.push_back(perBatch / (elapsed / 1000.0));
  }
  u.cpuUs = Median(cpu);
  u.tps = Median(tps);
  // The latency median is over every single call of all batches, not a median of batch medians.
  u.medianMs = Median(ms);
  return u;
}

// Declared here because UnpacedRuns uses it before it is defined below.
double CallgrindPerTransaction(Bench& bench, const Kind& kind, const std::string& port, int n);

void UnpacedRuns(Bench& bench, int n, bool callgrind) {
  std::printf("\n== Unpaced on a pty (df1sim in another process): throughput and the driver's own cost\n");
  std::printf("   CPU = user + system time of the calling thread (getrusage) / transactions; %d each, in 5\n",
              n);
  std::printf("   batches: tx/s and CPU are medians of the batches\n");
  std::printf("%-12s %10s %12s %12s %14s\n", "kind", "tx/s", "median ms", "CPU us/tx", "instr./tx");
  SimProcess sim(bench);
  // Started from the config file without pacing, so the figures reflect host and pty cost rather
  // than wire time.
  if (!sim.Start({"--config", bench.configPath})) {
    std::printf("  df1sim did not start\n");
    return;
  }
  Connection conn(bench.driver);
  if (!conn.Open(sim.port(), 19200, 100)) return;
  for (const Kind& k : kKinds) {
    Transaction t(bench.driver, k);
    if (!t.Parse(conn.state())) continue;
    const Unpaced u = RunUnpaced(t, conn.state(), n);
    double ir = NAN;
    // Only the two read kinds are measured under callgrind. Every other kind shows "-" in the
    // instructions column.
    if (callgrind && (std::strcmp(k.name, "read1") == 0 || std::strcmp(k.name, "read116") == 0)) {
      // The port is handed to the child under valgrind for the while.
      conn.Close();
      // The connection is reopened after the callgrind run so that the later kinds run on a fresh
      // connection.
      ir = CallgrindPerTransaction(bench, k, sim.port(), 200);
      conn.Open(sim.port(), 19200, 100);
    }
    char irText[32] = "-";
    if (std::isfinite(ir)) std::snprintf(irText, sizeof irText, "%.0f", ir);
    std::printf("%-12s %10.0f %12.3f %12.1f %14s%s\n", k.name, u.tps, u.medianMs, u.cpuUs, irText,
                u.tally.Text().c_str());
    bench.Put("unpaced", k.name, "", "transactions_per_second", u.tps, "1/s");
    bench.Put("unpaced", k.name, "", "median", u.medianMs, "ms");
    bench.Put("unpaced", k.name, "", "cpu_per_transaction", u.cpuUs, "us");
    if (std::isfinite(ir))
      bench.Put("unpaced", k.name, "", "instructions_per_transaction", ir, "instructions");
    bench.Put("unpaced", k.name, "", "failures", u.tally.failures, "calls");
  }
}

// ---------------------------------------------------- callgrind, in a child

extern "C" __attribute__((noinline)) int qelbench_measured_calls(Transaction* t, ConnState* conn, int n) {
  int failures = 0;
  for (int i = 0; i < n; ++i) failures += t->Run(conn) != QEL_OK;
  return failures;
}

// Runs this program under callgrind, collecting only inside
// qelbench_measured_calls; gives its instructions (Ir) per transaction.
double CallgrindPerTransaction(Bench& bench, const Kind& kind, const std::string& port, int n) {
  // One output file per kind, so that read1 and read116 do not overwrite each other.
  const std::string out = bench.callgrindDir + "/callgrind." + kind.name + ".out";
  std::vector<std::string> args = {"valgrind",
                                   "--tool=callgrind",
                                   "--collect-atstart=no",
                                   "--toggle-collect=qelbench_measured_calls",
                                   "--callgrind-out-file=" + out,
                                   bench.self,
                                   "--callgrind-child",
                                   kind.name,
                                   port,
                                   std::to_string(n),
                                   bench.binDir};
  // argv points into the strings in args. The child gets its own copy of them at fork, before
  // execvp uses them.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return NAN;
  if (pid == 0) {
    // The child's stdout and stderr are discarded, so valgrind's report does not mix into the
    // tables.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp("valgrind", argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A missing valgrind shows up here as exit code 127 from the child, and any nonzero exit or
  // signal gives NaN plus a note.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    bench.notes.push_back(std::string("callgrind run for ") + kind.name +
                          " did not complete (is valgrind installed?)");
    return NAN;
  }
  std::ifstream in(out);
  std::string line;
  double total = NAN;
  while (std::getline(in, line)) {
    // When several summary or totals lines appear, the last one read wins. strtod takes the first
    // number after the colon.
    if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
      total = std::strtod(line.c_str() + line.find(':') + 1, nullptr);
    }
  }
  // If no total line was found, total stays NaN, and so does the result.
  return total / n;
}

// Exit code for the parent: 0 when every measured call succeeded, 1 when any failed, and 2 for an
// unknown kind or a failed open or parse.
int CallgrindChild(Bench& bench, const std::string& kindName, const std::string& port, int n) {
  for (const Kind& k : kKinds) {
    if (kindName != k.name) continue;
    Connection conn(bench.driver);
    if (!conn.Open(port, 19200, 100)) return 2;
    Transaction t(bench.driver, k);
    if (!t.Parse(conn.state())) return 2;
    // Warm-up calls before the first entry into qelbench_measured_calls, so they fall outside
    // collection.
    for (int i = 0; i < 5; ++i) t.Run(conn.state());
    return qelbench_measured_calls(&t, conn.state(), n) == 0 ? 0 : 1;
  }
  return 2;
}

// ------------------------------------------------------------ block size

void BlockSizes(Bench& bench, int n, int reps) {
  // Word counts per block read, up to 116. The largest size matches the read116 kind.
  const int sizes[] = {1, 2, 4, 8, 16, 32, 64, 116};
  const Kind& block = kKinds[1];
  std::printf(
      "\n== Block size: operation 6 on N7:0, unpaced (%d each) and paced at 19200 (%d each, back to back)\n",
      n, std::max(1, reps / kBlock) * kBlock);
  std::printf("%6s %12s %12s %10s | %10s %12s %8s %8s\n", "words", "median ms", "CPU us/tx", "tx/s",
              "bound ms", "measured ms", "effic.", "loss ms");
  SimProcess fast(bench), paced(bench);
  Connection fastConn(bench.driver), pacedConn(bench.driver);
  if (!fast.Start({"--config", bench.configPath}) || !fastConn.Open(fast.port(), 19200, 100)) {
    std::printf("  df1sim did not start\n");
    return;
  }
  std::vector<Transaction> ts;
  for (int s : sizes) ts.emplace_back(bench.driver, block, s);
  // All sizes are prepared once on the unpaced connection, and the same Transactions then run on
  // both connections.
  if (!PrepareAll(ts, fastConn.state())) return;
  std::vector<std::vector<double>> pacedMs(ts.size());
  std::vector<Tally> pacedTally(ts.size());
  {
    // The scheduling section covers only the paced runs and ends at the closing brace, before the
    // unpaced runs start.
    RealtimeSection realtime(bench);
    if (!paced.Start(PacedArgs(bench, 19200)) || !pacedConn.Open(paced.port(), 19200, 100)) {
      std::printf("  df1sim did not start\n");
      return;
    }
    for (int r = 0; r < std::max(1, reps / kBlock); ++r) {
      for (size_t i = 0; i < ts.size(); ++i) {
        Block(&pacedMs[i], [&] {
          Timed(ts[i], pacedConn.state(), &pacedTally[i]);
          return true;
        });
      }
    }
  }
  for (size_t i = 0; i < ts.size(); ++i) {
    const Unpaced u = RunUnpaced(ts[i], fastConn.state(), n);
    // Reply bytes for a block read are 6 plus 2 per word. For example, 116 words gives 238.
    const size_t bytes = WireBytes(block.requestBytes, 6 + 2 * static_cast<size_t>(ts[i].count()));
    const double bound = WireMs(bytes, 19200);
    const double med = Median(pacedMs[i]);
    const double loss = med - SimFloorMs(bytes, 19200);
    std::printf("%6d %12.3f %12.1f %10.0f | %10.2f %12.2f %8.3f %8.2f%s%s\n", ts[i].count(), u.medianMs,
                u.cpuUs, u.tps, bound, med, bound / med, loss, u.tally.Text().c_str(),
                pacedTally[i].Text().c_str());
    const std::string p = std::to_string(ts[i].count());
    bench.Put("block_size", "read_block", p, "unpaced_median", u.medianMs, "ms");
    bench.Put("block_size", "read_block", p, "cpu_per_transaction", u.cpuUs, "us");
    bench.Put("block_size", "read_block", p, "transactions_per_second", u.tps, "1/s");
    bench.Put("block_size", "read_block", p, "bound_19200", bound, "ms");
    bench.Put("block_size", "read_block", p, "measured_median_19200", med, "ms");
    bench.Put("block_size", "read_block", p, "efficiency_19200", bound / med, "ratio");
    bench.Put("block_size", "read_block", p, "loss_beyond_simulated_line_19200", loss, "ms");
  }
}

// ----------------------------------------------------------- connections

void Connections(Bench& bench, double seconds) {
  std::printf(
      "\n== Connections served concurrently: one-word reads, one thread and one df1sim per pty, %.1f s\n",
      seconds);
  std::printf("%6s %12s %14s %12s %10s\n", "conns", "total tx/s", "per conn tx/s", "CPU us/tx", "failures");
  // For each count, every connection gets its own df1sim and its own thread.
  for (int count : {1, 2, 4, 8}) {
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::vector<std::unique_ptr<Connection>> conns;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
      sims.push_back(std::make_unique<SimProcess>(bench));
      conns.push_back(std::make_unique<Connection>(bench.driver));
      // Setup stops at the first simulator or connection that fails, and that count is then
      // skipped.
      ok = sims.back()->Start({"--config", bench.configPath}) &&
           conns.back()->Open(sims.back()->port(), 19200, 100);
    }
    if (!ok) {
      std::printf("  could not set up %d connections\n", count);
      continue;
    }
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<int> calls(static_cast<size_t>(count)), failures(static_cast<size_t>(count));
    std::vector<double> cpu(static_cast<size_t>(count));
    Clock::time_point start, end;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
      // Each thread parses and warms up its own Transaction, then waits at the barrier. A thread
      // whose parse failed runs nothing and reports one failure.
      threads.emplace_back([&, i] {
        ConnState* conn = conns[static_cast<size_t>(i)]->state();
        Transaction t(bench.driver, kKinds[0]);
        const bool parsed = t.Parse(conn);
        for (int w = 0; parsed && w < 10; ++w) t.Run(conn);
        // The ready count and the go flag form a start barrier, so that every thread begins timing
        // from the same start point.
        ++ready;
        while (!go) std::this_thread::yield();
        const double cpu0 = ThreadCpuUs();
        int n = 0, bad = 0;
        while (parsed && Clock::now() < end) {
          bad += t.Run(conn) != QEL_OK;
          ++n;
        }
        cpu[static_cast<size_t>(i)] = ThreadCpuUs() - cpu0;
        calls[static_cast<size_t>(i)] = n;
        failures[static_cast<size_t>(i)] = bad + (parsed ? 0 : 1);
      });
    }
    while (ready < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // start and end are written before go is set. Threads read end only after they see go, so they
    // always see the final deadline.
    start = Clock::now();
    end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (std::thread& t : threads) t.join();
    // Measured after join, so elapsed also includes each thread's last call that ran past end.
    const double elapsed = MsBetween(start, Clock::now()) / 1000.0;
    int total = 0, bad = 0;
    double cpuTotal = 0;
    for (int i = 0; i < count; ++i) {
      total += calls[static_cast<size_t>(i)];
      bad += failures[static_cast<size_t>(i)];
      cpuTotal += cpu[static_cast<size_t>(i)];
    }
    const double tps = total / elapsed;
    // std::max(total, 1) avoids a division by zero when no call completed.
    std::printf("%6d %12.0f %14.0f %12.1f %10d\n", count, tps, tps / count, cpuTotal / std::max(total, 1),
                bad);
    const std::string p = std::to_string(count);
    bench.Put("connections", "read1", p, "transactions_per_second", tps, "1/s");
    bench.Put("connections", "read1", p, "per_connection", tps / count, "1/s");
    bench.Put("connections", "read1", p, "cpu_per_transaction", cpuTotal / std::max(total, 1), "us");
    bench.Put("connections", "read1", p, "failures", bad, "calls");
  }
}

// ------------------------------------------------------------ allocation

void Allocations(Bench& bench, int n) {
  std::printf("\n== Heap allocations during %d transactions (every kind in turn, malloc/new counted)\n", n);
  // The hook itself first: an allocation made on purpose must be seen.
  qelbench::StartCountingAllocations();
  auto* probe = new std::vector<int>(16);
  const uint64_t seen = qelbench::StopCountingAllocations();
  delete probe;

  SimProcess sim(bench);
  if (!sim.Start({"--config", bench.configPath})) {
    std::printf("  df1sim did not start\n");
    return;
  }
  Connection conn(bench.driver);
  if (!conn.Open(sim.port(), 19200, 100)) return;
  std::vector<Transaction> ts;
  for (const Kind& k : kKinds) ts.emplace_back(bench.driver, k);
  if (!PrepareAll(ts, conn.state())) return;
  // Each kind runs once before counting starts, so its first-call allocations are not counted.
  for (Transaction& t : ts) t.Run(conn.state());
  int failures = 0;
  qelbench::StartCountingAllocations();
  // Kinds are used round robin. For example, n = 10 with 4 kinds runs kinds 0 and 1 three times
  // each and kinds 2 and 3 twice each.
  for (int i = 0; i < n; ++i) failures += ts[static_cast<size_t>(i) % ts.size()].Run(conn.state()) != QEL_OK;
  const uint64_t during = qelbench::StopCountingAllocations();
  std::printf("   allocations on the exchange path: %" PRIu64 " (failed calls %d; the hook saw %" PRIu64
              " for a probe allocation)\n",
              during, failures, seen);
  bench.Put("allocation", "all_kinds", std::to_string(n), "allocations", static_cast<double>(during),
            "count");
  bench.Put("allocation", "all_kinds", std::to_string(n), "failures", failures, "calls");
  bench.Put("allocation", "probe", "", "allocations", static_cast<double>(seen), "count");
}

}  // namespace qelbench
