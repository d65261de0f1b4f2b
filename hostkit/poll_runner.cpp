/*
 * Keeps the live transactions of a plan and runs them each round through the injected transfer
 * function, storing each reply in the readings of the items it covers. A refused block goes
 * through Split and RunPiece recursively. Pieces that read or fail stay in live_, while a piece
 * that cannot be split further moves to setAside_ with the round it is due again. After the live
 * pieces, RunRound tries the due set-aside pieces, and one that reads rejoins live_.
 */
#include "hostkit/poll_runner.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace hostkit {
namespace {

// Large enough for any reply the size byte can ask for, plus a string.
constexpr size_t kBufferBytes = 320;
constexpr size_t kStringChars = 82;

// The element number is the low 12 bits of location; Split keeps the other bits of the start and
// replaces only these.
uint32_t ElementOf(const ItemAddress& a) { return a.location & 0xFFF; }

}  // namespace

PollRunner::PollRunner(std::vector<PollItem> items, const Plan& plan, Transfer transfer,
                       RunnerOptions options)
    : items_(std::move(items)),
      readings_(items_.size()),
      transfer_(std::move(transfer)),
      options_(options),
      live_(plan.transactions) {
  // A value below 1 would make a set-aside piece due in the very round it was refused, so the due
  // loop would try it again at once; 1 means the next round.
  if (options_.retryRefusedEvery < 1) options_.retryRefusedEvery = 1;
  for (const auto& t : live_) {
    // Split reads the first and last item of each piece, and Store and Mark index readings_ by
    // these numbers, so both checks run once here rather than every round.
    if (t.items.empty()) throw std::invalid_argument("a poll plan has a transaction without items");
    for (size_t index : t.items)
      if (index >= items_.size())
        throw std::invalid_argument("a poll plan names an item it was not made for");
  }
}

std::vector<size_t> PollRunner::RefusedItems() const {
  std::vector<size_t> refused;
  for (const auto& s : setAside_)
    refused.insert(refused.end(), s.transaction.items.begin(), s.transaction.items.end());
  std::sort(refused.begin(), refused.end());
  return refused;
}

double PollRunner::EstimatedRoundSeconds() const {
  double seconds = 0;
  for (const auto& t : live_) seconds += t.seconds;
  return seconds;
}

bool PollRunner::Stopping(const std::function<bool()>& stop, RoundReport& report) const {
  if (report.stopped) return true;
  if (stop && stop()) report.stopped = true;
  return report.stopped;
}

void PollRunner::Mark(const Transaction& t, ItemState state, int32_t result, bool tried) {
  for (size_t index : t.items) {
    ItemReading& r = readings_[index];
    r.state = state;
    r.result = result;
    r.tried = tried;
  }
}

void PollRunner::Store(const Transaction& t, const std::vector<uint8_t>& buffer) {
  // Block offsets count from the transaction's start element: a block starting at element 5 puts
  // element 8's word at byte 6, or its float at byte 12.
  const uint32_t first = ElementOf(t.start);
  for (size_t index : t.items) {
    const PollItem& item = items_[index];
    ItemReading& r = readings_[index];
    if (t.form == Transaction::Form::Single) {
      // Operation 5's layout: a string from the start, a 32-bit value from
      // the start, a 16-bit value or a bit in the second 16-bit slot.
      if (item.dataType == QEL_TYPE_STRING) {
        const char* chars = reinterpret_cast<const char*>(buffer.data());
        r.text.assign(chars, strnlen(chars, kStringChars + 1));
      } else if (item.address.elementWidth == 32) {
        std::memcpy(&r.real, buffer.data(), sizeof r.real);
      } else {
        std::memcpy(&r.word, buffer.data() + 2, sizeof r.word);
      }
      continue;
    }
    const size_t offset = ElementOf(item.address) - first;
    if (t.dataType == QEL_TYPE_FLOAT) {
      std::memcpy(&r.real, buffer.data() + 4 * offset, sizeof r.real);
      continue;
    }
    uint16_t word;
    std::memcpy(&word, buffer.data() + 2 * offset, sizeof word);
    // A bit item takes one bit of its element's word: bit 3 of word 0x0008 stores 1.
    r.word = KindOf(item) == ItemKind::Bit ? static_cast<uint16_t>((word >> item.address.bit) & 1) : word;
  }
}

int32_t PollRunner::Execute(const Transaction& t, RoundReport& report) {
  std::vector<uint8_t> buffer(kBufferBytes, 0);
  const bool single = t.form == Transaction::Form::Single;
  ++report.transfers;
  const int32_t result = transfer_(single ? QEL_OP_READ_VALUE : QEL_OP_READ_BLOCK, t.start, t.dataType,
                                   single ? 1 : t.count, buffer.data());
  if (result == QEL_OK) {
    Store(t, buffer);
    Mark(t, ItemState::Ok, result, true);
    // goodRound records this round, so a reader can tell how old a value is when later rounds
    // fail.
    for (size_t index : t.items) readings_[index].goodRound = round_;
  } else if (result == QEL_REFUSED) {
    ++report.refusedTransfers;
  } else {
    ++report.failedTransfers;
  }
  return result;
}

std::vector<Transaction> PollRunner::Split(const Transaction& t) const {
  // Halves by distinct elements, so that items of one element stay together.
  std::vector<size_t> byElement = t.items;
  std::stable_sort(byElement.begin(), byElement.end(), [this](size_t a, size_t b) {
    return ElementOf(items_[a].address) < ElementOf(items_[b].address);
  });
  std::vector<uint32_t> elements;
  for (size_t index : byElement) {
    const uint32_t e = ElementOf(items_[index].address);
    if (elements.empty() || elements.back() != e) elements.push_back(e);
  }
  // A piece of one element cannot be halved; the empty result tells RunPiece to set it aside.
  if (elements.size() < 2) return {};
  // The second half starts at the middle distinct element: for elements 3, 4, 7, 9 and 12 that is
  // 9, giving pieces 3 to 7 (count 5) and 9 to 12 (count 4).
  const uint32_t firstOfSecond = elements[(elements.size() + 1) / 2];
  std::vector<Transaction> halves(2, t);
  halves[0].items.clear();
  halves[1].items.clear();
  for (size_t index : byElement)
    halves[ElementOf(items_[index].address) < firstOfSecond ? 0 : 1].items.push_back(index);
  for (auto& half : halves) {
    const uint32_t from = ElementOf(items_[half.items.front()].address);
    const uint32_t to = ElementOf(items_[half.items.back()].address);
    half.start.location = (t.start.location & ~0xFFFu) | from;
    half.count = static_cast<int32_t>(to - from + 1);
    half.seconds = TransactionSeconds(ShapeOf(half), options_.line);
  }
  return halves;
}

void PollRunner::RunPiece(const Transaction& t, std::vector<Transaction>& keep, RoundReport& report,
                          const std::function<bool()>& stop) {
  // After a stop the piece is kept unchanged for the next round, and its items count as not tried.
  if (Stopping(stop, report)) {
    for (size_t index : t.items) readings_[index].tried = false;
    keep.push_back(t);
    return;
  }
  // Skipped pieces are marked failed but not tried, and they stay in the plan.
  if (options_.skipStationAfterFailure && failedStations_.count(t.start.station)) {
    Mark(t, ItemState::Failed, QEL_COMM_FAILURE, false);
    keep.push_back(t);
    return;
  }
  const int32_t result = Execute(t, report);
  if (result == QEL_OK) {
    keep.push_back(t);
    return;
  }
  // Any result other than OK or refused counts as a communication failure of the station.
  if (result != QEL_REFUSED) {
    Mark(t, ItemState::Failed, result, true);
    failedStations_.insert(t.start.station);
    keep.push_back(t);
    return;
  }
  std::vector<Transaction> halves =
      t.form == Transaction::Form::Block ? Split(t) : std::vector<Transaction>{};
  // Single reads and one-element blocks that are refused leave the plan: they go to setAside_, not
  // to keep.
  if (halves.empty()) {
    Mark(t, ItemState::Refused, result, true);
    setAside_.push_back({t, round_ + static_cast<uint64_t>(options_.retryRefusedEvery)});
    return;
  }
  // Halves that are refused again split further, and halves that read are kept, so the plan
  // settles on the smallest pieces that work.
  for (const auto& half : halves) RunPiece(half, keep, report, stop);
}

RoundReport PollRunner::RunRound(const std::function<bool()>& stopRequested) {
  RoundReport report;
  report.round = ++round_;
  // Failures from the last round do not carry over; each station gets a fresh try every round.
  failedStations_.clear();
  for (auto& r : readings_) r.tried = false;

  std::vector<Transaction> keep;
  for (const auto& t : live_) RunPiece(t, keep, report, stopRequested);
  // Split pieces replace their parents, and set-aside pieces drop out of the plan.
  live_ = std::move(keep);

  // Refused items that are due, each on its own.
  std::vector<SetAside> waiting;
  std::vector<SetAside> due;
  for (auto& s : setAside_) (s.dueRound <= round_ ? due : waiting).push_back(std::move(s));
  setAside_ = std::move(waiting);
  for (auto& s : due) {
    // A due piece that cannot run now keeps its due round, so it is tried in the next round.
    if (Stopping(stopRequested, report) ||
        (options_.skipStationAfterFailure && failedStations_.count(s.transaction.start.station))) {
      setAside_.push_back(std::move(s));
      continue;
    }
    const int32_t result = Execute(s.transaction, report);
    if (result == QEL_OK) {
      live_.push_back(std::move(s.transaction));
    } else if (result == QEL_REFUSED) {
      Mark(s.transaction, ItemState::Refused, result, true);
      s.dueRound = round_ + static_cast<uint64_t>(options_.retryRefusedEvery);
      setAside_.push_back(std::move(s));
    } else {
      // Still refused as far as anyone knows; the line failed, so try again
      // next round.
      for (size_t index : s.transaction.items) {
        readings_[index].result = result;
        readings_[index].tried = true;
      }
      failedStations_.insert(s.transaction.start.station);
      s.dueRound = round_ + 1;
      setAside_.push_back(std::move(s));
    }
  }
  return report;
}

}  // namespace hostkit
