/*
 * Builds the running gateway in two steps. Load checks the configuration, loads the driver, parses
 * every tag address into a tag table, and hands that table to a new value cache and to one
 * LineWorker per configured line, each planned at once. Start enters the state folder, readies
 * simulated ports, and starts the faces, MQTT first, before it attaches and starts the line
 * threads. Stop undoes this, lines first, then faces. PrintPlan reads the plans made in Load, so
 * it needs a successful Load.
 */
#include "gateway.h"

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "log.h"

namespace qelgate {

namespace {

// The driver next to the program (a build folder), else the installed one
// through the system's library search.
std::string FindDriver() { return kit::DefaultDriverPath(); }

}  // namespace

Gateway::Gateway() = default;
Gateway::~Gateway() { Stop(); }

// An empty `text` means read `path`; otherwise `path` only names the text in messages. One reader
// collects the errors of every stage, and each stage runs only when the earlier ones left none.
// Configuration and address problems give kExitConfig; a driver that will not load gives
// kExitSetup.
int Gateway::Load(const std::string& path, const std::string& text, const std::string& driverOverride,
                  const std::vector<ConfigExtension*>& extensions, std::ostream& errors) {
  ConfigReader reader(path);
  std::vector<ConfigExtension*> all = extensions;
  all.push_back(&modbusConfig_);
  all.push_back(&webConfig_);
  const bool ok = text.empty() ? LoadConfigFile(path, all, config_, reader)
                               : LoadConfigText(text, path, all, config_, reader);
  if (!ok) {
    for (const auto& e : reader.errors()) errors << e.Text() << '\n';
    return kExitConfig;
  }
  // A driver path from the caller wins over the file's `driver` key; with neither, FindDriver's
  // search applies.
  if (!driverOverride.empty()) config_.driver = driverOverride;
  std::string driverPath = config_.driver;
  if (driverPath.empty()) driverPath = FindDriver();
  std::string error;
  if (!driver_.Load(driverPath, error)) {
    errors << config_.file << ": " << error << " (set driver = \"PATH\" in [gateway])\n";
    return kExitSetup;
  }
  TagTable table;
  // Address parsing needs the loaded driver, so it comes after the driver and not in the
  // configuration pass.
  if (!BuildTagTable(config_, driver_, reader, table)) {
    for (const auto& e : reader.errors()) errors << e.Text() << '\n';
    return kExitConfig;
  }
  modbusConfig_.Resolve(table.tags, reader);
  if (!reader.ok()) {
    for (const auto& e : reader.errors()) errors << e.Text() << '\n';
    return kExitConfig;
  }
  cache_ = std::make_unique<ValueCache>(std::move(table.tags), std::move(table.controllers),
                                        std::move(table.lines));
  for (size_t i = 0; i < config_.lines.size(); ++i) {
    // The worker uses i as its slot among the cache's lines.
    lines_.push_back(std::make_unique<LineWorker>(config_.lines[i], i, *cache_, driver_));
    lines_.back()->Plan();
  }
  return kExitOk;
}

void Gateway::PrintPlan(std::ostream& out) {
  for (const auto& line : lines_) {
    const LineConfig& c = line->config();
    out << "line " << c.name << " on " << c.port << ", " << c.baud << " baud, " << (c.crc ? "CRC" : "BCC")
        << ":\n";
    double total = 0, oneByOne = 0;
    const hostkit::LineModel model = LineModelFor(c);
    for (const auto& group : line->groups()) {
      const auto& controller = c.controllers[group.controller];
      char figures[200];
      std::snprintf(
          figures, sizeof figures,
          "%zu tags in %zu reads, %.1f ms a round (%.1f ms of it bytes on the wire; one by one %.1f ms)",
          group.plan.tags.size(), group.plan.plan.transactions.size(), group.plan.estimateMs,
          group.plan.wireMs, group.plan.oneByOneMs);
      out << "  " << controller.name << " (station " << controller.station << ") every "
          << DurationText(group.every) << ": " << figures << '\n';
      // The plan text is indented under its group, without blank lines and without DescribePlan's
      // own "Plan for" heading.
      std::istringstream plan(DescribePlan(group.plan, model));
      std::string text;
      while (std::getline(plan, text))
        if (!text.empty() && text.rfind("Plan for", 0) != 0) out << "    " << text << '\n';
      // Line time per second at this rate.
      total += group.plan.estimateMs * 1000.0 / static_cast<double>(group.every.count());
      // Both figures are milliseconds of line time per second: 20 ms a round every 250 ms costs 20
      // * 1000 / 250 = 80 ms.
      oneByOne += group.plan.oneByOneMs * 1000.0 / static_cast<double>(group.every.count());
    }
    char load[200];
    // A total of 2500 ms prints as 2.5 times.
    if (total <= 1000)
      std::snprintf(load, sizeof load,
                    "  line busy %.0f ms of every second at these rates (one by one it would be %.0f ms)\n",
                    total, oneByOne);
    else
      // Milliseconds of a second past a thousand read as nonsense: a
      // factor says how far over the line's capacity the rates are.
      std::snprintf(
          load, sizeof load,
          "  these rates ask %.1f times what the line can carry (one by one %.1f times): rounds run "
          "back to back and late\n",
          total / 1000.0, oneByOne / 1000.0);
    out << load;
  }
}

// The state folder must be the working folder before any line opens, because the driver reads its
// settings file from there. Faces start before the lines, so a face that fails ends start-up
// before any line thread runs. Any failure gives kExitSetup.
int Gateway::Start(std::ostream& errors) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // With ec set, the short-circuit skips chdir.
  fs::create_directories(config_.stateDir, ec);
  if (ec || chdir(config_.stateDir.c_str()) != 0) {
    errors << "qelgate: cannot use the state folder " << config_.stateDir
           << " (it holds the driver's settings files): " << (ec ? ec.message() : "cannot enter it") << '\n';
    return kExitSetup;
  }
  for (auto& line : lines_) {
    std::string error;
    if (!line->PrepareSim(error)) {
      errors << "qelgate: line " << line->config().name << ": " << error << '\n';
      return kExitSetup;
    }
  }
  // Inserted at the front, the MQTT face starts and stops before the faces from AddFace and
  // AddConfiguredFaces.
  if (config_.mqtt.enabled) faces_.insert(faces_.begin(), std::make_unique<MqttFace>(config_.mqtt, *cache_));
  AddConfiguredFaces();
  for (auto& face : faces_) {
    std::string error;
    if (!face->Start(error)) {
      errors << "qelgate: " << face->name() << ": " << error << '\n';
      return kExitSetup;
    }
  }
  for (size_t i = 0; i < lines_.size(); ++i) {
    cache_->AttachLine(i, lines_[i].get());
    lines_[i]->Start();
  }
  started_ = true;
  return kExitOk;
}

// Each line is detached from the cache and its thread joined, which answers its queued writes and
// closes its port; the faces stop after that. Clearing started_ first makes a second call, such as
// the destructor's, do nothing.
void Gateway::Stop() {
  if (!started_) return;
  started_ = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    cache_->AttachLine(i, nullptr);
    lines_[i]->Stop();
  }
  for (auto& face : faces_) face->Stop();
  faces_.clear();
}

// The two values are put into TOML strings as they are. Each simulated line has one controller,
// because a simulated line answers only its first controller's station.
std::string SimDemoConfig(const std::string& mqttUrl, const std::string& stateDir) {
  return R"([gateway]
name = "demo"
state_dir = ")" +
         stateDir +
         R"("

[mqtt]
url = ")" +
         mqttUrl +
         R"("
prefix = "qel/demo"

[[line]]
name = "l1"
port = "sim"
baud = 19200
checksum = "crc"
timeout = "200ms"

[[line.controller]]
name = "press"
station = 1
tags = [
  { name = "speed",    address = "N7:12",  every = "250ms", deadband = 2 },
  { name = "running",  address = "B3:0/4", every = "1s" },
  { name = "pressure", address = "F8:1",   every = "500ms", deadband = 0.5 },
  { name = "setpoint", address = "F8:3",   every = "1s", writable = true },
  { name = "count",    address = "C5:0.ACC", every = "1s" },
  { name = "recipe",   address = "G9:0",   every = "10s", writable = true },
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
  { name = "temperature", address = "F8:0", every = "1s", deadband = 0.2 },
  { name = "zone",        address = "N7:0", every = "1s", writable = true },
  { name = "door_open",   address = "B3:1/0", every = "500ms" },
]
)";
}

}  // namespace qelgate
