/*
 * mkdtemp replaces the six X's after the prefix, under the system temporary folder, or /tmp when
 * none is known.
 */
#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "hostkit/work_folder.h"

namespace hostkit {

std::string MakeUniqueFolder(const std::string& prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (prefix + ".XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace hostkit
