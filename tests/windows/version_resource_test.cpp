// ZIRIZOD3.DLL's version resource, read back through the calls a host's
// Properties page uses, names the project's version and product.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qel/version.h"

namespace {

// Expects the DLL in the test program's folder, meaning the path up to and including its last
// slash or backslash. With no separator, npos + 1 wraps to 0 and only the bare file name is left.
std::string DriverPath() {
  char exe[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
  std::string path(exe, n);
  return path.substr(0, path.find_last_of("\\/") + 1) + "ZIRIZOD3.DLL";
}

// An empty result means there is no version resource or reading it failed; GetLastError then tells
// which.
std::vector<char> ReadVersionInfo(const std::string& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<char> info(size);
  if (!GetFileVersionInfoA(path.c_str(), 0, size, info.data())) return {};
  return info;
}

// The string of the resource's first language and code page, or "<missing>".
std::string StringValue(std::vector<char>& info, const std::string& name) {
  struct Translation {
    WORD language, codePage;
  };
  Translation* translations = nullptr;
  UINT length = 0;
  // Only the first translation entry is used, and fewer bytes than one entry count as no table.
  if (!VerQueryValueA(info.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                      &length) ||
      length < sizeof(Translation)) {
    return "<no translation>";
  }
  char key[80];
  // The key gives language and code page as eight hex digits, e.g. 0x0409 and 0x04b0 give
  // \StringFileInfo\040904b0\ProductName.
  std::snprintf(key, sizeof key, "\\StringFileInfo\\%04x%04x\\%s", translations[0].language,
                translations[0].codePage, name.c_str());
  char* text = nullptr;
  if (!VerQueryValueA(info.data(), key, reinterpret_cast<void**>(&text), &length) || text == nullptr) {
    return "<missing>";
  }
  return text;
}

TEST(VersionResource, FixedPartIsTheProjectVersion) {
  std::vector<char> info = ReadVersionInfo(DriverPath());
  ASSERT_FALSE(info.empty()) << "no version resource in " << DriverPath() << " (error " << GetLastError()
                             << ")";
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // MAKELONG puts its second argument in the high word, so version 1.2.3 expects 0x00010002 in MS
  // and 0x00030000 in LS; the fourth component must be 0.
  const DWORD high = MAKELONG(QEL_VERSION_MINOR, QEL_VERSION_MAJOR);
  const DWORD low = MAKELONG(0, QEL_VERSION_PATCH);
  EXPECT_EQ(fixed->dwFileVersionMS, high);
  EXPECT_EQ(fixed->dwFileVersionLS, low);
  EXPECT_EQ(fixed->dwProductVersionMS, high);
  EXPECT_EQ(fixed->dwProductVersionLS, low);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
  // Only flags that the mask marks as valid are counted.
  EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << "no debug or pre-release flag";
}

TEST(VersionResource, StringsNameVersionProductAndMaker) {
  std::vector<char> info = ReadVersionInfo(DriverPath());
  ASSERT_FALSE(info.empty()) << "no version resource in " << DriverPath();
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"FileVersion", QEL_VERSION_STRING},  {"ProductVersion", QEL_VERSION_STRING},
      {"ProductName", QEL_PRODUCT_NAME},    {"FileDescription", QEL_DESCRIPTION},
      {"CompanyName", QEL_VENDOR},          {"LegalCopyright", QEL_COPYRIGHT},
      {"OriginalFilename", "ZIRIZOD3.DLL"},
  };
  // The key name goes with each failure, so a wrong string shows which entry it was.
  for (const auto& c : cases) EXPECT_EQ(StringValue(info, c.name), c.expected) << c.name;
}

}  // namespace
