// The known name a mistyped one most likely meant: for "did you mean" in the
// command line's errors and in a scene's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tool {

// The name among `candidates` closest to `word` when it is close enough to be
// a likely typing slip; empty otherwise.
std::string nearest_name(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace tool
