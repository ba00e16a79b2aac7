/*
 * Builds depfile text from export results. DepfileText writes a rule for each export that wrote
 * something and passes its paths through DepfileEscape. That either escapes a path or says what
 * stands in the way, and the first refusal becomes the error.
 */
#include "depfile.h"

#include <cstdio>
#include <string_view>

namespace host {
namespace {

std::string Shown(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and pass for
  // control characters.
  if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) return std::string("'") + c + "'";
  char code[8];
  std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned char>(c));
  return c == '\n' || c == '\r' ? std::string("a line break") : c == '\t' ? std::string("a tab") : code;
}

}  // namespace

// An empty path also gives "", so callers must test `why`, not the result.
std::string DepfileEscape(const std::string& path, bool target, std::string& why) {
  constexpr std::string_view kNeverRead = "&;*?|\"<>^`=[]";
  why.clear();
  auto refuse = [&](std::string what) {
    why = std::move(what);
    return std::string();
  };
  if (!path.empty() && path.front() == '~') return refuse("a '~' at the start");
  if (!path.empty() && path.back() == '\\') return refuse("a backslash at the end");
  if (!path.empty() && path.back() == ':') return refuse("a ':' at the end");
  if (!path.empty() && path.back() == ')' && path.find('(') != std::string::npos)
    return refuse("a ')' at the end after a '('");
  std::string out;
  out.reserve(path.size() + 8);
  size_t backslashes = 0;
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || kNeverRead.find(c) != std::string_view::npos || (target && c == '%'))
      return refuse(Shown(c));
    if ((c == '#' || c == ':') && backslashes > 0) return refuse("a backslash before " + Shown(c));
    if (c == ' ') {
      // The run is already in `out`, so adding its length plus one makes 2n+1 in all: one
      // backslash before a space becomes three.
      out.append(backslashes + 1, '\\');  // double the run before it, then escape
      out += c;
    } else if (c == '#' || c == ':') {
      out += '\\';
      out += c;
    } else if (c == '$') {
      out += "$$";
    } else {
      out += c;
    }
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  return out;
}

// `error` is not cleared here and must come in empty. After a false return, `text` ends with the
// refused rule and is not to be used.
bool DepfileText(const std::vector<ExportResult>& results, std::string& text, std::string& error) {
  text.clear();
  std::string why;
  auto escaped = [&](const std::string& path, bool target) {
    std::string e = DepfileEscape(path, target, why);
    if (why.empty() || !error.empty()) return e;
    // A control character in the message would break its line: the path is cut there.
    size_t end = 0;
    while (end < path.size() && static_cast<unsigned char>(path[end]) >= 0x20 && path[end] != 0x7F) ++end;
    // A path made of "out", a tab and "a.mot" is shown as "out...", with "a tab" as the reason.
    error = "the path " + path.substr(0, end) + (end < path.size() ? "..." : "") + " holds " + why +
            ", which Make and Ninja cannot both read";
    return e;
  };
  for (const ExportResult& r : results) {
    if (r.filesWritten.empty()) continue;  // nothing of it was written
    text += escaped(r.output, true) + ":";
    for (const std::string& d : r.dependencies) text += " \\\n  " + escaped(d, false);
    text += "\n";
    if (!error.empty()) return false;
  }
  return true;
}

}  // namespace host
