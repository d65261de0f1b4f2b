/*
 * Keeps an SLC-style data table as one byte vector per file, in the layout the bytes have on the
 * wire, and turns address text and configuration text into reads and writes on it. Every typed
 * accessor first goes through Checked, which requires that the file exists and, for floats and
 * strings, that its type matches. It then goes through WordOffset, which requires that the element
 * and word lie inside the file. Only after both does it touch the bytes. The text-address forms
 * run ParseAddress and Resolve, then take the same path. ApplyConfig splits text into lines,
 * strips comments and hands each line to ApplyLine, which defines a file, sets a value or
 * registers a motion that Move later reapplies for a given time.
 */
#include "df1sim/table.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "df1sim/motion.h"

namespace df1sim {

namespace {

struct TypeInfo {
  char letter;
  FileType type;
};
// The one table both letter lookups scan; codes 0x8B and 0x8C are not in it, so FileLetter gives
// '?' for them and no letter parses to them.
constexpr TypeInfo kLetters[] = {
    {'O', FileType::kOutput}, {'I', FileType::kInput},   {'S', FileType::kStatus},  {'B', FileType::kBit},
    {'T', FileType::kTimer},  {'C', FileType::kCounter}, {'R', FileType::kControl}, {'N', FileType::kInteger},
    {'F', FileType::kFloat},  {'G', FileType::kString},
};

// Casts to unsigned char because isspace on a negative char is undefined.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Optional sign, then an optional 0x or 0b prefix, then the digits in that base; for example
// "-0x1F" gives base 16, digits "1F" = 31, result -31. On failure *out is left untouched.
bool ParseInt(std::string_view s, long long* out) {
  s = Trim(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size check needs at least one character after the prefix, so "0x" alone stays decimal and
  // then fails at the 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  }
  // A bare sign, or nothing at all, fails rather than giving zero.
  if (s.empty()) return false;
  long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  // The whole rest must be consumed, so "12abc" fails, and a value too large for long long fails
  // through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  *out = negative ? -value : value;
  return true;
}

// Every syntax and range error becomes invalid_argument, the type ApplyConfig catches so it can
// add the line number.
[[noreturn]] void Bad(const std::string& what) { throw std::invalid_argument(what); }

}  // namespace

char FileLetter(FileType type) {
  for (const auto& t : kLetters)
    if (t.type == type) return t.letter;
  return '?';
}

bool FileTypeFromLetter(char letter, FileType* type) {
  // Letters match either case, so "n7:0" parses as an integer file.
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (const auto& t : kLetters) {
    if (t.letter == letter) {
      *type = t.type;
      return true;
    }
  }
  return false;
}

size_t ElementBytes(FileType type) {
  // Sizes in bytes; the default of 2 covers O, I, S, B, N and the codes 0x8B and 0x8C.
  switch (type) {
    case FileType::kTimer:
    case FileType::kCounter:
    case FileType::kControl:
      return 6;
    case FileType::kFloat:
      return 4;
    case FileType::kString:
      return kStringElementBytes;
    default:
      return 2;
  }
}

// Checks only the syntax and the ranges, not that the file exists or has this type; Resolve and
// ApplyLine do that. For example, "T4:2.ACC" gives timer, file 4, element 2, sub 2, bit -1, and
// "B3:1/5" gives file 3, element 1, sub 0, bit 5.
Address ParseAddress(std::string_view text) {
  // The untrimmed input, kept for the error messages.
  const std::string original(text);
  text = Trim(text);
  Address a;
  if (text.empty() || !FileTypeFromLetter(text.front(), &a.type))
    Bad("bad file letter in '" + original + "'");
  text.remove_prefix(1);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) Bad("no ':' in '" + original + "'");
  long long file = 0;
  if (!ParseInt(text.substr(0, colon), &file) || file < 0 || file > kMaxFileNumber)
    Bad("bad file number in '" + original + "'");
  a.file = static_cast<int>(file);
  text.remove_prefix(colon + 1);

  std::string_view element = text;
  std::string_view sub, bit;
  // The '/' is split off before the '.', so a bit can follow a sub-element, as in "T4:0.ACC/3".
  const size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    bit = text.substr(slash + 1);
    element = text.substr(0, slash);
  }
  const size_t dot = element.find('.');
  if (dot != std::string_view::npos) {
    sub = element.substr(dot + 1);
    element = element.substr(0, dot);
  }
  long long value = 0;
  if (!ParseInt(element, &value) || value < 0 || value >= kMaxElements)
    Bad("bad element number in '" + original + "'");
  a.element = static_cast<int>(value);
  // A trailing dot with nothing after it still comes here, and the empty name then fails every
  // branch.
  if (!sub.empty() || dot != std::string_view::npos) {
    std::string name(Trim(sub));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool timerLike = a.type == FileType::kTimer || a.type == FileType::kCounter;
    if (timerLike && name == "PRE") {
      a.sub = 1;
    } else if (timerLike && name == "ACC") {
      a.sub = 2;
    } else if (a.type == FileType::kControl && name == "LEN") {
      a.sub = 1;
    } else if (a.type == FileType::kControl && name == "POS") {
      a.sub = 2;
    } else if (ParseInt(name, &value) && value >= 0 && value < 42) {
      a.sub = static_cast<int>(value);
    } else {
      Bad("bad sub-element in '" + original + "'");
    }
  }
  if (slash != std::string_view::npos) {
    if (!ParseInt(bit, &value) || value < 0 || value > 15) Bad("bad bit number in '" + original + "'");
    a.bit = static_cast<int>(value);
  }
  return a;
}

// Each file starts zeroed because DefineFile resizes with 0.
DataTable::DataTable() {
  DefineFile(0, FileType::kOutput, 64);
  DefineFile(1, FileType::kInput, 64);
  DefineFile(2, FileType::kStatus, 164);
  DefineFile(3, FileType::kBit, 256);
  DefineFile(4, FileType::kTimer, 100);
  DefineFile(5, FileType::kCounter, 100);
  DefineFile(6, FileType::kControl, 100);
  DefineFile(7, FileType::kInteger, 256);
  DefineFile(8, FileType::kFloat, 128);
  DefineFile(9, FileType::kString, 32);
}

// operator[] creates the file if it is absent; otherwise the existing entry is reshaped in place.
void DataTable::DefineFile(int number, FileType type, int elements) {
  if (number < 0 || number > kMaxFileNumber) Bad("file number out of range: " + std::to_string(number));
  if (elements < 1 || elements > kMaxElements) Bad("file size out of range: " + std::to_string(elements));
  const auto code = static_cast<uint8_t>(type);
  // Rejects a number cast into FileType that lies outside the enum's codes.
  if (code < 0x82 || code > 0x8D) Bad("file type code out of range");
  File& f = files_[number];
  // On a change of type the vector is emptied, so resize zero-fills all of it. With the same type,
  // the bytes are kept and then cut or zero-extended; for example, N7 going from 256 to 50
  // elements keeps its first 100 bytes.
  if (f.type != type) f.bytes.clear();
  f.type = type;
  f.elements = elements;
  f.bytes.resize(static_cast<size_t>(elements) * ElementBytes(type), 0);
}

// Motions aimed at the removed file stay registered; Move swallows the exceptions they then throw.
void DataTable::RemoveFile(int number) { files_.erase(number); }

const File* DataTable::Find(int number) const {
  auto it = files_.find(number);
  return it == files_.end() ? nullptr : &it->second;
}

File* DataTable::Find(int number) {
  auto it = files_.find(number);
  return it == files_.end() ? nullptr : &it->second;
}

// expect is null for the word, bit and raw-byte accessors, so those read any file type as words.
const File& DataTable::Checked(int file, FileType* expect) const {
  const File* f = Find(file);
  if (f == nullptr) throw std::out_of_range("no file " + std::to_string(file));
  if (expect != nullptr && f->type != *expect)
    Bad("file " + std::to_string(file) + " is of type " + std::string(1, FileLetter(f->type)));
  return *f;
}

// The word must fit in the element. For a 6-byte timer element, sub 2 ends at byte 6 and fits,
// while sub 3 would end at 8 and throws. Element 3, sub 2 of a timer lies at 3*6+4 = 22.
size_t DataTable::WordOffset(const File& f, int element, int sub) const {
  const size_t size = ElementBytes(f.type);
  if (element < 0 || element >= f.elements || sub < 0 || static_cast<size_t>(sub) * 2 + 2 > size)
    throw std::out_of_range("element " + std::to_string(element) + "." + std::to_string(sub) +
                            " outside the file");
  return static_cast<size_t>(element) * size + static_cast<size_t>(sub) * 2;
}

uint16_t DataTable::Word(int file, int element, int sub) const {
  const File& f = Checked(file, nullptr);
  const size_t at = WordOffset(f, element, sub);
  // Little-endian: the low byte comes first.
  return static_cast<uint16_t>(f.bytes[at] | (f.bytes[at + 1] << 8));
}

void DataTable::SetWord(int file, int element, int sub, uint16_t value) {
  const File& f = Checked(file, nullptr);
  const size_t at = WordOffset(f, element, sub);
  // Checked hands back a const reference, so the mutable entry is fetched again; it cannot be
  // null, because Checked has just found it.
  File& w = *Find(file);
  w.bytes[at] = static_cast<uint8_t>(value & 0xFF);
  w.bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

bool DataTable::Bit(int file, int element, int sub, int bit) const {
  if (bit < 0 || bit > 15) throw std::out_of_range("bit out of range");
  return ((Word(file, element, sub) >> bit) & 1u) != 0;
}

void DataTable::SetBit(int file, int element, int sub, int bit, bool value) {
  if (bit < 0 || bit > 15) throw std::out_of_range("bit out of range");
  // A read, a mask, then a write, so the other 15 bits of the word keep their values.
  uint16_t w = Word(file, element, sub);
  const auto mask = static_cast<uint16_t>(1u << bit);
  w = value ? static_cast<uint16_t>(w | mask) : static_cast<uint16_t>(w & ~mask);
  SetWord(file, element, sub, w);
}

float DataTable::Float(int file, int element) const {
  FileType t = FileType::kFloat;
  const File& f = Checked(file, &t);
  const size_t at = WordOffset(f, element, 0);
  uint8_t raw[4] = {f.bytes[at], f.bytes[at + 1], f.bytes[at + 2], f.bytes[at + 3]};
  // Built from little-endian bytes and then copied bit for bit, so the result does not depend on
  // the host's byte order.
  uint32_t bits = static_cast<uint32_t>(raw[0]) | (static_cast<uint32_t>(raw[1]) << 8) |
                  (static_cast<uint32_t>(raw[2]) << 16) | (static_cast<uint32_t>(raw[3]) << 24);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

void DataTable::SetFloat(int file, int element, float value) {
  FileType t = FileType::kFloat;
  const size_t at = WordOffset(Checked(file, &t), element, 0);
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  File& f = *Find(file);
  for (int i = 0; i < 4; ++i) f.bytes[at + i] = static_cast<uint8_t>(bits >> (8 * i));
}

std::string DataTable::String(int file, int element) const {
  FileType t = FileType::kString;
  const File& f = Checked(file, &t);
  const size_t at = WordOffset(f, element, 0);
  size_t length = f.bytes[at] | (f.bytes[at + 1] << 8);
  // The length word comes from the stored bytes, which SetBytes can fill with anything; the clip
  // keeps the reads within 2 + 82 = 84 bytes of the element.
  if (length > kStringMaxChars) length = kStringMaxChars;
  std::string s(length, '\0');
  // j ^ 1 swaps each pair of characters: character 0 sits at byte at+3 and character 1 at at+2, so
  // "AB" is stored as 'B','A'.
  for (size_t j = 0; j < length; ++j) s[j] = static_cast<char>(f.bytes[at + 2 + (j ^ 1)]);
  return s;
}

void DataTable::SetString(int file, int element, std::string_view value) {
  if (value.size() > kStringMaxChars) Bad("string longer than 82 characters");
  FileType t = FileType::kString;
  const size_t at = WordOffset(Checked(file, &t), element, 0);
  File& f = *Find(file);
  // Clearing the whole element removes characters of a longer old value and leaves the pad byte of
  // an odd length at zero.
  std::memset(&f.bytes[at], 0, kStringElementBytes);
  // Only the low byte of the length word is written; the high byte stays zero from the memset,
  // which is enough because the length is at most 82.
  f.bytes[at] = static_cast<uint8_t>(value.size());
  for (size_t j = 0; j < value.size(); ++j) f.bytes[at + 2 + (j ^ 1)] = static_cast<uint8_t>(value[j]);
}

// Adds the existence and type check that ParseAddress lacks; a G address on an N file throws
// invalid_argument here, even for the word accessors.
Address DataTable::Resolve(std::string_view text) const {
  Address a = ParseAddress(text);
  Checked(a.file, &a.type);
  return a;
}

uint16_t DataTable::Word(std::string_view address) const {
  const Address a = Resolve(address);
  return Word(a.file, a.element, a.sub);
}
void DataTable::SetWord(std::string_view address, uint16_t value) {
  const Address a = Resolve(address);
  SetWord(a.file, a.element, a.sub, value);
}
bool DataTable::Bit(std::string_view address) const {
  const Address a = Resolve(address);
  // An address without "/bit" has bit -1 and cannot be used as a bit.
  if (a.bit < 0) Bad("no bit in address");
  return Bit(a.file, a.element, a.sub, a.bit);
}
void DataTable::SetBit(std::string_view address, bool value) {
  const Address a = Resolve(address);
  if (a.bit < 0) Bad("no bit in address");
  SetBit(a.file, a.element, a.sub, a.bit, value);
}
float DataTable::Float(std::string_view address) const {
  const Address a = Resolve(address);
  return Float(a.file, a.element);
}
void DataTable::SetFloat(std::string_view address, float value) {
  const Address a = Resolve(address);
  SetFloat(a.file, a.element, value);
}
std::string DataTable::String(std::string_view address) const {
  const Address a = Resolve(address);
  return String(a.file, a.element);
}
void DataTable::SetString(std::string_view address, std::string_view value) {
  const Address a = Resolve(address);
  SetString(a.file, a.element, value);
}

std::vector<uint8_t> DataTable::Bytes(int file, size_t offset, size_t count) const {
  const File& f = Checked(file, nullptr);
  // Checks offset first and then compares count with size - offset, so offset + count cannot wrap
  // around.
  if (offset > f.bytes.size() || count > f.bytes.size() - offset)
    throw std::out_of_range("bytes outside the file");
  return std::vector<uint8_t>(f.bytes.begin() + static_cast<long>(offset),
                              f.bytes.begin() + static_cast<long>(offset + count));
}

void DataTable::SetBytes(int file, size_t offset, const std::vector<uint8_t>& bytes) {
  // Called only for its exceptions, before the mutable lookup.
  Checked(file, nullptr);
  File& f = *Find(file);
  if (offset > f.bytes.size() || bytes.size() > f.bytes.size() - offset)
    throw std::out_of_range("bytes outside the file");
  std::memcpy(&f.bytes[offset], bytes.data(), bytes.size());
}

namespace {

// One statement: "file ..." or "<address> = <value>".
void ApplyLine(DataTable& table, std::string_view line) {
  // There are two forms: a letter fused with a number, as in "N10", which takes its type from the
  // letter, or a bare number, which needs an explicit type code.
  if (line.substr(0, 5) == "file " || line.substr(0, 5) == "file\t") {
    // file N10 size 50 | file 11 type 0x8B size 8
    std::vector<std::string_view> words;
    std::string_view rest = line.substr(5);
    while (true) {
      rest = Trim(rest);
      if (rest.empty()) break;
      size_t end = 0;
      while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
      words.push_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    FileType type = FileType::kInteger;
    long long number = -1, size = -1;
    size_t i = 0;
    if (words.empty()) Bad("file: missing name");
    // words[0] is never empty, because the split only keeps non-empty runs. A lone letter such as
    // "N" fails the size test and is then rejected as a bad name.
    if (FileTypeFromLetter(words[0][0], &type) && words[0].size() > 1 &&
        std::isdigit(static_cast<unsigned char>(words[0][1]))) {
      if (!ParseInt(words[0].substr(1), &number)) Bad("file: bad number");
      i = 1;
    } else {
      if (!ParseInt(words[0], &number)) Bad("file: bad name '" + std::string(words[0]) + "'");
      i = 1;
      if (i + 1 >= words.size() || words[i] != "type") Bad("file: a numbered file needs 'type CODE'");
      long long code = 0;
      if (!ParseInt(words[i + 1], &code) || code < 0x82 || code > 0x8D)
        Bad("file: type code must be 0x82..0x8D");
      type = static_cast<FileType>(code);
      i += 2;
    }
    // "size N" must be exactly the last two words.
    if (i + 1 >= words.size() || words[i] != "size" || !ParseInt(words[i + 1], &size))
      Bad("file: needs 'size N'");
    if (i + 2 != words.size()) Bad("file: unexpected words at the end");
    // These repeat DefineFile's own range checks, but with messages written in terms of the
    // configuration text.
    if (number < 0 || number > kMaxFileNumber) Bad("file: number must be 0..255");
    if (size < 1 || size > kMaxElements) Bad("file: size must be 1..4096");
    table.DefineFile(static_cast<int>(number), type, static_cast<int>(size));
    return;
  }
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) Bad("expected 'address = value' or 'file ...'");
  const std::string_view addressText = Trim(line.substr(0, eq));
  const std::string_view value = Trim(line.substr(eq + 1));
  const Address a = ParseAddress(addressText);
  const File* f = table.Find(a.file);
  // The file must already exist with the address's letter; a file statement must come earlier in
  // the text.
  if (f == nullptr) Bad("no file " + std::to_string(a.file) + " (declare it with 'file')");
  if (f->type != a.type) Bad("file " + std::to_string(a.file) + " is of another type");
  try {
    // A motion is applied once at time 0 before it is kept, so a target that does not fit throws
    // before it is registered.
    if (LooksLikeMotion(value)) {
      const Motion m = ParseMotion(a, value, table);
      ApplyMotion(m, 0, table);  // also checks that the target exists
      table.AddMotion(m);
      return;
    }
    // A plain value replaces any motion on exactly this address, so a later Move does not
    // overwrite it.
    table.RemoveMotion(a);
    if (a.type == FileType::kString) {
      // The text between the quotes is stored as it is, without escapes.
      if (value.size() < 2 || value.front() != '"' || value.back() != '"') Bad("string value must be quoted");
      table.SetString(a.file, a.element, value.substr(1, value.size() - 2));
    } else if (a.type == FileType::kFloat && a.bit < 0) {
      const std::string v(value);
      char* end = nullptr;
      const float x = std::strtof(v.c_str(), &end);
      // strtof must consume the whole value; an empty value fails.
      if (v.empty() || end != v.c_str() + v.size()) Bad("bad float value '" + v + "'");
      table.SetFloat(a.file, a.element, x);
    } else {
      long long x = 0;
      if (!ParseInt(value, &x)) Bad("bad number '" + std::string(value) + "'");
      if (a.bit >= 0) {
        if (x != 0 && x != 1) Bad("bit value must be 0 or 1");
        table.SetBit(a.file, a.element, a.sub, a.bit, x != 0);
      } else {
        // Both signed and unsigned forms are accepted; for example, -1 is stored as 0xFFFF.
        if (x < -32768 || x > 65535) Bad("word value out of range");
        table.SetWord(a.file, a.element, a.sub, static_cast<uint16_t>(x));
      }
    }
  } catch (const std::out_of_range& e) {
    // Range errors from the accessors are turned into invalid_argument so that ApplyConfig can
    // attach the line number.
    Bad(e.what());
  }
}

}  // namespace

void DataTable::AddMotion(const Motion& motion) {
  // Keeps at most one motion for each target address.
  RemoveMotion(motion.target);
  motions_.push_back(motion);
}

void DataTable::RemoveMotion(const Address& target) {
  motions_.erase(std::remove_if(motions_.begin(), motions_.end(),
                                [&target](const Motion& m) { return m.target == target; }),
                 motions_.end());
}

void DataTable::Move(double seconds) {
  for (const Motion& m : motions_) {
    try {
      // Each motion is applied in order of registration.
      ApplyMotion(m, seconds, *this);
    } catch (const std::exception&) {
      // The file was redefined smaller or as another type since: the value no longer moves there.
    }
  }
}

void DataTable::ApplyConfig(std::string_view text) {
  int lineNumber = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is taken whole.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineNumber;
    // '#' starts a comment, except inside a quoted string.
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
      // Each '"' toggles the state, so a '#' after an odd number of quotes is kept as text.
      if (line[i] == '"') quoted = !quoted;
      if (line[i] == '#' && !quoted) {
        line = line.substr(0, i);
        break;
      }
    }
    // isspace also removes a trailing '\r', so CRLF text parses.
    line = Trim(line);
    if (line.empty()) continue;
    try {
      ApplyLine(*this, line);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument("line " + std::to_string(lineNumber) + ": " + e.what());
    }
  }
}

}  // namespace df1sim
