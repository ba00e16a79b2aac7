// Fuzz target: the native JSON scene loader.
//
// The input is a scene file. LoadJsonScene either refuses it with a message
// that names the file, or returns a scene that Validate accepts and HostScene
// presents. An accepted scene must survive the writer: SaveJsonScene writes
// it, the written file loads again, and writing that scene gives the same
// bytes (the file format holds everything the loader keeps).
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "host/host_scene.h"
#include "host/scene_loader.h"

using fuzzsupport::Fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dir = fuzzsupport::ScratchDir();
  static const std::string input = (dir / "scene.json").string();
  static const std::string first = (dir / "first.json").string();
  static const std::string second = (dir / "second.json").string();
  if (size > (1 << 20)) return 0;
  fuzzsupport::WriteFile(input, data, size);

  host::LoadResult loaded = host::LoadJsonScene(input);
  if (!loaded.scene) {
    if (loaded.error.rfind(input, 0) != 0) Fail("a refusal that does not name the file: " + loaded.error);
    return 0;
  }
  if (!loaded.error.empty()) Fail("a loaded scene with an error: " + loaded.error);
  if (std::string problem = host::Validate(*loaded.scene); !problem.empty()) Fail("a loaded scene Validate refuses: " + problem);
  { host::HostScene scene(*loaded.scene); }

  if (std::string e = host::SaveJsonScene(*loaded.scene, first); !e.empty()) Fail("the loaded scene cannot be written: " + e);
  host::LoadResult again = host::LoadJsonScene(first);
  if (!again.scene) Fail("the written scene does not load: " + again.error);
  if (std::string e = host::SaveJsonScene(*again.scene, second); !e.empty()) Fail("the reloaded scene cannot be written: " + e);
  if (fuzzsupport::ReadFile(first) != fuzzsupport::ReadFile(second)) Fail("writing the reloaded scene gives other bytes");
  return 0;
}
