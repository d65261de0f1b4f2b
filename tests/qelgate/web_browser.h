// Headless Chromium driven over its DevTools pipe (--remote-debugging-pipe:
// JSON commands on fd 3, answers and events on fd 4, each ended by a NUL).
// The page's live stream keeps it "loading" for ever, so --dump-dom (which
// dumps at the load event) and --virtual-time-budget (which waits for the
// network to go quiet) cannot read a page that updates itself; this can:
// open the page, wait, read the DOM, take a screenshot.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace qelgate::test {

class HeadlessBrowser {
 public:
  explicit HeadlessBrowser(const std::string& profileFolder);
  ~HeadlessBrowser();
  bool started() const { return pid_ > 0; }
  // Opens `url` in a new page; false (and error()) when the browser did not answer.
  bool Open(const std::string& url);
  // Evaluates a JavaScript expression in the page; its value as a string.
  std::string Evaluate(const std::string& expression);
  // The whole page as a PNG file, `width` pixels wide.
  bool Screenshot(const std::string& path, int width);
  const std::string& error() const { return error_; }

 private:
  nlohmann::json Call(const std::string& method, const nlohmann::json& params, bool session = true,
                      std::chrono::milliseconds bound = std::chrono::seconds(20));

  pid_t pid_ = -1;
  int toBrowser_ = -1, fromBrowser_ = -1;
  int nextId_ = 1;
  std::string session_, buffer_, error_;
};

}  // namespace qelgate::test
