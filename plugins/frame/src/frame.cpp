// The plug-in frame: library entry points, the class descriptor, the exporter's
// descriptive operations, the error-message routine and the load notification.
// Compiled into each plug-in library; the library's own values come from
// frame::kThisLibrary.
#include <dlfcn.h>

#include "frame/plugin.h"

// Release 23000, interface 57, revision 0: the host release the libraries are
// built for.
static_assert(((23000u << 16) | (57u << 8) | 0u) == 0x59D83900u);

// ---- Library-wide state --------------------------------------------------------

HINSTANCE hInstance = nullptr;
int controlsInit = 0;

// The descriptor, constructed while the library initialises and destroyed when
// it unloads. The host gets its address and never deletes it.
static _EXPORTDesc MorvathExportDesc;

// ---- Entry points ----------------------------------------------------------------

const MCHAR* LibDescription() { return L"Morvath Object Export"; }
int LibNumberClasses() { return 1; }
ClassDesc* LibClassDesc(int i) { return i == 0 ? &MorvathExportDesc : nullptr; }
ULONG LibVersion() { return 0x59D83900u; }

// ---- Load notification -------------------------------------------------------------

BOOL DllMain(HINSTANCE instance, ULONG reason, LPVOID reserved) {
  (void)reason, (void)reserved;  // every reason is treated alike
  hInstance = instance;
  if (!controlsInit) {
    controlsInit = 1;
    InitCommonControls();
  }
  return TRUE;
}

namespace {

// The module handle: the load address of this library (of the program, when
// the frame is linked statically).
HINSTANCE ThisModule() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LibDescription), &info) && info.dli_fbase) return info.dli_fbase;
  return nullptr;
}

// Defined after the descriptor, so in this file's static construction the
// notification comes after it, as the system loader calls the entry point
// after the library's static construction.
struct LoadNotification {
  LoadNotification() { DllMain(ThisModule(), DLL_PROCESS_ATTACH, nullptr); }
} loadNotification;

}  // namespace

// ---- Error messages ------------------------------------------------------------------

void ShowExportError(const wchar_t* text) {
  MessageBoxW(GetActiveWindow(), text, frame::kThisLibrary.errorCaption, MB_OK);
}

// ---- Class descriptor ------------------------------------------------------------------

_EXPORTDesc::~_EXPORTDesc() = default;  // the base releases the interface list
int _EXPORTDesc::IsPublic() { return 1; }
void* _EXPORTDesc::Create(BOOL loading) {
  (void)loading;
  return new (std::nothrow) _MorvathExport;  // host heap; null when it refuses
}
const MCHAR* _EXPORTDesc::ClassName() { return L"Morvath Export"; }
SClass_ID _EXPORTDesc::SuperClassID() { return SCENE_EXPORT_CLASS_ID; }
Class_ID _EXPORTDesc::ClassID() { return Class_ID(frame::kThisLibrary.classIdA, 0x00000000u); }
const MCHAR* _EXPORTDesc::Category() { return L"Scene Export"; }

// ---- Exporter, all but DoExport ---------------------------------------------------------------

int _MorvathExport::ExtCount() { return 1; }
const MCHAR* _MorvathExport::Ext(int n) { return n == 0 ? frame::kThisLibrary.extension : L""; }
const MCHAR* _MorvathExport::LongDesc() { return L"Morvath Object Export File"; }
const MCHAR* _MorvathExport::ShortDesc() { return L"Morvath Object"; }
const MCHAR* _MorvathExport::AuthorName() { return L"Morvath tools team"; }
const MCHAR* _MorvathExport::CopyrightMessage() { return frame::kThisLibrary.copyright; }
const MCHAR* _MorvathExport::OtherMessage1() { return L""; }
const MCHAR* _MorvathExport::OtherMessage2() { return L""; }
unsigned int _MorvathExport::Version() { return 100; }
void _MorvathExport::ShowAbout(HWND hWnd) { (void)hWnd; }
