// mobtool: looks into the files the pipeline writes (.mot, .mob, .MSK).
//   mobtool info FILE        what it holds, per object and in total
//   mobtool check FILE       structural findings with stable codes
//   mobtool dump FILE        everything as JSON
//   mobtool gltf FILE OUT    a glTF 2.0 binary ("-": standard output)
//   mobtool view FILE [OUT]  a self-contained viewer page ("-": standard output)
//   mobtool codes            the check codes
//   mobtool validate GLB...  the Khronos glTF validator on .glb files (Node.js)
// The command line follows scenehost's: the same help shape, messages and
// exit status table (cmdline/).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cmdline/exit_status.h"
#include "cmdline/command_app.h"
#include "cmdline/out_of_memory.h"
#include "cmdline/standard_output.h"

#include "mobtool.h"
#include "platform/output_file.h"

namespace {

using namespace mobtool;

// Runs the mobtool command line: main declares the subcommands, parses and checks the arguments,
// then goes to the branch of the command that was chosen. The reports of info, check, dump and
// codes are gathered in one string and printed at the end, while gltf and view stream their output
// through Emit. The helpers that return an int print their own message and return an exit status,
// which main passes on as it is. Loading comes before any output is opened, so a refused input
// leaves an existing output alone.
bool Print(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    fmt::print(stderr, "Error: cannot write standard output: {}\n", std::strerror(errno));
    return false;
  }
  return true;
}

// Matches lower case only, so "MOB" gives nothing. main turns that into a usage error before
// LoadOrFail gets to use the name.
std::optional<formats::Format> ParseFormat(const std::string& name) {
  if (name == "mot") return formats::Format::Mot;
  if (name == "mob") return formats::Format::Mob;
  if (name == "msk") return formats::Format::Msk;
  return std::nullopt;
}

// What the commands that read FILE share. The parser fills format and json through references;
// file is set from the first argument after parsing.
struct Common {
  std::string file;
  std::string format;
  bool json = false;
};

// On kOk `out` holds a value; on any other status the message is already printed. Callers test the
// result with `if (int s = ...)`, which relies on kOk being zero.
int LoadOrFail(const Common& c, bool keepArrays, std::optional<Loaded>& out) {
  // An empty format means that --format was not given, and only then does the extension decide.
  std::optional<formats::Format> format = c.format.empty() ? formats::FormatFromPath(c.file) : ParseFormat(c.format);
  if (!format) {
    fmt::print(stderr, "Error: {}: cannot tell the format from the extension (.mot, .mob or .msk; or give --format)\n",
               c.file);
    return kUsage;
  }
  std::string error;
  out = Load(c.file, *format, keepArrays, error);
  if (!out) {
    fmt::print(stderr, "Error: {}\n", error);
    return kCannotOpen;
  }
  return kOk;
}

// OUT given as "-" goes to standard output, with no "wrote" line beside it.
int Emit(const std::string& out, const std::function<bool(const ByteSink&)>& write) {
  std::string error;
  uint64_t bytes = 0;
  if (Status s = WriteOutput(out, write, bytes, error); s != kOk) {
    // The error is empty when `write` itself failed and has printed why; the test avoids a second,
    // blank message.
    if (!error.empty()) fmt::print(stderr, "Error: {}\n", error);
    return s;
  }
  // Not into the output itself when that is standard output.
  if (!cmdline::NamesStandardOutput(out)) fmt::print("wrote {} ({} bytes)\n", out, bytes);
  return kOk;
}

#ifndef MOBTOOL_VALIDATOR_FROM_BIN
#define MOBTOOL_VALIDATOR_FROM_BIN "../lib/morvath/gltf-validator"
#endif

// The Khronos glTF validator on `files` under Node.js ("node" on PATH): the
// validator and its script lie in MOBTOOL_VALIDATOR_FROM_BIN relative to this
// program, in the build tree as in the installed one.
int Validate(const std::vector<std::string>& files) {
  // Every file is opened once before Node.js starts, so one that cannot be read ends the run with
  // kCannotOpen and its name, before any file is validated.
  for (const std::string& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      fmt::print(stderr, "Error: cannot open {}: {}\n", f, std::strerror(errno));
      return kCannotOpen;
    }
    ::close(fd);
  }
  std::error_code ec;
  // The link leads to the running executable whatever the working directory or PATH, so the
  // validator is found relative to the program itself.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Folds the ".." without touching the disk: with the program in /opt/m/bin, the default gives
  // /opt/m/lib/morvath/gltf-validator.
  const std::filesystem::path dir = (self.parent_path() / MOBTOOL_VALIDATOR_FROM_BIN).lexically_normal();
  const std::string script = (dir / "validate_glb.cjs").string(), modules = (dir / "node_modules").string();
  // ec is tested first because it still holds the result of read_symlink; the exists call then
  // reuses it.
  if (ec || !std::filesystem::exists(dir / "node_modules" / "gltf-validator" / "package.json", ec)) {
    fmt::print(stderr, "Error: the glTF validator is not installed beside mobtool ({}); this build was made "
               "without tools/viewer/node_modules (run scripts/install-deps.sh and rebuild)\n", dir.string());
    return kMissingTool;
  }
  // Text still in this process's buffer has to come out ahead of what node prints to the same
  // standard output.
  std::fflush(stdout);
  std::vector<std::string> args = {"node", script, modules};
  args.insert(args.end(), files.begin(), files.end());
  // These pointers go into the strings of args, so args must not change from here on. The array is
  // built before the fork, which leaves the child nothing to do but exec; execvp needs the closing
  // null.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    fmt::print(stderr, "Error: cannot start node: {}\n", std::strerror(errno));
    return kMissingTool;
  }
  if (pid == 0) {
    execvp("node", argv.data());
    // Reached only when execvp failed. 127 is the shell's status for a command not found, and the
    // parent looks for it below. _exit skips the exit handlers and the stdio buffers copied from
    // the parent.
    _exit(127);
  }
  int status = 0;
  // A signal handled by this process can interrupt the wait; the child is then still to be
  // collected, so the call is repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal becomes 128 plus the signal number, as in a shell: SIGINT is 2, so 130,
  // which the last line of this function maps to kExitInterrupted.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // 0 and 1 are taken as the script's verdict on the files; any other status means that the
  // validation did not run to its end.
  if (code == 0 || code == 1) return code == 0 ? kOk : kFindings;
  if (code == 127) fmt::print(stderr, "Error: mobtool validate needs Node.js: no 'node' on PATH (apt install nodejs)\n");
  else fmt::print(stderr, "Error: the glTF validator ended with status {}\n", code);
  return code == 128 + SIGINT ? static_cast<int>(cmdline::kExitInterrupted) : static_cast<int>(kMissingTool);
}

// Thrown by main for mistakes that the parser does not report itself. It is caught beside
// CLI::ParseError, so both end with the same hint and kUsage.
struct UsageError {
  std::string message;
};

// Findings as warnings/errors on standard error, for the commands that write files.
void ReportFindings(const Loaded& file) {
  for (const formats::Finding& f : file.model.findings) {
    bool error = formats::FindingSeverity(f.code) == formats::Severity::Error;
    std::string where = f.line ? fmt::format("{}:{}", file.path, f.line) : fmt::format("{}: offset {}", file.path, f.offset);
    fmt::print(stderr, "{}: {}: {} {}\n", error ? "Error" : "Warning", where, formats::FindingCodeName(f.code), f.message);
  }
}

// Loads with the arrays kept, as the glb needs the values, and refuses a file with errors, because
// WriteGlb requires one without. The findings are printed only on that refusal.
int LoadForGlb(const Common& c, std::optional<Loaded>& file) {
  if (int s = LoadOrFail(c, true, file)) return s;
  if (file->model.errors) {
    ReportFindings(*file);
    fmt::print(stderr, "Error: {} has {} errors (see mobtool check {}); nothing written\n", c.file, file->model.errors, c.file);
    return kFindings;
  }
  return kOk;
}

// Writes the glb of `file` into `sink`, then its warnings.
// The textures it leaves out go to `missing`.
bool Glb(const Loaded& file, const std::vector<std::string>& textures, const ByteSink& sink,
         std::vector<MissingTexture>& missing) {
  GltfOptions options;
  options.textureDirs = textures;
  GltfResult r = WriteGlb(file, options, sink);
  for (const std::string& w : r.warnings) fmt::print(stderr, "Warning: {}\n", w);
  // Handed over even when writing failed. For view, the page lists these after the model, so they
  // must be in place when this function returns.
  missing = std::move(r.missing);
  return r.written;
}

}  // namespace

// Parsing and all usage checks come first, then the commands are tested in turn. validate and
// codes return without loading a file, info and check load without arrays, and dump, gltf and view
// load with them.
int main(int argc, char** argv) {
  // Out of memory anywhere is status 6 with a message, never an abort.
  cmdline::EndOutOfMemoryWithStatus(platform::RemovePendingOutputs);
  using cmdline::ExitStatusHelp;
  using cmdline::Program;
  cmdline::CommandApp program("mobtool", "gltf",
                              "Usage: mobtool COMMAND [OPTIONS] ARGS...\n"
                              "\n"
                              "Looks into the files the Morvath pipeline writes: object text files (.mot),\n"
                              "binary object files (.mob) and MSK files (.MSK).\n"
                              "\n"
                              "FILE's format follows its extension (.mot, .mob, .msk, any letter case);\n"
                              "--format mot|mob|msk overrides it.\n",
                              "Example:\n  mobtool check out/level1.mob\n\n" +
                                  ExitStatusHelp(Program::kMobtool, {kOk, kFindings, kUsage, kCannotCreate, kCannotOpen,
                                                                     kOutOfMemory, kWriteFailed, kMissingTool,
                                                                     cmdline::kExitInterrupted}));
  CLI::App& app = program.app();

  // The options keep references to these variables and the parser writes into them, so they are
  // declared before the commands and must live until parsing is over.
  Common c;
  std::vector<std::string> args;
  std::vector<std::string> textures;
  bool codes_json = false;
  // How many positional arguments a command takes, both ends included. {1, 2} makes the second one
  // optional and SIZE_MAX means no upper limit.
  struct Shape {
    size_t least, most;
  };
  std::map<const CLI::App*, Shape> shapes;
  // Registers a command, builds its help footer and records its shape. Each command has to be made
  // through here: shapes.at(chosen) below throws for one without an entry.
  auto command = [&](const char* name, const char* summary, const char* usage, Shape shape, const char* text,
                     const char* example, std::initializer_list<int> statuses) {
    CLI::App* sub = program.AddCommand(name, summary, usage, args, text);
    sub->footer(fmt::format("Example:\n  {}\n\n{}", example, ExitStatusHelp(Program::kMobtool, statuses)));
    shapes[sub] = shape;
    return sub;
  };
  // The option accepts any text; the value is checked after parsing, where the message can name
  // the accepted formats.
  auto format = [&](CLI::App* sub) {
    sub->add_option("--format", c.format, "read FILE as this format whatever its extension")->option_text("mot|mob|msk");
  };
  auto textureDirs = [&](CLI::App* sub) {
    // One DIR per --textures: without expected(1) and allow_extra_args(false), the option could
    // swallow a positional argument after it, such as OUT.glb. TakeAll keeps the folders of
    // repeated options, in order.
    sub->add_option("--textures", textures,
                    "another folder to look for textures in (repeatable); first\nbeside FILE and in its textures/ folder")
        ->option_text("DIR")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  };
  CLI::App* info = command("info", "vertices, triangles, materials, textures and bounds per object", "FILE", {1, 1},
                           "Shows one line per object of FILE (name, vertex and triangle counts, texture\n"
                           "coordinates, vertex colours, normals, texture, bounding box), then the totals.\n",
                           "mobtool info --json out/level1.MSK", {kOk, kUsage, kCannotOpen, kOutOfMemory, kWriteFailed});
  // Without the override, --json=false is refused as a usage error.
  info->add_flag("--json", c.json, "the same as JSON")->disable_flag_override();
  format(info);
  CLI::App* check = command("check", "structural findings with stable codes; status 1 on errors", "FILE", {1, 1},
                            "Checks FILE's structure and lists every finding with its code (see 'mobtool\n"
                            "codes'), line or offset, then a summary line. Ends with status 1 when a finding\n"
                            "is an error, as a linter does; warnings alone end with 0.\n",
                            "mobtool check out/level1.mot",
                            {kOk, kFindings, kUsage, kCannotOpen, kOutOfMemory, kWriteFailed});
  check->add_flag("--json", c.json, "the findings as JSON")->disable_flag_override();
  format(check);
  CLI::App* dump = command("dump", "everything FILE holds, as JSON on standard output", "FILE", {1, 1},
                           "Writes everything the reader took from FILE as JSON to standard output.\n",
                           "mobtool dump out/level1.mob > level1.json",
                           {kOk, kUsage, kCannotOpen, kOutOfMemory, kWriteFailed});
  format(dump);
  // One list for gltf and view, since both go through LoadForGlb and Emit and so end with the same
  // statuses.
  const std::initializer_list<int> writing = {kOk,          kFindings,    kUsage,
                                              kCannotCreate, kCannotOpen,  kOutOfMemory,
                                              kWriteFailed,  cmdline::kExitInterrupted};
  CLI::App* gltf = command("gltf", "write a glTF 2.0 binary (.glb), Y up", "FILE OUT.glb", {2, 2},
                           "Writes FILE's objects as a glTF 2.0 binary, Y up, textures embedded as PNG.\n"
                           "OUT.glb '-' writes it to standard output. A file with errors is refused\n"
                           "(status 1) and nothing is written; an existing OUT.glb is replaced only by a\n"
                           "whole new file.\n",
                           "mobtool gltf out/level1.mob out/level1.glb --textures examples/textures", writing);
  format(gltf);
  textureDirs(gltf);
  CLI::App* view = command("view", "write a self-contained HTML viewer page", "FILE [OUT.html]", {1, 2},
                           "Writes one HTML page that shows FILE's objects as the game loads them, with\n"
                           "its info table; it opens offline in any browser. OUT.html defaults to\n"
                           "FILE.html; '-' writes the page to standard output. Same refusal rule as gltf.\n",
                           "mobtool view out/level1.mob out/level1.html --textures examples/textures", writing);
  format(view);
  textureDirs(view);
  CLI::App* codes = command("codes", "list the check codes", "", {0, 0},
                            "Lists every finding code of check with its severity and meaning.\n", "mobtool codes --json",
                            {kOk, kUsage, kWriteFailed});
  codes->add_flag("--json", codes_json, "as JSON")->disable_flag_override();
  // Takes any number of files from one up, and passes them all to a single node process.
  CLI::App* validate =
      command("validate", "check .glb files with the Khronos glTF validator", "FILE.glb...", {1, SIZE_MAX},
              "Runs the Khronos glTF validator (installed with mobtool; it needs Node.js, 'node' on\n"
              "PATH) on each FILE.glb and prints its counts and every issue. Ends with status 1\n"
              "when a file has an error, as check does.\n",
              "mobtool validate out/level1.glb",
              {kOk, kFindings, kUsage, kCannotOpen, kMissingTool, cmdline::kExitInterrupted});

  // A run ended by a signal leaves no temporary output file behind.
  platform::SetOutputTag("mobtool");
  platform::RemoveOutputsOnSignals();
  // Stays null while the parser runs, so a parse error points to 'mobtool --help', while a mistake
  // found later names the command, as in 'mobtool gltf --help'.
  const CLI::App* chosen = nullptr;
  try {
    try {
      app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
      // Help is caught in the inner try because CallForHelp is also a ParseError, which the outer
      // handler would report as a mistake. The page shown is that of the parsed subcommand, or the
      // program's own when there is none.
      chosen = &app;
      for (const CLI::App* sub : app.get_subcommands()) chosen = sub;
      return Print(chosen->help()) ? kOk : kWriteFailed;
    }
    chosen = program.chosen();
    if (std::string error = program.LeftoverError(); !error.empty()) throw UsageError{error};
    // --version is answered before the checks on a command's options and argument count.
    if (program.version()) return Print("mobtool 1.0.0\n") ? kOk : kWriteFailed;
    const std::string name = chosen->get_name();
    // get_option_no_throw gives null for commands without --format, such as codes, where
    // get_option would throw. count() leaves out an option that was not given: c.format is then
    // empty, and ParseFormat would refuse it.
    if (chosen->get_option_no_throw("--format") && chosen->get_option("--format")->count() && !ParseFormat(c.format))
      throw UsageError{"option '--format' expects mot, mob or msk, got '" + c.format + "'"};
    const Shape shape = shapes.at(chosen);
    if (args.size() < shape.least || args.size() > shape.most) {
      // Indexed by `most`, and only for commands with a fixed count, so a fixed count above two
      // needs a further entry. For info without FILE the message reads "'info' takes one argument
      // (FILE), got 0".
      const char* const counts[] = {"no arguments", "one argument", "two arguments"};
      const std::string wanted = shape.least == shape.most ? counts[shape.most]
                                 : shape.most == SIZE_MAX  ? "one or more arguments"
                                                           : "one or two arguments";
      throw UsageError{"'" + name + "' takes " + wanted +
                       (shape.most ? " (" + program.formatter().usageArgs(chosen) + ")" : std::string()) + ", got " +
                       std::to_string(args.size())};
    }
  } catch (const CLI::ParseError& e) {
    fmt::print(stderr, "Error: {}\n", e.what());
    fmt::print(stderr, "Run 'mobtool {}--help' for usage.\n", chosen ? chosen->get_name() + " " : "");
    return kUsage;
  } catch (const UsageError& e) {
    fmt::print(stderr, "Error: {}\n", e.message);
    fmt::print(stderr, "Run 'mobtool {}--help' for usage.\n", chosen ? chosen->get_name() + " " : "");
    return kUsage;
  }
  // A CLI::App converts to true when it was parsed on the command line; the tests below choose the
  // command in the same way.
  if (*validate) return Validate(args);
  if (!args.empty()) c.file = args[0];
  const std::string out = args.size() > 1 ? args[1] : "";

  std::string text;
  // The writer appends to `text`, so a newline added to `text` afterwards lands behind the
  // finished document.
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
    return Print(text) ? kOk : kWriteFailed;
  }
  if (*info || *check) {
    if (int s = LoadOrFail(c, false, file)) return s;
    if (*info) {
      // The comma operator keeps both steps in this one branch, so the else still pairs with the
      // test of c.json.
      if (c.json) InfoJson(*file, json), text += '\n';
      else InfoText(*file, text);
      return Print(text) ? kOk : kWriteFailed;
    }
    if (c.json) CheckJson(*file, json), text += '\n';
    else CheckText(*file, text);
    // A report that could not be written outranks the findings: kWriteFailed is returned even for
    // a file with errors.
    if (!Print(text)) return kWriteFailed;
    return file->model.errors ? kFindings : kOk;
  }
  if (*dump) {
    if (int s = LoadOrFail(c, true, file)) return s;
    DumpJson(*file, json);
    text += '\n';
    return Print(text) ? kOk : kWriteFailed;
  }
  // Only gltf and view get this far.
  if (int s = LoadForGlb(c, file)) return s;
  std::vector<MissingTexture> missing;
  // Nothing is built here: the lambda runs when Emit or the viewer page calls it with a sink, and
  // fills `missing` as it does.
  const auto glb = [&](const ByteSink& sink) { return Glb(*file, textures, sink, missing); };
  if (*gltf) return Emit(out, glb);
  // view
  if (!HaveViewer()) {
    fmt::print(stderr, "Error: this mobtool was built without its viewer script (run scripts/install-deps.sh and rebuild)\n");
    return kCannotCreate;
  }
  // The info table goes into `text`, which the page inlines, so it has to be complete before Emit
  // starts writing.
  InfoJson(*file, json);
  // The default name keeps the extension: level1.mob becomes level1.mob.html. An empty result from
  // WriteViewerPage counts as a failed write, so Emit does not report a page as written.
  return Emit(out.empty() ? c.file + ".html" : out,
              [&](const ByteSink& sink) { return WriteViewerPage(*file, glb, text, sink, missing).value_or(false); });
}
