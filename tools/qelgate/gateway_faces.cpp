// The Modbus TCP and web faces, added to the gateway when their sections
// are in the configuration.
#include "gateway.h"
#include "modbus_face.h"
#include "web_face.h"

namespace qelgate {

void Gateway::AddConfiguredFaces() {
  std::vector<Millis> writeWait;
  for (const auto& line : config_.lines) writeWait.push_back(ValueCache::WriteWaitBound(line.timeout));
  if (modbusConfig_.settings().enabled)
    faces_.push_back(std::make_unique<ModbusFace>(modbusConfig_.settings(), *cache_, writeWait));
  if (webConfig_.settings().enabled)
    faces_.push_back(std::make_unique<WebFace>(webConfig_.settings(), config_.name, *cache_, writeWait));
}

}  // namespace qelgate
