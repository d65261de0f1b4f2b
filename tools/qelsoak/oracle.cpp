/*
 * Keeps, for each word and string the soak knows, the set of values it may hold. Good writes
 * replace the set, failed writes add to it up to kMaxPossible, bit writes change every member, and
 * Allows answers reads against the set.
 */
#include "oracle.h"

namespace qelsoak {
namespace {

uint16_t Apply(uint16_t v, int bit, bool on) {
  return on ? static_cast<uint16_t>(v | (1u << bit)) : static_cast<uint16_t>(v & ~(1u << bit));
}

template <typename T>
void AddCapped(std::set<T>& s, const T& v) {
  if (s.size() < Oracle::kMaxPossible) s.insert(v);
}

}  // namespace

void Oracle::FailedWrite(Key key, uint16_t value) {
  auto it = words_.find(key);
  if (it == words_.end()) return;  // never written: the soak does not know its value
  AddCapped(it->second, value);
}

void Oracle::BitWrite(Key key, int bit, bool value, bool good) {
  auto it = words_.find(key);
  if (it == words_.end()) return;
  // Example: with {0x0001, 0x0003} possible and bit 1 set, changed is {0x0003}. A good write
  // leaves just that; a failed one leaves {0x0001, 0x0003}.
  std::set<uint16_t> changed;
  for (uint16_t v : it->second) changed.insert(Apply(v, bit, value));
  if (good) {
    it->second = changed;
  } else {
    for (uint16_t v : changed) AddCapped(it->second, v);
  }
}

bool Oracle::Allows(Key key, uint16_t value) const {
  auto it = words_.find(key);
  return it == words_.end() || it->second.count(value) != 0;
}

void Oracle::FailedString(int element, const std::string& s) {
  auto it = strings_.find(element);
  if (it != strings_.end()) AddCapped(it->second, s);
}

bool Oracle::AllowsString(int element, const std::string& s) const {
  auto it = strings_.find(element);
  return it == strings_.end() || it->second.count(s) != 0;
}

}  // namespace qelsoak
