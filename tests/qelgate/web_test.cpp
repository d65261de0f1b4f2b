// The web face end to end: qelgate as a program on simulated lines with
// moving values; its JSON, metrics and event stream read over HTTP, and the
// page itself loaded in headless Chromium.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "modbus_fixture.h"
#include "mqtt_fixture.h"
#include "support/temp_dir.h"
#include "web_browser.h"

namespace qelgate::test {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Builds the TOML for two simulated lines. On l1 the press's "beyond" tag is expected to come back
// refused, as WaitGood shows. Its setpoint and recipe are writable, and so is the oven's zone on
// l2. Speed is polled every 100ms, so it is the tag that moves fastest in the tests below. The
// `every` value also appears as a label on qelgate_round_seconds.
std::string Config(const std::string& state, int port, bool writes, int maxClients) {
  return "[gateway]\nname = \"cell4\"\nstate_dir = \"" + state +
         "\"\n\n[web]\nlisten = \"127.0.0.1:" + std::to_string(port) +
         "\"\nwrites = " + (writes ? "true" : "false") +
         "\nhistory = \"2m\"\nmax_clients = " + std::to_string(maxClients) +
         "\ntitle = \"Cell 4 press line\"\n\n" +
         R"([[line]]
name = "l1"
port = "sim"
timeout = "200ms"

[[line.controller]]
name = "press"
station = 1
tags = [
  { name = "speed",    address = "N7:12",  every = "100ms" },
  { name = "running",  address = "B3:0/4", every = "200ms" },
  { name = "pressure", address = "F8:1",   every = "200ms" },
  { name = "setpoint", address = "F8:3",   every = "500ms", writable = true },
  { name = "recipe",   address = "G9:0",   every = "1s", writable = true, length = 20 },
  { name = "beyond",   address = "N7:300", every = "1s" },
]

[[line]]
name = "l2"
port = "sim"
baud = 9600
timeout = "200ms"

[[line.controller]]
name = "oven"
station = 2
tags = [
  { name = "temperature", address = "F8:0", every = "200ms" },
  { name = "zone",        address = "N7:0", every = "1s", writable = true },
  { name = "door_open",   address = "B3:1/0", every = "500ms" },
]
)";
}

// Each test calls Start once, choosing whether writes are allowed and how many event-stream pages
// may follow at once. TearDown then expects the gateway to exit with status 0.
class QelgateWeb : public ::testing::Test {
 protected:
  // WaitAccepting holds until the listener takes connections, so the first HTTP request cannot
  // race the gateway's start-up. Failures go to ASSERT, so a test stops here with the gateway's
  // log.
  void Start(bool writes, int maxClients) {
    port_ = FreePort();
    gate_ = std::make_unique<GatewayProcess>(folder_.path(), "web");
    ASSERT_TRUE(gate_->Start(Config(folder_.File("state"), port_, writes, maxClients)));
    ASSERT_TRUE(WaitAccepting(port_, 10s)) << gate_->Log();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(5, 0);
  }
  // gate_ is null only when Start never ran, and then there is nothing to stop.
  void TearDown() override {
    if (gate_) {
      EXPECT_EQ(gate_->Stop(10s), 0) << gate_->Log();
    }
  }
  // Returns null Json on a transport error or a non-200 status. It parses without exceptions, so a
  // malformed body gives a discarded value rather than a throw; callers check is_object before
  // trusting it.
  Json Tags() {
    auto res = client_->Get("/api/tags");
    if (!res || res->status != 200) return Json();
    return Json::parse(res->body, nullptr, false);
  }
  // Walks lines, then controllers, then tags, and returns the first tag whose controller and name
  // match. It returns null Json when none does.
  static Json FindTag(const Json& tags, const std::string& controller, const std::string& name) {
    for (const auto& line : tags["lines"])
      for (const auto& c : line["controllers"])
        if (c["name"] == controller)
          for (const auto& t : c["tags"])
            if (t["name"] == name) return t;
    return Json();
  }
  // Waits until every tag of the press is good, but "beyond", which the
  // controller refuses.
  bool WaitGood() {
    // Polls every 100ms for up to 10s.
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
      const Json tags = Tags();
      // When Tags() failed, `all` starts false and the && chain below short-circuits, so FindTag
      // is not called on the failed result.
      bool all = tags.is_object();
      for (const char* name : {"speed", "running", "pressure", "setpoint", "recipe"})
        all = all && FindTag(tags, "press", name).value("quality", "") == "good";
      if (all && FindTag(tags, "press", "beyond").value("quality", "") == "refused") return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Holds the gateway's state folder and the browser profile, reached through File().
  qel::test::TempDir folder_{qel::test::TempDir::Enter::kNo};
  std::unique_ptr<GatewayProcess> gate_;
  std::unique_ptr<httplib::Client> client_;
  // Stays 0 until Start picks a free port.
  int port_ = 0;
};

// One Prometheus sample: name, labels, value.
struct Sample {
  std::string name;
  // Label name to its raw value, with escapes kept as written (a \" stays a backslash and a
  // quote).
  std::map<std::string, std::string> labels;
  // Stays NaN when the sample's text is the literal NaN.
  double value = 0;
};

// Parses the text format strictly enough to catch a malformed line: every
// line is a comment (# HELP / # TYPE), blank, or `name{labels} value`, and
// every sample's family was declared with # TYPE before it.
bool ParseMetrics(const std::string& text, std::vector<Sample>& samples, std::string& error) {
  // A sample is a name, optional braces, exactly one space and one non-space value, so a trailing
  // timestamp makes the line fail. A label is name="value" followed by a comma or the end.
  static const std::regex sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$)");
  static const std::regex label(R"re(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"(,|$))re");
  std::set<std::string> typed;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) continue;
    // Only counter and gauge families pass; a "# TYPE x histogram" line returns "line N: type".
    // The comma expression sets error and returns false in one step.
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream words(line.substr(7));
      std::string name, type;
      words >> name >> type;
      if (type != "counter" && type != "gauge")
        return error = "line " + std::to_string(number) + ": type", false;
      typed.insert(name);
      continue;
    }
    // Other comment lines fall through to the sample regex and fail it, since a name cannot start
    // with '#'.
    if (line.rfind("# HELP ", 0) == 0) continue;
    std::smatch m;
    if (!std::regex_match(line, m, sample))
      return error = "line " + std::to_string(number) + ": " + line, false;
    Sample s;
    s.name = m[1];
    // The family name must match the sample name exactly: qelgate_line_transactions_total needs a
    // # TYPE with that same name.
    if (!typed.count(s.name)) return error = "no # TYPE before " + s.name, false;
    std::string labels = m[3];
    // Label text that does not fit the label pattern is skipped without an error, and a repeated
    // key keeps its last value.
    for (auto it = std::sregex_iterator(labels.begin(), labels.end(), label); it != std::sregex_iterator();
         ++it)
      s.labels[(*it)[1]] = (*it)[2];
    const std::string value = m[4];
    // stod leaves `used` at 0 when it throws, so an unparsable value fails the size check.
    // Trailing junk such as "1.5x" gives used 3 against size 4 and fails too.
    if (value == "NaN")
      s.value = std::nan("");
    else {
      size_t used = 0;
      try {
        s.value = std::stod(value, &used);
      } catch (...) {
      }
      if (used != value.size()) return error = "line " + std::to_string(number) + ": value " + value, false;
    }
    samples.push_back(std::move(s));
  }
  return true;
}

// Returns the first sample with this name that carries every given pair; any extra labels on the
// sample are ignored. It returns nullptr when none matches.
const Sample* FindSample(const std::vector<Sample>& samples, const std::string& name,
                         const std::map<std::string, std::string>& labels) {
  for (const auto& s : samples) {
    if (s.name != name) continue;
    bool match = true;
    for (const auto& [k, v] : labels) match = match && s.labels.count(k) && s.labels.at(k) == v;
    if (match) return &s;
  }
  return nullptr;
}

TEST_F(QelgateWeb, SnapshotMetricsEventsAndNoWrites) {
  // Writes off and two stream places, so the limit check below can fill both.
  Start(false, 2);
  ASSERT_TRUE(WaitGood()) << gate_->Log();

  // The snapshot: lines, controllers, tags with value, quality and trend.
  Json first = Tags();
  ASSERT_EQ(first["lines"].size(), 2u);
  EXPECT_EQ(first["title"], "Cell 4 press line");
  EXPECT_EQ(first["writes"], false);
  EXPECT_EQ(FindTag(first, "press", "beyond")["quality"], "refused");
  EXPECT_EQ(FindTag(first, "oven", "door_open")["kind"], "bit");
  // With speed polled every 100ms, a second's wait gives about ten reads: enough for the value to
  // change and for at least 3 history points.
  std::this_thread::sleep_for(1s);
  Json second = Tags();
  EXPECT_NE(FindTag(first, "press", "speed")["value"], FindTag(second, "press", "speed")["value"])
      << "the simulated speed should move";
  EXPECT_GE(FindTag(second, "press", "speed")["history"].size(), 3u);

  // /metrics, parsed.
  auto res = client_->Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::vector<Sample> samples;
  std::string error;
  ASSERT_TRUE(ParseMetrics(res->body, samples, error)) << error << "\n" << res->body;
  for (const char* line : {"l1", "l2"}) {
    const Sample* tx = FindSample(samples, "qelgate_line_transactions_total", {{"line", line}});
    ASSERT_TRUE(tx) << line;
    // Each line should have done more than 5 transactions after WaitGood and the one-second wait.
    EXPECT_GT(tx->value, 5);
    ASSERT_TRUE(FindSample(samples, "qelgate_line_failures_total", {{"line", line}}));
    ASSERT_TRUE(FindSample(samples, "qelgate_line_retries_total", {{"line", line}}));
  }
  const Sample* round = FindSample(samples, "qelgate_round_seconds", {{"line", "l1"}, {"every", "100ms"}});
  ASSERT_TRUE(round);
  EXPECT_GT(round->value, 0);
  EXPECT_LT(round->value, 1);
  const Sample* good = FindSample(samples, "qelgate_tag_quality",
                                  {{"controller", "press"}, {"tag", "speed"}, {"quality", "good"}});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->value, 1);
  const Sample* refused = FindSample(samples, "qelgate_tag_quality",
                                     {{"controller", "press"}, {"tag", "beyond"}, {"quality", "refused"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value, 1);
  const Sample* age =
      FindSample(samples, "qelgate_tag_age_seconds", {{"controller", "press"}, {"tag", "speed"}});
  ASSERT_TRUE(age);
  // Speed was read within the last two seconds. "beyond" was never read, so its age is NaN, which
  // exercises the NaN path in ParseMetrics.
  EXPECT_LT(age->value, 2.0);
  const Sample* never =
      FindSample(samples, "qelgate_tag_age_seconds", {{"controller", "press"}, {"tag", "beyond"}});
  ASSERT_TRUE(never);
  EXPECT_TRUE(std::isnan(never->value));

  // The event stream: a snapshot, then changes and statistics.
  std::string stream;
  // Shared by every follow() call, so the limit check can end its two readers as soon as the third
  // request is answered.
  std::atomic<bool> stopReading{false};
  // Reads the stream on its own client and appends each chunk. Returning false from the receiver,
  // after how_long or once stopReading is set, makes httplib cancel the request.
  auto follow = [&](std::string& into, std::chrono::milliseconds how_long) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(5, 0);
    const auto end = Clock::now() + how_long;
    return c.Get("/api/events", [&](const char* data, size_t n) {
      into.append(data, n);
      return Clock::now() < end && !stopReading;
    });
  };
  std::string other;
  // Two pages follow at once, which fills both places allowed by max_clients 2.
  std::thread second_page([&] { follow(other, 2500ms); });
  follow(stream, 2500ms);
  second_page.join();
  ASSERT_EQ(stream.rfind("retry: 2000\nevent: snapshot\ndata: {", 0), 0u) << stream.substr(0, 200);
  // "tag" events carry the tag's numeric id, not its name, so the id is taken from the snapshot.
  const size_t speedId = FindTag(first, "press", "speed")["id"];
  std::set<std::string> speeds;
  int stats = 0;
  std::istringstream events(stream);
  std::string line, event;
  // `event` keeps the last "event:" line seen, and each data line is paired with it. Every data
  // line must parse as JSON.
  while (std::getline(events, line)) {
    if (line.rfind("event: ", 0) == 0) event = line.substr(7);
    if (line.rfind("data: ", 0) != 0) continue;
    const Json data = Json::parse(line.substr(6), nullptr, false);
    ASSERT_FALSE(data.is_discarded()) << line;
    if (event == "stats") ++stats;
    if (event == "tag" && data["id"] == speedId) speeds.insert(data["value"].dump());
  }
  EXPECT_GE(speeds.size(), 3u) << "the stream should carry the moving speed";
  EXPECT_GE(stats, 1);
  EXPECT_NE(other.find("event: tag"), std::string::npos);

  // At most max_clients pages follow the stream. (A page that went away is
  // noticed at the next event that cannot be sent: give the two above time.)
  std::this_thread::sleep_for(3s);
  {
    // pa and pb take both places. The loop waits up to 3s until each has its snapshot, so the
    // third request is made only while both places are held.
    std::string a, b;
    std::thread pa([&] { follow(a, 4s); }), pb([&] { follow(b, 4s); });
    const auto end = Clock::now() + 3s;
    while (Clock::now() < end &&
           (a.find("snapshot") == std::string::npos || b.find("snapshot") == std::string::npos))
      std::this_thread::sleep_for(20ms);
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(5, 0);
    std::string third;
    const auto stopAt = Clock::now() + 2s;
    auto refused = c.Get("/api/events", [&](const char* data, size_t n) {
      third.append(data, n);
      return Clock::now() < stopAt;
    });
    // Ends pa and pb at their next chunk instead of after the full 4s.
    stopReading = true;
    pa.join();
    pb.join();
    EXPECT_NE(a.find("snapshot"), std::string::npos);
    EXPECT_NE(b.find("snapshot"), std::string::npos);
    // A served stream that the receiver cut short would have no result. Only an answered refusal
    // gives a result with a status.
    ASSERT_TRUE(refused) << third.substr(0, 100);
    EXPECT_EQ(refused->status, 503) << third.substr(0, 100);
  }

  // Writes are off: refused, nothing written.
  httplib::Headers confirm{{"X-Qelgate-Confirm", "write"}};
  // The confirmation header is sent, so the 403 comes from writes being off and not from a missing
  // confirmation, which gives 400 in the next test.
  auto write = client_->Post("/api/write", confirm, R"({"controller":"press","tag":"setpoint","value":9})",
                             "application/json");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->status, 403);
  EXPECT_NE(FindTag(Tags(), "press", "setpoint")["value"], 9);
}

// The page in a real browser: it builds the tables from the stream and
// keeps them moving; a screenshot is kept for the build's artifacts.
TEST_F(QelgateWeb, BrowserShowsLiveValuesAndWritesNeedConfirmation) {
  // Writes allowed, with four places, so the browser page and the HTTP checks have room.
  Start(true, 4);
  ASSERT_TRUE(WaitGood()) << gate_->Log();
  std::this_thread::sleep_for(1500ms);  // some trend to draw

  // Writes: without the page's confirmation header refused, with it done.
  const std::string body = R"({"controller":"press","tag":"setpoint","value":42.5})";
  // Without the X-Qelgate-Confirm header the write is a 400. With it, the same body succeeds, and
  // a tag that is not writable is still a 400.
  auto bare = client_->Post("/api/write", body, "application/json");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 400);
  httplib::Headers confirm{{"X-Qelgate-Confirm", "write"}};
  auto done = client_->Post("/api/write", confirm, body, "application/json");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(Json::parse(done->body)["ok"], true);
  auto notWritable = client_->Post("/api/write", confirm, R"({"controller":"press","tag":"speed","value":1})",
                                   "application/json");
  ASSERT_TRUE(notWritable);
  EXPECT_EQ(notWritable->status, 400);

  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
  HeadlessBrowser browser(folder_.File("chromium"));
  ASSERT_TRUE(browser.started());
  ASSERT_TRUE(browser.Open(url)) << browser.error();
  // Gives the page time to receive the snapshot and several updates.
  std::this_thread::sleep_for(4s);
  const std::string html = browser.Evaluate("document.documentElement.outerHTML");
  ASSERT_FALSE(html.empty()) << browser.error();
  EXPECT_NE(html.find("data-live=\"1\""), std::string::npos) << "the page never got its snapshot";
  // Rows with their quality, and values that moved while the page was open.
  for (const char* tag : {"press/speed", "press/pressure", "oven/temperature", "press/setpoint"}) {
    const std::regex row(std::string("<tr data-tag=\"") + tag +
                         "\" data-updates=\"(\\d+)\" data-quality=\"(\\w+)\"");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(html, m, row)) << tag;
    EXPECT_EQ(m[2], "good") << tag << "\n" << gate_->Log();
    if (std::string(tag) != "press/setpoint") {
      EXPECT_GE(std::stoi(m[1]), 2) << tag << " did not move on the page";
    }
  }
  // "beyond" was never read, so its row has no updates and shows refused.
  EXPECT_NE(html.find("data-tag=\"press/beyond\" data-updates=\"0\" data-quality=\"refused\""),
            std::string::npos);
  EXPECT_NE(html.find("<svg"), std::string::npos) << "no trend drawn";
  EXPECT_NE(html.find("42.5"), std::string::npos) << "the written setpoint is not shown";
  EXPECT_NE(html.find("Write…"), std::string::npos);

  // The screenshot, for people.
  const std::string artifacts = std::string(QEL_BIN_DIR) + "/../artifacts";
  std::filesystem::create_directories(artifacts);
  ASSERT_TRUE(browser.Screenshot(artifacts + "/qelgate-web.png", 1280)) << browser.error();
  EXPECT_GT(std::filesystem::file_size(artifacts + "/qelgate-web.png"), 10000u);

  // A write through the page: the button, the value, the confirmation
  // naming tag and value, then the answer after the controller's.
  browser.Evaluate("document.querySelector('tr[data-tag=\"oven/zone\"] button').click()");
  browser.Evaluate(
      "document.getElementById('write-value').value = '7';"
      "document.getElementById('write-next').click()");
  // The confirmation must name both the value and the tag. Until write-go is clicked, the
  // controller's value must not yet be 7.
  EXPECT_EQ(browser.Evaluate("document.getElementById('write-confirm').textContent"),
            "Write 7 to oven/zone on the controller?");
  EXPECT_NE(FindTag(Tags(), "oven", "zone")["value"], 7) << "written before the confirmation";
  browser.Evaluate("document.getElementById('write-go').click()");
  std::string result;
  // Polls up to 100 times at 50ms, about 5 seconds.
  for (int i = 0; i < 100 && result != "Written."; ++i) {
    std::this_thread::sleep_for(50ms);
    result = browser.Evaluate("document.getElementById('write-result').textContent");
  }
  EXPECT_EQ(result, "Written.");
  // Read back by the line at once after the write.
  Json zone;
  // zone starts as null, so the first check always reads the tags. It then polls for up to about 5
  // seconds until the line reads back 7.
  for (int i = 0; i < 100 && zone["value"] != 7; ++i) {
    zone = FindTag(Tags(), "oven", "zone");
    if (zone["value"] != 7) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(zone["value"], 7);
}

// A page that stops taking data is dropped (the socket write times out), and
// meanwhile the other pages keep their stream.
TEST_F(QelgateWeb, APageThatStopsReadingIsDroppedOthersKeepTheirStream) {
  // Two places: the stalled socket and the reader fill them both.
  Start(false, 2);
  ASSERT_TRUE(WaitGood()) << gate_->Log();
  // The stalled page: a small receive buffer, a request, and no reading.
  const int stalled = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 1024;
  setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test.
  ASSERT_EQ(send(stalled, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));

  // A page that reads, all along.
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<Clock::time_point> arrivals;
  // Records when each chunk arrives, so gaps in the stream can be measured later.
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(5, 0);
    c.Get("/api/events", [&](const char*, size_t) {
      std::lock_guard<std::mutex> lock(mutex);
      arrivals.push_back(Clock::now());
      return !stop;
    });
  });
  // Gives the stalled page and the reader time to take both places.
  std::this_thread::sleep_for(500ms);
  // Both places are taken: a third page is turned away until the stalled
  // one is dropped.
  auto third = [&] {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(5, 0);
    const auto end = Clock::now() + 300ms;
    std::string body;
    auto res = c.Get("/api/events", [&](const char* data, size_t n) {
      body.append(data, n);
      return Clock::now() < end;
    });
    // A stream we cut short has no result; its snapshot says it was served.
    if (body.find("event: snapshot") != std::string::npos) return 200;
    return res ? res->status : -1;
  };
  // Right away, both places are held.
  EXPECT_EQ(third(), 503);
  const auto start = Clock::now();
  int status = 503;
  // Retries once a second for up to 30s, until the gateway drops the stalled page and frees its
  // place.
  while (status == 503 && Clock::now() - start < 30s) {
    std::this_thread::sleep_for(1s);
    status = third();
  }
  // The reader stops before its thread is joined. The stalled socket is closed only after the last
  // check, so it keeps its place until then.
  stop = true;
  reader.join();
  close(stalled);
  EXPECT_EQ(status, 200) << "the stalled page still holds its place";
  // The reading page never waited long for the stalled one.
  std::lock_guard<std::mutex> lock(mutex);
  // At least 3 chunks are needed for the gap check to mean anything. A gap over 2s would show the
  // reader being held up by the stalled page.
  ASSERT_GE(arrivals.size(), 3u);
  Clock::duration longest{};
  for (size_t i = 1; i < arrivals.size(); ++i) longest = std::max(longest, arrivals[i] - arrivals[i - 1]);
  EXPECT_LT(longest, 2s);
}

}  // namespace
}  // namespace qelgate::test
