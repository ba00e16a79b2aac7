// The Windows backend of platform/output_file.h as a program, for
// output_file_wine_test.py:
//   output_smoke PATH BYTES     writes BYTES bytes through the output's stream, commits
//   output_smoke --stdout TEXT  writes TEXT to standard output through an output
//   output_smoke --check PATH   prints what CannotCreateOutput answers
// A failure prints "Error: " and the output's error, and ends with status 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/output_file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: output_smoke PATH BYTES | --stdout TEXT | --check PATH\n", stderr);
    return 2;
  }
  platform::RemoveOutputsOnSignals();
  if (std::strcmp(argv[1], "--check") == 0) {
    std::printf("[%s]\n", platform::CannotCreateOutput(argv[2]).c_str());
    return 0;
  }
  platform::OutputFile out;
  const bool toStdout = std::strcmp(argv[1], "--stdout") == 0;
  if (!(toStdout ? out.OpenStandardOutput() : out.Open(std::string(argv[1])))) {
    std::fprintf(stderr, "Error: %s\n", out.error().c_str());
    return 1;
  }
  if (toStdout) {
    out.Write(argv[2], std::strlen(argv[2]));
  } else {
    std::string chunk(65536, 'm');
    for (long left = std::atol(argv[2]); left > 0; left -= static_cast<long>(chunk.size()))
      std::fwrite(chunk.data(), 1, left < static_cast<long>(chunk.size()) ? static_cast<size_t>(left) : chunk.size(),
                  out.stream());
  }
  if (!out.Commit()) {
    std::fprintf(stderr, "Error: %s\n", out.error().c_str());
    return 1;
  }
  return 0;
}
