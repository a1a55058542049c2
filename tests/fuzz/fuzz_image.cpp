// The image decoder on arbitrary bytes: the decoder reads files, so each
// input is written to a file of this process's own first.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "host/image_decoder.h"
#include "input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path path = input_file_path("image", ".tif");
  if (!write_input_file(path, data, size)) return 0;
  (void)host::decode_image_file(path);
  return 0;
}
