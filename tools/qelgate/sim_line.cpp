/*
 * Runs a df1sim controller on a new pseudo-terminal and keeps one controller's tag values changing
 * on a background thread. Start builds the simulator from the line's first controller station and
 * its checksum choice, keeps only the tags of that station, and sets their first values with
 * Move(0). It then starts the mover thread, which calls Move every 100 ms with a rising step. The
 * destructor sets stop under the mutex, wakes the thread and joins it before stopping the
 * simulator, so Move never runs against a stopped simulator.
 */
#include "sim_line.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "df1sim/simulator.h"
#include "kit.h"

namespace qelgate {

struct SimLine::Impl {
  std::unique_ptr<df1sim::Simulator> sim;
  std::vector<TagInfo> tags;
  std::thread mover;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;

  // df1sim's own address text of a tag (it takes N7:12, T4:2.ACC, B3:0/4).
  static std::string SimAddress(const TagInfo& tag) { return kit::DisplayName(tag.parsed); }

  // Bits flip on every tenth step whether or not they are writable. Read-only words count up by
  // one and wrap from 999 to 0. Read-only floats follow 50 + 50·sin(step/20 + index), so they stay
  // within 0..100 and each tag has its own phase. Read-only strings change every tenth step, for
  // example to "BATCH 3" at step 30. Writable words, floats and strings are left alone, so a value
  // written to them stays visible. Step 0, from Start, sets every string to "BATCH 0" and flips
  // every bit.
  void Move(int step) {
    int index = 0;
    for (const auto& tag : tags) {
      ++index;
      const std::string address = SimAddress(tag);
      try {
        switch (tag.kind) {
          case TagKind::kBit:
            if (step % 10 == 0) sim->SetBit(address, !sim->Bit(address));
            break;
          case TagKind::kWord:
            if (!tag.writable) sim->SetWord(address, static_cast<uint16_t>((sim->Word(address) + 1) % 1000));
            break;
          case TagKind::kFloat:
            if (!tag.writable)
              sim->SetFloat(address, static_cast<float>(50 + 50 * std::sin(step / 20.0 + index)));
            break;
          case TagKind::kString:
            if (!tag.writable && step % 10 == 0)
              sim->SetString(address, "BATCH " + std::to_string(step / 10));
            break;
        }
      } catch (const std::exception&) {
        // An address outside the simulator's table: that tag stays refused.
      }
    }
  }

  void Run() {
    std::unique_lock lock(mutex);
    for (int step = 1; !stop; ++step) {
      // The predicate makes wait_for return true only once stop is set, so shutdown ends the loop
      // at once rather than after up to 100 ms.
      if (wake.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop; })) break;
      // The mutex is released while Move runs, so the destructor can take it and set stop without
      // waiting for a whole pass over the tags.
      lock.unlock();
      Move(step);
      lock.lock();
    }
  }
};

SimLine::~SimLine() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop = true;
  }
  impl_->wake.notify_all();
  // The thread must be joined before the simulator stops and before impl_ is freed, because the
  // thread holds a raw pointer to Impl.
  if (impl_->mover.joinable()) impl_->mover.join();
  if (impl_->sim) impl_->sim->Stop();
}

df1sim::Simulator& SimLine::simulator() { return *impl_->sim; }

std::unique_ptr<SimLine> SimLine::Start(const LineConfig& line, const std::vector<TagInfo>& tags,
                                        std::string& error) {
  std::unique_ptr<SimLine> sim(new SimLine);
  sim->impl_ = std::make_unique<Impl>();
  df1sim::Config config;
  // With no controllers configured, the simulator serves station 1.
  config.station = static_cast<uint8_t>(line.controllers.empty() ? 1 : line.controllers.front().station);
  config.checksum = line.crc ? df1sim::Checksum::kCrc : df1sim::Checksum::kBcc;
  config.paceBaud = line.baud;
  try {
    sim->impl_->sim = std::make_unique<df1sim::Simulator>(config);
    sim->port_ = sim->impl_->sim->StartOnPty();
  } catch (const std::exception& e) {
    error = std::string("the built-in simulator did not start: ") + e.what();
    return nullptr;
  }
  // Only tags on the simulated station are moved. Any other station's tags are never answered.
  for (const auto& tag : tags)
    if (tag.station == config.station) sim->impl_->tags.push_back(tag);
  sim->impl_->Move(0);
  // The thread captures a raw Impl pointer. That is valid because Impl lives exactly as long as
  // SimLine, and the destructor joins first.
  sim->impl_->mover = std::thread([impl = sim->impl_.get()] { impl->Run(); });
  return sim;
}

}  // namespace qelgate
