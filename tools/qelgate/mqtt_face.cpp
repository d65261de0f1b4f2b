#include "mqtt_face.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "log.h"
#include "tag_json.h"

namespace qelgate {
namespace {

std::once_flag gLibInit;

std::string ErrorText(int rc) { return mosquitto_strerror(rc); }

}  // namespace

MqttFace::MqttFace(const MqttConfig& config, ValueCache& cache) : config_(config), cache_(cache) {}

MqttFace::~MqttFace() { Stop(); }

bool MqttFace::Start(std::string& error) {
  std::call_once(gLibInit, [] { mosquitto_lib_init(); });
  mosq_ = mosquitto_new(config_.clientId.c_str(), true, this);
  if (mosq_ == nullptr) {
    error = "cannot create the MQTT client";
    return false;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                       config_.protocol == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  const std::string statusTopic = config_.prefix + "/status";
  int rc = mosquitto_will_set(mosq_, statusTopic.c_str(), 7, "offline", config_.qos, true);
  if (rc == MOSQ_ERR_SUCCESS && !config_.username.empty())
    rc = mosquitto_username_pw_set(mosq_, config_.username.c_str(),
                                   config_.password.empty() ? nullptr : config_.password.c_str());
  if (rc == MOSQ_ERR_SUCCESS && config_.tls)
    rc = mosquitto_tls_set(mosq_, config_.caFile.empty() ? nullptr : config_.caFile.c_str(),
                           config_.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    error = "cannot set up the MQTT client: " + ErrorText(rc);
    return false;
  }
  mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
  mosquitto_connect_v5_callback_set(mosq_, &MqttFace::OnConnect);
  mosquitto_disconnect_v5_callback_set(mosq_, &MqttFace::OnDisconnect);
  mosquitto_message_v5_callback_set(mosq_, &MqttFace::OnMessage);

  tagSubscription_ = cache_.SubscribeTags([this](const TagInfo& tag, const TagState& state) {
    if (connected_) PublishTag(tag, state);
  });
  controllerSubscription_ = cache_.SubscribeControllers([this](const ControllerStatus& status) {
    if (connected_) PublishController(status);
  });

  Log("MQTT: connecting to " + config_.host + ":" + std::to_string(config_.port) + " as " + config_.clientId +
      " (MQTT " + (config_.protocol == 5 ? "5" : "3.1.1") + "), prefix " + config_.prefix);
  rc = mosquitto_connect_async(mosq_, config_.host.c_str(), config_.port, config_.keepalive);
  if (rc != MOSQ_ERR_SUCCESS) Log("MQTT: broker not reachable yet (" + ErrorText(rc) + "); retrying");
  rc = mosquitto_loop_start(mosq_);
  if (rc != MOSQ_ERR_SUCCESS) {
    error = "cannot start the MQTT network thread: " + ErrorText(rc);
    return false;
  }
  started_ = true;
  statusThread_ = std::thread([this] { StatusLoop(); });
  return true;
}

void MqttFace::Stop() {
  if (mosq_ == nullptr) return;
  {
    std::lock_guard lock(statusMutex_);
    stopping_ = true;
  }
  statusWake_.notify_all();
  if (statusThread_.joinable()) statusThread_.join();
  cache_.Unsubscribe(tagSubscription_);
  cache_.Unsubscribe(controllerSubscription_);
  if (started_) {
    if (connected_) {
      Publish(config_.prefix + "/status", "offline", true);
      // Give the message its way out before the disconnect (bounded).
      for (int i = 0; i < 20 && mosquitto_want_write(mosq_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    Log("MQTT: disconnected");
  }
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
}

void MqttFace::OnConnect(struct mosquitto*, void* self, int rc, int, const mqtt5__property*) {
  auto* face = static_cast<MqttFace*>(self);
  if (rc != 0) {
    Log("MQTT: the broker refused the connection: " + std::string(mosquitto_connack_string(rc)));
    return;
  }
  Log("MQTT: connected to " + face->config_.host + ":" + std::to_string(face->config_.port));
  const std::string sets = face->config_.prefix + "/+/+/set";
  mosquitto_subscribe(face->mosq_, nullptr, sets.c_str(), face->config_.qos);
  face->connected_ = true;
  face->Publish(face->config_.prefix + "/status", "online", true);
  face->RepublishAll();
}

void MqttFace::OnDisconnect(struct mosquitto*, void* self, int rc, const mqtt5__property*) {
  auto* face = static_cast<MqttFace*>(self);
  const bool was = face->connected_.exchange(false);
  if (rc != 0 && was) Log("MQTT: connection to the broker lost (" + ErrorText(rc) + "); reconnecting");
}

void MqttFace::OnMessage(struct mosquitto*, void* self, const mosquitto_message* message,
                         const mqtt5__property* props) {
  auto* face = static_cast<MqttFace*>(self);
  std::string payload(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
  face->HandleSet(message->topic, payload, message->retain, props);
}

void MqttFace::HandleSet(const std::string& topic, const std::string& payload, bool retained,
                         const mqtt5__property* props) {
  // PREFIX/CONTROLLER/TAG/set
  const std::string& prefix = config_.prefix;
  std::string rest = topic.substr(prefix.size() + 1);
  const size_t slash = rest.find('/');
  const size_t end = rest.rfind("/set");
  std::string controller = rest.substr(0, slash);
  std::string tagName =
      slash != std::string::npos && end > slash ? rest.substr(slash + 1, end - slash - 1) : "";

  // Where the result goes: the request's response topic (MQTT 5), else
  // TOPIC/result; the correlation data travels back unchanged.
  std::string resultTopic = topic + "/result";
  mosquitto_property* resultProps = nullptr;
  if (props != nullptr) {
    char* response = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false) && response) {
      resultTopic = response;
      free(response);
    }
    void* correlation = nullptr;
    uint16_t length = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation, &length, false) &&
        correlation) {
      mosquitto_property_add_binary(&resultProps, MQTT_PROP_CORRELATION_DATA, correlation, length);
      free(correlation);
    }
  }
  auto answer = [this, resultTopic, resultProps,
                 who = controller + "/" + tagName](const WriteResult& result) {
    nlohmann::json j;
    j["ok"] = result.ok();
    if (!result.ok()) j["error"] = result.error;
    Publish(resultTopic, j.dump(), false, resultProps);
    mosquitto_property* p = resultProps;
    mosquitto_property_free_all(&p);
  };
  auto refuse = [&](const std::string& why) {
    Log("write " + controller + "/" + tagName + ": refused: " + why);
    answer({WriteResult::Code::kRejected, why});
  };

  const auto id = cache_.Find(controller, tagName);
  if (!id) return refuse("no tag " + tagName + " in controller " + controller);
  if (retained)
    return refuse(
        "a retained write request is not carried out (it would repeat on every connect); publish it "
        "without the retain flag");
  Value value;
  if (std::string why = ParseWritePayload(payload, cache_.tag(*id), value); !why.empty()) return refuse(why);
  Value checked;
  if (std::string why = CheckWriteValue(cache_.tag(*id), value, checked); !why.empty()) return refuse(why);
  cache_.WriteAsync(*id, checked, answer);
}

void MqttFace::Publish(const std::string& topic, const std::string& payload, bool retain,
                       const mqtt5__property* props) {
  const int rc =
      mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                           config_.qos, retain, config_.protocol == 5 ? props : nullptr);
  if (rc != MOSQ_ERR_SUCCESS) Detail("MQTT: publish " + topic + " not sent: " + ErrorText(rc));
}

void MqttFace::PublishTag(const TagInfo& tag, const TagState& state) {
  std::lock_guard lock(publishMutex_);
  Publish(config_.prefix + "/" + tag.controller + "/" + tag.name, TagStateJson(state).dump(), true);
}

void MqttFace::PublishController(const ControllerStatus& status) {
  const auto lines = cache_.Lines();
  LineStats line;
  for (const auto& l : lines)
    if (l.name == status.line) line = l;
  std::lock_guard lock(publishMutex_);
  Publish(config_.prefix + "/" + status.name + "/status", ControllerJson(status, line).dump(), true);
}

void MqttFace::RepublishAll() {
  {
    std::lock_guard lock(publishMutex_);
    const auto states = cache_.Snapshot();
    for (const auto& tag : cache_.tags()) {
      const TagState& state = states[tag.id];
      if (state.readTime == SysTime{}) continue;  // never read yet: nothing to say
      Publish(config_.prefix + "/" + tag.controller + "/" + tag.name, TagStateJson(state).dump(), true);
    }
  }
  for (const auto& status : cache_.Controllers()) PublishController(status);
}

void MqttFace::StatusLoop() {
  std::unique_lock lock(statusMutex_);
  while (!statusWake_.wait_for(lock, config_.statusEvery, [&] { return stopping_; })) {
    lock.unlock();
    if (connected_)
      for (const auto& status : cache_.Controllers()) PublishController(status);
    lock.lock();
  }
}

}  // namespace qelgate
