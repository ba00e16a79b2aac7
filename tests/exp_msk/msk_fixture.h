// Scenes built in code, exported through DoExport, with every message box
// recorded and the normals question answered by the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "exp_msk/msk.h"
#include "frame/plugin.h"
#include "host/host_scene.h"
#include "platform/hooks.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace msktest {

using namespace exp_msk;

namespace fs = std::filesystem;
using test_support::ReadFile;
using host::FaceData;
using host::MapData;
using host::MaterialData;
using host::MeshData;
using host::NodeData;
using host::SceneData;

struct Message {
  std::wstring caption, text;
  unsigned type;
};

// "\n" -> "\r\n": what a text-mode stream writes.
inline std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

inline std::string Utf8(const std::wstring& w) { return platform::ToUtf8(w); }

inline FaceData Tri(uint32_t a, uint32_t b, uint32_t c, uint32_t smooth = 0, uint16_t id = 0) {
  FaceData f;
  f.v[0] = a, f.v[1] = b, f.v[2] = c;
  f.smGroup = smooth;
  f.matId = id;
  return f;
}

// A scene of mesh nodes at the root, in order; each node gets its own mesh.
inline SceneData SceneOf(const std::vector<std::pair<std::wstring, MeshData>>& nodes) {
  SceneData s;
  s.fileName = L"level1.max";
  s.filePath = L"C:\\scenes\\level1.max";
  for (const auto& [name, mesh] : nodes) {
    NodeData n;
    n.name = name;
    n.kind = NodeData::Kind::Mesh;
    n.mesh = static_cast<int>(s.meshes.size());
    s.meshes.push_back(mesh);
    s.roots.push_back(static_cast<int>(s.nodes.size()));
    s.nodes.push_back(n);
  }
  return s;
}

inline MaterialData Standard(const std::wstring& name, uint32_t requirements) {
  MaterialData m;
  m.kind = MaterialData::Kind::Standard;
  m.name = name;
  m.requirements = requirements;
  m.transparencyType = 3;  // mode 0
  return m;
}

// The text between the line starting with `from` (included) and the line
// starting with `to` (excluded).
inline std::string Section(const std::string& file, const std::string& from, const std::string& to) {
  size_t a = file.find(from);
  if (a == std::string::npos) return "<no " + from + ">";
  size_t b = file.find(to, a);
  return file.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

class MskExport : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetMessageSink([this](const platform::MessageBoxRequest& r) {
      messages.push_back({r.caption, r.text, r.type});
      if (r.text == L"Output vertex normals?") return normals ? IDYES : IDNO;
      return IDOK;
    });
  }
  void TearDown() override {
    platform::SetMessageSink({});
    platform::ClearDrives();
    MemSetHeapFailAt(0);
  }

  // Exports to `out` (a POSIX path under the test's directory unless given).
  int Export(const SceneData& scene, bool suppress = false, std::wstring out = L"") {
    if (out.empty()) out = platform::FromUtf8((dir / "out.MSK").string());
    host::HostScene hs(scene);
    _MorvathExport exporter;
    return exporter.DoExport(out.c_str(), hs.expInterface(), &hs.app(), suppress ? TRUE : FALSE, 0);
  }
  std::string Output() { return ReadFile(dir / "out.MSK"); }
  // The two header lines of an export to the default output.
  std::string Header() {
    return ";MAX File Name \"C:\\scenes\\level1.max\"\n;MSK File Name \"" + (dir / "out.MSK").string() + "\"\n";
  }
  // Message texts other than the question and the summary.
  std::vector<std::wstring> Errors() const {
    std::vector<std::wstring> out;
    for (const Message& m : messages)
      if (m.caption == L"MSK Export Error") out.push_back(m.text);
    return out;
  }

  test_support::TempDir tmp{"msk"};
  const fs::path dir = tmp.path();
  bool normals = false;
  std::vector<Message> messages;
};

}  // namespace msktest
