// The module-file check on arbitrary bytes, as an ELF and as a PE library: it reads files, so each input
// is written to a file of this process's own first.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "module_image.h"

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("tolvane_fuzz_module_" + std::to_string(getpid()) + ".cdl");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) return 0;
  }
  // Both formats on every platform.
  (void)host::check_library_image(path.string(), false);
  (void)host::check_library_image(path.string(), true);
  return 0;
}
