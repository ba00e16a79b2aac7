// mobtool: looks into the files the pipeline writes (.mot, .mob, .MSK).
//   mobtool info FILE        what it holds, per object and in total
//   mobtool check FILE       structural findings with stable codes
//   mobtool dump FILE        everything as JSON
//   mobtool gltf FILE OUT    a glTF 2.0 binary
//   mobtool view FILE [OUT]  a self-contained viewer page
#include <cstdio>
#include <cstring>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "mobtool.h"
#include "platform/output_file.h"

namespace {

using namespace mobtool;

bool Print(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    fmt::print(stderr, "Error: cannot write standard output: {}\n", std::strerror(errno));
    return false;
  }
  return true;
}

std::optional<formats::Format> ParseFormat(const std::string& name) {
  if (name == "mot") return formats::Format::Mot;
  if (name == "mob") return formats::Format::Mob;
  if (name == "msk") return formats::Format::Msk;
  return std::nullopt;
}

struct Common {
  std::string file;
  std::string format;
  bool json = false;
};

int LoadOrFail(const Common& c, bool keep_arrays, std::optional<Loaded>& out) {
  std::optional<formats::Format> format;
  if (!c.format.empty()) format = ParseFormat(c.format);
  std::string error;
  out = Load(c.file, format, keep_arrays, error);
  if (!out) {
    fmt::print(stderr, "Error: {}\n", error);
    return kUnreadable;
  }
  return kOk;
}

// Findings as warnings/errors on standard error, for the commands that write files.
void ReportFindings(const Loaded& file) {
  for (const formats::Finding& f : file.model.findings) {
    bool error = formats::FindingSeverity(f.code) == formats::Severity::Error;
    std::string where = f.line ? fmt::format("{}:{}", file.path, f.line) : fmt::format("{}: offset {}", file.path, f.offset);
    fmt::print(stderr, "{}: {}: {} {}\n", error ? "Error" : "Warning", where, formats::FindingCodeName(f.code), f.message);
  }
}

int Glb(const Common& c, const std::vector<std::string>& textures, std::string& glb, std::optional<Loaded>& file) {
  if (int s = LoadOrFail(c, true, file)) return s;
  if (file->model.errors) {
    ReportFindings(*file);
    fmt::print(stderr, "Error: {} has {} errors (see mobtool check {}); nothing written\n", c.file, file->model.errors, c.file);
    return kFindings;
  }
  GltfOptions options;
  options.texture_dirs = textures;
  GltfResult r = BuildGlb(*file, options);
  for (const std::string& w : r.warnings) fmt::print(stderr, "Warning: {}\n", w);
  glb = std::move(r.glb);
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"mobtool: inspect, check and view the pipeline's .mot, .mob and .MSK files"};
  app.set_version_flag("--version", "mobtool 1.0.0");
  app.require_subcommand(1);
  app.fallthrough(false);

  Common c;
  std::string out;
  std::vector<std::string> textures;
  bool codes_json = false;
  auto add_file = [&](CLI::App* sub) {
    sub->add_option("FILE", c.file, "a .mot, .mob or .MSK file")->required();
    sub->add_option("--format", c.format, "read FILE as this format whatever its extension")->check(CLI::IsMember({"mot", "mob", "msk"}));
  };
  CLI::App* info = app.add_subcommand("info", "vertices, triangles, materials, textures and bounds per object and in total");
  add_file(info);
  info->add_flag("--json", c.json, "the same as JSON");
  CLI::App* check = app.add_subcommand("check", "structural validation; exit 1 when errors are found");
  add_file(check);
  check->add_flag("--json", c.json, "the findings as JSON");
  CLI::App* dump = app.add_subcommand("dump", "the whole content as JSON");
  add_file(dump);
  CLI::App* gltf = app.add_subcommand("gltf", "write a glTF 2.0 binary (.glb), Y up");
  add_file(gltf);
  gltf->add_option("OUT", out, "the .glb file to write")->required();
  gltf->add_option("--textures", textures, "another folder to look for textures in (repeatable)")->allow_extra_args(false);
  CLI::App* view = app.add_subcommand("view", "write a self-contained HTML viewer page (default FILE.html)");
  add_file(view);
  view->add_option("OUT", out, "the .html file to write");
  view->add_option("--textures", textures, "another folder to look for textures in (repeatable)")->allow_extra_args(false);
  CLI::App* codes = app.add_subcommand("codes", "list the check codes");
  codes->add_flag("--json", codes_json, "as JSON");

  // A run ended by a signal leaves no temporary output file behind.
  platform::SetOutputTag("mobtool");
  platform::RemoveOutputsOnSignals();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);
    return status == 0 ? kOk : kUsage;
  }

  std::string text;
  JsonWriter json(text);
  std::optional<Loaded> file;
  if (*codes) {
    if (codes_json) json.BeginArray();
    for (formats::Code code : formats::AllFindingCodes()) {
      const char* sev = formats::FindingSeverity(code) == formats::Severity::Error ? "error" : "warning";
      if (codes_json)
        json.BeginObject().Key("code").Str(formats::FindingCodeName(code)).Key("severity").Str(sev).Key("summary")
            .Str(formats::FindingCodeSummary(code)).EndObject();
      else
        text += fmt::format("{:<24} {:<8} {}\n", formats::FindingCodeName(code), sev, formats::FindingCodeSummary(code));
    }
    if (codes_json) json.EndArray(), text += '\n';
    return Print(text) ? kOk : kOutputFailed;
  }
  if (*info || *check) {
    if (int s = LoadOrFail(c, false, file)) return s;
    if (*info) {
      if (c.json) InfoJson(*file, json), text += '\n';
      else InfoText(*file, text);
      return Print(text) ? kOk : kOutputFailed;
    }
    if (c.json) CheckJson(*file, json), text += '\n';
    else CheckText(*file, text);
    if (!Print(text)) return kOutputFailed;
    return file->model.errors ? kFindings : kOk;
  }
  if (*dump) {
    if (int s = LoadOrFail(c, true, file)) return s;
    DumpJson(*file, json);
    text += '\n';
    return Print(text) ? kOk : kOutputFailed;
  }
  std::string glb;
  if (int s = Glb(c, textures, glb, file)) return s;
  std::string error;
  if (*gltf) {
    if (!WriteOutput(out, glb, error)) {
      fmt::print(stderr, "Error: {}\n", error);
      return kOutputFailed;
    }
    fmt::print("wrote {} ({} bytes)\n", out, glb.size());
    return kOk;
  }
  // view
  if (out.empty()) out = c.file + ".html";
  InfoJson(*file, json);
  std::optional<std::string> page = BuildViewerPage(*file, glb, text);
  if (!page) {
    fmt::print(stderr, "Error: this mobtool was built without its viewer script (run scripts/install-deps.sh and rebuild)\n");
    return kOutputFailed;
  }
  if (!WriteOutput(out, *page, error)) {
    fmt::print(stderr, "Error: {}\n", error);
    return kOutputFailed;
  }
  fmt::print("wrote {} ({} bytes)\n", out, page->size());
  return kOk;
}
