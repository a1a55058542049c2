// Image files as the host's bitmaps load them: libtiff on Linux, the Windows
// Imaging Component on Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "host/result.h"

namespace host {

// Decoded pixels, as bitmaps hold them.
struct Image {
  int width = 0;
  int height = 0;
  // Rows top to bottom, 4 bytes a pixel in the order R, G, B, A, with
  // straight (not premultiplied) alpha; 255 for an image without alpha.
  std::vector<std::uint8_t> rgba;
};

// Decodes the first image of the file. A missing, unreadable or corrupt file
// is an error naming the file, never a crash.
Result<Image> decode_image_file(const std::filesystem::path& path);

}  // namespace host
