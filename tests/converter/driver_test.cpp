// mot2mob run as a process: its command line, messages, exit statuses, and
// that a failed run leaves an existing output as it was and nothing behind.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef MOT2MOB_PATH
#error "MOT2MOB_PATH must name the mot2mob program"
#endif

namespace {

struct RunResult {
  int status = -1;  // exit status, or -1 when not exited normally
  std::string err;
};

struct Limits {
  rlim_t file_size = RLIM_INFINITY;
  rlim_t address_space = RLIM_INFINITY;
};

RunResult RunMot2Mob(const std::vector<std::string>& args, const std::string& cwd, Limits limits = {}) {
  std::string err_path = cwd + "/../stderr.txt";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(120);
    int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) _exit(121);
    signal(SIGXFSZ, SIG_IGN);  // a write past the size limit then fails with EFBIG
    rlimit fs = {limits.file_size, limits.file_size};
    rlimit as = {limits.address_space, limits.address_space};
    if (limits.file_size != RLIM_INFINITY) setrlimit(RLIMIT_FSIZE, &fs);
    if (limits.address_space != RLIM_INFINITY) setrlimit(RLIMIT_AS, &as);
    std::vector<char*> argv{const_cast<char*>(MOT2MOB_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(MOT2MOB_PATH, argv.data());
    _exit(122);
  }
  RunResult run;
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  std::ifstream in(err_path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  run.err = ss.str();
  return run;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

// A fresh directory per test: <root>/work is the working directory of the
// program, its stderr goes to <root>/stderr.txt.
class ConverterDriver : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mot2mob-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = root_ + "/work";
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string root_;
  std::string dir_;
};

const std::string kUsage =
    "Read MOT file, output MOB file which is vers,nobj,minfo,NV,NT,Vlist,UVList,RGBList,Tlist(idx)\n";
const std::string kEmptyMob("\xAB\x00\x01\xAA\x00\x00\x00\x00", 8);
const std::string kOldMob = "an existing output";

TEST_F(ConverterDriver, NotExactlyOneArgumentPrintsTheUsage) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
    RunResult run = RunMot2Mob(args, dir_);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, kUsage);
  }
  EXPECT_TRUE(Listing(dir_).empty());
}

TEST_F(ConverterDriver, SuccessWritesTheOutputWithTheUsualMode) {
  WriteFile(Path("rock.mot"), "# Objects: 0\r\n");
  RunResult run = RunMot2Mob({"rock"}, dir_);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadFile(Path("rock.mob")), kEmptyMob);
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"rock.mot", "rock.mob"}));
  struct stat st;
  ASSERT_EQ(stat(Path("rock.mob").c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(ConverterDriver, ReplacesAnExistingOutputKeepingItsModeAndLinks) {
  WriteFile(Path("rock.mot"), "");
  WriteFile(Path("real.mob"), kOldMob);
  ASSERT_EQ(chmod(Path("real.mob").c_str(), 0640), 0);
  ASSERT_EQ(symlink("real.mob", Path("rock.mob").c_str()), 0);
  EXPECT_EQ(RunMot2Mob({"rock"}, dir_).status, 0);
  EXPECT_EQ(ReadFile(Path("real.mob")), kEmptyMob);
  struct stat st;
  ASSERT_EQ(lstat(Path("rock.mob").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(Path("real.mob").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ConverterDriver, BaseNameIsUsedAsGivenAndMayBeLong) {
  WriteFile(Path("rock.mot.mot"), "");
  EXPECT_EQ(RunMot2Mob({"rock.mot"}, dir_).status, 0);
  EXPECT_EQ(ReadFile(Path("rock.mot.mob")), kEmptyMob);

  // A base name far beyond 256 characters, its file name near the limit of
  // one directory entry.
  std::string sub = std::string(200, 'd');
  ASSERT_EQ(mkdir(Path(sub).c_str(), 0755), 0);
  const std::string base = Path(sub + "/" + std::string(250, 'b'));
  ASSERT_GT(base.size(), 460u);
  WriteFile(base + ".mot", "# Objects: 0\n");
  RunResult run = RunMot2Mob({base}, dir_);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(base + ".mob"), kEmptyMob);
}

TEST_F(ConverterDriver, FailedRunsKeepTheOldOutputAndLeaveNothing) {
  struct Case {
    const char* what;
    const char* base;
    const char* text;  // null: no input file
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"missing input", "rock", nullptr, 4, "Failed to open \"rock.mot\""},
      {"bad sub-object line", "rock", "# Objects: 1\r\nNodeName: R\r\nsobj: MID 0, Verts 1, Faces 0\r\n", 5,
       "Error: rock.mot:3: sub-object line is not in the form \"SObj: MID %d, Verts %d, Faces %d\"\n"},
      {"negative count", "rock", "# Objects: 1\nSObj: MID 0, Verts 0, Faces -2\n", 5,
       "Error: rock.mot:2: negative face count -2 in the sub-object line\n"},
      {"counts whose arrays cannot be had", "rock",
       "# Objects: 1\nSObj: MID 0, Verts 2000000000, Faces 0\nMaterial 0 0 0 0 a\n", 5,
       "No memory for objp3d (24000000000 bytes)\n"
       "Error: rock.mot:2: Verts 2000000000 needs 24000000000 bytes for objp3d, more than the 2147483647 bytes a "
       "block may have\n"},
  };
  for (const Case& c : cases) {
    std::remove(Path("rock.mot").c_str());
    if (c.text != nullptr) WriteFile(Path("rock.mot"), c.text);
    WriteFile(Path("rock.mob"), kOldMob);
    const std::set<std::string> before = Listing(dir_);
    RunResult run = RunMot2Mob({c.base}, dir_);
    EXPECT_EQ(run.status, c.status) << c.what;
    EXPECT_EQ(run.err, c.err) << c.what;
    EXPECT_EQ(ReadFile(Path("rock.mob")), kOldMob) << c.what;
    EXPECT_EQ(Listing(dir_), before) << c.what;
  }
}

TEST_F(ConverterDriver, OutputThatCannotBeCreated) {
  WriteFile(Path("rock.mot"), "");
  RunResult run = RunMot2Mob({"nodir/rock"}, dir_);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "Error creating nodir/rock.mob\n");

  // Creating the output comes first: a missing input does not change that.
  ASSERT_EQ(mkdir(Path("dir.mob").c_str(), 0755), 0);
  run = RunMot2Mob({"dir"}, dir_);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "Error creating dir.mob\n");
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"rock.mot", "dir.mob"}));
}

TEST_F(ConverterDriver, WriteFailureIsAnErrorAndKeepsTheOldOutput) {
  WriteFile(Path("rock.mot"),
            "# Objects: 1\nSObj: MID 0, Verts 100, Faces 0\nMaterial 0 0 0 0 a\n");
  WriteFile(Path("rock.mob"), kOldMob);
  Limits limits;
  limits.file_size = 1000;  // the record needs 36 + 1200 bytes
  RunResult run = RunMot2Mob({"rock"}, dir_, limits);
  EXPECT_EQ(run.status, 7);
  EXPECT_EQ(run.err.rfind("Error: writing rock.mob: ", 0), 0u) << run.err;
  EXPECT_EQ(ReadFile(Path("rock.mob")), kOldMob);
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"rock.mot", "rock.mob"}));
}

#if !defined(__SANITIZE_ADDRESS__)
// The sanitizers reserve more address space than any small limit allows.
TEST_F(ConverterDriver, RefusedAllocationExitsWithStatus6) {
  WriteFile(Path("rock.mot"), "# Objects: 1\nSObj: MID 0, Verts 100000000, Faces 0\nMaterial 0 0 0 0 a\n");
  Limits limits;
  limits.address_space = 512u << 20;
  RunResult run = RunMot2Mob({"rock"}, dir_, limits);
  EXPECT_EQ(run.status, 6);
  EXPECT_EQ(run.err,
            "No memory for objp3d (1200000000 bytes)\n"
            "Error: rock.mot:2: out of memory: Verts 100000000 needs 1200000000 bytes for objp3d\n");
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"rock.mot"}));
}
#endif

}  // namespace
