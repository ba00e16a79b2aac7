// Outputs through the platform's whole-or-nothing output files.
#include "platform/output_file.h"

#include "mobtool.h"

namespace mobtool {

Status WriteOutput(const std::string& path, const std::function<bool(const ByteSink&)>& write, uint64_t& bytes,
                   std::string& error) {
  platform::OutputFile out;
  if (!(path == "-" ? out.OpenStandardOutput() : out.Open(path))) {
    error = "cannot create " + out.error();
    return kCannotCreate;
  }
  // Small pieces gathered into blocks of 1 MiB, large ones written as they
  // are: few writes, no copy of the bulk, and no buffer that grows with the
  // output.
  constexpr size_t kBlock = 1 << 20, kLarge = 1 << 17;
  std::string block;
  block.reserve(kBlock);
  bytes = 0;
  const ByteSink sink = [&](std::string_view piece) {
    bytes += piece.size();
    if (block.size() + piece.size() > kBlock || piece.size() >= kLarge) {
      if (!block.empty() && !out.Write(block.data(), block.size())) return false;
      block.clear();
      if (piece.size() >= kLarge) return out.Write(piece.data(), piece.size());
    }
    block.append(piece);
    return true;
  };
  const bool made = write(sink);
  if (made) out.Write(block.data(), block.size());  // a failure is the output's error, below
  if (!out.error().empty() || (made && !out.Commit())) {
    error = "cannot write " + out.error();
    return kWriteFailed;
  }
  if (!made) {
    out.Discard();
    error.clear();  // `write` said why
    return kWriteFailed;
  }
  return kOk;
}

}  // namespace mobtool
