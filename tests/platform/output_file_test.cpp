// Outputs that replace their file whole or not at all.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/output_file.h"

namespace fs = std::filesystem;

namespace {

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names in `dir` other than `keep`.
std::vector<std::string> Others(const fs::path& dir, const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (std::find(keep.begin(), keep.end(), n) == keep.end()) out.push_back(n);
  }
  return out;
}

// A process id that is not in use: a child that has ended and been reaped.
pid_t DeadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("output_file_test_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(OutputFileTest, ReplacesWholeOnCommitKeepingTheMode) {
  const fs::path target = dir_ / "level1.mot";
  WriteFile(target, "old contents");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);

  platform::OutputFile out;
  ASSERT_TRUE(out.Open(target.string())) << out.error();
  EXPECT_EQ(out.mode(), platform::OutputMode::kReplace);
  EXPECT_EQ(fs::path(out.tempPath()).parent_path(), dir_);
  EXPECT_EQ(fs::path(out.tempPath()).filename().string(),
            ".level1.mot." + platform::OutputTag() + "-" + std::to_string(getpid()) + ".tmp");
  ASSERT_TRUE(out.Write("new ", 4));
  std::fputs("bytes", out.stream());
  EXPECT_EQ(Read(target), "old contents");  // nothing changes before the commit

  ASSERT_TRUE(out.Commit()) << out.error();
  EXPECT_EQ(Read(target), "new bytes");
  EXPECT_EQ(ModeOf(target), 0640u);
  EXPECT_TRUE(Others(dir_, {"level1.mot"}).empty());
}

TEST_F(OutputFileTest, DiscardAndDestructionLeaveTheTargetAsItWas) {
  const fs::path existing = dir_ / "a.MSK", fresh = dir_ / "b.MSK";
  WriteFile(existing, "keep me");
  {
    platform::OutputFile out;
    ASSERT_TRUE(out.Open(existing.string()));
    ASSERT_TRUE(out.Write("x", 1));
    out.Discard();
    platform::OutputFile dropped;
    ASSERT_TRUE(dropped.Open(fresh.string()));
    ASSERT_TRUE(dropped.Write("y", 1));
  }
  EXPECT_EQ(Read(existing), "keep me");
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_TRUE(Others(dir_, {"a.MSK"}).empty());
}

TEST_F(OutputFileTest, LinksAreFollowedAndKept) {
  fs::create_directories(dir_ / "real");
  WriteFile(dir_ / "real" / "file.mot", "old");
  ASSERT_EQ(chmod((dir_ / "real" / "file.mot").c_str(), 0600), 0);
  fs::create_symlink("real/file.mot", dir_ / "link.mot");      // relative, to a file
  fs::create_symlink("link.mot", dir_ / "chain.mot");          // a link to a link
  fs::create_symlink(dir_ / "real" / "new.mot", dir_ / "dangling.mot");

  struct Case {
    const char* link;
    const char* file;
  };
  const Case cases[] = {{"chain.mot", "real/file.mot"}, {"dangling.mot", "real/new.mot"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    platform::OutputFile out;
    ASSERT_TRUE(out.Open((dir_ / c.link).string())) << out.error();
    EXPECT_EQ(fs::path(out.tempPath()).parent_path(), dir_ / "real");  // beside the file itself
    ASSERT_TRUE(out.Write(c.link, std::strlen(c.link)));
    ASSERT_TRUE(out.Commit()) << out.error();
    EXPECT_TRUE(fs::is_symlink(dir_ / c.link));
    EXPECT_EQ(Read(dir_ / c.file), c.link);
  }
  EXPECT_EQ(ModeOf(dir_ / "real" / "file.mot"), 0600u);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.mot"));
}

TEST_F(OutputFileTest, FifoIsWrittenDirectlyAndStaysAFifo) {
  const fs::path fifo = dir_ / "pipe.mot";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  platform::OutputFile out;
  ASSERT_TRUE(out.Open(fifo.string())) << out.error();
  EXPECT_EQ(out.mode(), platform::OutputMode::kDirect);
  EXPECT_TRUE(out.tempPath().empty());
  ASSERT_TRUE(out.Write("through", 7));
  ASSERT_TRUE(out.Commit()) << out.error();
  char buf[16] = {};
  EXPECT_EQ(read(reader, buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "through");
  close(reader);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(Others(dir_, {"pipe.mot"}).empty());
}

TEST_F(OutputFileTest, RefusesWhatCannotBeReplaced) {
  fs::create_directories(dir_ / "folder");
  const fs::path socketPath = dir_ / "socket.mot";
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink("loop.mot", dir_ / "loop.mot");

  struct Case {
    fs::path path;
    int code;
  };
  const Case cases[] = {
      {dir_ / "folder", EISDIR},
      {dir_ / "missing" / "a.mot", ENOENT},
      {socketPath, ENOTSUP},
      {dir_ / "loop.mot", ELOOP},
      {"", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    platform::OutputFile out;
    EXPECT_FALSE(out.Open(c.path.string()));
    EXPECT_EQ(out.errorCode(), c.code);
    EXPECT_EQ(out.error().rfind(c.path.string() + ": ", 0), 0u) << out.error();
    EXPECT_FALSE(out.isOpen());
  }
  close(sock);
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
  EXPECT_EQ(fs::status(socketPath).type(), fs::file_type::socket);
  EXPECT_TRUE(Others(dir_, {"folder", "socket.mot", "loop.mot"}).empty());
}

TEST_F(OutputFileTest, ReadOnlyTargetIsRefused) {
  const fs::path target = dir_ / "ro.mot";
  WriteFile(target, "ro");
  ASSERT_EQ(chmod(target.c_str(), 0444), 0);
  // A writable file in a folder that is not: no temporary file can go beside it.
  fs::create_directories(dir_ / "locked");
  const fs::path inLocked = dir_ / "locked" / "w.mot";
  WriteFile(inLocked, "w");
  ASSERT_EQ(chmod(inLocked.c_str(), 0666), 0);
  ASSERT_EQ(chmod((dir_ / "locked").c_str(), 0555), 0);
  // Root may write any file: the checks run in a child as an ordinary user.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(20);
    platform::OutputFile out;
    if (out.Open(target.string())) _exit(21);
    if (out.errorCode() != EACCES) _exit(22);
    if (out.Open(inLocked.string())) _exit(23);
    if (out.errorCode() != EACCES || out.error().find("cannot create the temporary file") == std::string::npos) _exit(24);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(target), "ro");
  EXPECT_EQ(Read(inLocked), "w");
  chmod((dir_ / "locked").c_str(), 0755);
}

TEST_F(OutputFileTest, NeverRenamesOverWhatTookTheTargetsPlace) {
  const fs::path target = dir_ / "x.mot";
  WriteFile(target, "old");
  platform::OutputFile out;
  ASSERT_TRUE(out.Open(target.string()));
  ASSERT_TRUE(out.Write("new", 3));
  fs::remove(target);
  ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
  EXPECT_FALSE(out.Commit());
  EXPECT_EQ(out.errorCode(), ENOTSUP);
  EXPECT_TRUE(fs::is_fifo(target));
  EXPECT_TRUE(Others(dir_, {"x.mot"}).empty());
}

TEST_F(OutputFileTest, WriteErrorFailsTheCommit) {
  // A file-size limit (with SIGXFSZ ignored) makes writes fail with EFBIG, in a
  // child so that the limit does not stay.
  const fs::path target = dir_ / "big.mot";
  WriteFile(target, "old");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    platform::OutputFile out;
    if (!out.Open(target.string())) _exit(10);
    std::string block(4096, 'x');
    if (out.Write(block.data(), block.size())) _exit(11);
    if (out.errorCode() != EFBIG) _exit(12);
    if (out.Commit()) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(target), "old");
  EXPECT_TRUE(Others(dir_, {"big.mot"}).empty());
}

TEST_F(OutputFileTest, TwoOutputsToOneTargetInOneProcess) {
  const fs::path target = dir_ / "t.mot";
  platform::OutputFile first, second;
  ASSERT_TRUE(first.Open(target.string()));
  ASSERT_TRUE(second.Open(target.string()));
  EXPECT_NE(first.tempPath(), second.tempPath());
  EXPECT_EQ(fs::path(second.tempPath()).filename().string(), platform::TempFileName("t.mot", 2));
  ASSERT_TRUE(first.Write("first", 5));
  ASSERT_TRUE(second.Write("second", 6));
  ASSERT_TRUE(second.Commit());
  ASSERT_TRUE(first.Commit());
  EXPECT_EQ(Read(target), "first");
}

TEST_F(OutputFileTest, OpenRemovesOnlyTheTempsOfEndedWriters) {
  const std::string tag = platform::OutputTag();
  const std::string dead = std::to_string(DeadPid());
  const std::string alive = std::to_string(getppid());
  const std::string self = std::to_string(getpid());
  WriteFile(dir_ / "level1.mot", "old");
  const std::vector<std::string> stale = {
      ".level1.mot." + tag + "-" + dead + ".tmp",
      ".level1.mot." + tag + "-" + dead + ".3.tmp",
      ".level1.mot." + tag + "-" + self + ".tmp",  // a former process with this id
  };
  const std::vector<std::string> kept = {
      ".level1.mot." + tag + "-" + alive + ".tmp",        // its writer still runs
      ".level1.mot.othertool-" + dead + ".tmp",           // another program's
      ".other.mot." + tag + "-" + dead + ".tmp",          // another target's
      ".level1.mot." + tag + "-" + dead + ".x.tmp",       // not of this form
      ".level1.mot." + tag + "-" + dead + ".tmp.keep",
  };
  for (const auto& n : stale) WriteFile(dir_ / n, "stale");
  for (const auto& n : kept) WriteFile(dir_ / n, "kept");

  platform::OutputFile out;
  ASSERT_TRUE(out.Open((dir_ / "level1.mot").string())) << out.error();
  for (const auto& n : stale) {
    if (n == fs::path(out.tempPath()).filename()) continue;  // our own new one
    EXPECT_FALSE(fs::exists(dir_ / n)) << n;
  }
  for (const auto& n : kept) EXPECT_EQ(Read(dir_ / n), "kept") << n;
  EXPECT_EQ(Read(out.tempPath()), "");  // the former one was replaced, not reused
  out.Discard();
}

TEST_F(OutputFileTest, LongNamesGetAShortenedTempName) {
  const std::string name(250, 'n');
  platform::OutputFile out;
  ASSERT_TRUE(out.Open((dir_ / name).string())) << out.error();
  EXPECT_EQ(fs::path(out.tempPath()).filename().string().rfind("." + name.substr(0, 190) + ".", 0), 0u);
  ASSERT_TRUE(out.Commit());
  EXPECT_TRUE(fs::exists(dir_ / name));
}

TEST_F(OutputFileTest, EndingSignalsRemovePendingTemps) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const fs::path target = dir_ / "s.mot";
    WriteFile(target, "old");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      platform::RemoveOutputsOnSignals();
      platform::OutputFile out;
      if (!out.Open(target.string()) || !out.Write("partial", 7)) _exit(10);
      char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(11);
      for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_EQ(Others(dir_, {"s.mot"}).size(), 1u);  // the child's temporary file
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(Read(target), "old");
    EXPECT_TRUE(Others(dir_, {"s.mot"}).empty());
  }
}

TEST_F(OutputFileTest, TagIsSanitised) {
  const std::string before = platform::OutputTag();
  platform::SetOutputTag("my tool.v2/x");
  EXPECT_EQ(platform::OutputTag(), "my_tool_v2_x");
  platform::SetOutputTag(std::string(40, 'a'));
  EXPECT_EQ(platform::OutputTag(), std::string(32, 'a'));
  platform::SetOutputTag(before);
}

}  // namespace
