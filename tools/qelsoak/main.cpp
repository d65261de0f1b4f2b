// qelsoak: the driver, loaded and called as a host calls it, against df1sim
// on a pseudo-terminal with faults injected at a fixed seed. Writes of known
// patterns are mixed with read-backs of every kind; every value the driver
// reports good is compared with the simulator's table, and every write it
// reports good with what landed there.
//
//   qelsoak [--mode crc|bcc] [--transactions N] [--seed S] [--timeout UNITS]
//           [--fault-scale X] [--quiet]
//
// Exit status: 0 when every call returned a known code within its bound, the
// connection recovered each time the faults stopped, and (CRC mode) no value
// was wrong; 1 otherwise; 2 for a usage or set-up error.
#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "df1sim/simulator.h"
#include "hostkit/driver.h"
#include "hostkit/library.h"
#include "hostkit/settings_file.h"
#include "hostkit/work_folder.h"
#include "qel/abi.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  bool crc = true;
  long transactions = 2000;
  uint32_t seed = 1;
  int32_t timeoutUnits = 5;  // 50 ms
  double faultScale = 1.0;
  bool quiet = false;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "qelsoak: %s\nusage: qelsoak [--mode crc|bcc] [--transactions N] [--seed S] [--timeout UNITS]"
               " [--fault-scale X] [--quiet]\n",
               why);
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value after " + arg).c_str());
      return argv[++i];
    };
    try {
      if (arg == "--mode") {
        const std::string m = value();
        if (m != "crc" && m != "bcc") Usage("mode is crc or bcc");
        o.crc = m == "crc";
      } else if (arg == "--transactions") {
        o.transactions = std::stol(value());
      } else if (arg == "--seed") {
        o.seed = static_cast<uint32_t>(std::stoul(value()));
      } else if (arg == "--timeout") {
        o.timeoutUnits = static_cast<int32_t>(std::stol(value()));
      } else if (arg == "--fault-scale") {
        o.faultScale = std::stod(value());
      } else if (arg == "--quiet") {
        o.quiet = true;
      } else {
        Usage(("unknown argument " + arg).c_str());
      }
    } catch (const std::logic_error&) {
      Usage(("bad value for " + arg).c_str());
    }
  }
  if (o.transactions < 1 || o.timeoutUnits < 1 || o.timeoutUnits > 1000 || o.faultScale < 0) {
    Usage("values out of range");
  }
  return o;
}

// The files of the simulator's default table that the soak uses, and their
// sizes in elements.
constexpr int kBitFile = 3, kTimerFile = 4, kCounterFile = 5, kControlFile = 6, kIntFile = 7, kFloatFile = 8,
              kStringFile = 9;
constexpr int kBitElements = 256, kThreeWordElements = 100, kIntElements = 256, kFloatElements = 128,
              kStringElements = 32;
constexpr uint16_t kLocalStation = 5;
constexpr int kSimStation = 1;

// The kinds of transaction, each with its own tally of results.
enum Kind {
  kWriteWord,
  kWriteBlock,
  kWriteFloat,
  kWriteFloatBlock,
  kWriteBit,
  kWriteString,
  kWriteTimerWord,
  kReadWord,
  kReadBlock,
  kReadFloat,
  kReadFloatBlock,
  kReadBit,
  kReadString,
  kReadTimerWord,
  kReadTimerBlock,
  kKinds
};
constexpr const char* kKindNames[kKinds] = {
    "write word",       "write block",      "write float", "write float block", "write bit",
    "write string",     "write timer word", "read word",   "read block",        "read float",
    "read float block", "read bit",         "read string", "read timer word",   "read timer block"};
constexpr int kKindWeights[kKinds] = {8, 6, 5, 4, 6, 4, 5, 8, 8, 5, 5, 6, 5, 5, 6};

// What the soak knows of the table: for each word it has written, every
// value the word may hold. A good write leaves one; a write reported failed
// may have landed, so it adds its value to those already possible, until the
// next good write.
class Oracle {
 public:
  using Key = std::pair<int, int>;  // file, word index within the file

  void GoodWrite(Key key, uint16_t value) { words_[key] = {value}; }
  void FailedWrite(Key key, uint16_t value) {
    auto it = words_.find(key);
    if (it == words_.end()) return;  // never written: the soak does not know its value
    AddCapped(it->second, value);
  }
  // A bit write changes one bit of every value the word may hold.
  void BitWrite(Key key, int bit, bool value, bool good) {
    auto it = words_.find(key);
    if (it == words_.end()) return;
    std::set<uint16_t> changed;
    for (uint16_t v : it->second) changed.insert(Apply(v, bit, value));
    if (good) {
      it->second = changed;
    } else {
      for (uint16_t v : changed) AddCapped(it->second, v);
    }
  }
  // False when the word is known and the value is none it may hold.
  bool Allows(Key key, uint16_t value) const {
    auto it = words_.find(key);
    return it == words_.end() || it->second.count(value) != 0;
  }
  void Seed(Key key, uint16_t value) { words_[key] = {value}; }

  void GoodString(int element, const std::string& s) { strings_[element] = {s}; }
  void FailedString(int element, const std::string& s) {
    auto it = strings_.find(element);
    if (it != strings_.end()) it->second.insert(s);
  }
  bool AllowsString(int element, const std::string& s) const {
    auto it = strings_.find(element);
    return it == strings_.end() || it->second.count(s) != 0;
  }

  const std::map<Key, std::set<uint16_t>>& Words() const { return words_; }
  const std::map<int, std::set<std::string>>& Strings() const { return strings_; }

 private:
  static uint16_t Apply(uint16_t v, int bit, bool on) {
    return on ? static_cast<uint16_t>(v | (1u << bit)) : static_cast<uint16_t>(v & ~(1u << bit));
  }
  static void AddCapped(std::set<uint16_t>& s, uint16_t v) {
    if (s.size() < 256) s.insert(v);
  }
  std::map<Key, std::set<uint16_t>> words_;
  std::map<int, std::set<std::string>> strings_;
};

struct Tally {
  std::array<std::array<uint64_t, 3>, kKinds> results{};  // by kind, result 0, 1, 2
  uint64_t otherResults = 0;
  uint64_t readsWrong = 0;       // a read reported good gave a value other than the table's
  uint64_t writesNotLanded = 0;  // a write reported good did not leave its value in the table
  uint64_t oracleMisses = 0;     // a value the table or a read gave that no write can explain
  uint64_t overBound = 0;
  uint64_t recoveries = 0, recoveriesFailed = 0;
  double maxCallMs = 0, totalCallMs = 0;
  uint64_t calls = 0;
  std::vector<std::string> examples;  // the first few wrong values, for the report
  void Example(const std::string& s) {
    if (examples.size() < 10) examples.push_back(s);
  }
};

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "qelsoak: %s\n", why.c_str());
  std::exit(2);
}

class Soak {
 public:
  Soak(const Options& o, const hostkit::Driver& driver, df1sim::Simulator& sim)
      : o_(o), driver_(driver), sim_(sim), rng_(o.seed * 2654435761u + 17) {}

  void Open(const std::string& port) {
    std::string error;
    if (!conn_.Allocate(error)) Fail(error);
    hostkit::LineSettings line;
    line.port = port;
    line.baudRate = 19200;
    line.replyTimeout = o_.timeoutUnits;
    line.connection = 1;
    if (conn_.Open(line) != QEL_OK) Fail("the driver could not open the simulator's port");
    if (conn_.state()->localStation != kLocalStation) Fail("the settings file was not read");
  }
  void Close() { conn_.Close(); }

  // The longest a call may take: five attempts, each bounded as the exchange
  // documents it (901 waits of the read time-out, three purges of at most
  // 64 x 50 ms, three writes of at most 1 s beyond their line time), plus
  // the acknowledgement after it.
  double BoundMs() const {
    const double t = o_.timeoutUnits * 10.0;
    const double lineMs = 2.0 * 2 * 306 * 10 * 1000.0 / 19200;  // a whole frame's line time, twice over
    const double attempt = 901 * t + 3 * (64 * 50.0) + 3 * (1000.0 + lineMs) + 2;
    return 5 * attempt;
  }

  void Run() {
    SeedOracle();
    const long calmEvery = 500;
    for (long i = 0; i < o_.transactions; ++i) {
      if (i > 0 && i % calmEvery == 0) Recover();
      MaybeScriptFault();
      One(PickKind());
      if (!o_.quiet && (i + 1) % 10000 == 0) {
        std::fprintf(stderr, "  %ld transactions, %" PRIu64 " wrong so far\n", i + 1,
                     tally_.readsWrong + tally_.writesNotLanded + tally_.oracleMisses);
      }
    }
    Recover();
    FinalCompare();
  }

  const Tally& tally() const { return tally_; }
  uint64_t scripted() const { return scripted_; }

 private:
  Kind PickKind() {
    std::discrete_distribution<int> d(std::begin(kKindWeights), std::end(kKindWeights));
    return static_cast<Kind>(d(rng_));
  }
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Words with many DLE and ETX bytes as well as random ones, so that the
  // doubling of DLE is exercised on every path.
  uint16_t Pattern() {
    switch (Uniform(0, 5)) {
      case 0:
        return 0x1010;
      case 1:
        return static_cast<uint16_t>(0x1000 | Uniform(0, 255));
      case 2:
        return static_cast<uint16_t>(Uniform(0, 255) << 8 | 0x10);
      case 3:
        return static_cast<uint16_t>(0x0310 ^ Uniform(0, 1) * 0x1313);
      default:
        return static_cast<uint16_t>(Uniform(0, 0xFFFF));
    }
  }
  float FloatPattern() {
    uint32_t bits = static_cast<uint32_t>(Pattern()) << 16 | Pattern();
    // Keep clear of NaN: its bytes may be changed by a float copy.
    if ((bits & 0x7F800000u) == 0x7F800000u) bits &= 0xBFFFFFFFu;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  std::string StringPattern() {
    const int length = Uniform(0, 90);
    std::string s;
    for (int i = 0; i < length; ++i)
      s.push_back(static_cast<char>(Uniform(0, 9) == 0 ? 0x10 : Uniform(0x20, 0x7E)));
    return s;
  }

  // Faults that the random ones of the simulator do not cover, one now and
  // then for the next request: ENQ, a reply for another transaction or with
  // stations not swapped, error statuses, a bad check, short and long
  // replies, and a reply delayed past the time-out.
  void MaybeScriptFault() {
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng_) >= 0.05 * o_.faultScale) return;
    const auto late = std::chrono::milliseconds(o_.timeoutUnits * 10 + Uniform(10, 100));
    df1sim::Fault f;
    switch (Uniform(0, 10)) {
      case 0:
        f = df1sim::Fault::Enq();
        break;
      case 1:
        f = df1sim::Fault::WrongTns();
        break;
      case 2:
        f = df1sim::Fault::NotSwapped();
        break;
      case 3:
        f = df1sim::Fault::Status(0x02);
        break;
      case 4:
        f = df1sim::Fault::Status(0x10);
        break;
      case 5:
        f = df1sim::Fault::Status(0xF0, 0x06);
        break;
      case 6:
        f = df1sim::Fault::BadCheck();
        break;
      case 7:
        f = df1sim::Fault::ShortReply(Uniform(1, 3));
        break;
      case 8:
        f = df1sim::Fault::LongReply(Uniform(1, 3));
        break;
      case 9:
        f = df1sim::Fault::DelayReply(late);
        break;
      default:
        f = df1sim::Fault::Delay(late);
        break;
    }
    sim_.ScriptFault(f);
    ++scripted_;
  }

  // Faults stop: the next transaction must succeed and read back what the
  // one before it wrote.
  void Recover() {
    sim_.ClearFaults();
    sim_.ScriptFaults(std::vector<df1sim::Fault>(64, df1sim::Fault::None()));
    const int element = Uniform(0, kIntElements - 1);
    const uint16_t value = Pattern();
    const bool ok =
        WriteWordAt(element, value) == QEL_OK && ReadWordAt(element) == QEL_OK && lastWord_ == value;
    ++tally_.recoveries;
    if (!ok) {
      ++tally_.recoveriesFailed;
      tally_.Example("no recovery after the faults stopped, at element " + std::to_string(element));
    }
    sim_.ClearFaults();
  }

  // One call through QelMain, timed.
  int32_t Call(Kind kind, int32_t opcode, void* params) {
    const auto start = Clock::now();
    const int32_t r = driver_.Call(opcode, params, conn_.state());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ++tally_.calls;
    tally_.totalCallMs += ms;
    tally_.maxCallMs = std::max(tally_.maxCallMs, ms);
    if (ms > BoundMs()) ++tally_.overBound;
    if (r >= 0 && r <= 2) {
      ++tally_.results[kind][r];
    } else {
      ++tally_.otherResults;
    }
    return r;
  }

  // Operation 3 gives the ItemAddress, as a host gets it.
  ItemAddress Parse(const std::string& text, int32_t dataType) {
    ParseRequest p{text.c_str(), 0, dataType, 0, {}};
    if (driver_.Call(QEL_OP_PARSE, &p) != QEL_OK) {
      Fail("the driver refused the address " + text);
    }
    return p.address;
  }
  static std::string Text(char letter, int file, int element, int sub = -1, int bit = -1) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%02d%c%03d%03d", kSimStation, letter, file, element);
    if (sub >= 0) n += std::snprintf(buf + n, sizeof buf - n, "%02d", sub);
    if (bit >= 0) std::snprintf(buf + n, sizeof buf - n, "%02d", bit);
    return buf;
  }
  static ItemRequest Item(const ItemAddress& a, int32_t dataType, int32_t count, void* values) {
    ItemRequest item{};
    item.address = a;
    item.dataType = dataType;
    item.count = count;
    item.values = values;
    return item;
  }

  void Wrong(const std::string& what) { tally_.Example(what); }

  // The words a read reported good must be the table's now (nothing the
  // driver sent after its good attempt can have changed it) and values some
  // write explains.
  void CheckReadWord(const char* kind, int file, int wordIndex, int element, int sub, uint16_t got) {
    const uint16_t table = sim_.Word(file, element, sub);
    if (got != table) {
      ++tally_.readsWrong;
      char buf[160];
      std::snprintf(buf, sizeof buf, "%s of file %d element %d.%d gave %04X, the table holds %04X", kind,
                    file, element, sub, got, table);
      Wrong(buf);
    } else if (!oracle_.Allows({file, wordIndex}, got)) {
      ++tally_.oracleMisses;
      Wrong(std::string(kind) + ": a value no write explains");
    }
  }
  void CheckWrittenWord(const char* kind, int file, int element, int sub, uint16_t want) {
    const uint16_t table = sim_.Word(file, element, sub);
    if (table != want) {
      ++tally_.writesNotLanded;
      char buf[160];
      std::snprintf(buf, sizeof buf,
                    "%s to file %d element %d.%d reported good: wrote %04X, the table holds %04X", kind, file,
                    element, sub, want, table);
      Wrong(buf);
    }
  }

  // N7 words. Word index = element.
  int32_t WriteWordAt(int element, uint16_t value) {
    uint16_t slots[2] = {0xBEEF, value};
    ItemRequest item = Item(Parse(Text('N', kIntFile, element), 0), 0, 1, slots);
    const int32_t r = Call(kWriteWord, QEL_OP_WRITE_VALUE, &item);
    NoteWordWrite("write word", kIntFile, element, element, 0, value, r);
    return r;
  }
  int32_t ReadWordAt(int element) {
    uint16_t slots[2] = {0xBEEF, 0xBEEF};
    ItemRequest item = Item(Parse(Text('N', kIntFile, element), 0), 0, 1, slots);
    const int32_t r = Call(kReadWord, QEL_OP_READ_VALUE, &item);
    if (slots[0] != 0xBEEF) Wrong("read word changed the leading slot");
    if (r == QEL_OK) {
      lastWord_ = slots[1];
      CheckReadWord("read word", kIntFile, element, element, 0, slots[1]);
    } else if (slots[1] != 0xBEEF) {
      ++tally_.readsWrong;
      Wrong("a failed read changed the host's buffer");
    }
    return r;
  }
  void NoteWordWrite(const char* kind, int file, int wordIndex, int element, int sub, uint16_t value,
                     int32_t r) {
    if (r == QEL_OK) {
      CheckWrittenWord(kind, file, element, sub, value);
      oracle_.GoodWrite({file, wordIndex}, value);
    } else {
      oracle_.FailedWrite({file, wordIndex}, value);
    }
  }

  static char ThreeWordLetter(int file) {
    return file == kTimerFile ? 'T' : file == kCounterFile ? 'C' : 'R';
  }

  void One(Kind kind) {
    switch (kind) {
      case kWriteWord:
        WriteWordAt(Uniform(0, kIntElements - 1), Pattern());
        break;
      case kReadWord:
        ReadWordAt(Uniform(0, kIntElements - 1));
        break;
      case kWriteBlock: {
        const int count = Uniform(1, 40), element = Uniform(0, kIntElements - count);
        std::vector<uint16_t> v(count);
        for (auto& w : v) w = Pattern();
        ItemRequest item = Item(Parse(Text('N', kIntFile, element), 0), 0, count, v.data());
        const int32_t r = Call(kind, QEL_OP_WRITE_BLOCK, &item);
        for (int i = 0; i < count; ++i)
          NoteWordWrite("write block", kIntFile, element + i, element + i, 0, v[i], r);
        break;
      }
      case kReadBlock: {
        const int count = Uniform(1, 116), element = Uniform(0, kIntElements - count);
        std::vector<uint16_t> v(count + 1, 0xBEEF);
        ItemRequest item = Item(Parse(Text('N', kIntFile, element), 0), 0, count, v.data());
        const int32_t r = Call(kind, QEL_OP_READ_BLOCK, &item);
        if (v[count] != 0xBEEF) Wrong("read block wrote past its count");
        if (r == QEL_OK) {
          for (int i = 0; i < count; ++i)
            CheckReadWord("read block", kIntFile, element + i, element + i, 0, v[i]);
        }
        break;
      }
      case kWriteFloat:
      case kWriteFloatBlock: {
        const int count = kind == kWriteFloat ? 1 : Uniform(1, 30),
                  element = Uniform(0, kFloatElements - count);
        std::vector<float> v(count);
        for (auto& f : v) f = FloatPattern();
        ItemRequest item =
            Item(Parse(Text('F', kFloatFile, element), QEL_TYPE_FLOAT), QEL_TYPE_FLOAT, count, v.data());
        const int32_t r = Call(kind, kind == kWriteFloat ? QEL_OP_WRITE_VALUE : QEL_OP_WRITE_BLOCK, &item);
        for (int i = 0; i < count; ++i) {
          uint16_t halves[2];
          std::memcpy(halves, &v[i], 4);
          for (int h = 0; h < 2; ++h) {
            NoteWordWrite(kKindNames[kind], kFloatFile, 2 * (element + i) + h, element + i, h, halves[h], r);
          }
        }
        break;
      }
      case kReadFloat:
      case kReadFloatBlock: {
        const int count = kind == kReadFloat ? 1 : Uniform(1, 58),
                  element = Uniform(0, kFloatElements - count);
        std::vector<uint16_t> v(2 * count + 2, 0xBEEF);
        ItemRequest item =
            Item(Parse(Text('F', kFloatFile, element), QEL_TYPE_FLOAT), QEL_TYPE_FLOAT, count, v.data());
        const int32_t r = Call(kind, kind == kReadFloat ? QEL_OP_READ_VALUE : QEL_OP_READ_BLOCK, &item);
        if (v[2 * count] != 0xBEEF || v[2 * count + 1] != 0xBEEF) Wrong("float read wrote past its count");
        if (r == QEL_OK) {
          for (int i = 0; i < 2 * count; ++i) {
            CheckReadWord(kKindNames[kind], kFloatFile, 2 * element + i, element + i / 2, i % 2, v[i]);
          }
        }
        break;
      }
      case kWriteBit:
      case kReadBit: {
        // Bits of B3, of N7 and of timer control words.
        const int which = Uniform(0, 2);
        const int file = which == 0 ? kBitFile : which == 1 ? kIntFile : kTimerFile;
        const int element = Uniform(0, which == 0   ? kBitElements - 1
                                       : which == 1 ? kIntElements - 1
                                                    : kThreeWordElements - 1);
        const int bit = Uniform(0, 15);
        const std::string text = file == kTimerFile ? Text('T', file, element, 0, bit)
                                                    : Text(file == kBitFile ? 'B' : 'N', file, element, bit);
        const int wordIndex = file == kTimerFile ? 3 * element : element;
        uint16_t slots[2] = {0xBEEF, static_cast<uint16_t>(Uniform(0, 1) ? Uniform(1, 0xFFFF) : 0)};
        ItemRequest item = Item(Parse(text, QEL_TYPE_BIT), QEL_TYPE_BIT, 1, slots);
        if (kind == kWriteBit) {
          const bool on = slots[1] != 0;
          const int32_t r = Call(kind, QEL_OP_WRITE_VALUE, &item);
          if (r == QEL_OK && TableBit(file, element, bit) != on) {
            ++tally_.writesNotLanded;
            Wrong("write bit reported good did not land: " + text);
          }
          oracle_.BitWrite({file, wordIndex}, bit, on, r == QEL_OK);
        } else {
          slots[1] = 0xBEEF;
          const int32_t r = Call(kind, QEL_OP_READ_VALUE, &item);
          if (r == QEL_OK) {
            const bool table = TableBit(file, element, bit);
            if (slots[1] != (table ? 1 : 0)) {
              ++tally_.readsWrong;
              Wrong("read bit " + text + " gave " + std::to_string(slots[1]));
            }
          }
        }
        break;
      }
      case kWriteString: {
        const int element = Uniform(0, kStringElements - 1);
        const std::string s = StringPattern();
        std::vector<char> buffer(s.begin(), s.end());
        buffer.push_back(0);
        ItemRequest item =
            Item(Parse(Text('G', kStringFile, element), QEL_TYPE_STRING), QEL_TYPE_STRING, 1, buffer.data());
        const int32_t r = Call(kind, QEL_OP_WRITE_VALUE, &item);
        const std::string sent = s.substr(0, 80);  // a write sends at most 80 characters
        if (r == QEL_OK) {
          const std::string held = StringAt(element);
          if (held != sent) {
            ++tally_.writesNotLanded;
            Wrong("write string reported good: the table holds \"" + held + "\"");
          }
          oracle_.GoodString(element, sent);
        } else {
          oracle_.FailedString(element, sent);
        }
        break;
      }
      case kReadString: {
        const int element = Uniform(0, kStringElements - 1);
        std::vector<char> buffer(83 + 8, 'Z');
        ItemRequest item =
            Item(Parse(Text('G', kStringFile, element), QEL_TYPE_STRING), QEL_TYPE_STRING, 1, buffer.data());
        const int32_t r = Call(kind, QEL_OP_READ_VALUE, &item);
        for (size_t i = 83; i < buffer.size(); ++i) {
          if (buffer[i] != 'Z') {
            Wrong("read string wrote past 83 bytes");
            break;
          }
        }
        if (r == QEL_OK) {
          const void* end = std::memchr(buffer.data(), 0, 83);
          const std::string got = end ? std::string(buffer.data()) : std::string("<unterminated>");
          // A NUL inside the characters ends the host's string there.
          std::string held = StringAt(element);
          held = held.substr(0, held.find('\0'));
          if (got != held) {
            ++tally_.readsWrong;
            Wrong("read string gave \"" + got + "\", the table holds \"" + held + "\"");
          } else if (!oracle_.AllowsString(element, held)) {
            ++tally_.oracleMisses;
            Wrong("read string: a value no write explains");
          }
        }
        break;
      }
      case kWriteTimerWord: {
        // The preset, accumulator, length or position of one element.
        const int file = Uniform(kTimerFile, kControlFile), element = Uniform(0, kThreeWordElements - 1),
                  sub = Uniform(1, 2);
        uint16_t slots[2] = {0xBEEF, Pattern()};
        ItemRequest item = Item(Parse(Text(ThreeWordLetter(file), file, element, sub), 0), 0, 1, slots);
        const int32_t r = Call(kind, QEL_OP_WRITE_VALUE, &item);
        NoteWordWrite("write timer word", file, 3 * element + sub, element, sub, slots[1], r);
        break;
      }
      case kReadTimerWord: {
        const int file = Uniform(kTimerFile, kControlFile), element = Uniform(0, kThreeWordElements - 1),
                  sub = Uniform(0, 2);
        uint16_t slots[2] = {0xBEEF, 0xBEEF};
        ItemRequest item = Item(Parse(Text(ThreeWordLetter(file), file, element, sub), 0), 0, 1, slots);
        const int32_t r = Call(kind, QEL_OP_READ_VALUE, &item);
        if (r == QEL_OK) CheckReadWord("read timer word", file, 3 * element + sub, element, sub, slots[1]);
        break;
      }
      case kReadTimerBlock: {
        // One sub-element of consecutive elements; the request covers all
        // three words of each, so it stays one element short of the end.
        const int file = Uniform(kTimerFile, kControlFile), count = Uniform(2, 38),
                  element = Uniform(0, kThreeWordElements - 1 - count), sub = Uniform(0, 2);
        std::vector<uint16_t> v(count + 1, 0xBEEF);
        ItemRequest item =
            Item(Parse(Text(ThreeWordLetter(file), file, element, sub), 0), 0, count, v.data());
        const int32_t r = Call(kind, QEL_OP_READ_BLOCK, &item);
        if (v[count] != 0xBEEF) Wrong("timer block read wrote past its count");
        if (r == QEL_OK) {
          for (int i = 0; i < count; ++i) {
            CheckReadWord("read timer block", file, 3 * (element + i) + sub, element + i, sub, v[i]);
          }
        }
        break;
      }
      default:
        break;
    }
  }

  bool TableBit(int file, int element, int bit) {
    bool b = false;
    sim_.WithTable([&](df1sim::DataTable& t) { b = t.Bit(file, element, 0, bit); });
    return b;
  }

  // Everything the soak touches starts as the table holds it.
  void SeedOracle() {
    sim_.WithTable([&](df1sim::DataTable& t) {
      for (int e = 0; e < kIntElements; ++e) oracle_.Seed({kIntFile, e}, t.Word(kIntFile, e));
      for (int e = 0; e < kBitElements; ++e) oracle_.Seed({kBitFile, e}, t.Word(kBitFile, e));
      for (int e = 0; e < kFloatElements; ++e) {
        for (int h = 0; h < 2; ++h) oracle_.Seed({kFloatFile, 2 * e + h}, t.Word(kFloatFile, e, h));
      }
      for (int f = kTimerFile; f <= kControlFile; ++f) {
        for (int e = 0; e < kThreeWordElements; ++e) {
          for (int w = 0; w < 3; ++w) oracle_.Seed({f, 3 * e + w}, t.Word(f, e, w));
        }
      }
      for (int e = 0; e < kStringElements; ++e) oracle_.GoodString(e, t.String(kStringFile, e));
    });
  }

  std::string StringAt(int element) {
    std::string s;
    sim_.WithTable([&](df1sim::DataTable& t) { s = t.String(kStringFile, element); });
    return s;
  }

  // At the end, every word the soak wrote must hold a value some write
  // explains.
  void FinalCompare() {
    for (const auto& [key, values] : oracle_.Words()) {
      const auto [file, index] = key;
      const int per = file == kFloatFile ? 2 : (file >= kTimerFile && file <= kControlFile) ? 3 : 1;
      const uint16_t table = sim_.Word(file, index / per, index % per);
      if (values.count(table) == 0) {
        ++tally_.oracleMisses;
        Wrong("at the end, file " + std::to_string(file) + " word " + std::to_string(index) +
              " holds a value no write explains");
      }
    }
    for (const auto& [element, values] : oracle_.Strings()) {
      if (values.count(StringAt(element)) == 0) {
        ++tally_.oracleMisses;
        Wrong("at the end, string " + std::to_string(element) + " holds a value no write explains");
      }
    }
  }

  const Options& o_;
  const hostkit::Driver& driver_;
  df1sim::Simulator& sim_;
  std::mt19937 rng_;
  hostkit::Connection conn_{driver_};
  Oracle oracle_;
  Tally tally_;
  uint16_t lastWord_ = 0;
  uint64_t scripted_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  // The driver reads its settings file from the working folder.
  hostkit::WorkFolder folder;
  std::string error;
  if (!folder.Create("qelsoak", hostkit::WorkFolder::Enter::kYes, error) ||
      !hostkit::WriteSettingsFile("", 1, kLocalStation, o.crc, error))
    Fail(error);

  df1sim::Config config;
  config.station = kSimStation;
  config.checksum = o.crc ? df1sim::Checksum::kCrc : df1sim::Checksum::kBcc;
  config.recordLimit = 8;
  // Faults on the reply as it goes on the wire, NAK, silence, and a delay
  // before the acknowledgement that is past the reply time-out two times in
  // three.
  const double s = o.faultScale;
  config.random.corrupt = 0.03 * s;
  config.random.drop = 0.02 * s;
  config.random.noise = 0.02 * s;
  config.random.nak = 0.01 * s;
  config.random.silence = 0.01 * s;
  config.random.delay = 0.02 * s;
  config.random.maxDelay = std::chrono::milliseconds(3 * 10 * o.timeoutUnits);
  config.random.seed = o.seed;

  std::unique_ptr<df1sim::Simulator> sim;
  std::string port;
  try {
    sim = std::make_unique<df1sim::Simulator>(config);
    port = sim->StartOnPty();
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  hostkit::Driver driver;
  if (!driver.Load(hostkit::DefaultDriverPath(), error)) Fail(error);
  Soak soak(o, driver, *sim);
  soak.Open(port);
  const auto start = Clock::now();
  soak.Run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  soak.Close();
  sim->Stop();

  const Tally& t = soak.tally();
  const df1sim::Counters c = sim->Counters();
  std::printf("qelsoak: %s mode, seed %u, reply time-out %d ms, %.1f s\n", o.crc ? "CRC" : "BCC", o.seed,
              o.timeoutUnits * 10, seconds);
  std::printf("transactions       %" PRIu64 " (%.0f a second)\n", t.calls, t.calls / seconds);
  std::printf("frames received    %" PRIu64 " by the simulator, %" PRIu64 " replies sent\n", c.framesReceived,
              c.requestsServed);
  std::printf("faults injected    %" PRIu64 ":", c.FaultsTotal());
  for (size_t k = 1; k < df1sim::kFaultKinds; ++k) {
    const auto kind = static_cast<df1sim::FaultKind>(k);
    if (c.Faults(kind) != 0) std::printf(" %s %" PRIu64, df1sim::FaultName(kind), c.Faults(kind));
  }
  std::printf("\n");
  uint64_t totals[3] = {};
  std::printf("results            %-18s %9s %9s %9s\n", "", "0", "1", "2");
  for (int k = 0; k < kKinds; ++k) {
    std::printf("                   %-18s %9" PRIu64 " %9" PRIu64 " %9" PRIu64 "\n", kKindNames[k],
                t.results[k][0], t.results[k][1], t.results[k][2]);
    for (int r = 0; r < 3; ++r) totals[r] += t.results[k][r];
  }
  std::printf("                   %-18s %9" PRIu64 " %9" PRIu64 " %9" PRIu64 "\n", "all", totals[0],
              totals[1], totals[2]);
  std::printf("other result codes %" PRIu64 "\n", t.otherResults);
  const uint64_t silent = t.readsWrong + t.writesNotLanded + t.oracleMisses;
  std::printf("silent corruptions %" PRIu64 " (reads reported good with a value not in the table %" PRIu64
              ", writes reported good that did not land %" PRIu64 ", values no write explains %" PRIu64 ")\n",
              silent, t.readsWrong, t.writesNotLanded, t.oracleMisses);
  if (!o.crc) {
    // One damaged byte always changes an 8-bit sum, and a byte dropped or
    // added changes the length the reply check wants; an 8-bit sum misses
    // about one in 256 of the frames with more than one byte damaged.
    const uint64_t damaged = c.Faults(df1sim::FaultKind::kCorruptByte) +
                             c.Faults(df1sim::FaultKind::kDropByte) + c.Faults(df1sim::FaultKind::kNoise);
    std::printf("BCC                %.2e silent corruptions a transaction; %" PRIu64
                " reply frames damaged on the wire (one byte each)\n",
                static_cast<double>(silent) / static_cast<double>(t.calls), damaged);
  }
  for (const auto& e : t.examples) std::printf("                   %s\n", e.c_str());
  std::printf("recovery           %" PRIu64 " times the faults stopped, %" PRIu64
              " without a good next transaction\n",
              t.recoveries, t.recoveriesFailed);
  std::printf("call time          mean %.1f ms, longest %.0f ms, bound %.0f ms, %" PRIu64 " over it\n",
              t.totalCallMs / static_cast<double>(t.calls), t.maxCallMs, soak.BoundMs(), t.overBound);

  const bool failed =
      t.otherResults != 0 || t.overBound != 0 || t.recoveriesFailed != 0 || (o.crc && silent != 0);
  std::printf("%s\n", failed ? "FAILED" : "ok");
  return failed ? 1 : 0;
}
