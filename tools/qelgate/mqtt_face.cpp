/*
 * Connects the value cache to an MQTT broker through libmosquitto. Start sets up the client (will,
 * login, TLS, callbacks), subscribes to cache updates and starts StatusLoop, which makes the first
 * connection and then publishes controller statuses every statusEvery; after that, libmosquitto's
 * network thread reconnects by itself. On each connect, OnConnect subscribes to the set topics,
 * marks the face connected and republishes every value. Set messages become a checked cache write
 * whose result is published back. Stop must join the status thread and drop the cache
 * subscriptions before it disconnects and destroys the client.
 */
#include "mqtt_face.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "log.h"
#include "tag_json.h"

namespace qelgate {
namespace {

// Makes mosquitto_lib_init run once per process, however many faces start.
std::once_flag gLibInit;

std::string ErrorText(int rc) { return mosquitto_strerror(rc); }

// Whether a TCP connection to host:port is accepted within `timeout`.
bool PortAnswers(const std::string& host, int port, Millis timeout) {
  // The family is left unspecified, so every resolved address (IPv4 or IPv6) is tried in resolver
  // order until one connects.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
    // Non-blocking, so connect returns EINPROGRESS and the wait is bounded by poll instead of the
    // system's TCP time-out.
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      // Writable means the connect finished; SO_ERROR then tells success from refusal. The timeout
      // applies to each address, so two addresses can take up to 2 × 2000 ms.
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      ok = poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
           getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    // The probe socket is only a test; libmosquitto opens its own connection afterwards.
    close(fd);
  }
  freeaddrinfo(found);
  return ok;
}

}  // namespace

MqttFace::MqttFace(const MqttConfig& config, ValueCache& cache) : config_(config), cache_(cache) {}

MqttFace::~MqttFace() { Stop(); }

bool MqttFace::Start(std::string& error) {
  std::call_once(gLibInit, [] { mosquitto_lib_init(); });
  // The clean session is set, and `this` is the user data handed back as `self` to the static
  // callbacks.
  mosq_ = mosquitto_new(config_.clientId.c_str(), true, this);
  if (mosq_ == nullptr) {
    error = "cannot create the MQTT client";
    return false;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                       config_.protocol == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  const std::string statusTopic = config_.prefix + "/status";
  // The will is the 7-byte "offline", retained, so the broker publishes it if the connection drops
  // without a clean disconnect.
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
  // Reconnect delay starts at 1 s and doubles up to 30 s.
  mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
  mosquitto_connect_v5_callback_set(mosq_, &MqttFace::OnConnect);
  mosquitto_disconnect_v5_callback_set(mosq_, &MqttFace::OnDisconnect);
  mosquitto_message_v5_callback_set(mosq_, &MqttFace::OnMessage);

  // Updates that arrive while disconnected are dropped; the RepublishAll on the next connect
  // catches up.
  tagSubscription_ = cache_.SubscribeTags([this](const TagInfo& tag, const TagState& state) {
    if (connected_) PublishTag(tag, state);
  });
  controllerSubscription_ = cache_.SubscribeControllers([this](const ControllerStatus& status) {
    if (connected_) PublishController(status);
  });

  Log("MQTT: connecting to " + config_.host + ":" + std::to_string(config_.port) + " as " + config_.clientId +
      " (MQTT " + (config_.protocol == 5 ? "5" : "3.1.1") + "), prefix " + config_.prefix);
  // The first connection is made by StatusLoop (retried with a growing
  // delay while the broker is away); libmosquitto's own thread takes over
  // from there and reconnects by itself.
  statusThread_ = std::thread([this] { StatusLoop(); });
  return true;
}

bool MqttFace::ConnectFirst() {
  // A quick TCP probe first: libmosquitto's connect blocks for as long as
  // the system's TCP time-out when the broker's host does not answer, and a
  // stop must not wait for that.
  if (!PortAnswers(config_.host, config_.port, Millis(2000))) return false;
  // Only immediate errors show here; the MQTT handshake itself runs on the network thread started
  // next.
  int rc = mosquitto_connect_async(mosq_, config_.host.c_str(), config_.port, config_.keepalive);
  if (rc != MOSQ_ERR_SUCCESS) return false;
  rc = mosquitto_loop_start(mosq_);
  if (rc != MOSQ_ERR_SUCCESS) {
    Log("MQTT: cannot start the network thread: " + ErrorText(rc));
    return false;
  }
  // From here on the network thread owns reconnection, and StatusLoop stops calling ConnectFirst.
  loopRunning_ = true;
  return true;
}

void MqttFace::Stop() {
  // A null client means it was never created or is already stopped, so a second Stop or the
  // destructor does nothing.
  if (mosq_ == nullptr) return;
  {
    std::lock_guard lock(statusMutex_);
    // Set under statusMutex_ so StatusLoop cannot miss the wake between checking stopping_ and
    // waiting.
    stopping_ = true;
  }
  statusWake_.notify_all();
  // Joined first, so no ConnectFirst or PublishController runs while the client is torn down.
  if (statusThread_.joinable()) statusThread_.join();
  // Dropped before the disconnect so cache callbacks stop publishing on a client about to be
  // destroyed.
  cache_.Unsubscribe(tagSubscription_);
  cache_.Unsubscribe(controllerSubscription_);
  if (loopRunning_) {
    if (connected_) {
      // A clean disconnect does not fire the will, so "offline" is published here. The wait that
      // follows is at most 20 × 10 ms = 200 ms.
      Publish(config_.prefix + "/status", "offline", true);
      // Give the message its way out before the disconnect (bounded).
      for (int i = 0; i < 20 && mosquitto_want_write(mosq_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read before disconnecting, because OnDisconnect clears connected_.
    const bool wasConnected = connected_;
    mosquitto_disconnect(mosq_);
    // While reconnecting, the network thread may sit in a blocking connect:
    // it is cancelled rather than waited for.
    mosquitto_loop_stop(mosq_, !wasConnected);
    Log("MQTT: disconnected");
  }
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
}

void MqttFace::OnConnect(struct mosquitto*, void* self, int rc, int, const mqtt5__property*) {
  auto* face = static_cast<MqttFace*>(self);
  // A non-zero rc is a CONNACK refusal; the face stays unconnected and libmosquitto retries.
  if (rc != 0) {
    Log("MQTT: the broker refused the connection: " + std::string(mosquitto_connack_string(rc)));
    return;
  }
  Log("MQTT: connected to " + face->config_.host + ":" + std::to_string(face->config_.port));
  // Matches exactly two levels between the prefix and "set", e.g. prefix "p" takes "p/c1/t1/set".
  const std::string sets = face->config_.prefix + "/+/+/set";
  mosquitto_subscribe(face->mosq_, nullptr, sets.c_str(), face->config_.qos);
  // Set before RepublishAll, so live updates during the republish are also sent; publishMutex_
  // keeps the two in order.
  face->connected_ = true;
  // Cleared so the next outage is logged again.
  face->outageTold_ = false;
  face->Publish(face->config_.prefix + "/status", "online", true);
  face->RepublishAll();
}

void MqttFace::OnDisconnect(struct mosquitto*, void* self, int rc, const mqtt5__property*) {
  auto* face = static_cast<MqttFace*>(self);
  // Reads whether this disconnect ended a live connection and clears the flag in one step.
  const bool was = face->connected_.exchange(false);
  // Said once an outage: also when no connection came about at all (a TLS
  // handshake that failed, a broker that closed before answering).
  if (rc == 0 || face->outageTold_.exchange(true)) return;
  if (was)
    Log("MQTT: connection to the broker lost (" + ErrorText(rc) + "); reconnecting");
  else
    Log("MQTT: the broker closed the connection before it was made (" + ErrorText(rc) +
        "; with mqtts, check ca_file and the broker's certificate); retrying");
}

void MqttFace::OnMessage(struct mosquitto*, void* self, const mosquitto_message* message,
                         const mqtt5__property* props) {
  auto* face = static_cast<MqttFace*>(self);
  // The payload is not null-terminated, so it is built from its length.
  std::string payload(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
  face->HandleSet(message->topic, payload, message->retain, props);
}

void MqttFace::HandleSet(const std::string& topic, const std::string& payload, bool retained,
                         const mqtt5__property* props) {
  // PREFIX/CONTROLLER/TAG/set
  const std::string& prefix = config_.prefix;
  // Traced: prefix "p", topic "p/c1/t1/set" gives rest "c1/t1/set", slash 2, end 5, controller
  // "c1", tag "t1".
  std::string rest = topic.substr(prefix.size() + 1);
  const size_t slash = rest.find('/');
  const size_t end = rest.rfind("/set");
  std::string controller = rest.substr(0, slash);
  // The tag name is empty when the shape is unexpected; Find then fails and the write is refused.
  std::string tagName =
      slash != std::string::npos && end > slash ? rest.substr(slash + 1, end - slash - 1) : "";

  // Where the result goes: the request's response topic (MQTT 5), else
  // TOPIC/result; the correlation data travels back unchanged.
  std::string resultTopic = topic + "/result";
  mosquitto_property* resultProps = nullptr;
  if (props != nullptr) {
    char* response = nullptr;
    // The read functions hand back allocated copies, which are freed here.
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false) && response) {
      resultTopic = response;
      free(response);
    }
    void* correlation = nullptr;
    uint16_t length = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation, &length, false) &&
        correlation) {
      // The copy in resultProps belongs to the answer lambda, which frees it after publishing.
      mosquitto_property_add_binary(&resultProps, MQTT_PROP_CORRELATION_DATA, correlation, length);
      free(correlation);
    }
  }
  // Captures by value because the cache may call it later, when the write completes. The captured
  // pointer is const, so it is copied to p to be freed.
  auto answer = [this, resultTopic, resultProps,
                 who = controller + "/" + tagName](const WriteResult& result) {
    nlohmann::json j;
    j["ok"] = result.ok();
    if (!result.ok()) j["error"] = result.error;
    Publish(resultTopic, JsonText(j), false, resultProps);
    mosquitto_property* p = resultProps;
    mosquitto_property_free_all(&p);
  };
  // Captures by reference, which holds only because it is called before HandleSet returns.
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
  // Each check returns a reason text; an empty text means accepted. Parsing follows the tag's
  // type, and the check yields the value actually written.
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
  // Not retried. A retained value missed this way is sent again by RepublishAll on the next
  // connect.
  if (rc != MOSQ_ERR_SUCCESS) Detail("MQTT: publish " + topic + " not sent: " + ErrorText(rc));
}

void MqttFace::PublishTag(const TagInfo& tag, const TagState& state) {
  std::lock_guard lock(publishMutex_);
  // Retained, so a new subscriber gets the last value at once.
  Publish(config_.prefix + "/" + tag.controller + "/" + tag.name, JsonText(TagStateJson(state)), true);
}

void MqttFace::PublishController(const ControllerStatus& status) {
  // Falls back to a default LineStats when no line has that name; when several match, the last one
  // wins.
  const auto lines = cache_.Lines();
  LineStats line;
  for (const auto& l : lines)
    if (l.name == status.line) line = l;
  std::lock_guard lock(publishMutex_);
  Publish(config_.prefix + "/" + status.name + "/status", JsonText(ControllerJson(status, line)), true);
}

void MqttFace::RepublishAll() {
  {
    std::lock_guard lock(publishMutex_);
    const auto states = cache_.Snapshot();
    for (const auto& tag : cache_.tags()) {
      // The snapshot is indexed by tag id.
      const TagState& state = states[tag.id];
      if (state.readTime == SysTime{}) continue;  // never read yet: nothing to say
      Publish(config_.prefix + "/" + tag.controller + "/" + tag.name, JsonText(TagStateJson(state)), true);
    }
  }
  // Done after the lock is released: PublishController takes publishMutex_ itself, and std::mutex
  // is not recursive.
  for (const auto& status : cache_.Controllers()) PublishController(status);
}

void MqttFace::StatusLoop() {
  // Held except while connecting or publishing, so Stop's notify is never missed.
  std::unique_lock lock(statusMutex_);
  // Retry delays run 1, 2, 4, 8, 16, 30, 30 s.
  Millis retry(1000);
  // Never reset, so only the first failure of a run is logged.
  bool told = false;
  while (!stopping_) {
    if (!loopRunning_) {
      lock.unlock();
      // Unlocked because the probe may take 2 s per address, and Stop must be able to set
      // stopping_ meanwhile.
      const bool ok = ConnectFirst();
      lock.lock();
      if (!ok) {
        if (!told)
          Log("MQTT: broker " + config_.host + ":" + std::to_string(config_.port) +
              " not reachable; retrying with a growing delay (up to 30 s)");
        told = true;
        statusWake_.wait_for(lock, retry, [&] { return stopping_; });
        retry = std::min(retry * 2, Millis(30000));
        continue;
      }
    }
    // True means stopping_ was set; a plain time-out leads on to a status round.
    if (statusWake_.wait_for(lock, config_.statusEvery, [&] { return stopping_; })) break;
    lock.unlock();
    // Skipped while the network thread is reconnecting.
    if (connected_)
      for (const auto& status : cache_.Controllers()) PublishController(status);
    lock.lock();
  }
}

}  // namespace qelgate
