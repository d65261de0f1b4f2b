#include "noise_measure.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "df1sim/simulator.h"
#include "hostkit/settings_file.h"
#include "noise_model.h"
#include "soak.h"

namespace qelsoak {
namespace {

using Clock = std::chrono::steady_clock;

// The agreement test of measured and model rates uses a wide interval, so
// that a seed that changes with timing does not make it flaky.
constexpr double kZ95 = 1.959964, kZ999 = 3.290527;
// Distinct reply messages kept for the offline model.
constexpr size_t kModelReplies = 4000;

// A reply frame df1sim sent the first time (resends are answers to a
// damaged ACK, after the driver took its decision on the first copy).
struct SentReply {
  uint16_t tns = 0;
  bool damaged = false;
  bool accepted = false;
  std::vector<uint8_t> clean;  // the message as sent (damaged ones only)
  std::vector<uint8_t>
      delivered;  // the ACK pair before it and the frame, as the driver got them (damaged only)
};

struct ModeFigures {
  bool crc = false;
  double seconds = 0;
  Tally tally;
  df1sim::Counters counters;
  // To the host, from the replies sent and the transactions the driver took.
  uint64_t frames = 0, damaged = 0, caught = 0, passed = 0, passedChanged = 0, lost = 0;
  uint64_t replayDisagrees =
      0;                   // the offline reading of the delivered bytes differs from the driver's decision
  uint64_t unmatched = 0;  // transactions taken whose reply was not found
  uint64_t replyBytes = 0, requestBytes = 0, requests = 0;  // line bytes, for the frame rate at 19200
  ModelTally model;
};

uint16_t Tns(const std::vector<uint8_t>& m) {
  return m.size() >= 6 ? static_cast<uint16_t>(m[4] | m[5] << 8) : 0;
}

ModeFigures RunMode(const NoiseOptions& o, const hostkit::Driver& driver, bool crc) {
  ModeFigures f;
  f.crc = crc;
  std::string error;
  if (!hostkit::WriteSettingsFile("", 1, kLocalStation, crc, error)) Fail(error);

  std::mutex mutex;
  std::vector<SentReply> sent;
  std::vector<std::vector<uint8_t>> modelReplies;
  std::vector<uint8_t> lastControl;  // the last pair to the host, as delivered: the ACK before a reply
  df1sim::Config config;
  config.station = kSimStation;
  config.checksum = crc ? df1sim::Checksum::kCrc : df1sim::Checksum::kBcc;
  config.recordLimit = 8;
  config.noiseToHost = o.noise;
  config.noiseFromHost = o.noise;  // each direction draws its own noise from the seed
  config.onEvent = [&](const df1sim::Event& e) {
    std::lock_guard<std::mutex> lock(mutex);
    if (e.kind == df1sim::EventKind::kControlSent) {
      lastControl = e.wire;
    } else if (e.kind == df1sim::EventKind::kFrameReceived) {
      f.requestBytes += e.wire.size();
      ++f.requests;
    } else if (e.kind == df1sim::EventKind::kReplySent && e.resend == 0) {
      SentReply s;
      s.tns = Tns(e.message);
      s.damaged = e.damaged;
      if (e.damaged) {
        s.clean = e.message;
        s.delivered = lastControl;
        s.delivered.insert(s.delivered.end(), e.wire.begin(), e.wire.end());
      }
      sent.push_back(std::move(s));
      if (modelReplies.size() < kModelReplies) modelReplies.push_back(e.message);
      // The frame's size before the noise: DLE STX, the message with DLE doubled, DLE ETX, check.
      size_t bytes = 4 + (crc ? 2 : 1);
      for (uint8_t b : e.message) bytes += b == 0x10 ? 2 : 1;
      f.replyBytes += bytes;
      lastControl.clear();
    }
  };

  std::unique_ptr<df1sim::Simulator> sim;
  std::string port;
  try {
    sim = std::make_unique<df1sim::Simulator>(config);
    port = sim->StartOnPty();
  } catch (const std::exception& e) {
    Fail(e.what());
  }

  std::vector<uint16_t> taken;  // transaction numbers of the replies the driver took
  Options so;
  so.crc = crc;
  so.transactions = o.transactions;
  so.seed = o.seed;
  so.timeoutUnits = o.timeoutUnits;
  so.faultScale = 0;  // the noise alone
  so.quiet = true;
  so.afterCall = [&taken](int32_t result, uint16_t transaction) {
    if (result == 0) taken.push_back(transaction);
  };
  const auto start = Clock::now();
  f.tally = RunSoak(so, driver, *sim, port).tally;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sim->Stop();
  f.counters = sim->Counters();

  // Replies and the transactions taken are both in the order of the
  // transaction numbers; a taken one is the next reply with its number.
  size_t next = 0;
  for (uint16_t tns : taken) {
    size_t j = next;
    while (j < sent.size() && j < next + 256 && sent[j].tns != tns) ++j;
    if (j < sent.size() && sent[j].tns == tns) {
      sent[j].accepted = true;
      next = j + 1;
    } else {
      ++f.unmatched;
    }
  }
  for (const SentReply& s : sent) {
    ++f.frames;
    if (!s.damaged) continue;
    ++f.damaged;
    const Reception r = Receive(s.delivered, crc, s.clean);
    if (s.accepted) {
      ++f.passed;
      if (r.verdict != Verdict::kAccepted) {
        ++f.replayDisagrees;
      } else if (r.message != s.clean) {
        ++f.passedChanged;
      }
    } else {
      if (r.verdict == Verdict::kAccepted) ++f.replayDisagrees;
      if (r.verdict == Verdict::kLost) {
        ++f.lost;
      } else {
        ++f.caught;
      }
    }
  }
  f.model = RunModel(modelReplies, crc, o.noise, o.modelDamaged, 200 * o.modelDamaged);
  return f;
}

std::string Rate(uint64_t x, uint64_t n) {
  char buf[120];
  const Interval i = Wilson(x, n, kZ95);
  std::snprintf(buf, sizeof buf, "%" PRIu64 "/%" PRIu64 " = %.3g [%.3g, %.3g]", x, n,
                n ? static_cast<double>(x) / static_cast<double>(n) : 0.0, i.low, i.high);
  return buf;
}

double Ratio(uint64_t x, uint64_t n) { return n ? static_cast<double>(x) / static_cast<double>(n) : 0.0; }

// True when the model's rate lies within the measured count's 99.9 % interval.
bool Agrees(uint64_t x, uint64_t n, double model, const char* what, const char* mode) {
  if (n == 0) {
    // No damaged frame: nothing was measured, so nothing agrees.
    std::printf("NOT MEASURED  %s %s: no damaged frame (is the noise on?)\n", mode, what);
    return false;
  }
  const Interval i = Wilson(x, n, kZ999);
  if (model >= i.low && model <= i.high) return true;
  std::printf("DISAGREES  %s %s: measured %s, the model %.3g (outside the 99.9 %% interval [%.3g, %.3g])\n",
              mode, what, Rate(x, n).c_str(), model, i.low, i.high);
  return false;
}

// The sum of one column (good, refused, failed) of the results.
uint64_t Column(const Tally& t, size_t column) {
  uint64_t sum = 0;
  for (const auto& k : t.results) sum += k[column];
  return sum;
}

bool Print(const NoiseOptions& o, const ModeFigures& f) {
  const char* mode = f.crc ? "CRC" : "BCC";
  const Tally& t = f.tally;
  const df1sim::Counters& c = f.counters;
  const uint64_t wrong = t.readsWrong + t.writesNotLanded + t.oracleMisses;
  std::printf("\n%s mode: %" PRIu64 " transactions in %.1f s (%.0f a second), reply time-out %d ms\n", mode,
              t.calls, f.seconds, static_cast<double>(t.calls) / f.seconds, o.timeoutUnits * 10);
  std::printf("  results          %" PRIu64 " good, %" PRIu64 " refused, %" PRIu64 " failed, %" PRIu64
              " other\n",
              Column(t, 0), Column(t, 1), Column(t, 2), t.otherResults);
  std::printf("  line noise       to the host %" PRIu64 " of %" PRIu64 " bits flipped in %" PRIu64
              " bursts, %" PRIu64 " bytes garbled; from it %" PRIu64 " of %" PRIu64 " bits, %" PRIu64
              " bursts\n",
              c.noiseToHost.bitsFlipped, c.noiseToHost.lineBits, c.noiseToHost.bursts, c.noiseToHost.garbled,
              c.noiseFromHost.bitsFlipped, c.noiseFromHost.lineBits, c.noiseFromHost.bursts);
  std::printf("  replies          frames %" PRIu64 ", damaged %" PRIu64 ": caught %" PRIu64
              ", passed %" PRIu64 " (%" PRIu64 " with the message changed), lost %" PRIu64 "\n",
              f.frames, f.damaged, f.caught, f.passed, f.passedChanged, f.lost);
  std::printf(
      "                   (driver's decision and an offline reading of the same bytes differ for %" PRIu64
      "; taken replies not found %" PRIu64 ")\n",
      f.replayDisagrees, f.unmatched);
  std::printf("  requests         frames %" PRIu64 ", damaged %" PRIu64 ": caught %" PRIu64
              ", passed %" PRIu64 ", lost %" PRIu64 " (by df1sim's check)\n",
              c.fromHost.frames, c.fromHost.damaged, c.fromHost.caught, c.fromHost.passed, c.fromHost.lost);
  std::printf("  wrong values     %" PRIu64 " (reads %" PRIu64 ", writes reported good not landed %" PRIu64
              ", values no write explains %" PRIu64 ")\n",
              wrong, t.readsWrong, t.writesNotLanded, t.oracleMisses);
  for (const auto& e : t.examples) std::printf("                   %s\n", e.c_str());
  const ModelTally& m = f.model;
  std::printf("  per damaged reply, measured [95%% interval]        model (offline, %" PRIu64
              " damaged of %" PRIu64 " frames)\n",
              m.damaged, m.frames);
  std::printf("    taken, message changed  %-36s %.3g\n", Rate(f.passedChanged, f.damaged).c_str(),
              Ratio(m.acceptedChanged, m.damaged));
  std::printf("    taken (all)             %-36s %.3g\n", Rate(f.passed, f.damaged).c_str(),
              Ratio(m.accepted, m.damaged));
  std::printf("    lost                    %-36s %.3g\n", Rate(f.lost, f.damaged).c_str(),
              Ratio(m.lost, m.damaged));
  std::printf("  per damaged request, measured\n    passed df1sim's check   %s\n",
              Rate(c.fromHost.passed, c.fromHost.damaged).c_str());
  std::printf(
      "  model: the check passed a changed message in %.3g of damaged replies (%.3g taken, the rest"
      " refused for length or header); textbook %.3g\n",
      Ratio(m.checkPassedChanged, m.damaged), Ratio(m.acceptedChanged, m.damaged), m.Analytic(f.crc));
  const DamageShape& s = m.shape;
  std::printf("  model damage     %" PRIu64 " complete: %" PRIu64 " unchanged, %" PRIu64 " one byte, %" PRIu64
              " more bytes (%" PRIu64 " even bits over >16), %" PRIu64 " length changed\n",
              s.complete, s.unchanged, s.oneByte, s.multiByte, s.crcHard, s.lengthChanged);
  // At 19200 baud 8N1, a transaction is the request, two ACK pairs and
  // the reply: 10 bits a byte.
  const double txBytes = Ratio(f.requestBytes, f.requests) + 4 + Ratio(f.replyBytes, f.frames);
  const double perHour = 19200.0 / 10 / txBytes * 3600;
  std::printf(
      "  at 19200 baud    mean request %.1f + reply %.1f + 4 ACK bytes = %.1f bytes: at most %.0f"
      " transactions an hour\n",
      Ratio(f.requestBytes, f.requests), Ratio(f.replyBytes, f.frames), txBytes, perHour);

  bool ok = true;
  ok &= Agrees(f.passedChanged, f.damaged, Ratio(m.acceptedChanged, m.damaged),
               "replies taken with a changed message", mode);
  ok &= Agrees(f.passed, f.damaged, Ratio(m.accepted, m.damaged), "damaged replies taken", mode);
  if (f.crc && wrong != 0) {
    std::printf("FAILED     CRC mode: %" PRIu64 " wrong values reached the host\n", wrong);
    ok = false;
  }
  if (t.otherResults != 0) {
    std::printf("FAILED     %s mode: %" PRIu64 " calls returned an unknown code\n", mode, t.otherResults);
    ok = false;
  }
  return ok;
}

}  // namespace

int RunNoiseMeasure(const NoiseOptions& o, const hostkit::Driver& driver) {
  std::printf("qelsoak --noise %s, %ld transactions a mode, seed %u\n", df1sim::NoiseText(o.noise).c_str(),
              o.transactions, o.seed);
  std::fflush(stdout);
  bool ok = true;
  for (bool crc : {false, true}) {
    const ModeFigures f = RunMode(o, driver, crc);
    ok &= Print(o, f);
    std::fflush(stdout);
  }
  std::printf("%s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace qelsoak
