/*
 * Creates a uniquely named folder under the system temp directory, or /tmp if that cannot be
 * found, and may change into it. On destruction it changes back and removes the folder
 * recursively. Errors at that point become gtest failures instead of exceptions thrown from a
 * destructor.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace qel::test {

namespace fs = std::filesystem;

TempDir::TempDir(Enter enter) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "qel-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so pattern then holds the real folder name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
  if (enter == Enter::kYes) {
    previous_ = fs::current_path().string();
    fs::current_path(path_);
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Changing back before remove_all keeps the process from being left in a deleted folder.
  if (!previous_.empty()) {
    fs::current_path(previous_, ec);
    if (ec) ADD_FAILURE() << "cannot return to " << previous_ << ": " << ec.message();
  }
  fs::remove_all(path_, ec);
  if (ec) ADD_FAILURE() << "cannot remove " << path_ << ": " << ec.message();
}

std::string TempDir::File(std::string_view name) const { return (fs::path(path_) / name).string(); }

void TempDir::Write(std::string_view name, std::string_view bytes) const {
  std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // close flushes the stream, so this one check catches both write and flush failures.
  if (!out) throw std::runtime_error("cannot write " + File(name));
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qel::test
