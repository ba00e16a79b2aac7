// The readers behind TextReader: each text format's reader takes the bytes as
// they come.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "formats/formats.h"

namespace formats {

struct TextReader::Impl {
  virtual ~Impl() = default;
  virtual void Feed(std::string_view bytes) = 0;
  virtual Model Finish() = 0;
};

std::unique_ptr<TextReader::Impl> NewMotReader(const ReadOptions& options, std::optional<uint64_t> size);
std::unique_ptr<TextReader::Impl> NewMskReader(const ReadOptions& options, std::optional<uint64_t> size);

}  // namespace formats
