/*
 * Works out which files an export's output depends on. ExistingTextures finds those the scene
 * names, FilesReadScope collects what the plug-ins open, miss or list while they run, and
 * Dependencies joins the lists into one. Paths are compared as plain text and kept in the order
 * they were first met.
 */
#include "dependencies.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "host/text.h"
#include "platform/hooks.h"

namespace fs = std::filesystem;

namespace host {
namespace {

void AddOnce(std::vector<std::string>& files, const std::string& file) {
  if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
}

}  // namespace

std::vector<std::string> ExistingTextures(const SceneData& scene, const std::string& sceneFile, const Notes& note,
                                          std::vector<std::string>* absent) {
  const bool interchange = Lower(fs::path(sceneFile).extension().string()) != ".json";
  std::set<std::wstring> seen;
  std::vector<std::string> files;
  for (const MapData& map : scene.maps) {
    // `seen` holds names as the scene writes them, so a repeated one is warned about once; AddOnce
    // below covers different names that translate to the same path.
    if (map.kind != MapData::Kind::Bitmap || map.file.empty() || !seen.insert(map.file).second) continue;
    auto real = platform::TranslatePath(platform::ToUtf8(map.file));
    std::error_code ec;
    const fs::file_status status = real ? fs::status(*real, ec) : fs::file_status();
    if (!real || !fs::is_regular_file(status)) {
      if (real && absent && !fs::exists(status)) AddOnce(*absent, *real);
      continue;
    }
    // Added before the content is looked at: a texture the exporters cannot read still counts as a
    // dependency.
    AddOnce(files, *real);
    std::ifstream in(*real, std::ios::binary);
    if (!in) continue;  // the exporter's own search and messages take over
    unsigned char h[18] = {};
    in.read(reinterpret_cast<char*>(h), sizeof h);
    // In the 18-byte TGA header, byte 2 is the image type (2 = uncompressed true colour) and byte
    // 16 the bits per pixel. A 32-bit file, or one shorter than the header, gets the warning.
    const bool tga24 = in.gcount() == sizeof h && h[2] == 2 && h[16] == 24;
    if (tga24) continue;
    note(MessageKind::Warning,
         sceneFile + ": texture " + platform::ToUtf8(map.file) +
             " is not an uncompressed 24-bit TGA file, so the exporters cannot read it" +
             (interchange ? " (--tga-textures converts it)" : " (convert it, or give --tga-textures with an interchange scene)"));
  }
  return files;
}

// The observers keep a reference to `result`, so it must outlive the scope and stay in place.
FilesReadScope::FilesReadScope(ExportResult& result) {
  platform::SetFileReadObserver([&result](const std::string& path) { AddOnce(result.filesRead, path); });
  platform::FileSearchObserver search;
  search.absent = [&result](const std::string& path) { AddOnce(result.absentFiles, path); };
  search.listed = [&result](const std::string& folder, const std::string& mask, const std::string& listing) {
    for (const ExportResult::FolderListed& l : result.foldersListed)
      if (l.folder == folder && l.mask == mask) return;
    result.foldersListed.push_back({folder, mask, listing});
  };
  platform::SetFileSearchObserver(std::move(search));
}

// Installs empty observers and does not put back earlier ones, so scopes must not be nested.
FilesReadScope::~FilesReadScope() {
  platform::SetFileReadObserver({});
  platform::SetFileSearchObserver({});
}

std::vector<std::string> Dependencies(const std::string& sceneFile, const std::vector<std::string>& loaderFiles,
                                      const std::vector<std::string>& textures,
                                      const std::vector<std::string>& filesRead, const PluginSet& libs) {
  std::vector<std::string> files;
  AddOnce(files, sceneFile);
  for (const std::string& f : loaderFiles) AddOnce(files, f);
  for (const std::string& f : textures) AddOnce(files, f);
  for (const std::string& f : filesRead) AddOnce(files, f);
  for (const auto& lib : libs) AddOnce(files, lib->path());
  return files;
}

}  // namespace host
