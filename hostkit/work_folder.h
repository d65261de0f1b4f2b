// A private folder to work in, made fresh under the system's temporary folder
// and removed with everything in it when the object goes. The driver reads
// its settings file from the working folder, so a host may also work inside
// it for the folder's lifetime.
#pragma once

#include <string>

namespace hostkit {

class WorkFolder {
 public:
  enum class Enter { kNo, kYes };

  WorkFolder() = default;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder();

  // Makes the folder, named `prefix` and a unique ending; with Enter::kYes
  // the process works inside it until the object goes. False with `error` set
  // when the folder cannot be made or entered.
  bool Create(const std::string& prefix, Enter enter, std::string& error);

  const std::string& path() const { return path_; }
  // Path of a file inside the folder.
  std::string File(const std::string& name) const;

 private:
  std::string path_;
  std::string previous_;  // the working folder to return to; empty when not entered
};

// Makes a new folder with a name no other process holds: `prefix` and a
// unique ending, in the system's temporary folder. Empty on failure.
std::string MakeUniqueFolder(const std::string& prefix);

}  // namespace hostkit
