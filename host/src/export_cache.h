// Exports answered from the export cache.
//
// An export's result is found in two steps, as compiler caches do. The first
// key hashes what is known before the export: the program and the libraries
// it runs with, the plug-in libraries' bytes, the scene file's bytes and the
// request's options (export_key.h). It names a manifest of earlier results,
// each with the files that export read besides (the depfile's list: the files
// the importer opened, the textures, the files the plug-ins opened) and their
// hashes, the hash of the output it wrote and what the run reported. A result
// is taken when every one of its files still has the same hash, and, where the
// output or the messages name the working folder, when the run is in the same
// folder. Its output is then written from the store through the same output
// rules as an export's file, and its messages are replayed.
//
// The cache never changes a result: whatever goes wrong with it (a damaged
// entry, a full disk, a server that is down) is a one-line warning, and the
// export runs as it would without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "export_job.h"

namespace host {

struct CacheSettings {
  bool enabled = false;
  std::string dir;                       // the local store's folder
  uint64_t limitBytes = 5ull << 30;      // its size bound
  std::string url;                       // the shared store; "" = none
  bool readOnly = false;                 // read the shared store, never write it
  double timeoutSeconds = 10;            // per request to the shared store
};

class ExportCache {
 public:
  explicit ExportCache(CacheSettings settings);
  ~ExportCache();
  ExportCache(const ExportCache&) = delete;
  ExportCache& operator=(const ExportCache&) = delete;

  const CacheSettings& settings() const { return settings_; }

  // Runs RunExportJob(request, observer, plugins), or answers it from the
  // cache; stores what it can of a result it ran.
  ExportResult run(const ExportRequest& request, const MessageObserver& observer, const PluginSet* plugins);

  // Hashes what every export's key holds (the program, its libraries and
  // `plugins`) now, and says why the local store is not used if it is not: a
  // batch's runner does both once before its workers fork.
  void prepare(const PluginSet& plugins, const MessageObserver& observer);

  // convert: `run` loads SCENE and writes OUTPUT (a POSIX path), returning
  // its status, messages, dependencies (the scene, the files the loader read,
  // the textures the scene names that exist), absent textures and the file
  // written; or the result is answered from the cache.
  ExportResult convert(const std::string& scene, const std::string& output, const SceneOptions& options,
                       const MessageObserver& observer, const std::function<ExportResult()>& run);

 private:
  // The result of the action whose first key is `firstKey` and whose output is
  // `real`: from the cache, or run and stored. `keyed`: files the first key
  // holds already; `before`: messages of this run that precede the action's.
  ExportResult answer(const std::string& firstKey, const std::string& real, const ExportRequest& request,
                      const MessageObserver& observer, const std::set<std::string>& keyed,
                      const std::vector<Message>& before, bool interactive, const std::function<ExportResult()>& run,
                      std::chrono::steady_clock::time_point start);

  struct State;
  CacheSettings settings_;
  std::unique_ptr<State> state_;
};

}  // namespace host
