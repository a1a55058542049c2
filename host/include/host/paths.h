// The host's path logic for file names. Both separators are accepted
// everywhere ('/' and '\'), since module paths under Wine come either way
// ("Z:/work/..." or "Z:\work\...").
#pragma once

#include <optional>
#include <string>

namespace host {

// The directory part of a path: everything before the last separator, a
// root keeping its separator ("/x" gives "/", "Z:/x" gives "Z:/"). A path
// with no separator has no directory.
std::optional<std::string> directory_of(const std::string& path);

// `addition` appended to `base` as a further path element, with the
// separator that `base` already uses (the platform's when it has none).
// An empty side gives the other unchanged.
std::string join_path(const std::string& base, const std::string& addition);

// What to add to an error about a file that `path` does not reach: where
// the file system takes only '/', a '\' in the path is the likely cause
// (a Windows path), and the words say so. Empty otherwise.
std::string separator_hint(const std::string& path);

}  // namespace host
