// mot2mob BASE: converts the object text file BASE.mot into the binary object
// file BASE.mob.
//
// Exit statuses: 0 success; 1 not exactly one argument; 3 the output cannot be
// created; 4 the input cannot be opened; 5 bad input (a sub-object or material
// line not in its exact form, a negative count, counts whose arrays exceed the
// block limit); 6 out of memory; 7 reading the input or writing the output
// failed. Only status 0 leaves a new BASE.mob: the output is written to a
// temporary file beside it and renamed over it when the run succeeds, so a
// failed run leaves an existing BASE.mob as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "converter/mot2mob.h"

namespace {

enum ExitStatus {
  kExitSuccess = 0,
  kExitUsage = 1,
  kExitCreate = 3,
  kExitOpen = 4,
  kExitBadInput = 5,
  kExitNoMemory = 6,
  kExitIo = 7,
};

constexpr const char kUsage[] =
    "Read MOT file, output MOB file which is vers,nobj,minfo,NV,NT,Vlist,UVList,RGBList,Tlist(idx)\n";

// The file the output is finally renamed over: the output path itself, or the
// file a symbolic link there points to, so that writing through a link keeps
// the link.
std::string ReplaceTarget(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = realpath(path.c_str(), nullptr)) {
      std::string resolved = real;
      std::free(real);
      return resolved;
    }
  }
  return path;
}

std::string DirectoryOf(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The temporary output beside the target; removed unless committed.
struct TempOutput {
  std::string path;
  std::FILE* file = nullptr;
  bool committed = false;
  ~TempOutput() {
    if (file != nullptr) std::fclose(file);
    if (!path.empty() && !committed) std::remove(path.c_str());
  }
};

// Creates the temporary output with the mode the output would get: that of the
// file it replaces, else the usual 0666 less the umask.
bool CreateTemp(const std::string& target, TempOutput* temp) {
  struct stat st;
  mode_t mode;
  if (stat(target.c_str(), &st) == 0) {
    // An existing output that could not be opened for writing cannot be
    // replaced either.
    if (S_ISDIR(st.st_mode) || access(target.c_str(), W_OK) != 0) return false;
    mode = st.st_mode & 07777;
  } else {
    if (errno != ENOENT) return false;
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  // A short fixed name: base names of any length still leave room for it.
  std::string pattern = DirectoryOf(target) + "/.mot2mob-XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd < 0) return false;
  temp->path = pattern;
  if (fchmod(fd, mode) != 0) {
    close(fd);
    return false;
  }
  temp->file = fdopen(fd, "wb");
  if (temp->file == nullptr) {
    close(fd);
    return false;
  }
  static char buffer[1 << 20];
  std::setvbuf(temp->file, buffer, _IOFBF, sizeof buffer);
  return true;
}

std::FILE* OpenInput(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
    std::fclose(f);
    return nullptr;
  }
  return f;
}

int ParseStatusExit(MotParseStatus status) {
  switch (status) {
    case MOT_PARSE_OK: return kExitSuccess;
    case MOT_PARSE_BAD_LINE:
    case MOT_PARSE_BAD_COUNT:
    case MOT_PARSE_TOO_LARGE: return kExitBadInput;
    case MOT_PARSE_NO_MEMORY: return kExitNoMemory;
    case MOT_PARSE_READ_ERROR: return kExitIo;
  }
  return kExitIo;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const std::string base = argv[1];
  const std::string output_path = base + ".mob";
  const std::string input_path = base + ".mot";

  const std::string target = ReplaceTarget(output_path);
  TempOutput temp;
  if (!CreateTemp(target, &temp)) {
    std::fprintf(stderr, "Error creating %s\n", output_path.c_str());
    return kExitCreate;
  }

  std::FILE* input = OpenInput(input_path);
  if (input == nullptr) {
    std::fprintf(stderr, "Failed to open \"%s\"", input_path.c_str());
    return kExitOpen;
  }
  MobFileResult result = WriteMobFile(input, temp.file);
  std::fclose(input);

  int status = kExitSuccess;
  if (result.parse.status != MOT_PARSE_OK) {
    // "No memory for ..." has no line end of its own.
    bool after_alloc = result.parse.status == MOT_PARSE_NO_MEMORY || result.parse.status == MOT_PARSE_TOO_LARGE;
    std::fputs(after_alloc ? "\nError: " : "Error: ", stderr);
    if (result.parse.line_number > 0) {
      std::fprintf(stderr, "%s:%ld: %s\n", input_path.c_str(), result.parse.line_number, result.parse.message);
    } else {
      std::fprintf(stderr, "%s: %s\n", input_path.c_str(), result.parse.message);
    }
    status = ParseStatusExit(result.parse.status);
  }
  switch (result.write) {
    case MOB_WRITE_OK: break;
    case MOB_WRITE_IO_ERROR:
      std::fprintf(stderr, "Error: writing %s: %s\n", output_path.c_str(), std::strerror(result.io_errno));
      break;
    case MOB_WRITE_TOO_LARGE:
      std::fprintf(stderr, "Error: %s: the binary object file would outgrow the 4 GiB its offsets can address\n",
                   output_path.c_str());
      break;
    case MOB_WRITE_MISMATCH:
      std::fprintf(stderr, "Error: %s: the file changed while it was being converted\n", input_path.c_str());
      break;
  }
  if (status == kExitSuccess && result.write != MOB_WRITE_OK) status = kExitIo;
  if (status != kExitSuccess) return status;

  std::FILE* file = temp.file;
  temp.file = nullptr;
  if (std::fclose(file) != 0) {
    std::fprintf(stderr, "Error: writing %s: %s\n", output_path.c_str(), std::strerror(errno));
    return kExitIo;
  }
  if (std::rename(temp.path.c_str(), target.c_str()) != 0) {
    std::fprintf(stderr, "Error: writing %s: %s\n", output_path.c_str(), std::strerror(errno));
    return kExitIo;
  }
  temp.committed = true;
  return kExitSuccess;
}
