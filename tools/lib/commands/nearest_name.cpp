/*
 * Picks the candidate with the smallest edit distance to the word, at most two edits away; on a
 * tie the earlier candidate stays.
 */
#include "commands/nearest_name.h"

#include <algorithm>
#include <cstddef>
#include <numeric>

namespace tool {

std::string nearest_name(std::string_view word, const std::vector<std::string>& candidates) {
  std::string best;
  std::size_t best_distance = 3;  // at most two edits
  for (const std::string& c : candidates) {
    // Levenshtein distance, one row at a time.
    std::vector<std::size_t> row(c.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= word.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= c.size(); ++j) {
        const std::size_t above = row[j];
        row[j] =
            std::min({row[j] + 1, row[j - 1] + 1, diagonal + (word[i - 1] == c[j - 1] ? 0 : 1)});
        diagonal = above;
      }
    }
    // The second bound refuses a match that shares nothing with the name: for "ab" a distance of 2
    // fails, though a one-letter name may differ by 1.
    if (row.back() < best_distance && row.back() < std::max<std::size_t>(c.size(), 2)) {
      best_distance = row.back();
      best = c;
    }
  }
  return best;
}

}  // namespace tool
