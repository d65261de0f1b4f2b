/*
 * Fills WebSettings from the [web] table: any [web] table turns the page on, unknown keys are
 * reported, and each key that is present and valid replaces its default.
 */
#include "web_config.h"

#include "modbus_config.h"
#include "toml_parser.h"

namespace qelgate {

void WebConfig::ParseSection(const toml::table& t, ConfigReader& reader) {
  settings_.enabled = true;
  reader.UnknownKeys(t, {"listen", "writes", "history", "max_clients", "title"}, "[web]");
  std::string listen;
  if (reader.String(t, "listen", listen) && !ParseListen(listen, settings_.host, settings_.port))
    reader.Error(*t.get("listen"),
                 "listen '" + listen +
                     "' must be HOST:PORT, such as \"127.0.0.1:8080\" (this machine only) or "
                     "\"0.0.0.0:8080\" (every interface)");
  reader.Bool(t, "writes", settings_.writes);
  // The history window must lie between 10 s and one hour, and max_clients below between 1 and
  // 256.
  reader.Duration(t, "history", Millis(10000), Millis(3600000), settings_.history);
  int64_t number;
  if (reader.Integer(t, "max_clients", 1, 256, number)) settings_.maxEventClients = static_cast<int>(number);
  reader.String(t, "title", settings_.title);
}

}  // namespace qelgate
