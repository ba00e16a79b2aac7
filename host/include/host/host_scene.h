// The host as the plug-ins see it: a SceneData presented through the host
// interface (frame/max.h), and the application interface with its progress
// display, cancel query, time and scene file names.
//
// Tests build a SceneData in code, wrap it in a HostScene and call a plug-in's
// DoExport with scene.expInterface() and &scene.app(); scenehost does the same
// with the scene it loaded.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/max.h"
#include "host/scene_model.h"

namespace host {

// Checks every index and count of a scene (node, mesh, material and map
// references, face indices inside their arrays, texture/colour faces one per
// face, no reference cycles in the node tree or material tree). Returns an
// empty string when the scene may be given to a plug-in, else a message naming
// the offending value by path, e.g. "meshes[0].faces[3].v[1]: vertex index 9 out
// of range (8 vertices)".
std::string Validate(const SceneData& scene);

struct ProgressEvent {
  enum class Kind { Start, Update, End };
  Kind kind = Kind::Start;
  int percent = 0;           // Update
  bool showPercent = false;  // Update: showPct; Start: dispBar
  std::wstring title;        // Start: the title; Update: the new title or ""
};

// The application interface.
class HostApp : public Interface {
 public:
  HostApp();
  ~HostApp() override;

  void ProgressStart(const MCHAR* title, BOOL dispBar, LPTHREAD_START_ROUTINE fn, LPVOID arg) override;
  void ProgressUpdate(int pct, BOOL showPct = TRUE, const MCHAR* title = nullptr) override;
  void ProgressEnd() override;
  BOOL GetCancel() override;
  void SetCancel(BOOL sw) override;
  TimeValue GetTime() override;
  const MSTR& GetCurFileName() override;
  const MSTR& GetCurFilePath() override;

  void setTime(TimeValue t);
  void setFileNames(const std::wstring& fileName, const std::wstring& filePath);

  // Every progress call, in order.
  std::vector<ProgressEvent> progress;
  // Called on every progress call (scenehost draws its bar from it).
  std::function<void(const ProgressEvent&)> onProgress;
  // Number of GetCancel calls so far.
  int cancelQueries = 0;
  // When set, GetCancel answers this (it receives the 1-based query number);
  // otherwise GetCancel answers the flag that SetCancel (or Ctrl-C) set.
  std::function<bool(int query)> cancelQuery;

 private:
  BOOL cancelled_ = FALSE;
  TimeValue time_ = 0;
  MSTR fileName_, filePath_;
};

// A validated SceneData with its host objects.
class HostScene {
 public:
  // `data` must pass Validate(); a scene that does not is refused with
  // std::invalid_argument (its message names the offending value).
  explicit HostScene(SceneData data);
  ~HostScene();
  HostScene(const HostScene&) = delete;
  HostScene& operator=(const HostScene&) = delete;

  ExpInterface* expInterface();
  HostApp& app();
  const SceneData& data() const;
  // The host node of SceneData::nodes[i].
  INode* node(int i);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
