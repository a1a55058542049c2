// A fuzz input for code that reads files: the bytes written to a file of
// this process's own in the temporary folder, the same file for every input
// of one target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

// Writes `data` to `path`; false when it cannot be written.
inline bool write_input_file(const std::filesystem::path& path, const std::uint8_t* data,
                             std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

// tolvane_fuzz_NAME_PID.EXTENSION in the temporary folder.
inline std::filesystem::path input_file_path(const std::string& name,
                                             const std::string& extension) {
  return std::filesystem::temp_directory_path() /
         ("tolvane_fuzz_" + name + "_" + std::to_string(getpid()) + extension);
}
