// Files the tool writes: whole or not at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tool {

// Writes `text` to a file beside `path` and renames it over `path`, so a
// reader never sees half a file and a failed write leaves none. Returns the
// error as "PATH: reason", or nothing on success.
std::optional<std::string> write_file(const std::string& path, std::string_view text);

}  // namespace tool
