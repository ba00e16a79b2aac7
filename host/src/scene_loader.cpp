// Picks the scene loader by the file's extension.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "host/scene_loader.h"

namespace host {
namespace {

// The interchange importer runs third-party parsers, some of which crash on
// malformed files. A trial import in a child process comes first, so that such
// a crash ends the child and becomes an error here instead of ending the host.
// Returns the error when the trial died; nothing when it came through (its own
// errors are reported by the import proper) or when no child could be made.
std::optional<std::string> TrialImportDied(const std::string& path, const LoadOptions& options) {
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    // Nothing of the child's own output is wanted; the import proper speaks.
    if (std::FILE* null = std::fopen("/dev/null", "w")) dup2(fileno(null), STDERR_FILENO);
    ImportScene(path, options);
    _exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFSIGNALED(status))
    return path + ": the importer crashed reading this file (" + strsignal(WTERMSIG(status)) +
           "); it is malformed or uses a form the importer cannot read";
  // The child ends with status 0 unless something inside the import ended it.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return path + ": the importer ended abnormally reading this file (exit status " +
           std::to_string(WEXITSTATUS(status)) + "); it is malformed or uses a form the importer cannot read";
  return std::nullopt;
}

}  // namespace

LoadResult LoadScene(const std::string& path, const LoadOptions& options) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".json") return LoadJsonScene(path);
  if (auto died = TrialImportDied(path, options)) {
    LoadResult failed;
    failed.error = *died;
    return failed;
  }
  return ImportScene(path, options);
}

}  // namespace host
