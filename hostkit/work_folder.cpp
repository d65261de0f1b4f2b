/*
 * Create makes the unique folder and may change into it, remembering the working folder it left.
 * The destructor changes back, then removes the folder and everything in it, ignoring errors.
 */
#include "hostkit/work_folder.h"

#include <filesystem>
#include <system_error>

namespace hostkit {

WorkFolder::~WorkFolder() {
  std::error_code ignored;
  // Changing back comes before the removal, so the process is never left working inside a deleted
  // folder.
  if (!previous_.empty()) std::filesystem::current_path(previous_, ignored);
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

bool WorkFolder::Create(const std::string& prefix, Enter enter, std::string& error) {
  path_ = MakeUniqueFolder(prefix);
  if (path_.empty()) {
    error = "cannot make a temporary folder for " + prefix;
    return false;
  }
  if (enter == Enter::kYes) {
    std::error_code ec;
    const std::filesystem::path previous = std::filesystem::current_path(ec);
    // `previous_` is set only after the change succeeds, so the destructor returns only from a
    // folder it entered. `path_` stays set even when entering fails, so the new folder is still
    // removed.
    if (!ec) std::filesystem::current_path(path_, ec);
    if (ec) {
      error = "cannot work in the folder " + path_ + ": " + ec.message();
      return false;
    }
    previous_ = previous.string();
  }
  return true;
}

std::string WorkFolder::File(const std::string& name) const {
  return (std::filesystem::path(path_) / name).string();
}

}  // namespace hostkit
