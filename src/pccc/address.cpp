/*
 * Turns a host's address text into an ItemAddress. NormalizeAddress uppercases the text and pads
 * it with spaces to 13 characters, and MatchTemplate checks every position against one of four
 * character sets. ParseAddressText then reads station, letter, file, element, sub-element and bit
 * from fixed positions, packing the file number from bit 12 and the sub-element from bit 24 into
 * location. The pccc functions run this for operations 3 and 4, and CheckBlockAddress adds the
 * blank-bit and LargestBlock checks.
 */
#include "pccc/address.h"

#include <cstring>

#include "pccc/item_checks.h"

namespace qel {
namespace {

// Each template lists, for every position, the characters it admits there.
using Template = std::array<const char*, kCanonicalLength>;

constexpr const char* kDigit = "0123456789";
// Tens digit of the station, so the templates admit 00 to 69; ParseAddressText then refuses
// anything above 31.
constexpr const char* kStationTens = "0123456";

// clang-format off
constexpr Template kTemplates[4] = {
    // station                 letter  file number             element                 positions 9 to 12
    {kStationTens, kDigit,     "SBNF", kDigit, kDigit, kDigit, kDigit, kDigit, kDigit, "01 ", "0123456789 ", " ",   " "},
    {kStationTens, kDigit,     "IO",   kDigit, kDigit, kDigit, kDigit, kDigit, kDigit, "01 ", "0123456789 ", " ",   " "},
    {kStationTens, kDigit,     "TCR",  kDigit, kDigit, kDigit, kDigit, kDigit, kDigit, "0",   "012",         "01 ", "0123456789 "},
    {kStationTens, kDigit,     "G",    kDigit, kDigit, kDigit, kDigit, kDigit, kDigit, " ",   " ",           " ",   " "},
};
// clang-format on

bool Admits(const char* allowed, char c) { return c != '\0' && std::strchr(allowed, c) != nullptr; }

constexpr uint32_t kNoBit = QEL_NO_BIT;

// Decimal value of positions [from, from + width); the templates guarantee digits.
uint32_t Digits(const CanonicalText& text, int from, int width) {
  uint32_t value = 0;
  for (int i = from; i < from + width; ++i) value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  return value;
}

// A two-position bit field: leading spaces skipped, then up to the next space.
uint32_t BitField(const CanonicalText& text, int from) {
  int i = from;
  const int end = from + 2;
  while (i < end && text[i] == ' ') ++i;
  // Both positions blank means no bit; otherwise "1 " gives 1, " 7" gives 7 and "12" gives 12.
  if (i == end) return kNoBit;
  uint32_t value = 0;
  for (; i < end && text[i] != ' '; ++i) value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  return value;
}

// Timer, counter and control texts use positions 9 and 10 for the sub-element, so their bit field
// starts at 11.
int BitFieldStart(char letter) { return pccc::IsThreeWordFile(letter) ? 11 : 9; }

}  // namespace

bool NormalizeAddress(const char* text, CanonicalText& canonical) {
  int i = 0;
  for (; i < kCanonicalLength && text[i] != '\0'; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    canonical[i] = static_cast<char>(byte >= 0x61 && byte <= 0x7F ? byte - 0x20 : byte);
  }
  for (int pad = i; pad < kCanonicalLength; ++pad) canonical[pad] = ' ';
  // A shorter text always fits; a longer one fits only when everything past the 13th character is
  // spaces.
  if (i < kCanonicalLength) return true;
  for (const char* rest = text + kCanonicalLength; *rest != '\0'; ++rest) {
    if (*rest != ' ') return false;
  }
  return true;
}

bool MatchTemplate(const CanonicalText& canonical, AddressTemplate which) {
  // The enum runs 1 to 4, so subtracting one indexes kTemplates.
  const Template& allowed = kTemplates[static_cast<int>(which) - 1];
  for (int i = 0; i < kCanonicalLength; ++i) {
    if (!Admits(allowed[i], canonical[i])) return false;
  }
  return true;
}

int32_t ParseAddressText(const char* text, int32_t dataType, ParseMode mode, ItemAddress& address,
                         CanonicalText& canonical) {
  if (!NormalizeAddress(text, canonical)) return QEL_REFUSED;
  bool fits = false;
  // The four templates admit disjoint file letters, so at most one can match.
  for (AddressTemplate t : {AddressTemplate::kBitWord, AddressTemplate::kInOut, AddressTemplate::kThreeWord,
                            AddressTemplate::kString}) {
    if (MatchTemplate(canonical, t)) {
      fits = true;
      break;
    }
  }
  if (!fits) return QEL_REFUSED;

  address.bit = QEL_NO_BIT;
  address.elementWidth = 16;
  address.station = static_cast<int32_t>(Digits(canonical, 0, 2));
  if (address.station > 31) return QEL_REFUSED;

  const char letter = canonical[2];
  const uint32_t file = Digits(canonical, 3, 3);
  const uint32_t element = Digits(canonical, 6, 3);
  const uint32_t subElement = pccc::IsThreeWordFile(letter) ? Digits(canonical, 9, 2) : 0;
  // Example: "01N007012" gives location 12 + (7 << 12) = 28684; "05T004003011" gives 3 + (4 << 12)
  // + (1 << 24) = 16793603.
  address.location = element + (file << 12) + (subElement << 24);
  address.fileType = letter;
  if (letter == 'F') address.elementWidth = 32;
  // Operation 4 stops here, so its address keeps bit QEL_NO_BIT and no data-type rule applies.
  if (mode == ParseMode::kParseOnly) return QEL_OK;

  const uint32_t bit = BitField(canonical, BitFieldStart(letter));
  address.bit = static_cast<int32_t>(bit);
  if (dataType == QEL_TYPE_BIT) {
    // A bit access needs a named bit from 0 to 15, sub-element 0 of a three-word file, and a
    // letter other than F.
    const bool refused =
        bit == kNoBit || (pccc::IsThreeWordFile(letter) && subElement != 0) || bit > 15 || letter == 'F';
    return refused ? QEL_REFUSED : QEL_OK;
  }
  if (bit != kNoBit) return QEL_REFUSED;
  if (letter == 'F' && dataType != QEL_TYPE_FLOAT) return QEL_REFUSED;
  if (letter == 'G' && dataType != QEL_TYPE_STRING) return QEL_REFUSED;
  return QEL_OK;
}

// Each limit times its element size (2 bytes, 6 for a T, C or R block, 4 for F) stays within the
// 255-byte data field: 232, 228 and 232 bytes.
int32_t LargestBlock(int32_t fileType) {
  switch (fileType) {
    case 'B':
    case 'I':
    case 'N':
    case 'O':
    case 'S':
      return 116;
    case 'C':
    case 'R':
    case 'T':
      return 38;
    case 'F':
      return 58;
    default:
      return 0;  // G: no block limit is defined for strings, so no block is allowed
  }
}

namespace pccc {

int32_t ParseAddress(ParseRequest& parse) {
  if (parse.addressText == nullptr) return QEL_REFUSED;
  CanonicalText canonical;
  return ParseAddressText(parse.addressText, parse.dataType, ParseMode::kFull, parse.address, canonical);
}

int32_t CheckBlockAddress(ParseRequest& parse) {
  if (parse.addressText == nullptr) return QEL_REFUSED;
  // A string data type is refused whatever the letter; G would also fail on LargestBlock.
  if (parse.dataType == QEL_TYPE_STRING) return QEL_REFUSED;
  CanonicalText canonical;
  if (ParseAddressText(parse.addressText, parse.dataType, ParseMode::kParseOnly, parse.address, canonical) !=
      QEL_OK) {
    return QEL_REFUSED;
  }
  const int start = BitFieldStart(canonical[2]);
  // The parse-only mode never reads the bit, so both bit positions are checked here to be blank.
  if (canonical[start] != ' ' || canonical[start + 1] != ' ') return QEL_REFUSED;
  const int32_t largest = LargestBlock(parse.address.fileType);
  if (largest == 0) return QEL_REFUSED;
  // Example: a block of 116 N words passes, while 117 is refused.
  return parse.count > largest ? QEL_REFUSED : QEL_OK;
}

}  // namespace pccc
}  // namespace qel
