#include "exporter_choice.h"

#include "host/text.h"
#include "platform/hooks.h"

namespace host {
namespace {

std::string BaseName(const std::string& output) {
  const size_t slash = output.find_last_of("/\\");
  return slash == std::string::npos ? output : output.substr(slash + 1);
}

}  // namespace

std::string OutputExtension(const std::string& output) {
  const std::string base = BaseName(output);
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot + 1);
}

bool NameChosenByExporter(const std::string& output) {
  const std::string base = BaseName(output);
  const size_t dot = base.rfind('.');
  return dot != std::string::npos && dot > 0 && base[dot - 1] == '~';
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
        matches = matches || (!ext.empty() && Lower(extension) == Lower(ext));
      }
      if (!matches) continue;
      if (chosen.exporter) {
        note(MessageKind::Warning,
             lib->fileName() + " also exports ." + ext + "; using " + chosen.library->fileName());
        continue;
      }
      chosen.exporter = std::move(e);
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
