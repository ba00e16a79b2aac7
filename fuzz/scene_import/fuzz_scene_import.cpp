// Fuzz target: the interchange-format import (Assimp, then our scene builder).
//
// The first byte of the input picks the file's extension, which picks Assimp's
// reader; the rest is the file. ImportScene either refuses it with a message
// that names the file, or returns a scene that Validate accepts, HostScene
// presents, and the native JSON scene file holds: it is written and loads
// again.
//
// Only formats whose Assimp readers stand up to malformed input are fuzzed:
// Assimp's PLY reader can loop without end and its COLLADA reader dereference
// null on malformed files (see fuzz/README.md). Those are Assimp's defects, not
// ours to mend, and would hide every finding behind them.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "host/host_scene.h"
#include "host/scene_loader.h"

using fuzzsupport::Fail;

// Blocks that Assimp's own readers lose on some malformed files are Assimp's
// (a system library); leaks of ours still fail the run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libassimp.so\n"; }

namespace {

bool Undecoded(const std::wstring& text) {
  for (wchar_t c : text)
    if (c >= 0xDC80 && c <= 0xDCFF) return true;
  return false;
}

bool HoldsUndecodedPath(const host::SceneData& scene) {
  for (const host::MapData& m : scene.maps)
    if (Undecoded(m.file)) return true;
  return Undecoded(scene.filePath);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kExtensions[] = {".obj", ".stl", ".off", ".gltf"};
  static const std::filesystem::path dir = fuzzsupport::ScratchDir();
  static const std::string json = (dir / "imported.json").string();
  if (size == 0 || size > (1 << 18)) return 0;
  const std::string path =
      (dir / (std::string("scene") + kExtensions[data[0] % (sizeof kExtensions / sizeof kExtensions[0])])).string();
  fuzzsupport::WriteFile(path, data + 1, size - 1);

  host::LoadOptions options;
  options.embeddedTextureDir = (dir / "embedded").string();
  host::LoadResult imported = host::ImportScene(path, options);
  if (!imported.scene) {
    if (imported.error.rfind(path, 0) != 0) Fail("a refusal that does not name the file: " + imported.error);
    return 0;
  }
  if (std::string problem = host::Validate(*imported.scene); !problem.empty()) Fail("an imported scene Validate refuses: " + problem);
  { host::HostScene scene(*imported.scene); }
  if (std::string e = host::SaveJsonScene(*imported.scene, json); !e.empty()) {
    // Texture paths keep the file's bytes, which JSON text cannot carry when
    // they are not UTF-8; names never hold such bytes.
    if (e.find("not valid UTF-8") != std::string::npos && HoldsUndecodedPath(*imported.scene)) return 0;
    Fail("the imported scene cannot be written: " + e);
  }
  host::LoadResult again = host::LoadJsonScene(json);
  if (!again.scene) Fail("the imported scene, written as a JSON scene file, does not load: " + again.error);
  return 0;
}
