/*
 * Drives a headless Chromium through the DevTools protocol over a pipe pair: the browser reads
 * NUL-terminated JSON commands on descriptor 3 and writes answers and events on descriptor 4. The
 * constructor forks and wires the pipes. Call then sends one numbered command and reads until the
 * answer with the same id arrives. Open creates a page and attaches a session, which later session
 * calls address through sessionId. Evaluate and Screenshot are built on those session calls.
 */
#include "web_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

namespace qelgate::test {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Each character in the alphabet adds six bits, and a byte is emitted once eight or more are
// pending. For example, "TWE=" gives T=19 and W=22, so bits=1238 and count=12, which emits
// 1238>>4=77 ('M'); E=4 then gives 79236, which emits (79236>>2)&0xFF=97 ('a'); '=' is skipped, so
// the result is "Ma". Bits shifted out of the 32-bit word were already emitted.
std::string Base64Decode(const std::string& in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : in) {
    const size_t v = alphabet.find(c);
    if (v == std::string::npos) continue;  // '=' and line breaks
    bits = bits << 6 | static_cast<uint32_t>(v);
    if ((count += 6) >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

}  // namespace

HeadlessBrowser::HeadlessBrowser(const std::string& profileFolder) {
  int to[2], from[2];
  // On failure pid_ keeps its value and no process is started, so Call, Open and the destructor do
  // nothing.
  if (pipe2(to, O_CLOEXEC) != 0) return;
  if (pipe2(from, O_CLOEXEC) != 0) {
    close(to[0]);
    close(to[1]);
    return;
  }
  const std::vector<std::string> args{"/usr/bin/chromium",
                                      "--headless",
                                      "--no-sandbox",
                                      "--disable-gpu",
                                      "--disable-quic",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--disable-dev-shm-usage",
                                      "--hide-scrollbars",
                                      "--user-data-dir=" + profileFolder,
                                      "--remote-debugging-pipe",
                                      "about:blank"};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // Out of the way first: either end may already sit on 3 or 4.
    const int in = fcntl(to[0], F_DUPFD, 10), out = fcntl(from[1], F_DUPFD, 10);
    dup2(in, 3);
    dup2(out, 4);
    // The descriptors must stay open across execv, because the browser reads commands on 3 and
    // writes on 4.
    fcntl(3, F_SETFD, 0);
    fcntl(4, F_SETFD, 0);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent keeps only its write end and its read end. Closing the child's ends lets a read see
  // end-of-file once the browser exits.
  close(to[0]);
  close(from[1]);
  toBrowser_ = to[1];
  fromBrowser_ = from[0];
}

HeadlessBrowser::~HeadlessBrowser() {
  if (pid_ > 0) {
    // The browser is asked to close normally first, with three seconds for the answer, and waited
    // for up to five more; it is killed only if that time runs out.
    Call("Browser.close", Json::object(), false, 3s);
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end && waitpid(pid_, nullptr, WNOHANG) != pid_) std::this_thread::sleep_for(20ms);
    if (Clock::now() >= end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (toBrowser_ >= 0) close(toBrowser_);
  if (fromBrowser_ >= 0) close(fromBrowser_);
}

Json HeadlessBrowser::Call(const std::string& method, const Json& params, bool session,
                           std::chrono::milliseconds bound) {
  if (pid_ <= 0) return Json();
  const int id = nextId_++;
  Json message = {{"id", id}, {"method", method}, {"params", params}};
  if (session && !session_.empty()) message["sessionId"] = session_;
  std::string text = message.dump();
  // The protocol separates messages on the pipe with a NUL byte.
  text.push_back('\0');
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(toBrowser_, text.data() + done, text.size() - done);
    if (n <= 0) {
      error_ = "cannot write to the browser";
      return Json();
    }
    done += static_cast<size_t>(n);
  }
  const auto end = Clock::now() + bound;
  while (Clock::now() < end) {
    size_t zero;
    // Messages with a different id, such as events or answers to earlier calls that timed out, are
    // parsed and discarded.
    while ((zero = buffer_.find('\0')) != std::string::npos) {
      const Json answer = Json::parse(buffer_.substr(0, zero), nullptr, false);
      buffer_.erase(0, zero + 1);
      if (answer.is_object() && answer.value("id", -1) == id) {
        if (answer.contains("error")) {
          error_ = method + ": " + answer["error"].dump();
          return Json();
        }
        return answer["result"];
      }
    }
    pollfd p{fromBrowser_, POLLIN, 0};
    // Polls in 100 ms slices so the deadline is checked even while the browser stays silent.
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[65536];
    const ssize_t n = read(fromBrowser_, chunk, sizeof chunk);
    if (n <= 0) {
      error_ = "the browser closed its pipe";
      return Json();
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  error_ = method + ": no answer";
  return Json();
}

bool HeadlessBrowser::Open(const std::string& url) {
  // The new page starts blank and is attached with flatten, so its commands and answers travel
  // over the same pipe, tagged with sessionId.
  const Json target = Call("Target.createTarget", {{"url", "about:blank"}}, false);
  if (!target.contains("targetId")) return false;
  const Json attached =
      Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false);
  if (!attached.contains("sessionId")) return false;
  session_ = attached["sessionId"];
  Call("Emulation.setDeviceMetricsOverride",
       {{"width", 1280}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}});
  // Succeeds once navigation has started, which the answer shows by reporting a frameId; it does
  // not wait for the page to load.
  const Json navigated = Call("Page.navigate", {{"url", url}});
  return navigated.contains("frameId");
}

std::string HeadlessBrowser::Evaluate(const std::string& expression) {
  const Json r = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
  if (!r.contains("result") || !r["result"].contains("value")) return "";
  const Json& value = r["result"]["value"];
  // returnByValue makes the result come back as JSON. Strings are returned bare and other values
  // as JSON text, while an exception or a missing value gives "".
  return value.is_string() ? value.get<std::string>() : value.dump();
}

bool HeadlessBrowser::Screenshot(const std::string& path, int width) {
  const std::string height = Evaluate("String(document.documentElement.scrollHeight)");
  // The page height is clamped to 200–4000 pixels: an answer of "" parses as 0 and becomes 200,
  // and 5200 becomes 4000.
  const int h = std::max(200, std::min(4000, std::atoi(height.c_str())));
  Call("Emulation.setDeviceMetricsOverride",
       {{"width", width}, {"height", h}, {"deviceScaleFactor", 1}, {"mobile", false}});
  std::this_thread::sleep_for(700ms);  // a redraw of the trends at the new size
  const Json shot = Call("Page.captureScreenshot", {{"format", "png"}});
  if (!shot.contains("data")) return false;
  std::ofstream(path, std::ios::binary) << Base64Decode(shot["data"].get<std::string>());
  return true;
}

}  // namespace qelgate::test
