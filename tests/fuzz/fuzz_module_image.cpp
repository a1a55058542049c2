// The module-file check on arbitrary bytes, as an ELF and as a PE library: it reads files, so each
// input is written to a file of this process's own first.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "input_file.h"
#include "module_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path path = input_file_path("module", ".cdl");
  if (!write_input_file(path, data, size)) return 0;
  // Both formats on every platform.
  (void)host::check_library_image(path.string(), false);
  (void)host::check_library_image(path.string(), true);
  return 0;
}
