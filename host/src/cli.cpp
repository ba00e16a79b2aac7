/*
 * Turns argv into either a filled CommandLine to run or an int exit status for a process that is
 * already done (help, version or a usage error). The commands' options are first registered with
 * CLI11, bound to members of the result or to local strings; after the parse, the helpers above
 * convert those strings and check their ranges, and then the combinations of options and the
 * number of arguments are checked. A refused value is thrown as a UsageError and ends, like
 * CLI11's own errors, in one message and a pointer to the help on standard error.
 */
#include "cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cmdline/command_app.h"
#include "exit_status.h"

#ifndef MORVATH_VERSION
// Stands in when the build defines no version, so that --version still has a string to print.
#define MORVATH_VERSION "unknown"
#endif

namespace host {
namespace {

// Thrown by the Parse helpers and by ParseCommandLine's own checks, and caught at the end of
// ParseCommandLine, which puts "Error: " before the message. It does not derive from
// std::exception, so a handler for that type would let it pass.
struct UsageError {
  std::string message;
};


// The options that load a scene, shared by export, info and convert.
struct FrameText {
  // Raw option values; ParseUnit, ParseScale and ParseUpAxis turn them into numbers once the parse
  // is over, and only for options that were given.
  std::string units, scale, upAxis;
};

// CLI11 keeps references to the arguments and writes to them during the parse, so the caller's
// variables must outlive it. Several commands bind the same variables, which works because their
// values are read for the one chosen command.
void AddLoaderOptions(CLI::App* sub, CommandLine& line, std::vector<std::string>& drives, std::string& smoothAngle,
                      std::string& tgaCache, std::string& importTimeout, FrameText& frame) {
  // One value is taken per --drive, so in "--drive C=/mnt/c scene.json" the scene stays a
  // positional argument and is not swallowed as a second mapping. TakeAll gathers the repeated
  // options in the order given.
  sub->add_option("--drive", drives,
                  "map drive letter X: to DIR (repeatable); also resolves\nWindows texture paths of interchange scenes")
      ->option_text("X=DIR")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  sub->add_option("--smooth-angle", smoothAngle,
                  "formats without normals: faces are smooth across edges of at\nmost DEG degrees (0 to 180, default 45)")
      ->option_text("DEG");
  sub->add_flag("--tga-textures", line.tgaTextures, "convert referenced non-TGA images to 24-bit TGA files");
  sub->add_option("--tga-cache", tgaCache, "where those TGA files go")->option_text("DIR");
  sub->add_option("--import-timeout", importTimeout,
                  "interchange scenes: end an import that takes longer than S\nseconds (default 120, 0 = no limit)")
      ->option_text("S");
  sub->add_option("--units", frame.units,
                  "interchange scenes: bring every scene to this unit from the\none its file states (a file that "
                  "states none is taken as\nalready in it); by default scenes are taken as stored")
      ->option_text("m|cm|mm|in|ft");
  sub->add_option("--scale", frame.scale, "interchange scenes: scale by F, after --units")->option_text("F");
  sub->add_option("--up-axis", frame.upAxis,
                  "interchange scenes: the axis that is up in the file, where\nthe file or its format is wrong about it")
      ->option_text("x|y|z|-x|-y|-z");
}

// Returns the unit's length in metres, so "cm" gives 0.01. Names are matched exactly, including
// their case: "CM" is refused.
double ParseUnit(const std::string& v) {
  static const std::pair<const char*, double> kUnits[] = {{"m", 1}, {"cm", 0.01}, {"mm", 0.001}, {"in", 0.0254}, {"ft", 0.3048}};
  for (const auto& [name, metres] : kUnits)
    if (v == name) return metres;
  throw UsageError{"option '--units' expects m, cm, mm, in or ft, got '" + v + "'"};
}

// The lower bound also refuses zero and negative factors. No errno check is needed: a number too
// large for a double, such as 1e999, comes back as infinity and fails the isfinite test.
double ParseScale(const std::string& v) {
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (v.empty() || *end || !std::isfinite(d) || d < 1e-6 || d > 1e6)
    throw UsageError{"option '--scale' expects a factor from 0.000001 to 1000000, got '" + v + "'"};
  return d;
}

// Codes the axis as 1, 2 or 3 for x, y or z, with the sign as its direction: "-z" gives -3. 0 is
// never returned.
int ParseUpAxis(const std::string& v) {
  static const std::pair<const char*, int> kAxes[] = {{"x", 1}, {"y", 2}, {"z", 3}, {"-x", -1}, {"-y", -2}, {"-z", -3}};
  for (const auto& [name, axis] : kAxes)
    if (v == name) return axis;
  throw UsageError{"option '--up-axis' expects x, y, z, -x, -y or -z, got '" + v + "'"};
}

// The export cache's options (export, convert and cache).
struct CacheOptionText {
  // Raw values of the cache options, checked and converted after the parse. The url and timeout
  // stay empty for the cache command, which does not register their options.
  std::string dir, url, timeout, size;
};

// With `all` false, registration stops after the folder and the size: the cache command works on
// the local cache and has no options for the shared store or for going without a cache.
void AddCacheOptions(CLI::App* sub, CommandLine& line, CacheOptionText& text, bool all) {
  sub->add_option("--cache", text.dir,
                  "the local export cache's folder (default: $MORVATH_CACHE, else\n$XDG_CACHE_HOME/morvath, else "
                  "~/.cache/morvath)")
      ->option_text("DIR");
  sub->add_option("--cache-size", text.size, "the local cache's bound (default 5G; K, M, G suffixes)")
      ->option_text("BYTES");
  if (!all) return;
  // Without disable_flag_override, CLI11 would accept a value on a flag, as in --no-cache=false.
  // With it such a value is a parse error, which Translate rewords as "takes no value".
  sub->add_flag("--no-cache", line.noCache, "neither read nor write the export cache")->disable_flag_override();
  sub->add_option("--cache-url", text.url,
                  "the shared store (HTTP GET/PUT/HEAD; default: $MORVATH_CACHE_URL);\ncredentials from a netrc "
                  "file or $MORVATH_CACHE_HEADER")
      ->option_text("URL");
  sub->add_flag("--cache-read-only", line.cacheReadOnly, "read the shared store, never write to it")
      ->disable_flag_override();
  sub->add_option("--cache-timeout", text.timeout, "seconds a request to the shared store may take (default 10)")
      ->option_text("S");
}

// Reads a number, fractions allowed, and an optional binary suffix: "5G" is 5 * 1073741824 =
// 5368709120 bytes, "1.5K" is 1536, and a plain number is bytes.
uint64_t ParseSize(const std::string& v) {
  char* end = nullptr;
  errno = 0;
  double n = std::strtod(v.c_str(), &end);
  std::string unit = end ? end : "";
  // Whatever follows the number is the suffix. An unknown one gives scale 0, which serves as the
  // error mark in the check below, so "5GB" is refused.
  double scale = unit.empty() ? 1 : unit == "K" || unit == "k" ? 1024.0 : unit == "M" ? 1048576.0 : unit == "G" ? 1073741824.0 : 0;
  // The 1e18 limit is applied to the product, not to the number typed, and keeps the cast within
  // uint64_t, whose largest value is about 1.8e19; converting a double outside that range would be
  // undefined.
  if (v.empty() || errno || !std::isfinite(n) || n < 0 || scale == 0 || n * scale > 1e18)
    throw UsageError{"option '--cache-size' expects a size such as 500M or 5G, got '" + v + "'"};
  return static_cast<uint64_t>(n * scale);
}

// Fractions of a second are accepted. Unlike --import-timeout, 0 is refused here and does not mean
// "no limit".
double ParseCacheTimeout(const std::string& v) {
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (v.empty() || *end || !std::isfinite(d) || d <= 0 || d > 3600)
    throw UsageError{"option '--cache-timeout' expects seconds above 0, up to 3600, got '" + v + "'"};
  return d;
}

// CLI11's own messages for the few errors it reports itself, in our words.
std::string Translate(const CLI::ParseError& e) {
  // Works on the wording of CLI11's messages, so a CLI11 release that words them differently falls
  // through to its own text at the end: still an error, only phrased otherwise.
  std::string what = e.what();
  if (auto at = what.find(" was given a disallowed flag override"); at != std::string::npos) {
    std::string name = what.substr(0, at);
    // The name can come without dashes; they are added so that the message shows the option as it
    // is typed. A name that already starts with a dash, such as -q, is left alone.
    if (name.rfind("-", 0) != 0) name = "--" + name;
    return "option '" + name + "' takes no value";
  }
  // Matches the form "--time: 1 required TEXT missing", which becomes "option '--time' needs a
  // value". The 8 is the length of " missing", and the size test keeps the subtraction from
  // wrapping round on a shorter message.
  if (auto at = what.find(": "); at != std::string::npos && what.find(" required ") != std::string::npos &&
                                 what.size() > 8 && what.compare(what.size() - 8, 8, " missing") == 0)
    return "option '" + what.substr(0, at) + "' needs a value";
  return what;
}

// errno must be cleared first, since strtoll sets it on overflow but does not reset it on success.
// A number beyond long long is caught by errno, one that merely exceeds 32 bits by the range test,
// and trailing text such as "12x" by *end.
TimeValue ParseTime(const std::string& v) {
  errno = 0;
  char* end = nullptr;
  long long t = std::strtoll(v.c_str(), &end, 10);
  if (v.empty() || *end || errno || t < INT32_MIN || t > INT32_MAX)
    throw UsageError{"option '--time' expects a 32-bit integer, got '" + v + "'"};
  return static_cast<TimeValue>(t);
}

int ParseTimeout(const std::string& v) {
  errno = 0;
  char* end = nullptr;
  long long t = std::strtoll(v.c_str(), &end, 10);
  // A day is far beyond any import; the bound keeps the deadline's arithmetic small.
  if (v.empty() || *end || errno || t < 0 || t > 86400)
    throw UsageError{"option '--import-timeout' expects whole seconds from 0 to 86400 (0 = no limit), got '" + v + "'"};
  return static_cast<int>(t);
}

// strtod also reads "nan", and every comparison with NaN is false, so the range tests alone would
// let it through; isfinite stops it. Both ends, 0 and 180, are accepted.
float ParseAngle(const std::string& v) {
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (v.empty() || *end || !std::isfinite(d) || d < 0 || d > 180)
    throw UsageError{"option '--smooth-angle' expects degrees from 0 to 180, got '" + v + "'"};
  return static_cast<float>(d);
}

}  // namespace

// Returns the status as the variant's int when there is nothing left to run: kExitOk after help or
// the version, kExitUsage after an error. The caller has to test which alternative it holds before
// using the command line.
std::variant<CommandLine, int> ParseCommandLine(int argc, char** argv) {
  CommandLine line;
  cmdline::CommandApp program("scenehost", "export",
                              "Usage: scenehost COMMAND [OPTIONS] ARGS...\n"
                              "\n"
                              "A command-line host for the Morvath scene-export plug-ins.\n"
                              "\n"
                              "SCENE is a native JSON scene file (.json) or, in builds with the importer, an\n"
                              "interchange format (glTF, FBX, OBJ, 3DS, ...).\n",
                              "Example:\n  scenehost export examples/level1.json out/level1.mot\n\n" +
                                  ExitStatusHelp({kExitOk, kExitUsage, kExitCannotCreate, kExitCannotOpen,
                                                  kExitBadInput, kExitOutOfMemory, kExitWriteFailed,
                                                  kExitPluginProblem, kExitExportFailed, kExitExportedWithErrors,
                                                  kExitInterrupted}));
  CLI::App& app = program.app();

  std::vector<std::string> drives;
  // Numbers are bound as text, so CLI11 converts nothing and a bad value is reported by the Parse
  // helper with its accepted range.
  std::string smoothAngle, tgaCache, time, importTimeout, jobs;
  FrameText frame;
  CacheOptionText cacheText;
  bool yes = false, no = false;

  // Each command collects its positional arguments in the same line.args; how many are right is
  // checked after the parse, when the command is known.
  auto command = [&](const char* name, const char* summary, const char* args, const char* text) {
    return program.AddCommand(name, summary, args, line.args, text);
  };
  auto plugins = [&](CLI::App* sub) {
    sub->add_option("--plugins", line.pluginsDir, "the plug-in folder (default: beside scenehost, or ../lib/morvath/plugins when installed)")
        ->option_text("DIR");
  };

  CLI::App* exportCmd = command("export", "export SCENE with the plug-in whose extension matches OUTPUT's",
                                "SCENE OUTPUT",
                                "   or: scenehost export [OPTIONS] -o DIR --format mot|msk SCENE...\n"
                                "\n"
                                "Loads every plug-in library of the plug-in folder, picks the exporter whose\n"
                                "extension matches OUTPUT's (case-insensitive) and runs its export with OUTPUT as\n"
                                "the chosen file name. With -o DIR, every SCENE is exported to DIR/NAME.mot or\n"
                                "DIR/NAME.MSK (NAME: the scene file's name without extension), up to -j at once,\n"
                                "each in a worker process of its own; the run's status is the worst of them.\n"
                                "Messages appear on standard error; one summary line per scene (and a total for\n"
                                "-o DIR) on standard output. The first Ctrl-C cancels the export, a second one\n"
                                "quits.\n");
  plugins(exportCmd);
  exportCmd->add_flag("--suppress-prompts", line.suppressPrompts, "run the export with prompts suppressed")
      ->disable_flag_override();
  exportCmd->add_flag("--yes", yes, "answer every question Yes (OK)")->disable_flag_override();
  exportCmd->add_flag("--no", no,
                      "answer every question No (Cancel); without --yes or --no,\nquestions are asked on the "
                      "terminal, or answered No when there is none")
      ->disable_flag_override();
  exportCmd->add_option("--time", time, "the current time (default: the scene's)")->option_text("T");
  // Bound to the negative form of the option and inverted into line.split after the parse, so
  // splitting is on unless --no-split is given.
  bool noSplit = false;
  exportCmd->add_flag("--no-split", noSplit,
                      "keep meshes whole that the output's format cannot hold in one\nobject (the exporter then "
                      "skips them); by default they are split")
      ->disable_flag_override();
  exportCmd->add_flag("-q,--quiet", line.quiet, "print nothing but errors")->disable_flag_override();
  exportCmd->add_flag("-v,--verbose", line.verbose,
                      "also print each object written, the files read and written,\nand what the importer did")
      ->disable_flag_override();
  exportCmd->add_flag("--allow-errors", line.allowErrors,
                      "end with status 0 when the export completed although a\nplug-in reported errors")
      ->disable_flag_override();
  exportCmd->add_option("--report", line.report,
                        "write a JSON report of the run to FILE, whatever its outcome\n('-': standard output, the summary lines then go to standard error)")
      ->option_text("FILE");
  exportCmd->add_option("--depfile", line.depfile,
                        "write a Make/Ninja depfile: each output with the scene, the\ntextures and the plug-in "
                        "libraries it was made from ('-': standard\noutput, as for --report)")
      ->option_text("FILE");
  exportCmd->add_option("-o,--output-dir", line.outputDir,
                        "export every SCENE given into DIR, each output named after\nits scene (with --format)")
      ->option_text("DIR");
  exportCmd->add_option("--format", line.format, "the exporter for -o DIR: mot (.mot) or msk (.MSK)")
      ->option_text("mot|msk");
  exportCmd->add_option("-j,--jobs", jobs, "with -o DIR: run up to N exports at once, each in a worker\nprocess (default: one per processor)")
      ->option_text("N");
  AddLoaderOptions(exportCmd, line, drives, smoothAngle, tgaCache, importTimeout, frame);
  AddCacheOptions(exportCmd, line, cacheText, true);
  exportCmd->footer("Examples:\n"
                    "  scenehost export --yes examples/level1.json out/level1.MSK\n"
                    "  scenehost export -o out --format mot --depfile out/all.d examples/assets/scenes/*.json\n\n" +
                    ExitStatusHelp({kExitOk, kExitUsage, kExitCannotCreate, kExitCannotOpen, kExitBadInput,
                                     kExitOutOfMemory, kExitWriteFailed, kExitPluginProblem, kExitExportFailed,
                                     kExitExportedWithErrors, kExitInterrupted}));

  CLI::App* infoCmd = command("info", "show the node tree, meshes, materials and maps of SCENE", "SCENE",
                              "Shows the node tree with kinds and hidden state, per mesh its counts, material\n"
                              "IDs and smoothing groups, the materials and the maps.\n");
  infoCmd->add_flag("--json", line.json, "print the scene's statistics as JSON: totals, bounding box,\nper-mesh counts")
      ->disable_flag_override();
  AddLoaderOptions(infoCmd, line, drives, smoothAngle, tgaCache, importTimeout, frame);
  infoCmd->footer("Example:\n  scenehost info --json examples/level1.json\n\n" + ExitStatusHelp({kExitOk, kExitUsage, kExitCannotOpen, kExitBadInput, kExitOutOfMemory, kExitInterrupted}));

  CLI::App* pluginsCmd = command("plugins", "list the plug-in libraries and their classes", "",
                                 "Lists each plug-in library with its description, version and classes, and per\n"
                                 "class its name, category, super-class and class identifiers; for exporters also\n"
                                 "the extensions and descriptions.\n");
  plugins(pluginsCmd);
  pluginsCmd->footer("Example:\n  scenehost plugins --plugins build/bin\n\n" + ExitStatusHelp({kExitOk, kExitUsage, kExitOutOfMemory, kExitPluginProblem}));

  CLI::App* convertCmd = command("convert", "write SCENE as a native JSON scene file", "SCENE OUT.json",
                                 "Writes SCENE, as loaded, as a native JSON scene file.\n");
  AddLoaderOptions(convertCmd, line, drives, smoothAngle, tgaCache, importTimeout, frame);
  AddCacheOptions(convertCmd, line, cacheText, true);
  convertCmd->footer("Example:\n  scenehost convert scene.gltf scene.json\n\n" + ExitStatusHelp(
      {kExitOk, kExitUsage, kExitCannotCreate, kExitCannotOpen, kExitBadInput, kExitOutOfMemory, kExitWriteFailed,
       kExitInterrupted}));

  CLI::App* cacheCmd = command("cache", "show, check or empty the local export cache", "stats|clear|verify",
                               "stats: the entries, their size and bound, and the hits and misses counted;\n"
                               "clear: remove every entry; verify: check every entry against its hash and\n"
                               "remove the damaged ones.\n");
  AddCacheOptions(cacheCmd, line, cacheText, false);
  cacheCmd->footer("Example:\n  scenehost cache stats\n\n" + ExitStatusHelp({kExitOk, kExitUsage, kExitWriteFailed}));

  // Set inside the try once the parse has succeeded or help was asked for; the error path below
  // does not rely on it and looks the command up again.
  const CLI::App* chosen = nullptr;
  try {
    // "--name=" with nothing after it would make CLI11 take the next argument
    // as the value.
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      // After "--" the words are plain arguments, so a file name that looks like an option and
      // ends in '=' is left alone.
      if (a == "--") break;
      // The size test leaves out a bare "--=", which has no name to report. For "--time=" the
      // message names '--time', with the '=' cut off.
      if (a.rfind("--", 0) == 0 && a.size() > 3 && a.back() == '=')
        throw UsageError{"option '" + a.substr(0, a.size() - 1) + "' needs a value"};
    }
    // CallForHelp derives from CLI::ParseError, so it has to be caught in this inner try; the
    // outer handler would print it as an error and return kExitUsage.
    try {
      app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
      // Starts from the program's own help and replaces it when a command word was parsed:
      // "scenehost info --help" prints the help of info, "scenehost --help" the general one.
      chosen = &app;
      for (const CLI::App* sub : app.get_subcommands()) chosen = sub;
      std::fputs(chosen->help().c_str(), stdout);
      return kExitOk;
    }
    // Top-level leftovers come first: they stand before the command.
    if (std::string error = program.LeftoverError(); !error.empty()) throw UsageError{error};
    // Answered before the arguments are looked at, so --version needs no scene or output.
    if (program.version()) {
      std::printf("scenehost %s\n", MORVATH_VERSION);
      return kExitOk;
    }
    chosen = program.chosen();
    line.command = chosen->get_name();

    // False for an option the chosen command does not have, since the lookup then gives null; that
    // lets the checks below run for all commands alike. It also tells an option given with an
    // empty value from one not given, which the bound string alone cannot.
    auto given = [chosen](const char* name) {
      const CLI::Option* o = chosen->get_option_no_throw(name);
      return o && o->count() > 0;
    };
    if (given("--plugins") && line.pluginsDir.empty()) throw UsageError{"option '--plugins' needs a folder"};
    for (const std::string& d : drives) {
      // Needs the letter, '=' and at least one character of folder: "C=/mnt/c" becomes the pair
      // 'C' and "/mnt/c", while "C=" is refused. The cast matters because isalpha is undefined for
      // negative char values.
      if (d.size() < 3 || !std::isalpha(static_cast<unsigned char>(d[0])) || d[1] != '=')
        throw UsageError{"option '--drive' expects X=DIR with a drive letter X, got '" + d + "'"};
      line.drives.emplace_back(d[0], d.substr(2));
    }
    // Here and below, a field of `line` is assigned only when its option was given; otherwise it
    // keeps the default CommandLine gives it.
    if (given("--time")) line.time = ParseTime(time);
    if (given("--smooth-angle")) line.smoothAngle = ParseAngle(smoothAngle);
    if (given("--import-timeout")) line.importTimeout = ParseTimeout(importTimeout);
    if (given("--units")) line.unitMetres = ParseUnit(frame.units);
    if (given("--scale")) line.scale = ParseScale(frame.scale);
    if (given("--up-axis")) line.upAxis = ParseUpAxis(frame.upAxis);
    if (given("--tga-cache")) {
      // An empty value can still arrive as a separate empty argument, for example from an unset
      // shell variable in quotes; the scan of argv catches just the "--tga-cache=" form.
      if (tgaCache.empty()) throw UsageError{"option '--tga-cache' needs a folder"};
      line.tgaCache = tgaCache;
    }
    line.split = !noSplit;
    if (given("--cache")) {
      if (cacheText.dir.empty()) throw UsageError{"option '--cache' needs a folder"};
      line.cacheDir = cacheText.dir;
    }
    if (given("--cache-url")) {
      if (cacheText.url.empty()) throw UsageError{"option '--cache-url' needs a URL"};
      line.cacheUrl = cacheText.url;
    }
    if (given("--cache-timeout")) line.cacheTimeout = ParseCacheTimeout(cacheText.timeout);
    if (given("--cache-size")) line.cacheSize = ParseSize(cacheText.size);
    if (yes && no) throw UsageError{"options '--yes' and '--no' exclude each other"};
    // With neither flag the questions are asked; the check before this has ruled out both being
    // set, so the order of the two tests does not matter.
    line.answer = yes ? Answer::Yes : no ? Answer::No : Answer::Ask;
    if (line.quiet && line.verbose) throw UsageError{"options '--quiet' and '--verbose' exclude each other"};
    if (given("--report") && line.report.empty()) throw UsageError{"option '--report' needs a file name"};
    if (given("--depfile") && line.depfile.empty()) throw UsageError{"option '--depfile' needs a file name"};
    // Two documents on one stream could not be told apart. One of them may use '-' while the other
    // goes to a file.
    if (line.report == "-" && line.depfile == "-")
      throw UsageError{"options '--report' and '--depfile' cannot both be '-' (standard output)"};
    // True only for export, the one command that registers --output-dir.
    const bool batch = given("--output-dir");
    if (batch && line.outputDir.empty()) throw UsageError{"option '--output-dir' needs a folder"};
    if (given("--format") && line.format != "mot" && line.format != "msk")
      throw UsageError{"option '--format' expects mot or msk, got '" + line.format + "'"};
    // Refuses either option without the other. For a command that has neither, both sides are
    // false and the check passes.
    if (batch != given("--format")) throw UsageError{"options '--output-dir' and '--format' go together"};
    if (given("--jobs")) {
      // Checked before the number is read, so "-j abc" without -o reports the missing folder
      // option, not the bad number.
      if (!batch) throw UsageError{"option '--jobs' needs '--output-dir DIR'"};
      char* end = nullptr;
      errno = 0;
      long n = std::strtol(jobs.c_str(), &end, 10);
      if (jobs.empty() || *end || errno || n < 1 || n > 1024)
        throw UsageError{"option '--jobs' expects a number from 1 to 1024, got '" + jobs + "'"};
      line.jobs = static_cast<int>(n);
    }
    // Batch mode returns here because it takes any number of scenes from one up; the count check
    // further down would demand exactly SCENE and OUTPUT.
    if (batch) {
      if (line.args.empty()) throw UsageError{"'export -o DIR' takes one or more scenes, got none"};
      return line;
    }

    // The argument of cache is an action word and not a file, so it is checked against the list
    // here and the command returns before the general count check.
    if (line.command == "cache") {
      const std::vector<std::string> actions = {"stats", "clear", "verify"};
      if (line.args.size() != 1) throw UsageError{"'cache' takes one of stats, clear or verify"};
      if (std::find(actions.begin(), actions.end(), line.args[0]) == actions.end()) {
        // An empty result means that no action is close enough to suggest, and the message then
        // ends after the word that was typed.
        const std::string meant = cmdline::ClosestMatch(line.args[0], actions);
        throw UsageError{"'cache' takes one of stats, clear or verify, got '" + line.args[0] + "'" +
                         (meant.empty() ? "" : ": did you mean '" + meant + "'?")};
      }
      return line;
    }
    // Also the index into `shapes`, so the two must stay in step: a command taking three arguments
    // would need a fourth entry there. What is neither plugins nor info here is export or convert,
    // with two arguments each.
    const size_t wanted = line.command == "plugins" ? 0 : line.command == "info" ? 1 : 2;
    // (export -o DIR takes its scenes above.)
    const char* const shapes[] = {"no arguments", "one argument (SCENE)", "two arguments"};
    if (line.args.size() != wanted)
      throw UsageError{"'" + line.command + "' takes " + shapes[wanted] +
                       (line.command == "export"    ? " (SCENE OUTPUT)"
                        : line.command == "convert" ? " (SCENE OUT.json)"
                                                    : "") +
                       ", got " + std::to_string(line.args.size())};
    return line;
  } catch (const CLI::ParseError& e) {
    // Both handlers only print; control then falls out of the try to the usage hint and the
    // kExitUsage return, which they share.
    std::fprintf(stderr, "Error: %s\n", Translate(e).c_str());
  } catch (const UsageError& e) {
    std::fprintf(stderr, "Error: %s\n", e.message.c_str());
  }
  // The help to point at: the command's, when the command word was understood.
  std::string forCommand;
  // The trailing space belongs to the name, so that the hint reads "scenehost info --help" with a
  // command and "scenehost --help" without one.
  for (const CLI::App* sub : app.get_subcommands()) forCommand = sub->get_name() + " ";
  // When the error came before or early in the parse, as from the "--name=" scan, CLI11 has no
  // parsed command to report. The filter that accepts everything then lists all registered
  // commands, and the first argument is compared with their names: "scenehost info --units=" still
  // points at the help of info.
  if (forCommand.empty() && argc > 1)
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
      if (sub->get_name() == argv[1]) forCommand = sub->get_name() + " ";
  std::fprintf(stderr, "Run 'scenehost %s--help' for usage.\n", forCommand.c_str());
  return kExitUsage;
}

}  // namespace host
