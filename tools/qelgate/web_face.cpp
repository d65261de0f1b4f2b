/*
 * Serves the gateway over HTTP: embedded page assets, a JSON snapshot of all tags with thinned
 * trends, Prometheus text metrics, a server-sent event stream and, when enabled, tag writes. The
 * cache's tag subscription calls OnTag, which adds good numeric reads to per-tag trends and
 * publishes every state into one shared event ring; a ticker thread adds a stats event each
 * second. Each stream client keeps its own sequence cursor into that ring, starts from a full
 * snapshot, and is dropped once the ring overtakes it. Start binds and launches the listen and
 * ticker threads; Stop, also run by the destructor, unsubscribes, wakes every waiter and joins
 * both threads.
 */
#include "web_face.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

#include "log.h"
#include "tag_json.h"
#include "web_assets.h"

namespace qelgate {

namespace {

using Json = nlohmann::json;

// Milliseconds since the Unix epoch, the time unit of trend points and of the snapshot's history
// pairs.
int64_t UnixMs(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A number for the trend: bits as 0/1; strings have none.
bool Numeric(const Value& value, double& out) {
  // Each branch assigns out and then returns the flag; a double counts only when finite, so NaN or
  // infinity never enters a trend or a value metric.
  if (const bool* b = std::get_if<bool>(&value)) return out = *b ? 1 : 0, true;
  if (const int32_t* i = std::get_if<int32_t>(&value)) return out = *i, true;
  if (const double* d = std::get_if<double>(&value)) return out = *d, std::isfinite(*d);
  return false;
}

// Adds the tag id and the time of the last good read to the shared tag-state JSON, null when the
// tag has never read good.
Json StateJson(const TagInfo& tag, const TagState& state) {
  Json j = TagStateJson(state);
  j["id"] = tag.id;
  j["last_good"] = state.lastGood ? Json(IsoTime(*state.lastGood)) : Json(nullptr);
  return j;
}

// Prometheus label values: backslash, quote and newline escaped.
std::string Label(const std::string& text) {
  // The surrounding quotes are included: the name a"b comes back as "a\"b".
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"')
      out += '\\', out += c;
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return "\"" + out + "\"";
}

// NaN is written as the exposition format spells it; other values use up to nine significant
// digits, so 0.1 prints as 0.1 and 1e12 as 1e+12.
std::string Number(double value) {
  if (std::isnan(value)) return "NaN";
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

}  // namespace

WebFace::WebFace(const WebSettings& settings, const std::string& gatewayName, ValueCache& cache,
                 std::vector<Millis> writeWait)
    : settings_(settings), name_(gatewayName), cache_(cache), writeWait_(std::move(writeWait)) {
  // One trend deque per cache tag, indexed by TagId, so OnTag and TagsJson can index by tag.id
  // directly.
  history_.resize(cache_.tags().size());
  if (settings_.title.empty()) settings_.title = name_;
}

WebFace::~WebFace() { Stop(); }

// Only good numeric reads enter the trend, stamped with their read time; every state, bad or
// string included, is still published as a "tag" event.
void WebFace::OnTag(const TagInfo& tag, const TagState& state) {
  double number;
  if (state.quality == Quality::kGood && Numeric(state.value, number)) {
    const int64_t now = UnixMs(state.readTime);
    std::lock_guard<std::mutex> lock(historyMutex_);
    auto& points = history_[tag.id];
    points.push_back({now, number});
    // Trims from the front until at most kHistoryPoints remain and none is older than the history
    // window measured back from this read; with 600000 ms, a point at now minus 600001 ms is
    // dropped.
    while (points.size() > kHistoryPoints ||
           (!points.empty() && points.front().ms < now - settings_.history.count()))
      points.pop_front();
  }
  Publish("tag", JsonText(StateJson(tag, state)));
}

// Events are stored as ready SSE frames. Past kEventRing the oldest is discarded and firstSeq_
// advances, keeping events_[i] at sequence firstSeq_ + i; the notify wakes waiting stream clients
// and the ticker.
void WebFace::Publish(const std::string& event, const std::string& data) {
  std::lock_guard<std::mutex> lock(eventsMutex_);
  events_.push_back("event: " + event + "\ndata: " + data + "\n\n");
  if (events_.size() > kEventRing) {
    events_.pop_front();
    ++firstSeq_;
  }
  eventsCv_.notify_all();
}

// Lines and controllers are fetched from the cache once; a line's round_ms is the largest average
// round among its groups, 0 when it has none.
std::string WebFace::StatsJson() const {
  const auto lines = cache_.Lines();
  const auto controllers = cache_.Controllers();
  Json out;
  out["lines"] = Json::array();
  for (const auto& line : lines) {
    Json groups = Json::array();
    double roundMs = 0;
    for (const auto& g : line.groups) {
      groups.push_back({{"controller", g.controller},
                        {"every_ms", g.every.count()},
                        {"tags", g.tags},
                        {"reads", g.reads},
                        {"plan_ms", g.planWireMs},
                        {"round_ms", g.averageRoundMs},
                        {"late_rounds", g.lateRounds}});
      roundMs = std::max(roundMs, g.averageRoundMs);
    }
    out["lines"].push_back({{"name", line.name},
                            {"port", line.port},
                            {"open", line.open},
                            {"transactions", line.transactions},
                            {"failures", line.failures},
                            {"retries", line.retries},
                            {"writes", line.writes},
                            {"efficiency", line.efficiency},
                            {"round_ms", roundMs},
                            {"groups", groups}});
  }
  out["controllers"] = Json::array();
  for (const auto& c : controllers) {
    // A controller's stats are paired with the line of the same name (the last match if several),
    // or a default LineStats when no line matches.
    LineStats line;
    for (const auto& l : lines)
      if (l.name == c.line) line = l;
    Json j = ControllerJson(c, line);
    j["name"] = c.name;
    out["controllers"].push_back(j);
  }
  return JsonText(out);
}

// The snapshot parses StatsJson back and nests tags under controllers under lines, in the stats'
// line order; a controller whose line is not listed there does not appear.
std::string WebFace::TagsJson() const {
  Json out;
  out["gateway"] = name_;
  out["title"] = settings_.title;
  out["writes"] = settings_.writes;
  out["history_ms"] = settings_.history.count();
  out["now"] = IsoTime(std::chrono::system_clock::now());
  const Json stats = Json::parse(StatsJson());
  out["stats"] = stats;
  const auto states = cache_.Snapshot();
  const auto controllers = cache_.Controllers();
  Json lines = Json::array();
  for (const auto& line : stats["lines"]) {
    Json l = {{"name", line["name"]}, {"port", line["port"]}, {"controllers", Json::array()}};
    for (size_t c = 0; c < controllers.size(); ++c) {
      if (controllers[c].line != line["name"].get<std::string>()) continue;
      Json tags = Json::array();
      // The same index c selects the controller in Controllers() and its tags through TagsOf.
      for (TagId id : cache_.TagsOf(c)) {
        const TagInfo& tag = cache_.tag(id);
        Json t = StateJson(tag, states[id]);
        t["name"] = tag.name;
        t["address"] = tag.address;
        t["kind"] = KindName(tag.kind);
        t["writable"] = tag.writable;
        t["every_ms"] = tag.every.count();
        Json history = Json::array();
        {
          std::lock_guard<std::mutex> lock(historyMutex_);
          // Thinned to what a trend of a few hundred pixels shows, so the
          // snapshot stays small with thousands of tags.
          const auto& points = history_[id];
          // stride is the ceiling of size over kSnapshotPoints: 600 points give stride 4 and
          // samples 0, 4, …, 596, then the newest point is appended so the trend ends at the
          // latest read; 150 or fewer give stride 1 (0 when empty) and are sent whole.
          const size_t stride = (points.size() + kSnapshotPoints - 1) / kSnapshotPoints;
          for (size_t i = 0; i < points.size(); i += std::max<size_t>(stride, 1))
            history.push_back({points[i].ms, points[i].value});
          if (!points.empty() && stride > 1) history.push_back({points.back().ms, points.back().value});
        }
        t["history"] = std::move(history);
        tags.push_back(std::move(t));
      }
      l["controllers"].push_back(
          {{"name", controllers[c].name}, {"station", controllers[c].station}, {"tags", std::move(tags)}});
    }
    lines.push_back(std::move(l));
  }
  out["lines"] = std::move(lines);
  return JsonText(out);
}

// Each family writes its HELP and TYPE lines, then one sample per line, group, controller or tag;
// tag quality writes three samples per tag, of which exactly one is 1.
std::string WebFace::Metrics() const {
  std::ostringstream m;
  const auto lines = cache_.Lines();
  auto family = [&](const char* name, const char* type, const char* help) {
    m << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
  };
  family("qelgate_line_open", "gauge", "1 while the line's connection is open.");
  for (const auto& l : lines)
    m << "qelgate_line_open{line=" << Label(l.name) << "} " << (l.open ? 1 : 0) << '\n';
  family("qelgate_line_transactions_total", "counter", "Transactions sent on the line (reads and writes).");
  for (const auto& l : lines)
    m << "qelgate_line_transactions_total{line=" << Label(l.name) << "} " << l.transactions << '\n';
  family("qelgate_line_failures_total", "counter", "Transactions without a valid answer.");
  for (const auto& l : lines)
    m << "qelgate_line_failures_total{line=" << Label(l.name) << "} " << l.failures << '\n';
  family("qelgate_line_retries_total", "counter", "Extra reads after a refused block was split.");
  for (const auto& l : lines)
    m << "qelgate_line_retries_total{line=" << Label(l.name) << "} " << l.retries << '\n';
  family("qelgate_line_writes_total", "counter", "Writes carried out on the line.");
  for (const auto& l : lines)
    m << "qelgate_line_writes_total{line=" << Label(l.name) << "} " << l.writes << '\n';
  family("qelgate_line_efficiency", "gauge",
         "The plan's line time over the measured round time (0: not known yet).");
  for (const auto& l : lines)
    m << "qelgate_line_efficiency{line=" << Label(l.name) << "} " << Number(l.efficiency) << '\n';
  family("qelgate_round_seconds", "gauge", "Measured time of one round of a rate group (average).");
  for (const auto& l : lines)
    for (const auto& g : l.groups)
      m << "qelgate_round_seconds{line=" << Label(l.name) << ",controller=" << Label(g.controller)
        << ",every=" << Label(DurationText(g.every)) << "} " << Number(g.averageRoundMs / 1000.0) << '\n';
  family("qelgate_controller_demoted", "gauge", "1 while the controller is demoted (probed only).");
  for (const auto& c : cache_.Controllers())
    m << "qelgate_controller_demoted{line=" << Label(c.line) << ",controller=" << Label(c.name) << "} "
      << (c.demoted ? 1 : 0) << '\n';
  const auto states = cache_.Snapshot();
  const auto now = std::chrono::system_clock::now();
  family("qelgate_tag_quality", "gauge",
         "1 for the tag's current quality (good, bad or refused), 0 for the others.");
  for (const auto& tag : cache_.tags())
    for (Quality q : {Quality::kGood, Quality::kBad, Quality::kRefused})
      m << "qelgate_tag_quality{controller=" << Label(tag.controller) << ",tag=" << Label(tag.name)
        << ",quality=" << Label(QualityName(q)) << "} " << (states[tag.id].quality == q ? 1 : 0) << '\n';
  family("qelgate_tag_age_seconds", "gauge", "Time since the tag's last good read (NaN: never read).");
  for (const auto& tag : cache_.tags()) {
    const auto& last = states[tag.id].lastGood;
    // A tag never read good reports NaN; otherwise its age is the seconds since lastGood as a
    // fraction.
    const double age = last ? std::chrono::duration<double>(now - *last).count() : NAN;
    m << "qelgate_tag_age_seconds{controller=" << Label(tag.controller) << ",tag=" << Label(tag.name) << "} "
      << Number(age) << '\n';
  }
  family("qelgate_tag_value", "gauge", "The tag's last value (numbers and bits; strings left out).");
  for (const auto& tag : cache_.tags()) {
    double number;
    // String values and non-finite doubles write no value sample.
    if (Numeric(states[tag.id].value, number))
      m << "qelgate_tag_value{controller=" << Label(tag.controller) << ",tag=" << Label(tag.name) << "} "
        << Number(number) << '\n';
  }
  family("qelgate_web_dropped_clients_total", "counter", "Live pages dropped for falling too far behind.");
  m << "qelgate_web_dropped_clients_total " << droppedClients_.load() << '\n';
  return m.str();
}

// Registers every handler on server_, so it runs after Start creates the server and before
// binding; the asset index.html is served at /.
void WebFace::Routes() {
  auto& s = *server_;
  for (const auto& asset : web::kAssets) {
    const std::string path = asset.path == "/index.html" ? "/" : std::string(asset.path);
    s.Get(path, [asset](const httplib::Request&, httplib::Response& res) {
      res.set_content(asset.body.data(), asset.body.size(), std::string(asset.type).c_str());
      res.set_header("Cache-Control", "no-cache");
    });
  }
  s.Get("/api/tags", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(TagsJson(), "application/json");
  });
  s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(Metrics(), "text/plain; version=0.0.4; charset=utf-8");
  });
  // Admission and the starting cursor are decided under the event lock: a stopping server or a
  // full set of clients gets 503; otherwise the cursor starts just past the newest event, since
  // the first chunk carries a full snapshot.
  s.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    uint64_t start;
    {
      std::lock_guard<std::mutex> lock(eventsMutex_);
      if (stopping_ || eventClients_ >= settings_.maxEventClients) {
        res.status = 503;
        res.set_content("too many pages follow the live stream (max_clients in [web])\n", "text/plain");
        return;
      }
      ++eventClients_;
      start = firstSeq_ + events_.size();
    }
    // Held in shared_ptrs so the copyable provider lambda keeps this client's position and
    // first-chunk flag across its calls.
    auto cursor = std::make_shared<uint64_t>(start);
    auto first = std::make_shared<bool>(true);
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, cursor, first](size_t, httplib::DataSink& sink) {
          std::string out;
          if (*first) {
            // Every (re)connect starts with the whole picture.
            *first = false;
            // retry: 2000 tells EventSource to reconnect after 2 s.
            out = "retry: 2000\nevent: snapshot\ndata: " + TagsJson() + "\n\n";
          } else {
            std::unique_lock<std::mutex> lock(eventsMutex_);
            // Waits up to 15 s for a new event or a stop; when nothing new arrived, a comment line
            // is sent instead, so an idle stream still carries data.
            eventsCv_.wait_for(lock, std::chrono::seconds(15),
                               [&] { return stopping_ || *cursor < firstSeq_ + events_.size(); });
            if (stopping_) return false;
            if (*cursor < firstSeq_) {
              // A whole ring behind: this page cannot keep up; it reconnects
              // (EventSource does) and starts from a new snapshot.
              droppedClients_++;
              return false;
            }
            // Copies from the cursor onward, checking before each append whether 256 KiB has been
            // reached, so a page far behind is served over several chunks.
            for (; *cursor < firstSeq_ + events_.size() && out.size() < (256u << 10); ++*cursor)
              out += events_[*cursor - firstSeq_];
            if (out.empty()) out = ": keep-alive\n\n";
          }
          // A failed write returns false and ends this client's stream.
          return sink.write(out.data(), out.size());
        },
        [this](bool) {
          std::lock_guard<std::mutex> lock(eventsMutex_);
          --eventClients_;
        });
  });
  // Checks run in order: writes enabled (403), the confirmation header (400), an object with
  // string controller and tag and a value (400), a known tag (404), a value the tag accepts (400
  // with code rejected); only then does the cache write.
  s.Post("/api/write", [this](const httplib::Request& req, httplib::Response& res) {
    auto answer = [&](int status, bool ok, const std::string& error, const std::string& code = "") {
      Json j = {{"ok", ok}};
      if (!ok) j["error"] = error;
      if (!code.empty()) j["code"] = code;
      res.status = status;
      res.set_content(JsonText(j), "application/json");
    };
    if (!settings_.writes)
      return answer(403, false,
                    "writes from the web page are off (set writes = true in [web] to allow them)");
    // A page of ours sends this header after its confirmation step; a plain
    // form posted from another site cannot.
    if (req.get_header_value("X-Qelgate-Confirm") != "write")
      return answer(400, false,
                    "a write needs the header X-Qelgate-Confirm: write (the page's confirmation)");
    // Parsed without exceptions: malformed text gives a discarded value, which fails is_object.
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("controller") || !body.contains("tag") ||
        !body.contains("value") || !body["controller"].is_string() || !body["tag"].is_string())
      return answer(400, false, "the body must be {\"controller\": ..., \"tag\": ..., \"value\": ...}");
    const auto id = cache_.Find(body["controller"].get<std::string>(), body["tag"].get<std::string>());
    if (!id) return answer(404, false, "no such tag");
    const TagInfo& tag = cache_.tag(*id);
    Value value;
    // The value goes back to JSON text for ParseWritePayload; a nonempty reason means the value is
    // rejected.
    if (std::string why = ParseWritePayload(body["value"].dump(), tag, value); !why.empty())
      return answer(400, false, why, WriteCodeName(WriteResult::Code::kRejected));
    // The wait comes from the tag's line; a line index beyond writeWait_ waits 10 s.
    const Millis wait = tag.lineIndex < writeWait_.size() ? writeWait_[tag.lineIndex] : Millis(10000);
    const WriteResult result = cache_.Write(*id, value, wait);
    Log("web: write " + tag.controller + "/" + tag.name + " = " + ValueText(value) + ": " +
        WriteCodeName(result.code) + (result.error.empty() ? "" : " (" + result.error + ")"));
    if (result.ok()) return answer(200, true, "");
    // A rejected write answers 400; every other failed code answers 502.
    answer(result.code == WriteResult::Code::kRejected ? 400 : 502, false, result.error,
           WriteCodeName(result.code));
  });
}

// Creates and configures the server, registers routes and binds; only after a successful bind does
// it subscribe to tags and start the threads, so a failed Start leaves server_ empty and Stop
// returns at once.
bool WebFace::Start(std::string& error) {
  server_ = std::make_unique<httplib::Server>();
  // Pages on the live stream each hold a worker; the rest serve requests.
  const size_t workers = static_cast<size_t>(settings_.maxEventClients) + 8;
  server_->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(5, 0);  // a page that takes no data for 5 s is dropped
  server_->set_keep_alive_timeout(5);
  // Request bodies longer than 64 KiB are refused.
  server_->set_payload_max_length(64 << 10);
  // Accepted sockets inherit the listener's send buffer. Kept small (the
  // kernel would grow it to megabytes) so a page that stops reading fills
  // it within seconds; its next write then times out and it is dropped.
  server_->set_socket_options([](int sock) {
    httplib::default_socket_options(sock);
    const int size = 16 << 10;
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  });
  Routes();
  if (!server_->bind_to_port(settings_.host, settings_.port)) {
    error = "cannot listen on " + settings_.host + ":" + std::to_string(settings_.port) +
            " (in use, or not an address of this machine)";
    server_.reset();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(eventsMutex_);
    // Cleared so that a Start after Stop admits stream clients and runs the ticker again.
    stopping_ = false;
  }
  listener_ = cache_.SubscribeTags([this](const TagInfo& tag, const TagState& state) { OnTag(tag, state); });
  serverThread_ = std::thread([this] { server_->listen_after_bind(); });
  tickerThread_ = std::thread([this] { Ticker(); });
  Log("web: page on http://" + settings_.host + ":" + std::to_string(settings_.port) + "/ (writes " +
      (settings_.writes ? "on" : "off") + ")");
  return true;
}

// Publishes stats on a fixed one-second schedule; if the ticker falls more than a tick behind, it
// restarts one second from now instead of firing a burst.
void WebFace::Ticker() {
  std::unique_lock<std::mutex> lock(eventsMutex_);
  auto next = Clock::now() + std::chrono::seconds(1);
  while (!stopping_) {
    // The condition is notified by every event: wait out the whole second.
    if (eventsCv_.wait_until(lock, next, [this] { return stopping_; })) break;
    next += std::chrono::seconds(1);
    if (next < Clock::now()) next = Clock::now() + std::chrono::seconds(1);
    // Unlocked around StatsJson and Publish because Publish takes eventsMutex_ itself.
    lock.unlock();
    Publish("stats", StatsJson());
    lock.lock();
  }
}

// Returns early once server_ is gone, so a second call does nothing. The order matters:
// unsubscribe so OnTag stops publishing, set stopping_ and wake all waiters so stream providers
// return false and the ticker exits, then stop the server and join both threads before freeing it.
void WebFace::Stop() {
  if (!server_) return;
  cache_.Unsubscribe(listener_);
  {
    std::lock_guard<std::mutex> lock(eventsMutex_);
    stopping_ = true;
    eventsCv_.notify_all();
  }
  server_->stop();
  if (serverThread_.joinable()) serverThread_.join();
  if (tickerThread_.joinable()) tickerThread_.join();
  server_.reset();
}

}  // namespace qelgate
