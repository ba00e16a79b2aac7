// The converter side of fuzz_exp_mot, in a translation unit of its own: the
// converter and the exporter each declare a heap-hook type of the same name.
#pragma once

#include <cstdint>
#include <string>

namespace fuzzsupport {

struct Conversion {
  bool ok = false;          // parsed and written completely
  std::string problem;      // why not, when !ok
  uint64_t entries = 0;     // sub-object lines counted
  std::string mob;          // the binary object file
};

Conversion ConvertMot(const std::string& text);

}  // namespace fuzzsupport
