#include "entry_calls.h"

#include <cstdint>

std::vector<Word> distinct_arguments(int operation, int arity) {
  std::vector<Word> words;
  for (int k = 0; k < arity; ++k) {
    // Multiples of an odd constant: distinct modulo 2^32, bits spread.
    const std::uint32_t n = static_cast<std::uint32_t>(operation * 8 + k + 1);
    words.push_back(static_cast<Word>(n * 0x9E3779B9u));
  }
  return words;
}
