// What the soak knows of the simulator's table: for each word it has
// written, every value the word may hold. A good write leaves one; a write
// reported failed may have landed, so it adds its value to those already
// possible, until the next good write. Strings the same way, by element.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace qelsoak {

class Oracle {
 public:
  using Key = std::pair<int, int>;  // file, word index within the file

  // At most this many values a word or string may hold: a long run of failed
  // writes stops adding to it (the check only gets weaker, never wrong).
  static constexpr size_t kMaxPossible = 256;

  // The word's value before the soak began, as the table holds it.
  void StartFrom(Key key, uint16_t value) { words_[key] = {value}; }
  void GoodWrite(Key key, uint16_t value) { words_[key] = {value}; }
  void FailedWrite(Key key, uint16_t value);
  // A bit write changes one bit of every value the word may hold.
  void BitWrite(Key key, int bit, bool value, bool good);
  // False when the word is known and the value is none it may hold.
  bool Allows(Key key, uint16_t value) const;

  void StartFromString(int element, const std::string& s) { strings_[element] = {s}; }
  void GoodString(int element, const std::string& s) { strings_[element] = {s}; }
  void FailedString(int element, const std::string& s);
  bool AllowsString(int element, const std::string& s) const;

  const std::map<Key, std::set<uint16_t>>& Words() const { return words_; }
  const std::map<int, std::set<std::string>>& Strings() const { return strings_; }

 private:
  std::map<Key, std::set<uint16_t>> words_;
  std::map<int, std::set<std::string>> strings_;
};

}  // namespace qelsoak
