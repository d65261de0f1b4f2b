/*
 * Converts faults between FaultKind and their command-line text. FaultName indexes a name table,
 * ParseFault splits "name=arg" and checks the argument each kind needs, and ParseRandomFaults
 * reads comma-separated settings into rates, delay and seed. Parse errors throw
 * std::invalid_argument.
 */
#include "df1sim/faults.h"

#include <stdexcept>
#include <string>

#include "df1sim/text.h"

namespace df1sim {

namespace {

// Indexed by FaultKind, so its order must match the enum's.
const char* const kFaultNames[kFaultKinds] = {
    "none",  "nak",  "enq",   "silence",     "bad-check", "wrong-tns", "not-swapped", "status",
    "short", "long", "delay", "delay-reply", "corrupt",   "drop",      "noise",
};

}  // namespace

const char* FaultName(FaultKind kind) {
  const auto i = static_cast<size_t>(kind);
  return i < kFaultKinds ? kFaultNames[i] : "?";
}

Fault ParseFault(std::string_view text) {
  const std::string t = Trimmed(text);
  const size_t eq = t.find('=');
  const std::string name = t.substr(0, eq);
  const std::string arg = eq == std::string::npos ? "" : t.substr(eq + 1);
  Fault f;
  size_t i = 0;
  for (; i < kFaultKinds; ++i)
    if (name == kFaultNames[i]) break;
  // Wire faults from kCorruptByte onward occur only at random, so their names are refused in a
  // script.
  if (i == kFaultKinds || i >= static_cast<size_t>(FaultKind::kCorruptByte))
    throw std::invalid_argument("unknown fault '" + name + "'");
  f.kind = static_cast<FaultKind>(i);
  switch (f.kind) {
    case FaultKind::kStatus: {
      if (arg.empty()) throw std::invalid_argument("status fault needs a value: status=0x10");
      const size_t colon = arg.find(':');
      // Status must be nonzero; "status=0xF0:6" gives status 0xF0 with extended status 6.
      f.status = static_cast<uint8_t>(ParseNumber(arg.substr(0, colon), 1, 255, "status"));
      if (colon != std::string::npos)
        f.extStatus = static_cast<uint8_t>(ParseNumber(arg.substr(colon + 1), 0, 255, "extended status"));
      break;
    }
    case FaultKind::kShortReply:
    case FaultKind::kLongReply:
      // Without a count, the default of 1 stays.
      if (!arg.empty()) f.count = static_cast<int>(ParseNumber(arg, 1, 300, "byte count"));
      break;
    case FaultKind::kDelay:
    case FaultKind::kDelayReply:
      if (arg.empty()) throw std::invalid_argument("delay fault needs milliseconds: delay=300");
      // For example, delay=300 waits 300 ms; the upper limit is ten minutes.
      f.delay = std::chrono::milliseconds(ParseNumber(arg, 0, 600000, "delay"));
      break;
    default:
      // Every other kind rejects an argument, e.g. "nak=1".
      if (!arg.empty()) throw std::invalid_argument("fault '" + name + "' takes no value");
  }
  return f;
}

RandomFaults ParseRandomFaults(std::string_view text) {
  RandomFaults r;
  ForEachSetting(text, [&r](const std::string& name, const std::string& value) {
    if (name == "max-delay") {
      r.maxDelay = std::chrono::milliseconds(ParseNumber(value, 1, 600000, "max-delay"));
      return;
    }
    if (name == "seed") {
      r.seed = static_cast<uint32_t>(ParseNumber(value, 0, 0x7FFFFFFF, "seed"));
      return;
    }
    // Any other name must be one of the six rates, each a probability from 0 to 1; e.g. nak=0.02
    // sets r.nak.
    double* rate = name == "corrupt"   ? &r.corrupt
                   : name == "drop"    ? &r.drop
                   : name == "noise"   ? &r.noise
                   : name == "nak"     ? &r.nak
                   : name == "silence" ? &r.silence
                   : name == "delay"   ? &r.delay
                                       : nullptr;
    if (rate == nullptr) throw std::invalid_argument("unknown random fault '" + name + "'");
    *rate = ParseReal(value, 0, 1, (name + " rate").c_str());
  });
  return r;
}

}  // namespace df1sim
