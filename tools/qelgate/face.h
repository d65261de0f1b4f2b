// A north face of the gateway (MQTT, Modbus TCP, the web page): started
// after the line threads are set up, stopped after they closed, reading and
// writing only through the value cache.
#pragma once

#include <string>

namespace qelgate {

class Face {
 public:
  virtual ~Face() = default;
  // Starts serving (in the background); false with `error` when the face
  // cannot be set up at all (the gateway then exits with code 4).
  virtual bool Start(std::string& error) = 0;
  // Ends serving; called once the lines are stopped. Bounded.
  virtual void Stop() = 0;
  virtual const char* name() const = 0;
};

}  // namespace qelgate
