// Whole-file reads and writes for tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// The bytes of `path`; "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Replaces `path` with `bytes` (the folder must exist).
void WriteFile(const std::filesystem::path& path, const std::string& bytes);
void WriteFile(const std::filesystem::path& path, const std::vector<unsigned char>& bytes);

// The names in the folder `dir` other than those in `except`, in listing order.
std::vector<std::string> NamesIn(const std::filesystem::path& dir, const std::vector<std::string>& except = {});

}  // namespace test_support
