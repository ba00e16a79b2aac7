// The batch runner: many export jobs in worker processes.
//
// The plug-ins keep their run state in library-wide variables and the platform
// layer's hooks are process-wide, so one process runs one export at a time. The
// runner loads the plug-in folder once, then forks up to `jobs` workers, which
// share the libraries as loaded; each worker runs the jobs the runner hands it,
// one after the other, as File > Export runs one export after another in the
// desktop host, and sends back each ExportResult through a pipe. (A worker per
// job would be simpler still, but a fork costs about 0.3 ms here, serially in
// the runner, more than a small export takes.) What a job prints (its
// messages) goes into a memory file and comes back with its result, so that
// the output of a run is in request order whatever order the jobs finished in.
//
// Ctrl-C (interruption.h): workers are in process groups of their own and
// handle Ctrl-C as a run of its own does; the runner starts no further job
// after the first and passes it on to the workers, and with the second ends
// them (removing their temporary files) and itself at once. A worker that dies in a job (a crash inside a plug-in)
// fails that job with the reason; a new worker takes the jobs left.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "export_cache.h"
#include "export_job.h"
#include "report.h"

namespace host {

// Called once per job, in request order, with the job's result and what its
// worker printed on its standard output and error.
using BatchObserver = std::function<void(size_t index, const ExportResult& result, const std::string& printed)>;

// The plug-in folder (the requests' pluginsDir, the same for all) is loaded
// once, before the first worker is made. A folder that cannot be loaded fails
// every request (status 8). With a cache, each worker runs its jobs through it.
std::vector<ExportResult> RunBatch(const std::vector<ExportRequest>& requests, int jobs, Verbosity verbosity,
                                   const BatchObserver& observer, ExportCache* cache = nullptr);

// Why two requests would write one file, or nothing (output_target.h): the
// names their exporters open, a .MSK exporter's own names for the tilde
// conventions included, which come from the scene files' names (a native
// scene's "fileName", read here; a scene that cannot be read writes nothing).
std::optional<std::string> SameOutputFile(const std::vector<ExportRequest>& requests);

// The number of jobs to run at once by default: the processors online.
int DefaultJobs();

}  // namespace host
