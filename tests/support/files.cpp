/*
 * Reads and writes whole files byte for byte, binary mode keeping line ends as they are, and lists
 * the names in a folder.
 */
#include "test_support/files.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace test_support {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // An empty or unreadable file inserts nothing and puts `s` in a failed state, but str() still
  // gives "".
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void WriteFile(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
  WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

std::vector<std::string> NamesIn(const std::filesystem::path& dir, const std::vector<std::string>& except) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    // Bare names, without the folder, are compared.
    if (std::find(except.begin(), except.end(), n) == except.end()) names.push_back(std::move(n));
  }
  return names;
}

}  // namespace test_support
