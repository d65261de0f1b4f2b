/*
 * Runs the gateway tests against real processes: a mosquitto broker on a loopback port found by
 * binding port 0, an MQTT 5 libmosquitto client, and the qelgate binary itself. Broker,
 * GatewayProcess and RunQelgate all start their program through Spawn, which sends stdout and
 * stderr to files in the test folder, and stop it through WaitChild, which polls waitpid against a
 * deadline. Client shares one State with libmosquitto's network thread: the callbacks append to it
 * and flip its flag under its mutex and notify its condition variable, and WaitFor and WaitJson
 * sleep on that variable until a stored message matches.
 */
#include "mqtt_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace qelgate::test {

// Binding to port 0 makes the kernel choose an unused port, which getsockname then reports; the
// socket is closed before returning, so the port is only free at the moment of the call. Returns
// -1 when bind or getsockname fails.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

namespace {

// True once something listens on the loopback port, which is how Broker::Start learns that
// mosquitto is ready.
bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Waits (bounded) for a child to end; its exit code, or -1.
int WaitChild(pid_t pid, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // A child ended by a signal reports 128 plus the signal number, so one ended by SIGTERM (15)
    // gives 143; a negative result therefore only means a timeout or a waitpid failure.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  // In the child, stdin is read from /dev/null and stdout and stderr go to the given files,
  // truncated first. Exit code 127 means execv failed, and WaitChild reports it like any other
  // exit.
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Broker::Broker(const std::string& folder) : folder_(folder), port_(FreePort()) {}
Broker::~Broker() { Stop(); }

bool Broker::Start() {
  const std::string config = folder_ + "/mosquitto.conf";
  std::ofstream(config) << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
  pid_ = Spawn({"/usr/sbin/mosquitto", "-c", config}, folder_ + "/mosquitto.out", folder_ + "/mosquitto.err");
  // Up to 500 tries 10 ms apart, so mosquitto gets about five seconds to accept a connection.
  for (int i = 0; i < 500; ++i) {
    if (Accepts(port_)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void Broker::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // SIGKILL follows only if the broker is still running after five seconds of SIGTERM. Resetting
  // pid_ afterwards makes a second Stop, including the one in the destructor, do nothing.
  if (WaitChild(pid_, 5s) < 0) {
    kill(pid_, SIGKILL);
    WaitChild(pid_, 5s);
  }
  pid_ = -1;
}

// Shared between the test thread and libmosquitto's network thread, so every field is read and
// written under mutex; its address is the userdata handed to each callback.
struct Client::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Message> messages;
  bool connected = false;
  std::string subscription;
};

Client::Client(int port, const std::string& subscription) : state_(std::make_unique<State>()) {
  mosquitto_lib_init();
  state_->subscription = subscription;
  // Passing state_.get() as userdata means the captureless callbacks below reach State through obj
  // and need no pointer to the Client.
  mosq_ = mosquitto_new(nullptr, true, state_.get());
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_v5_callback_set(
      mosq_, [](struct mosquitto* m, void* obj, int rc, int, const mosquitto_property*) {
        auto* s = static_cast<State*>(obj);
        if (rc != 0) return;
        // The subscription is sent from the connect callback, so it is sent again on every
        // successful connect.
        mosquitto_subscribe(m, nullptr, s->subscription.c_str(), 1);
      });
  mosquitto_subscribe_v5_callback_set(
      mosq_, [](struct mosquitto*, void* obj, int, int, const int*, const mosquitto_property*) {
        auto* s = static_cast<State*>(obj);
        std::lock_guard lock(s->mutex);
        // connected turns true only when the subscription is acknowledged, not when the connection
        // opens, so a client that reports connected is already receiving messages on its topic.
        s->connected = true;
        s->changed.notify_all();
      });
  mosquitto_disconnect_v5_callback_set(mosq_,
                                       [](struct mosquitto*, void* obj, int, const mosquitto_property*) {
                                         auto* s = static_cast<State*>(obj);
                                         std::lock_guard lock(s->mutex);
                                         s->connected = false;
                                       });
  mosquitto_message_v5_callback_set(mosq_, [](struct mosquitto*, void* obj, const mosquitto_message* m,
                                              const mosquitto_property* props) {
    auto* s = static_cast<State*>(obj);
    Message message;
    message.topic = m->topic;
    // payloadlen is passed as the length, so binary payloads and embedded zero bytes are kept
    // exactly.
    message.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
    message.retained = m->retain;
    message.at = std::chrono::steady_clock::now();
    void* data = nullptr;
    uint16_t length = 0;
    // Correlation data is stored only when the message carries that MQTT 5 property; the copy read
    // by libmosquitto is freed after it has been assigned into the Message.
    if (props && mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false) &&
        data) {
      message.correlation.assign(static_cast<const char*>(data), length);
      free(data);
    }
    std::lock_guard lock(s->mutex);
    s->messages.push_back(std::move(message));
    s->changed.notify_all();
  });
  // mosquitto_loop_start runs the network loop and every callback above on its own thread. The
  // constructor then waits up to five seconds for the subscription acknowledgement but does not
  // fail when it times out, so callers check connected().
  mosquitto_connect(mosq_, "127.0.0.1", port, 30);
  mosquitto_loop_start(mosq_);
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, 5s, [&] { return state_->connected; });
}

Client::~Client() {
  // Disconnecting first lets the loop thread finish, and loop_stop waits for it without forcing
  // it, so no callback can touch State once the client is destroyed.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

bool Client::connected() const {
  std::lock_guard lock(state_->mutex);
  return state_->connected;
}

std::optional<Message> Client::WaitFor(const std::string& topic,
                                       const std::function<bool(const Message&)>& accept,
                                       std::chrono::milliseconds timeout,
                                       std::chrono::steady_clock::time_point since) {
  std::unique_lock lock(state_->mutex);
  std::optional<Message> found;
  // The predicate is run once before waiting and again after each notify, so a match that is
  // already stored returns at once. The scan starts from the end, which makes the newest matching
  // message win. The default since is the clock's epoch, so every stored message passes that test.
  state_->changed.wait_for(lock, timeout, [&] {
    for (auto it = state_->messages.rbegin(); it != state_->messages.rend(); ++it)
      if (it->topic == topic && it->at >= since && accept(*it)) {
        found = *it;
        return true;
      }
    return false;
  });
  return found;
}

std::optional<nlohmann::json> Client::WaitJson(const std::string& topic,
                                               const std::function<bool(const nlohmann::json&)>& accept,
                                               std::chrono::milliseconds timeout) {
  auto m = WaitFor(
      topic,
      [&](const Message& m) {
        // Parsing without exceptions turns a payload that is not JSON into a discarded value,
        // which is simply refused. The second parse below therefore only ever sees a payload that
        // parsed here.
        auto j = nlohmann::json::parse(m.payload, nullptr, false);
        return !j.is_discarded() && accept(j);
      },
      timeout);
  if (!m) return std::nullopt;
  return nlohmann::json::parse(m->payload);
}

void Client::Publish(const std::string& topic, const std::string& payload, bool retain,
                     const std::string& responseTopic, const std::string& correlation) {
  mosquitto_property* props = nullptr;
  if (!responseTopic.empty())
    mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
  if (!correlation.empty())
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                  static_cast<uint16_t>(correlation.size()));
  // Sent with QoS 1. The response topic and correlation data are attached only when they are not
  // empty, and the property list is freed once the publish call has returned.
  mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                       retain, props);
  mosquitto_property_free_all(&props);
}

std::vector<Message> Client::Messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}

GatewayProcess::GatewayProcess(const std::string& folder, const std::string& name)
    : folder_(folder),
      name_(name),
      configPath_(folder + "/" + name + ".toml"),
      logPath_(folder + "/" + name + ".log") {}

GatewayProcess::~GatewayProcess() {
  // Stops a gateway that is still running, giving it ten seconds to end.
  if (pid_ > 0) Stop(10s);
}

bool GatewayProcess::Start(const std::string& configText, const std::vector<std::string>& extraArgs) {
  std::ofstream(configPath_) << configText;
  // Extra arguments come after --config, and the process's stderr is written to the file that
  // Log() reads.
  std::vector<std::string> args{std::string(QEL_BIN_DIR) + "/qelgate", "--config", configPath_};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  pid_ = Spawn(args, folder_ + "/" + name_ + ".out", logPath_);
  return pid_ > 0;
}

int GatewayProcess::Stop(std::chrono::milliseconds bound, std::chrono::milliseconds* took) {
  if (pid_ <= 0) return -1;
  const auto start = std::chrono::steady_clock::now();
  kill(pid_, SIGTERM);
  int code = WaitChild(pid_, bound);
  // took measures only the time until the gateway ended or the bound ran out, never the forced
  // kill. A gateway that needed SIGKILL still returns -1.
  if (took)
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (code < 0) {
    kill(pid_, SIGKILL);
    WaitChild(pid_, 5s);
  }
  pid_ = -1;
  return code;
}

std::string GatewayProcess::Log() const { return ReadFile(logPath_); }

RunResult RunQelgate(const std::vector<std::string>& args, const std::string& folder) {
  std::vector<std::string> argv{std::string(QEL_BIN_DIR) + "/qelgate"};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = Spawn(argv, folder + "/run.out", folder + "/run.err");
  RunResult result;
  result.exitCode = WaitChild(pid, 30s);
  // A run that outlives 30 seconds is killed and reaped, and exitCode stays -1. Both files are
  // read only after the process has ended, so they hold all of its output.
  if (result.exitCode < 0) kill(pid, SIGKILL), WaitChild(pid, 5s);
  result.out = ReadFile(folder + "/run.out");
  result.err = ReadFile(folder + "/run.err");
  return result;
}

}  // namespace qelgate::test
