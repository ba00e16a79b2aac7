// Between output_common.cpp and the backend of one system (output_file.cpp,
// output_file_win32.cpp).
#pragma once

#include <cerrno>
#include <string>
#include <vector>

#include "platform/output_file.h"

namespace platform {

struct Committer {
  // The error code of an output used when it is not open, and of one not
  // committed because one before it failed.
#ifdef _WIN32
  static constexpr int kBadHandle = 6;     // ERROR_INVALID_HANDLE
  static constexpr int kCancelled = 1223;  // ERROR_CANCELLED
#else
  static constexpr int kBadHandle = EBADF;
  static constexpr int kCancelled = ECANCELED;
#endif
  // The system's reason for an error code, in words.
  static std::string Reason(int code);
  // The program's file name (the default tag).
  static std::string ProgramName();
  static std::string& Tag();
  // Brings the temporary files of open, finished outputs to stable storage by
  // `method`; an output whose flush fails gets its error set.
  static void SyncAll(const std::vector<OutputFile*>& outputs, FlushMethod method);
  static size_t Together(const std::vector<OutputFile*>& outputs, bool stopAtFirstFailure);
  // Calls `each` on every output, from up to 16 threads at once.
  static void InParallel(const std::vector<OutputFile*>& outputs, void (*each)(OutputFile*));
  static std::string FolderOf(const std::string& path);
  // Makes the renames into `folder` durable (best effort).
  static void FlushFolder(const std::string& folder);
};

}  // namespace platform
