// Outputs that replace their file whole or not at all.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/output_file.h"
#include "platform/scratch_file.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using test_support::ReadFile;
using test_support::WriteFile;

// Keeps the permission, set-id and sticky bits and drops the file type. Since stat follows links,
// a link gives the mode of its file. On failure the zeroed struct makes the result 0, after the
// failed check is recorded.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A process id that is not in use: a child that has ended and been reaped.
pid_t DeadPid() {
  // The waitpid matters: until it is reaped, an ended child still holds its id and would look like
  // a running process to a check by kill(pid, 0).
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

// gtest builds a new fixture for each test, so every test starts with a TempDir of its own and can
// check the folder's whole contents.
class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
  }
  // Must stay declared before dir_, which is initialised from it.
  test_support::TempDir tmp_{"output_file_test"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(OutputFileTest, ReplacesWholeOnCommitKeepingTheMode) {
  const fs::path target = dir_ / "level1.mot";
  WriteFile(target, "old contents");
  // 0640 is neither the 0600 of a private file nor the 0644 that a common umask gives, so finding
  // it again after the commit shows that the mode was carried over from the old file.
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);

  platform::OutputFile out;
  ASSERT_TRUE(out.Open(target.string())) << out.error();
  EXPECT_EQ(out.mode(), platform::OutputMode::kReplace);
  // The temporary file has to be in the target's own folder, because a rename works only within
  // one file system.
  EXPECT_EQ(fs::path(out.tempPath()).parent_path(), dir_);
  // A name no other user can foresee: the process id, then 16 random letters and digits.
  const std::string name = fs::path(out.tempPath()).filename().string();
  // The expected length is this head, 16 random characters and the 4 of ".tmp"; the three parts
  // are then checked one by one.
  const std::string head = ".level1.mot." + platform::OutputTag() + "-" + std::to_string(getpid()) + "-";
  ASSERT_EQ(name.size(), head.size() + 16 + 4) << name;
  EXPECT_EQ(name.substr(0, head.size()), head);
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  for (char c : name.substr(head.size(), 16)) EXPECT_TRUE(std::isdigit(c) || std::islower(c)) << name;
  // Write and the stdio stream feed the same output in call order: "new " from here and "bytes"
  // from fputs must come out as "new bytes".
  ASSERT_TRUE(out.Write("new ", 4));
  std::fputs("bytes", out.stream());
  EXPECT_EQ(ReadFile(target), "old contents");  // nothing changes before the commit

  ASSERT_TRUE(out.Commit()) << out.error();
  EXPECT_EQ(ReadFile(target), "new bytes");
  EXPECT_EQ(ModeOf(target), 0640u);
  // NamesIn leaves out the names it is given, so an empty result means that no temporary file
  // stayed behind.
  EXPECT_TRUE(test_support::NamesIn(dir_, {"level1.mot"}).empty());
}

// A file handed over (Detach) is taken up by another OutputFile (Adopt), as a
// batch's runner takes up its workers' outputs, and committed; a temporary
// that is not there, or is no regular file, fails with its own name and is
// left as it is.
TEST_F(OutputFileTest, AHandedOverFileIsAdoptedAndCommittedOrRefusedByItsTemporary) {
  const fs::path target = dir_ / "out.mot";
  WriteFile(target, "old");
  platform::OutputFile written;
  ASSERT_TRUE(written.Open(target.string())) << written.error();
  ASSERT_TRUE(written.Write("new", 3));
  std::string temp, named;
  // Detach fills in both names and ends the first object's part in the file. The contents must
  // already be complete on disk here, because the next user knows the file just by its name.
  ASSERT_TRUE(written.Detach(temp, named)) << written.error();
  EXPECT_EQ(named, target.string());
  EXPECT_EQ(ReadFile(temp), "new");
  platform::OutputFile adopted;
  ASSERT_TRUE(adopted.Adopt(temp, target.string())) << adopted.error();
  ASSERT_TRUE(adopted.Commit()) << adopted.error();
  EXPECT_EQ(ReadFile(target), "new");
  // The commit moves the temporary file onto the target, so its old name is gone.
  EXPECT_FALSE(fs::exists(temp));

  // Three temporaries that Adopt must refuse: no file at all, a link that leads to a perfectly
  // good regular file, and a FIFO, on which a plain open could wait for its other end.
  const fs::path missing = dir_ / ".out.mot.missing.tmp", link = dir_ / ".out.mot.link.tmp", fifo = dir_ / ".out.mot.fifo.tmp";
  fs::create_symlink(target, link);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<fs::path, std::string> cases[] = {
      {missing, "cannot be opened (No such file or directory); it was left as it is"},
      {link, "cannot be opened (Too many levels of symbolic links); it was left as it is"},
      {fifo, "is not a file of this user's own; it was left as it is"},
  };
  // The link case expects ELOOP although there is just one link: that is what open reports for a
  // link under O_NOFOLLOW. Following it would have reached out.mot itself.
  for (const auto& [bad, reason] : cases) {
    SCOPED_TRACE(bad.filename().string());
    platform::OutputFile out;
    EXPECT_FALSE(out.Adopt(bad.string(), target.string()));
    EXPECT_EQ(out.error(), target.string() + ": its temporary file " + bad.string() + " " + reason);
    EXPECT_EQ(ReadFile(target), "new");
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(OutputFileTest, DiscardAndDestructionLeaveTheTargetAsItWas) {
  const fs::path existing = dir_ / "a.MSK", fresh = dir_ / "b.MSK";
  WriteFile(existing, "keep me");
  {
    // Both ways of giving up are covered: this output is discarded by a call, the one below by its
    // destructor. The inner block ends before the checks so that the destructor has run by then.
    platform::OutputFile out;
    ASSERT_TRUE(out.Open(existing.string()));
    ASSERT_TRUE(out.Write("x", 1));
    out.Discard();
    platform::OutputFile dropped;
    ASSERT_TRUE(dropped.Open(fresh.string()));
    ASSERT_TRUE(dropped.Write("y", 1));
  }
  EXPECT_EQ(ReadFile(existing), "keep me");
  // The second target did not exist before, so leaving it as it was means that no empty file may
  // appear under its name.
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_TRUE(test_support::NamesIn(dir_, {"a.MSK"}).empty());
}

TEST_F(OutputFileTest, LinksAreFollowedAndKept) {
  fs::create_directories(dir_ / "real");
  WriteFile(dir_ / "real" / "file.mot", "old");
  ASSERT_EQ(chmod((dir_ / "real" / "file.mot").c_str(), 0600), 0);
  // A relative link counts from the folder that holds the link, not from the working directory, so
  // Open has to resolve it as dir_/real/file.mot.
  fs::create_symlink("real/file.mot", dir_ / "link.mot");      // relative, to a file
  fs::create_symlink("link.mot", dir_ / "chain.mot");          // a link to a link
  // The file is missing but its folder exists, so the commit can create real/new.mot and the link
  // then leads to it.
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
    // The link's own name serves as the contents, so each file shows which case wrote it.
    ASSERT_TRUE(out.Write(c.link, std::strlen(c.link)));
    ASSERT_TRUE(out.Commit()) << out.error();
    EXPECT_TRUE(fs::is_symlink(dir_ / c.link));
    EXPECT_EQ(ReadFile(dir_ / c.file), c.link);
  }
  // The mode comes from the file at the end of the chain, and the link in the middle, link.mot,
  // must survive as well as chain.mot.
  EXPECT_EQ(ModeOf(dir_ / "real" / "file.mot"), 0600u);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.mot"));
}

TEST_F(OutputFileTest, FifoIsWrittenDirectlyAndStaysAFifo) {
  const fs::path fifo = dir_ / "pipe.mot";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reader must be there first, as opening a FIFO for writing waits for one. O_NONBLOCK keeps
  // this open itself from waiting for a writer.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  platform::OutputFile out;
  ASSERT_TRUE(out.Open(fifo.string())) << out.error();
  // A rename would put a regular file in the FIFO's place and the reader would get nothing, so the
  // bytes go straight in and there is no temporary name.
  EXPECT_EQ(out.mode(), platform::OutputMode::kDirect);
  EXPECT_TRUE(out.tempPath().empty());
  ASSERT_TRUE(out.Write("through", 7));
  ASSERT_TRUE(out.Commit()) << out.error();
  // Zeroed and larger than the 7 bytes expected, so that the text is terminated for the string
  // comparison.
  char buf[16] = {};
  EXPECT_EQ(read(reader, buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "through");
  close(reader);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(test_support::NamesIn(dir_, {"pipe.mot"}).empty());
}

TEST_F(OutputFileTest, RefusesWhatCannotBeReplaced) {
  fs::create_directories(dir_ / "folder");
  const fs::path socketPath = dir_ / "socket.mot";
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a small fixed array, and a long temporary folder could overflow it in the strcpy
  // below. Less-than leaves room for the terminating zero.
  ASSERT_LT(socketPath.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socketPath.c_str());
  // Binding creates the socket's entry in the folder; it stays there after the descriptor is
  // closed, which the check by type relies on.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A link to itself: following it never ends, which the system reports as ELOOP.
  fs::create_symlink("loop.mot", dir_ / "loop.mot");

  struct Case {
    fs::path path;
    int code;
  };
  // In order: a folder, a file in a folder that does not exist, a socket, an endless link and an
  // empty name. Each has its own error code, so a refusal for another reason fails the test.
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
    // rfind with position 0 is a starts-with test: the message must begin with the path as it was
    // given. For the empty path that leaves ": " alone.
    EXPECT_EQ(out.error().rfind(c.path.string() + ": ", 0), 0u) << out.error();
    EXPECT_FALSE(out.isOpen());
  }
  close(sock);
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
  EXPECT_EQ(fs::status(socketPath).type(), fs::file_type::socket);
  EXPECT_TRUE(test_support::NamesIn(dir_, {"folder", "socket.mot", "loop.mot"}).empty());
}

TEST_F(OutputFileTest, ReadOnlyTargetIsRefused) {
  const fs::path target = dir_ / "ro.mot";
  WriteFile(target, "ro");
  // A rename needs write permission on the folder, not on the file, so it would replace this file
  // in spite of its mode. Open has to check the target itself.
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
    // The group goes first: once the user id is given up, the process may no longer change its
    // group.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(20);
    // A gtest failure recorded in the child would be lost, so each check has its own exit code,
    // which the parent compares with 0. _exit also keeps the child from running the fixture's
    // destructors on the shared folder.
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
  EXPECT_EQ(ReadFile(target), "ro");
  EXPECT_EQ(ReadFile(inLocked), "w");
  // Without write permission on the folder, an ordinary user could not delete the file in it when
  // the test is over.
  chmod((dir_ / "locked").c_str(), 0755);
}

TEST_F(OutputFileTest, NeverRenamesOverWhatTookTheTargetsPlace) {
  const fs::path target = dir_ / "x.mot";
  WriteFile(target, "old");
  platform::OutputFile out;
  ASSERT_TRUE(out.Open(target.string()));
  ASSERT_TRUE(out.Write("new", 3));
  fs::remove(target);
  // The target is swapped between Open and Commit, so what Open found no longer holds. Commit must
  // look again, fail with ENOTSUP and remove its temporary file.
  ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
  EXPECT_FALSE(out.Commit());
  EXPECT_EQ(out.errorCode(), ENOTSUP);
  EXPECT_TRUE(fs::is_fifo(target));
  EXPECT_TRUE(test_support::NamesIn(dir_, {"x.mot"}).empty());
}

TEST_F(OutputFileTest, WriteErrorFailsTheCommit) {
  // A file-size limit (with SIGXFSZ ignored) makes writes fail with EFBIG, in a
  // child so that the limit does not stay.
  const fs::path target = dir_ / "big.mot";
  WriteFile(target, "old");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The default action of SIGXFSZ would end the child before write could return EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    platform::OutputFile out;
    if (!out.Open(target.string())) _exit(10);
    // 4096 bytes against a limit of 1000: at most the first 1000 fit, so the write cannot be
    // completed.
    std::string block(4096, 'x');
    if (out.Write(block.data(), block.size())) _exit(11);
    if (out.errorCode() != EFBIG) _exit(12);
    // The earlier error must stick: a commit now would replace "old" with a cut file.
    if (out.Commit()) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(target), "old");
  // The child left through _exit, which runs no destructors, so it was the failed Commit that
  // removed the temporary file.
  EXPECT_TRUE(test_support::NamesIn(dir_, {"big.mot"}).empty());
}

// Both outputs come from one process id, so the random part must tell their temporaries apart.
// Each commit replaces the whole file and the later one wins: second commits first, so "first"
// remains.
TEST_F(OutputFileTest, TwoOutputsToOneTargetInOneProcess) {
  const fs::path target = dir_ / "t.mot";
  platform::OutputFile first, second;
  ASSERT_TRUE(first.Open(target.string()));
  ASSERT_TRUE(second.Open(target.string()));
  EXPECT_NE(first.tempPath(), second.tempPath());
  ASSERT_TRUE(first.Write("first", 5));
  ASSERT_TRUE(second.Write("second", 6));
  ASSERT_TRUE(second.Commit());
  ASSERT_TRUE(first.Commit());
  EXPECT_EQ(ReadFile(target), "first");
}

TEST_F(OutputFileTest, OpenRemovesOnlyTheTempsOfEndedWriters) {
  const std::string tag = platform::OutputTag();
  const std::string dead = std::to_string(DeadPid());
  // The parent of the test process, which is running while it waits for the test.
  const std::string alive = std::to_string(getppid());
  const std::string self = std::to_string(getpid());
  WriteFile(dir_ / "level1.mot", "old");
  // Three forms of name count as leftovers: the process id alone, the id with a number, and the id
  // with 16 random characters. The letters up to p in the last entry show that these are not just
  // hexadecimal digits.
  const std::vector<std::string> stale = {
      ".level1.mot." + tag + "-" + dead + ".tmp",
      ".level1.mot." + tag + "-" + dead + ".3.tmp",
      ".level1.mot." + tag + "-" + self + ".tmp",  // a former process with this id
      ".level1.mot." + tag + "-" + dead + "-0123456789abcdef.tmp",
      ".level1.mot." + tag + "-" + self + "-abcdefghijklmnop.tmp",
  };
  // The last two entries miss the random form narrowly: one has 16 characters but in capitals, the
  // other has lower-case form but 10 characters instead of 16.
  const std::vector<std::string> kept = {
      ".level1.mot." + tag + "-" + alive + ".tmp",        // its writer still runs
      ".level1.mot.othertool-" + dead + ".tmp",           // another program's
      ".other.mot." + tag + "-" + dead + ".tmp",          // another target's
      ".level1.mot." + tag + "-" + dead + ".x.tmp",       // not of this form
      ".level1.mot." + tag + "-" + dead + ".tmp.keep",
      ".level1.mot." + tag + "-" + alive + "-0123456789abcdef.tmp",
      ".level1.mot." + tag + "-" + dead + "-0123456789ABCDEF.tmp",
      ".level1.mot." + tag + "-" + dead + "-0123456789.tmp",
  };
  for (const auto& n : stale) WriteFile(dir_ / n, "stale");
  for (const auto& n : kept) WriteFile(dir_ / n, "kept");

  platform::OutputFile out;
  ASSERT_TRUE(out.Open((dir_ / "level1.mot").string())) << out.error();
  for (const auto& n : stale) {
    // Should the new temporary file bear one of these names, it rightly exists; the check for an
    // empty file below covers that case.
    if (n == fs::path(out.tempPath()).filename()) continue;  // our own new one
    EXPECT_FALSE(fs::exists(dir_ / n)) << n;
  }
  for (const auto& n : kept) EXPECT_EQ(ReadFile(dir_ / n), "kept") << n;
  EXPECT_EQ(ReadFile(out.tempPath()), "");  // the former one was replaced, not reused
  out.Discard();
}

TEST_F(OutputFileTest, LongNamesGetAShortenedTempName) {
  // File names on Linux end at 255 bytes, and ".", 250 letters and "." already take 252. With 190
  // letters kept, the parts add up to 192, a tag of at most 32, a dash, up to 7 digits of process
  // id, a dash, 16 and 4: 253.
  const std::string name(250, 'n');
  platform::OutputFile out;
  ASSERT_TRUE(out.Open((dir_ / name).string())) << out.error();
  EXPECT_EQ(fs::path(out.tempPath()).filename().string().rfind("." + name.substr(0, 190) + ".", 0), 0u);
  // Nothing was written, so this also shows that an empty output is committed, and under the full
  // name.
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
      // Called in the child, so the test process keeps its own signal handling.
      platform::RemoveOutputsOnSignals();
      platform::OutputFile out;
      if (!out.Open(target.string()) || !out.Write("partial", 7)) _exit(10);
      char c = 1;
      // This byte tells the parent that the temporary file exists; a signal sent sooner might find
      // nothing to remove.
      if (write(ready[1], &c, 1) != 1) _exit(11);
      for (;;) pause();
    }
    // With the parent's copy of the write end closed, a child that ends early makes the read below
    // return 0 instead of waiting for ever.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_EQ(test_support::NamesIn(dir_, {"s.mot"}).size(), 1u);  // the child's temporary file
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child must die of the signal itself and not exit with a code, so that whoever started
    // the program can still see what ended it.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(ReadFile(target), "old");
    EXPECT_TRUE(test_support::NamesIn(dir_, {"s.mot"}).empty());
  }
}

TEST_F(OutputFileTest, TagIsSanitised) {
  const std::string before = platform::OutputTag();
  // The space, the dot and the slash each become an underscore. A slash would split the path, and
  // the dot already separates the parts of a temporary name.
  platform::SetOutputTag("my tool.v2/x");
  EXPECT_EQ(platform::OutputTag(), "my_tool_v2_x");
  // 40 letters are cut to 32, which keeps the length of temporary names bounded.
  platform::SetOutputTag(std::string(40, 'a'));
  EXPECT_EQ(platform::OutputTag(), std::string(32, 'a'));
  // The tag belongs to the whole process, and other tests build their file names from it.
  platform::SetOutputTag(before);
}

}  // namespace

// A descriptor named by path (what /dev/stdout, /dev/fd/N and a shell's >(...)
// resolve to) is written as it is, at its own offset: never replaced by a
// rename, never reopened from the start.
TEST_F(OutputFileTest, DescriptorsNamedByPathAreWrittenThrough) {
  const fs::path file = dir_ / "captured.json";
  WriteFile(file, "head:");
  // With O_APPEND the body lands behind the 5 bytes already there, giving "head:body"; a fresh
  // open with truncation would lose "head:".
  int fd = open(file.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  struct stat before {};
  ASSERT_EQ(fstat(fd, &before), 0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // A link that leads to another link, the one in /proc, so the descriptor must also be recognised
  // behind a link with an ordinary name.
  fs::create_symlink("/proc/self/fd/" + std::to_string(pipeFds[1]), dir_ / "to-pipe");

  struct Case {
    std::string path;
    int fd;
  };
  const Case cases[] = {{"/proc/self/fd/" + std::to_string(fd), fd},
                        {(dir_ / "to-pipe").string(), pipeFds[1]}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    platform::OutputFile out;
    ASSERT_TRUE(out.Open(c.path)) << out.error();
    EXPECT_EQ(out.mode(), platform::OutputMode::kDirect);
    EXPECT_TRUE(out.tempPath().empty());
    ASSERT_TRUE(out.Write("body", 4));
    ASSERT_TRUE(out.Commit()) << out.error();
    // F_GETFD fails on a closed descriptor. Commit ends the output but must leave the caller's
    // descriptor usable.
    EXPECT_NE(fcntl(c.fd, F_GETFD), -1) << "the descriptor itself stays open";
  }
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  // The same inode number shows that the file was written in place; a rename would have put a new
  // inode under the name.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(file), "head:body");
  char buf[8] = {};
  EXPECT_EQ(read(pipeFds[0], buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "body");
  EXPECT_TRUE(test_support::NamesIn(dir_, {"captured.json", "to-pipe"}).empty());

  // A descriptor open for reading only, or not open at all, is refused.
  platform::OutputFile out;
  // This is the pipe's read end, hence EBADF. For the number that is not open, the refusal counts
  // and the code is left unchecked.
  EXPECT_FALSE(out.Open("/proc/self/fd/" + std::to_string(pipeFds[0])));
  EXPECT_EQ(out.errorCode(), EBADF);
  EXPECT_FALSE(out.Open("/proc/self/fd/999999"));
  close(fd), close(pipeFds[0]), close(pipeFds[1]);
}

TEST_F(OutputFileTest, StandardOutputIsWrittenThroughAndStaysOpen) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    // Standard output is now the pipe, and the spare copies are closed so that it is the child's
    // one remaining write end.
    close(pipeFds[0]), close(pipeFds[1]);
    platform::OutputFile out;
    if (!out.OpenStandardOutput() || out.mode() != platform::OutputMode::kDirect) _exit(10);
    if (std::fputs("first,", out.stream()) < 0 || !out.Commit()) _exit(11);
    // Written past stdio, straight to the descriptor: it succeeds only if Commit left standard
    // output open, and "first," comes before it only if Commit flushed the stream.
    if (write(STDOUT_FILENO, "after", 5) != 5) _exit(12);
    _exit(0);
  }
  // The loop below reads until end of file, which comes only when every write end is closed, this
  // one included.
  close(pipeFds[1]);
  std::string got;
  char buf[64];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, "first,after");
}

// Many outputs at once, by every way of flushing and with flushing skipped:
// each is whole under its name; one that fails is discarded alone, or with
// those after it when asked.
TEST_F(OutputFileTest, CommitTogetherReplacesEachWhole) {
  const platform::FlushMethod before = platform::CurrentFlushMethod();
  struct Setting {
    platform::FlushMethod method;
    bool unsafe;
  };
  const Setting settings[] = {{platform::FlushMethod::kEachFile, false},
                              {platform::FlushMethod::kParallel, false},
                              {platform::FlushMethod::kStartThenWait, false},
                              {platform::FlushMethod::kFileSystem, false},
                              {platform::FlushMethod::kParallel, true}};
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  for (const Setting& s : settings) {
    for (bool stop : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(s.method)) + (s.unsafe ? " unsafe" : "") + (stop ? " stop" : ""));
      platform::SetFlushMethod(s.method);
      platform::SetUnsafeIo(s.unsafe);
      std::vector<fs::path> targets;
      for (int i = 0; i < 6; ++i) {
        // Odd numbers go to a and even ones to b, so one batch spans two folders.
        targets.push_back(dir_ / (i % 2 ? "a" : "b") / ("o" + std::to_string(i) + ".mot"));
        WriteFile(targets.back(), "old");
      }
      // Sized once and never grown, so the pointers collected in list stay valid.
      std::vector<platform::OutputFile> outs(targets.size());
      std::vector<platform::OutputFile*> list;
      for (size_t i = 0; i < targets.size(); ++i) {
        ASSERT_TRUE(outs[i].Open(targets[i].string())) << outs[i].error();
        const std::string text = "new " + std::to_string(i);
        ASSERT_TRUE(outs[i].Write(text.data(), text.size()));
        list.push_back(&outs[i]);
      }
      // The third one's target became a folder meanwhile.
      fs::remove(targets[2]);
      fs::create_directory(targets[2]);
      // The result counts the outputs that were not committed. Without stop that is number 2
      // alone; with stop it is 2, 3, 4 and 5, while 0 and 1 were already replaced and keep their
      // new contents.
      EXPECT_EQ(platform::CommitTogether(list, stop), stop ? 4u : 1u);
      for (size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 2) {
          EXPECT_TRUE(fs::is_directory(targets[i]));
          EXPECT_NE(outs[i].error().find("no longer a regular file"), std::string::npos) << outs[i].error();
        } else if (stop && i > 2) {
          EXPECT_EQ(ReadFile(targets[i]), "old");
          EXPECT_NE(outs[i].error().find("an output before it failed"), std::string::npos) << outs[i].error();
        } else {
          EXPECT_EQ(ReadFile(targets[i]), "new " + std::to_string(i));
          EXPECT_EQ(outs[i].error(), "");
        }
      }
      // Temporary names start with a dot, so such a name in either folder would be a leftover,
      // also from the outputs that were given up.
      for (const char* d : {"a", "b"})
        for (const auto& e : fs::directory_iterator(dir_ / d))
          EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
      // The folder must go, or the next round could not write its old file under this name.
      fs::remove(targets[2]);
    }
  }
  // Both settings hold for the whole process and would otherwise carry over into later tests.
  platform::SetFlushMethod(before);
  platform::SetUnsafeIo(false);
}

// The question "can it be created" never creates, opens or removes anything
// under the name it is asked about.
TEST_F(OutputFileTest, CannotCreateOutputTouchesNothingUnderTheName) {
  WriteFile(dir_ / "old.mot", "old");
  // The time is compared at the end as well as the contents, since rewriting the file with the
  // same bytes would leave the contents equal.
  const auto oldTime = fs::last_write_time(dir_ / "old.mot");
  fs::create_directories(dir_ / "folder.mot");
  ASSERT_EQ(mkfifo((dir_ / "pipe.mot").c_str(), 0600), 0);  // opening it would wait for a reader
  // The link leads into a folder that exists, so the answer is that it can be created; the folder
  // must still be empty afterwards.
  fs::create_symlink("elsewhere/new.mot", dir_ / "dangling.mot");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(dir_ / "locked");
  ASSERT_EQ(chmod((dir_ / "locked").c_str(), 0555), 0);
  // Taken after the setup is complete; the same list at the end shows that nothing was added or
  // removed.
  const std::vector<std::string> before = test_support::NamesIn(dir_, {});

  struct Case {
    std::string path;
    std::string why;  // "" when it can be created
    bool asUser;      // asked as an ordinary user (root may write anywhere)
  };
  const Case cases[] = {
      {(dir_ / "new.mot").string(), "", false},
      {(dir_ / "old.mot").string(), "", false},
      {(dir_ / "pipe.mot").string(), "", false},
      {(dir_ / "dangling.mot").string(), "", false},
      {(dir_ / "folder.mot").string(), "it is a folder", false},
      {(dir_ / "missing" / "x.mot").string(), std::strerror(ENOENT), false},
      {(dir_ / "locked" / "x.mot").string(), std::strerror(EACCES), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // An ordinary user can ask directly. Root passes permission checks, so for the locked folder
    // the question moves to a child that gives up its rights for good.
    if (!c.asUser || geteuid() != 0) {
      EXPECT_EQ(platform::CannotCreateOutput(c.path), c.why);
      continue;
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(20);
      _exit(platform::CannotCreateOutput(c.path) == c.why ? 0 : 21);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(test_support::NamesIn(dir_, {}), before);
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_EQ(ReadFile(dir_ / "old.mot"), "old");
  EXPECT_EQ(fs::last_write_time(dir_ / "old.mot"), oldTime);
  chmod((dir_ / "locked").c_str(), 0755);
}

// Scratch files are made where TMPDIR says, leave no name behind, and say
// which folder refused them.
TEST_F(OutputFileTest, ScratchFilesLiveWhereTmpdirSaysAndHaveNoName) {
  const char* saved = std::getenv("TMPDIR");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  const std::string before = saved ? saved : "";
  setenv("TMPDIR", dir_.c_str(), 1);
  std::string why;
  std::FILE* f = platform::OpenScratchFile(&why);
  ASSERT_NE(f, nullptr) << why;
  // readlink adds no terminating zero; the zeroed buffer and the size less one supply it.
  char link[4096] = {};
  // The link in /proc still tells where a nameless open file was made. Linux adds a note to the
  // path of a deleted file, so just the beginning is compared.
  ASSERT_GT(readlink(("/proc/self/fd/" + std::to_string(fileno(f))).c_str(), link, sizeof link - 1), 0);
  EXPECT_EQ(std::string(link).rfind(dir_.string() + "/", 0), 0u) << link;
  EXPECT_TRUE(fs::is_empty(dir_));
  ASSERT_GE(std::fputs("scratch", f), 0);
  // A stream must be repositioned between writing and reading; this also goes back to the start of
  // the text.
  std::rewind(f);
  char back[16] = {};
  ASSERT_NE(std::fgets(back, sizeof back, f), nullptr);
  EXPECT_STREQ(back, "scratch");
  std::fclose(f);
  const std::string missing = (dir_ / "missing").string();
  setenv("TMPDIR", missing.c_str(), 1);
  EXPECT_EQ(platform::OpenScratchDescriptor(&why), -1);
  // The message names the folder itself, so a wrong TMPDIR can be recognised from it.
  EXPECT_EQ(why, missing + ": " + std::strerror(ENOENT));
  EXPECT_EQ(platform::OpenScratchFile(&why), nullptr);
  // A variable that was not set is removed again, since set but empty is a different state.
  if (saved) setenv("TMPDIR", before.c_str(), 1); else unsetenv("TMPDIR");
}
