#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "hostkit/port_link.h"

namespace hostkit {

PortLink::~PortLink() {
  if (!name_.empty()) unlink(name_.c_str());
  if (!folder_.empty()) rmdir(folder_.c_str());
}

bool PortLink::Make(const std::string& target, std::string& error) {
  // The whole path must fit the driver's 11 characters: /tmp/qXXX/p. The
  // folder is made afresh (mkdir fails on a name that exists) and only its
  // owner may enter it, so nobody can swap the link.
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> letter(0, 35);
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::string folder = "/tmp/q";
    for (int i = 0; i < 3; ++i) folder += kLetters[letter(pick)];
    if (mkdir(folder.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      break;
    }
    const std::string link = folder + "/p";
    if (symlink(target.c_str(), link.c_str()) != 0) {
      rmdir(folder.c_str());
      break;
    }
    folder_ = folder;
    name_ = link;
    return true;
  }
  error = "the port name '" + target +
          "' is longer than the 11 characters the driver takes, and no short link " +
          "to it could be made in /tmp (" + std::strerror(errno) + "); make one yourself, e.g. 'sudo ln -s " +
          target + " /dev/plc0', and give --port plc0";
  return false;
}

}  // namespace hostkit
