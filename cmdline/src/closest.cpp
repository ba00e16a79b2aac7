#include <algorithm>
#include <string>
#include <vector>

#include "cmdline/exit_status.h"

namespace cmdline {
namespace {

// Edits (a letter inserted, removed, replaced, or two neighbours swapped) that
// turn `a` into `b`.
size_t Distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

}  // namespace

std::string ClosestMatch(const std::string& word, const std::vector<std::string>& candidates) {
  // Words on a command line are short: past 64 letters nothing is a slip.
  if (word.empty() || word.size() > 64) return "";
  std::string best, prefixOf;
  size_t bestDistance = 0, prefixes = 0;
  for (const std::string& candidate : candidates) {
    if (word.size() >= 2 && candidate.compare(0, word.size(), word) == 0) prefixOf = candidate, ++prefixes;
    const size_t d = Distance(word, candidate);
    if (d <= std::max<size_t>(1, candidate.size() / 3) && (best.empty() || d < bestDistance)) {
      best = candidate;
      bestDistance = d;
    }
  }
  // The start of exactly one word names that word; else the nearest slip.
  return prefixes == 1 ? prefixOf : best;
}

}  // namespace cmdline
