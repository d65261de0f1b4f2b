/*
 * Drives a seeded random sequence of reads and writes through the driver against df1sim and checks
 * each result two ways: against the simulator's table, read directly, and against an Oracle of the
 * values past writes can explain. RunSoak opens a connection, runs and closes. Run seeds the
 * oracle from the table; then, for each transaction, it may script a fault, picks a kind by weight
 * and runs that kind's routine. A Recover pass runs every 500 transactions and once more before
 * FinalCompare. Every driver call goes through Call, which times it and counts its result in the
 * Tally returned to the caller.
 */
#include "soak.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "oracle.h"
#include "qel/abi.h"

namespace qelsoak {

// Exit status 2 sets a setup failure apart from the 0 and 1 that a noise run returns.
void Fail(const std::string& why) {
  std::fprintf(stderr, "qelsoak: %s\n", why.c_str());
  std::exit(2);
}

namespace {

using Clock = std::chrono::steady_clock;

class Soak {
 public:
  // The generator is seeded from o.seed alone, so one seed repeats the same sequence of kinds,
  // addresses and values.
  Soak(const Options& o, const hostkit::Driver& driver, df1sim::Simulator& sim)
      : o_(o), driver_(driver), sim_(sim), rng_(o.seed * 2654435761u + 17) {}

  // Allocate and Open must both succeed before any call. The local station check confirms that the
  // driver read the settings file.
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
    // Example with timeoutUnits 5: t is 50 ms and lineMs 637.5 ms, so one attempt is 45050 + 9600
    // + 4912.5 + 2 = 59564.5 ms and the bound is 297822.5 ms.
    const double t = o_.timeoutUnits * 10.0;
    const double lineMs = 2.0 * 2 * 306 * 10 * 1000.0 / 19200;  // a whole frame's line time, twice over
    const double attempt = 901 * t + 3 * (64 * 50.0) + 3 * (1000.0 + lineMs) + 2;
    return 5 * attempt;
  }

  void Run() {
    StartOracleFromTable();
    const long calmEvery = 500;
    for (long i = 0; i < o_.transactions; ++i) {
      // Recover runs before every 500th transaction, never before the first, and once more after
      // the loop so that FinalCompare follows it.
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
    // The drawn index is cast straight to Kind, so kKindWeights must list one weight per Kind, in
    // Kind order.
    std::discrete_distribution<int> d(std::begin(kKindWeights), std::end(kKindWeights));
    return static_cast<Kind>(d(rng_));
  }
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Words with many DLE and ETX bytes as well as random ones, so that the
  // doubling of DLE is exercised on every path.
  uint16_t Pattern() {
    // Six equal cases, two of which draw any word. Case 3 gives either 0x0310 or 0x1003.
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
    // The float's bits are two patterns, the first one high.
    uint32_t bits = static_cast<uint32_t>(Pattern()) << 16 | Pattern();
    // Keep clear of NaN: its bytes may be changed by a float copy.
    if ((bits & 0x7F800000u) == 0x7F800000u) bits &= 0xBFFFFFFFu;
    // Clearing bit 30 above takes an all-ones exponent off all ones, which rules out infinities as
    // well. The bits are copied into the float, not converted.
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  std::string StringPattern() {
    // Strings of up to 90 characters, longer than the 80 a write sends. About one character in ten
    // is 0x10; the rest are printable ASCII.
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
    // Each transaction scripts a fault with a chance of 0.05 times faultScale. The noise run sets
    // faultScale to 0, and u is never below 0, so no fault is scripted there.
    if (u(rng_) >= 0.05 * o_.faultScale) return;
    // This delay runs 10 to 100 ms past the reply time-out.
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
    // Faults are cleared on both sides of the check, and 64 Fault::None entries are scripted for
    // its requests.
    sim_.ScriptFaults(std::vector<df1sim::Fault>(64, df1sim::Fault::None()));
    const int element = Uniform(0, kIntElements - 1);
    const uint16_t value = Pattern();
    // Recovery holds only if the write and the read both return QEL_OK and the read gives back the
    // value written.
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
    // The time covers the whole driver call, including any retries inside it; a call longer than
    // BoundMs counts in overBound.
    const auto start = Clock::now();
    const int32_t r = driver_.Call(opcode, params, conn_.state());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ++tally_.calls;
    tally_.totalCallMs += ms;
    tally_.maxCallMs = std::max(tally_.maxCallMs, ms);
    if (ms > BoundMs()) ++tally_.overBound;
    // Codes 0, 1 and 2 index the per-kind results (good, refused, failed). Any other code counts
    // in otherResults, which fails a noise run.
    if (r >= 0 && r <= 2) {
      ++tally_.results[kind][r];
    } else {
      ++tally_.otherResults;
    }
    return r;
  }

  // Operation 3 gives the ItemAddress, as a host gets it.
  ItemAddress Parse(const std::string& text, int32_t dataType) {
    // Parsing runs without the connection state and is not counted as a transaction; if the driver
    // refuses, the program ends.
    ParseRequest p{text.c_str(), 0, dataType, 0, {}};
    if (driver_.Call(QEL_OP_PARSE, &p) != QEL_OK) {
      Fail("the driver refused the address " + text);
    }
    return p.address;
  }
  static std::string Text(char letter, int file, int element, int sub = -1, int bit = -1) {
    char buf[32];
    // The station takes two digits and the letter follows, then file and element in three digits
    // each, then sub and bit in two each when given. With a station of 1, 'N', 7 and 12 give
    // 01N007012, and a fourth argument of 5 gives 01N00701205.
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
    // The table is read after the call, so a good read must match it as it is now. Only a value
    // that matches is checked against the oracle, under wordIndex, the oracle's own word
    // numbering.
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
    // Single-value calls use the second slot. The first holds 0xBEEF, which a read must leave
    // alone.
    uint16_t slots[2] = {0xBEEF, value};
    ItemRequest item = Item(Parse(Text('N', kIntFile, element), 0), 0, 1, slots);
    const int32_t r = Call(kWriteWord, QEL_OP_WRITE_VALUE, &item);
    // For the integer file the oracle's word index and the element are the same number.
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
    // A good write fixes the oracle's value and must already show in the table. A failed write may
    // or may not have landed, so its value joins the possible ones.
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

  // One transaction of the kind drawn, each kind its own routine.
  void One(Kind kind) {
    switch (kind) {
      case kWriteWord:
        WriteWordAt(Uniform(0, kIntElements - 1), Pattern());
        break;
      case kReadWord:
        ReadWordAt(Uniform(0, kIntElements - 1));
        break;
      case kWriteBlock:
        WriteBlock();
        break;
      case kReadBlock:
        ReadBlock();
        break;
      case kWriteFloat:
      case kWriteFloatBlock:
        WriteFloats(kind);
        break;
      case kReadFloat:
      case kReadFloatBlock:
        ReadFloats(kind);
        break;
      case kWriteBit:
        WriteBit();
        break;
      case kReadBit:
        ReadBit();
        break;
      case kWriteString:
        WriteString();
        break;
      case kReadString:
        ReadString();
        break;
      case kWriteTimerWord:
        WriteTimerWord();
        break;
      case kReadTimerWord:
        ReadTimerWord();
        break;
      case kReadTimerBlock:
        ReadTimerBlock();
        break;
      default:
        break;
    }
  }

  void WriteBlock() {
    // The element is drawn so that all count words, up to 40, fit in the file.
    const int count = Uniform(1, 40), element = Uniform(0, kIntElements - count);
    std::vector<uint16_t> v(count);
    for (auto& w : v) w = Pattern();
    ItemRequest item = Item(Parse(Text('N', kIntFile, element), 0), 0, count, v.data());
    const int32_t r = Call(kWriteBlock, QEL_OP_WRITE_BLOCK, &item);
    // One result covers the whole block, so every word is noted as good or as failed together.
    for (int i = 0; i < count; ++i)
      NoteWordWrite("write block", kIntFile, element + i, element + i, 0, v[i], r);
  }

  void ReadBlock() {
    const int count = Uniform(1, 116), element = Uniform(0, kIntElements - count);
    // One word past count holds 0xBEEF, which a read that writes too far would overwrite.
    std::vector<uint16_t> v(count + 1, 0xBEEF);
    ItemRequest item = Item(Parse(Text('N', kIntFile, element), 0), 0, count, v.data());
    const int32_t r = Call(kReadBlock, QEL_OP_READ_BLOCK, &item);
    if (v[count] != 0xBEEF) Wrong("read block wrote past its count");
    if (r == QEL_OK) {
      for (int i = 0; i < count; ++i)
        CheckReadWord("read block", kIntFile, element + i, element + i, 0, v[i]);
    }
  }

  // One float (kWriteFloat) or a block of them (kWriteFloatBlock).
  void WriteFloats(Kind kind) {
    const int count = kind == kWriteFloat ? 1 : Uniform(1, 30), element = Uniform(0, kFloatElements - count);
    std::vector<float> v(count);
    for (auto& f : v) f = FloatPattern();
    ItemRequest item =
        Item(Parse(Text('F', kFloatFile, element), QEL_TYPE_FLOAT), QEL_TYPE_FLOAT, count, v.data());
    const int32_t r = Call(kind, kind == kWriteFloat ? QEL_OP_WRITE_VALUE : QEL_OP_WRITE_BLOCK, &item);
    for (int i = 0; i < count; ++i) {
      // Each float is split into its two 16-bit halves in memory order. Half h goes to oracle word
      // 2 x element + h and to table sub-element h.
      uint16_t halves[2];
      std::memcpy(halves, &v[i], 4);
      for (int h = 0; h < 2; ++h) {
        NoteWordWrite(kKindNames[kind], kFloatFile, 2 * (element + i) + h, element + i, h, halves[h], r);
      }
    }
  }

  // One float (kReadFloat) or a block of them (kReadFloatBlock).
  void ReadFloats(Kind kind) {
    const int count = kind == kReadFloat ? 1 : Uniform(1, 58), element = Uniform(0, kFloatElements - count);
    // 2 x count words for the floats, then two guard words.
    std::vector<uint16_t> v(2 * count + 2, 0xBEEF);
    ItemRequest item =
        Item(Parse(Text('F', kFloatFile, element), QEL_TYPE_FLOAT), QEL_TYPE_FLOAT, count, v.data());
    const int32_t r = Call(kind, kind == kReadFloat ? QEL_OP_READ_VALUE : QEL_OP_READ_BLOCK, &item);
    if (v[2 * count] != 0xBEEF || v[2 * count + 1] != 0xBEEF) Wrong("float read wrote past its count");
    if (r == QEL_OK) {
      for (int i = 0; i < 2 * count; ++i) {
        // Word i is half i % 2 of element + i / 2. For example, i 3 is the second half of element
        // + 1.
        CheckReadWord(kKindNames[kind], kFloatFile, 2 * element + i, element + i / 2, i % 2, v[i]);
      }
    }
  }

  // A bit of B3, of N7 or of a timer's control word, and a value to write
  // to it. Reads draw the value too, so that a seed gives the same sequence
  // whichever kind comes up.
  struct BitItem {
    int file, element, bit, wordIndex;
    std::string text;
    uint16_t value;
  };
  BitItem PickBit() {
    BitItem b;
    const int which = Uniform(0, 2);
    // The choice picks B3, N7 or the timer file, each with its own element range.
    b.file = which == 0 ? kBitFile : which == 1 ? kIntFile : kTimerFile;
    b.element = Uniform(0, which == 0   ? kBitElements - 1
                           : which == 1 ? kIntElements - 1
                                        : kThreeWordElements - 1);
    b.bit = Uniform(0, 15);
    // Timer bits go through sub-element 0, the control word, which the oracle keeps at 3 x
    // element. B3 and N7 bits pass the bit where Text takes sub, and their words are one per
    // element.
    b.text = b.file == kTimerFile ? Text('T', b.file, b.element, 0, b.bit)
                                  : Text(b.file == kBitFile ? 'B' : 'N', b.file, b.element, b.bit);
    b.wordIndex = b.file == kTimerFile ? 3 * b.element : b.element;
    // Half of the draws give 0 and clear the bit; the other half give any nonzero word, which
    // counts as on below.
    b.value = static_cast<uint16_t>(Uniform(0, 1) ? Uniform(1, 0xFFFF) : 0);
    return b;
  }
  void WriteBit() {
    const BitItem b = PickBit();
    uint16_t slots[2] = {0xBEEF, b.value};
    ItemRequest item = Item(Parse(b.text, QEL_TYPE_BIT), QEL_TYPE_BIT, 1, slots);
    const bool on = b.value != 0;
    const int32_t r = Call(kWriteBit, QEL_OP_WRITE_VALUE, &item);
    // The table bit is read directly. The oracle then hears of the write whatever the result, as
    // good only when it returned QEL_OK.
    if (r == QEL_OK && TableBit(b.file, b.element, b.bit) != on) {
      ++tally_.writesNotLanded;
      Wrong("write bit reported good did not land: " + b.text);
    }
    oracle_.BitWrite({b.file, b.wordIndex}, b.bit, on, r == QEL_OK);
  }
  void ReadBit() {
    const BitItem b = PickBit();
    uint16_t slots[2] = {0xBEEF, 0xBEEF};
    ItemRequest item = Item(Parse(b.text, QEL_TYPE_BIT), QEL_TYPE_BIT, 1, slots);
    const int32_t r = Call(kReadBit, QEL_OP_READ_VALUE, &item);
    if (r == QEL_OK) {
      const bool table = TableBit(b.file, b.element, b.bit);
      // A good bit read must put exactly 1 or 0 in the value slot. It is checked against the table
      // only, not against the oracle.
      if (slots[1] != (table ? 1 : 0)) {
        ++tally_.readsWrong;
        Wrong("read bit " + b.text + " gave " + std::to_string(slots[1]));
      }
    }
  }

  void WriteString() {
    const int element = Uniform(0, kStringElements - 1);
    const std::string s = StringPattern();
    std::vector<char> buffer(s.begin(), s.end());
    // The host's string ends with a NUL. The oracle keeps only its first 80 characters, the ones a
    // write sends.
    buffer.push_back(0);
    ItemRequest item =
        Item(Parse(Text('G', kStringFile, element), QEL_TYPE_STRING), QEL_TYPE_STRING, 1, buffer.data());
    const int32_t r = Call(kWriteString, QEL_OP_WRITE_VALUE, &item);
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
  }

  void ReadString() {
    const int element = Uniform(0, kStringElements - 1);
    // The read may fill 83 bytes; 8 'Z' guard bytes follow.
    std::vector<char> buffer(83 + 8, 'Z');
    ItemRequest item =
        Item(Parse(Text('G', kStringFile, element), QEL_TYPE_STRING), QEL_TYPE_STRING, 1, buffer.data());
    const int32_t r = Call(kReadString, QEL_OP_READ_VALUE, &item);
    for (size_t i = 83; i < buffer.size(); ++i) {
      if (buffer[i] != 'Z') {
        Wrong("read string wrote past 83 bytes");
        break;
      }
    }
    if (r == QEL_OK) {
      const void* end = std::memchr(buffer.data(), 0, 83);
      // Without a NUL in the first 83 bytes, the text <unterminated> is compared in place of the
      // string.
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
  }

  void WriteTimerWord() {
    // The preset, accumulator, length or position of one element.
    const int file = Uniform(kTimerFile, kControlFile), element = Uniform(0, kThreeWordElements - 1),
              sub = Uniform(1, 2);
    uint16_t slots[2] = {0xBEEF, Pattern()};
    ItemRequest item = Item(Parse(Text(ThreeWordLetter(file), file, element, sub), 0), 0, 1, slots);
    const int32_t r = Call(kWriteTimerWord, QEL_OP_WRITE_VALUE, &item);
    // Each element takes three oracle words, so the index is 3 x element + sub.
    NoteWordWrite("write timer word", file, 3 * element + sub, element, sub, slots[1], r);
  }

  void ReadTimerWord() {
    const int file = Uniform(kTimerFile, kControlFile), element = Uniform(0, kThreeWordElements - 1),
              sub = Uniform(0, 2);
    uint16_t slots[2] = {0xBEEF, 0xBEEF};
    ItemRequest item = Item(Parse(Text(ThreeWordLetter(file), file, element, sub), 0), 0, 1, slots);
    const int32_t r = Call(kReadTimerWord, QEL_OP_READ_VALUE, &item);
    if (r == QEL_OK) CheckReadWord("read timer word", file, 3 * element + sub, element, sub, slots[1]);
  }

  // One sub-element of consecutive elements; the request covers all
  // three words of each, so it stays one element short of the end.
  void ReadTimerBlock() {
    // One sub-element of consecutive elements; the request covers all
    // three words of each, so it stays one element short of the end.
    const int file = Uniform(kTimerFile, kControlFile), count = Uniform(2, 38),
              element = Uniform(0, kThreeWordElements - 1 - count), sub = Uniform(0, 2);
    // One guard word follows count.
    std::vector<uint16_t> v(count + 1, 0xBEEF);
    ItemRequest item = Item(Parse(Text(ThreeWordLetter(file), file, element, sub), 0), 0, count, v.data());
    const int32_t r = Call(kReadTimerBlock, QEL_OP_READ_BLOCK, &item);
    if (v[count] != 0xBEEF) Wrong("timer block read wrote past its count");
    if (r == QEL_OK) {
      for (int i = 0; i < count; ++i) {
        CheckReadWord("read timer block", file, 3 * (element + i) + sub, element + i, sub, v[i]);
      }
    }
  }

  bool TableBit(int file, int element, int bit) {
    bool b = false;
    // The bit is read through WithTable, from sub-element 0 of the element.
    sim_.WithTable([&](df1sim::DataTable& t) { b = t.Bit(file, element, 0, bit); });
    return b;
  }

  // Everything the soak touches starts as the table holds it.
  void StartOracleFromTable() {
    // Every word and string in the ranges the soak draws from is seeded. FailedWrite and BitWrite
    // therefore find their key, and Allows does not fall back to accepting any value for these
    // words.
    sim_.WithTable([&](df1sim::DataTable& t) {
      for (int e = 0; e < kIntElements; ++e) oracle_.StartFrom({kIntFile, e}, t.Word(kIntFile, e));
      for (int e = 0; e < kBitElements; ++e) oracle_.StartFrom({kBitFile, e}, t.Word(kBitFile, e));
      for (int e = 0; e < kFloatElements; ++e) {
        for (int h = 0; h < 2; ++h) oracle_.StartFrom({kFloatFile, 2 * e + h}, t.Word(kFloatFile, e, h));
      }
      for (int f = kTimerFile; f <= kControlFile; ++f) {
        for (int e = 0; e < kThreeWordElements; ++e) {
          for (int w = 0; w < 3; ++w) oracle_.StartFrom({f, 3 * e + w}, t.Word(f, e, w));
        }
      }
      for (int e = 0; e < kStringElements; ++e) oracle_.StartFromString(e, t.String(kStringFile, e));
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
      // Example: timer word index 7 maps to element 2, sub-element 1; float word index 5 maps to
      // element 2, half 1.
      const int per = file == kFloatFile ? 2 : (file >= kTimerFile && file <= kControlFile) ? 3 : 1;
      const uint16_t table = sim_.Word(file, index / per, index % per);
      if (values.count(table) == 0) {
        ++tally_.oracleMisses;
        Wrong("at the end, file " + std::to_string(file) + " word " + std::to_string(index) +
              " holds a value no write explains");
      }
    }
    for (const auto& [element, values] : oracle_.Strings()) {
      // Strings are compared whole here, with no cut at a NUL.
      if (values.count(StringAt(element)) == 0) {
        ++tally_.oracleMisses;
        Wrong("at the end, string " + std::to_string(element) + " holds a value no write explains");
      }
    }
  }

  // o_ is held by reference, so the Options must outlive the Soak.
  const Options& o_;
  const hostkit::Driver& driver_;
  df1sim::Simulator& sim_;
  std::mt19937 rng_;
  // conn_ is built from driver_, which is declared earlier and so is already set.
  hostkit::Connection conn_{driver_};
  Oracle oracle_;
  Tally tally_;
  // The value returned by the last good single-word read, which Recover compares with what it
  // wrote.
  uint16_t lastWord_ = 0;
  uint64_t scripted_ = 0;
};

}  // namespace

SoakOutcome RunSoak(const Options& options, const hostkit::Driver& driver, df1sim::Simulator& sim,
                    const std::string& port) {
  // Open, Run and Close must go in this order, since calls need the open connection. BoundMs is
  // returned with the tally and the number of scripted faults.
  Soak soak(options, driver, sim);
  soak.Open(port);
  soak.Run();
  soak.Close();
  return {soak.tally(), soak.scripted(), soak.BoundMs()};
}

}  // namespace qelsoak
