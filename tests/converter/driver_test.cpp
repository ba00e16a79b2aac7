// mot2mob run as a process: its command line, messages, exit statuses, and
// that a failed run leaves an existing output as it was and nothing behind.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/sanitizer.h"

#ifndef MOT2MOB_PATH
#error "MOT2MOB_PATH must name the mot2mob program"
#endif
#ifndef MOT2MOB_VERSION
#error "MOT2MOB_VERSION must give the program's version"
#endif

namespace {

using test_support::ReadFile;
using test_support::RunResult;
using test_support::WriteFile;

// Starts mot2mob in `cwd`; its standard output and error go to files beside cwd.
pid_t StartMot2Mob(const std::vector<std::string>& args, const std::string& cwd,
                   test_support::RunOptions options = {}) {
  // The program's path stands as argument zero, so `args` holds just what would be typed after the
  // name.
  std::vector<std::string> argv{MOT2MOB_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  // `options` is a copy, so setting cwd here leaves the caller's limits and environment untouched
  // and overrides a cwd given in them.
  options.cwd = cwd;
  // Output goes to the parent of cwd. Inside cwd it would appear in the directory listings the
  // tests compare.
  return test_support::StartProgram(argv, cwd + "/..", options);
}

// `cwd` must be the one the run was started in, since its parent is where the captured output is
// looked for.
RunResult WaitMot2Mob(pid_t pid, const std::string& cwd) { return test_support::WaitProgram(pid, cwd + "/.."); }

// Runs to completion. Tests that must act on a live process, by a signal or by truncating its
// input, call the two halves themselves.
RunResult RunMot2Mob(const std::vector<std::string>& args, const std::string& cwd,
                     const test_support::RunOptions& options = {}) {
  return WaitMot2Mob(StartMot2Mob(args, cwd, options), cwd);
}

// Names in `dir`, without descending into subdirectories. A directory that cannot be opened gives
// an empty set, the same as an empty one.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // Other names that begin with a dot stay in: the program's temporary file is called
      // ".rock.mob.mot2mob-...", and the "nothing left behind" checks depend on seeing it.
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

// A fresh directory per test: <root>/work is the working directory of the
// program, its output goes to <root>/stdout and <root>/stderr.
class ConverterDriver : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test starts without its
  // working directory.
  void SetUp() override { ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The order of these three members matters: each initializer reads the one declared before it.
  // The directory object also has to live as long as the test, as the others hold just its path.
  test_support::TempDir tmp_{"mot2mob-test"};
  const std::string root_ = tmp_.path().string();
  const std::string dir_ = root_ + "/work";
};

// Matched in two ways: as the whole of standard error after a wrong number of arguments, and as
// the end of the expected beginning of the --help text.
const std::string kUsage =
    "Read MOT file, output MOB file which is vers,nobj,minfo,NV,NT,Vlist,UVList,RGBList,Tlist(idx)\n";
// The length is passed because the bytes include NULs; without it the string would end after \xAB.
// The eight bytes are the version word and a sub-object count of 0.
const std::string kEmptyMob("\xAB\x00\x01\xAA\x00\x00\x00\x00", 8);
// Shares no beginning with a real output, so a run that wrote even its first bytes over it would
// be noticed.
const std::string kOldMob = "an existing output";

// One empty sub-object of node R: the version word, count 1, entry 12, then a
// 36-byte record holding nothing but the name.
const std::string kOneMot = "# Objects: 1\r\nNodeName: R\r\nSObj: MID 0, Verts 0, Faces 0\r\nMaterial 0 0 0 0 a\r\n";
// The literal is 13 bytes: 4 of version, 4 of count, 4 of entry and the name's R. With 35 zeros
// that makes 48, which is 12 before the record and 36 in it. The entry's 12 is thus the offset at
// which the record starts.
const std::string kOneMob = std::string("\xAB\x00\x01\xAA\x01\x00\x00\x00\x0C\x00\x00\x00R", 13) + std::string(35, '\0');

// umask() can be read only by setting it, so it is set to 0 and put back at once. In between, a
// file created by another thread of this process would get an unmasked mode.
mode_t Umask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Returns 0 when the path cannot be examined. That matches no file type, so the S_ISLNK, S_ISFIFO
// and S_ISCHR checks made on the result then fail as they should. With `follow` false a link is
// described itself, not its target.
mode_t ModeOf(const std::string& path, bool follow = true) {
  struct stat st;
  if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return 0;
  return st.st_mode;
}

TEST_F(ConverterDriver, CommandLine) {
  // With this input in place, a program that took "--help" for a base name would succeed and leave
  // "--help.mob", which the listing check in the loop would show.
  WriteFile(Path("--help.mot"), kOneMot);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // the beginning of standard output
    std::string err;
  } cases[] = {
      {{}, 1, "", kUsage},
      {{"a", "b"}, 1, "", kUsage},
      {{"--help", "x"}, 1, "", kUsage},
      {{"--version", "--help"}, 1, "", kUsage},
      {{"--help"}, 0, "Usage: mot2mob BASE\n\nConverts the object text file BASE.mot into the binary object file "
                      "BASE.mob.\n" + kUsage, ""},
      {{"--version"}, 0, "mot2mob " MOT2MOB_VERSION "\n", ""},
      {{"-h"}, 4, "", "Failed to open \"-h.mot\"\nError: -h.mot: No such file or directory\n"},
      {{"--HELP"}, 4, "", "Failed to open \"--HELP.mot\"\nError: --HELP.mot: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    std::string what = "args:";
    for (const std::string& a : c.args) what += " " + a;
    RunResult run = RunMot2Mob(c.args, dir_);
    EXPECT_EQ(run.status, c.status) << what;
    EXPECT_EQ(run.out.substr(0, c.out.size()), c.out) << what;
    // An empty expected beginning matches whatever was printed, so these cases need a check of
    // their own that nothing was.
    if (c.out.empty()) {
      EXPECT_EQ(run.out, "") << what;
    }
    EXPECT_EQ(run.err, c.err) << what;
    EXPECT_EQ(Listing(dir_), std::set<std::string>{"--help.mot"}) << what;
  }
  // The help lists every exit status.
  const std::string help = RunMot2Mob({"--help"}, dir_).out;
  // The leading newline and two spaces tie each number to the start of a line in the status table,
  // so a digit elsewhere in the help cannot satisfy the check.
  for (const char* line : {"\n  0    success\n", "\n  1    not exactly one argument", "\n  3    ", "\n  4    ", "\n  5    ",
                           "\n  6    ", "\n  7    ", "\n  130  "}) {
    EXPECT_NE(help.find(line), std::string::npos) << line;
  }
  // A base name that looks like an option is reached with a path.
  RunResult run = RunMot2Mob({"./--help"}, dir_);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(Path("--help.mob")), kOneMob);
}

TEST_F(ConverterDriver, SuccessWritesTheOutputWithTheUsualMode) {
  WriteFile(Path("rock.mot"), kOneMot);
  RunResult run = RunMot2Mob({"rock"}, dir_);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(ReadFile(Path("rock.mob")), kOneMob);
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"rock.mot", "rock.mob"}));
  // With a mask of 022, for example, the expected mode is 0644. The program runs as a child of
  // this process, which is why the test's own mask is the one to apply.
  EXPECT_EQ(ModeOf(Path("rock.mob")) & 0777, 0666 & ~Umask());
}

TEST_F(ConverterDriver, FilesThatLackObjectsConvertWithAWarning) {
  // Holds no NodeName line, so a case whose output must equal kOneMob puts "NodeName: R" before
  // it.
  const std::string sub = "SObj: MID 0, Verts 0, Faces 0\nMaterial 0 0 0 0 a\n";
  // The count written follows the sub-objects found, not the number declared: a header of 40 with
  // one sub-object still gives kOneMob, whose count is 1. Without a header the count stays 0, yet
  // one sub-object still adds four zero bytes, which makes 12 bytes instead of 8.
  const struct {
    const char* what;
    std::string text;
    std::string err;
    std::string mob;  // empty: not checked
  } cases[] = {
      {"no header line", "", "Warning: rock.mot: no \"# Objects:\" header line, so no object was converted\n",
       kEmptyMob},
      {"sub-objects without a header line", sub,
       "Warning: rock.mot: no \"# Objects:\" header line, so no object was converted\n",
       std::string("\xAB\x00\x01\xAA\x00\x00\x00\x00\x00\x00\x00\x00", 12)},
      {"a header and nothing else", "# Objects: 0\r\n",
       "Warning: rock.mot: no sub-object found, so the output holds no object\n", kEmptyMob},
      {"a cut file", "# Objects: 40\r\nNodeName: R\r\n" + sub,
       "Warning: rock.mot: the header line declares 40 sub-objects but the file holds 1; it may have been cut "
       "short\n",
       kOneMob},
      {"cut before its first sub-object", "# Objects: 3\n",
       "Warning: rock.mot: the header line declares 3 sub-objects but the file holds none; it may have been cut "
       "short\n",
       kEmptyMob},
      {"more sub-objects than declared", "# Objects: 1\n" + sub + sub,
       "Warning: rock.mot: the header line declares 1 sub-object but the file holds 2\n", ""},
      {"a header whose count cannot be read declares nothing", "# OBJECTS: many\nNodeName: R\n" + sub, "",
       kOneMob},
  };
  // The cases share one directory, so from the second on each run replaces the output of the case
  // before it.
  for (const auto& c : cases) {
    WriteFile(Path("rock.mot"), c.text);
    RunResult run = RunMot2Mob({"rock"}, dir_);
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.err, c.err) << c.what;
    if (!c.mob.empty()) {
      EXPECT_EQ(ReadFile(Path("rock.mob")), c.mob) << c.what;
    }
    EXPECT_EQ(Listing(dir_), (std::set<std::string>{"rock.mot", "rock.mob"})) << c.what;
  }
}

TEST_F(ConverterDriver, ReplacesAnExistingOutputKeepingItsModeAndLinks) {
  WriteFile(Path("rock.mot"), "");
  WriteFile(Path("real.mob"), kOldMob);
  // 0640 differs from the 0644 a new file gets under the common mask of 022, so a kept mode can be
  // told from a fresh one.
  ASSERT_EQ(chmod(Path("real.mob").c_str(), 0640), 0);
  ASSERT_EQ(symlink("real.mob", Path("rock.mob").c_str()), 0);
  EXPECT_EQ(RunMot2Mob({"rock"}, dir_).status, 0);
  EXPECT_EQ(ReadFile(Path("real.mob")), kEmptyMob);
  struct stat st;
  // lstat looks at the name itself. Had the new file been renamed onto rock.mob, the link would be
  // gone and a regular file would stand there.
  ASSERT_EQ(lstat(Path("rock.mob").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(Path("real.mob").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ConverterDriver, LinksAreFollowedToTheFileTheyName) {
  // rock.mob -> hop.mob -> store/real.mob (a relative link in another
  // directory), and new.mob -> store/absent.mob, a dangling link.
  WriteFile(Path("rock.mot"), kOneMot);
  WriteFile(Path("new.mot"), kOneMot);
  ASSERT_EQ(mkdir(Path("store").c_str(), 0755), 0);
  WriteFile(Path("store/real.mob"), kOldMob);
  // 0604 is a mode that a newly created file would hardly get, so finding it afterwards shows that
  // it was carried over from the old output.
  ASSERT_EQ(chmod(Path("store/real.mob").c_str(), 0604), 0);
  // This target is relative to store. Resolved against the working directory instead, it would
  // name work/real.mob, and the final listing of the working directory would show a stray file.
  ASSERT_EQ(symlink("real.mob", Path("store/hop.mob").c_str()), 0);
  ASSERT_EQ(symlink("store/hop.mob", Path("rock.mob").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/store/absent.mob").c_str(), Path("new.mob").c_str()), 0);

  EXPECT_EQ(RunMot2Mob({"rock"}, dir_).status, 0);
  EXPECT_EQ(RunMot2Mob({"new"}, dir_).status, 0);
  EXPECT_EQ(ReadFile(Path("store/real.mob")), kOneMob);
  EXPECT_EQ(ModeOf(Path("store/real.mob")) & 0777, 0604u);
  EXPECT_EQ(ReadFile(Path("store/absent.mob")), kOneMob);
  // A dangling link has no old file to take a mode from, so the usual mode for a new file applies.
  EXPECT_EQ(ModeOf(Path("store/absent.mob")) & 0777, 0666 & ~Umask());
  for (const char* link : {"rock.mob", "new.mob", "store/hop.mob"}) EXPECT_TRUE(S_ISLNK(ModeOf(Path(link), false))) << link;
  // Both directories are listed, since a temporary file could be left beside the link or beside
  // the file it leads to.
  EXPECT_EQ(Listing(Path("store")), (std::set<std::string>{"real.mob", "hop.mob", "absent.mob"}));
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"rock.mot", "new.mot", "store", "rock.mob", "new.mob"}));
}

TEST_F(ConverterDriver, BaseNameIsUsedAsGivenAndMayBeLong) {
  // The suffix is appended even when the base already ends in .mot, so the base "rock.mot" reads
  // rock.mot.mot.
  WriteFile(Path("rock.mot.mot"), "");
  EXPECT_EQ(RunMot2Mob({"rock.mot"}, dir_).status, 0);
  EXPECT_EQ(ReadFile(Path("rock.mot.mob")), kEmptyMob);

  // A name that is not valid UTF-8 reaches the file system byte for byte.
  WriteFile(Path("caf\xE9.mot"), kOneMot);
  RunResult run = RunMot2Mob({"caf\xE9"}, dir_);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(Path("caf\xE9.mob")), kOneMob);

  // A base name far beyond 256 characters, its file name near the limit of
  // one directory entry.
  std::string sub = std::string(200, 'd');
  ASSERT_EQ(mkdir(Path(sub).c_str(), 0755), 0);
  // With its suffix the file name has 254 characters, and Linux file systems commonly allow 255. A
  // temporary name that carried it whole, between a dot and ".mot2mob-", would have 264 and could
  // not be created.
  const std::string base = Path(sub + "/" + std::string(250, 'b'));
  // Makes sure the path is as long as the test needs, wherever the temporary directory lies.
  ASSERT_GT(base.size(), 460u);
  WriteFile(base + ".mot", kOneMot);
  run = RunMot2Mob({base}, dir_);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(base + ".mob"), kOneMob);
}

TEST_F(ConverterDriver, FailedRunsKeepTheOldOutputAndLeaveNothing) {
  struct Case {
    const char* what;
    std::function<void(const std::string& input)> make_input;  // null: no input file
    int status;
    std::string err;
  };
  // Gives a function that writes `t` to the path it is later called with. `t` is captured by value
  // because the argument is a temporary that is gone by the time the loop runs.
  auto text = [](const std::string& t) { return [t](const std::string& path) { WriteFile(path, t); }; };
  // The last case is refused by arithmetic, before any allocation: 2000000000 vertices of three
  // 4-byte floats are 24000000000 bytes, above the 2147483647 limit. A size within the limit that
  // the system refuses ends with status 6 instead.
  const Case cases[] = {
      {"missing input", nullptr, 4, "Failed to open \"rock.mot\"\nError: rock.mot: No such file or directory\n"},
      {"input that is a directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }, 4,
       "Failed to open \"rock.mot\"\nError: rock.mot: is a directory\n"},
      {"input that is a FIFO without a writer: refused at once",
       [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, 4,
       "Failed to open \"rock.mot\"\nError: rock.mot: is a pipe or FIFO, not a regular file; mot2mob converts "
       "regular files only\n"},
      {"input that is a character device",
       [](const std::string& path) { ASSERT_EQ(symlink("/dev/null", path.c_str()), 0); }, 4,
       "Failed to open \"rock.mot\"\nError: rock.mot: is a character device, not a regular file; mot2mob converts "
       "regular files only\n"},
      {"bad sub-object line", text("# Objects: 1\r\nNodeName: R\r\nsobj: MID 0, Verts 1, Faces 0\r\n"), 5,
       "Error: rock.mot:3: sub-object line is not in the form \"SObj: MID %d, Verts %d, Faces %d\"\n"},
      {"negative count", text("# Objects: 1\nSObj: MID 0, Verts 0, Faces -2\n"), 5,
       "Error: rock.mot:2: negative face count -2 in the sub-object line\n"},
      {"counts whose arrays cannot be had",
       text("# Objects: 1\nSObj: MID 0, Verts 2000000000, Faces 0\nMaterial 0 0 0 0 a\n"), 5,
       "No memory for objp3d (24000000000 bytes)\n"
       "Error: rock.mot:2: Verts 2000000000 needs 24000000000 bytes for objp3d, more than the 2147483647 bytes a "
       "block may have\n"},
  };
  for (const Case& c : cases) {
    // The previous input may be a file, a directory, a FIFO or a link. remove_all handles each of
    // them and removes a link itself, so /dev/null is not touched.
    std::filesystem::remove_all(Path("rock.mot"));
    if (c.make_input) c.make_input(Path("rock.mot"));
    WriteFile(Path("rock.mob"), kOldMob);
    // Taken after both names are in place, so the comparison holds for whatever kind of input the
    // case made, or for none.
    const std::set<std::string> before = Listing(dir_);
    RunResult run = RunMot2Mob({"rock"}, dir_);
    EXPECT_EQ(run.status, c.status) << c.what;
    EXPECT_EQ(run.err, c.err) << c.what;
    EXPECT_EQ(ReadFile(Path("rock.mob")), kOldMob) << c.what;
    EXPECT_EQ(Listing(dir_), before) << c.what;
  }
}

TEST_F(ConverterDriver, OutputThatCannotBeCreated) {
  WriteFile(Path("rock.mot"), kOneMot);
  ASSERT_EQ(mkdir(Path("dir.mob").c_str(), 0755), 0);
  // A socket in the output's place.
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = Path("sock.mob");
  // sun_path is a small fixed array. Being strictly shorter leaves room for the terminating NUL
  // that the copy below includes.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Closing the descriptor does not remove the name that bind created, so the socket stays in the
  // directory for the program to meet.
  close(sock);
  WriteFile(Path("locked.mob"), kOldMob);
  ASSERT_EQ(chmod(Path("locked.mob").c_str(), 0444), 0);
  // A link to itself never resolves, so opening it fails with "Too many levels of symbolic links".
  ASSERT_EQ(symlink("loop.mob", Path("loop.mob").c_str()), 0);

  struct Case {
    const char* base;
    std::string err;
  };
  std::vector<Case> cases = {
      {"nodir/rock", "Error creating nodir/rock.mob\nError: nodir/rock.mob: No such file or directory\n"},
      // Creating the output comes first: a missing input does not change that.
      {"dir", "Error creating dir.mob\nError: dir.mob: Is a directory\n"},
      {"sock", "Error creating sock.mob\nError: sock.mob: not a regular file, character device or FIFO; outputs are "
               "never written there\n"},
      {"loop", "Error creating loop.mob\nError: loop.mob: Too many levels of symbolic links\n"},
  };
  if (geteuid() != 0) {  // root may write any file
    cases.push_back({"locked", "Error creating locked.mob\nError: locked.mob: Permission denied\n"});
    // A writable output in a directory that takes no new file.
    ASSERT_EQ(mkdir(Path("shut").c_str(), 0755), 0);
    WriteFile(Path("shut/rock.mot"), kOneMot);
    WriteFile(Path("shut/rock.mob"), kOldMob);
    // rock.mob in there can still be written, but no name can be added to the directory. The run
    // fails because the new content is first put in a temporary file beside the output.
    ASSERT_EQ(chmod(Path("shut").c_str(), 0555), 0);
    cases.push_back({"shut/rock", "Error creating shut/rock.mob\nError: shut/rock.mob: cannot create the temporary "
                                  "file beside it in shut: Permission denied\n"});
  }
  const std::set<std::string> before = Listing(dir_);
  for (const Case& c : cases) {
    RunResult run = RunMot2Mob({c.base}, dir_);
    EXPECT_EQ(run.status, 3) << c.base;
    EXPECT_EQ(run.err, c.err) << c.base;
    EXPECT_EQ(Listing(dir_), before) << c.base;
  }
  EXPECT_EQ(ReadFile(Path("locked.mob")), kOldMob);
}

// Devices and FIFOs in the output's place are written into, never replaced.
// The devices are nodes of the test's own, made with mknod, so the machine's
// /dev is never at stake.
TEST_F(ConverterDriver, DevicesAndFifosAreWrittenIntoNotReplaced) {
  WriteFile(Path("rock.mot"), kOneMot);
  ASSERT_EQ(mkfifo(Path("pipe.mob").c_str(), 0644), 0);
  ASSERT_EQ(symlink("rock.mot", Path("pipe.mot").c_str()), 0);
  // The reader of the FIFO, in a child of its own: it copies what it reads
  // into a file.
  pid_t reader = fork();
  // The child leaves through _exit on each path. Returning would let a second copy of the test
  // program carry on with the remaining tests.
  if (reader == 0) {
    // This open waits until a writer opens the FIFO. Once the last writer has closed it, read
    // returns 0 and the loop ends.
    int in = open(Path("pipe.mob").c_str(), O_RDONLY);
    int out = open((root_ + "/from-pipe").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char buf[4096];
    ssize_t n;
    while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0) {
      if (write(out, buf, static_cast<size_t>(n)) != n) _exit(1);
    }
    _exit(in >= 0 && out >= 0 ? 0 : 1);
  }
  RunResult run = RunMot2Mob({"pipe"}, dir_);
  int wstatus = 0;
  // Waiting for the reader comes before looking at from-pipe: the program can finish while the
  // last bytes are still being copied.
  waitpid(reader, &wstatus, 0);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  EXPECT_EQ(ReadFile(root_ + "/from-pipe"), kOneMob);
  EXPECT_TRUE(S_ISFIFO(ModeOf(Path("pipe.mob"))));

  // These are Linux's numbers for the null and the full device. Creating nodes usually takes root,
  // so the FIFO part comes first and is checked even where the rest is skipped.
  if (mknod(Path("null.node").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
      mknod(Path("full.node").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
    GTEST_SKIP() << "cannot make device nodes here (needs root): " << std::strerror(errno);
  }
  // Creating a node does not mean it can be opened: a file system mounted with nodev refuses that,
  // and both cases would then fail for a reason outside the program.
  int probe = open(Path("null.node").c_str(), O_WRONLY);
  if (probe < 0) GTEST_SKIP() << "device nodes cannot be opened here: " << std::strerror(errno);
  close(probe);
  const struct {
    const char* base;
    const char* node;  // what base.mob links to
    int status;
    std::string err;
  } cases[] = {
      {"null", "null.node", 0, ""},
      {"full", "full.node", 7, "Error: writing full.mob: No space left on device\n"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(symlink("rock.mot", Path(std::string(c.base) + ".mot").c_str()), 0);
    ASSERT_EQ(symlink(c.node, Path(std::string(c.base) + ".mob").c_str()), 0);
    // Taken inside the loop because each case adds two links of its own to the directory.
    const std::set<std::string> before = Listing(dir_);
    run = RunMot2Mob({c.base}, dir_);
    EXPECT_EQ(run.status, c.status) << c.base;
    EXPECT_EQ(run.err, c.err) << c.base;
    // A rename over the node would have left a regular file under this name.
    EXPECT_TRUE(S_ISCHR(ModeOf(Path(c.node)))) << c.base;
    EXPECT_EQ(Listing(dir_), before) << c.base;
  }
}

TEST_F(ConverterDriver, WriteFailureIsAnErrorAndKeepsTheOldOutput) {
  WriteFile(Path("rock.mot"),
            "# Objects: 1\nSObj: MID 0, Verts 100, Faces 0\nMaterial 0 0 0 0 a\n");
  WriteFile(Path("rock.mob"), kOldMob);
  // 100 vertices of 12 bytes make the 1200, so the limit is reached partway through the output,
  // after the temporary file has been created.
  test_support::RunOptions limits;
  limits.fileSize = 1000;  // the record needs 36 + 1200 bytes
  // SIGXFSZ has its default action, which mot2mob overrides: the limit is a
  // write error, not the end of the program.
  RunResult run = RunMot2Mob({"rock"}, dir_, limits);
  // A signal of 0 means the run ended by itself. Under the default action SIGXFSZ would have
  // killed it, with no message and no removal of the temporary file.
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 7);
  EXPECT_EQ(run.err, "Error: writing rock.mob: File too large\n");
  EXPECT_EQ(ReadFile(Path("rock.mob")), kOldMob);
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"rock.mot", "rock.mob"}));
}

// Waits until a file whose name begins with `prefix` is created in the
// directory watched by `fd`; false after 10 seconds.
bool AwaitCreation(int fd, const std::string& prefix) {
  // The buffer is read through inotify_event pointers below, so it needs that type's alignment,
  // which a plain char array does not promise.
  alignas(inotify_event) char buf[4096];
  pollfd p = {fd, POLLIN, 0};
  // The 10 seconds count for one poll and start again after each batch of events that lacks the
  // prefix.
  while (poll(&p, 1, 10000) == 1) {
    ssize_t n = read(fd, buf, sizeof buf);
    // One read can deliver several events of different lengths. Each is the fixed header followed
    // by `len` bytes of name, so the step is the sum of the two. A failed read gives -1 and the
    // loop is not entered.
    for (ssize_t at = 0; at < n;) {
      const inotify_event* e = reinterpret_cast<const inotify_event*>(buf + at);
      // The name is padded with NULs up to `len`, and the string made from it stops at the first.
      // An event without a name has a length of 0.
      if (e->len > 0 && std::string(e->name).rfind(prefix, 0) == 0) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return false;
}

TEST_F(ConverterDriver, InterruptedRunRemovesItsTemporaryFile) {
  // Large enough that the conversion is still running when the signal comes:
  // the signal is sent the moment the temporary file appears.
  std::string text = "# Objects: 8\n";
  // A vertex line is 28 bytes, so 8 times 200000 of them give an input of about 45 MB.
  for (int k = 0; k < 8; ++k) {
    text += "SObj: MID 0, Verts 200000, Faces 0\nMaterial 0 0 0 0 a\n";
    for (int v = 0; v < 200000; ++v) text += "\t    1.00     2.00     3.00\n";
  }
  WriteFile(Path("rock.mot"), text);
  WriteFile(Path("rock.mob"), kOldMob);
  const std::set<std::string> before = Listing(dir_);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // A run that finished before the signal reached it proves nothing: it is
    // tried again, a few times at most.
    RunResult run;
    bool created = false;
    bool finished_first = true;
    for (int attempt = 0; attempt < 3 && finished_first; ++attempt) {
      // A new watch for each attempt starts with an empty queue, so an event left from an earlier
      // run cannot be taken for this one's.
      int watch = inotify_init1(IN_CLOEXEC);
      ASSERT_GE(watch, 0);
      // The watch is set before the program starts; otherwise the temporary file could be created
      // unseen and the wait would run into its timeout.
      ASSERT_GE(inotify_add_watch(watch, dir_.c_str(), IN_CREATE), 0);
      pid_t pid = StartMot2Mob({"rock"}, dir_);
      created = AwaitCreation(watch, ".rock.mob.mot2mob-");
      // Sent even when no creation was seen, so the wait below does not depend on the conversion
      // coming to its end.
      kill(pid, sig);
      run = WaitMot2Mob(pid, dir_);
      close(watch);
      finished_first = run.status == 0;
      if (finished_first) WriteFile(Path("rock.mob"), kOldMob);  // replaced by the finished run
    }
    EXPECT_TRUE(created) << strsignal(sig);
    // The run must die of the signal itself, not exit with a status of its own, although it has to
    // remove its temporary file first, as the listing below checks.
    EXPECT_EQ(run.signal, sig) << strsignal(sig) << ": the run ended first, status " << run.status;
    EXPECT_EQ(ReadFile(Path("rock.mob")), kOldMob) << strsignal(sig);
    EXPECT_EQ(Listing(dir_), before) << strsignal(sig);
  }
}

TEST_F(ConverterDriver, KilledRunLeavesTheOldOutputWhole) {
  // SIGKILL cannot be caught: the temporary file may stay, the output never
  // changes.
  std::string text = "# Objects: 4\n";
  for (int k = 0; k < 4; ++k) {
    text += "SObj: MID 0, Verts 200000, Faces 0\nMaterial 0 0 0 0 a\n";
    for (int v = 0; v < 200000; ++v) text += "\t    1.00     2.00     3.00\n";
  }
  WriteFile(Path("rock.mot"), text);
  WriteFile(Path("rock.mob"), kOldMob);
  int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir_.c_str(), IN_CREATE), 0);
  pid_t pid = StartMot2Mob({"rock"}, dir_);
  EXPECT_TRUE(AwaitCreation(watch, ".rock.mob.mot2mob-"));
  kill(pid, SIGKILL);
  RunResult run = WaitMot2Mob(pid, dir_);
  close(watch);
  if (run.status == 0) GTEST_SKIP() << "the run finished before SIGKILL reached it";
  EXPECT_EQ(run.signal, SIGKILL);
  EXPECT_EQ(ReadFile(Path("rock.mob")), kOldMob);
  // Allows for the temporary file the kill may have left, but for no other name.
  for (const std::string& name : Listing(dir_)) {
    EXPECT_TRUE(name == "rock.mot" || name == "rock.mob" || name.rfind(".rock.mob.mot2mob-", 0) == 0) << name;
  }
}

// The parameter is the value given to MOT2MOB_THREADS, as text, because it goes into the
// environment unchanged.
class ConverterDriverThreads : public ConverterDriver, public ::testing::WithParamInterface<const char*> {};

TEST_P(ConverterDriverThreads, InputCutShortWhileConvertedIsAnError) {
  // On many threads the input is mapped: cut short meanwhile, its vanished
  // pages fault. On one it is read in blocks, and a read that ends before
  // the size the file had tells the same. The cut comes a few milliseconds
  // after the temporary file appears, while the conversion reads the input.
  std::string text = "# Objects: 8\n";
  for (int k = 0; k < 8; ++k) {
    text += "SObj: MID 0, Verts 200000, Faces 0\nMaterial 0 0 0 0 a\n";
    for (int v = 0; v < 200000; ++v) text += "\t    1.00     2.00     3.00\n";
  }
  WriteFile(Path("rock.mob"), kOldMob);
  test_support::RunOptions options;
  options.env = {{"MOT2MOB_THREADS", GetParam()}};
  bool caught = false;
  // How long the conversion reads depends on the machine, so several delays are tried until one
  // cut falls within it. The first that does settles the test.
  for (int delay_ms : {2, 5, 10, 20}) {
    // Written again for each delay, since the cut of the previous round left the file empty.
    WriteFile(Path("rock.mot"), text);
    int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir_.c_str(), IN_CREATE), 0);
    pid_t pid = StartMot2Mob({"rock"}, dir_, options);
    EXPECT_TRUE(AwaitCreation(watch, ".rock.mob.mot2mob-"));
    usleep(static_cast<useconds_t>(delay_ms) * 1000);
    ASSERT_EQ(truncate(Path("rock.mot").c_str(), 0), 0);
    RunResult run = WaitMot2Mob(pid, dir_);
    close(watch);
    // Touching a mapped page beyond the new end of the file raises SIGBUS. The run has to turn
    // that into its own error and not be killed by it.
    EXPECT_EQ(run.signal, 0) << delay_ms << " ms";
    EXPECT_EQ(Listing(dir_), (std::set<std::string>{"rock.mot", "rock.mob"})) << delay_ms << " ms";
    // An input already empty when opened converts with a warning and status 0, so such a run says
    // nothing about the cut. The old output is restored for the next delay.
    if (run.status == 0) {  // cut before it was opened, or read whole first
      WriteFile(Path("rock.mob"), kOldMob);
      continue;
    }
    EXPECT_EQ(run.status, 7) << delay_ms << " ms";
    EXPECT_EQ(run.err, "Error: rock.mot: the file was cut short while it was being converted\n");
    EXPECT_EQ(ReadFile(Path("rock.mob")), kOldMob);
    caught = true;
    break;
  }
  if (!caught) GTEST_SKIP() << "no cut came while the conversion read the input";
}

INSTANTIATE_TEST_SUITE_P(Threads, ConverterDriverThreads, ::testing::Values("1", "4"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Gives the names Threads1 and Threads4. GoogleTest accepts only
                           // letters, digits and underscores here, so a value with other
                           // characters would need a different scheme.
                           return std::string("Threads") + info.param;
                         });

TEST_F(ConverterDriver, ConcurrentRunsOnOneNameLeaveOneWholeFile) {
  std::string text = "# Objects: 3\nNodeName: R\n";
  for (int k = 0; k < 3; ++k) {
    text += "SObj: MID " + std::to_string(k) + ", Verts 50000, Faces 1\nMaterial 0 0 0 0 a\n";
    // The first coordinate is the sub-object's number, so records that were swapped or mixed would
    // change the bytes.
    for (int v = 0; v < 50000; ++v) text += "\t    " + std::to_string(k) + ".00     2.00     3.00\n";
    text += "  0   1   2\n";
  }
  WriteFile(Path("lone.mot"), text);
  ASSERT_EQ(RunMot2Mob({"lone"}, dir_).status, 0);
  const std::string lone = ReadFile(Path("lone.mob"));
  // 8 bytes of header, three 4-byte entries, and three records of 36 + 600000 + 12 bytes, the last
  // 12 being one face of three 4-byte indices: 1800164 in all. This checks the reference itself
  // before other runs are measured against it.
  ASSERT_EQ(lone.size(), 8 + 3 * 4 + 3 * (36 + 50000 * 12 + 12));

  WriteFile(Path("rock.mot"), text);
  std::vector<pid_t> runs;
  for (int k = 0; k < 4; ++k) {
    // Each run's messages go beside its own working directory.
    const std::string own = root_ + "/run" + std::to_string(k);
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((own + "/w").c_str(), 0755), 0);
    // The base is an absolute path, so the four runs write the same rock.mob although their
    // working directories differ. They are all started before the first is waited for, which lets
    // them overlap.
    runs.push_back(StartMot2Mob({dir_ + "/rock"}, own + "/w"));
  }
  for (std::size_t k = 0; k < runs.size(); ++k) {
    RunResult run = WaitMot2Mob(runs[k], root_ + "/run" + std::to_string(k) + "/w");
    EXPECT_EQ(run.status, 0) << run.err;
  }
  // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both strings of 1.8
  // MB.
  EXPECT_TRUE(ReadFile(Path("rock.mob")) == lone);
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"lone.mot", "lone.mob", "rock.mot", "rock.mob"}));
}

#ifndef MORVATH_ASAN
// The sanitizers reserve more address space than any small limit allows.
TEST_F(ConverterDriver, RefusedAllocationExitsWithStatus6) {
  // 100000000 vertices need 1200000000 bytes. That is below the 2147483647 a block may have, so
  // the count is accepted, but above the 512 MiB (536870912 bytes) of address space set below, so
  // the allocation fails. Hence status 6 and not 5.
  WriteFile(Path("rock.mot"), "# Objects: 1\nSObj: MID 0, Verts 100000000, Faces 0\nMaterial 0 0 0 0 a\n");
  test_support::RunOptions limits;
  limits.addressSpace = 512u << 20;
  RunResult run = RunMot2Mob({"rock"}, dir_, limits);
  EXPECT_EQ(run.status, 6);
  EXPECT_EQ(run.err,
            "No memory for objp3d (1200000000 bytes)\n"
            "Error: rock.mot:2: out of memory: Verts 100000000 needs 1200000000 bytes for objp3d\n");
  // No rock.mob existed before, so neither an output nor a temporary file may be there now.
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"rock.mot"}));
}
#endif

}  // namespace
