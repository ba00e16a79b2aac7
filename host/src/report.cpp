/*
 * Turns finished export results into console lines, a JSON report and a depfile. Counting goes
 * through Totals and the verdict through Outcome, so the summary, the total line and the report
 * agree on both. The overall status is passed in by the caller and is not worked out here. Console
 * text goes to the streams the Console holds, while the report and the depfile go through
 * WriteWhole.
 */
#include "report.h"

#include <fmt/format.h>

#include "depfile.h"
#include "exit_status.h"
#include "platform/output_file.h"

#ifndef MORVATH_VERSION
// Used when the build passes no version; the report then gives "unknown" as programVersion.
#define MORVATH_VERSION "unknown"
#endif

namespace host {
namespace {

// Sums over one or more results. Errors, warnings and questions are counted from the message
// lists, the other figures from the counts and file lists in the results. line() leaves out the
// message counts, so its callers append errors and warnings themselves.
struct Totals {
  uint64_t objects = 0, subObjects = 0, vertices = 0, triangles = 0, materials = 0, texturesRead = 0,
           bytesWritten = 0, errors = 0, warnings = 0, questions = 0;
  void add(const ExportResult& r) {
    objects += r.written.objects.size();
    subObjects += r.written.subObjects;
    vertices += r.written.vertices;
    triangles += r.written.triangles;
    materials += r.materials;
    texturesRead += r.filesRead.size();
    bytesWritten += r.bytesWritten;
    errors += r.count(MessageKind::Error);
    warnings += r.count(MessageKind::Warning);
    questions += r.count(MessageKind::Question);
  }
  std::string line() const {
    return fmt::format(
        "{} objects, {} sub-objects, {} vertices, {} triangles, {} materials, {} textures read, {} bytes written",
        objects, subObjects, vertices, triangles, materials, texturesRead, bytesWritten);
  }
  nlohmann::ordered_json json() const {
    return {{"objects", objects},     {"subObjects", subObjects},     {"vertices", vertices},
            {"triangles", triangles}, {"materials", materials},       {"texturesRead", texturesRead},
            {"bytesWritten", bytesWritten}, {"errors", errors},       {"warnings", warnings},
            {"questions", questions}};
  }
};

// Totals of a single result, using the same add() as the sum over a batch, so a new figure needs
// adding in one place.
Totals Of(const ExportResult& r) {
  Totals t;
  t.add(r);
  return t;
}

}  // namespace

// Errors are shown even when quiet. Warnings are dropped by quiet, and the remaining kinds need
// verbose without quiet. A suppressed message gives an empty string, which hostMessage can write
// without effect.
std::string Console::hostMessageLine(const Message& m) const {
  switch (m.kind) {
    case MessageKind::Error: return fmt::format("Error: {}\n", m.text);
    case MessageKind::Warning: return v_.quiet ? "" : fmt::format("Warning: {}\n", m.text);
    default: return v_.verbose && !v_.quiet ? fmt::format("Note: {}\n", m.text) : "";
  }
}

void Console::hostMessage(const Message& m) const { std::fputs(hostMessageLine(m).c_str(), err_); }

// The interrupted status is tested first, so a cancelled export stays "cancelled" even if it
// reported errors. An ok status with at least one error message still reads "exported with
// errors", so the outcome can be worse than the status suggests. Callers compare these strings, so
// a changed wording must be changed in total() too.
std::string Outcome(const ExportResult& r) {
  if (r.status == kExitInterrupted) return "cancelled";
  if (r.status == kExitExportedWithErrors || (r.status == kExitOk && r.count(MessageKind::Error) > 0))
    return "exported with errors";
  if (r.status == kExitOk) return "exported";
  return "failed";
}

// The status number is added for anything but ok. An export with error messages but an ok status
// therefore reads "exported with errors" without a number, while kExitExportedWithErrors shows
// one. The plug-in part is left out when no plug-in is recorded, and the cache note appears just
// for "local" and "remote".
std::string SummaryLine(const ExportResult& r) {
  const Totals t = Of(r);
  std::string outcome = Outcome(r);
  if (r.status != kExitOk) outcome += fmt::format(" (status {})", r.status);
  const char* from = r.cache == "local" ? " (from the local cache)" : r.cache == "remote" ? " (from the shared cache)" : "";
  return fmt::format("{}: {} -> {}{}: {}, {:.2f} s, {} errors, {} warnings{}", outcome, r.scene, r.output,
                     r.plugin.empty() ? "" : " with " + r.plugin, t.line(), r.totalSeconds, t.errors, t.warnings, from);
}

void Console::summary(const ExportResult& r) const {
  if (v_.quiet) return;
  fmt::print(out_, "{}\n", SummaryLine(r));
  // The object and file lists are verbose detail; quiet has already returned above, so it wins
  // when both are set.
  if (!v_.verbose) return;
  for (const ObjectStats& o : r.written.objects)
    fmt::print(out_, "  object \"{}\": {} vertices, {} triangles, {} materials\n", o.name, o.vertices, o.triangles,
               o.subObjects);
  for (const std::string& f : r.filesRead) fmt::print(out_, "  read {}\n", f);
  for (const std::string& f : r.filesWritten) fmt::print(out_, "  wrote {}\n", f);
}

// Outcome has four values but there are three counters: "cancelled" falls into the failed one, so
// the three add up to the number of scenes. `seconds` comes from the caller and is not the sum of
// the scenes' times.
void Console::total(const std::vector<ExportResult>& results, int status, double seconds) const {
  if (v_.quiet) return;
  Totals t;
  size_t exported = 0, withErrors = 0, failed = 0;
  for (const ExportResult& r : results) {
    t.add(r);
    std::string o = Outcome(r);
    (o == "exported" ? exported : o == "exported with errors" ? withErrors : failed) += 1;
  }
  fmt::print(out_, "total: {} scenes ({} exported, {} with errors, {} failed): {}, {:.2f} s, {} errors, {} warnings; status {}\n",
             results.size(), exported, withErrors, failed, t.line(), seconds, t.errors, t.warnings, status);
}

// Builds the report in one pass: a scene's messages and objects are collected first and moved into
// its entry, while `all` gathers the grand totals. The ordered JSON type keeps keys in the order
// written here, so moving a line changes the layout of the report. A DoExport result that does not
// exist, because the export did not run, is null and not 0; an empty cache name is null too.
nlohmann::ordered_json ReportJson(const std::vector<ExportResult>& results, int status) {
  using json = nlohmann::ordered_json;
  json scenes = json::array();
  Totals all;
  for (const ExportResult& r : results) {
    all.add(r);
    json messages = json::array();
    for (const Message& m : r.messages) {
      json entry = {{"kind", MessageKindName(m.kind)}, {"caption", m.caption}, {"text", m.text}};
      // The answer key exists on questions alone, so readers must not expect it on other kinds.
      if (m.kind == MessageKind::Question) entry["answer"] = m.answer;
      messages.push_back(std::move(entry));
    }
    json objects = json::array();
    for (const ObjectStats& o : r.written.objects)
      objects.push_back({{"name", o.name}, {"subObjects", o.subObjects}, {"vertices", o.vertices}, {"triangles", o.triangles}});
    scenes.push_back({{"scene", r.scene},
                      {"output", r.output},
                      {"plugin", r.plugin},
                      {"exporter", r.exporterDescription},
                      {"status", r.status},
                      {"statusText", ExitStatusMeaning(r.status)},
                      {"outcome", Outcome(r)},
                      {"doExport", r.ran ? json(r.doExportResult) : json(nullptr)},
                      {"cancelled", r.cancelled},
                      {"messages", std::move(messages)},
                      {"objects", std::move(objects)},
                      {"totals", Of(r).json()},
                      {"filesRead", r.filesRead},
                      {"filesWritten", r.filesWritten},
                      {"timings", {{"loadSeconds", r.loadSeconds}, {"exportSeconds", r.exportSeconds}, {"totalSeconds", r.totalSeconds}}},
                      {"peakMemoryBytes", r.peakMemoryBytes},
                      {"cache", r.cache.empty() ? json(nullptr) : json(r.cache)}});
  }
  // The scene count is put in first and the sums are merged behind it, which makes it the first
  // key.
  json totals = {{"scenes", results.size()}};
  totals.update(all.json());
  return {{"version", kReportVersion},
          {"program", "scenehost"},
          {"programVersion", MORVATH_VERSION},
          {"status", status},
          {"statusText", ExitStatusMeaning(status)},
          {"scenes", std::move(scenes)},
          {"totals", std::move(totals)}};
}

namespace {

// Writes `text` to `path` whole or not at all ("-": standard output); "" or
// the error.
std::string WriteWhole(const std::string& path, const std::string& text, const char* what) {
  // The steps are chained with ||, so the first failure skips the rest: nothing is written after a
  // failed open, and nothing is committed after a failed write. The reason is read from the same
  // object, before it goes out of scope.
  platform::OutputFile out;
  if (!(path == "-" ? out.OpenStandardOutput() : out.Open(path)) || !out.Write(text.data(), text.size()) ||
      !out.Commit())
    return (path == "-" ? std::string("standard output") : path) + ": cannot write the " + what + ": " + out.reason();
  return {};
}

}  // namespace

// The replace handler matters because file names may hold any bytes: with the JSON library's
// default handler, dump would throw on invalid UTF-8 and no report would be written.
std::string WriteReport(const std::string& path, const std::vector<ExportResult>& results, int status) {
  // Paths and names that are not UTF-8 keep their place with U+FFFD.
  return WriteWhole(
      path, ReportJson(results, status).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n",
      "report");
}

std::string WriteDepfile(const std::string& path, const std::vector<ExportResult>& results) {
  std::string text, error;
  // The text is built in full before the target is opened, so a failure here leaves an existing
  // depfile as it was.
  if (!DepfileText(results, text, error)) return path + ": cannot write the depfile: " + error;
  return WriteWhole(path, text, "depfile");
}

}  // namespace host
