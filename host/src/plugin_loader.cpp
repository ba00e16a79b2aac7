/*
 * Finds plug-in libraries in a folder, opens them and records what their class descriptors say.
 * LoadPluginFolder lists and sorts the files and hands them to PluginLibrary::Open, which copies
 * texts and IDs but keeps the descriptor pointers. Those pointers, and exporters made through
 * them, are valid only while the PluginLibrary holds its handle.
 */
#include "plugin_loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/hooks.h"

namespace host {
namespace {

using LibDescriptionFn = const MCHAR* (*)();
using LibNumberClassesFn = int (*)();
using LibClassDescFn = ClassDesc* (*)(int);
using LibVersionFn = ULONG (*)();

// More classes than any library needs is taken as a broken library.
constexpr int kMaxClasses = 1024;

// Copies the text, so it outlives the library's buffer; null becomes an empty string.
std::wstring Text(const MCHAR* s) { return s ? std::wstring(s) : std::wstring(); }

}  // namespace

ExporterTexts ReadExporterTexts(SceneExport& e) {
  ExporterTexts t;
  // The count comes from the plug-in, so it is bounded before the loop: -1 becomes 0 and 100
  // becomes 64.
  int count = std::clamp(e.ExtCount(), 0, 64);
  for (int i = 0; i < count; ++i) t.extensions.push_back(Text(e.Ext(i)));
  t.longDesc = Text(e.LongDesc());
  t.shortDesc = Text(e.ShortDesc());
  t.author = Text(e.AuthorName());
  t.copyright = Text(e.CopyrightMessage());
  t.other1 = Text(e.OtherMessage1());
  t.other2 = Text(e.OtherMessage2());
  t.version = e.Version();
  return t;
}

std::unique_ptr<PluginLibrary> PluginLibrary::Open(const std::string& path, std::string& error) {
  error.clear();
  // Loading runs the library's static construction and its load notification.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    error = path + ": cannot load the library: " + (why ? why : "unknown error");
    return nullptr;
  }
  auto description = reinterpret_cast<LibDescriptionFn>(dlsym(handle, "LibDescription"));
  auto numberClasses = reinterpret_cast<LibNumberClassesFn>(dlsym(handle, "LibNumberClasses"));
  auto classDesc = reinterpret_cast<LibClassDescFn>(dlsym(handle, "LibClassDesc"));
  auto version = reinterpret_cast<LibVersionFn>(dlsym(handle, "LibVersion"));
  // `error` stays empty here, which is how LoadPluginFolder tells a foreign library from a broken
  // one.
  if (!description || !numberClasses || !classDesc || !version) {
    dlclose(handle);
    return nullptr;  // a library, but no plug-in
  }
  // The constructor is private, so make_unique cannot be used. With the handle stored first, an
  // early return below closes the library through the destructor.
  std::unique_ptr<PluginLibrary> lib(new PluginLibrary);
  lib->handle_ = handle;
  lib->path_ = path;
  lib->description_ = Text(description());
  lib->numberClasses_ = numberClasses();
  lib->version_ = version();
  if (lib->numberClasses_ < 0 || lib->numberClasses_ > kMaxClasses) {
    error = path + ": the library reports " + std::to_string(lib->numberClasses_) + " classes";
    return nullptr;
  }
  for (int i = 0; i < lib->numberClasses_; ++i) {
    ClassDesc* desc = classDesc(i);
    // Skipped descriptors make positions in classes_ differ from library indexes: if class 1 of 3
    // is null, the entries hold indexes 0 and 2.
    if (!desc) continue;
    PluginClass c;
    c.desc = desc;
    c.index = i;
    c.isPublic = desc->IsPublic();
    c.name = Text(desc->ClassName());
    c.superClass = desc->SuperClassID();
    c.classId = desc->ClassID();
    c.category = Text(desc->Category());
    lib->classes_.push_back(std::move(c));
  }
  return lib;
}

PluginLibrary::~PluginLibrary() {
  // Unloading destroys the library's descriptors.
  if (handle_) dlclose(handle_);
}

std::string PluginLibrary::fileName() const { return std::filesystem::path(path_).filename().string(); }

// The cast is unchecked, so `c` must satisfy isSceneExporter() and belong to this library.
ExporterPtr PluginLibrary::create(const PluginClass& c) const {
  // A scene-export class's Create makes a SceneExport.
  return ExporterPtr(static_cast<SceneExport*>(c.desc->Create(FALSE)));
}

std::vector<std::unique_ptr<PluginLibrary>> LoadPluginFolder(const std::string& dir, std::vector<std::string>& warnings,
                                                             std::string& error) {
  namespace fs = std::filesystem;
  std::vector<std::unique_ptr<PluginLibrary>> libs;
  std::vector<std::string> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) {
    error = dir + ": cannot read the plug-in folder: " + ec.message();
    return libs;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    // An error from is_regular_file, as for a dangling link, is overwritten by the next increment
    // and so does not end the listing.
    if (p.extension() == ".so" && it->is_regular_file(ec)) files.push_back(p.string());
  }
  // A failed increment turns the iterator into the end iterator, so the loop may finish normally
  // with `ec` set; without this test a partial list would pass as complete.
  if (ec) {
    error = dir + ": cannot read the plug-in folder: " + ec.message();
    return libs;
  }
  // Directory order is unspecified; sorting makes the load order repeatable.
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) {
    std::string problem;
    auto lib = PluginLibrary::Open(f, problem);
    if (lib)
      libs.push_back(std::move(lib));
    else if (!problem.empty())
      warnings.push_back(problem);
  }
  return libs;
}

std::string DefaultPluginFolder(const std::string& programDir, const std::string& installedRelative) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_regular_file(fs::path(programDir) / MORVATH_BUILD_TREE_MARKER, ec)) return programDir;
  // Resolved on the text alone: /opt/x/bin with ../lib/morvath/plugins gives
  // /opt/x/lib/morvath/plugins.
  return (fs::path(programDir) / installedRelative).lexically_normal().string();
}

}  // namespace host
