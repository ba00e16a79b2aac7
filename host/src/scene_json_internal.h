// The JSON scene loader's shared parts: the fast reader (scene_json_read.cpp,
// simdjson On-Demand) and the document reader it defers to for the exact
// error of a scene it refuses (scene_json.cpp, nlohmann-json's DOM).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "host/scene_loader.h"
#include "host/scene_model.h"

namespace host::scene_json {

// Deeper nesting than any valid scene needs is refused before parsing.
inline constexpr int kMaxDepth = 16;
struct TooDeep {};

// A JSON path built on the stack as the reader descends; turned into text only
// for an error message.
struct Path {
  const Path* parent = nullptr;
  const char* key = nullptr;  // member name, or null for an array index
  size_t index = 0;

  Path operator[](const char* k) const { return Path{this, k, 0}; }
  Path operator[](size_t i) const { return Path{this, nullptr, i}; }
  Path operator[](int i) const { return Path{this, nullptr, static_cast<size_t>(i)}; }
  std::string str() const {
    if (!parent) return key ? key : "";
    std::string head = parent->str();
    if (!key) return head + "[" + std::to_string(index) + "]";
    return head.empty() ? key : head + "." + key;
  }
};

struct SceneError {
  std::string where;
  std::string what;
};

[[noreturn]] inline void Fail(const Path& at, std::string what) {
  std::string where = at.str();
  throw SceneError{where.empty() ? "top level" : where, std::move(what)};
}

// Keeps messages printable whatever bytes the file held.
std::string Printable(const std::string& s);

// Throws TooDeep when brackets nest deeper than kMaxDepth (a linear scan;
// malformed text is left to the parsers).
void CheckDepth(const std::string& text);

// A relative texture path names a file beside the scene file.
std::wstring ResolveTexture(const std::wstring& file, const std::filesystem::path& sceneDir);

// Requirement flags of a material the file gives none for.
uint32_t DeriveRequirements(const MaterialData& m, const std::vector<MapData>& maps);

// The document reader: the whole text parsed by nlohmann-json, then read with
// a JSON path in every error. Its errors are the loader's reference: the
// first syntax error of the file, else the first wrong value in its reading
// order. Takes about twelve times the text's size in memory.
LoadResult LoadDom(const std::string& path, std::string text);

// Only the syntax check of the document reader (nlohmann-json's SAX parser,
// which builds nothing): its error message for malformed text, or "".
std::string SyntaxError(const std::string& path, const std::string& text);

// The fast reader: the text (with at least kPadding readable bytes after its
// end) read with simdjson On-Demand straight into the scene model, in
// batches, so that its working memory stays small. Throws SceneError for a
// wrong value (the path and message may differ from LoadDom's when a file has
// several faults) and Unreadable for anything it cannot read (malformed text,
// duplicate keys, numbers beyond its range); LoadDom decides those.
struct Unreadable {
  std::string what;
};
inline constexpr size_t kPadding = 64;
SceneData ReadFast(const char* text, size_t size, const std::filesystem::path& file);

}  // namespace host::scene_json
