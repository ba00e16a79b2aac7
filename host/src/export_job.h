// One export job: one scene to one output, start to end. Loads the plug-ins,
// checks the output, loads and prepares the scene, chooses the exporter by the
// output's extension, runs its DoExport, commits or discards the outputs, and
// returns everything that happened as one ExportResult. The job prints nothing
// itself except through the terminal it drives (message boxes, questions,
// progress) and the observer it is given; summaries and reports are made from
// the result. Each step lives in its own unit; this one only sequences them.
//
// One job per process at a time: the plug-ins keep their run state in
// library-wide variables, and the platform layer's hooks are process-wide.
#pragma once

#include "export_request.h"
#include "plugin_loader.h"

namespace host {

// `plugins`: libraries already loaded (by a batch's runner before it forks the
// worker); when null the job loads the plug-in folder itself.
ExportResult RunExportJob(const ExportRequest& request, const MessageObserver& observer,
                          const PluginSet* plugins = nullptr);

}  // namespace host
