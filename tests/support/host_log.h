// Captures what the driver sends to the host's err. Points TAVMEX_LOG at a file
// in a temporary folder of its own, so the stand-in host library (libtavmex.so,
// found beside the test program) appends each message there as "[32] text";
// the previous value of TAVMEX_LOG comes back at the end of the scope.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qel::test {

class HostLog {
 public:
  HostLog();
  ~HostLog();
  HostLog(const HostLog&) = delete;
  HostLog& operator=(const HostLog&) = delete;

  const std::string& path() const { return path_; }
  // Every line written so far, exactly as written ("[32] text"), without the
  // line feed.
  std::vector<std::string> Lines() const;
  // The texts of the lines of one category, without the "[n] " prefix.
  std::vector<std::string> Messages(int category = 32) const;
  // Forgets what was written so far.
  void Clear() const;

 private:
  TempDir dir_{TempDir::Enter::kNo};
  std::string path_;
  std::optional<std::string> previous_;
};

}  // namespace qel::test
