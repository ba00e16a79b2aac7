// Before an export: can its output be created? Nothing existing is changed.
#pragma once

#include <optional>
#include <string>

#include "message_sink.h"

namespace host {

// Why a file cannot be created or replaced at `path` (a POSIX path), or "".
// Answered without creating, opening or removing anything under that name
// (platform::CannotCreateOutput): a killed or failing run never leaves or
// deletes a file there.
std::string CannotCreate(const std::string& path);

// The POSIX path of the chosen output name `output` (which may be a Windows
// path), or nothing when the output cannot be created (reported as an error):
// its drive is not mapped, or, with `checkCreation`, CannotCreate says why
// (not for names the exporter derives the real name from).
std::optional<std::string> CheckOutput(const std::string& output, bool checkCreation, const Notes& note);

}  // namespace host
