// Files the tool writes: whole or not at all.
#pragma once

#include <string>
#include <string_view>

#include "host/result.h"

namespace tool {

// Writes `text` to a file beside `path` and renames it over `path`, so a
// reader never sees half a file and a failed write leaves none. The error
// names the path.
host::Result<void> write_file(const std::string& path, std::string_view text);

}  // namespace tool
