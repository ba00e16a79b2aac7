// What a run tells its user and its build scripts, made from the export
// results alone: the host's messages on standard error, one summary line per
// export (and a total for many) on standard output, and the JSON report.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "export_job.h"

namespace host {

// The version of the report's layout; raised when a field changes meaning or
// goes away (new fields may appear without it).
inline constexpr int kReportVersion = 1;

struct Verbosity {
  bool quiet = false;    // nothing but errors
  bool verbose = false;  // per-object lines, the loader's notes, the files read
};

class Console {
 public:
  Console(Verbosity verbosity, FILE* out = stdout, FILE* err = stderr) : v_(verbosity), out_(out), err_(err) {}

  // "Error: ...", "Warning: ..." or (verbose only) "Note: ..." on standard error.
  void hostMessage(const Message& message) const;
  // The line hostMessage prints ("" when this verbosity prints none).
  std::string hostMessageLine(const Message& message) const;
  MessageObserver observer() const {
    return [this](const Message& m) { hostMessage(m); };
  }
  // The summary line of one export, and with --verbose its objects and files.
  void summary(const ExportResult& result) const;
  // The line that closes a run of several exports.
  void total(const std::vector<ExportResult>& results, int status, double seconds) const;

 private:
  Verbosity v_;
  FILE* out_;
  FILE* err_;
};

// "exported", "exported with errors", "cancelled" or "failed".
std::string Outcome(const ExportResult& result);
std::string SummaryLine(const ExportResult& result);

// The report of a run: every export's result, in order, and the run's status.
nlohmann::ordered_json ReportJson(const std::vector<ExportResult>& results, int status);
// Writes it to `path` (beside it first, then renamed); returns "" or the error.
std::string WriteReport(const std::string& path, const std::vector<ExportResult>& results, int status);

// Writes the depfile of a run (depfile.h) to `path`, beside it first, then
// renamed; returns "" or the error.
std::string WriteDepfile(const std::string& path, const std::vector<ExportResult>& results);

}  // namespace host
