// Dialog template 101, read back from the built driver and compared field by
// field with its layout table.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"

namespace {

// One control as the template should hold it: id, class, text, position and size in dialog units,
// and style.
struct ItemSpec {
  int id;
  const char* cls;
  const char* text;
  short x, y, cx, cy;
  DWORD style;
};

// Whole style values, compared with each control's style word as they stand.
constexpr DWORD E = 0x50812081, L = 0x50210002, D = 0x50010001, P = 0x50010000, S = 0x50020000,
                V = 0x50000001, G = 0x50000007, R = 0x50000880;

// Entries are matched by index with the template's controls, so their order is the template's
// order.
const ItemSpec kItems[] = {
    {1001, "EDIT", "", 68, 21, 25, 12, E},
    {1003, "COMBOBOX", "", 97, 52, 48, 108, L},
    {1004, "EDIT", "", 97, 74, 25, 12, E},
    {1005, "EDIT", "", 97, 107, 25, 12, E},
    {1006, "COMBOBOX", "", 97, 129, 48, 121, L},
    {1007, "COMBOBOX", "", 97, 164, 48, 86, L},
    {1008, "EDIT", "", 97, 188, 25, 12, E},
    {1, "BUTTON", "OK", 145, 236, 50, 14, D},
    {2, "BUTTON", "Cancel", 209, 236, 50, 14, P},
    {-1, "STATIC", "PLC Station :", 15, 23, 42, 8, S},
    {-1, "STATIC", "File Number:", 23, 76, 56, 8, S},
    {-1, "STATIC", "Sub Element :", 35, 168, 45, 8, S},
    {-1, "STATIC", "Bit number :", 35, 190, 38, 8, S},
    {1009, "SCROLLBAR", "", 93, 21, 10, 12, V},
    {1010, "SCROLLBAR", "", 122, 74, 10, 12, V},
    {1015, "SCROLLBAR", "", 122, 107, 10, 12, V},
    {-1, "BUTTON", "Address Browsing", 7, 7, 251, 219, G},
    {-1, "BUTTON", "", 15, 39, 235, 179, G},
    {-1, "STATIC", "File Type:", 23, 54, 53, 8, S},
    {-1, "STATIC", "Bit Element:", 35, 129, 38, 8, S},
    {1016, "SCROLLBAR", "", 122, 188, 10, 12, V},
    {-1, "BUTTON", "", 23, 94, 220, 56, G},
    {-1, "BUTTON", "", 23, 155, 220, 54, G},
    {-1, "STATIC", "(000 - 256)", 151, 76, 45, 8, S},
    {1017, "EDIT", "", 34, 107, 54, 12, R},
    {-1, "STATIC", "(000 - 256)", 151, 109, 45, 8, S},
    {-1, "STATIC", "(00 - 15)", 151, 190, 45, 8, S},
};

// Walks a template in memory, every read checked against its end.
class Reader {
 public:
  // `begin_` marks the start of the resource, since alignment is counted from there; `end_` bounds
  // every read.
  Reader(const BYTE* data, size_t size) : p_(data), begin_(data), end_(data + size) {}

  WORD Word() {
    WORD w = 0;
    // A short read returns 0 without advancing and sets `failed`, so the caller sees 0 and every
    // later read fails too.
    if (Need(2)) {
      std::memcpy(&w, p_, 2);
      p_ += 2;
    }
    return w;
  }
  DWORD Dword() {
    DWORD d = 0;
    if (Need(4)) {
      std::memcpy(&d, p_, 4);
      p_ += 4;
    }
    return d;
  }
  short Short() { return static_cast<short>(Word()); }
  std::string WideString() {
    std::string s;
    // Reads 16-bit units up to the 0 terminator; the loop also stops once reading has failed,
    // since Word then returns 0. A non-ASCII unit is reported, then still appended, narrowed to a
    // char.
    for (WORD c = Word(); c != 0 && !failed; c = Word()) {
      if (c > 0x7F) {
        ADD_FAILURE() << "non-ASCII character in a template string";
        failed = true;
      }
      s.push_back(static_cast<char>(c));
    }
    return s;
  }
  // A name or an ordinal (0xFFFF then the ordinal); ordinals as "#n".
  std::string NameOrOrdinal() {
    const WORD first = Word();
    if (first == 0xFFFF) return "#" + std::to_string(Word());
    if (first == 0) return "";
    // Steps back so the string read starts with the unit just consumed.
    p_ -= 2;
    return WideString();
  }
  void AlignDword() {
    while ((p_ - begin_) % 4 != 0 && p_ < end_) ++p_;
  }
  size_t Left() const { return static_cast<size_t>(end_ - p_); }

  bool failed = false;

 private:
  bool Need(size_t n) {
    // Only the first shortfall is reported; later ones just return false.
    if (static_cast<size_t>(end_ - p_) < n) {
      if (!failed) ADD_FAILURE() << "template ends early";
      failed = true;
      return false;
    }
    return true;
  }
  const BYTE* p_;
  const BYTE* begin_;
  const BYTE* end_;
};

// A class given by its predefined atom has the same meaning as its name.
std::string ClassName(const std::string& raw) {
  // The predefined class atoms 0x80 to 0x85, written as NameOrOrdinal returns them.
  static const std::pair<const char*, const char*> atoms[] = {{"#128", "BUTTON"},    {"#129", "EDIT"},
                                                              {"#130", "STATIC"},    {"#131", "LISTBOX"},
                                                              {"#132", "SCROLLBAR"}, {"#133", "COMBOBOX"}};
  for (const auto& [atom, name] : atoms) {
    if (raw == atom) return name;
  }
  // Names are uppercased so "Button" and "BUTTON" compare equal.
  std::string upper = raw;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

TEST(BrowseTemplate, MatchesTheLayoutTable) {
  ASSERT_NE(wintest::LoadDriver(), nullptr);
  // LoadDriver has already loaded the DLL, so GetModuleHandleA finds it without loading it again.
  HMODULE module = GetModuleHandleA("ZIRIZOD3.DLL");
  ASSERT_NE(module, nullptr);
  HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(101), MAKEINTRESOURCEA(5));  // RT_DIALOG
  ASSERT_NE(found, nullptr) << "no dialog 101 in ZIRIZOD3.DLL";
  HGLOBAL loaded = LoadResource(module, found);
  ASSERT_NE(loaded, nullptr);
  const auto* data = static_cast<const BYTE*>(LockResource(loaded));
  ASSERT_NE(data, nullptr);
  // Every read is bounded by the resource's size.
  Reader r(data, SizeofResource(module, found));

  // A standard template: an extended one starts with version 1, 0xFFFF.
  const DWORD style = r.Dword();
  // An extended template starts with version 1 then 0xFFFF, which read as one little-endian dword
  // has all top 16 bits set.
  EXPECT_NE(style & 0xFFFF0000u, 0xFFFF0000u) << "extended template";
  EXPECT_EQ(style, 0x80C800C0u);
  EXPECT_EQ(r.Dword(), 0u) << "extended style";
  const WORD count = r.Word();
  // ASSERT, so the loop can never index past kItems.
  ASSERT_EQ(count, std::size(kItems));
  EXPECT_EQ(r.Short(), 0);
  EXPECT_EQ(r.Short(), 0);
  // The dialog is 265 by 255 dialog units, at 0, 0.
  EXPECT_EQ(r.Short(), 265);
  EXPECT_EQ(r.Short(), 255);
  EXPECT_EQ(r.NameOrOrdinal(), "") << "menu";
  EXPECT_EQ(r.NameOrOrdinal(), "") << "window class";
  EXPECT_EQ(r.WideString(), "Tag Format");
  EXPECT_EQ(r.Word(), 8) << "point size";
  EXPECT_EQ(r.WideString(), "MS Sans Serif");

  // Stops at the first failed read; the failure is then reported once below.
  for (size_t i = 0; i < count && !r.failed; ++i) {
    const ItemSpec& want = kItems[i];
    SCOPED_TRACE("control #" + std::to_string(i + 1));
    // Each control record starts on a 4-byte boundary.
    r.AlignDword();
    EXPECT_EQ(r.Dword(), want.style);
    EXPECT_EQ(r.Dword(), 0u) << "extended style";
    EXPECT_EQ(r.Short(), want.x);
    EXPECT_EQ(r.Short(), want.y);
    EXPECT_EQ(r.Short(), want.cx);
    EXPECT_EQ(r.Short(), want.cy);
    // An id of -1 in the table compares as 0xFFFF.
    EXPECT_EQ(r.Word(), static_cast<WORD>(want.id));
    // A class given by atom or by name compares the same.
    EXPECT_EQ(ClassName(r.NameOrOrdinal()), want.cls);
    EXPECT_EQ(r.NameOrOrdinal(), want.text);
    EXPECT_EQ(r.Word(), 0) << "creation data";
  }
  EXPECT_FALSE(r.failed);
  // Only padding up to a 4-byte boundary may follow the last control.
  r.AlignDword();
  EXPECT_EQ(r.Left(), 0u) << "bytes after the last control";
}

}  // namespace
