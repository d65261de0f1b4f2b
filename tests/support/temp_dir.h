// A fresh temporary folder for one test, removed again at the end of its scope.
// By default the process also works inside it (relative file names, such as the
// driver's settings file, land there) and returns to its previous working
// folder afterwards. Each folder is unique (mkdtemp), so test processes running
// in parallel never share one.
#pragma once

#include <string>
#include <string_view>

namespace qel::test {

class TempDir {
 public:
  enum class Enter { kYes, kNo };

  explicit TempDir(Enter enter = Enter::kYes);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Absolute path of the folder.
  const std::string& path() const { return path_; }
  // Absolute path of a file inside the folder.
  std::string File(std::string_view name) const;
  // Writes the bytes exactly as given (binary) to a file inside the folder.
  void Write(std::string_view name, std::string_view bytes) const;

 private:
  std::string path_;
  std::string previous_;  // working folder to return to; empty when not entered
};

// Whole content of a file, bytes as stored; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);

}  // namespace qel::test
