// A test plug-in library for scenehost: one scene-export class with the
// extensions "PRB" and "PROBE" that logs every call the host makes, in order,
// to the file named by SCENEHOST_PROBE_LOG. SCENEHOST_PROBE_MODE selects what
// its DoExport does besides logging (comma-separated words):
//   fail     return 0
//   write    write "probe\n" to the chosen name in text mode
//   ask      ask a Yes/No question and log the answer
//   error    show an OK box captioned "Probe Error"
//   progress drive the progress display
//   sigint1  raise SIGINT once, then log the cancel query's answer
//   sigint2  raise SIGINT twice
//   abort    end the process with SIGABRT (a plug-in that crashes) when the
//            scene's file name begins with "crash"
//   mot      claim the extension "MOT" too
//   sigintlate raise SIGINT once and never ask the cancel query
//   sleep    log "sleeping", then sleep for 30 seconds without asking the
//            cancel query (an export that Ctrl-C cannot cancel)
// "write" happens before "sigint2" and after the other SIGINT modes.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "frame/max.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void Log(const std::string& line) {
  const char* path = std::getenv("SCENEHOST_PROBE_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

bool Mode(const char* word) {
  const char* mode = std::getenv("SCENEHOST_PROBE_MODE");
  if (!mode) return false;
  std::string m = std::string(",") + mode + ",";
  return m.find(std::string(",") + word + ",") != std::string::npos;
}

std::string U(const wchar_t* s) { return platform::ToUtf8(s); }

struct Collector : ITreeEnumProc {
  TimeValue time = 0;
  std::string names;
  int callback(INode* node) override {
    Object* obj = node->EvalWorldState(time).obj;
    bool mesh = obj && obj->CanConvertToType(triObjectClassID);
    names += (names.empty() ? "" : ",") + U(node->GetName()) + (mesh ? "*" : "") +
             (node->IsNodeHidden(FALSE) ? "(hidden)" : "");
    return TREE_CONTINUE;
  }
};

bool Write(const MCHAR* name) {
  FILE* f = _wfopen(name, L"wt");
  if (!f) return Log("cannot open output"), false;
  std::fputs("probe\n", f);
  std::fclose(f);
  return true;
}

class ProbeExport : public SceneExport {
 public:
  ~ProbeExport() override { Log("~ProbeExport"); }
  int ExtCount() override { return Log("ExtCount"), Mode("mot") ? 3 : 2; }
  const MCHAR* Ext(int n) override {
    Log("Ext(" + std::to_string(n) + ")");
    return n == 0 ? L"PRB" : n == 1 ? L"PROBE" : n == 2 ? L"MOT" : L"";
  }
  const MCHAR* LongDesc() override { return Log("LongDesc"), L"Probe Export File"; }
  const MCHAR* ShortDesc() override { return Log("ShortDesc"), L"Probe"; }
  const MCHAR* AuthorName() override { return Log("AuthorName"), L"tests"; }
  const MCHAR* CopyrightMessage() override { return Log("CopyrightMessage"), L"none"; }
  const MCHAR* OtherMessage1() override { return Log("OtherMessage1"), L""; }
  const MCHAR* OtherMessage2() override { return Log("OtherMessage2"), L""; }
  unsigned int Version() override { return Log("Version"), 7; }
  void ShowAbout(HWND) override { Log("ShowAbout"); }
  int DoExport(const MCHAR* name, ExpInterface* ei, Interface* ip, BOOL suppress, DWORD options) override {
    Collector c;
    c.time = ip->GetTime();
    ei->theScene->EnumTree(&c);
    Log("DoExport name=" + U(name) + " suppress=" + std::to_string(suppress) + " options=" + std::to_string(options) +
        " time=" + std::to_string(ip->GetTime()) + " file=" + U(ip->GetCurFileName()) +
        " path=" + U(ip->GetCurFilePath()) + " nodes=" + c.names);
    if (Mode("progress")) {
      ip->ProgressStart(L"Probing", TRUE, [](LPVOID) -> DWORD { return 0; }, nullptr);
      ip->ProgressUpdate(50, TRUE, nullptr);
      ip->ProgressEnd();
    }
    if (Mode("error")) MessageBoxW(GetActiveWindow(), L"Something failed", L"Probe Error", MB_OK);
    if (Mode("ask")) {
      int answer = MessageBoxW(GetActiveWindow(), L"Probe question?", L"Probe Query", MB_YESNO);
      Log("answer=" + std::to_string(answer));
    }
    if (Mode("write") && Mode("sigint2") && !Write(name)) return 0;
    if (Mode("sigintlate")) std::raise(SIGINT);
    if (Mode("abort") && U(ip->GetCurFileName()).rfind("crash", 0) == 0) std::abort();
    if (Mode("sigint1") || Mode("sigint2")) {
      Log("cancel before=" + std::to_string(ip->GetCancel()));
      std::raise(SIGINT);
      Log("cancel after=" + std::to_string(ip->GetCancel()));
      if (Mode("sigint2")) {
        std::raise(SIGINT);
        Log("still running");
      }
    }
    if (Mode("write") && !Mode("sigint2") && !Write(name)) return 0;
    if (Mode("sleep")) {
      Log("sleeping");
      std::this_thread::sleep_for(std::chrono::seconds(30));
    }
    return Mode("fail") ? 0 : 1;
  }
};

class ProbeDesc : public ClassDesc {
 public:
  ~ProbeDesc() override { Log("unload"); }
  int IsPublic() override { return Log("IsPublic"), 1; }
  void* Create(BOOL) override { return Log("Create"), new ProbeExport; }
  const MCHAR* ClassName() override { return Log("ClassName"), L"Probe Export"; }
  SClass_ID SuperClassID() override { return Log("SuperClassID"), SCENE_EXPORT_CLASS_ID; }
  Class_ID ClassID() override { return Log("ClassID"), Class_ID(0x1234, 0x5678); }
  const MCHAR* Category() override { return Log("Category"), L"Scene Export"; }
};

struct LoadLog {
  LoadLog() { Log("load"); }
} loadLog;
ProbeDesc probeDesc;

}  // namespace

PROBE_EXPORT const MCHAR* LibDescription() { return Log("LibDescription"), L"Probe Library"; }
PROBE_EXPORT int LibNumberClasses() { return Log("LibNumberClasses"), 1; }
PROBE_EXPORT ClassDesc* LibClassDesc(int i) {
  Log("LibClassDesc(" + std::to_string(i) + ")");
  return i == 0 ? &probeDesc : nullptr;
}
PROBE_EXPORT ULONG LibVersion() { return Log("LibVersion"), 0x59D83900u; }
