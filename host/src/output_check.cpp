/*
 * Turns the requested output name into a POSIX path and reports an error through `note` when the
 * export could not create it.
 */
#include "output_check.h"

#include "exporter_choice.h"
#include "platform/hooks.h"
#include "platform/output_file.h"

namespace host {

std::string CannotCreate(const std::string& path) { return platform::CannotCreateOutput(path); }

std::optional<std::string> CheckOutput(const std::string& output, bool checkCreation, const Notes& note) {
  auto real = platform::TranslatePath(output);
  if (!real) {
    // The first character is taken as the drive letter: D:\out.mot gives the hint --drive D=DIR.
    note(MessageKind::Error, output + ": cannot create the output: drive " + output.substr(0, 1) +
                                 ": is not mapped (use --drive " + output.substr(0, 1) + "=DIR)");
    return std::nullopt;
  }
  if (checkCreation && !NameChosenByExporter(output)) {
    if (std::string why = CannotCreate(*real); !why.empty()) {
      note(MessageKind::Error, output + ": cannot create the output: " + why);
      return std::nullopt;
    }
  }
  return real;
}

}  // namespace host
