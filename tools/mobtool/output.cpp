// Outputs through the platform's whole-or-nothing output files.
#include "platform/output_file.h"

#include "mobtool.h"

namespace mobtool {

Status WriteOutput(const std::string& path, std::string_view bytes, std::string& error) {
  platform::OutputFile out;
  if (!out.Open(path)) {
    error = "cannot create " + out.error();
    return kCannotCreate;
  }
  if (!out.Write(bytes.data(), bytes.size()) || !out.Commit()) {
    error = "cannot write " + out.error();
    return kWriteFailed;
  }
  return kOk;
}

}  // namespace mobtool
