// Private folders for a run's temporary files (textures that `info` writes
// out or converts, say).
//
// A folder is made with mkdtemp in TMPDIR (/tmp when unset), mode 0700 and
// named "PREFIX-PID-XXXXXX", so another user can neither predict its name nor
// put anything into it; every file inside is created by this process or its
// import child. It holds a lock (".lock" inside, flock) while its run lives.
// It is removed with everything in it when the object goes, and when SIGINT,
// SIGTERM or SIGHUP ends the program; a run that could not remove it (killed
// with SIGKILL, say) leaves it to the next one, which removes every folder of
// that prefix that belongs to its user and whose lock no process holds.
#pragma once

#include <optional>
#include <string>

namespace host {

class PrivateTempFolder {
 public:
  // Makes the folder (after removing the leftovers of ended runs). Nothing
  // and `error` set when it cannot be made.
  static std::optional<PrivateTempFolder> Create(const std::string& prefix, std::string& error);

  PrivateTempFolder(PrivateTempFolder&& other) noexcept;
  PrivateTempFolder& operator=(PrivateTempFolder&&) = delete;
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  ~PrivateTempFolder();

  const std::string& path() const { return path_; }

 private:
  PrivateTempFolder(std::string path, int lock, int slot) : path_(std::move(path)), lock_(lock), slot_(slot) {}
  std::string path_;
  int lock_ = -1;
  int slot_ = -1;  // in the list the signal handlers remove
};

// Removes the leftovers of ended runs: folders "PREFIX-PID-XXXXXX" in `dir`
// that belong to this user, are no link, and whose lock no process holds.
// Returns how many were removed.
int RemoveEndedRunFolders(const std::string& dir, const std::string& prefix);

}  // namespace host
