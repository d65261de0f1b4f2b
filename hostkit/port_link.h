// Port names the driver can take: at most 11 characters, a path when it
// starts with '/', otherwise relative to /dev. "/dev/ttyUSB0" becomes
// "ttyUSB0"; a longer name (/dev/serial/by-id/...) is reached through a short
// link in a private folder that lives as long as the PortLink.
#pragma once

#include <string>

namespace hostkit {

constexpr size_t kDriverPortNameMax = 11;

// The name as the driver takes it, or "" when only a link can make it fit.
std::string ShortPortName(const std::string& name);

class PortLink {
 public:
  PortLink() = default;
  PortLink(const PortLink&) = delete;
  PortLink& operator=(const PortLink&) = delete;
  ~PortLink();

  // Makes /tmp/qXXX/p (a private folder of its own) pointing at `target`.
  // False with `error` set when no such link can be made.
  bool Make(const std::string& target, std::string& error);
  const std::string& name() const { return name_; }

 private:
  std::string folder_, name_;
};

}  // namespace hostkit
