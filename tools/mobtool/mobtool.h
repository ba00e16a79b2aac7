// mobtool's stages: load a file with the format readers, report on it (info,
// check, dump), turn it into a glTF binary, wrap that in a viewer page, and
// write outputs so that a failed run never leaves a half-written file behind.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/exit_status.h"
#include "formats/formats.h"
#include "image/decode.h"
#include "json_writer.h"

namespace mobtool {

// Exit statuses: the programs' shared table (cmdline/exit_status.h).
enum Status : int {
  kOk = cmdline::kExitOk,
  kFindings = cmdline::kExitFindings,          // check found errors; gltf/view refused a file with errors
  kUsage = cmdline::kExitUsage,                // bad command line, or FILE's format not told
  kCannotCreate = cmdline::kExitCannotCreate,  // an output cannot be created
  kCannotOpen = cmdline::kExitCannotOpen,      // FILE cannot be opened or read
  kOutOfMemory = cmdline::kExitOutOfMemory,    // out of memory
  kWriteFailed = cmdline::kExitWriteFailed,    // an output could not be written completely
  kMissingTool = cmdline::kExitPluginProblem,  // validate: Node.js or the glTF validator is missing
};

struct Loaded {
  std::string path;
  formats::Model model;
};

// Reads `path` as `format`. Nothing and a message naming the file on
// failure. Without keepArrays (info, check) the file is streamed through the
// readers: bounded memory whatever its size.
std::optional<Loaded> Load(const std::string& path, formats::Format format, bool keepArrays, std::string& error);

void InfoText(const Loaded& file, std::string& out);
void InfoJson(const Loaded& file, JsonWriter& json);
void CheckText(const Loaded& file, std::string& out);
void CheckJson(const Loaded& file, JsonWriter& json);
void DumpJson(const Loaded& file, JsonWriter& json);

// Where a mesh's texture is looked for: beside the input, in its textures/
// folder, then in each extra folder, by the name as given and with ".tga".
struct GltfOptions {
  std::vector<std::string> textureDirs;
};
// Takes consecutive pieces of an output; false when it cannot take more.
using ByteSink = std::function<bool(std::string_view bytes)>;

// A texture a mesh names that the glb leaves out.
struct MissingTexture {
  std::string name;    // as the mesh names it
  std::string file;    // the file tried; "" when none was found
  std::string reason;  // why it is left out
};
struct GltfResult {
  std::string glb;  // BuildGlb only
  std::vector<std::string> warnings;
  std::vector<MissingTexture> missing;
  size_t meshes = 0, textures = 0;
  bool written = false;  // WriteGlb: the sink took every byte
  uint64_t bytes = 0;    // ... and this many
};
// The file must hold no errors (see formats::Model::errors). WriteGlb hands
// the bytes to `sink` as they are made (no buffer of the whole file);
// BuildGlb collects them in result.glb.
GltfResult WriteGlb(const Loaded& file, const GltfOptions& options, const ByteSink& sink);
GltfResult BuildGlb(const Loaded& file, const GltfOptions& options);

// A self-contained HTML page (viewer script, model and info table inlined),
// handed to `sink` as it is made; `glb` writes the model into the sink it is
// given. After the model, the textures it left out, which `missing` holds
// once `glb` has run, for the page to list. Nothing when this build has no
// viewer script; false when a sink or `glb` failed.
bool HaveViewer();
std::optional<bool> WriteViewerPage(const Loaded& file, const std::function<bool(const ByteSink&)>& glb,
                                    std::string_view info_json, const ByteSink& sink,
                                    const std::vector<MissingTexture>& missing);

// Texture images: image/decode.h (image::Decode), every format stb_image reads.
using image::Image;
// PNG bytes of an image.
std::string EncodePng(const Image& image);

// Writes what `write` hands its sink to `path` ("-": standard output) whole
// or not at all (platform/output_file.h: a temporary file beside the target
// renamed over it on success, mode and symbolic links kept; straight into a
// character device, FIFO or standard output). `write` returns false when it
// failed (it printed why); the output is then discarded. kCannotCreate with a
// message naming the path and the reason when the output could not be made,
// kWriteFailed when writing or committing it failed. `bytes` counts what was
// written.
Status WriteOutput(const std::string& path, const std::function<bool(const ByteSink&)>& write, uint64_t& bytes,
                   std::string& error);

}  // namespace mobtool
