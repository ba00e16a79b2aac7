// What an export job is asked to do, and everything that happened in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/max.h"
#include "message_sink.h"
#include "scene_input.h"
#include "terminal.h"
#include "written_counts.h"

namespace host {

// Every field that changes an output's bytes, its messages or its status also
// goes into the export cache's key (ExportKeyText, export_key.cpp).
struct ExportRequest {
  std::string scene;       // the scene file
  std::string output;      // the chosen file name, exactly as DoExport gets it
  std::string pluginsDir;  // "" = the folder of the program
  bool suppressPrompts = false;
  Answer answer = Answer::Ask;
  std::optional<TimeValue> time;  // default: the scene's
  SceneOptions sceneOptions;
  // Split meshes the output's format cannot hold in one object (split.h).
  bool split = true;
  // Check that the output can be created before the export (a batch checks
  // its folder once instead: the checks of many exports into one folder
  // queue up on the folder).
  bool checkOutput = true;
  // Leave the commit of the outputs to the caller: their finished temporary
  // files are handed over in ExportResult::prepared (a batch commits many
  // exports' outputs together).
  bool commitLater = false;
  bool quiet = false;        // the terminal shows only error boxes (and questions it must ask)
  bool allowErrors = false;  // an export with errors ends with status 0
};

struct ExportResult {
  int status = 0;  // an ExitStatus
  std::string scene, output;
  std::string plugin;               // the chosen library's file name; "" when none was chosen
  std::string exporterDescription;  // its exporter's long description
  bool ran = false;                 // DoExport was called
  int doExportResult = 0;           // what DoExport returned
  bool cancelled = false;           // cancelled by Ctrl-C (the cancel query answered so)
  std::vector<Message> messages;
  // What the first output holds, counted as it was written (written_counts.h).
  OutputStats written;
  uint64_t materials = 0;  // distinct materials of the mesh nodes: those without sub-materials, reached through the trees
  std::vector<std::string> filesRead;     // opened for reading by the plug-ins during the export, in order, once each
  std::vector<std::string> filesWritten;  // the files the export replaced or created, in order
  // With commitLater: the finished temporary files that are to replace
  // filesWritten (those written directly are not listed), in order.
  std::vector<std::string> preparedTemps, preparedTargets;
  uint64_t bytesWritten = 0;              // their sizes after the export
  // Every file the outputs depend on, for depfiles: the scene file, the files
  // the loader read besides it, the textures the scene names that exist, the
  // files the plug-ins read and the plug-in libraries; in that order, once each.
  std::vector<std::string> dependencies;
  // Files the result depends on not being there: textures the scene names,
  // files the loader and the plug-ins looked for, that did not exist (the
  // export cache checks that they still do not).
  std::vector<std::string> absentFiles;
  // Folders the plug-ins listed (a texture search), with what they held
  // (platform::FolderListing's text): the export cache checks that they still
  // hold the same.
  struct FolderListed {
    std::string folder, mask, listing;
  };
  std::vector<FolderListed> foldersListed;
  double loadSeconds = 0, exportSeconds = 0, totalSeconds = 0;
  uint64_t peakMemoryBytes = 0;  // the process's peak resident size when the job ended
  // The export cache: "" (not used), "miss" (exported), "local" or "remote"
  // (the output and messages taken from that store).
  std::string cache;

  size_t count(MessageKind kind) const;
};

}  // namespace host
