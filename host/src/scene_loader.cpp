// Picks the scene loader by the file's extension, and runs interchange imports
// in a child process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "host/host_scene.h"
#include "host/scene_loader.h"
#include "host/text.h"
#include "platform/sanitizer.h"
#include "scene_wire.h"

namespace host {
namespace {

LoadResult Failed(std::string error) {
  LoadResult r;
  r.error = std::move(error);
  return r;
}

std::string Mib(uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB"; }

// `allowance`: the memory the importer was given, when that is what ran out.
LoadResult OutOfMemory(const std::string& path, uint64_t allowance = 0) {
  std::string size;
  std::error_code ec;
  auto bytes = std::filesystem::file_size(path, ec);
  if (!ec) size = " (" + Mib(bytes) + " file)";
  std::string why;
  if (allowance)
    why = "; the importer was given " + Mib(allowance) +
          " for it, which a well-formed file of its size does not need: it is malformed, or MORVATH_IMPORT_MEMORY "
          "(bytes, 0 for no limit) can give it more";
  LoadResult r = Failed(path + ": out of memory loading the scene" + size + why);
  r.outOfMemory = true;
  return r;
}

// The memory an interchange import may take beyond what the host holds: 4
// GiB and 32 bytes for each byte of the file (a few bytes that declare a
// billion vertices would otherwise take gigabytes before the file is found
// cut short), or MORVATH_IMPORT_MEMORY bytes (0: no limit). 0 when no limit
// applies. Under AddressSanitizer, which reserves terabytes of address
// space, there is no limit.
uint64_t ImportAllowance(const std::string& path) {
#ifdef MORVATH_ASAN
  (void)path;
  return 0;
#else
  if (const char* v = std::getenv("MORVATH_IMPORT_MEMORY"); v && *v) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(v, &end, 10);
    if (*end == '\0' && v[0] != '-' && errno == 0) return n;
    static bool warned = false;
    if (!warned)
      std::fprintf(stderr, "Warning: MORVATH_IMPORT_MEMORY expects a number of bytes (0: no limit), not '%s'; the default applies\n", v);
    warned = true;
  }
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  return (uint64_t{4} << 30) + (ec ? 0 : std::min<uint64_t>(size, uint64_t{1} << 50) * 32);
#endif
}

// The address-space limit that gives the importer `allowance` bytes beyond
// what this process maps now; 0 when that would not lower the limit in force.
uint64_t AddressSpaceLimit(uint64_t allowance) {
  if (allowance == 0) return 0;
  unsigned long long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const uint64_t mapped = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t limit = mapped + allowance;
  rlimit now{};
  if (getrlimit(RLIMIT_AS, &now) != 0 || limit < mapped) return 0;
  return now.rlim_cur == RLIM_INFINITY || limit < now.rlim_cur ? limit : 0;
}

// The importer child's status when it ran out of memory (telling so through
// the pipe could need memory too).
constexpr int kChildOutOfMemory = 6;

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

[[noreturn]] void RunChild(int out, pid_t parent, const std::string& path, const std::function<LoadResult()>& import,
                           uint64_t addressSpace) {
  // Dies with the host, even when the host is killed before this line runs.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  if (addressSpace) {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = addressSpace;
    setrlimit(RLIMIT_AS, &limit);
  }
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(s, SIG_DFL);
  // Nothing of the child's own output is wanted; the result says everything.
  if (int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, STDERR_FILENO);
  LoadResult result;
  try {
    result = import();
  } catch (const std::bad_alloc&) {
    _exit(kChildOutOfMemory);
  } catch (const std::exception& e) {
    result = Failed(path + ": " + e.what());
  }
  if (result.outOfMemory) _exit(kChildOutOfMemory);
  bool sent = false;
  try {
    sent = wire::Encode(result, [out](const void* d, size_t n) { return WriteAll(out, d, n); });
  } catch (const std::bad_alloc&) {
    _exit(kChildOutOfMemory);
  }
  _exit(sent ? 0 : 3);
}

long long NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

enum class Read { Done, TimedOut, Failed };

// Reads the child's message until the child closes the pipe or the deadline
// passes (deadline < 0: none).
Read ReadMessage(int fd, long long deadline, std::string& message) {
  char buffer[64 << 10];
  for (;;) {
    int wait = -1;
    if (deadline >= 0) {
      long long left = deadline - NowMs();
      if (left <= 0) return Read::TimedOut;
      wait = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Read::Failed;
    if (ready == 0) continue;  // the deadline is checked above
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Read::Failed;
    if (n == 0) return Read::Done;
    if (message.size() < wire::kHeaderBytes && message.size() + static_cast<size_t>(n) >= wire::kHeaderBytes) {
      // The header states the whole size: one allocation for the message.
      std::string head = message + std::string(buffer, static_cast<size_t>(n));
      if (auto total = wire::SizeFromHeader(head)) message.reserve(static_cast<size_t>(*total));
    }
    message.append(buffer, static_cast<size_t>(n));
  }
}

int Reap(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return 0;
  return status;
}

}  // namespace

LoadResult RunIsolated(const std::string& path, int timeoutSeconds, const std::function<LoadResult()>& import) {
  const char* const kMalformed = "; it is malformed or uses a form the importer cannot read";
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return import();
  std::fflush(nullptr);
  const uint64_t allowance = ImportAllowance(path);
  const uint64_t addressSpace = AddressSpaceLimit(allowance);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return import();
  }
  if (child == 0) {
    close(fds[0]);
    RunChild(fds[1], parent, path, import, addressSpace);
  }
  close(fds[1]);
  const long long deadline = timeoutSeconds > 0 ? NowMs() + 1000LL * timeoutSeconds : -1;
  std::string message;
  Read read = Read::Failed;
  try {
    read = ReadMessage(fds[0], deadline, message);
  } catch (const std::bad_alloc&) {
    close(fds[0]);
    kill(child, SIGKILL);
    Reap(child);
    throw;
  }
  close(fds[0]);
  if (read == Read::TimedOut) {
    kill(child, SIGKILL);
    Reap(child);
    return Failed(path + ": the importer did not finish reading this file within " + std::to_string(timeoutSeconds) +
                  " seconds (--import-timeout)" + kMalformed);
  }
  if (read == Read::Failed) kill(child, SIGKILL);
  const int status = Reap(child);
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP)
      return Failed(path + ": the import was interrupted (" + strsignal(sig) + ")");
    return Failed(path + ": the importer crashed reading this file (" + strsignal(sig) + ")" + kMalformed);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kChildOutOfMemory) return OutOfMemory(path, addressSpace ? allowance : 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Failed(path + ": the importer ended abnormally reading this file (exit status " +
                  std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")" + kMalformed);
  std::string why;
  auto result = wire::Decode(message, why);
  if (!result) return Failed(path + ": the importer's result cannot be read: " + why);
  if (result->scene) {
    if (std::string problem = Validate(*result->scene); !problem.empty())
      return Failed(path + ": imported scene is not consistent: " + problem);
  }
  return std::move(*result);
}

LoadResult LoadScene(const std::string& path, const LoadOptions& options) {
  try {
    const std::string ext = Lower(std::filesystem::path(path).extension().string());
    if (ext == ".json") return LoadJsonScene(path);
    return RunIsolated(path, options.importTimeoutSeconds, [&] { return ImportScene(path, options); });
  } catch (const std::bad_alloc&) {
    return OutOfMemory(path);
  }
}

}  // namespace host
