// Line noise in df1sim: the bit error process, the byte effects, their text
// form, and the noise acting on one direction of a served line at a time.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "df1sim/noise.h"
#include "df1sim_line.h"

namespace {

using namespace df1sim_test;

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// |observed - expected| within k standard deviations of a count that is
// binomial (or Poisson) with that expectation.
void ExpectCountNear(double observed, double expected, double k, const std::string& what) {
  EXPECT_NEAR(observed, expected, k * std::sqrt(expected) + 1) << what;
}

}  // namespace

TEST(Df1simNoise, ParsesItsTextAndRefusesNonsense) {
  const df1sim::NoiseSettings s =
      df1sim::ParseNoise("ber=1e-4, burst=2..16, drop=1e-5,add=2e-5,framing=3e-5,seed=7");
  EXPECT_EQ(s.ber, 1e-4);
  EXPECT_EQ(s.burst.shape, df1sim::BurstLength::Shape::kUniform);
  EXPECT_EQ(s.burst.min, 2);
  EXPECT_EQ(s.burst.max, 16);
  EXPECT_EQ(s.drop, 1e-5);
  EXPECT_EQ(s.add, 2e-5);
  EXPECT_EQ(s.framing, 3e-5);
  EXPECT_EQ(s.seed, 7u);
  EXPECT_EQ(df1sim::ParseNoise(df1sim::NoiseText(s)).burst.max, 16);
  EXPECT_EQ(df1sim::ParseNoise("burst=geo:4").burst.mean, 4);
  EXPECT_EQ(df1sim::ParseNoise("burst=8").burst.min, 8);
  EXPECT_FALSE(df1sim::ParseNoise("seed=3").Any());

  const char* bad[] = {
      "ber=2",          // beyond 0.5
      "ber=-1e-4",      // negative
      "ber=abc",        // not a number
      "ber=0.6",        // beyond 0.5
      "burst=0",        // no bits
      "burst=9..3",     // backwards
      "burst=geo:0.5",  // mean below one bit
      "drop=1.5",       // beyond 1
      "hiss=1e-3",      // unknown
      "ber",            // no value
  };
  for (const char* text : bad) EXPECT_THROW(df1sim::ParseNoise(text), std::invalid_argument) << text;
}

TEST(Df1simNoise, SameSeedSameNoiseEachDirectionItsOwn) {
  const Bytes bytes = RandomBytes(20000, 1);
  const df1sim::ByteFormat format;
  auto carry = [&](uint64_t seed, uint64_t stream) {
    df1sim::NoiseSettings s = df1sim::ParseNoise("ber=1e-3,burst=1..8,drop=1e-3,add=1e-3,framing=1e-3");
    s.seed = seed;
    df1sim::NoiseChannel channel(s, format, stream);
    Bytes out;
    channel.Carry(bytes, &out);
    return out;
  };
  const Bytes first = carry(5, 1);
  EXPECT_NE(first, bytes);
  EXPECT_EQ(carry(5, 1), first);
  EXPECT_NE(carry(6, 1), first);
  EXPECT_NE(carry(5, 2), first);
}

TEST(Df1simNoise, BitErrorRateWithinItsConfidenceBound) {
  // Single-bit errors in 8N1 bytes: a flip is in one of 10 line bits, 8 of
  // them data bits (the byte differs in that bit), 2 start or stop bits (the
  // byte arrives as garbage).
  for (double ber : {1e-3, 1e-4}) {
    const size_t n = 400000;
    const Bytes bytes = RandomBytes(n, 2);
    df1sim::NoiseSettings s;
    s.ber = ber;
    s.seed = 11;
    df1sim::NoiseChannel channel(s, df1sim::ByteFormat{}, 1);
    Bytes out;
    channel.Carry(bytes, &out);
    ASSERT_EQ(out.size(), n);
    const df1sim::NoiseStats stats = channel.Stats();
    EXPECT_EQ(stats.lineBits, n * 10);
    const std::string at = "ber " + std::to_string(ber);
    ExpectCountNear(static_cast<double>(stats.bitsFlipped), ber * n * 10, 5, at + ": flipped bits");
    size_t changed = 0, oneBit = 0;
    for (size_t i = 0; i < n; ++i) {
      const int d = std::popcount(static_cast<unsigned>(bytes[i] ^ out[i]));
      changed += d > 0;
      oneBit += d == 1;
    }
    const double pByte = 1 - std::pow(1 - ber, 10);
    ExpectCountNear(static_cast<double>(changed), pByte * n, 5, at + ": bytes changed");
    EXPECT_EQ(changed, stats.bytesDamaged) << at;
    // 8 of 10 flips in a data bit; a garbage byte differs in one bit 8 times in 255.
    const double oneBitShare = 0.8 + 0.2 * 8 / 255;
    ExpectCountNear(static_cast<double>(oneBit), oneBitShare * changed, 5, at + ": bytes one bit off");
    ExpectCountNear(static_cast<double>(stats.garbled), 0.2 * changed, 5, at + ": garbled bytes");
  }
}

TEST(Df1simNoise, BurstsHaveTheLengthsAsked) {
  struct Case {
    const char* burst;
    int shortest, longest;  // of every burst
    double mean;
  };
  const Case cases[] = {{"12", 12, 12, 12}, {"2..16", 2, 16, 9}, {"geo:4", 1, 4096, 4}};
  for (const Case& c : cases) {
    const double ber = 1e-4;
    const df1sim::NoiseSettings s = df1sim::ParseNoise(std::string("ber=1e-4,burst=") + c.burst);
    std::mt19937_64 rng(3);
    df1sim::BitErrors errors(s.ber, s.burst, &rng);
    const uint64_t bits = 20'000'000;
    std::vector<uint64_t> flips;
    for (uint64_t i = 0; i < bits; ++i)
      if (errors.Next()) flips.push_back(i);
    // A burst begins and ends with a flipped bit; bursts lie tens of
    // thousands of bits apart, so flips closer than the longest burst
    // belong to one.
    const uint64_t apart = c.shortest == 1 ? 200 : static_cast<uint64_t>(c.longest);
    std::vector<uint64_t> spans;
    uint64_t first = flips.empty() ? 0 : flips[0];
    for (size_t i = 1; i <= flips.size(); ++i) {
      if (i == flips.size() || flips[i] - flips[i - 1] > apart) {
        spans.push_back(flips[i - 1] - first + 1);
        if (i < flips.size()) first = flips[i];
      }
    }
    const double bursts = static_cast<double>(errors.bursts());
    ASSERT_GT(bursts, 100) << c.burst;
    EXPECT_NEAR(static_cast<double>(spans.size()), bursts, 0.01 * bursts + 1) << c.burst;
    double sum = 0, sumSq = 0;
    size_t outside = 0;
    for (uint64_t span : spans) {
      outside += span < static_cast<uint64_t>(c.shortest) || span > static_cast<uint64_t>(c.longest);
      sum += static_cast<double>(span);
      sumSq += static_cast<double>(span) * static_cast<double>(span);
    }
    EXPECT_LE(outside, spans.size() / 100) << c.burst;
    const double mean = sum / static_cast<double>(spans.size());
    const double sd = std::sqrt(std::max(0.0, sumSq / static_cast<double>(spans.size()) - mean * mean));
    EXPECT_NEAR(mean, c.mean, 5 * sd / std::sqrt(static_cast<double>(spans.size())) + 0.05) << c.burst;
    EXPECT_NEAR(static_cast<double>(errors.burstBits()) / bursts, c.mean, 0.1 * c.mean) << c.burst;
    // The bit error rate holds whatever the bursts: within 5 standard
    // deviations of a count of bursts, each flipping MeanFlips bits.
    const double expected = ber * static_cast<double>(bits);
    EXPECT_NEAR(static_cast<double>(flips.size()), expected,
                5 * s.burst.MeanFlips() * std::sqrt(expected / s.burst.MeanFlips()) + s.burst.Mean())
        << c.burst;
  }
}

TEST(Df1simNoise, LosesAddsAndGarblesBytesAtTheirRates) {
  const size_t n = 100000;
  const Bytes bytes = RandomBytes(n, 4);
  const df1sim::NoiseSettings s = df1sim::ParseNoise("drop=0.01,add=0.02,framing=0.03,seed=9");
  df1sim::NoiseChannel channel(s, df1sim::ByteFormat{}, 1);
  std::vector<df1sim::NoiseChannel::Delivered> out;
  size_t touched = 0;
  for (uint8_t b : bytes) touched += channel.Carry(b, &out);
  const df1sim::NoiseStats st = channel.Stats();
  EXPECT_EQ(st.bitsFlipped, 0u);
  ExpectCountNear(static_cast<double>(st.dropped), 0.01 * n, 5, "lost");
  ExpectCountNear(static_cast<double>(st.added), 0.02 * (n - st.dropped), 5, "added");
  ExpectCountNear(static_cast<double>(st.garbled), 0.03 * (n - st.dropped), 5, "garbled");
  EXPECT_EQ(out.size(), n - st.dropped + st.added);
  EXPECT_EQ(st.bytesDelivered, out.size());
  size_t marked = 0;
  for (const auto& d : out) marked += d.damaged;
  EXPECT_EQ(marked, st.bytesDamaged);
  EXPECT_LE(touched, 2 * st.dropped + st.added + st.garbled);  // a lost byte touches the next one too
  EXPECT_GE(touched, st.garbled);
}

namespace {

// Sends `requests` reads of 20 words, ACKs whatever comes back, and gives
// the bytes the host received.
// `quiet`: the silence that ends an answer, well past the simulator's
// time-outs (longer where a late wake-up must not change what is seen).
Bytes Converse(Master& master, int requests, bool crc, std::chrono::milliseconds quiet = 100ms) {
  Bytes received;
  for (int i = 0; i < requests; ++i) {
    master.Write(Frame(Request(1, 0, static_cast<uint16_t>(0x200 + i), 0xA2, 40, 7, 0x89, 0, 0), crc));
    while (true) {
      const Bytes got = master.Read(1, quiet);
      if (got.empty()) break;
      received.push_back(got[0]);
    }
    master.Write(kAck);
  }
  return received;
}

df1sim::Config NoisyConfig(bool toHost, uint64_t seed) {
  df1sim::Config config;
  config.checksum = df1sim::Checksum::kCrc;
  config.frameTimeout = 30ms;
  config.ackTimeout = 30ms;
  config.table = "N7:0 = 1234\nN7:19 = 0x1010\n";
  df1sim::NoiseSettings noise = df1sim::ParseNoise("ber=3e-3");
  noise.seed = seed;
  (toHost ? config.noiseToHost : config.noiseFromHost) = noise;
  return config;
}

}  // namespace

TEST_F(Df1simLine, NoiseToTheHostDamagesOnlyWhatTheHostGets) {
  EventLog log;
  df1sim::Config config = NoisyConfig(true, 21);
  config.onEvent = log.Callback();
  Start(config);
  const int requests = 16;
  const Bytes received = Converse(*master_, requests, true);
  const auto events = log.WaitFor(0);
  sim_->Stop();
  const df1sim::Counters c = sim_->Counters();

  // Requests arrive whole.
  EXPECT_EQ(c.fromHost.frames, static_cast<uint64_t>(requests));
  EXPECT_EQ(c.fromHost.damaged, 0u);
  EXPECT_EQ(c.noiseFromHost.bitsFlipped, 0u);
  // What the host got is what the events say went out, and a reply is
  // marked damaged exactly when it is not the frame of its message.
  Bytes sent;
  size_t damagedReplies = 0;
  for (const auto& e : events) {
    if (e.kind == df1sim::EventKind::kFrameReceived) {
      EXPECT_TRUE(e.checkOk && !e.damaged);
    }
    if (e.kind != df1sim::EventKind::kReplySent && e.kind != df1sim::EventKind::kControlSent) continue;
    sent.insert(sent.end(), e.wire.begin(), e.wire.end());
    if (e.kind == df1sim::EventKind::kReplySent) {
      EXPECT_EQ(e.damaged, e.wire != Frame(e.message, true));
      damagedReplies += e.damaged;
    } else {
      EXPECT_EQ(e.damaged, e.wire != (Bytes{df1::kDle, e.control}));
    }
  }
  EXPECT_EQ(received, sent);
  // About 3 flips in each 51-byte reply: most are damaged.
  EXPECT_GT(damagedReplies, static_cast<size_t>(requests / 2));
  EXPECT_EQ(c.toHost.damaged, damagedReplies);
  EXPECT_EQ(c.toHost.frames, c.requestsServed + c.repliesResent);
  // The host here ACKs whatever comes: a damaged reply passes or goes unanswered.
  EXPECT_EQ(c.toHost.caught, 0u);
  EXPECT_EQ(c.toHost.passed + c.toHost.lost, c.toHost.damaged);
  EXPECT_GT(c.noiseToHost.bitsFlipped, 0u);
}

TEST_F(Df1simLine, NoiseFromTheHostDamagesOnlyWhatTheSimulatorGets) {
  EventLog log;
  df1sim::Config config = NoisyConfig(false, 22);
  config.onEvent = log.Callback();
  Start(config);
  const int requests = 16;
  Converse(*master_, requests, true);
  const auto events = log.WaitFor(0);
  sim_->Stop();
  const df1sim::Counters c = sim_->Counters();

  EXPECT_EQ(c.toHost.damaged, 0u);
  EXPECT_EQ(c.toHost.controlsDamaged, 0u);
  EXPECT_EQ(c.noiseToHost.bitsFlipped, 0u);
  size_t damaged = 0;
  for (const auto& e : events) {
    if (e.kind == df1sim::EventKind::kReplySent || e.kind == df1sim::EventKind::kControlSent) {
      EXPECT_FALSE(e.damaged);
    }
    if (e.kind != df1sim::EventKind::kFrameReceived) continue;
    damaged += e.damaged;
    // An undamaged frame is one the host sent, and its check is good.
    if (!e.damaged) {
      EXPECT_TRUE(e.checkOk && e.wire == Frame(e.message, true));
    }
  }
  // About 0.6 flips in each 21-byte request (and its ACK): some are damaged.
  EXPECT_GT(damaged, 0u);
  EXPECT_EQ(c.fromHost.damaged, damaged);
  // CRC-16 catches every damage of so few bits.
  EXPECT_EQ(c.fromHost.passed, 0u);
  EXPECT_EQ(c.fromHost.caught, c.fromHost.damaged);
  EXPECT_GT(c.noiseFromHost.bitsFlipped, 0u);
}

TEST_F(Df1simLine, NoiseOnTheLineIsReproducibleForASeed) {
  auto run = [this](uint64_t seed) {
    EventLog log;
    df1sim::Config config = NoisyConfig(true, seed);
    config.noiseFromHost = config.noiseToHost;
    // Waits far longer than the host's pause before it acknowledges: what the
    // simulator does then follows from the bytes alone, not from whether its
    // thread woke in time on a busy machine.
    config.frameTimeout = 2s;
    config.ackTimeout = 2s;
    config.onEvent = log.Callback();
    Start(config);
    const Bytes received = Converse(*master_, 10, true, 300ms);
    // The last acknowledgement taken in before the simulator stops, on a
    // busy machine too.
    std::this_thread::sleep_for(300ms);
    sim_->Stop();
    std::vector<std::pair<df1sim::EventKind, Bytes>> seen;
    for (const auto& e : log.WaitFor(0)) seen.emplace_back(e.kind, e.wire);
    return std::make_pair(received, seen);
  };
  const auto first = run(31);
  EXPECT_EQ(run(31), first);
  EXPECT_NE(run(32).first, first.first);
}
