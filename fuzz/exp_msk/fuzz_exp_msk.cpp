// Fuzz target: the MSK exporter on fuzzed scenes.
//
// The input decodes to a scene (fuzz/common/scene_decoder.h) and to the run's
// circumstances: prompts suppressed or not, the answer to the normals
// question, and optionally a refusal of the k-th heap request of the tracked
// allocator or of the k-th block the memory library asks for. The scene is
// exported through DoExport, and then:
// - the result is 0 exactly when no node was collected, with that message and
//   an empty file; otherwise 1;
// - the MSK file is well formed (msk_check.h) and holds no leak report: every
//   tracked block the run took was released;
// - every message shown is one the exporter has for what happened; a damaged
//   block ("MemVfy", "Crpt") or "Error remapping faces" is a finding.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "exp_msk/msk.h"
#include "frame/plugin.h"
#include "fuzz_support.h"
#include "host/host_scene.h"
#include "host/scene_loader.h"
#include "map/map.h"
#include "msk_check.h"
#include "platform/hooks.h"
#include "scene_decoder.h"

namespace {

using namespace exp_msk;

using fuzzsupport::Fail;

struct Box {
  std::wstring caption, text;
};
std::vector<Box> g_boxes;
bool g_normals = false;

unsigned long g_blockRequests = 0, g_blockFailAt = 0;
void* CountedBlock(uint32_t size) {
  if (++g_blockRequests == g_blockFailAt) return nullptr;
  return MAP_AlignedAlloc(size);
}

bool Starts(const std::wstring& s, const wchar_t* p) { return s.rfind(p, 0) == 0; }

bool Known(const std::wstring& m) {
  static const wchar_t* const kPrefixes[] = {
      L"No Memory for maxobj", L"No Memory for subobj", L"No Memory for triobj!", L"No Memory for vertex normals of object ",
      L"Insufficient memory for MSK mesh", L"Insufficient memory for MSK vlist",
      L"Error: Zero vertices/faces for material of object ", L"Warning: Bad base texture name \"",
      L"Warning: Bad bump texture name \"", L"Error: Object ", L"No objects available from MAX file",
      L"Failed to open TGA file ", L"Warning, TGA file ", L"Only support TRUECOLOR, failed TGA ",
      L"Only support 24bpp, not ", L"No memory "};
  for (const wchar_t* p : kPrefixes)
    if (Starts(m, p)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dir = fuzzsupport::ScratchDir();
  static const std::filesystem::path texture = dir / "tex.tga";
  static const std::filesystem::path searched = dir / "g" / "test" / "tga" / "sub" / "tex.tga";
  static const std::filesystem::path output = dir / "out.MSK";
  static bool setUp = [] {
    std::filesystem::create_directories(searched.parent_path());
    // The texture tree's root on drive G:, with one sub-directory.
    platform::SetDrive('G', (dir / "g").string());
    platform::SetMessageSink([](const platform::MessageBoxRequest& r) {
      g_boxes.push_back({r.caption, r.text});
      if (r.text == L"Output vertex normals?") return g_normals ? IDYES : IDNO;
      return IDOK;
    });
    platform::SetAssertHandler([](const wchar_t*, const wchar_t*, unsigned) {});
    return true;
  }();
  (void)setUp;
  if (size > 1 << 16) return 0;

  FuzzedDataProvider in(data, size);
  const uint8_t run = in.ConsumeIntegral<uint8_t>();
  const bool suppress = run & 1;
  g_normals = run & 2;
  const uint8_t failAt = in.ConsumeIntegral<uint8_t>();
  fuzzscene::DecodeOptions options;
  options.hugeMeshes = true;
  options.texturePath = platform::FromUtf8(texture.string());
  options.missingPath = platform::FromUtf8((dir / "missing.tga").string());
  options.searchedPath = L"C:\\art\\tex.tga";  // not there; the texture tree has it
  fuzzscene::Decoded d = fuzzscene::DecodeScene(in, options);
  if (std::string problem = host::Validate(d.scene); !problem.empty()) {
    if (problem.find(": material tree too ") != std::string::npos) return 0;  // beyond the limits, refused
    Fail("the decoder made an invalid scene: " + problem);
  }
  std::filesystem::remove(texture);
  std::filesystem::remove(searched);
  if (!d.texture.empty()) {
    fuzzsupport::WriteFile(texture, d.texture.data(), d.texture.size());
    fuzzsupport::WriteFile(searched, d.texture.data(), d.texture.size());
  }

  // To look at the scene of a reproducer: MORVATH_FUZZ_SCENE=scene.json.
  if (const char* json = std::getenv("MORVATH_FUZZ_SCENE")) host::SaveJsonScene(d.scene, json);
  host::HostScene scene(std::move(d.scene));
  bool collected = false;
  for (size_t i = 0; i < scene.data().nodes.size(); ++i)
    collected = collected || scene.data().nodes[i].kind == host::NodeData::Kind::Mesh;

  g_boxes.clear();
  // The k-th request of one of the two heaps is refused (k from 1 to 64).
  const bool refuseTracked = failAt < 64, refuseBlock = failAt >= 64 && failAt < 128;
  if (refuseTracked) MemSetHeapFailAt(failAt + 1u);
  g_blockRequests = 0;
  g_blockFailAt = refuseBlock ? failAt - 63u : 0;
  MAP_SetBlockAlloc(CountedBlock);
  _MorvathExport exporter;
  const std::wstring name = platform::FromUtf8(output.string());
  const int result = exporter.DoExport(name.c_str(), scene.expInterface(), &scene.app(), suppress ? TRUE : FALSE, 0);
  MemSetHeapFailAt(0);
  MAP_SetBlockAlloc(nullptr);

  bool noObjects = false, summary = false;
  fuzzsupport::MskCheckOptions check;
  for (const Box& b : g_boxes) {
    if (b.caption == L"MSK Export Query" || b.caption == L"MSK Completion") {
      if (suppress) Fail("a question or summary although prompts are suppressed");
      summary = summary || b.caption == L"MSK Completion";
      continue;
    }
    if (!Known(b.text)) Fail("unexpected message: " + platform::ToUtf8(b.text));
    noObjects = noObjects || b.text == L"No objects available from MAX file";
  }
  const std::string text = fuzzsupport::ReadFile(output);
  if (!collected) {
    if (result != 0 || !noObjects || !text.empty()) Fail("a scene without mesh nodes is not refused as such");
    return 0;
  }
  if (result != 1 || noObjects) Fail("DoExport returned " + std::to_string(result) + " for a scene with mesh nodes");
  if (text.find("Unfreed Memory") != std::string::npos) Fail("tracked blocks left live: " + text.substr(text.find("Unfreed Memory")));
  // The writer's table refused ("No Memory for maxobj"): the file ends after
  // the max-object count.
  for (const Box& b : g_boxes) {
    check.writerRefused = check.writerRefused || (refuseTracked && b.text == L"No Memory for maxobj");
    check.builderRefused = check.builderRefused || Starts(b.text, L"Insufficient memory for MSK") ||
                           Starts(b.text, L"No Memory for subobj");
  }
  (void)summary;
  const std::string problem = fuzzsupport::CheckMskFile(text, check);
  if (!problem.empty()) {
    if (const char* dump = std::getenv("MORVATH_FUZZ_DUMP")) fuzzsupport::WriteFile(dump, text.data(), text.size());
    Fail("malformed MSK file: " + problem);
  }
  return 0;
}
