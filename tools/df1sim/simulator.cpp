/*
 * Public side of the simulator: each member takes Impl's mutex to read or change the table, fault
 * script, duplicate state, counters or frame records that it shares with the protocol thread.
 * Table accessors first move time-driven values to the current elapsed time, so a read sees what a
 * request answered now would see. WaitUntil sleeps on Impl's condition variable and checks the
 * predicate against the counters each time `changed` is signalled.
 */
#include "df1sim/simulator.h"

#include "df1sim/simulator_impl.h"

namespace df1sim {

// Index 0 is left out of the sum.
uint64_t Counters::FaultsTotal() const {
  uint64_t total = 0;
  for (size_t i = 1; i < kFaultKinds; ++i) total += faults[i];
  return total;
}

// The generator is seeded from config.random.seed, so the same seed and the same traffic repeat
// the same random faults and byte positions. detectDuplicates is copied out so that
// SetDuplicateDetection can change it under mu.
Simulator::Impl::Impl(Config c) : config(std::move(c)), rng(config.random.seed) {
  if (!config.table.empty()) table.ApplyConfig(config.table);
  detectDuplicates = config.detectDuplicates;
}

Simulator::Simulator(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Simulator::~Simulator() { Stop(); }

void Simulator::Stop() { impl_->Stop(); }
// Read without taking mu.
bool Simulator::Running() const { return impl_->running; }
double Simulator::Elapsed() const { return impl_->Now(); }

std::string Simulator::PortName() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->portName;
}

// Moving values are brought up to date before each access.
#define DF1SIM_LOCKED(expr)                    \
  std::lock_guard<std::mutex> lock(impl_->mu); \
  impl_->table.Move(impl_->Now());             \
  return impl_->table.expr

uint16_t Simulator::Word(std::string_view a) const { DF1SIM_LOCKED(Word(a)); }
void Simulator::SetWord(std::string_view a, uint16_t v) { DF1SIM_LOCKED(SetWord(a, v)); }
uint16_t Simulator::Word(int f, int e, int s) const { DF1SIM_LOCKED(Word(f, e, s)); }
void Simulator::SetWord(int f, int e, int s, uint16_t v) { DF1SIM_LOCKED(SetWord(f, e, s, v)); }
bool Simulator::Bit(std::string_view a) const { DF1SIM_LOCKED(Bit(a)); }
void Simulator::SetBit(std::string_view a, bool v) { DF1SIM_LOCKED(SetBit(a, v)); }
float Simulator::Float(std::string_view a) const { DF1SIM_LOCKED(Float(a)); }
void Simulator::SetFloat(std::string_view a, float v) { DF1SIM_LOCKED(SetFloat(a, v)); }
std::string Simulator::String(std::string_view a) const { DF1SIM_LOCKED(String(a)); }
void Simulator::SetString(std::string_view a, std::string_view v) { DF1SIM_LOCKED(SetString(a, v)); }
void Simulator::DefineFile(int n, FileType t, int e) { DF1SIM_LOCKED(DefineFile(n, t, e)); }
void Simulator::ApplyConfig(std::string_view text) { DF1SIM_LOCKED(ApplyConfig(text)); }
#undef DF1SIM_LOCKED

// f runs with mu held, so calling a Simulator member that locks mu from inside f would lock it a
// second time.
void Simulator::WithTable(const std::function<void(DataTable&)>& f) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->table.Move(impl_->Now());
  f(impl_->table);
}

void Simulator::ScriptFault(const Fault& fault) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->script.push_back(fault);
}

void Simulator::ScriptFaults(const std::vector<Fault>& faults) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->script.insert(impl_->script.end(), faults.begin(), faults.end());
}

void Simulator::ClearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->script.clear();
}

size_t Simulator::PendingFaults() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->script.size();
}

void Simulator::SetDuplicateDetection(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->detectDuplicates = on;
}

// With haveLast false, the next request cannot be taken as a duplicate.
void Simulator::ForgetLastRequest() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->haveLast = false;
}

df1sim::Counters Simulator::Counters() const {
  df1sim::Counters c;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    c = impl_->counters;
  }
  // The noise statistics are read from the line after mu is released, so they may be newer than
  // the copied counters; WaitUntil never sees them.
  c.noiseToHost = impl_->line.ToHostStats();
  c.noiseFromHost = impl_->line.FromHostStats();
  return c;
}

std::vector<FrameRecord> Simulator::ReceivedFrames() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Copied under mu, so the caller's vector is not affected by later records or by recordLimit
  // trimming.
  return {impl_->received.begin(), impl_->received.end()};
}

std::vector<FrameRecord> Simulator::SentFrames() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return {impl_->sent.begin(), impl_->sent.end()};
}

void Simulator::ClearRecords() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->received.clear();
  impl_->sent.clear();
}

bool Simulator::WaitUntil(const std::function<bool(const df1sim::Counters&)>& pred,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // The predicate is checked before any wait, so this returns true at once if it already holds. It
  // runs with mu held, so it must not call Simulator members that lock mu.
  return impl_->changed.wait_for(lock, timeout, [&] { return pred(impl_->counters); });
}

}  // namespace df1sim
