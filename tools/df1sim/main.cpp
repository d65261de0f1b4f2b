// df1sim: a DF1 full-duplex controller simulator on a pseudo-terminal or a
// serial port. With --pty the first line on stdout is the port name a host
// passes ("pts/N"). SIGINT or SIGTERM end it; a summary goes to stderr.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "df1sim/simulator.h"
#include "qel/version.h"

namespace {

// Exit code for any rejected option or setting, kept apart from 1, which main returns when the
// trace file cannot be opened or the simulator fails.
constexpr int kBadArguments = 3;  // as qelhost

// Reads the whole file through the stream buffer; an unreadable path throws std::runtime_error,
// which main's setup block reports with the exit code for bad arguments.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs after the simulator stops. Protocol counts always go to stderr; a fault line follows only
// when faults were injected, and a noise line per direction only when that direction carried bytes
// and something happened to them.
void PrintSummary(const df1sim::Counters& c) {
  std::fprintf(
      stderr,
      "df1sim: served %llu requests; frames received %llu (bad %llu, aborted %llu); "
      "ACK %llu, NAK %llu; replies resent %llu, unacknowledged %llu; duplicates %llu; "
      "other station %llu; error replies %llu\n",
      static_cast<unsigned long long>(c.requestsServed), static_cast<unsigned long long>(c.framesReceived),
      static_cast<unsigned long long>(c.badFrames), static_cast<unsigned long long>(c.abortedFrames),
      static_cast<unsigned long long>(c.acksSent), static_cast<unsigned long long>(c.naksSent),
      static_cast<unsigned long long>(c.repliesResent), static_cast<unsigned long long>(c.ackTimeouts),
      static_cast<unsigned long long>(c.duplicates), static_cast<unsigned long long>(c.otherStation),
      static_cast<unsigned long long>(c.errorReplies));
  if (c.FaultsTotal() > 0) {
    std::string kinds;
    // Kinds from index 1 up that have a nonzero count are appended as " name=count"; index 0 is
    // never listed.
    for (size_t i = 1; i < df1sim::kFaultKinds; ++i) {
      if (c.faults[i] == 0) continue;
      kinds += " " + std::string(df1sim::FaultName(static_cast<df1sim::FaultKind>(i))) + "=" +
               std::to_string(c.faults[i]);
    }
    std::fprintf(stderr, "df1sim: faults injected %llu:%s\n",
                 static_cast<unsigned long long>(c.FaultsTotal()), kinds.c_str());
  }
  // Prints nothing for a direction that sent no byte, or where no bit flipped, no byte was lost,
  // added or garbled, and no frame was damaged.
  auto noise = [](const char* way, const df1sim::NoiseStats& n, const df1sim::DamageCounts& d) {
    if (n.bytesSent == 0 ||
        (n.bitsFlipped == 0 && n.dropped == 0 && n.added == 0 && n.garbled == 0 && d.damaged == 0))
      return;
    std::fprintf(
        stderr,
        "df1sim: noise %s: %llu bytes, %llu of %llu bits flipped in %llu bursts, %llu lost, %llu added, "
        "%llu garbled; frames %llu, damaged %llu: caught by the check %llu, passed it %llu, lost %llu\n",
        way, static_cast<unsigned long long>(n.bytesSent), static_cast<unsigned long long>(n.bitsFlipped),
        static_cast<unsigned long long>(n.lineBits), static_cast<unsigned long long>(n.bursts),
        static_cast<unsigned long long>(n.dropped), static_cast<unsigned long long>(n.added),
        static_cast<unsigned long long>(n.garbled), static_cast<unsigned long long>(d.frames),
        static_cast<unsigned long long>(d.damaged), static_cast<unsigned long long>(d.caught),
        static_cast<unsigned long long>(d.passed), static_cast<unsigned long long>(d.lost));
  };
  noise("to the host", c.noiseToHost, c.toHost);
  noise("from the host", c.noiseFromHost, c.fromHost);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"df1sim: DF1 full-duplex controller simulator with SLC-style data tables"};
  bool pty = false;
  std::string device, parity = "none", checksum = "bcc", configFile, traceFile, randomSpec;
  std::string noiseBoth, noiseTo, noiseFrom;
  int baud = 19200, dataBits = 8, stopBits = 1, station = 1, turnaround = 0, ackTimeout = 1000;
  bool pace = false, noDuplicates = false, trace = false;
  std::vector<std::string> faults, moves;
  uint32_t seed = 1;

  auto* ptyOpt = app.add_flag("--pty", pty, "serve a new pseudo-terminal; prints its name (pts/N) first");
  app.add_option("--device", device, "serve this serial device")->excludes(ptyOpt);
  app.add_option("--baud", baud, "line speed of --device, and the pace of --pace")->capture_default_str();
  app.add_option("--parity", parity, "none, even or odd (--device; with --pace also the byte length)")
      ->check(CLI::IsMember({"none", "even", "odd"}))
      ->capture_default_str();
  app.add_option("--data-bits", dataBits, "7 or 8 (--device; with --pace also the byte length)")
      ->check(CLI::IsMember({7, 8}))
      ->capture_default_str();
  app.add_option("--stop-bits", stopBits, "1 or 2 (--device; with --pace also the byte length)")
      ->check(CLI::IsMember({1, 2}))
      ->capture_default_str();
  app.add_option("--station", station, "own DF1 station address")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  app.add_option("--checksum", checksum, "bcc or crc")
      ->check(CLI::IsMember({"bcc", "crc"}))
      ->capture_default_str();
  app.add_option("--config", configFile, "data table file (file N10 size 50, N7:0 = 100, ...)")
      ->check(CLI::ExistingFile);
  app.add_option("--move", moves,
                 "a value that moves, repeatable, after --config: 'N7:0 = ramp 0..100 / 5s', "
                 "'F8:0 = sine -1..1 / 2s', 'N7:1 = count / 1s', 'B3:0/0 = square / 1s', "
                 "'T4:0 = timer 500 / 10ms', 'C5:0 = counter 10 / 1s'")
      ->type_name("'ADDRESS = LAW'");
  app.add_flag("--no-duplicate-detection", noDuplicates, "answer a repeated SRC/CMD/TNS as a new request");
  app.add_option("--fault", faults,
                 "scripted fault for the next request, in order (repeatable): nak, enq, silence, bad-check, "
                 "wrong-tns, not-swapped, status=0x10, status=0xF0:6, short[=N], long[=N], delay=MS, "
                 "delay-reply=MS");
  app.add_option("--random", randomSpec,
                 "random faults per request: corrupt=R,drop=R,noise=R,nak=R,silence=R,delay=R,max-delay=MS");
  // The handle lets the setup apply the seed only when --seed was actually given.
  auto* seedOpt = app.add_option("--seed", seed, "seed of the random faults (default 1)");
  app.add_option("--noise", noiseBoth,
                 "line noise both ways: ber=1e-4,burst=1..16,drop=1e-5,add=1e-5,framing=1e-5,seed=N "
                 "(burst=N, A..B or geo:MEAN bits)")
      ->type_name("SETTINGS");
  app.add_option("--noise-to-host", noiseTo, "line noise on the bytes to the host only (as --noise)")
      ->type_name("SETTINGS");
  app.add_option("--noise-from-host", noiseFrom, "line noise on the bytes from the host only (as --noise)")
      ->type_name("SETTINGS");
  app.add_flag("--pace", pace,
               "send and take bytes no faster than --baud allows (start, data, parity and stop bits a byte)");
  app.add_option("--turnaround", turnaround, "pause in ms before each acknowledgement and reply")
      ->check(CLI::Range(0, 60000));
  app.add_option("--ack-timeout", ackTimeout, "ms to wait for the master's ACK of a reply")
      ->check(CLI::Range(1, 600000))
      ->capture_default_str();
  app.add_flag("--trace", trace, "decoded trace of every frame on stderr");
  app.add_option("--trace-file", traceFile, "decoded trace into this file");
  app.set_version_flag("--version", "df1sim " QEL_VERSION_STRING, "print the version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version as parse errors with exit code 0; app.exit prints their
    // text and returns that code.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::fprintf(stderr, "df1sim: %s\nRun 'df1sim --help' for the options.\n", e.what());
    return kBadArguments;
  }

  // Neither option is required by CLI11 alone, so the need for one of them is checked here.
  if (!pty && device.empty()) {
    std::fprintf(stderr, "df1sim: give --pty or --device PATH\n");
    return kBadArguments;
  }

  df1sim::Config config;
  std::vector<df1sim::Fault> script;
  try {
    // CLI11 already limited the station to 0..255, so the cast keeps its value.
    config.station = static_cast<uint8_t>(station);
    config.checksum = checksum == "crc" ? df1sim::Checksum::kCrc : df1sim::Checksum::kBcc;
    config.detectDuplicates = !noDuplicates;
    // The table is checked here, so that a mistake is named with the file or
    // option it is in.
    df1sim::DataTable check;
    // The scratch table takes the file first and then each --move, in the order config.table holds
    // them, so a count without a range reads the start value the file set.
    if (!configFile.empty()) {
      config.table = ReadFile(configFile);
      try {
        check.ApplyConfig(config.table);
      } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(configFile + ", " + e.what());
      }
    }
    for (const std::string& move : moves) {
      try {
        check.ApplyConfig(move);
      } catch (const std::invalid_argument& e) {
        const std::string why = e.what();  // "line 1: ..."
        throw std::invalid_argument("--move '" + move + "': " + why.substr(why.find(": ") + 2));
      }
      // The newline puts each move on its own line after the file's lines.
      config.table += "\n" + move;
    }
    for (const std::string& f : faults) {
      try {
        script.push_back(df1sim::ParseFault(f));
      } catch (const std::invalid_argument& e) {
        throw std::invalid_argument("--fault '" + f + "': " + e.what());
      }
    }
    // paceBaud stays 0 unless --pace is given; --baud still sets the device speed further on.
    config.paceBaud = pace ? baud : 0;
    config.turnaround = std::chrono::milliseconds(turnaround);
    config.ackTimeout = std::chrono::milliseconds(ackTimeout);
    if (!randomSpec.empty()) {
      try {
        config.random = df1sim::ParseRandomFaults(randomSpec);
      } catch (const std::invalid_argument& e) {
        throw std::invalid_argument("--random '" + randomSpec + "': " + e.what());
      }
    }
    // An explicit --seed overrides any seed from --random; otherwise that seed, or the Config
    // default, is kept.
    if (seedOpt->count() > 0) config.random.seed = seed;
    auto noise = [](const char* option, const std::string& text) {
      try {
        return df1sim::ParseNoise(text);
      } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string(option) + " '" + text + "': " + e.what());
      }
    };
    // --noise sets both directions first, and a one-way option then replaces that direction's
    // settings whole. With --noise ber=1e-4 --noise-to-host drop=1e-3, bytes to the host get drop
    // only (ber back to 0), while bytes from the host keep ber=1e-4.
    if (!noiseBoth.empty()) config.noiseToHost = config.noiseFromHost = noise("--noise", noiseBoth);
    if (!noiseTo.empty()) config.noiseToHost = noise("--noise-to-host", noiseTo);
    if (!noiseFrom.empty()) config.noiseFromHost = noise("--noise-from-host", noiseFrom);
    config.baud = baud;
    config.parity = parity == "even" ? 'E' : parity == "odd" ? 'O' : 'N';
    config.dataBits = dataBits;
    config.stopBits = stopBits;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "df1sim: %s\n", e.what());
    return kBadArguments;
  }

  std::FILE* traceOut = nullptr;
  // --trace-file wins over --trace; with neither, config.trace stays empty.
  if (!traceFile.empty()) {
    traceOut = std::fopen(traceFile.c_str(), "w");
    if (traceOut == nullptr) {
      std::fprintf(stderr, "df1sim: cannot write %s: %s\n", traceFile.c_str(), std::strerror(errno));
      return 1;
    }
  } else if (trace) {
    traceOut = stderr;
  }
  if (traceOut != nullptr) {
    // Every line is flushed at once, so the trace is complete up to the moment the process stops,
    // and it can be read while the simulator runs.
    config.trace = [traceOut](const std::string& line) {
      std::fprintf(traceOut, "%s\n", line.c_str());
      std::fflush(traceOut);
    };
  }

  // Signals are taken by sigwait below, never by a handler on another thread.
  sigset_t signals;
  // Threads created after this call inherit the blocked mask, so it is set before the Simulator
  // exists. A thread that did not block SIGINT or SIGTERM could take the signal with its default
  // action and end the process without Stop or the summary.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  int rc = 0;
  try {
    df1sim::Simulator sim(config);
    sim.ScriptFaults(script);
    if (pty) {
      // The name goes to stdout alone and is flushed at once, since a host reading the pipe needs
      // this first line before it can open the port.
      const std::string name = sim.StartOnPty();
      std::printf("%s\n", name.c_str());
      std::fflush(stdout);
    } else {
      sim.StartOnDevice(device);
    }
    std::fprintf(stderr, "df1sim: station %d, %s, serving %s\n", station, checksum == "crc" ? "CRC" : "BCC",
                 sim.PortName().c_str());
    int sig = 0;
    // Blocks until SIGINT or SIGTERM arrives; sig records which one, for the message below.
    sigwait(&signals, &sig);
    // Counters are read only after Stop returns.
    sim.Stop();
    std::fprintf(stderr, "df1sim: stopped by %s\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    PrintSummary(sim.Counters());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "df1sim: %s\n", e.what());
    rc = 1;
  }
  // stderr stays open; only a file opened for --trace-file is closed, after the simulator is gone.
  if (traceOut != nullptr && traceOut != stderr) std::fclose(traceOut);
  return rc;
}
