#include "pccc/address.h"

#include "driver/operations.h"

namespace qel {
namespace {

// One position of a template: the characters it admits.
struct Allowed {
  const char* chars;
  bool Admits(char c) const {
    for (const char* p = chars; *p != '\0'; ++p) {
      if (*p == c) return true;
    }
    return false;
  }
};

constexpr const char* kDigits = "0123456789";
constexpr const char* kStation0 = "0123456";

using Template = std::array<Allowed, kCanonicalLength>;

constexpr Template kTemplates[4] = {
    {{{kStation0},
      {kDigits},
      {"SBNF"},
      {kDigits},
      {kDigits},
      {kDigits},
      {kDigits},
      {kDigits},
      {kDigits},
      {"01 "},
      {"0123456789 "},
      {" "},
      {" "}}},
    {{{kStation0},
      {kDigits},
      {"IO"},
      {kDigits},
      {kDigits},
      {kDigits},
      {kDigits},
      {kDigits},
      {kDigits},
      {"01 "},
      {"0123456789 "},
      {" "},
      {" "}}},
    {{{kStation0},
      {kDigits},
      {"TCR"},
      {kDigits},
      {kDigits},
      {kDigits},
      {kDigits},
      {kDigits},
      {kDigits},
      {"0"},
      {"012"},
      {"01 "},
      {"0123456789 "}}},
    {{{kStation0},
      {kDigits},
      {"G"},
      {kDigits},
      {kDigits},
      {kDigits},
      {kDigits},
      {kDigits},
      {kDigits},
      {" "},
      {" "},
      {" "},
      {" "}}},
};

constexpr uint32_t kNoBit = QEL_NO_BIT;

bool HasSubElement(char letter) { return letter == 'T' || letter == 'C' || letter == 'R'; }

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
  if (i == end) return kNoBit;
  uint32_t value = 0;
  for (; i < end && text[i] != ' '; ++i) value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  return value;
}

int BitFieldStart(char letter) { return HasSubElement(letter) ? 11 : 9; }

}  // namespace

bool NormalizeAddress(const char* text, CanonicalText& canonical) {
  int i = 0;
  for (; i < kCanonicalLength && text[i] != '\0'; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    canonical[i] = static_cast<char>(byte >= 0x61 && byte <= 0x7F ? byte - 0x20 : byte);
  }
  for (int pad = i; pad < kCanonicalLength; ++pad) canonical[pad] = ' ';
  if (i < kCanonicalLength) return true;
  for (const char* rest = text + kCanonicalLength; *rest != '\0'; ++rest) {
    if (*rest != ' ') return false;
  }
  return true;
}

bool MatchTemplate(const CanonicalText& canonical, AddressTemplate which) {
  const Template& allowed = kTemplates[static_cast<int>(which) - 1];
  for (int i = 0; i < kCanonicalLength; ++i) {
    if (!allowed[i].Admits(canonical[i])) return false;
  }
  return true;
}

int32_t ParseAddressText(const char* text, int32_t dataType, ParseMode mode, ItemAddress& address,
                         CanonicalText& canonical) {
  if (!NormalizeAddress(text, canonical)) return QEL_REFUSED;
  bool fits = false;
  for (AddressTemplate t : {AddressTemplate::kBitWord, AddressTemplate::kInOut, AddressTemplate::kCounter,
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
  const uint32_t subElement = HasSubElement(letter) ? Digits(canonical, 9, 2) : 0;
  address.location = element + (file << 12) + (subElement << 24);
  address.fileType = letter;
  if (letter == 'F') address.elementWidth = 32;
  if (mode == ParseMode::kParseOnly) return QEL_OK;

  const uint32_t bit = BitField(canonical, BitFieldStart(letter));
  address.bit = static_cast<int32_t>(bit);
  if (dataType == QEL_TYPE_BIT) {
    const bool refused =
        bit == kNoBit || (HasSubElement(letter) && subElement != 0) || bit > 15 || letter == 'F';
    return refused ? QEL_REFUSED : QEL_OK;
  }
  if (bit != kNoBit) return QEL_REFUSED;
  if (letter == 'F' && dataType != QEL_TYPE_FLOAT) return QEL_REFUSED;
  if (letter == 'G' && dataType != QEL_TYPE_STRING) return QEL_REFUSED;
  return QEL_OK;
}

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

int32_t ParseAddress(QelRequest* request) {
  if (request == nullptr || request->params == nullptr) return QEL_REFUSED;
  auto* parse = static_cast<ParseRequest*>(request->params);
  if (parse->addressText == nullptr) return QEL_REFUSED;
  CanonicalText canonical;
  return ParseAddressText(parse->addressText, parse->dataType, ParseMode::kFull, parse->address, canonical);
}

int32_t CheckBlockAddress(QelRequest* request) {
  if (request == nullptr || request->params == nullptr) return QEL_REFUSED;
  auto* parse = static_cast<ParseRequest*>(request->params);
  if (parse->addressText == nullptr) return QEL_REFUSED;
  if (parse->dataType == QEL_TYPE_STRING) return QEL_REFUSED;
  CanonicalText canonical;
  if (ParseAddressText(parse->addressText, parse->dataType, ParseMode::kParseOnly, parse->address,
                       canonical) != QEL_OK) {
    return QEL_REFUSED;
  }
  const int start = BitFieldStart(canonical[2]);
  if (canonical[start] != ' ' || canonical[start + 1] != ' ') return QEL_REFUSED;
  const int32_t largest = LargestBlock(parse->address.fileType);
  if (largest == 0) return QEL_REFUSED;
  return parse->count > largest ? QEL_REFUSED : QEL_OK;
}

}  // namespace qel
