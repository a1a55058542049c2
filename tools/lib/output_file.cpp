#include "output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace tool {

host::Result<void> write_file(const std::string& path, std::string_view text) {
  const std::string partial = path + ".partial";
  std::FILE* f = std::fopen(partial.c_str(), "wb");
  if (!f) return host::Error{path, 0, std::string("cannot write: ") + std::strerror(errno)};
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int write_error = errno;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    std::remove(partial.c_str());
    return host::Error{
        path, 0, std::string("cannot write: ") + std::strerror(written ? errno : write_error)};
  }
  std::error_code error;
  std::filesystem::rename(partial, path, error);
  if (error) {
    std::remove(partial.c_str());
    return host::Error{path, 0, "cannot write: " + error.message()};
  }
  return {};
}

}  // namespace tool
