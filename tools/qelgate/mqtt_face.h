// The MQTT face (libmosquitto, MQTT 5 or 3.1.1):
//   PREFIX/CONTROLLER/TAG             {"value":..,"quality":..,"ts":..}, retained, on change
//   PREFIX/CONTROLLER/TAG/set         a write: a JSON value, {"value":..}, or a bare number or text
//   PREFIX/CONTROLLER/TAG/set/result  {"ok":true} or {"ok":false,"error":".."}; with MQTT 5 the
//                                     request's response topic and correlation data are used
//   PREFIX/status                     "online" retained; "offline" as the will and on a clean stop
//   PREFIX/CONTROLLER/status          the controller's state and counters (JSON), retained
// The network runs on libmosquitto's own thread, which reconnects with a
// growing delay; every tag and status is published again on each connect.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config.h"
#include "face.h"
#include "value_cache.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace qelgate {

class MqttFace : public Face {
 public:
  MqttFace(const MqttConfig& config, ValueCache& cache);
  ~MqttFace() override;
  // Starts connecting (in the background); false only when the client
  // cannot be set up at all.
  bool Start(std::string& error) override;
  // Publishes "offline", disconnects and ends the network thread.
  void Stop() override;
  const char* name() const override { return "MQTT"; }
  bool connected() const { return connected_; }

 private:
  static void OnConnect(struct mosquitto*, void* self, int rc, int flags, const mqtt5__property* props);
  static void OnDisconnect(struct mosquitto*, void* self, int rc, const mqtt5__property* props);
  static void OnMessage(struct mosquitto*, void* self, const mosquitto_message* message,
                        const mqtt5__property* props);
  void HandleSet(const std::string& topic, const std::string& payload, bool retained,
                 const mqtt5__property* props);
  void PublishTag(const TagInfo& tag, const TagState& state);
  void PublishController(const ControllerStatus& status);
  void RepublishAll();
  void Publish(const std::string& topic, const std::string& payload, bool retain,
               const mqtt5__property* props = nullptr);
  void StatusLoop();
  bool ConnectFirst();

  MqttConfig config_;
  ValueCache& cache_;
  struct mosquitto* mosq_ = nullptr;
  std::atomic<bool> connected_{false};
  std::atomic<bool> outageTold_{false};  // the current outage was logged
  std::mutex publishMutex_;              // keeps a republish and live updates in order
  int tagSubscription_ = 0;
  int controllerSubscription_ = 0;
  std::thread statusThread_;
  std::mutex statusMutex_;
  std::condition_variable statusWake_;
  bool stopping_ = false;
  std::atomic<bool> loopRunning_{false};
};

}  // namespace qelgate
