// The web page's part of the configuration: the [web] section.
#pragma once

#include <string>

#include "config.h"

namespace qelgate {

struct WebSettings {
  bool enabled = false;  // a [web] section is present
  std::string host = "127.0.0.1";
  int port = 8080;
  bool writes = false;       // the page may write writable tags (with a confirmation)
  Millis history{600000};    // how far back each tag's trend goes
  int maxEventClients = 16;  // pages following the live stream at once
  std::string title;         // shown on the page; default the gateway's name
};

class WebConfig : public ConfigExtension {
 public:
  std::string_view section() const override { return "web"; }
  void ParseSection(const toml::table& section, ConfigReader& reader) override;
  const WebSettings& settings() const { return settings_; }

 private:
  WebSettings settings_;
};

}  // namespace qelgate
