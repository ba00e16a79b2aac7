// The MSK export driver: output naming, node collection, and the run from the
// header lines to the leak report.
#include <clocale>
#include <cstdio>
#include <locale.h>
#include <new>
#include <string>

#include "exp_msk/msk.h"
#include "format_facts/msk.h"
#include "frame/plugin.h"

namespace exp_msk {

namespace {

const wchar_t kDoubleTildeDir[] = L"F:\\dev\\Morvath\\msk\\";
const wchar_t kSingleTildeDir[] = L"F:\\dev\\Morvath\\mskmax\\";
const wchar_t kExtension[] = L"." FORMAT_FACTS_MSK_EXTENSION;

DWORD NoProgressWork(LPVOID) { return 0; }

struct NodeEntry : MaxHeapOperators {
  INode* node = nullptr;
  NodeEntry* next = nullptr;
};

// Collects every node whose object converts to a triangle mesh, in enumeration order.
class SceneEnumProc : public ITreeEnumProc {
 public:
  // The whole walk happens in this constructor: EnumTree calls back into callback, so the list is
  // complete once the object exists. It also sets ExportRun.time, which the material pass reads.
  SceneEnumProc(IScene* scene, TimeValue t, Interface* ip) : ip_(ip), scene_(scene), time_(t) {
    ExportRun.time = t;
    if (scene_) scene_->EnumTree(this);
  }
  ~SceneEnumProc() override {
    while (head) {
      NodeEntry* next = head->next;
      delete head;
      head = next;
    }
  }
  // A copy would have a tail_ pointing into the other object's head and would delete the same
  // entries again.
  SceneEnumProc(const SceneEnumProc&) = delete;
  SceneEnumProc& operator=(const SceneEnumProc&) = delete;

  int callback(INode* node) override {
    if (!node) return TREE_CONTINUE;
    ObjectState os = node->EvalWorldState(time_);
    // Skipped nodes also return TREE_CONTINUE, so the walk still reaches the nodes below them.
    if (!os.obj || !os.obj->CanConvertToType(triObjectClassID)) return TREE_CONTINUE;
    auto* entry = new (std::nothrow) NodeEntry;
    if (!entry) {
      ShowExportError("No Memory for triobj!");
      return TREE_CONTINUE;
    }
    entry->node = node;
    *tail_ = entry;
    tail_ = &entry->next;
    return TREE_CONTINUE;
  }

  NodeEntry* head = nullptr;

 private:
  [[maybe_unused]] Interface* ip_;
  IScene* scene_;
  TimeValue time_;
  // Address of the pointer that takes the next entry: first head itself, then the next field of
  // the last entry, so appending needs no case for an empty list.
  NodeEntry** tail_ = &head;
};

// Formats numbers with "." whatever the host's locale, for the duration of a run.
class CLocale {
 public:
  // uselocale changes the calling thread only. If newlocale fails, the run goes on in the host's
  // locale and the destructor restores nothing.
  CLocale() : c_(newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0))) {
    if (c_) old_ = uselocale(c_);
  }
  ~CLocale() {
    if (c_) {
      uselocale(old_);
      freelocale(c_);
    }
  }
  CLocale(const CLocale&) = delete;
  CLocale& operator=(const CLocale&) = delete;

 private:
  locale_t c_;
  locale_t old_ = static_cast<locale_t>(0);
};

// The position where the extension starts, or where the scan from the end met a
// '\' or reached 0.
size_t ExtensionScan(const std::wstring& s) {
  // Starting at size() reads the terminator, which a wstring allows. For "a.b\c" the scan stops at
  // 3 on the '\', so a dot in a directory is not taken for an extension; callers must test which
  // character was met.
  size_t i = s.size();
  while (i > 0 && s[i] != L'.' && s[i] != L'\\') --i;
  return i;
}

}  // namespace

int ReplaceExtension(std::wstring& dest, const wchar_t* src, const wchar_t* ext) {
  dest = src ? src : L"";
  const size_t i = ExtensionScan(dest);
  if (i < dest.size() && dest[i] == L'.') dest.resize(i);
  dest += ext ? ext : L"";
  return static_cast<int>(dest.size());
}

}  // namespace exp_msk
using namespace exp_msk;

int _MorvathExport::DoExport(const MCHAR* name, ExpInterface* ei, Interface* ip, BOOL suppressPrompts, DWORD) {
  CLocale numbers;
  ExportRun.ip = ip;
  const std::wstring sceneName = ip ? ip->GetCurFileName().str() : std::wstring();
  const std::wstring scenePath = ip ? ip->GetCurFilePath().str() : std::wstring();

  std::wstring chosen = name ? name : L"";
  std::wstring output = chosen;
  const size_t i = ExtensionScan(chosen);
  // A '~' right before the extension sends the output to a fixed directory under the scene's own
  // name: "a~.x" has i = 2 and one tilde, "a~~.x" has i = 3 and two.
  if (i >= 1 && i < chosen.size() && chosen[i] == L'.' && chosen[i - 1] == L'~') {
    const bool twice = i >= 2 && chosen[i - 2] == L'~';
    ReplaceExtension(output, ((twice ? kDoubleTildeDir : kSingleTildeDir) + sceneName).c_str(), kExtension);
  }

  ExportRun.suppressPrompts = suppressPrompts ? 1 : 0;
  if (ip) ip->ProgressStart(L"Exporting MSK file", TRUE, NoProgressWork, nullptr);
  const TimeValue t = ip ? ip->GetTime() : 0;
  SceneEnumProc nodes(ei ? ei->theScene : nullptr, t, ip);

  FILE* out = output.empty() ? nullptr : _wfopen(output.c_str(), L"wt");
  if (!out) {
    if (ip) ip->ProgressEnd();
    return 0;
  }
  ExportRun.out = out;
  if (!nodes.head) {
    ShowExportError("No objects available from MAX file");
    std::fclose(out);
    ExportRun.out = nullptr;
    if (ip) ip->ProgressEnd();
    return 0;
  }

  std::fprintf(out, ";MAX File Name \"%s\"\n", MskText(scenePath).c_str());
  std::fprintf(out, ";MSK File Name \"%s\"\n", MskText(output).c_str());
  BeginExportRun();
  int normals = 0;
  if (!suppressPrompts)
    normals = MessageBoxW(GetActiveWindow(), L"Output vertex normals?", L"MSK Export Query", MB_YESNO) == IDYES;

  for (NodeEntry* e = nodes.head; e; e = e->next) {
    // CollectMaterials refills the one shared table, so this node's mesh must be built before the
    // next node's materials are collected.
    CollectMaterials(e->node, t);
    ExportNodeMesh(e->node, t, normals, ExportRun.suppressPrompts);
  }
  WriteMskFile();
  EndExportRun();
  // Comes after EndExportRun, so it lists just the blocks still live then, and before ferror, so
  // its own write errors count as well.
  MemReportUnfreed(out);

  // A file that could not be written whole is not reported as written.
  const bool writeFailed = std::ferror(out) != 0;
  // fclose writes out what is still buffered, so a full disk may show up only here. ferror has to
  // come first because the stream is gone afterwards.
  const bool closeFailed = std::fclose(out) != 0;
  ExportRun.out = nullptr;
  if (ip) ip->ProgressEnd();
  if (writeFailed || closeFailed) {
    WStr text;
    text.printf(L"Failed to write MSK file %s", output.c_str());
    ShowExportError(text.data());
    return 0;
  }
  return 1;
}
