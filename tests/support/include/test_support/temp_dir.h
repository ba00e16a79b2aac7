// A fresh folder of a test's own.
#pragma once

#include <filesystem>
#include <string>

namespace test_support {

// A new, empty folder under the system's temporary folder, named after `tag`
// and made unique, with mode 0755; removed with everything in it when the
// TempDir goes, folders the test made read-only among them.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to path()/name (making its folders) and returns the full path.
  std::string Write(const std::string& name, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
