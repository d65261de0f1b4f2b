/*
 * Turns a law text such as "ramp 0..100 / 5s" into a Motion for one table address, and on each
 * ApplyMotion call recomputes that address from the elapsed time. ParseMotion splits the text at
 * the first '/', looks up the law word in kLaws and parses the period, plus a timer's optional
 * hold. It then checks the law against the target's type and range, reads the table for an
 * unranged count's start and writes an inline timer or counter preset. ApplyMotion keeps no state
 * between calls: each value follows from the seconds, the Motion and, for timers and counters, the
 * PRE word now in the table.
 */
#include "df1sim/motion.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace df1sim {

namespace {

constexpr double kPi = 3.14159265358979323846;

struct LawName {
  const char* name;
  Law law;
};
// The law words that both LooksLikeMotion and ParseMotion accept; a law missing here is refused by
// ParseMotion even if ApplyMotion has a case for it.
constexpr LawName kLaws[] = {
    {"ramp", Law::kRamp},       {"triangle", Law::kTriangle}, {"sine", Law::kSine},
    {"square", Law::kSquare},   {"count", Law::kCount},       {"timer", Law::kTimer},
    {"counter", Law::kCounter},
};

[[noreturn]] void Bad(const std::string& what) { throw std::invalid_argument(what); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Returns the first blank-delimited word of the trimmed text and puts the trimmed remainder in
// *rest; on an empty or all-blank text both come back empty.
std::string_view FirstWord(std::string_view s, std::string_view* rest) {
  s = Trim(s);
  size_t end = 0;
  while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
  *rest = Trim(s.substr(end));
  return s.substr(0, end);
}

// strtod must consume the whole trimmed text, so "5x" and "" fail, and infinities or NaN are
// refused; the message names what was expected.
double Number(std::string_view text, const char* what) {
  const std::string s(Trim(text));
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(v))
    Bad(std::string("bad ") + what + " '" + s + "'");
  return v;
}

// "5s", "500ms", "2min", "1.5" (seconds).
double Seconds(std::string_view text, const char* what) {
  text = Trim(text);
  double unit = 1;
  // Suffixes are tried in order: "500ms" gives 500 × 0.001 = 0.5, "2min" gives 120, "5s" gives 5
  // and "1.5" stays 1.5; "ms" alone is too short for the first test and ends in 's', so "m"
  // reaches Number and fails.
  if (text.size() > 2 && text.substr(text.size() - 2) == "ms") {
    unit = 0.001;
    text.remove_suffix(2);
  } else if (text.size() > 3 && text.substr(text.size() - 3) == "min") {
    unit = 60;
    text.remove_suffix(3);
  } else if (text.size() > 1 && text.back() == 's') {
    text.remove_suffix(1);
  }
  const double v = Number(text, what) * unit;
  // The bound applies to the result in seconds, not to the written number: "0.5ms" is 0.0005 s and
  // is refused.
  if (v < 0.001 || v > 86400) Bad(std::string(what) + " must be 1ms to 24h");
  return v;
}

// "A..B" (blanks allowed around the numbers).
void Range(std::string_view text, double* low, double* high) {
  // Only the first ".." splits, so "-1..1" gives -1 and 1; no order between low and high is
  // required here.
  const size_t dots = text.find("..");
  if (dots == std::string_view::npos) Bad("expected a range A..B, not '" + std::string(text) + "'");
  *low = Number(text.substr(0, dots), "range start");
  *high = Number(text.substr(dots + 2), "range end");
}

// Whole periods in the time; a time that is a whole number of periods counts
// them all, whatever the rounding of the division.
long long Steps(double seconds, double period) {
  // The 1e-9 lifts a quotient that lands just below a whole number: 0.3 / 0.1 is
  // 2.9999999999999996 in double, and this counts it as 3.
  return static_cast<long long>(std::floor(seconds / period + 1e-9));
}

// Fraction of the current period, in [0, 1); for example 7.5 s with a 2 s period gives 0.75.
double Phase(double seconds, double period) {
  const double x = seconds / period;
  return x - std::floor(x);
}

// Rounds to the nearest integer and keeps the low 16 bits, so -1 becomes 0xFFFF and 65536 becomes
// 0.
uint16_t WordOf(double v) {
  // Values were checked to fit a word; a count wraps as a 16-bit counter does.
  return static_cast<uint16_t>(static_cast<long long>(std::llround(v)) & 0xFFFF);
}

}  // namespace

// Only the first word is compared, so "ramp" followed by anything, or by nothing, counts as a law,
// while a plain value such as "100" does not.
bool LooksLikeMotion(std::string_view value) {
  std::string_view rest;
  const std::string_view word = FirstWord(value, &rest);
  for (const LawName& l : kLaws)
    if (word == l.name) return true;
  return false;
}

Motion ParseMotion(const Address& target, std::string_view text, DataTable& table) {
  Motion m;
  m.target = target;
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) Bad("a moving value needs a period: 'ramp 0..100 / 5s'");
  std::string_view range;
  const std::string_view name = FirstWord(text.substr(0, slash), &range);
  bool known = false;
  // There is no break, but the names are distinct, so at most one entry matches.
  for (const LawName& l : kLaws) {
    if (name == l.name) {
      m.law = l.law;
      known = true;
    }
  }
  if (!known)
    Bad("unknown law '" + std::string(name) + "' (ramp, triangle, sine, square, count, timer, counter)");

  std::string_view after;
  m.period = Seconds(FirstWord(text.substr(slash + 1), &after), "period");
  // Only a timer may have words after its period, and only "hold TIME": "timer 500 / 10ms hold 2s"
  // sets hold to 2 s.
  if (!after.empty()) {
    std::string_view holdText;
    if (m.law != Law::kTimer || FirstWord(after, &holdText) != "hold")
      Bad("unexpected '" + std::string(after) + "' after the period");
    m.hold = Seconds(holdText, "hold time");
  }

  const bool bit = target.bit >= 0;
  const bool isFloat = target.type == FileType::kFloat && !bit;
  // A whole element means sub-element 0 with no bit, which the timer and counter laws require.
  const bool element = target.sub == 0 && !bit;
  if (target.type == FileType::kString) Bad("a string cannot move");
  if (m.law == Law::kTimer || m.law == Law::kCounter) {
    const bool timer = m.law == Law::kTimer;
    if (target.type != (timer ? FileType::kTimer : FileType::kCounter) || !element)
      Bad(std::string("a ") + (timer ? "timer" : "counter") + " law takes a whole " + (timer ? "T" : "C") +
          " element, e.g. " + (timer ? "T4:0 = timer 500 / 10ms" : "C5:0 = counter 10 / 1s"));
    // An inline preset goes straight into word 1 of the element, the PRE that ApplyMotion reads.
    // Without one, the PRE already in the table stays.
    if (!range.empty()) {
      const double pre = Number(range, "preset");
      if (pre < 0 || pre > 32767 || pre != std::floor(pre)) Bad("preset must be 0 to 32767");
      table.SetWord(target.file, target.element, 1, static_cast<uint16_t>(pre));
    }
    return m;
  }
  // From here on, a bit target has the square or count law.
  if (bit && m.law != Law::kSquare && m.law != Law::kCount) Bad("a bit moves by 'square' or 'count' only");

  if (!range.empty()) {
    Range(range, &m.low, &m.high);
    m.ranged = true;
  } else if (m.law == Law::kCount) {
    m.low = bit       ? table.Bit(target.file, target.element, target.sub, target.bit)
            : isFloat ? table.Float(target.file, target.element)
                      : static_cast<int16_t>(table.Word(target.file, target.element, target.sub));
  } else if (m.law != Law::kSquare || !bit) {
    Bad("this law needs a range: '" + std::string(name) + " A..B / PERIOD'");
  }
  if (bit && m.ranged &&
      (m.low < 0 || m.low > 1 || m.high < 0 || m.high > 1 || m.low != std::floor(m.low) ||
       m.high != std::floor(m.high)))
    Bad("a bit's range is 0..1");
  // The range admits both signed and unsigned word values, and WordOf maps either into the 16-bit
  // word.
  if (!isFloat && !bit && (m.low < -32768 || m.low > 65535 || m.high < -32768 || m.high > 65535))
    Bad("a word's range lies within -32768..65535");
  if (m.law == Law::kCount && m.ranged &&
      (m.low != std::floor(m.low) || m.high != std::floor(m.high) || m.high < m.low))
    Bad("a count's range is whole numbers, the first not above the second");
  return m;
}

void ApplyMotion(const Motion& m, double seconds, DataTable& table) {
  const Address& a = m.target;
  if (m.law == Law::kTimer) {
    // PRE is read again on every call, so a host's write to it counts from the next move on. PRE
    // 500 at 10 ms gives 5 s of timing: at 2.345 s ACC is Steps(2.345, 0.01) = 234, with TT set
    // and DN clear. A PRE of 0 or below gives no timing phase, so DN stays set with ACC 0.
    const int pre = static_cast<int16_t>(table.Word(a.file, a.element, 1));
    const double timing = pre > 0 ? pre * m.period : 0;
    const double at = std::fmod(seconds, timing + m.hold);
    const bool done = at >= timing;
    const int acc = done ? std::max(pre, 0) : static_cast<int>(Steps(at, m.period));
    table.SetWord(a.file, a.element, 2, static_cast<uint16_t>(acc));
    table.SetBit(a.file, a.element, 0, kTimerEnBit, true);
    table.SetBit(a.file, a.element, 0, kTimerTtBit, !done);
    table.SetBit(a.file, a.element, 0, kTimerDnBit, done);
    return;
  }
  const long long steps = Steps(seconds, m.period);
  if (m.law == Law::kCounter) {
    // ACC runs 0..PRE and wraps: with PRE 10 and a 1 s period, 13 s gives 13 % 11 = 2. DN is set
    // only while ACC equals PRE, and a PRE of 0 keeps ACC at 0 with DN always set.
    const int pre = std::max<int>(0, static_cast<int16_t>(table.Word(a.file, a.element, 1)));
    const int acc = static_cast<int>(steps % (pre + 1));
    table.SetWord(a.file, a.element, 2, static_cast<uint16_t>(acc));
    table.SetBit(a.file, a.element, 0, kCounterCuBit, Phase(seconds, m.period) < 0.5);
    table.SetBit(a.file, a.element, 0, kCounterDnBit, acc >= pre);
    return;
  }
  const double p = Phase(seconds, m.period);
  double v = 0;
  switch (m.law) {
    case Law::kRamp:
      v = m.low + (m.high - m.low) * p;
      break;
    case Law::kTriangle:
      // Rises from low to high over the first half period and falls back over the second.
      v = p < 0.5 ? m.low + (m.high - m.low) * 2 * p : m.high - (m.high - m.low) * (2 * p - 1);
      break;
    case Law::kSine:
      v = (m.low + m.high) / 2 + (m.high - m.low) / 2 * std::sin(2 * kPi * p);
      break;
    case Law::kSquare:
      // First half of the period low, second half high, so a bit with the defaults gives 0 and
      // then 1.
      v = p < 0.5 ? m.low : m.high;
      break;
    case Law::kCount:
      // A ranged count cycles through low..high: "1..6 / 500ms" at 3.5 s has 7 steps, giving 1 + 7
      // % 6 = 2. An unranged count keeps climbing, and WordOf wraps it into the word.
      v = m.ranged ? m.low + static_cast<double>(steps % static_cast<long long>(m.high - m.low + 1))
                   : m.low + static_cast<double>(steps);
      break;
    default:
      break;
  }
  if (a.bit >= 0) {
    // A bit takes the low bit of the rounded value, so an unranged count toggles the bit every
    // period.
    table.SetBit(a.file, a.element, a.sub, a.bit, (std::llround(v) & 1) != 0);
  } else if (a.type == FileType::kFloat) {
    // A float target gets the unrounded value.
    table.SetFloat(a.file, a.element, static_cast<float>(v));
  } else {
    table.SetWord(a.file, a.element, a.sub, WordOf(v));
  }
}

}  // namespace df1sim
