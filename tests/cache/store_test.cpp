// The export cache's stores below the host: hashes, the local folder's entries
// (whole or missing, checked on every read, least recently used removed first)
// and what concurrent writers leave.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "cache/hash.h"
#include "cache/local_store.h"
#include "platform/output_file.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;
using namespace host::cache;

namespace {

using test_support::ReadFile;
using test_support::WriteFile;

class Store : public ::testing::Test {
 protected:
  // The one file of the folder whose name is `name`.
  fs::path Find(const std::string& name) const {
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      if (e.path().filename() == name) return e.path();
    return {};
  }
  test_support::TempDir temp_{"cache-store"};
  const fs::path dir_ = temp_.path();
};

TEST(Hash, KnownDigestsAndFields) {
  // Published SHA-256 values.
  EXPECT_EQ(HashBytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashBytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Fields carry their length: moving a boundary changes the key.
  EXPECT_NE(Hasher().field("ab").field("c").hex(), Hasher().field("a").field("bc").hex());
  EXPECT_TRUE(IsDigest(HashBytes("x")));
  for (const char* bad : {"", "../../etc/passwd", "ABCDEF", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b85/"})
    EXPECT_FALSE(IsDigest(bad)) << bad;
}

TEST_F(Store, HashOfAFileIsTheHashOfItsBytesAtAnySize) {
  // Around the reader's buffer size, where a lost or repeated block would show.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1} << 20, (size_t{1} << 20) + 1, size_t{3} << 20}) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    WriteFile(dir_ / "f", bytes);
    auto h = HashFile((dir_ / "f").string());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->hash, HashBytes(bytes)) << size;
    EXPECT_EQ(h->size, size);
  }
  std::string error;
  EXPECT_FALSE(HashFile((dir_ / "missing").string(), &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST_F(Store, ObjectsAndManifestsComeBackAsStored) {
  LocalStore store(dir_.string());
  const std::string bytes = "object bytes\n", hash = HashBytes(bytes);
  std::string problem;
  EXPECT_FALSE(store.getObject(hash, &problem));
  EXPECT_EQ(problem, "") << "a missing entry is no problem";
  ASSERT_TRUE(store.putObject(hash, bytes, &problem)) << problem;
  EXPECT_EQ(store.getObject(hash, &problem), bytes);
  // A name that is not a digest never reaches the file system.
  EXPECT_FALSE(store.putObject("../escape", bytes, &problem));
  EXPECT_FALSE(fs::exists(dir_ / "escape"));

  const std::string key = HashBytes("key");
  ASSERT_TRUE(store.putManifest(key, "{\"entries\":[]}", &problem)) << problem;
  EXPECT_EQ(store.getManifest(key, &problem), "{\"entries\":[]}");

  platform::OutputFile out;
  ASSERT_TRUE(out.Open((dir_ / "copy").string()));
  ASSERT_TRUE(store.copyObject(hash, out, &problem)) << problem;
  ASSERT_TRUE(out.Commit());
  EXPECT_EQ(ReadFile(dir_ / "copy"), bytes);

  const StoreStats s = store.stats();
  EXPECT_EQ(s.objects, 1u);
  EXPECT_EQ(s.manifests, 1u);
  EXPECT_EQ(s.bytes, fs::file_size(Find(hash)) + fs::file_size(Find(key)));
}

TEST_F(Store, DamagedEntriesAreRemovedWhenRead) {
  LocalStore store(dir_.string());
  const std::string bytes(5000, 'm'), hash = HashBytes(bytes), key = HashBytes("k");
  std::string problem;
  ASSERT_TRUE(store.putObject(hash, bytes, &problem));
  ASSERT_TRUE(store.putManifest(key, "{\"entries\":[1]}", &problem));
  struct Damage {
    const char* what;
    std::function<void(std::string&)> change;
  };
  const Damage damages[] = {
      {"one byte changed", [](std::string& b) { b[b.size() / 2] ^= 1; }},
      {"cut short", [](std::string& b) { b.resize(b.size() - 1); }},
      {"empty", [](std::string& b) { b.clear(); }},
  };
  for (const Damage& d : damages) {
    for (const std::string& name : {hash, key}) {
      if (!fs::exists(Find(name))) {
        ASSERT_TRUE(store.putObject(hash, bytes, &problem));
        ASSERT_TRUE(store.putManifest(key, "{\"entries\":[1]}", &problem));
      }
      const fs::path file = Find(name);
      std::string b = ReadFile(file);
      d.change(b);
      WriteFile(file, b);
      problem.clear();
      const bool isObject = name == hash;
      EXPECT_FALSE(isObject ? store.getObject(name, &problem) : store.getManifest(name, &problem)) << d.what;
      EXPECT_NE(problem.find("damaged"), std::string::npos) << d.what << ": " << problem;
      EXPECT_FALSE(fs::exists(file)) << d.what;
    }
  }
  // A copy that finds the damage on the way leaves its target untouched.
  ASSERT_TRUE(store.putObject(hash, bytes, &problem));
  std::string b = ReadFile(Find(hash));
  b.back() ^= 1;
  WriteFile(Find(hash), b);
  WriteFile(dir_ / "target", "old");
  platform::OutputFile out;
  ASSERT_TRUE(out.Open((dir_ / "target").string()));
  EXPECT_FALSE(store.copyObject(hash, out, &problem));
  out.Discard();
  EXPECT_EQ(ReadFile(dir_ / "target"), "old");
  EXPECT_FALSE(store.hasObject(hash));
}

TEST_F(Store, VerifyRemovesWhatDoesNotMatchItsName) {
  LocalStore store(dir_.string());
  std::string problem;
  const std::string good = "good", bad = "bad";
  ASSERT_TRUE(store.putObject(HashBytes(good), good, &problem));
  ASSERT_TRUE(store.putObject(HashBytes(bad), bad, &problem));
  ASSERT_TRUE(store.putManifest(HashBytes("m"), "{}", &problem));
  WriteFile(Find(HashBytes(bad)), "bad!");
  const VerifyStats v = store.verify();
  EXPECT_EQ(v.checked, 3u);
  EXPECT_EQ(v.removed, 1u);
  EXPECT_TRUE(store.getObject(HashBytes(good), &problem));
  EXPECT_FALSE(store.hasObject(HashBytes(bad)));
  ASSERT_TRUE(store.clear(&problem)) << problem;
  EXPECT_EQ(store.stats().objects + store.stats().manifests, 0u);
}

TEST_F(Store, TrimRemovesTheLeastRecentlyUsedFirst) {
  // Four objects of 1000 bytes under a 3000-byte bound; the oldest by use goes
  // first, and reading an entry makes it recent.
  LocalStore store(dir_.string(), 3000);
  std::vector<std::string> hashes;
  std::string problem;
  for (char c : {'a', 'b', 'c', 'd'}) {
    std::string bytes(1000, c);
    hashes.push_back(HashBytes(bytes));
    ASSERT_TRUE(store.putObject(hashes.back(), bytes, &problem));
  }
  for (size_t i = 0; i < hashes.size(); ++i) {
    const timespec t[2] = {{1000000 + static_cast<time_t>(i) * 10, 0}, {1000000 + static_cast<time_t>(i) * 10, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Find(hashes[i]).c_str(), t, 0), 0);
  }
  ASSERT_TRUE(store.getObject(hashes[0], &problem));  // 'a' is now the most recent
  store.trim();
  // Down to 90% of the bound: two of the four stay.
  EXPECT_TRUE(store.hasObject(hashes[0]));
  EXPECT_FALSE(store.hasObject(hashes[1]));
  EXPECT_FALSE(store.hasObject(hashes[2]));
  EXPECT_TRUE(store.hasObject(hashes[3]));
  EXPECT_LE(store.stats().bytes, 2700u);
}

TEST_F(Store, AFolderThatCannotBeMadeIsAProblemNotAFailure) {
  WriteFile(dir_ / "file", "x");
  LocalStore store((dir_ / "file" / "cache").string());
  std::string problem;
  EXPECT_FALSE(store.putObject(HashBytes("x"), "x", &problem));
  EXPECT_NE(problem.find("cannot create the folder"), std::string::npos) << problem;
  EXPECT_FALSE(store.getObject(HashBytes("x"), &problem));
  store.count("misses");
  store.trim();
  EXPECT_EQ(store.stats().objects, 0u);
}

TEST_F(Store, ConcurrentWritersAndAKilledOneLeaveWholeEntries) {
  // Eight processes store the same object and manifest at once, while one more
  // is killed in the middle of writing a large object: readers only ever see
  // whole entries, and the killed writer's temporary file is not an entry.
  const std::string big(8u << 20, 'k'), bigHash = HashBytes(big);
  const std::string bytes(200000, 'z'), hash = HashBytes(bytes), key = HashBytes("key");
  platform::SetOutputTag("cachetest");
  pid_t killed = fork();
  if (killed == 0) {
    LocalStore store(dir_.string());
    for (;;) {
      std::string problem;
      store.putObject(bigHash, big, &problem);
      fs::remove(store.dir() + "/v1/objects/" + bigHash.substr(0, 2) + "/" + bigHash);
    }
  }
  std::vector<pid_t> writers;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      LocalStore store(dir_.string());
      bool ok = true;
      for (int round = 0; round < 20; ++round) {
        std::string problem;
        ok = store.putObject(hash, bytes, &problem) && ok;
        ok = store.putManifest(key, "{\"round\":" + std::to_string(round) + "}", &problem) && ok;
        auto text = store.getManifest(key, &problem);
        ok = ok && text && text->rfind("{\"round\":", 0) == 0;
      }
      _exit(ok ? 0 : 1);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  kill(killed, SIGKILL);
  waitpid(killed, nullptr, 0);
  LocalStore store(dir_.string());
  std::string problem;
  EXPECT_EQ(store.getObject(hash, &problem), bytes);
  EXPECT_TRUE(store.getManifest(key, &problem));
  if (store.hasObject(bigHash)) {
    EXPECT_EQ(store.getObject(bigHash, &problem), big);
  }
  // Stats and verify see only entries: the killed writer's litter is no entry.
  EXPECT_EQ(store.verify().removed, 0u);
}

TEST(StoreDir, OptionThenEnvironmentThenXdgThenHome) {
  struct Case {
    const char* option;
    const char* morvathCache;
    const char* xdg;
    const char* home;
    std::string want;
  };
  const Case cases[] = {
      {"/opt/c", "/env/c", "/xdg", "/home/u", "/opt/c"},
      {"", "/env/c", "/xdg", "/home/u", "/env/c"},
      {"", nullptr, "/xdg", "/home/u", "/xdg/morvath"},
      {"", nullptr, "relative/xdg", "/home/u", "/home/u/.cache/morvath"},
      {"", "", nullptr, "/home/u", "/home/u/.cache/morvath"},
  };
  auto set = [](const char* name, const char* value) { value ? setenv(name, value, 1) : unsetenv(name); };
  for (const Case& c : cases) {
    set("MORVATH_CACHE", c.morvathCache);
    set("XDG_CACHE_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(DefaultStoreDir(c.option), c.want);
  }
}

}  // namespace
