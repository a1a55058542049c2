// Image files as the host's bitmaps load them: libtiff on Linux, the Windows
// Imaging Component on Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct DecodedImage {
  int width = 0;
  int height = 0;
  // Rows top to bottom, 4 bytes a pixel in the order R, G, B, A, with
  // straight (not premultiplied) alpha; 255 for an image without alpha.
  std::vector<std::uint8_t> rgba;
};

struct ImageDecodeResult {
  std::optional<DecodedImage> image;
  std::string error;  // one line naming the file; set exactly when image is not

  explicit operator bool() const { return image.has_value(); }
};

// Decodes the first image of the file. A missing, unreadable or corrupt file
// is an error result, never a crash.
ImageDecodeResult decode_image_file(const std::filesystem::path& path);

}  // namespace host
