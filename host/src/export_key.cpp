#include "export_key.h"

#include <cstdio>

#include "platform/hooks.h"

namespace host {
namespace {

class KeyText {
 public:
  KeyText& add(const char* name, const std::string& value) {
    text_ += name;
    text_ += '=';
    // One line per field whatever the value holds.
    for (char c : value) {
      if (c == '\\' || c == '\n') text_ += '\\';
      text_ += c == '\n' ? 'n' : c;
    }
    text_ += '\n';
    return *this;
  }
  KeyText& add(const char* name, bool value) { return add(name, std::string(value ? "1" : "0")); }
  KeyText& add(const char* name, double value) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return add(name, std::string(buffer));
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

const char* AnswerName(Answer a) {
  switch (a) {
    case Answer::Yes: return "yes";
    case Answer::No: return "no";
    case Answer::Ask: return "ask";
  }
  return "ask";
}

// What loading a scene depends on besides the scene's bytes.
void AddSceneOptions(KeyText& k, const SceneOptions& s) {
  k.add("smoothAngle", static_cast<double>(s.smoothAngle)).add("tgaTextures", s.tgaTextures);
  k.add("tgaCache", s.tgaCache ? "dir:" + *s.tgaCache : std::string("default"));
  k.add("unitMetres", s.unitMetres).add("scale", s.scale).add("upAxis", std::to_string(s.upAxis));
  // Where Windows paths lead decides which files are read and written.
  std::string drives;
  for (char letter = 'A'; letter <= 'Z'; ++letter)
    if (auto dir = platform::TranslatePath(std::string(1, letter) + ":/")) drives += std::string(1, letter) + "=" + *dir + ";";
  k.add("drives", drives);
}

}  // namespace

std::string ConvertKeyText(const std::string& scene, const std::string& output, const SceneOptions& options) {
  KeyText k;
  k.add("command", std::string("convert")).add("scene", scene).add("output", output);
  AddSceneOptions(k, options);
  return k.take();
}

std::string ExportKeyText(const ExportRequest& r) {
  KeyText k;
  k.add("command", std::string("export"));
  // The names as given: outputs hold them (the MSK header names the output),
  // and a JSON scene's relative texture paths are joined with the scene's.
  k.add("scene", r.scene).add("output", r.output);
  k.add("suppressPrompts", r.suppressPrompts).add("answer", std::string(AnswerName(r.answer)));
  k.add("time", r.time ? std::to_string(*r.time) : std::string("scene"));
  k.add("split", r.split).add("allowErrors", r.allowErrors);
  AddSceneOptions(k, r.sceneOptions);
  return k.take();
}

}  // namespace host
