// qelgate's configuration: one TOML file, checked whole before anything is
// opened. Every error names FILE:LINE:COLUMN.
//
// Faces add their own sections and per-tag keys through ConfigExtension
// (the Modbus TCP face: a [modbus] section and `modbus = {...}` on tags),
// parsed in their own files; the loader refuses any key that neither it nor
// an extension claims.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tag_model.h"

namespace toml {
inline namespace v3 {
class node;
class table;
}  // namespace v3
}  // namespace toml

namespace qelgate {

struct SourcePlace {
  int line = 0;
  int column = 0;
};

struct TagConfig {
  std::string name;
  std::string address;
  Millis every{1000};
  double deadband = 0;
  bool writable = false;
  int length = 82;           // strings only
  SourcePlace place;         // the tag's table
  SourcePlace addressPlace;  // its address value
};

struct ControllerConfig {
  std::string name;
  int station = 1;
  std::vector<TagConfig> tags;
  SourcePlace place;
};

struct LineConfig {
  std::string name;
  std::string port;  // "ttyUSB0", "/dev/ttyS1", "pts/3", or "sim"
  uint16_t baud = 19200;
  uint16_t dataBits = 8;
  uint16_t stopBits = 0;  // 0 one, 1 one and a half, 2 two
  uint16_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  Millis timeout{1000};   // reply time-out, in 10 ms steps
  bool crc = false;
  int localStation = 0;
  int demoteAfter = 3;         // failed transactions in a row
  Millis demotedEvery{10000};  // poll interval of a demoted controller
  int connection = 1;          // names the driver's settings file (qelDA3NN.int); set from the line's order
  std::vector<ControllerConfig> controllers;
  SourcePlace place;
  SourcePlace portPlace;
};

struct MqttConfig {
  bool enabled = false;  // a [mqtt] section is present
  std::string url = "mqtt://127.0.0.1:1883";
  std::string host = "127.0.0.1";
  int port = 1883;
  bool tls = false;
  std::string caFile;
  std::string username;
  std::string password;
  std::string clientId;  // default "qelgate-NAME"
  std::string prefix;    // default "qel/NAME"
  int qos = 1;
  int protocol = 5;  // 5, or 4 for MQTT 3.1.1
  int keepalive = 30;
  Millis statusEvery{10000};  // controller status republished this often
};

struct GatewayConfig {
  std::string file;  // as given, for messages
  std::string name;
  std::string stateDir = "/var/lib/qelgate";
  std::string driver;  // "" = libzirizod3.so next to the program
  MqttConfig mqtt;
  std::vector<LineConfig> lines;
};

struct ConfigError {
  std::string file;
  SourcePlace place;
  std::string message;
  std::string Text() const;  // FILE:LINE:COLUMN: message
};

// Collects errors and reads typed values from toml++ nodes.
class ConfigReader {
 public:
  explicit ConfigReader(std::string file) : file_(std::move(file)) {}
  const std::string& file() const { return file_; }
  std::vector<ConfigError>& errors() { return errors_; }
  bool ok() const { return errors_.empty(); }

  void Error(SourcePlace place, std::string message);
  void Error(const toml::node& node, std::string message);
  static SourcePlace PlaceOf(const toml::node& node);

  // Typed reads of `key` in `table`; false (and an error, when the key is
  // there with a wrong type or value) when nothing was stored. A missing
  // optional key leaves `out` as it is and returns false without an error.
  bool String(const toml::table& table, std::string_view key, std::string& out, bool required = false);
  bool Integer(const toml::table& table, std::string_view key, int64_t low, int64_t high, int64_t& out,
               bool required = false);
  bool Number(const toml::table& table, std::string_view key, double low, double high, double& out);
  bool Bool(const toml::table& table, std::string_view key, bool& out);
  // "250ms", "1s", "1.5s", "2m", or a number of seconds.
  bool Duration(const toml::table& table, std::string_view key, Millis low, Millis high, Millis& out);
  // One of `choices`; its index in `index`.
  bool Choice(const toml::table& table, std::string_view key, const std::vector<std::string_view>& choices,
              size_t& index);
  // An error for each key of `table` not in `known`, naming `what`.
  void UnknownKeys(const toml::table& table, const std::vector<std::string_view>& known,
                   std::string_view what);

 private:
  std::string file_;
  std::vector<ConfigError> errors_;
};

// A face's part of the configuration. Implementations keep what they parse.
class ConfigExtension {
 public:
  virtual ~ConfigExtension() = default;
  // The top-level section this extension owns ("modbus"), or "" for none.
  virtual std::string_view section() const { return {}; }
  // Called with that section when the file has it.
  virtual void ParseSection(const toml::table& /*section*/, ConfigReader& /*reader*/) {}
  // Keys this extension takes in a tag's table ("modbus").
  virtual std::vector<std::string_view> tagKeys() const { return {}; }
  // Called for each such key found on a tag, with the tag as parsed so far
  // (its position in the file in `tag.place`).
  virtual void ParseTagKey(std::string_view /*key*/, const toml::node& /*value*/, const LineConfig& /*line*/,
                           const ControllerConfig& /*controller*/, const TagConfig& /*tag*/,
                           ConfigReader& /*reader*/) {}
  // Called once the whole file was read without errors (cross checks such
  // as overlapping registers).
  virtual void Finish(const GatewayConfig& /*config*/, ConfigReader& /*reader*/) {}
};

// Reads and checks the file (syntax, keys, types, values, duplicate names).
// Addresses are checked later, by the driver (ResolveTags). Returns false
// with the errors in `reader` when anything is wrong.
bool LoadConfigFile(const std::string& path, const std::vector<ConfigExtension*>& extensions,
                    GatewayConfig& config, ConfigReader& reader);
// The same from text (tests); `name` stands for the file in messages.
bool LoadConfigText(std::string_view text, const std::string& name,
                    const std::vector<ConfigExtension*>& extensions, GatewayConfig& config,
                    ConfigReader& reader);

// Parses "250ms", "2s", "1.5s", "1m", "100us" is refused; false when not a duration.
bool ParseDuration(std::string_view text, Millis& out);
std::string DurationText(Millis value);

}  // namespace qelgate
