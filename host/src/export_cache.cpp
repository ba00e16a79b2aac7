#include "export_cache.h"

#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "cache/hash.h"
#include "cache/local_store.h"
#include "cache/remote_store.h"
#include "exit_status.h"
#include "export_key.h"
#include "export_stats.h"
#include "exporter_run.h"
#include "interruption.h"
#include "plugin_folder.h"
#include "platform/hooks.h"
#include "platform/output_file.h"
#include "platform/windows.h"
#include "terminal.h"

#ifndef MORVATH_VERSION
#define MORVATH_VERSION "unknown"
#endif

namespace fs = std::filesystem;
using nlohmann::json;

namespace host {
namespace {

// Raised when what an entry holds, or how a key is made, changes meaning.
constexpr const char* kKeyVersion = "morvath export cache 1";
// Results kept per first key (different dependency contents or folders).
constexpr size_t kEntriesPerManifest = 8;

// ---- Hashes of files, once per process for a file that did not change ----

struct FileId {
  dev_t dev;
  ino_t ino;
  off_t size;
  int64_t mtime, ctime;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> IdOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec,
                st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec};
}

// A file's hash; "" when it is not a regular file that can be read.
std::string HashOf(const std::string& path) {
  static std::map<std::string, std::pair<FileId, std::string>> memo;
  auto id = IdOf(path);
  if (!id) return {};
  if (auto it = memo.find(path); it != memo.end() && it->second.first == *id) return it->second.second;
  auto h = cache::HashFile(path);
  if (!h) return {};
  // A file changed while it was read is hashed again next time.
  if (auto after = IdOf(path); after && *after == *id) memo[path] = {*id, h->hash};
  return h->hash;
}

// What names a file's contents as long as it is not replaced or rebuilt: its
// path, device, inode, size and times; "" when it is not a regular file, or
// changed within the last seconds (its times may not show a second change).
std::string FileIdentity(const std::string& path) {
  auto id = IdOf(path);
  const int64_t settled = (static_cast<int64_t>(std::time(nullptr)) - 2) * 1000000000;
  if (!id || id->mtime >= settled || id->ctime >= settled) return {};
  return path + "\n" + std::to_string(id->dev) + " " + std::to_string(id->ino) + " " + std::to_string(id->size) + " " +
         std::to_string(id->mtime) + " " + std::to_string(id->ctime) + "\n";
}

// The hash of a file that changes only when it is replaced or rebuilt (a
// library): remembered in the store by its identity.
std::string StableHashOf(const std::string& path, cache::LocalStore* store) {
  const std::string identity = store ? FileIdentity(path) : std::string();
  if (identity.empty()) return HashOf(path);
  if (std::string h = store->rememberedHash(identity); !h.empty()) return h;
  const std::string h = HashOf(path);
  if (!h.empty()) store->rememberHash(identity, h);
  return h;
}

// The program and every library it runs with (the importer's among them):
// a different build of any gives different outputs, and a different key.
// Remembered as one hash of all of them by their identities.
const std::string& ProgramIdentity(cache::LocalStore* store) {
  static const std::string identity = [store] {
    std::vector<std::string> files;
    std::error_code ec;
    files.push_back(fs::read_symlink("/proc/self/exe", ec).string());
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* into) {
          if (info->dlpi_name && info->dlpi_name[0] == '/')
            static_cast<std::vector<std::string>*>(into)->push_back(info->dlpi_name);
          return 0;
        },
        &files);
    std::sort(files.begin() + 1, files.end());
    files.erase(std::unique(files.begin() + 1, files.end()), files.end());
    std::string all = std::string(kKeyVersion) + "\n" + MORVATH_VERSION + "\n";
    for (const std::string& f : files) {
      const std::string id = FileIdentity(f);
      if (id.empty()) {
        all.clear();
        break;
      }
      all += id;
    }
    if (store && !all.empty())
      if (std::string h = store->rememberedHash(all); !h.empty()) return h;
    cache::Hasher h;
    h.field(kKeyVersion).field(MORVATH_VERSION);
    for (const std::string& f : files) h.field(fs::path(f).filename().string()).field(HashOf(f));
    std::string hash = h.hex();
    if (store && !all.empty()) store->rememberHash(all, hash);
    return hash;
  }();
  return identity;
}

std::string Cwd() {
  std::error_code ec;
  return fs::current_path(ec).string();
}

// ---- Entries ----------------------------------------------------------------

bool IsBox(const Message& m) { return !m.caption.empty() || m.kind == MessageKind::Question; }

json ResultJson(const ExportResult& r) {
  json messages = json::array();
  for (const Message& m : r.messages)
    messages.push_back({{"kind", static_cast<int>(m.kind)}, {"caption", m.caption}, {"text", m.text},
                        {"answer", m.answer}, {"box", IsBox(m)}});
  json objects = json::array();
  for (const ObjectStats& o : r.written.objects)
    objects.push_back({{"name", o.name}, {"subObjects", o.subObjects}, {"vertices", o.vertices}, {"triangles", o.triangles}});
  return {{"status", r.status},
          {"plugin", r.plugin},
          {"exporter", r.exporterDescription},
          {"doExport", r.doExportResult},
          {"messages", messages},
          {"recognised", r.written.recognised},
          {"objects", objects},
          {"subObjects", r.written.subObjects},
          {"vertices", r.written.vertices},
          {"triangles", r.written.triangles},
          {"materials", r.materials},
          {"filesRead", r.filesRead},
          {"dependencies", r.dependencies},
          {"bytesWritten", r.bytesWritten}};
}

struct Replay {
  ExportResult result;
  std::vector<bool> boxes;
};

// Throws on anything unexpected: the entry is then not used.
Replay ResultFrom(const json& j) {
  Replay out;
  ExportResult& r = out.result;
  r.status = j.at("status").get<int>();
  if (r.status != kExitOk && r.status != kExitExportedWithErrors) throw std::runtime_error("status");
  r.plugin = j.at("plugin").get<std::string>();
  r.exporterDescription = j.at("exporter").get<std::string>();
  r.ran = true;
  r.doExportResult = j.at("doExport").get<int>();
  for (const json& m : j.at("messages")) {
    const int kind = m.at("kind").get<int>();
    if (kind < 0 || kind > static_cast<int>(MessageKind::Info)) throw std::runtime_error("kind");
    r.messages.push_back({static_cast<MessageKind>(kind), m.at("caption").get<std::string>(),
                          m.at("text").get<std::string>(), m.at("answer").get<std::string>()});
    out.boxes.push_back(m.at("box").get<bool>());
  }
  r.written.recognised = j.at("recognised").get<bool>();
  for (const json& o : j.at("objects"))
    r.written.objects.push_back({o.at("name").get<std::string>(), o.at("subObjects").get<uint64_t>(),
                                 o.at("vertices").get<uint64_t>(), o.at("triangles").get<uint64_t>()});
  r.written.subObjects = j.at("subObjects").get<uint64_t>();
  r.written.vertices = j.at("vertices").get<uint64_t>();
  r.written.triangles = j.at("triangles").get<uint64_t>();
  r.materials = j.at("materials").get<uint64_t>();
  r.filesRead = j.at("filesRead").get<std::vector<std::string>>();
  r.dependencies = j.at("dependencies").get<std::vector<std::string>>();
  r.bytesWritten = j.at("bytesWritten").get<uint64_t>();
  if (out.boxes.size() != r.messages.size()) throw std::runtime_error("messages");
  return out;
}

std::vector<json> EntriesOf(const std::optional<std::string>& text) {
  std::vector<json> entries;
  if (!text) return entries;
  try {
    json m = json::parse(*text);
    for (json& e : m.at("entries")) entries.push_back(std::move(e));
  } catch (const std::exception&) {
    entries.clear();
  }
  return entries;
}

std::string ManifestText(const json& entry, const std::vector<json>& older) {
  json entries = json::array({entry});
  for (const json& e : older) {
    if (entries.size() >= kEntriesPerManifest) break;
    if (e != entry) entries.push_back(e);
  }
  return json{{"entries", entries}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Whether the file holds any of `needles` (of two bytes or more), read a
// block at a time; an unreadable file is taken to hold them.
bool FileContainsAny(const std::string& path, const std::vector<std::string>& needles) {
  size_t longest = 0;
  for (const std::string& n : needles) longest = std::max(longest, n.size());
  if (longest < 2) return false;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return true;
  // Each block is searched with the end of the one before it, so a needle
  // across the boundary is found too.
  std::string window;
  std::vector<char> buffer(1 << 20);
  bool found = false;
  for (size_t n; !found && (n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0;) {
    window.append(buffer.data(), n);
    for (const std::string& needle : needles) found = found || (needle.size() > 1 && window.find(needle) != std::string::npos);
    if (window.size() >= longest) window.erase(0, window.size() - (longest - 1));
  }
  std::fclose(f);
  return found;
}

// Shows a recorded message as the run showed it: a host message through the
// observer, a message box on the terminal. Returns the answer the terminal
// gives a question now (the recorded one unless a person is asked).
std::string Show(const Message& m, bool box, const ExportRequest& request, const MessageObserver& observer,
                 Terminal& ui) {
  if (!box) {
    if (observer) observer(m);
    return m.answer;
  }
  platform::MessageBoxRequest r;
  r.caption = platform::FromUtf8(m.caption);
  r.text = platform::FromUtf8(m.text);
  r.type = m.answer == "Yes" || m.answer == "No" ? MB_YESNO : m.answer.empty() ? MB_OK : MB_OKCANCEL;
  const int answer = ui.messageBox(r, !request.quiet || m.kind == MessageKind::Error);
  if (m.answer.empty()) return m.answer;
  return answer == IDYES ? "Yes" : answer == IDNO ? "No" : answer == IDOK ? "OK" : "Cancel";
}

// Textures embedded in an interchange scene are written beside the output as
// "OUTPUT.textureN.EXT" (the importer's names): files of the result, kept with
// it under the part after "OUTPUT.".
bool IsSideName(const std::string& name) {
  if (name.rfind("texture", 0) != 0) return false;
  size_t i = 7, digits = 0;
  while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) ++i, ++digits;
  if (digits == 0 || digits > 9 || i >= name.size() || name[i] != '.') return false;
  const std::string ext = name.substr(i + 1);
  return !ext.empty() && ext.size() <= 8 &&
         std::all_of(ext.begin(), ext.end(), [](unsigned char c) { return std::isalnum(c); });
}

std::string SidePath(const std::string& output, const std::string& name) {
  return (fs::path(output).parent_path() / (fs::path(output).filename().string() + "." + name)).string();
}

// The side name of `file` when it is such a texture of `output`, else "".
std::string SideNameOf(const std::string& file, const std::string& output) {
  const std::string owner = fs::path(output).filename().string() + ".", base = fs::path(file).filename().string();
  if (base.rfind(owner, 0) != 0 || !IsSideName(base.substr(owner.size()))) return {};
  std::error_code ec;
  const fs::path a = fs::path(file).parent_path(), b = fs::path(output).parent_path();
  if (!fs::equivalent(a.empty() ? "." : a, b.empty() ? "." : b, ec)) return {};
  return base.substr(owner.size());
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return needle.size() > 1 && haystack.find(needle) != std::string::npos;
}

}  // namespace

// ---- The cache --------------------------------------------------------------

struct ExportCache::State {
  std::unique_ptr<cache::LocalStore> local;
  std::string localRefused;  // why the local store's folder is not used
  std::unique_ptr<cache::RemoteStore> remote;
  std::set<std::string> warned;
  std::map<std::string, std::string> pluginHashes;

  // One warning per kind of problem and process, never counted in a result.
  void warn(const MessageObserver& observer, const std::string& what, const std::string& text) {
    if (!warned.insert(what).second || !observer) return;
    observer({MessageKind::Warning, "", "cache: " + text, ""});
  }
};

ExportCache::ExportCache(CacheSettings settings) : settings_(std::move(settings)), state_(std::make_unique<State>()) {
  if (!settings_.enabled) return;
  if (!settings_.dir.empty()) {
    auto local = std::make_unique<cache::LocalStore>(settings_.dir, settings_.limitBytes);
    if (local->usable(&state_->localRefused)) state_->local = std::move(local);
  }
  if (!settings_.url.empty())
    state_->remote = std::make_unique<cache::RemoteStore>(
        cache::RemoteSettings{settings_.url, settings_.readOnly, settings_.timeoutSeconds});
}

ExportCache::~ExportCache() = default;

void ExportCache::prepare(const PluginSet& plugins, const MessageObserver& observer) {
  State& s = *state_;
  if (!s.localRefused.empty()) s.warn(observer, "local", s.localRefused);
  if (!settings_.enabled || (!s.local && !s.remote)) return;
  ProgramIdentity(s.local.get());
  if (s.remote) cache::RemoteStore::Preload();
  for (const auto& lib : plugins) {
    std::string& h = s.pluginHashes[lib->path()];
    if (h.empty()) h = StableHashOf(lib->path(), s.local.get());
  }
}

ExportResult ExportCache::run(const ExportRequest& request, const MessageObserver& observer, const PluginSet* given) {
  State& s = *state_;
  if (!s.localRefused.empty()) s.warn(observer, "local", s.localRefused);
  if (!settings_.enabled || (!s.local && !s.remote)) return RunExportJob(request, observer, given);
  const auto start = std::chrono::steady_clock::now();

  // The plug-ins are part of the key: loaded here when the caller has not.
  std::vector<Message> loadMessages;
  std::optional<PluginSet> own;
  const PluginSet* plugins = given;
  if (!plugins) {
    own = LoadPlugins(request.pluginsDir, Notes(observer, &loadMessages));
    if (!own) {
      ExportResult failed;
      failed.scene = request.scene;
      failed.output = request.output;
      failed.messages = std::move(loadMessages);
      failed.status = kExitPluginProblem;
      failed.totalSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      failed.peakMemoryBytes = PeakMemoryBytes();
      return failed;
    }
    plugins = &*own;
  }
  auto runExport = [&](bool keep) {
    ExportResult r = RunExportJob(request, observer, plugins);
    r.messages.insert(r.messages.begin(), loadMessages.begin(), loadMessages.end());
    r.cache = keep ? "miss" : "";
    return r;
  };

  // ---- The first key ----
  const std::string sceneHash = HashOf(request.scene);
  const auto real = platform::TranslatePath(request.output);
  if (sceneHash.empty() || !real) return runExport(false);
  const bool interactive = AnswersFromTheTerminal(request);
  std::set<std::string> pluginPaths;  // in the key already
  cache::Hasher key;
  key.field(ProgramIdentity(s.local.get())).field(ExportKeyText(request)).field(sceneHash);
  key.field(interactive ? "answers from the terminal" : "answers from the options");
  for (const auto& lib : *plugins) {
    std::string& h = s.pluginHashes[lib->path()];
    if (h.empty()) h = StableHashOf(lib->path(), s.local.get());
    key.field(lib->path()).field(h);
    pluginPaths.insert(lib->path());
  }
  std::set<std::string> keyed = pluginPaths;
  keyed.insert(request.scene);
  return answer(key.hex(), *real, request, observer, keyed, loadMessages, interactive, [&] { return runExport(true); },
                start);
}

ExportResult ExportCache::convert(const std::string& scene, const std::string& output, const SceneOptions& options,
                                  const MessageObserver& observer, const std::function<ExportResult()>& run) {
  State& s = *state_;
  if (!s.localRefused.empty()) s.warn(observer, "local", s.localRefused);
  if (!settings_.enabled || (!s.local && !s.remote)) return run();
  const auto start = std::chrono::steady_clock::now();
  const std::string sceneHash = HashOf(scene);
  if (sceneHash.empty()) return run();
  cache::Hasher key;
  key.field(ProgramIdentity(s.local.get())).field(ConvertKeyText(scene, output, options)).field(sceneHash);
  ExportRequest request;
  request.scene = scene;
  request.output = output;
  request.answer = Answer::No;
  return answer(key.hex(), output, request, observer, {scene}, {}, false,
                [&] {
                  ExportResult r = run();
                  r.cache = "miss";
                  return r;
                },
                start);
}

ExportResult ExportCache::answer(const std::string& firstKey, const std::string& real, const ExportRequest& request,
                                 const MessageObserver& observer, const std::set<std::string>& keyed,
                                 const std::vector<Message>& loadMessages, bool interactive,
                                 const std::function<ExportResult()>& run,
                                 std::chrono::steady_clock::time_point start) {
  State& s = *state_;
  auto warn = [&](const std::string& what, const std::string& text) { s.warn(observer, what, text); };
  // ---- A manifest and an entry whose files are as they were ----
  std::string problem;
  std::optional<std::string> localText, remoteText;
  if (s.local) {
    localText = s.local->getManifest(firstKey, &problem);
    if (!problem.empty()) warn("local", problem), problem.clear();
  }
  std::vector<json> localEntries = EntriesOf(localText), remoteEntries;
  bool remoteRead = false;
  const std::string cwd = Cwd();
  std::map<std::string, std::string> hashes;  // of the files checked now
  auto matches = [&](const json& e) {
    try {
      const std::string folder = e.at("folder").get<std::string>();
      if (!folder.empty() && folder != cwd) return false;
      for (const json& d : e.at("files")) {
        const std::string path = d.at("path").get<std::string>();
        auto [it, added] = hashes.try_emplace(path);
        if (added) it->second = HashOf(path);
        if (it->second != d.at("hash").get<std::string>()) return false;
      }
      for (const json& a : e.at("absent")) {
        std::error_code ec;
        if (fs::exists(a.get<std::string>(), ec) || ec) return false;
      }
      for (const json& l : e.at("listed")) {
        const auto listing = platform::FolderListing(l.at("folder").get<std::string>(), l.at("mask").get<std::string>());
        if (!listing || cache::HashBytes(*listing) != l.at("hash").get<std::string>()) return false;
      }
      return e.at("output").at("hash").is_string();
    } catch (const std::exception&) {
      return false;
    }
  };
  const json* found = nullptr;
  bool fromRemote = false;
  for (const json& e : localEntries)
    if (matches(e)) {
      found = &e;
      break;
    }
  if (!found && s.remote && s.remote->usable()) {
    remoteRead = true;
    auto bytes = s.remote->get("manifests/" + firstKey, &problem);
    if (!problem.empty()) warn("remote", problem + " (exporting without the shared cache)"), problem.clear();
    if (bytes) {
      remoteText = cache::UnwrapManifest(*bytes);
      if (!remoteText) warn("remote-damaged", settings_.url + ": a manifest's bytes do not match their hash; not used");
    }
    remoteEntries = EntriesOf(remoteText);
    for (const json& e : remoteEntries)
      if (matches(e)) {
        found = &e;
        fromRemote = true;
        break;
      }
  }

  // ---- A hit: the output from the store, the messages replayed ----
  if (found) {
    std::optional<Replay> replay;
    std::string outputHash;
    try {
      replay = ResultFrom(found->at("result"));
      outputHash = found->at("output").at("hash").get<std::string>();
    } catch (const std::exception&) {
      replay.reset();
    }
    // Each file from the local store, else from the shared one (and kept
    // locally then), checked against its hash on the way.
    std::vector<std::pair<std::string, platform::OutputFile*>> fills;  // from the shared store: hash, file
    auto fetch = [&](const std::string& hash, platform::OutputFile& file) {
      if (s.local && s.local->copyObject(hash, file, &problem)) return true;
      // A missing object leaves `problem` empty and the file untouched.
      if (!problem.empty()) {
        warn("local", problem), problem.clear();
        // A fresh temporary file: the failed copy may have written some of it.
        const std::string target = file.path();
        file.Discard();
        if (!file.Open(target)) return false;
      }
      if (!s.remote || !s.remote->usable()) return false;
      bool damaged = false;
      const bool got = s.remote->getInto(
          "objects/" + hash, hash, [&file](const void* d, size_t n) { return file.Write(d, n); }, &problem, &damaged);
      if (!problem.empty()) warn("remote", problem + " (exporting without the shared cache)"), problem.clear();
      if (damaged) warn("remote-damaged", settings_.url + ": an object's bytes do not match their hash; not used");
      if (!got) return false;
      fromRemote = true;
      fills.emplace_back(hash, &file);
      return true;
    };
    bool written = replay && cache::IsDigest(outputHash);
    // The textures the importer wrote beside the output, under the names it gives them.
    std::vector<std::unique_ptr<platform::OutputFile>> sides;
    try {
      for (const json& side : found->at("sides")) {
        const std::string name = side.at("name").get<std::string>(), hash = side.at("hash").get<std::string>();
        if (!written || !IsSideName(name) || !cache::IsDigest(hash)) {
          written = false;
          break;
        }
        sides.push_back(std::make_unique<platform::OutputFile>());
        written = sides.back()->Open(SidePath(real, name)) && fetch(hash, *sides.back());
      }
    } catch (const std::exception&) {
      written = false;
    }
    platform::OutputFile out;
    written = written && out.Open(real) && fetch(outputHash, out);
    // A person answers the questions again before the file is written; the
    // result is taken only when every answer is the recorded one.
    bool answersAgree = true;
    if (written && interactive) {
      Terminal ui(request.answer, true, false);
      for (size_t i = 0; i < replay->result.messages.size() && answersAgree; ++i) {
        const Message& m = replay->result.messages[i];
        answersAgree = Show(m, replay->boxes[i], request, observer, ui) == m.answer;
      }
      if (!answersAgree && observer)
        observer({MessageKind::Info, "", "the answers differ from those of the cached export; exporting", ""});
    }
    std::vector<platform::OutputFile*> files;
    for (auto& side : sides) files.push_back(side.get());
    files.push_back(&out);
    // Committed now, or (a batch's worker) handed to the caller, which commits
    // them with the other exports' outputs.
    std::vector<std::string> temps, targets;
    std::map<const platform::OutputFile*, std::string> heldIn;  // where each file's bytes are now
    for (platform::OutputFile* f : files) heldIn[f] = f->target();
    bool finished = written && answersAgree;
    if (finished && request.commitLater) {
      for (platform::OutputFile* f : files) {
        std::string temp, target;
        if (!(finished = f->Detach(temp, target))) break;
        if (!temp.empty()) temps.push_back(temp), targets.push_back(target), heldIn[f] = temp;
      }
      if (!finished)
        for (const std::string& t : temps) unlink(t.c_str());
    } else if (finished) {
      finished = platform::CommitTogether(files, true) == 0;
    }
    if (finished) {
      ExportResult r = std::move(replay->result);
      r.scene = request.scene;
      r.output = request.output;
      r.filesWritten = {out.target()};
      r.preparedTemps = std::move(temps);
      r.preparedTargets = std::move(targets);
      if (!interactive) {
        Terminal ui(request.answer, false, false);
        for (size_t i = 0; i < r.messages.size(); ++i) Show(r.messages[i], replay->boxes[i], request, observer, ui);
      }
      r.messages.insert(r.messages.begin(), loadMessages.begin(), loadMessages.end());
      r.cache = fromRemote ? "remote" : "local";
      r.totalSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      r.peakMemoryBytes = PeakMemoryBytes();
      if (s.local) {
        s.local->count(fromRemote ? "remote-hits" : "local-hits");
        // A result found only in the shared store is kept here too.
        if (fromRemote) {
          std::vector<std::pair<std::string, std::string>> filled;  // hash, path
          for (const auto& [hash, file] : fills) filled.emplace_back(hash, heldIn[file]);
          s.local->putEntries(filled, firstKey, ManifestText(*found, localEntries), &problem);
          if (!problem.empty()) warn("local", problem), problem.clear();
          s.local->trim();
        }
      }
      return r;
    }
    // The export runs instead, and says what is wrong with the output, if anything.
    out.Discard();
    for (auto& side : sides) side->Discard();
  }

  // ---- A miss: the export runs, and what it did is stored ----
  ExportResult r = run();
  if (s.local) s.local->count("misses");
  const bool storable = (r.status == kExitOk || r.status == kExitExportedWithErrors) && r.ran &&
                        r.doExportResult == 1 && !r.cancelled && r.filesWritten.size() == 1;
  if (!storable) return r;
  // Only a regular file that is the output itself: names an exporter picks
  // itself, devices and pipes are not kept.
  // A batch commits its outputs later: until then the bytes are in the
  // temporary file that is to take the output's name.
  std::error_code ec;
  const bool uncommitted = !r.preparedTargets.empty() && r.preparedTargets.front() == r.filesWritten.front();
  const std::string now = uncommitted ? r.preparedTemps.front() : r.filesWritten.front();
  if (!fs::is_regular_file(now, ec) ||
      !(uncommitted ? fs::weakly_canonical(r.filesWritten.front(), ec) == fs::weakly_canonical(real, ec)
                    : fs::equivalent(now, real, ec)))
    return r;
  // A run that saw Ctrl-C said so in a warning that a replay must not repeat.
  if (Interrupted()) return r;
  auto outputHash = cache::HashFile(now);
  if (!outputHash) return r;

  json files = json::array(), sides = json::array();
  std::vector<std::pair<std::string, std::string>> sideObjects;  // path, hash
  std::string named;  // every path and message, to see whether they name the folder
  for (const std::string& d : r.dependencies) {
    named += d + "\n";
    if (keyed.count(d)) continue;
    if (std::string name = SideNameOf(d, real); !name.empty()) {
      const std::string h = HashOf(d);
      if (h.empty()) return r;
      sides.push_back({{"name", name}, {"hash", h}});
      sideObjects.emplace_back(d, h);
      continue;
    }
    const std::string h = HashOf(d);
    if (h.empty()) return r;
    files.push_back({{"path", d}, {"hash", h}});
  }
  for (const Message& m : r.messages) named += m.text + "\n";
  bool bound = Contains(named, cwd);
  for (const auto* list : {&r.dependencies, &r.absentFiles})
    for (const std::string& d : *list)
      if (!keyed.count(d) && fs::path(d).is_absolute()) bound = true;
  json listed = json::array();
  for (const ExportResult::FolderListed& l : r.foldersListed) {
    if (fs::path(l.folder).is_absolute()) bound = true;
    listed.push_back({{"folder", l.folder}, {"mask", l.mask}, {"hash", cache::HashBytes(l.listing)}});
  }
  // Absolute paths in the output or the messages: of the folder, the scene's or the output's.
  if (!bound) {
    std::vector<std::string> folders = {cwd, fs::absolute(request.scene, ec).lexically_normal().parent_path().string(),
                                        fs::absolute(real, ec).lexically_normal().parent_path().string()};
    for (const std::string& folder : folders) bound = bound || Contains(named, folder);
    bound = bound || FileContainsAny(now, folders);
  }
  json result = ResultJson(r);
  // Messages of the plug-in loading belong to this run, not to the entry.
  result["messages"].erase(result["messages"].begin(),
                           result["messages"].begin() + static_cast<std::ptrdiff_t>(loadMessages.size()));
  json entry = {{"folder", bound ? cwd : std::string()},
                {"files", files},
                {"absent", r.absentFiles},
                {"listed", listed},
                {"sides", sides},
                {"output", {{"hash", outputHash->hash}, {"size", outputHash->size}}},
                {"result", result}};
  if (s.local) {
    // The side files, the output and the manifest, flushed together.
    std::vector<std::pair<std::string, std::string>> objects;  // hash, path
    for (const auto& [path, hash] : sideObjects) objects.emplace_back(hash, path);
    objects.emplace_back(outputHash->hash, now);
    if (s.local->putEntries(objects, firstKey, ManifestText(entry, localEntries), &problem)) s.local->count("stored");
    if (!problem.empty()) warn("local", problem + " (the result is not kept)"), problem.clear();
    s.local->trim();
  }
  if (s.remote && s.remote->usable() && !settings_.readOnly) {
    sideObjects.emplace_back(now, outputHash->hash);
    for (const auto& [path, hash] : sideObjects) {
      const std::string object = "objects/" + hash;
      if (!problem.empty() || s.remote->has(object, &problem) || !problem.empty()) continue;
      s.remote->putFile(object, path, hash, &problem);
    }
    if (problem.empty()) {
      if (!remoteRead) remoteEntries = EntriesOf([&]() -> std::optional<std::string> {
        auto b = s.remote->get("manifests/" + firstKey, &problem);
        return b ? cache::UnwrapManifest(*b) : std::nullopt;
      }());
      if (problem.empty())
        s.remote->put("manifests/" + firstKey, cache::WrapManifest(ManifestText(entry, remoteEntries)), &problem);
    }
    if (!problem.empty()) warn("remote", problem + " (the result is not shared)"), problem.clear();
  }
  return r;
}

}  // namespace host
