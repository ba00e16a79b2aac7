// The files scenehost writes for a scene's textures: the embedded images of a
// glb beside the export under names of the program's choosing, and the
// temporary folders of `info`, private to the run and removed when it ends,
// with another local user (a real second uid) planting links and folders.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "scene_files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using import_test::ReadFile;
using import_test::TempDir;

constexpr uid_t kOtherUser = 65534;  // nobody

using import_test::TexturedGlb;

const std::string kPng = import_test::Png(1, 1, {200, 100, 50});

struct HostRun {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string err;
};

// Starts scenehost with `args` and TMPDIR; `beforeExec` runs in the parent
// once the child's pid is known and before the child runs scenehost;
// `whileRunning` once it runs.
HostRun Scenehost(const std::vector<std::string>& args, const std::string& tmpdir, const TempDir& logs,
              const std::function<void(pid_t)>& beforeExec = {}, const std::function<void(pid_t)>& whileRunning = {}) {
  const std::string err = (logs.path() / "stderr.txt").string();
  int gate[2];
  if (pipe(gate) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(gate[1]);
    char c;
    if (read(gate[0], &c, 1) != 1) _exit(127);
    setenv("TMPDIR", tmpdir.c_str(), 1);
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    std::vector<char*> argv = {const_cast<char*>(MORVATH_SCENEHOST)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  close(gate[0]);
  if (beforeExec) beforeExec(pid);
  if (write(gate[1], "g", 1) != 1) ADD_FAILURE() << "cannot start scenehost";
  close(gate[1]);
  if (whileRunning) whileRunning(pid);
  int raw = 0;
  waitpid(pid, &raw, 0);
  HostRun r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
  r.err = ReadFile(err);
  return r;
}

// Runs a shell command as the other user.
int AsOtherUser(const std::string& command) {
  const std::string cmd = "setpriv --reuid=" + std::to_string(kOtherUser) + " --regid=" + std::to_string(kOtherUser) +
                          " --clear-groups sh -c '" + command + "'";
  return std::system(cmd.c_str());
}

bool CanSwitchUser() { return geteuid() == 0 && std::system("command -v setpriv >/dev/null 2>&1") == 0; }

// A shared temporary folder as /tmp is: anyone may create, the sticky bit
// keeps each user's entries their own.
struct SharedTmp {
  TempDir dir;
  std::string path;
  SharedTmp() : path((dir.path() / "tmp").string()) {
    fs::create_directories(path);
    chmod(dir.path().c_str(), 0755);
    chmod(path.c_str(), 01777);
  }
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(path)) names.insert(e.path().filename().string());
    return names;
  }
};

TEST(InfoTemporaryFolders, LinksAndFoldersPlantedByAnotherUserAreNeverWritten) {
  if (!CanSwitchUser()) GTEST_SKIP() << "needs root and setpriv to act as a second user";
  SharedTmp tmp;
  TempDir logs;
  // A file only root may write, which the planted links point at.
  const std::string victim = logs.Write("private/victim.txt", "keep me");
  const std::string scene = logs.Write("scene.glb", TexturedGlb("tex", "image/png", kPng));
  for (const char* extra : {"", "--tga-textures"}) {
    SCOPED_TRACE(*extra ? extra : "embedded textures written out");
    std::set<std::string> planted;
    std::vector<std::string> args = {"info", scene};
    if (*extra) args.push_back(extra);
    HostRun r = Scenehost(args, tmp.path, logs, [&](pid_t pid) {
      // The old names: a folder per process id, textures named after the scene's images.
      const std::string p = std::to_string(pid);
      for (const std::string& folder : std::vector<std::string>{"scenehost-textures-" + p, "scenehost-tga-" + p}) {
        std::string links;
        for (const std::string& name : std::vector<std::string>{"tex.png", "tex.png.tmp" + p, "texture0.png", "tex_texture0.tga"})
          links += "ln -s " + victim + " " + tmp.path + "/" + folder + "/" + name + "; ";
        ASSERT_EQ(AsOtherUser("mkdir " + tmp.path + "/" + folder + " && " + links), 0);
        planted.insert(folder);
      }
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(victim), "keep me");
    // What the other user planted stays as it was; nothing of the run is left.
    EXPECT_EQ(tmp.Entries(), planted);
    for (const std::string& folder : planted) {
      EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path + "/" + folder), fs::directory_iterator()), 4);
      fs::remove_all(tmp.path + "/" + folder);
    }
  }
}

TEST(InfoTemporaryFolders, ARunRemovesItsFolderOnEachEndingSignal) {
  const fs::path bunny = "/usr/share/glmark2/models/bunny.obj";
  if (!fs::exists(bunny)) GTEST_SKIP() << "glmark2-data missing (scripts/install-deps.sh)";
  SharedTmp tmp;
  TempDir logs;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    bool seen = false;
    HostRun r = Scenehost({"info", bunny.string()}, tmp.path, logs, {}, [&](pid_t pid) {
      // The signal comes once the run's folder exists.
      for (int i = 0; i < 5000 && !seen; ++i) {
        for (const auto& e : fs::directory_iterator(tmp.path)) seen |= e.path().filename().string().rfind("scenehost-info-", 0) == 0;
        if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      kill(pid, sig);
    });
    ASSERT_TRUE(seen) << "the run's folder never appeared";
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    for (const std::string& e : tmp.Entries()) ADD_FAILURE() << "left behind: " << e;
  }
}

TEST(InfoTemporaryFolders, TheNextRunRemovesFoldersOfEndedRunsOnly) {
  SharedTmp tmp;
  TempDir logs;
  const std::string scene = logs.Write("scene.glb", TexturedGlb("tex", "image/png", kPng));
  auto make = [&](const std::string& name, bool lockFile) {
    const std::string dir = tmp.path + "/" + name;
    fs::create_directories(dir + "/textures");
    logs.Write("x", "");
    fs::copy_file(logs.path() / "x", dir + "/textures/texture0.png");
    if (lockFile) fs::copy_file(logs.path() / "x", dir + "/.lock");
    return dir;
  };
  // Killed runs: a folder whose lock nobody holds, one made before its lock
  // by a process that is gone (pid 2^22 + 1 is above any pid Linux hands out).
  make("scenehost-info-123-aaaaaa", true);
  make("scenehost-info-4194305-bbbbbb", false);
  // A run still going: its lock is held.
  const std::string live = make("scenehost-info-" + std::to_string(getpid()) + "-cccccc", true);
  int held = open((live + "/.lock").c_str(), O_RDONLY);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  // Not this program's: another name, a link.
  make("scenehost-infox-1-dddddd", true);
  fs::create_directory_symlink(live, tmp.path + "/scenehost-info-5-eeeeee");
  std::set<std::string> kept = {"scenehost-info-" + std::to_string(getpid()) + "-cccccc", "scenehost-infox-1-dddddd",
                                "scenehost-info-5-eeeeee"};
  if (CanSwitchUser()) {  // another user's folder, lock unheld
    ASSERT_EQ(AsOtherUser("mkdir " + tmp.path + "/scenehost-info-7-ffffff && touch " + tmp.path +
                          "/scenehost-info-7-ffffff/.lock"), 0);
    kept.insert("scenehost-info-7-ffffff");
  }
  HostRun r = Scenehost({"info", scene}, tmp.path, logs);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tmp.Entries(), kept);
  EXPECT_TRUE(fs::exists(live + "/textures/texture0.png"));
  close(held);
}

// The three ways an image's own name and type used to choose a file beside
// the export: each now leaves that file alone and writes the image as
// OUTPUT.texture<N>.<ext>, the extension from the image's bytes.
TEST(EmbeddedImages, NamesComeFromTheOutputNeverFromTheScene) {
#if defined(MORVATH_E2E_MOT)
  TempDir dir;
  {
    SCOPED_TRACE("an image named like the scene");
    const std::string scene = dir.Write("a/x.glb", TexturedGlb("x", "image/glb", kPng));
    const std::string glb = ReadFile(scene);
    HostRun r = Scenehost({"export", "--suppress-prompts", scene, (dir.path() / "a/x.mot").string()}, "/tmp", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(scene), glb);
    EXPECT_EQ(ReadFile(dir.path() / "a/x.mot.texture0.png"), kPng);
  }
  {
    SCOPED_TRACE("an image named like an unrelated file");
    const std::string notes = dir.Write("b/notes.txt", "my notes");
    const std::string scene = dir.Write("b/s.glb", TexturedGlb("notes", "image/txt", "not an image format"));
    HostRun r = Scenehost({"export", "--suppress-prompts", scene, (dir.path() / "b/s.mot").string()}, "/tmp", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(notes), "my notes");
    EXPECT_EQ(ReadFile(dir.path() / "b/s.mot.texture0.bin"), "not an image format");
  }
  {
    SCOPED_TRACE("an image named like another output of the batch");
    const std::string s1 = dir.Write("c/s1.glb", TexturedGlb("t", "image/png", kPng));
    const std::string s2 = dir.Write("c/s2.glb", TexturedGlb("s1", "image/mot", "# Objects: 0\r\n"));
    const std::string out = (dir.path() / "c/out").string();
    HostRun r = Scenehost({"export", "-o", out, "--format", "mot", "-j", "1", "--suppress-prompts", s1, s2}, "/tmp", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(ReadFile(out + "/s1.mot").find("NodeName: Tri"), std::string::npos);
    EXPECT_EQ(ReadFile(out + "/s1.mot.texture0.png"), kPng);
    EXPECT_EQ(ReadFile(out + "/s2.mot.texture0.bin"), "# Objects: 0\r\n");
  }
#else
  GTEST_SKIP() << "the object exporter is not in this build";
#endif
}

}  // namespace
