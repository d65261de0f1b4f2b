// The web face: one live page (embedded in the program), a JSON snapshot,
// a server-sent event stream, Prometheus metrics, and writes from the page
// when [web] writes = true.
//
// Bounds: the event stream is one shared ring of recent events, each page
// following it with its own cursor; a page that falls a whole ring behind
// (a slow client) is dropped, and at most max_clients pages follow at once.
// Each tag keeps a bounded trend (history window, at most kHistoryPoints).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "face.h"
#include "value_cache.h"
#include "web_config.h"

namespace httplib {
class Server;
}

namespace qelgate {

class WebFace : public Face {
 public:
  static constexpr size_t kHistoryPoints = 600;   // per tag
  static constexpr size_t kEventRing = 4096;      // events a page may lag behind
  static constexpr size_t kSnapshotPoints = 150;  // trend points per tag in a snapshot

  WebFace(const WebSettings& settings, const std::string& gatewayName, ValueCache& cache,
          std::vector<Millis> writeWait);
  ~WebFace() override;
  const char* name() const override { return "web"; }
  bool Start(std::string& error) override;
  void Stop() override;

  // For tests: the text /metrics and /api/tags answer.
  std::string Metrics() const;
  std::string TagsJson() const;

 private:
  struct Point {
    int64_t ms;  // Unix time
    double value;
  };
  void OnTag(const TagInfo& tag, const TagState& state);
  void Publish(const std::string& event, const std::string& data);
  void Ticker();
  std::string StatsJson() const;
  void Routes();

  WebSettings settings_;
  std::string name_;
  ValueCache& cache_;
  std::vector<Millis> writeWait_;
  std::unique_ptr<httplib::Server> server_;
  std::thread serverThread_, tickerThread_;
  int listener_ = 0;

  mutable std::mutex historyMutex_;
  std::vector<std::deque<Point>> history_;

  // The event ring: events_[i] has sequence firstSeq_ + i.
  std::mutex eventsMutex_;
  std::condition_variable eventsCv_;
  std::deque<std::string> events_;
  uint64_t firstSeq_ = 0;
  int eventClients_ = 0;
  bool stopping_ = false;
  std::atomic<uint64_t> droppedClients_{0};
};

}  // namespace qelgate
