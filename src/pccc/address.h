// Address texts such as "01N007012": their canonical 13-character form, the
// four templates a well-formed text fits, and the parse into an ItemAddress.
// No module-wide scratch area: the canonical text lives with the caller.
#pragma once

#include <array>
#include <cstdint>

#include "qel/abi.h"

namespace qel {

constexpr int kCanonicalLength = 13;
using CanonicalText = std::array<char, kCanonicalLength>;

// The address templates, by the file type letters each admits.
enum class AddressTemplate {
  kBitWord = 1,    // S B N F
  kInOut = 2,      // I O
  kThreeWord = 3,  // T C R: an element of three words, with a sub-element
  kString = 4,     // G
};

// Copies the text with a..z (and 0x7B..0x7F) lowered by 0x20 and pads it to 13
// characters with spaces. False for a text longer than 13 characters unless
// everything after the 13th is spaces (the canonical form cannot hold it).
bool NormalizeAddress(const char* text, CanonicalText& canonical);

// True when every position of the canonical text is one the template allows.
bool MatchTemplate(const CanonicalText& canonical, AddressTemplate which);

enum class ParseMode {
  kFull,       // operation 3: every rule, including the data type rules
  kParseOnly,  // operation 4's parse: syntax, station and location only
};

// Parses the text into the address; returns QEL_OK or QEL_REFUSED. The
// canonical text is left in `canonical` for a caller that needs it. After a
// refusal the address may hold some fields; a text fitting no template leaves
// it untouched.
int32_t ParseAddressText(const char* text, int32_t dataType, ParseMode mode, ItemAddress& address,
                         CanonicalText& canonical);

// Largest element count of a block transfer starting at an address of this
// file type letter; 0 where no block is allowed (G).
int32_t LargestBlock(int32_t fileType);

namespace pccc {

// The host's parse of an address text for an item of parse.dataType: the
// address goes to parse.address. QEL_OK or QEL_REFUSED.
int32_t ParseAddress(ParseRequest& parse);
// Whether a block of parse.count elements may start at parse.addressText
// (parse.address receives the address). QEL_OK or QEL_REFUSED.
int32_t CheckBlockAddress(ParseRequest& parse);

}  // namespace pccc

}  // namespace qel
