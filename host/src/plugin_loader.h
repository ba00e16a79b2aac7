// Plug-in libraries loaded at run time by their four entry points.
//
// A library is opened with dlopen (static construction and the load
// notification run then), its entry points and the identity of each class are
// queried at once, and it is closed when the PluginLibrary is destroyed
// (descriptors are destroyed then). Exporter objects are made on demand through
// the descriptor and must be released before their library.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "frame/max.h"

namespace host {

// One class of a library, as its descriptor describes it.
struct PluginClass {
  ClassDesc* desc = nullptr;  // owned by the library; never deleted
  int index = 0;              // LibClassDesc index
  int isPublic = 0;
  std::wstring name, category;
  SClass_ID superClass = 0;
  Class_ID classId;
  bool isSceneExporter() const { return superClass == SCENE_EXPORT_CLASS_ID; }
};

// An exporter object; deleting it goes through its virtual destructor (the
// library's host-heap release).
struct SceneExportDeleter {
  void operator()(SceneExport* e) const { delete e; }
};
using ExporterPtr = std::unique_ptr<SceneExport, SceneExportDeleter>;

// What an exporter object says about itself for the export dialog.
struct ExporterTexts {
  std::vector<std::wstring> extensions;
  std::wstring longDesc, shortDesc, author, copyright, other1, other2;
  unsigned version = 0;
};
ExporterTexts ReadExporterTexts(SceneExport& exporter);

class PluginLibrary {
 public:
  // Opens `path`. Returns null with an empty `error` when the file is a shared
  // library without the four entry points (not a plug-in), null with a message
  // when it cannot be loaded.
  static std::unique_ptr<PluginLibrary> Open(const std::string& path, std::string& error);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  const std::string& path() const { return path_; }
  std::string fileName() const;
  const std::wstring& description() const { return description_; }
  int numberClasses() const { return numberClasses_; }
  ULONG version() const { return version_; }
  const std::vector<PluginClass>& classes() const { return classes_; }

  // A new exporter object of class `c` (Create), or null when the descriptor
  // returns none.
  ExporterPtr create(const PluginClass& c) const;

 private:
  PluginLibrary() = default;
  void* handle_ = nullptr;
  std::string path_;
  std::wstring description_;
  int numberClasses_ = 0;
  ULONG version_ = 0;
  std::vector<PluginClass> classes_;
};

using PluginSet = std::vector<std::unique_ptr<PluginLibrary>>;

// Every plug-in library (*.so) of `dir`, in file-name order. Libraries that
// cannot be loaded are reported in `warnings` and left out; libraries that are
// no plug-ins are left out silently.
std::vector<std::unique_ptr<PluginLibrary>> LoadPluginFolder(const std::string& dir, std::vector<std::string>& warnings,
                                                             std::string& error);

// The plug-in folder of a host program in `programDir` when none is given: that
// folder itself when it holds the build tree's marker file (named by
// MORVATH_BUILD_TREE_MARKER; the build writes it beside the programs it makes,
// nothing installs it), as programs and plug-ins share bin/ there; else `installedRelative` resolved against it (an installed tree,
// e.g. bin/../lib/morvath/plugins). What else lies beside the program (such as
// the system's ld.so in /usr/bin) does not matter.
std::string DefaultPluginFolder(const std::string& programDir, const std::string& installedRelative);

}  // namespace host
