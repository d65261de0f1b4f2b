#include "driver/settings_file.h"

#include <cstdio>
#include <cstring>

#include "hostlib/host_library.h"

namespace qel {
namespace {

constexpr uint16_t kDefaultStation = 8;  // 10 in octal
constexpr uint16_t kHighestStation = 63;
constexpr size_t kMaxLine = 127;          // kept characters; the rest of a longer line is dropped
constexpr size_t kShortestLastLine = 10;  // a last line without line feed needs this many
constexpr int kEndOfText = 0x1A;          // ends the file, as Windows text mode reads it

// One line's kept characters: no blanks or controls, no bytes from 0x80 on.
struct Line {
  char text[kMaxLine + 1];
  size_t length;
};

bool Kept(int byte) { return byte > 0x20 && byte < 0x80; }

// The number after the first "=": optional sign, then decimal digits up to the
// first other character, taken as its low 16 bits (accumulated modulo 65536,
// so no length of digits can overflow).
uint16_t NumberAfterEquals(const char* equals) {
  const char* p = equals + 1;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = (value * 10 + static_cast<uint32_t>(*p - '0')) & 0xFFFFu;
  if (negative) value = (0x10000u - value) & 0xFFFFu;
  return static_cast<uint16_t>(value);
}

// Applies one line; returns true when it was a station line.
bool ApplyLine(Line& line, ConnState* conn) {
  line.text[line.length] = '\0';
  for (size_t i = 0; i < line.length; ++i) {
    if (line.text[i] >= 'a' && line.text[i] <= 'z') line.text[i] = static_cast<char>(line.text[i] - 0x20);
  }
  if (std::strstr(line.text, "STATION") != nullptr) {
    const char* equals = std::strchr(line.text, '=');
    // Without "=" the line names no number at all: treated as an illegal one.
    const uint32_t station = equals != nullptr ? NumberAfterEquals(equals) : 0x10000u;
    if (station <= kHighestStation) {
      conn->localStation = static_cast<uint16_t>(station);
    } else {
      QEL_LOG("QelDA3 : Illegat Plc Address (valid 01..40)");
    }
    return true;
  }
  if (std::strstr(line.text, "CHECKSUM") != nullptr && std::strstr(line.text, "CRC") != nullptr) {
    std::memcpy(conn->checksumMode, "CRC", 4);
  }
  return false;
}

class File {
 public:
  explicit File(const char* name) : file_(std::fopen(name, "rb")) {}
  ~File() {
    if (file_ != nullptr) std::fclose(file_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  std::FILE* get() const { return file_; }

 private:
  std::FILE* file_;
};

}  // namespace

bool LoadStationSettings(int32_t connectionNumber, ConnState* conn) {
  if (conn == nullptr) return false;
  std::memcpy(conn->checksumMode, "BCC", 4);

  char name[32];
  std::snprintf(name, sizeof name, "qelDA3%.2d.int", static_cast<int>(connectionNumber));
  // Binary mode, with the text-mode rules (CR dropped, 0x1A ends) applied
  // here, so both targets read a file the same way.
  File file(name);
  // A folder of that name opens on Linux though not on Windows: like a file
  // that cannot be read, it counts as missing on both.
  const int first = file.get() != nullptr ? std::getc(file.get()) : EOF;
  if (file.get() == nullptr || (first == EOF && std::ferror(file.get()) != 0)) {
    QEL_LOG("QelDA3 : File %s not found !(Station Number = 10(Octal))", name);
    conn->localStation = kDefaultStation;
    return true;
  }

  bool stationSeen = false;
  Line line{};
  for (int byte = first;; byte = std::getc(file.get())) {
    if (byte == EOF || byte == kEndOfText) {
      if (line.length >= kShortestLastLine) stationSeen = ApplyLine(line, conn) || stationSeen;
      break;
    }
    if (byte == '\n') {
      stationSeen = ApplyLine(line, conn) || stationSeen;
      line.length = 0;
    } else if (Kept(byte) && line.length < kMaxLine) {
      line.text[line.length++] = static_cast<char>(byte);
    }
  }

  if (!stationSeen) {
    QEL_LOG("QelDA3 : Illegal Init File.");
    return false;
  }
  return true;
}

}  // namespace qel
