// The protocol state machine of the simulated controller: frames in,
// acknowledgements, replies and their resends out (see simulator.h for the
// rules it follows).
#include <algorithm>

#include "df1/frame.h"
#include "df1sim/simulator_impl.h"

namespace df1sim {

namespace df1 = qel::df1;
using std::chrono::milliseconds;

namespace {

// Limit on message bytes after DLE undoubling: store() marks a frame broken once it would pass
// 512, and the wire copy stops growing at 2 * 512 + 8 = 1032 bytes.
constexpr size_t kMaxMessage = 512;  // a longer frame is taken as bad

}  // namespace

// Seconds since `started` as a double (1.5 s reads 1.5); each event and frame record is stamped
// with this value.
double Simulator::Impl::Now() const { return std::chrono::duration<double>(Clock::now() - started).count(); }

// Stamps the event, then passes it to the trace callback (only when TraceLine gives a non-empty
// line) and to onEvent; mu is not taken here, which is why those callbacks may call the
// simulator's members.
void Simulator::Impl::Emit(Event e) {
  e.time = Now();
  if (config.trace) {
    const std::string line = TraceLine(e);
    if (!line.empty()) config.trace(line);
  }
  if (config.onEvent) config.onEvent(e);
}

// Appends under mu, then drops the oldest records until at most recordLimit remain, so with
// recordLimit 0 the deque stays empty.
void Simulator::Impl::Record(std::deque<FrameRecord>& to, FrameRecord r) {
  std::lock_guard<std::mutex> lock(mu);
  to.push_back(std::move(r));
  while (to.size() > config.recordLimit) to.pop_front();
}

// A failed write is counted only while the simulator is not stopping.
bool Simulator::Impl::Send(const PacedLine::Crossing& crossing) {
  if (line.Send(crossing)) return true;
  if (!stopping) Count([](df1sim::Counters& c) { ++c.writeFailures; });
  return false;
}

// A zero turnaround skips the pause. Otherwise false means the sleep was cut short, and every
// caller then sends nothing.
bool Simulator::Impl::Turnaround() {
  return config.turnaround.count() == 0 || line.SleepUntil(Clock::now() + config.turnaround);
}

// The event is emitted before the write and shows the bytes as delivered after noise. Only ACK and
// NAK update lastAck, so after an ENQ sent as a fault, a host ENQ still repeats the previous
// acknowledgement.
void Simulator::Impl::SendControl(uint8_t code, Reason reason) {
  const PacedLine::Crossing crossing = line.Cross({df1::kDle, code});
  Event e;
  e.kind = EventKind::kControlSent;
  e.wire = crossing.delivered;
  e.control = code;
  e.reason = reason;
  e.damaged = crossing.damaged;
  Emit(std::move(e));
  Send(crossing);
  if (code == df1::kAck || code == df1::kNak) lastAck = code;
  const bool damaged = crossing.damaged;
  Count([code, damaged](df1sim::Counters& c) {
    if (code == df1::kAck) ++c.acksSent;
    if (code == df1::kNak) ++c.naksSent;
    ++c.toHost.controls;
    c.toHost.controlsDamaged += damaged;
  });
}

// Sends a first reply (resend 0) or a resend. A first send counts as a served request, and also as
// an error reply when byte 3 (STS) is nonzero; a resend counts only as resent. The record keeps
// the delivered bytes next to the message before noise, and the return value is the write's
// result.
bool Simulator::Impl::SendReply(const std::vector<uint8_t>& wire, const std::vector<uint8_t>& message,
                                FaultKind fault, int resend, bool* damaged) {
  const PacedLine::Crossing crossing = line.Cross(wire);
  *damaged = crossing.damaged;
  Event e;
  e.kind = EventKind::kReplySent;
  e.wire = crossing.delivered;
  e.message = message;
  e.fault = fault;
  e.resend = resend;
  e.damaged = crossing.damaged;
  Emit(std::move(e));
  const bool hit = crossing.damaged;
  Count([hit, resend, &message](df1sim::Counters& c) {
    if (resend > 0) {
      ++c.repliesResent;
    } else {
      ++c.requestsServed;
      if (message.size() > 3 && message[3] != 0) ++c.errorReplies;
    }
    ++c.toHost.frames;
    c.toHost.damaged += hit;
  });
  FrameRecord r{Now(), crossing.delivered, message, true};
  r.damaged = crossing.damaged;
  Record(sent, std::move(r));
  return Send(crossing);
}

// Reads the byte after a DLE. startDamaged becomes true if noise touched either byte of the pair,
// so a damaged DLE STX passes its damage to the frame ReceiveFrame reads next.
int Simulator::Impl::ReadPairByte(Clock::time_point deadline, bool firstDamaged) {
  const int b = line.ReadByte(deadline);
  startDamaged = firstDamaged || line.LastDamaged();
  return b;
}

void Simulator::Impl::ControlReceived(uint8_t code, Reason reason) {
  Event e;
  e.kind = EventKind::kControlReceived;
  e.wire = {df1::kDle, code};
  e.control = code;
  e.reason = reason;
  Emit(std::move(e));
}

// Answers a host ENQ with the last ACK or NAK sent, or NAK when none was sent yet; it is counted
// as answered even when a cut-short turnaround sends nothing.
void Simulator::Impl::RepeatLastAck() {
  const uint8_t code = lastAck ? lastAck : df1::kNak;
  Count([](df1sim::Counters& c) { ++c.enqsAnswered; });
  if (!Turnaround()) return;
  SendControl(code, Reason::kEnqRepeat);
}

// Reads a frame after its DLE STX up to DLE ETX and the check bytes.
Simulator::Impl::FrameEnd Simulator::Impl::ReceiveFrame(Received* f) {
  // The caller has already consumed the DLE STX, so the wire copy starts with it, and the frame
  // inherits that pair's damage through startDamaged.
  f->wire = {df1::kDle, df1::kStx};
  f->damaged = startDamaged;
  bool previousDamaged = false;  // of the byte before: a new DLE STX takes its damage along
  auto next = [&](int* byte) {
    *byte = line.ReadByte(Clock::now() + config.frameTimeout);
    if (*byte < 0) return false;
    // Kept up to a longest frame with every byte doubled: past that the frame
    // is broken anyway, and a line streaming garbage must not grow it.
    if (f->wire.size() < 2 * kMaxMessage + 8) f->wire.push_back(static_cast<uint8_t>(*byte));
    f->damaged |= line.LastDamaged();
    // Updated on every byte, so if this byte is the STX of a new DLE STX, the kRestart return
    // carries the damage of both the DLE and the STX into the next frame.
    startDamaged = previousDamaged || line.LastDamaged();
    previousDamaged = line.LastDamaged();
    return true;
  };
  // Past 512 message bytes the rest is dropped and the frame is marked broken, so its check fails
  // and Handle NAKs it.
  auto store = [&](uint8_t b) {
    if (f->message.size() < kMaxMessage)
      f->message.push_back(b);
    else
      f->broken = true;
  };
  // Any negative read ends the frame: kStopped means the line was stopped, and every other
  // negative value is treated as a timeout.
  auto ended = [](int b) { return b == PacedLine::kStopped ? FrameEnd::kStop : FrameEnd::kTimeout; };
  int b = 0;
  while (true) {
    if (!next(&b)) return ended(b);
    if (b != df1::kDle) {
      store(static_cast<uint8_t>(b));
      continue;
    }
    // After a DLE: DLE DLE stores one DLE, DLE STX abandons this frame for a new one, and DLE ETX
    // ends the data. Any other pair marks the frame broken, but reading goes on up to DLE ETX.
    if (!next(&b)) return ended(b);
    if (b == df1::kDle) {
      store(df1::kDle);
    } else if (b == df1::kStx) {
      return FrameEnd::kRestart;
    } else if (b == df1::kEtx) {
      break;
    } else {
      f->broken = true;  // DLE before anything but DLE, STX or ETX
    }
  }
  // Check bytes follow DLE ETX and are read raw, with no undoubling. A CRC is compared low byte
  // first, then high byte; a BCC is compared with check[0] only.
  const bool crc = config.checksum == Checksum::kCrc;
  uint8_t check[2] = {0, 0};
  for (size_t i = 0; i < df1::CheckByteCount(crc); ++i) {
    if (!next(&b)) return ended(b);
    check[i] = static_cast<uint8_t>(b);
  }
  bool good;
  if (crc) {
    const uint16_t v = df1::ComputeCrc(f->message.data(), f->message.size());
    good = check[0] == (v & 0xFF) && check[1] == (v >> 8);
  } else {
    good = check[0] == df1::ComputeBcc(f->message.data(), f->message.size());
  }
  // A broken frame fails even when its check bytes match.
  f->checkOk = good && !f->broken;
  return FrameEnd::kDone;
}

// Allocates the largest frame the message could need, lets BuildFrame fill it, then trims the
// buffer to the length BuildFrame returns.
std::vector<uint8_t> Simulator::Impl::Wire(const std::vector<uint8_t>& message) const {
  std::vector<uint8_t> frame(df1::MaxFrameSize(message.size()));
  frame.resize(
      df1::BuildFrame(message.data(), message.size(), config.checksum == Checksum::kCrc, frame.data()));
  return frame;
}

// Scripted faults come first, one per call, in order, and random faults are drawn only when the
// script is empty. Each kind gets its own draw in a fixed order and the first hit wins: with
// silence 0.1 and nak 0.2, a NAK fault has probability 0.9 × 0.2 = 0.18.
Fault Simulator::Impl::NextFault() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!script.empty()) {
      Fault f = script.front();
      script.pop_front();
      return f;
    }
  }
  const RandomFaults& r = config.random;
  if (!r.Any()) return {};
  std::uniform_real_distribution<double> u(0.0, 1.0);
  if (u(rng) < r.silence) return Fault::NoAnswer();
  if (u(rng) < r.nak) return Fault::Nak();
  if (u(rng) < r.delay) {
    // A whole number of milliseconds, from 1 to maxDelay inclusive.
    std::uniform_int_distribution<long> d(1, r.maxDelay.count());
    return Fault::Delay(milliseconds(d(rng)));
  }
  if (u(rng) < r.corrupt) return {FaultKind::kCorruptByte};
  if (u(rng) < r.drop) return {FaultKind::kDropByte};
  if (u(rng) < r.noise) return {FaultKind::kNoise};
  return {};
}

// Waits for the host's acknowledgement of a reply; true when a new DLE STX
// arrived instead.
bool Simulator::Impl::AwaitAck(const std::vector<uint8_t>& wire, const std::vector<uint8_t>& message,
                               bool damaged) {
  // resends counts resends caused by NAKs. The deadline is restarted after each resend, so every
  // copy gets a full ackTimeout.
  int resends = 0;
  auto deadline = Clock::now() + config.ackTimeout;
  // What became of a damaged reply, seen from the host's answer to it.
  auto outcome = [this, &damaged](uint64_t DamageCounts::*field) {
    // damaged is captured by reference: after a NAK resets it, the undamaged resend's outcome is
    // not counted, and SendReply sets it again if noise hits the resend.
    if (damaged) Count([field](df1sim::Counters& c) { ++(c.toHost.*field); });
  };
  // Handles silence and too many NAKs: emits the event, counts an ACK timeout and, for a damaged
  // reply, a lost one.
  auto unacknowledged = [this, &outcome](Reason reason) {
    Event e;
    e.kind = EventKind::kReplyUnacknowledged;
    e.reason = reason;
    Emit(std::move(e));
    Count([](df1sim::Counters& c) { ++c.ackTimeouts; });
    outcome(&DamageCounts::lost);
  };
  while (true) {
    int b = line.ReadByte(deadline);
    if (b == PacedLine::kStopped) return false;
    if (b == PacedLine::kTimedOut) {
      unacknowledged(Reason::kSilence);
      return false;
    }
    // Single bytes outside a DLE pair are skipped.
    if (b != df1::kDle) continue;
    // The DLE's damage is passed on, so a following STX carries it into the frame Run reads next.
    b = ReadPairByte(deadline, line.LastDamaged());
    if (b < 0) continue;  // the loop ends on the next read
    switch (b) {
      case df1::kAck:
        ControlReceived(df1::kAck);
        outcome(&DamageCounts::passed);
        return false;
      case df1::kStx:
        // The host has started a new request, so the reply counts as lost. Returning true lets Run
        // read that frame at once.
        outcome(&DamageCounts::lost);
        return true;
      case df1::kEnq:
        ControlReceived(df1::kEnq);
        // The last acknowledgement is repeated, not the reply, and the deadline is left unchanged.
        RepeatLastAck();
        break;
      case df1::kNak: {
        ControlReceived(df1::kNak);
        outcome(&DamageCounts::caught);
        damaged = false;  // counted; the resend is a frame of its own
        // With maxResends 3, the first three NAKs raise resends to 1, 2 and 3, and the fourth NAK
        // finds resends >= 3 and ends the wait.
        if (resends >= config.maxResends) {
          unacknowledged(Reason::kRefusedTooOften);
          return false;
        }
        ++resends;
        if (!Turnaround()) return false;
        // The resend reuses the same wire bytes, including any injected corruption, and reports
        // fault kNone in its event.
        SendReply(wire, message, FaultKind::kNone, resends, &damaged);
        deadline = Clock::now() + config.ackTimeout;
        break;
      }
      case df1::kDle:
        // In a DLE DLE pair the second DLE is pushed back with its damage flag, so the next pass
        // of the loop reads it as the start of a pair.
        line.PushBack(df1::kDle, line.LastDamaged());
        break;
      default:
        break;
    }
  }
}

// Acknowledges and answers one complete frame; true when a new DLE STX
// arrived while the reply waited for its acknowledgement.
bool Simulator::Impl::Handle(Received& f) {
  // The frame is counted, recorded and emitted before any answer, so NAKed frames appear too. A
  // damaged frame from the host counts as passed when its check was good and as caught when it was
  // not.
  const bool damaged = f.damaged, checkOk = f.checkOk;
  Count([damaged, checkOk](df1sim::Counters& c) {
    ++c.framesReceived;
    ++c.fromHost.frames;
    if (!damaged) return;
    ++c.fromHost.damaged;
    ++(checkOk ? c.fromHost.passed : c.fromHost.caught);
  });
  FrameRecord r{Now(), f.wire, f.message, f.checkOk};
  r.damaged = f.damaged;
  Record(received, std::move(r));
  {
    Event e;
    e.kind = EventKind::kFrameReceived;
    e.wire = f.wire;
    e.message = f.message;
    e.checkOk = f.checkOk;
    e.damaged = f.damaged;
    Emit(std::move(e));
  }
  // The turnaround comes before every answer, NAK and ACK alike.
  if (!Turnaround()) return false;
  if (!f.checkOk) {
    Count([](df1sim::Counters& c) { ++c.badFrames; });
    SendControl(df1::kNak, Reason::kBadFrame);
    return false;
  }
  const std::vector<uint8_t>& m = f.message;
  // Fewer than 6 bytes cannot hold DST, SRC, CMD, STS and both TNS bytes, so the frame is
  // acknowledged but not answered.
  if (m.size() < 6) {
    Count([](df1sim::Counters& c) { ++c.tooShort; });
    SendControl(df1::kAck, Reason::kTooShort);
    return false;
  }
  if (m[0] != config.station) {
    Count([](df1sim::Counters& c) { ++c.otherStation; });
    SendControl(df1::kAck, Reason::kOtherStation);
    return false;
  }
  bool duplicate;
  {
    std::lock_guard<std::mutex> lock(mu);
    // DST is already known to be this station, and STS is not compared. The test runs before
    // NextFault, so a duplicate takes no scripted fault.
    duplicate = detectDuplicates && haveLast && lastSrc == m[1] && lastCmd == m[2] && lastTns0 == m[4] &&
                lastTns1 == m[5];
  }
  if (duplicate) {
    Count([](df1sim::Counters& c) { ++c.duplicates; });
    SendControl(df1::kAck, Reason::kDuplicate);
    return false;
  }

  // NAK, ENQ and no-answer faults return before the request is remembered, so the host's retry of
  // that request is not taken as a duplicate.
  const Fault fault = NextFault();
  if (fault.kind != FaultKind::kNone) {
    Count([&fault](df1sim::Counters& c) { ++c.faults[static_cast<size_t>(fault.kind)]; });
    Event e;
    e.kind = EventKind::kFaultInjected;
    e.fault = fault.kind;
    Emit(std::move(e));
  }
  switch (fault.kind) {
    case FaultKind::kNak:
      SendControl(df1::kNak, Reason::kFault);
      return false;
    case FaultKind::kEnq:
      SendControl(df1::kEnq, Reason::kFault);
      return false;
    case FaultKind::kNoAnswer:
      return false;
    case FaultKind::kDelay:
      // kDelay pauses before the ACK, while kDelayReply pauses later, after the ACK and before the
      // reply.
      if (!line.SleepUntil(Clock::now() + fault.delay)) return false;
      break;
    default:
      break;
  }
  SendControl(df1::kAck, Reason::kGoodFrame);
  {
    // Only a request acknowledged as good is remembered, and it is remembered before its reply is
    // built.
    std::lock_guard<std::mutex> lock(mu);
    haveLast = true;
    lastSrc = m[1];
    lastCmd = m[2];
    lastTns0 = m[4];
    lastTns1 = m[5];
  }

  std::vector<uint8_t> reply;
  // A status fault builds a header-only reply with the given STS (plus the extended byte when STS
  // is kStsExtended) and leaves the table alone. Otherwise, under mu, the table is moved to now
  // before AnswerRequest builds the reply.
  if (fault.kind == FaultKind::kStatus) {
    reply = {m[1], m[0], static_cast<uint8_t>(m[2] | 0x40), fault.status, m[4], m[5]};
    if (fault.status == kStsExtended) reply.push_back(fault.extStatus);
  } else {
    std::lock_guard<std::mutex> lock(mu);
    table.Move(Now());
    reply = AnswerRequest(m.data(), m.size(), table).reply;
  }
  switch (fault.kind) {
    case FaultKind::kWrongTns: {
      // TNS is read low byte first and incremented with 16-bit wrap: bytes FF 12 (0x12FF) become
      // 00 13.
      const uint16_t tns = static_cast<uint16_t>((reply[4] | (reply[5] << 8)) + 1);
      reply[4] = static_cast<uint8_t>(tns & 0xFF);
      reply[5] = static_cast<uint8_t>(tns >> 8);
      break;
    }
    case FaultKind::kNotSwapped:
      std::swap(reply[0], reply[1]);
      break;
    case FaultKind::kShortReply:
      // Drops fault.count bytes from the end (a 6-byte reply with count 2 keeps 4), or empties the
      // message when count is at least its size.
      reply.resize(reply.size() > static_cast<size_t>(fault.count) ? reply.size() - fault.count : 0);
      break;
    case FaultKind::kLongReply:
      reply.insert(reply.end(), static_cast<size_t>(fault.count), 0xEE);
      break;
    default:
      break;
  }
  std::vector<uint8_t> wire = Wire(reply);
  // Flips every bit of the last check byte of the built frame.
  if (fault.kind == FaultKind::kBadCheck) wire.back() ^= 0xFF;
  // Positions start at index 2, so the leading DLE STX stays intact; kNoise inserts one random
  // byte before the chosen position.
  if (wire.size() > 2) {
    std::uniform_int_distribution<size_t> at(2, wire.size() - 1);
    if (fault.kind == FaultKind::kCorruptByte) wire[at(rng)] ^= 0x5A;
    if (fault.kind == FaultKind::kDropByte) wire.erase(wire.begin() + static_cast<long>(at(rng)));
    if (fault.kind == FaultKind::kNoise)
      wire.insert(wire.begin() + static_cast<long>(at(rng)), static_cast<uint8_t>(rng() & 0xFF));
  }
  if (fault.kind == FaultKind::kDelayReply && !line.SleepUntil(Clock::now() + fault.delay)) return false;
  if (!Turnaround()) return false;
  bool replyDamaged = false;
  // Only a reply whose write succeeded waits for an ACK.
  if (!SendReply(wire, reply, fault.kind, 0, &replyDamaged)) return false;
  return AwaitAck(wire, reply, replyDamaged);
}

// haveStart means a DLE STX has already been consumed, here or by a kRestart or a true return from
// Handle, so the next pass reads a frame body directly.
void Simulator::Impl::Run() {
  bool haveStart = false;
  while (!stopping) {
    if (!haveStart) {
      // Between frames the read has no deadline, so only a stop ends the wait.
      const int b = line.ReadByte(Clock::time_point::max());
      if (b == PacedLine::kStopped) break;
      if (b != df1::kDle) continue;  // noise between frames
      const int c = ReadPairByte(Clock::now() + config.frameTimeout, line.LastDamaged());
      if (c == PacedLine::kStopped) break;
      // A timeout on the byte after a DLE drops the pair.
      if (c < 0) continue;
      if (c == df1::kStx) {
        haveStart = true;
      } else if (c == df1::kEnq) {
        ControlReceived(df1::kEnq);
        RepeatLastAck();
      } else if (c == df1::kAck || c == df1::kNak) {
        // Stray (a host's acknowledgement after a failed attempt): nothing to answer.
        ControlReceived(static_cast<uint8_t>(c), Reason::kStray);
      } else if (c == df1::kDle) {
        // The second DLE is pushed back as the start of the next pair, so DLE DLE STX still starts
        // a frame.
        line.PushBack(df1::kDle, line.LastDamaged());
      }
      continue;
    }
    // Cleared first, so that only a restart or Handle's result sets it again.
    haveStart = false;
    Received f;
    const FrameEnd end = ReceiveFrame(&f);
    if (end == FrameEnd::kStop) return;
    if (end == FrameEnd::kDone) {
      haveStart = Handle(f);
      continue;
    }
    Event e;
    e.kind = EventKind::kFrameAbandoned;
    e.wire = f.wire;
    e.reason = end == FrameEnd::kRestart ? Reason::kNewStart : Reason::kSilence;
    e.damaged = f.damaged;
    Emit(std::move(e));
    const bool damaged = f.damaged;
    Count([damaged](df1sim::Counters& c) {
      ++c.abortedFrames;
      c.fromHost.lost += damaged;
    });
    haveStart = end == FrameEnd::kRestart;
  }
}

}  // namespace df1sim
