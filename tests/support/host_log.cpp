/*
 * Points TAVMEX_LOG at a file in a private temporary folder for the object's lifetime, then reads
 * back the lines written there, whole or filtered by their "[n] " prefix. The destructor puts back
 * the earlier value of the variable or unsets it.
 */
#include "support/host_log.h"

#include <stdlib.h>

#include <cstdio>
#include <sstream>

namespace qel::test {

// dir_ is declared before path_, so it already exists when path_ is built from it.
HostLog::HostLog() : path_(dir_.File("host.log")) {
  if (const char* old = getenv("TAVMEX_LOG")) previous_ = old;
  setenv("TAVMEX_LOG", path_.c_str(), 1);
}

HostLog::~HostLog() {
  if (previous_) {
    setenv("TAVMEX_LOG", previous_->c_str(), 1);
  } else {
    unsetenv("TAVMEX_LOG");
  }
}

std::vector<std::string> HostLog::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFileBytes(path_));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> HostLog::Messages(int category) const {
  const std::string prefix = "[" + std::to_string(category) + "] ";
  std::vector<std::string> texts;
  for (const std::string& line : Lines()) {
    // compare gives 0 only when the line starts with the whole prefix. A shorter line fails the
    // test and does not throw.
    if (line.compare(0, prefix.size(), prefix) == 0) texts.push_back(line.substr(prefix.size()));
  }
  return texts;
}

void HostLog::Clear() const { std::remove(path_.c_str()); }

}  // namespace qel::test
