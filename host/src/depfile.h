// Depfiles: what a build system reads to know what each output was made from,
// written so that GNU Make and Ninja read the same paths from it.
#pragma once

#include <string>
#include <vector>

#include "export_job.h"

namespace host {

// A path as Make and Ninja both read it in a depfile: a space, '#' and ':' get
// a backslash (with a run of backslashes before a space doubled), '$' becomes
// "$$". `target` is for the path before the rule's colon.
//
// Some paths cannot be written so that both read them alike; for those the
// result is "" and `why` says what the path holds: a control character (a
// line break, a tab), one of & ; * ? | " < > ^ ` = [ ] (Ninja ends a path
// there, or Make takes it as a separator, an assignment or a wildcard), '%'
// in a target (a pattern rule to Make), a leading '~' (a home folder to Make),
// a backslash before '#' or ':' or at the end, a ':' at the end, or a ')' at
// the end after a '(' (an archive member to Make).
std::string DepfileEscape(const std::string& path, bool target, std::string& why);

// The depfile's text: one rule "OUTPUT: DEPENDENCY ..." for each export whose
// output was written, with the output as it was given. Returns false with
// `error` set when a path cannot be written.
bool DepfileText(const std::vector<ExportResult>& results, std::string& text, std::string& error);

}  // namespace host
