// Starting and stopping the Modbus TCP and web faces, kept apart from the
// gateway's core.
#include "gateway.h"
#include "modbus_face.h"
#include "web_face.h"

namespace qelgate {

int Gateway::StartFaces(std::ostream& errors) {
  std::vector<Millis> writeWait;
  for (const auto& line : config_.lines) writeWait.push_back(ValueCache::WriteWaitBound(line.timeout));
  if (modbusConfig_.settings().enabled) {
    modbus_ = std::make_unique<ModbusFace>(modbusConfig_.settings(), *cache_, writeWait);
    std::string error;
    if (!modbus_->Start(error)) {
      errors << "qelgate: " << error << '\n';
      modbus_.reset();
      return kExitSetup;
    }
  }
  if (webConfig_.settings().enabled) {
    web_ = std::make_unique<WebFace>(webConfig_.settings(), config_.name, *cache_, writeWait);
    std::string error;
    if (!web_->Start(error)) {
      errors << "qelgate: " << error << '\n';
      web_.reset();
      return kExitSetup;
    }
  }
  return kExitOk;
}

void Gateway::StopFaces() {
  if (modbus_) modbus_->Stop();
  modbus_.reset();
  if (web_) web_->Stop();
  web_.reset();
}

}  // namespace qelgate
