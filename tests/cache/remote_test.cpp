// scenehost with a shared store: a real nginx on 127.0.0.1, set up from the
// server block in docs/cache.md, that the build farm writes to with a password
// and artists read from; and the faults of a shared store (down, silent,
// answering errors, damaged bytes, concurrent uploads), none of which changes
// a result.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "cache/hash.h"
#include "cache/remote_store.h"
#include "../host/process_support.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;
using host_test::Lines;
using Result = test_support::RunResult;
using test_support::ReadFile;

namespace {

void Write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  test_support::WriteFile(p, bytes);
}

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  const size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

// A port nothing listens on right now.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

bool Accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// The server block that docs/cache.md gives, for this test's folder and port.
std::string DocumentedServer(const fs::path& root, const fs::path& incoming, const fs::path& passwords, int port) {
  const std::string doc = ReadFile(fs::path(MORVATH_DOCS_DIR) / "cache.md");
  const size_t start = doc.find("```nginx\n");
  if (start == std::string::npos) return {};
  const size_t end = doc.find("```", start + 9);
  std::string block = doc.substr(start + 9, end - start - 9);
  block = Replace(block, "listen 8080;", "listen 127.0.0.1:" + std::to_string(port) + ";");
  block = Replace(block, "/srv/morvath-cache;", root.string() + ";");
  block = Replace(block, "/srv/morvath-incoming;", incoming.string() + ";");
  block = Replace(block, "/etc/nginx/morvath-cache.htpasswd;", passwords.string() + ";");
  return block;
}

// Debian's nginx with a private configuration and prefix, in the foreground.
class Nginx {
 public:
  explicit Nginx(const fs::path& dir) : dir_(dir) {
    const char* binary = "/usr/sbin/nginx";
    if (!fs::exists(binary)) {
      problem_ = "no /usr/sbin/nginx (scripts/install-deps.sh installs it)";
      return;
    }
    fs::create_directories(dir / "root");
    fs::create_directories(dir / "incoming");
    fs::create_directories(dir / "logs");
    // The farm's account: "farm", password "secret" (apr1, from openssl passwd).
    Result hash = host_test::RunProgram({"/usr/bin/openssl", "passwd", "-apr1", "secret"}, dir);
    Write(dir / "htpasswd", "farm:" + Lines(hash.out).at(0) + "\n");
    port_ = FreePort();
    const std::string server = DocumentedServer(dir / "root", dir / "incoming", dir / "htpasswd", port_);
    if (server.empty()) {
      problem_ = "docs/cache.md has no nginx server block";
      return;
    }
    const passwd* me = getpwuid(geteuid());
    std::string conf = "daemon off;\nworker_processes 2;\npid " + (dir / "nginx.pid").string() + ";\nerror_log " +
                       (dir / "logs" / "error.log").string() + ";\n";
    if (geteuid() == 0 && me) conf += std::string("user ") + me->pw_name + ";\n";
    conf += "events { worker_connections 64; }\nhttp {\n  access_log " + (dir / "logs" / "access.log").string() +
            ";\n";
    for (const char* temp : {"proxy", "fastcgi", "uwsgi", "scgi"})
      conf += std::string("  ") + temp + "_temp_path " + (dir / "incoming").string() + "-" + temp + ";\n";
    conf += server + "}\n";
    Write(dir / "nginx.conf", conf);
    fs::create_directories(dir / "prefix");
    pid_ = test_support::StartProgram({binary, "-p", (dir / "prefix").string(), "-e",
                                       (dir / "logs" / "error.log").string(), "-c", (dir / "nginx.conf").string()},
                                      dir / "logs");
    for (int i = 0; i < 200 && pid_ > 0 && !Accepts(port_); ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        problem_ = "nginx ended: " + ReadFile(dir / "logs" / "stderr") + ReadFile(dir / "logs" / "error.log");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!Accepts(port_)) problem_ = "nginx does not answer on port " + std::to_string(port_);
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    kill(pid_, SIGQUIT);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  const std::string& problem() const { return problem_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/morvath"; }
  fs::path root() const { return dir_ / "root" / "morvath"; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string problem_;
};

// A server that accepts and then either never answers or answers with an error;
// it keeps the requests' header lines. Ends with the test.
class FaultyServer {
 public:
  enum Kind { Silent, Error };
  explicit FaultyServer(Kind kind) : kind_(kind) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 16);
    socklen_t n = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FaultyServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/c"; }
  std::string requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    std::vector<int> held;
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buffer[4096];
      pollfd r{c, POLLIN, 0};
      ssize_t n = poll(&r, 1, 1000) > 0 ? read(c, buffer, sizeof buffer) : 0;
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.append(buffer, static_cast<size_t>(n));
      }
      if (kind_ == Error) {
        const char answer[] = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ssize_t ignored = write(c, answer, sizeof answer - 1);
        (void)ignored;
        close(c);
      } else {
        held.push_back(c);
      }
    }
    for (int c : held) close(c);
  }
  Kind kind_;
  int listener_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string requests_;
};

class SharedCache : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "work" / "textures");
    fs::copy_file(fs::path(MORVATH_EXAMPLES_DIR) / "level1.json", dir_ / "work" / "level1.json");
    fs::copy_file(fs::path(MORVATH_EXAMPLES_DIR) / "textures" / "rock.tga", dir_ / "work" / "textures" / "rock.tga");
    fs::copy(fs::path(MORVATH_EXAMPLES_DIR) / "assets" / "scenes", dir_ / "work" / "props");
    fs::copy(fs::path(MORVATH_EXAMPLES_DIR) / "assets" / "textures", dir_ / "work" / "textures");
    for (const char* v : {"MORVATH_NO_CACHE", "MORVATH_CACHE_URL", "MORVATH_CACHE_NETRC", "MORVATH_CACHE_HEADER"})
      unsetenv(v);
    Write(dir_ / "farm.netrc", "machine 127.0.0.1 login farm password secret\n");
    // Without a netrc file of its own, a run must not read the user's ~/.netrc.
    if (const char* home = std::getenv("HOME")) home_ = home;
    setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    setenv("MORVATH_NO_CACHE", "1", 1);
    for (const char* v : {"MORVATH_CACHE", "MORVATH_CACHE_NETRC", "MORVATH_CACHE_HEADER"}) unsetenv(v);
    setenv("HOME", home_.c_str(), 1);
  }

  // scenehost in the work folder with the local store `local`; the farm's runs
  // have its password.
  Result Run(const std::string& local, std::vector<std::string> args, bool farm = false) {
    setenv("MORVATH_CACHE", (dir_ / local).c_str(), 1);
    if (farm) setenv("MORVATH_CACHE_NETRC", (dir_ / "farm.netrc").c_str(), 1);
    else unsetenv("MORVATH_CACHE_NETRC");
    args.insert(args.begin(), SCENEHOST);
    return host_test::RunProgram(args, dir_, "", dir_ / "work");
  }
  std::string Read(const std::string& name) const { return ReadFile(dir_ / "work" / name); }
  std::vector<std::string> CacheFields() const {
    std::vector<std::string> fields;
    const auto j = nlohmann::json::parse(ReadFile(dir_ / "work" / "r.json"), nullptr, false);
    if (j.is_discarded()) return {"no report"};
    for (const auto& s : j.at("scenes")) fields.push_back(s.at("cache").is_null() ? "null" : s.at("cache").get<std::string>());
    return fields;
  }
  std::string Fresh(const std::vector<std::string>& exportArgs, const std::string& output) {
    std::vector<std::string> args = {"export", "--no-cache"};
    args.insert(args.end(), exportArgs.begin(), exportArgs.end());
    EXPECT_EQ(Run("none", args).status, 0);
    return Read(output);
  }

  test_support::TempDir temp_{"cache-remote"};
  const fs::path dir_ = temp_.path();
  std::string home_;
};

TEST_F(SharedCache, TheFarmWritesAndArtistsRead) {
  Nginx nginx(dir_ / "nginx");
  if (!nginx.problem().empty()) GTEST_SKIP() << nginx.problem();
  const std::vector<std::string> batch = {"-o", "out", "--format", "mot", "-j", "3", "level1.json", "props/crate.json",
                                          "props/barrel.json", "props/lantern.json", "props/pillar.json"};
  std::vector<std::string> fresh = {Fresh({"level1.json", "fresh.mot"}, "fresh.mot")};
  for (const char* name : {"crate", "barrel", "lantern", "pillar"})
    fresh.push_back(Fresh({"props/" + std::string(name) + ".json", "fresh.mot"}, "fresh.mot"));

  auto exportAll = [&](const std::string& local, std::vector<std::string> extra, bool farm) {
    fs::remove_all(dir_ / "work" / "out");
    std::vector<std::string> args = {"export", "--report", "r.json", "--cache-url", nginx.url()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), batch.begin(), batch.end());
    return Run(local, args, farm);
  };
  auto outputs = [&] {
    std::vector<std::string> o;
    for (const char* name : {"level1", "crate", "barrel", "lantern", "pillar"}) o.push_back(Read("out/" + std::string(name) + ".mot"));
    return o;
  };

  // An artist without the password who may write: the upload is refused, the
  // export is as ever.
  Result refused = exportAll("artist0", {}, false);
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_NE(refused.err.find("answered 401"), std::string::npos) << refused.err;
  EXPECT_EQ(outputs(), fresh);

  Result farm = exportAll("farm", {}, true);
  ASSERT_EQ(farm.status, 0) << farm.err;
  EXPECT_EQ(farm.err, "");
  EXPECT_EQ(CacheFields(), std::vector<std::string>(5, "miss"));
  EXPECT_EQ(outputs(), fresh);
  ASSERT_TRUE(fs::exists(nginx.root() / "objects"));

  // A machine with an empty local store takes everything from the shared one,
  // then from its own.
  Result artist = exportAll("artist", {"--cache-read-only"}, false);
  ASSERT_EQ(artist.status, 0) << artist.err;
  EXPECT_EQ(artist.err, "");
  EXPECT_EQ(CacheFields(), std::vector<std::string>(5, "remote"));
  EXPECT_EQ(outputs(), fresh);
  EXPECT_EQ(Lines(artist.out).size(), 6u);
  EXPECT_NE(Lines(artist.out)[0].find(" (from the shared cache)"), std::string::npos) << artist.out;
  Result again = exportAll("artist", {"--cache-read-only"}, false);
  EXPECT_EQ(CacheFields(), std::vector<std::string>(5, "local"));
  EXPECT_EQ(outputs(), fresh);
}

TEST_F(SharedCache, FaultsOfTheSharedStoreNeverChangeAResult) {
  Nginx nginx(dir_ / "nginx");
  if (!nginx.problem().empty()) GTEST_SKIP() << nginx.problem();
  const std::string want = Fresh({"level1.json", "out.mot"}, "out.mot");
  const std::string nothing = "http://127.0.0.1:" + std::to_string(FreePort()) + "/c";
  FaultyServer silent(FaultyServer::Silent), failing(FaultyServer::Error);
  ASSERT_EQ(Run("farm", {"export", "--cache-url", nginx.url(), "level1.json", "out.mot"}, true).status, 0);
  auto damage = [&](const char* folder) {
    for (const auto& e : fs::recursive_directory_iterator(nginx.root() / folder))
      if (e.is_regular_file()) {
        std::string b = ReadFile(e.path());
        b[b.size() / 2] ^= 1;
        Write(e.path(), b);
      }
  };
  struct Case {
    const char* what;
    std::string url;
    std::function<void()> fault;
    std::string warning;
  };
  const Case cases[] = {
      {"no server", nothing, [] {}, "Couldn't connect to server"},
      {"a server that never answers", silent.url(), [] {}, "Timeout was reached"},
      {"a server that answers 500", failing.url(), [] {}, "the server answered 500"},
      {"a damaged output", nginx.url(), [&] { damage("objects"); }, "an object's bytes do not match their hash"},
      {"a damaged manifest", nginx.url(), [&] { damage("manifests"); }, "a manifest's bytes do not match their hash"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.fault();
    fs::remove(dir_ / "work" / "out.mot");
    const auto start = std::chrono::steady_clock::now();
    Result r = Run("artist" + std::to_string(n++),
                   {"export", "--report", "r.json", "--cache-url", c.url, "--cache-timeout", "1", "--cache-read-only",
                    "level1.json", "out.mot"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Read("out.mot"), want);
    EXPECT_EQ(CacheFields(), std::vector<std::string>{"miss"});
    const auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("Warning: cache: ", 0), 0u) << r.err;
    EXPECT_NE(lines[0].find(c.warning), std::string::npos) << r.err;
    // One time-out at most, not one per request.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
  }
}

// An output is shared as it is read, never held whole in memory; bytes that
// are not what they were hashed as (the file changed since) are broken off
// before their end, so the server stores nothing under that hash.
TEST_F(SharedCache, AFileIsSharedOnlyAsTheBytesItWasHashedAs) {
  Nginx nginx(dir_ / "nginx");
  if (!nginx.problem().empty()) GTEST_SKIP() << nginx.problem();
  setenv("MORVATH_CACHE_NETRC", (dir_ / "farm.netrc").c_str(), 1);
  host::cache::RemoteStore store({nginx.url(), false, 10});
  std::string bytes(3 << 20, '\0');  // several blocks of curl's
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  Write(dir_ / "out.bin", bytes);
  const std::string hash = host::cache::HashBytes(bytes);
  const std::string other = host::cache::HashBytes("something else");
  std::string problem;
  EXPECT_FALSE(store.putFile("objects/" + other, (dir_ / "out.bin").string(), other, &problem));
  EXPECT_EQ(problem, (dir_ / "out.bin").string() + ": changed while it was shared; not shared");
  problem.clear();
  EXPECT_FALSE(store.has("objects/" + other, &problem));
  EXPECT_TRUE(store.usable());
  EXPECT_TRUE(store.putFile("objects/" + hash, (dir_ / "out.bin").string(), hash, &problem)) << problem;
  EXPECT_EQ(ReadFile(nginx.root() / "objects" / hash), bytes);
  unsetenv("MORVATH_CACHE_NETRC");
}

TEST_F(SharedCache, ConcurrentUploadsOfOneResultLeaveAWholeEntry) {
  Nginx nginx(dir_ / "nginx");
  if (!nginx.problem().empty()) GTEST_SKIP() << nginx.problem();
  fs::create_directories(dir_ / "work" / "out");
  const std::string want = Fresh({"--yes", "level1.json", "out/level1.MSK"}, "out/level1.MSK");
  // Four farm machines (four local stores) export the same scene at once.
  std::vector<pid_t> runs;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      Result r = Run("farm" + std::to_string(i),
                     {"export", "--yes", "--cache-url", nginx.url(), "level1.json", "out/level1.MSK"}, true);
      _exit(r.status == 0 && r.err.find("Warning: cache") == std::string::npos ? 0 : 1);
    }
    runs.push_back(pid);
  }
  for (pid_t pid : runs) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(Read("out/level1.MSK"), want);
  fs::remove(dir_ / "work" / "out" / "level1.MSK");
  Result artist = Run("artist", {"export", "--report", "r.json", "--yes", "--cache-url", nginx.url(),
                                 "--cache-read-only", "level1.json", "out/level1.MSK"});
  EXPECT_EQ(artist.status, 0) << artist.err;
  EXPECT_EQ(CacheFields(), std::vector<std::string>{"remote"});
  EXPECT_EQ(Read("out/level1.MSK"), want);
}

TEST_F(SharedCache, CredentialsNeverComeFromTheCommandLineNorShowInMessages) {
  Result inUrl = Run("c", {"export", "--cache-url", "http://farm:secret@127.0.0.1:1/c", "level1.json", "out.mot"});
  EXPECT_EQ(inUrl.status, 2);
  EXPECT_NE(inUrl.err.find("must not hold a user name or password"), std::string::npos) << inUrl.err;
  EXPECT_EQ(inUrl.err.find("secret"), std::string::npos) << inUrl.err;

  // A header from the environment reaches the server, and no message names it.
  FaultyServer failing(FaultyServer::Error);
  setenv("MORVATH_CACHE_HEADER", "Authorization: Bearer token-1234", 1);
  Result r = Run("c2", {"export", "--cache-url", failing.url(), "level1.json", "out.mot"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(failing.requests().find("Authorization: Bearer token-1234\r\n"), std::string::npos) << failing.requests();
  EXPECT_EQ(r.err.find("token-1234"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("token-1234"), std::string::npos) << r.out;
}

}  // namespace
