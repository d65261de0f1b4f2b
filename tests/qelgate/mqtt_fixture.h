// What the gateway tests run against: a real mosquitto broker on a free
// loopback port (its own config file), an MQTT client that records every
// message, and qelgate itself as a separate process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;

namespace qelgate::test {

using namespace std::chrono_literals;

// A loopback port nobody listens on right now.
int FreePort();

// mosquitto started with its own configuration, stopped by its process id.
class Broker {
 public:
  explicit Broker(const std::string& folder);
  ~Broker();
  bool Start();  // on port() (chosen once); waits until it accepts connections
  void Stop();   // SIGTERM, bounded wait, then SIGKILL
  int port() const { return port_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string folder_;
  int port_;
  pid_t pid_ = -1;
};

struct Message {
  std::string topic;
  std::string payload;
  bool retained = false;
  std::string correlation;  // MQTT 5 correlation data, if any
  std::chrono::steady_clock::time_point at;
};

// A libmosquitto client (MQTT 5) that keeps every message it receives.
class Client {
 public:
  Client(int port, const std::string& subscription);
  ~Client();
  bool connected() const;
  // Waits for a message on `topic` received at or after `since` for which
  // `accept` holds; the newest such message.
  std::optional<Message> WaitFor(const std::string& topic, const std::function<bool(const Message&)>& accept,
                                 std::chrono::milliseconds timeout,
                                 std::chrono::steady_clock::time_point since = {});
  // The tag payload's JSON (value, quality, ts) once `accept` holds for it.
  std::optional<nlohmann::json> WaitJson(const std::string& topic,
                                         const std::function<bool(const nlohmann::json&)>& accept,
                                         std::chrono::milliseconds timeout);
  void Publish(const std::string& topic, const std::string& payload, bool retain = false,
               const std::string& responseTopic = "", const std::string& correlation = "");
  std::vector<Message> Messages() const;

  struct State;

 private:
  struct mosquitto* mosq_ = nullptr;
  std::unique_ptr<State> state_;
};

// qelgate run as a program with a configuration file; stderr kept in a file.
class GatewayProcess {
 public:
  GatewayProcess(const std::string& folder, const std::string& name);
  ~GatewayProcess();
  bool Start(const std::string& configText, const std::vector<std::string>& extraArgs = {});
  // SIGTERM; the exit code (or -1 when it did not end within `bound`) and the
  // time it took.
  int Stop(std::chrono::milliseconds bound, std::chrono::milliseconds* took = nullptr);
  std::string Log() const;
  std::string configPath() const { return configPath_; }

 private:
  std::string folder_, name_, configPath_, logPath_;
  pid_t pid_ = -1;
};

// Runs qelgate to its end (for --check and bad configurations).
struct RunResult {
  int exitCode = -1;
  std::string out, err;
};
RunResult RunQelgate(const std::vector<std::string>& args, const std::string& folder);

}  // namespace qelgate::test
