/*
 * Chooses the exporter for an output by its extension, and works out which file the .MSK exporter
 * really opens for names ending in '~'. The two scans differ: OutputExtension takes both '/' and
 * '\' as separators, while MskExtensionScan follows the exporter, where '/' is an ordinary
 * character.
 */
#include "exporter_choice.h"

#include "format_facts/msk.h"
#include "host/text.h"
#include "platform/hooks.h"

namespace host {
namespace {

std::string BaseName(const std::string& output) {
  const size_t slash = output.find_last_of("/\\");
  return slash == std::string::npos ? output : output.substr(slash + 1);
}

// The .MSK exporter's folders for its tilde conventions.
constexpr char kDoubleTildeDir[] = "F:\\dev\\Morvath\\msk\\";
constexpr char kSingleTildeDir[] = "F:\\dev\\Morvath\\mskmax\\";

// From the end to the last '.' or '\' (or position 0), as the .MSK exporter
// scans a name; '/' is no separator there.
size_t MskExtensionScan(const std::string& s) {
  // The test i == s.size() forces the first step back, so s[i] is read only inside the string.
  // "a.b/c" gives 1, since '/' does not stop the scan; "abc" and "" give 0.
  size_t i = s.size();
  while (i > 0 && (i == s.size() || (s[i] != '.' && s[i] != '\\'))) --i;
  return i;
}

}  // namespace

std::string OutputExtension(const std::string& output) {
  const std::string base = BaseName(output);
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot + 1);
}

bool NameChosenByExporter(const std::string& output) {
  if (Lower(OutputExtension(output)) != Lower(format_facts::kMskExtension)) return false;
  const size_t i = MskExtensionScan(output);
  // For "out~.msk" the scan stops at 4 and output[3] is '~'. The test i >= 1 keeps ".msk" from
  // reading before the start.
  return i >= 1 && i < output.size() && output[i] == '.' && output[i - 1] == '~';
}

std::string ExporterOutputName(const std::string& output, const std::string& sceneFileName) {
  if (!NameChosenByExporter(output)) return output;
  const size_t i = MskExtensionScan(output);
  std::string name = (i >= 2 && output[i - 2] == '~' ? kDoubleTildeDir : kSingleTildeDir) + sceneFileName;
  const size_t e = MskExtensionScan(name);
  // With a scene name without a dot the scan stops at the folder's last '\', so nothing is cut
  // before the extension is appended.
  if (e < name.size() && name[e] == '.') name.resize(e);
  return name + "." + format_facts::kMskExtension;
}

ChosenExporter ChooseExporter(const PluginSet& libs, const std::string& output, const Notes& note) {
  const std::string ext = OutputExtension(output);
  ChosenExporter chosen;
  std::string available;
  for (const auto& lib : libs) {
    for (const PluginClass& c : lib->classes()) {
      if (!c.isSceneExporter()) continue;
      ExporterPtr e = lib->create(c);
      if (!e) {
        note(MessageKind::Warning,
             lib->fileName() + ": class \"" + platform::ToUtf8(c.name) + "\" created no exporter object");
        continue;
      }
      ExporterTexts texts = ReadExporterTexts(*e);
      bool matches = false;
      for (const std::wstring& x : texts.extensions) {
        if (x.empty()) continue;
        const std::string extension = platform::ToUtf8(x);
        available += (available.empty() ? "" : ", ") + extension + " (" + lib->fileName() + ")";
        // An empty extension matches no exporter, but the loop still collects the list for the
        // error message.
        matches = matches || (!ext.empty() && Lower(extension) == Lower(ext));
      }
      if (!matches) continue;
      if (chosen.exporter) {
        note(MessageKind::Warning,
             lib->fileName() + " also exports ." + ext + "; using " + chosen.library->fileName());
        continue;
      }
      chosen.exporter = std::move(e);
      // Borrowed from `libs`, which must outlive the returned choice.
      chosen.library = lib.get();
      chosen.texts = std::move(texts);
    }
  }
  if (!chosen.exporter)
    note(MessageKind::Error, output + ": no exporter for " +
                                 (ext.empty() ? std::string("a name without extension") : "the extension ." + ext) +
                                 " (available: " + (available.empty() ? "none" : available) + ")");
  return chosen;
}

}  // namespace host
