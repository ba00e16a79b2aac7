// The plug-in frame: entry points, class descriptor and exporter class, compiled
// into each plug-in library with that library's values (MORVATH_PLUGIN_MOT or
// MORVATH_PLUGIN_MSK is defined by the build).
//
// The exporter logic of each library defines `_MorvathExport::DoExport`; every
// other operation lives in the frame.
#pragma once

#include "frame/max.h"

#if defined(MORVATH_PLUGIN_MOT) == defined(MORVATH_PLUGIN_MSK)
#error "exactly one of MORVATH_PLUGIN_MOT and MORVATH_PLUGIN_MSK must be defined"
#endif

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
// an OK button. The text is shown as given.
void ShowExportError(const wchar_t* text);
#ifdef MORVATH_PLUGIN_MSK
void ShowExportError(const char* text);
#endif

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
