// The plug-in frame: entry points, class descriptor and exporter class, compiled
// into each plug-in library. The frame is the same for every library; what
// tells one library from another comes from the library itself, which defines
// frame::kThisLibrary.
//
// The exporter logic of each library defines `_MorvathExport::DoExport`; every
// other operation lives in the frame.
#pragma once

#include "frame/max.h"

namespace frame {

// One library's values. All texts are static.
struct LibraryValues {
  ULONG classIdA;             // the first word of the exporter's class identifier (the second is 0)
  const MCHAR* extension;     // Ext(0), without the dot
  const MCHAR* errorCaption;  // the caption of ShowExportError's boxes
  const MCHAR* copyright;     // CopyrightMessage()
};

// Defined by each plug-in library, once, with constant values.
extern const LibraryValues kThisLibrary;

}  // namespace frame

#define MORVATH_EXPORT extern "C" __attribute__((visibility("default")))

// Library entry points, exported by name with C linkage.
MORVATH_EXPORT const MCHAR* LibDescription();
MORVATH_EXPORT int LibNumberClasses();
MORVATH_EXPORT ClassDesc* LibClassDesc(int i);
MORVATH_EXPORT ULONG LibVersion();

// The load notification (DLL entry point). Runs when the library is loaded with
// DLL_PROCESS_ATTACH; callable again (tests call it to see a second notification).
BOOL DllMain(HINSTANCE instance, ULONG reason, LPVOID reserved);

// Library-wide frame state.
extern HINSTANCE hInstance;
extern int controlsInit;

// A modal message box owned by the active window, with the library's caption and
// an OK button. The text is shown as given. A library that also shows narrow
// texts adds the frame's narrow form (frame/narrow_errors.h).
void ShowExportError(const wchar_t* text);

class _MorvathExport : public SceneExport {
 public:
  _MorvathExport() = default;
  ~_MorvathExport() override = default;
  int ExtCount() override;
  const MCHAR* Ext(int n) override;
  const MCHAR* LongDesc() override;
  const MCHAR* ShortDesc() override;
  const MCHAR* AuthorName() override;
  const MCHAR* CopyrightMessage() override;
  const MCHAR* OtherMessage1() override;
  const MCHAR* OtherMessage2() override;
  unsigned int Version() override;
  void ShowAbout(HWND hWnd) override;
  // Defined by each library's exporter.
  int DoExport(const MCHAR* name, ExpInterface* ei, Interface* i, BOOL suppressPrompts = FALSE,
               DWORD options = 0) override;
};

class _EXPORTDesc : public ClassDesc {
 public:
  ~_EXPORTDesc() override;
  int IsPublic() override;
  void* Create(BOOL loading = FALSE) override;
  const MCHAR* ClassName() override;
  SClass_ID SuperClassID() override;
  Class_ID ClassID() override;
  const MCHAR* Category() override;
};
