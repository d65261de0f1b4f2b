// The shared temporary-folder helper: other tests rely on it to keep parallel
// test processes apart and to leave nothing behind.
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qel::test {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, EntersAFreshFolderAndLeavesNothingBehind) {
  const fs::path before = fs::current_path();
  std::string kept;
  {
    TempDir dir;
    kept = dir.path();
    EXPECT_EQ(fs::current_path(), fs::path(dir.path()));
    EXPECT_TRUE(fs::is_empty(dir.path()));
    dir.Write("a.bin", std::string("x\0\r\n\x1a", 5));
    EXPECT_EQ(ReadFileBytes("a.bin"), std::string("x\0\r\n\x1a", 5));  // relative names land inside
    TempDir other;
    EXPECT_NE(other.path(), dir.path());
  }
  EXPECT_EQ(fs::current_path(), before);
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, CanStayOutside) {
  const fs::path before = fs::current_path();
  TempDir dir(TempDir::Enter::kNo);
  EXPECT_EQ(fs::current_path(), before);
  EXPECT_TRUE(fs::is_directory(dir.path()));
  EXPECT_EQ(dir.File("x"), (fs::path(dir.path()) / "x").string());
}

}  // namespace
}  // namespace qel::test
