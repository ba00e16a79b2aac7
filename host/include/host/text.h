// Text helpers shared by the host's units.
#pragma once

#include <string>

namespace host {

// `s` with the ASCII capitals made small (extensions, keywords); other bytes,
// UTF-8 sequences among them, stay as they are.
std::string Lower(std::string s);

}  // namespace host
