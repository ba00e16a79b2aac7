// What the scenehost process tests share: a finished run's status and output,
// and the text helpers their checks use.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace host_test {

// A finished run: its exit status (128 + signal when a signal ended it) and
// what it wrote on standard output and standard error.
struct Result {
  int status = -1;
  std::string out, err;
};

inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text with every "12.34 s" as "S s": seconds are the one figure of a
// summary line that varies between runs.
inline std::string WithoutSeconds(const std::string& text) {
  // Scanned by hand: std::regex trips a false warning of g++ 12 under ASan.
  std::string out;
  auto digit = [&](size_t k) { return k < text.size() && std::isdigit(static_cast<unsigned char>(text[k])); };
  for (size_t i = 0; i < text.size();) {
    size_t j = i;
    while (digit(j)) ++j;
    if (j > i && j < text.size() && text[j] == '.' && digit(j + 1) && digit(j + 2) && text.compare(j + 3, 2, " s") == 0) {
      out += "S";
      i = j + 3;
    } else if (j > i) {
      out.append(text, i, j - i);
      i = j;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Runs args[0] (a path) with its arguments, standard input from /dev/null,
// SCENEHOST_PROBE_MODE set to `probeMode` (the probe plug-in's behaviour) and,
// when `cwd` is given, in that folder. Standard output and error pass through
// files in `scratch`.
inline Result RunProgram(std::vector<std::string> args, const std::filesystem::path& scratch,
                         const std::string& probeMode = "", const std::filesystem::path& cwd = {}) {
  const std::filesystem::path out = scratch / "stdout", err = scratch / "stderr";
  pid_t pid = fork();
  if (pid == 0) {
    setenv("SCENEHOST_PROBE_MODE", probeMode.c_str(), 1);
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0), dup2(o, 1), dup2(e, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus), Slurp(out), Slurp(err)};
}

}  // namespace host_test
