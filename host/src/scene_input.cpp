/*
 * Takes a scene from a path to a SceneData the plug-ins can work on. The command's options first
 * become loader options, the file is then loaded and validated, and the result is last adjusted
 * for one particular output. Failures are reported through the note callback and an exit status
 * together with an empty result. PrepareScene must come after LoadValidatedScene, since it works
 * on a scene already found valid.
 */
#include "scene_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "exit_status.h"
#include "exporter_choice.h"
#include "host/text.h"
#include "interruption.h"
#include "platform/hooks.h"
#include "split.h"

namespace host {

LoadOptions MakeLoadOptions(const SceneOptions& options, const std::string& embeddedTextureDir,
                            const std::string& defaultTgaCache) {
  LoadOptions l;
  l.smoothAngleDegrees = options.smoothAngle;
  l.tgaTextures = options.tgaTextures;
  // An option that was given wins even when it holds an empty string; the command's default
  // applies only when it is absent.
  l.tgaCacheDir = options.tgaCache ? *options.tgaCache : defaultTgaCache;
  l.embeddedTextureDir = embeddedTextureDir;
  l.importTimeoutSeconds = options.importTimeout;
  l.unitMetres = options.unitMetres;
  l.scale = options.scale;
  l.upAxis = options.upAxis;
  return l;
}

std::optional<SceneData> LoadValidatedScene(const std::string& file, const LoadOptions& options, const Notes& note,
                                            int& status, std::vector<std::string>* loaderFiles, StatedFrame* stated,
                                            std::vector<std::string>* loaderAbsent) {
  // Cannot open and cannot use are told apart before any loader speaks.
  int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    std::string reason = fd < 0 ? std::strerror(errno) : "it is a folder";
    if (fd >= 0) close(fd);
    note(MessageKind::Error, file + ": cannot open the scene file: " + reason);
    status = kExitCannotOpen;
    return std::nullopt;
  }
  // The descriptor served the test alone; the loader gets the path and opens the file itself.
  close(fd);
  LoadResult r;
  {
    // The inner block ends this scope as soon as loading is over, before any result is reported.
    LoadInterruptScope interrupts(file);
    r = LoadScene(file, options);
  }
  if (!r.scene) {
    note(MessageKind::Error, r.error);
    // The first match decides: running out of memory comes before an output fault, and whatever is
    // neither counts as bad input.
    status = r.outOfMemory                                              ? kExitOutOfMemory
             : r.outputFault == LoadResult::OutputFault::kCannotCreate ? kExitCannotCreate
             : r.outputFault == LoadResult::OutputFault::kWriteFailed  ? kExitWriteFailed
                                                                        : kExitBadInput;
    return std::nullopt;
  }
  // Every loader validates; checked again here because everything after this
  // indexes the scene without checks.
  if (std::string problem = Validate(*r.scene); !problem.empty()) {
    note(MessageKind::Error, file + ": " + problem);
    status = kExitBadInput;
    return std::nullopt;
  }
  // The extension is compared in lower case, so "A.JSON" counts as native too. This only warns;
  // loading goes on.
  if (Lower(std::filesystem::path(file).extension().string()) == ".json" &&
      (options.unitMetres > 0 || options.scale != 1 || options.upAxis != 0))
    note(MessageKind::Warning,
         file + ": a native scene file is taken as stored; --units, --scale and --up-axis apply to interchange scenes");
  for (std::string& w : r.warnings) note(MessageKind::Warning, std::move(w));
  for (std::string& n : r.notes) note(MessageKind::Info, std::move(n));
  // The optional outputs are filled on success only; after a failure they keep what the caller had
  // in them.
  if (loaderFiles) *loaderFiles = std::move(r.filesRead);
  if (loaderAbsent) *loaderAbsent = std::move(r.absentFiles);
  if (stated) *stated = StatedFrame{r.unit, r.upAxis};
  status = kExitOk;
  return std::move(r.scene);
}

void PrepareScene(SceneData& scene, const std::optional<TimeValue>& time, const std::string& output, bool split,
                  bool normalsMayBeWritten, const Notes& note) {
  // Set before the early return below, so the time applies even when nothing is split.
  if (time) scene.time = *time;
  // Meshes the output's format cannot hold in one object become several.
  auto limits = SplitLimitsFor(OutputExtension(output));
  if (!split || !limits) return;
  limits->normalsWritten = normalsMayBeWritten;
  for (const SplitNode& n : SplitLargeMeshes(scene, *limits)) {
    const std::string name = platform::ToUtf8(n.name);
    // Two parts read "wall, wall#2", three add "wall#3", and five give "wall, wall#2, ...,
    // wall#5".
    std::string parts = name + ", " + name + "#2";
    if (n.parts > 3) parts += ", ..., " + name + "#" + std::to_string(n.parts);
    else if (n.parts == 3) parts += ", " + name + "#3";
    note(MessageKind::Warning, "node '" + name + "' has " + std::to_string(n.vertices) + " vertices and " +
                                   std::to_string(n.faces) + " faces, more than one object of the output holds (" +
                                   std::to_string(limits->vertices) + " vertices, faces or normals); split into " +
                                   std::to_string(n.parts) + " parts: " + parts);
  }
}

}  // namespace host
