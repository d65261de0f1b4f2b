// Addresses as integrators type them (N7:12, B3:5/7, T4:2.ACC, ...) turned
// into the driver's own 13-character texts (01N007012), and parsed addresses
// turned back into that friendly form for display.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qel/abi.h"

namespace hostkit {

// The data type code a host passes for a plain 16-bit word. The driver gives
// meaning only to 3 (float), 6 (bit) and 7 (string); any other code is a word.
inline constexpr int32_t kTypeWord = 0;

struct AddressText {
  std::string driverText;        // what is handed to the driver
  int32_t dataType = kTypeWord;  // what the address implies
  bool translated = false;       // false when the input was already a driver text
};

// Translates `input` for controller `station` (0..99). A text that starts
// with two digits is taken as the driver's own form and passed through
// unchanged (the driver judges it). Returns false with `error` set when a
// friendly address cannot be translated.
bool TranslateAddress(std::string_view input, int station, AddressText& out, std::string& error);

// The data type a driver text implies: bit when its bit field is filled,
// float for F, string for G, else a word.
int32_t ImpliedDataType(std::string_view driverText);

// Friendly name of a parsed address, `offset` elements further on
// (N7:12, T4:2.ACC, B3:5/7, C5:0/DN).
std::string DisplayName(const ItemAddress& address, int offset = 0);

// "word", "bit", "float", "string", or the number for other codes.
std::string DataTypeName(int32_t dataType);

// Parses a --type argument: a name above or a number. False when neither.
bool ParseDataType(std::string_view text, int32_t& dataType);

}  // namespace hostkit
