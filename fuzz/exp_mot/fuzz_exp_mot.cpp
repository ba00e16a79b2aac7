// Fuzz target: the object exporter on fuzzed scenes.
//
// The input decodes to a scene (fuzz/common/scene_decoder.h), optionally with a
// cancel at the n-th cancel query and a refusal of the k-th heap request. The
// scene is exported through DoExport and the object text is checked:
// - every line ends in CR LF; the header comes first; every sub-object line is
//   followed by its material summary, its material line, exactly Verts vertex
//   lines of one variant (u and v exactly when the map-1 flag is set), the
//   bounds line and exactly Faces face lines whose indices lie in the
//   sub-object's vertex list; only comment and node-name lines stand between;
// - the header count equals the number of sub-object lines, unless the export
//   was cancelled or ran out of memory (then it is not below it);
// - the text converts with the converter's reader and writer to a well-formed
//   binary object file with one record per sub-object line, whose counts are
//   the sub-object lines' and whose face indices lie inside its vertices;
// - every heap block the exporter took is given back, and every message shown
//   is one the exporter has for what happened.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "mot_check.h"
#include "mot_convert.h"
#include "exp_mot/exp_mot.h"
#include "fuzz_support.h"
#include "host/host_scene.h"
#include "host/scene_loader.h"
#include "platform/hooks.h"
#include "scene_decoder.h"

namespace {

using namespace exp_mot;

using fuzzsupport::Fail;

// ---- heap seam -----------------------------------------------------------

struct Heap {
  unsigned long requests = 0;
  unsigned long failAt = 0;  // 0: none
  std::unordered_set<void*> live;
};
Heap g_heap;

bool Refuse() { return ++g_heap.requests == g_heap.failAt; }
void* HeapAlloc(size_t n) {
  if (Refuse()) return nullptr;
  void* p = std::malloc(n);
  if (p) g_heap.live.insert(p);
  return p;
}
void* HeapResize(void* block, size_t n) {
  if (Refuse()) return nullptr;
  void* p = std::realloc(block, n);
  if (p) {
    g_heap.live.erase(block);
    g_heap.live.insert(p);
  }
  return p;
}
void HeapRelease(void* block) {
  if (block && g_heap.live.erase(block) == 0) Fail("a block released that the heap never gave");
  std::free(block);
}

// ---- messages ------------------------------------------------------------

std::vector<std::wstring> g_messages;

bool Known(const std::wstring& m) {
  static const wchar_t* const kPrefixes[] = {
      L"Insufficient memory for MOT mesh", L"Insufficient memory for MOT vlist", L"No Memory for triobj!",
      L"Failed to open ", L"Only support TRUECOLOR, failed TGA ", L"Only support 24bpp, not ", L"No memory "};
  for (const wchar_t* p : kPrefixes)
    if (m.rfind(p, 0) == 0) return true;
  return false;
}

bool MemoryMessage() {
  for (const std::wstring& m : g_messages)
    if (m.rfind(L"Insufficient memory", 0) == 0 || m.rfind(L"No Memory for triobj!", 0) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dir = fuzzsupport::ScratchDir();
  static const std::filesystem::path texture = dir / "tex.tga";
  static const std::filesystem::path output = dir / "out.mot";
  static bool setUp = [] {
    platform::SetMessageSink([](const platform::MessageBoxRequest& r) {
      g_messages.push_back(r.text);
      return IDOK;
    });
    return true;
  }();
  (void)setUp;
  if (size > 1 << 16) return 0;

  FuzzedDataProvider in(data, size);
  const uint8_t cancelAt = in.ConsumeIntegral<uint8_t>() % 8;  // 0: never
  const uint8_t failAt = in.ConsumeIntegral<uint8_t>();
  fuzzscene::DecodeOptions options;
  options.texturePath = platform::FromUtf8(texture.string());
  options.missingPath = platform::FromUtf8((dir / "missing.tga").string());
  options.searchedPath = L"G:\\missing\\tex.tga";
  fuzzscene::Decoded d = fuzzscene::DecodeScene(in, options);
  if (std::string problem = host::Validate(d.scene); !problem.empty()) {
    if (problem.find(": material tree too ") != std::string::npos) return 0;  // beyond the limits, refused
    Fail("the decoder made an invalid scene: " + problem);
  }
  if (!d.texture.empty()) fuzzsupport::WriteFile(texture, d.texture.data(), d.texture.size());
  else std::filesystem::remove(texture);

  // To look at the scene of a reproducer: MORVATH_FUZZ_SCENE=scene.json.
  if (const char* json = std::getenv("MORVATH_FUZZ_SCENE")) host::SaveJsonScene(d.scene, json);
  host::HostScene scene(std::move(d.scene));
  bool cancelled = false;
  scene.app().cancelQuery = [&](int query) { return cancelled = cancelAt != 0 && query >= cancelAt; };

  g_messages.clear();
  g_heap = Heap{};
  g_heap.failAt = failAt >= 64 ? 0 : failAt + 1u;
  MotHeapHooks hooks;
  hooks.alloc = HeapAlloc;
  hooks.resize = HeapResize;
  hooks.release = HeapRelease;
  SetMotHeapHooks(hooks);
  _MorvathExport exporter;
  const std::wstring name = platform::FromUtf8(output.string());
  const int result = exporter.DoExport(name.c_str(), scene.expInterface(), &scene.app(), FALSE, 0);
  SetMotHeapHooks(MotHeapHooks{});

  if (result != 1) Fail("DoExport returned " + std::to_string(result));
  if (!g_heap.live.empty()) Fail(std::to_string(g_heap.live.size()) + " heap blocks left live");
  for (const std::wstring& m : g_messages)
    if (!Known(m)) Fail("unexpected message: " + platform::ToUtf8(m));

  const std::string text = fuzzsupport::ReadFile(output);
  // To look at what a reproducer exports: MORVATH_FUZZ_DUMP=file.mot.
  if (const char* dump = std::getenv("MORVATH_FUZZ_DUMP")) fuzzsupport::WriteFile(dump, text.data(), text.size());
  const fuzzsupport::MotCheck check = fuzzsupport::CheckObjectText(text, cancelled);
  if (!check.problem.empty()) Fail("malformed object text: " + check.problem);
  const int header = check.header;
  const std::vector<fuzzsupport::MotSubObject>& subs = check.subs;
  const bool partial = cancelled || MemoryMessage();
  if (partial ? header < static_cast<int>(subs.size()) : header != static_cast<int>(subs.size()))
    Fail("header count " + std::to_string(header) + ", " + std::to_string(subs.size()) + " sub-object lines");

  const fuzzsupport::Conversion c = fuzzsupport::ConvertMot(text);
  if (!c.ok) Fail("the object text does not convert: " + c.problem);
  std::vector<fuzzsupport::MobRecord> records;
  const std::string problem = fuzzsupport::CheckMob(c.mob, c.entries, &records);
  if (!problem.empty()) Fail("malformed .mob: " + problem);
  if (records.size() != subs.size())
    Fail(std::to_string(records.size()) + " records for " + std::to_string(subs.size()) + " sub-objects");
  for (size_t k = 0; k < records.size(); ++k) {
    const bool cut = cancelled && k + 1 == records.size();
    if (records[k].vertices != subs[k].verts || records[k].faces != subs[k].faces)
      Fail("record " + std::to_string(k) + " counts differ from its sub-object line");
    if (!cut && (records[k].smallestIndex < 0 || records[k].largestIndex >= records[k].vertices))
      Fail("record " + std::to_string(k) + " has a face index outside its vertices");
  }
  return 0;
}
