// mot2mob BASE: converts the object text file BASE.mot into the binary object
// file BASE.mob.
//
// Exit statuses: 0 success; 1 not exactly one argument; 3 the output cannot be
// created; 4 the input cannot be opened or is not a regular file; 5 bad input
// (a sub-object or material line not in its exact form, a negative count,
// counts whose arrays exceed the block limit, a face index outside its
// sub-object's vertices); 6 out of memory; 7 reading the
// input or writing the output failed. Only status 0 leaves a new BASE.mob: the
// output is written to a temporary file and takes the output's place when the
// run succeeds (driver_io.h), so a failed run leaves an existing BASE.mob as
// it was. `mot2mob --help` and `mot2mob --version` print to standard output
// and exit 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmdline/exit_status.h"
#include "converter/mot2mob.h"
#include "driver_io.h"
#include "format_facts/mob.h"
#include "format_facts/mot.h"

using namespace mot2mob;

#ifndef MOT2MOB_VERSION
#error "MOT2MOB_VERSION must give the program's version"
#endif

namespace {

// The numbers of the programs' shared table (cmdline/exit_status.h).
enum ExitStatus {
  kExitSuccess = cmdline::kExitOk,
  kExitUsage = cmdline::kExitFindings,  // mot2mob's 1: not exactly one argument
  kExitCreate = cmdline::kExitCannotCreate,
  kExitOpen = cmdline::kExitCannotOpen,
  kExitBadInput = cmdline::kExitBadInput,
  kExitNoMemory = cmdline::kExitOutOfMemory,
  kExitIo = cmdline::kExitWriteFailed,
};

constexpr const char kUsage[] =
    "Read MOT file, output MOB file which is vers,nobj,minfo,NV,NT,Vlist,UVList,RGBList,Tlist(idx)\n";

// The help in the shape of the other programs': usage, what it does, the
// argument, an example, the exit statuses (from the shared table).
std::string Help() {
  return std::string(
             "Usage: mot2mob BASE\n"
             "\n"
             "Converts the object text file BASE.mot into the binary object file BASE.mob.\n") +
         kUsage +
         "\n"
         "Arguments:\n"
         "  BASE        the base name without extension, shared by input and output\n"
         "              (rock.mot would read rock.mot.mot); any single argument other\n"
         "              than the two options below is a base name (./--help converts\n"
         "              --help.mot)\n"
         "\n"
         "Options:\n"
         "  --help      show this help\n"
         "  --version   show the version\n"
         "\n"
         "BASE.mob is replaced only by a whole new file; a failed run leaves it as it was.\n"
         "MOT2MOB_THREADS=N (1 to 256) sets the number of converting threads (default:\n"
         "one per core); every count gives the same bytes.\n"
         "\n"
         "Example:\n"
         "  mot2mob out/level1        (reads out/level1.mot, writes out/level1.mob)\n"
         "\n" +
         cmdline::ExitStatusHelp(cmdline::Program::kMot2mob,
                                 {cmdline::kExitOk, cmdline::kExitFindings, cmdline::kExitCannotCreate,
                                  cmdline::kExitCannotOpen, cmdline::kExitBadInput, cmdline::kExitOutOfMemory,
                                  cmdline::kExitWriteFailed, cmdline::kExitInterrupted});
}

int ParseStatusExit(MotParseStatus status) {
  switch (status) {
    case MOT_PARSE_OK: return kExitSuccess;
    case MOT_PARSE_BAD_LINE:
    case MOT_PARSE_BAD_COUNT:
    case MOT_PARSE_TOO_LARGE:
    case MOT_PARSE_BAD_INDEX: return kExitBadInput;
    case MOT_PARSE_NO_MEMORY: return kExitNoMemory;
    case MOT_PARSE_READ_ERROR: return kExitIo;
  }
  return kExitIo;
}

// One line on what a converted file lacked; nothing when it is as declared.
// Status 0 stands: the reader takes what the file holds.
void WarnAboutContents(const std::string& input_path, const MobFileResult& result) {
  const int64_t declared = result.declaredObjects;
  const int64_t found = result.records;
  if (declared == kMotNoHeader) {
    std::fprintf(stderr, "Warning: %s: no \"# Objects:\" header line, so no object was converted\n",
                 input_path.c_str());
  } else if (declared >= 0 && declared != found) {
    const std::string holds = found == 0 ? std::string("none") : std::to_string(found);
    std::fprintf(stderr, "Warning: %s: the header line declares %lld sub-object%s but the file holds %s%s\n",
                 input_path.c_str(), static_cast<long long>(declared), declared == 1 ? "" : "s", holds.c_str(),
                 declared > found ? "; it may have been cut short" : "");
  } else if (found == 0) {
    std::fprintf(stderr, "Warning: %s: no sub-object found, so the output holds no object\n", input_path.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(Help().c_str(), stdout);
    return std::fflush(stdout) == 0 ? kExitSuccess : kExitIo;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs("mot2mob " MOT2MOB_VERSION "\n", stdout);
    return std::fflush(stdout) == 0 ? kExitSuccess : kExitIo;
  }
  if (argc != 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  mot2mob::InstallSignalHandling();
  // Messages name the paths as given; the files are reached through the
  // system's own form of the argument.
  const std::string base = argv[1];
  const std::string output_suffix = std::string(".") + format_facts::kMobExtension;
  const std::string input_suffix = std::string(".") + format_facts::kMotExtension;
  const std::string output_path = base + output_suffix;
  const std::string input_path = base + input_suffix;
  const mot2mob::NativePath native_base = mot2mob::NativeArgument(argc, argv, 1);

  std::string reason;
  mot2mob::DriverOutput output;
  if (!output.Open(mot2mob::WithSuffix(native_base, output_suffix.c_str()), &reason)) {
    std::fprintf(stderr, "Error creating %s\n", output_path.c_str());
    std::fprintf(stderr, "Error: %s: %s\n", output_path.c_str(), reason.c_str());
    return kExitCreate;
  }

  std::FILE* input = nullptr;
  if (mot2mob::OpenInputFile(mot2mob::WithSuffix(native_base, input_suffix.c_str()), &input, &reason) != mot2mob::InputStatus::kOk) {
    output.Discard();
    std::fprintf(stderr, "Failed to open \"%s\"\n", input_path.c_str());
    std::fprintf(stderr, "Error: %s: %s\n", input_path.c_str(), reason.c_str());
    return kExitOpen;
  }
  mot2mob::CatchInputFaults(input_path);
  // MOT2MOB_THREADS sets how many threads parse; unset or empty: one per core.
  MobConvertOptions options{};
  const char* threads = std::getenv("MOT2MOB_THREADS");
  if (threads != nullptr && *threads != '\0' && !ParseMotThreads(threads, &options.threads)) {
    std::fprintf(stderr, "Warning: MOT2MOB_THREADS=\"%s\" is not a thread count from 1 to %u; using %u, one per core\n",
                 threads, kMotThreadsMax, MotDefaultThreads());
  }
  MobFileResult result = WriteMobFile(input, output.file(), &options);
  std::fclose(input);

  int status = kExitSuccess;
  if (result.parse.status != MOT_PARSE_OK) {
    // "No memory for ..." has no line end of its own.
    bool after_alloc = result.parse.status == MOT_PARSE_NO_MEMORY || result.parse.status == MOT_PARSE_TOO_LARGE;
    std::fputs(after_alloc ? "\nError: " : "Error: ", stderr);
    if (result.parse.lineNumber > 0) {
      std::fprintf(stderr, "%s:%ld: %s\n", input_path.c_str(), result.parse.lineNumber, result.parse.message);
    } else {
      std::fprintf(stderr, "%s: %s\n", input_path.c_str(), result.parse.message);
    }
    status = ParseStatusExit(result.parse.status);
  }
  switch (result.write) {
    case MOB_WRITE_OK: break;
    case MOB_WRITE_IO_ERROR:
      std::fprintf(stderr, "Error: writing %s: %s\n", output_path.c_str(), output.WriteFailure(result.ioErrno).c_str());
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
  if (status != kExitSuccess) {
    output.Discard();
    return status;
  }
  WarnAboutContents(input_path, result);
  if (!output.Commit(&reason)) {
    std::fprintf(stderr, "Error: writing %s: %s\n", output_path.c_str(), reason.c_str());
    return kExitIo;
  }
  return kExitSuccess;
}
