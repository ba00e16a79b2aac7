/*
 * Lowers a string byte by byte; tolower must not get a negative char, hence the cast.
 */
#include "host/text.h"

#include <cctype>

namespace host {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace host
