// df1sim data table: SLC-style files of typed elements, kept as the bytes
// that travel on the wire (words little-endian, floats IEEE single LE,
// strings as a length word then characters in byte-swapped pairs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace df1sim {

// The file type codes of the typed logical commands.
enum class FileType : uint8_t {
  kOutput = 0x82,
  kInput = 0x83,
  kStatus = 0x84,
  kBit = 0x85,
  kTimer = 0x86,
  kCounter = 0x87,
  kControl = 0x88,
  kInteger = 0x89,
  kFloat = 0x8A,
  kCode8B = 0x8B,  // no letter of its own; word elements
  kCode8C = 0x8C,  // no letter of its own; word elements
  kString = 0x8D,
};

constexpr size_t kStringElementBytes = 84;
constexpr size_t kStringMaxChars = 82;
constexpr int kMaxFileNumber = 255;
constexpr int kMaxElements = 4096;  // element numbers travel in 12 bits on the driver's side

// O I S B T C R N F G; '?' for the codes without a letter.
char FileLetter(FileType type);
// Letter to type; false for an unknown letter.
bool FileTypeFromLetter(char letter, FileType* type);
// 6 for T/C/R, 4 for F, 84 for G, 2 otherwise.
size_t ElementBytes(FileType type);

// "N7:0", "T4:2.ACC", "T4:2.2", "B3:1/5", "R6:0.LEN", "F8:1", "G9:0".
// Sub-element names: PRE 1, ACC 2 (T, C); LEN 1, POS 2 (R).
struct Address {
  FileType type = FileType::kInteger;
  int file = 0;
  int element = 0;
  int sub = 0;   // word within the element
  int bit = -1;  // -1: no bit
  bool operator==(const Address&) const = default;
};
// Throws std::invalid_argument on bad syntax.
Address ParseAddress(std::string_view text);

// A value that moves with time (motion.h has the laws and their text).
enum class Law { kRamp, kTriangle, kSine, kSquare, kCount, kTimer, kCounter };
struct Motion {
  Address target;
  Law law = Law::kRamp;
  double low = 0, high = 1;  // the range; kCount without one: low is the value at time 0
  bool ranged = false;       // kCount: a range was given
  double period = 1;         // seconds: a cycle (ramp, triangle, sine, square), a step (count,
                             // counter), or the time base (timer)
  double hold = 1;           // kTimer: seconds done before it starts again
};

struct File {
  FileType type = FileType::kInteger;
  int elements = 0;
  std::vector<uint8_t> bytes;  // elements * ElementBytes(type)
};

// Not thread-safe by itself; Simulator guards its table with a mutex.
// Accessors throw std::out_of_range for a missing file, an element or word
// outside the file, and std::invalid_argument for a file of another type.
class DataTable {
 public:
  // O0 64, I1 64, S2 164, B3 256, T4 100, C5 100, R6 100, N7 256, F8 128, G9 32
  // elements, all zero.
  DataTable();

  // Creates the file, or changes its type and size (contents kept where the
  // type stays, zeroed otherwise). Throws std::invalid_argument out of range.
  void DefineFile(int number, FileType type, int elements);
  void RemoveFile(int number);
  const File* Find(int number) const;
  File* Find(int number);
  const std::map<int, File>& Files() const { return files_; }

  // Words by file / element / word within the element.
  uint16_t Word(int file, int element, int sub = 0) const;
  void SetWord(int file, int element, int sub, uint16_t value);
  bool Bit(int file, int element, int sub, int bit) const;
  void SetBit(int file, int element, int sub, int bit, bool value);
  float Float(int file, int element) const;
  void SetFloat(int file, int element, float value);
  // The characters of a string element, length word clipped to 82.
  std::string String(int file, int element) const;
  // Length word and characters; the rest of the element zeroed. Throws
  // std::invalid_argument beyond 82 characters.
  void SetString(int file, int element, std::string_view value);

  // The same by address text; the address's letter must match the file.
  uint16_t Word(std::string_view address) const;
  void SetWord(std::string_view address, uint16_t value);
  bool Bit(std::string_view address) const;
  void SetBit(std::string_view address, bool value);
  float Float(std::string_view address) const;
  void SetFloat(std::string_view address, float value);
  std::string String(std::string_view address) const;
  void SetString(std::string_view address, std::string_view value);

  // Raw bytes of a file from a byte offset.
  std::vector<uint8_t> Bytes(int file, size_t offset, size_t count) const;
  void SetBytes(int file, size_t offset, const std::vector<uint8_t>& bytes);

  // Applies configuration text, one statement a line, '#' starts a comment:
  //   file N10 size 50        define or resize a file (letter and number)
  //   file 11 type 0x8B size 8
  //   N7:0 = 100              word (decimal, negative, 0x hex or 0b binary)
  //   T4:1.PRE = 500
  //   B3:0/5 = 1              bit
  //   F8:1 = 2.5              float
  //   G9:0 = "HELLO"          string
  //   N7:0 = ramp 0..100 / 5s a value that moves (motion.h)
  // Throws std::invalid_argument("line N: ...") on the first bad line; the
  // lines before it stay applied.
  void ApplyConfig(std::string_view text);

  // Values that move. Adding one replaces another with the same target, a
  // plain value set by ApplyConfig removes it.
  void AddMotion(const Motion& motion);
  void RemoveMotion(const Address& target);
  const std::vector<Motion>& Motions() const { return motions_; }
  // Sets every moving value to what it is `seconds` after the start.
  void Move(double seconds);

 private:
  const File& Checked(int file, FileType* expect) const;
  size_t WordOffset(const File& f, int element, int sub) const;
  Address Resolve(std::string_view text) const;

  std::map<int, File> files_;
  std::vector<Motion> motions_;
};

}  // namespace df1sim
