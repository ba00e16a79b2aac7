// The batch runner: many export jobs, each in a worker process of its own.
//
// The plug-ins keep their run state in library-wide variables and the platform
// layer's hooks are process-wide, so one process runs one export at a time. The
// runner forks a worker per job from the parent, which never loads a plug-in;
// the worker runs the job (loading the plug-ins itself), sends its
// ExportResult back through a pipe and ends. Up to `jobs` workers run at once.
// Everything a worker prints (its messages) is held back and handed over with
// its result, so that the output of a run is in request order whatever the
// order the workers finished in.
//
// Ctrl-C: workers are in process groups of their own; the runner passes each
// Ctrl-C on to the running workers (the first cancels their exports, a second
// ends them) and starts no further job. A worker that dies without a result
// (a crash inside a plug-in) gives a failed result that says so.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "export_job.h"
#include "report.h"

namespace host {

// Called once per job, in request order, with the job's result and what its
// worker printed on its standard output and error.
using BatchObserver = std::function<void(size_t index, const ExportResult& result, const std::string& printed)>;

// The plug-in folder (the requests' pluginsDir, the same for all) is loaded
// once, before the first worker is made; the workers share those libraries as
// loaded, each in its own copy of the process, so no export sees another's
// state. A folder that cannot be loaded fails every request (status 8).
std::vector<ExportResult> RunBatch(const std::vector<ExportRequest>& requests, int jobs, Verbosity verbosity,
                                   const BatchObserver& observer);

// The number of jobs to run at once by default: the processors online.
int DefaultJobs();

}  // namespace host
