/*
 * Turns addresses as a user types them into the driver's fixed-column text, and parsed addresses
 * back into that typed form. TranslateAddress trims and upper-cases the input, then reads a
 * letter, a file number, an element or B-file bit count, an optional sub-element and an optional
 * bit. It checks ranges only once the whole text is read, then prints the fields as zero-padded
 * columns. ImpliedDataType reads the type back from fixed columns of that text, so the print
 * format and those column positions must change together. DisplayName and the type-name functions
 * reuse the same tables and codes.
 */
#include "hostkit/friendly_address.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <string>

namespace hostkit {
namespace {

// A name valid under one file letter, with its number; names such as DN recur under several
// letters, so lookups match on both.
struct Mnemonic {
  char fileType;
  const char* name;
  int value;
};

// Sub-element names of the three-word elements.
constexpr std::array<Mnemonic, 6> kSubElements{{
    {'T', "PRE", 1},
    {'T', "ACC", 2},
    {'C', "PRE", 1},
    {'C', "ACC", 2},
    {'R', "LEN", 1},
    {'R', "POS", 2},
}};

// Status bits of a timer, counter or control word.
constexpr std::array<Mnemonic, 17> kBits{{
    {'T', "EN", 15},
    {'T', "TT", 14},
    {'T', "DN", 13},
    {'C', "CU", 15},
    {'C', "CD", 14},
    {'C', "DN", 13},
    {'C', "OV", 12},
    {'C', "UN", 11},
    {'C', "UA", 10},
    {'R', "EN", 15},
    {'R', "EU", 14},
    {'R', "DN", 13},
    {'R', "EM", 12},
    {'R', "ER", 11},
    {'R', "UL", 10},
    {'R', "IN", 9},
    {'R', "FD", 8},
}};

// Returns the first entry whose letter and exact, case-sensitive name match, or -1;
// TranslateAddress upper-cases its input first, so ('C', "DN") gives 13.
template <size_t N>
int LookUp(const std::array<Mnemonic, N>& table, char fileType, const std::string& name) {
  for (const auto& m : table)
    if (m.fileType == fileType && name == m.name) return m.value;
  return -1;
}

// Returns the first name for this letter and number, so ('R', 9) gives "IN"; null makes
// DisplayName print the number instead.
template <size_t N>
const char* NameOf(const std::array<Mnemonic, N>& table, char fileType, int value) {
  for (const auto& m : table)
    if (m.fileType == fileType && m.value == value) return m.name;
  return nullptr;
}

// T, C and R get a two-digit sub-element column in the driver text, which shifts the bit column,
// and only they have named bits.
bool IsThreeWord(char fileType) { return fileType == 'T' || fileType == 'C' || fileType == 'R'; }

// Reads a decimal number of at most 6 digits at s[i]; -1 when none is there.
int ReadNumber(const std::string& s, size_t& i, bool& tooLong) {
  size_t start = i;
  long value = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    // Only six digits are summed, which keeps the value under 1,000,000, but all digits are
    // consumed so parsing resumes after them: "1234567" gives 123456 and sets tooLong.
    if (i - start < 6) value = value * 10 + (s[i] - '0');
    ++i;
  }
  if (i == start) return -1;
  // The length is flagged rather than returned, so syntax errors later in the text are reported
  // before range errors.
  if (i - start > 6) tooLong = true;
  return static_cast<int>(value);
}

std::string ReadWord(const std::string& s, size_t& i) {
  size_t start = i;
  while (i < s.size() && std::isalnum(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(start, i - start);
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// Padding to 13 characters lets fixed columns be read without bounds checks. The letter sits after
// two station digits, and the bit field starts at 9 (2+1+3+3), or at 11 after a sub-element.
// "01B00300507" is a bit and "01N007012" a word; F and G are tested before the bit field.
int32_t ImpliedDataType(std::string_view driverText) {
  std::string text(driverText.substr(0, 13));
  text.resize(13, ' ');
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[2])));
  if (letter == 'F') return QEL_TYPE_FLOAT;
  if (letter == 'G') return QEL_TYPE_STRING;
  const size_t bitAt = IsThreeWord(letter) ? 11 : 9;
  if (text[bitAt] != ' ' || text[bitAt + 1] != ' ') return QEL_TYPE_BIT;
  return kTypeWord;
}

bool TranslateAddress(std::string_view input, int station, AddressText& out, std::string& error) {
  std::string s(input);
  // Surrounding blanks are a typing accident, not part of the address.
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  if (s.empty()) {
    error = "empty address";
    return false;
  }
  // Two leading digits mark the driver's own form, which is kept as typed after trimming; neither
  // the station nor upper-casing is applied to it.
  if (s.size() >= 2 && std::isdigit(static_cast<unsigned char>(s[0])) &&
      std::isdigit(static_cast<unsigned char>(s[1]))) {
    out.driverText = s;
    out.dataType = ImpliedDataType(s);
    out.translated = false;
    return true;
  }
  // The station is checked only for friendly input, against the two-digit column it is printed
  // into.
  if (station < 0 || station > 99) {
    error = "station " + std::to_string(station) +
            " does not fit the address (0 to 99, the driver takes 0 to 31)";
    return false;
  }
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  size_t i = 0;
  if (s[i] == '#') ++i;  // block marker some programming tools put in front
  if (i >= s.size()) {
    error = "'" + std::string(input) + "' names no file";
    return false;
  }
  const char letter = s[i++];
  if (std::string_view("OISBTCRNFG").find(letter) == std::string_view::npos) {
    error = "'" + std::string(input) + "': unknown file type '" + std::string(1, letter) +
            "' (known: O I S B T C R N F G)";
    return false;
  }
  bool tooLong = false;
  int file = ReadNumber(s, i, tooLong);
  if (file < 0) {
    // Output, input and status files have fixed numbers: O:3/1, I:0/10, S:1.
    if (letter == 'O')
      file = 0;
    else if (letter == 'I')
      file = 1;
    else if (letter == 'S')
      file = 2;
    else {
      error = "'" + std::string(input) + "': a file number must follow the letter, as in " + letter + "7:0";
      return false;
    }
  }
  // -1 marks an element or bit not given; sub stays 0 unless a sub-element is written.
  int element = -1;
  int bit = -1;
  int sub = 0;
  bool subGiven = false;
  if (i < s.size() && s[i] == ':') {
    ++i;
    element = ReadNumber(s, i, tooLong);
    if (element < 0) {
      error = "'" + std::string(input) + "': an element number must follow ':'";
      return false;
    }
  } else if (i < s.size() && s[i] == '/' && letter == 'B') {
    // B3/17: bits of a bit file counted from its start.
    ++i;
    const int n = ReadNumber(s, i, tooLong);
    if (n < 0) {
      error = "'" + std::string(input) + "': a bit number must follow '/'";
      return false;
    }
    // Sixteen bits per element: B3/17 is element 1, bit 1. With bit now set, the later '/' branch
    // is skipped, so a second '/' is rejected as unexpected.
    element = n / 16;
    bit = n % 16;
  } else {
    error = "'" + std::string(input) + "': expected ':' and an element number, as in " + letter +
            std::to_string(file) + ":0";
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!IsThreeWord(letter)) {
      error = "'" + std::string(input) + "': only timers, counters and controls (T, C, R) have sub-elements";
      return false;
    }
    const std::string name = ReadWord(s, i);
    // Digits are cut to six so stoi cannot overflow; "T4:2.ACC" and "T4:2.2" both give 2.
    sub = AllDigits(name) ? std::stoi(name.substr(0, 6)) : LookUp(kSubElements, letter, name);
    if (sub < 0 || sub > 2) {
      error = "'" + std::string(input) + "': unknown sub-element '" + name + "' (" +
              (letter == 'R' ? "LEN, POS" : "PRE, ACC") + " or 0 to 2)";
      return false;
    }
    subGiven = true;
  }
  if (i < s.size() && s[i] == '/' && bit < 0) {
    ++i;
    const std::string name = ReadWord(s, i);
    if (AllDigits(name)) {
      bit = std::stoi(name.substr(0, 6));
      if (name.size() > 6) tooLong = true;
    } else {
      // Named bits exist only for T, C and R; for example "C5:0/DN" gives 13.
      bit = IsThreeWord(letter) ? LookUp(kBits, letter, name) : -1;
      if (bit < 0) {
        error = "'" + std::string(input) + "': unknown bit '" + name + "'";
        return false;
      }
    }
  }
  // Any unread rest, such as "x" in "N7:12x", rejects the address.
  if (i != s.size()) {
    error = "'" + std::string(input) + "': unexpected '" + s.substr(i) + "'";
    return false;
  }
  if (tooLong || file > 999 || element > 999) {
    error = "'" + std::string(input) + "': file and element numbers go from 0 to 999";
    return false;
  }
  if (bit > 15) {
    error = "'" + std::string(input) + "': bits go from 0 to 15";
    return false;
  }
  if (bit >= 0 && letter == 'F') {
    error = "'" + std::string(input) + "': floating-point elements have no bits";
    return false;
  }
  if (letter == 'G' && bit >= 0) {
    error = "'" + std::string(input) + "': string elements have no bits";
    return false;
  }
  // "T4:2/DN" and "T4:2.0/DN" pass; "T4:2.ACC/DN" is refused here.
  if (bit >= 0 && subGiven && sub != 0) {
    error = "'" + std::string(input) +
            "': the status bits of a timer, counter or control are in its control word (write " + letter +
            std::to_string(file) + ":" + std::to_string(element) + "/" + std::to_string(bit) + ")";
    return false;
  }

  char text[32];
  // The checks above keep the text to 13 characters: with station 1, "N7:12" gives "01N007012" and
  // "T4:2.ACC/DN" gives "01T0040020213".
  int n = std::snprintf(text, sizeof text, "%02d%c%03d%03d", station, letter, file, element);
  if (IsThreeWord(letter)) n += std::snprintf(text + n, sizeof text - n, "%02d", sub);
  if (bit >= 0) std::snprintf(text + n, sizeof text - n, "%02d", bit);
  out.driverText = text;
  out.dataType = ImpliedDataType(out.driverText);
  out.translated = true;
  return true;
}

// The location packs the element in its low 12 bits, the file in the next 12 and the sub-element
// from bit 24 up; offset moves the element only. Letter 'T' with location 0x02004002 gives
// "T4:2.ACC", and a sub-element of 0 or QEL_NO_BIT prints nothing.
std::string DisplayName(const ItemAddress& address, int offset) {
  const char letter = static_cast<char>(address.fileType);
  const uint32_t element = (address.location & 0xFFFu) + static_cast<uint32_t>(offset);
  const uint32_t file = (address.location >> 12) & 0xFFFu;
  const int sub = static_cast<int>(address.location >> 24);
  std::string name = std::string(1, letter) + std::to_string(file) + ":" + std::to_string(element);
  if (IsThreeWord(letter) && sub != 0) {
    const char* subName = NameOf(kSubElements, letter, sub);
    name += "." + (subName != nullptr ? std::string(subName) : std::to_string(sub));
  }
  if (address.bit != QEL_NO_BIT) {
    const char* bitName = IsThreeWord(letter) ? NameOf(kBits, letter, address.bit) : nullptr;
    name += "/" + (bitName != nullptr ? std::string(bitName) : std::to_string(address.bit));
  }
  return name;
}

// Unnamed codes print as their number, which ParseDataType reads back.
std::string DataTypeName(int32_t dataType) {
  switch (dataType) {
    case kTypeWord:
      return "word";
    case QEL_TYPE_BIT:
      return "bit";
    case QEL_TYPE_FLOAT:
      return "float";
    case QEL_TYPE_STRING:
      return "string";
    default:
      return std::to_string(dataType);
  }
}

bool ParseDataType(std::string_view text, int32_t& dataType) {
  std::string t(text);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "word" || t == "int" || t == "integer")
    dataType = kTypeWord;
  else if (t == "bit")
    dataType = QEL_TYPE_BIT;
  else if (t == "float" || t == "real")
    dataType = QEL_TYPE_FLOAT;
  else if (t == "string" || t == "str")
    dataType = QEL_TYPE_STRING;
  else {
    // Otherwise the text must be an optionally negative decimal of at most nine characters, so
    // stoi stays in int range; "-" and "12a" fail, and "-5" gives -5.
    if (t.empty() || t.size() > 9) return false;
    size_t start = (t[0] == '-') ? 1 : 0;
    if (start == t.size()) return false;
    for (size_t k = start; k < t.size(); ++k)
      if (!std::isdigit(static_cast<unsigned char>(t[k]))) return false;
    dataType = std::stoi(t);
  }
  return true;
}

}  // namespace hostkit
