/*
 * Tests the host's image decoder with small TIFF files built in memory, with the shipped icon and
 * with files that hold no usable image. tiff() makes the bytes, TempFile puts them on disk for the
 * length of a scope, and decode_image_file reads them back into a result that holds either an
 * image or an error. Decoded images are compared as four bytes a pixel, red first, with the rows
 * from top to bottom.
 */
#include "host/image_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path icon_file = fs::path(TOLVANE_SOURCE_DIR) / "plugin" / "res" / "tolvane.tif";

// A minimal uncompressed little-endian TIFF: one strip of 8-bit RGB or RGBA
// (straight alpha), rows top to bottom.
std::string tiff(int width, int height, int samples, const std::vector<std::uint8_t>& pixels) {
  std::string out = "II*";
  // Appended on its own because a string literal assigned from a char pointer ends at its first
  // zero byte.
  out += '\0';
  auto u16 = [&](unsigned v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  // The file is laid out as header, pixels, bit depths, directory, so each offset follows from the
  // one before. For 3 x 2 RGBA the pixels start at 8 and take 24 bytes, the depths start at 32 and
  // the directory at 40.
  std::uint32_t strip = 8, bits = strip + static_cast<std::uint32_t>(pixels.size());
  std::uint32_t ifd = bits + 2 * samples;
  u32(ifd);
  out.append(pixels.begin(), pixels.end());
  for (int i = 0; i < samples; ++i) u16(8);
  struct Entry {
    unsigned tag, type;
    std::uint32_t count, value;
  };
  // TIFF wants the entries in ascending tag order, so a new one must go in its place; 338 may be
  // added at the end because it is the highest. The value of 258 is an offset, as three or four
  // 16-bit depths do not fit into the four bytes of the field.
  std::vector<Entry> entries = {
      {256, 4, 1, std::uint32_t(width)},
      {257, 4, 1, std::uint32_t(height)},
      {258, 3, std::uint32_t(samples), bits},
      {259, 3, 1, 1},  // no compression
      {262, 3, 1, 2},  // RGB
      {273, 4, 1, strip},
      {277, 3, 1, std::uint32_t(samples)},
      {278, 4, 1, std::uint32_t(height)},
      {279, 4, 1, std::uint32_t(pixels.size())},
      {284, 3, 1, 1},  // contiguous samples
  };
  if (samples == 4) entries.push_back({338, 3, 1, 2});  // unassociated alpha
  u16(static_cast<unsigned>(entries.size()));
  for (const Entry& e : entries) {
    u16(e.tag);
    u16(e.type);
    u32(e.count);
    // A single 16-bit value stands at the start of the four-byte field and is padded behind.
    if (e.type == 3 && e.count == 1) {
      u16(e.value);
      u16(0);
    } else {
      u32(e.value);
    }
  }
  // A zero offset ends the chain of directories.
  u32(0);
  return out;
}

// A file in the temporary directory for the length of a test.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& bytes)
      : path_(fs::temp_directory_path() / ("tolvane_image_" + name)) {
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // a test decodes the file.
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  // A copy would remove the file while the other object still names it.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    std::error_code ec;
    // The overload with an error code does not throw, as a destructor must not, and accepts a file
    // that is already gone.
    fs::remove(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Points into the image, so the image must outlive it, and x and y must be inside, as nothing
// checks them. In a 32 pixel wide image (16, 9) starts at byte (9 * 32 + 16) * 4 = 1216.
const std::uint8_t* pixel(const host::Image& image, int x, int y) {
  return &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
}

TEST(ImageDecoder, ShippedIcon) {
  host::Result<host::Image> result = host::decode_image_file(icon_file);
  ASSERT_TRUE(result) << result.error().text();
  const host::Image& icon = *result;
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  ASSERT_EQ(icon.rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(pixel(icon, 0, 0)[3], 0) << "corners are transparent";
  EXPECT_EQ(pixel(icon, 31, 31)[3], 0);
  const std::uint8_t* target = pixel(icon, 16, 9);  // the block above
  EXPECT_EQ(target[3], 255);
  // Index 0 is red and 2 is blue, so the block has to be bluer than it is red and the ball the
  // reverse; swapped channels would fail both.
  EXPECT_GT(target[2], target[0]);
  const std::uint8_t* child = pixel(icon, 17, 27);  // the ball below
  EXPECT_EQ(child[3], 255);
  EXPECT_GT(child[0], child[2]);
}

TEST(ImageDecoder, ChannelsRowsAndStraightAlphaAsStored) {
  // Every pixel differs from its neighbours, so swapped rows or channels show. The one with alpha
  // 128 would come back with about half of 200, 100 and 50 if the colours were multiplied by
  // alpha.
  const std::vector<std::uint8_t> rgba = {
      255, 0, 0, 255, 0,   255, 0,  255, 0,   0,   255, 255,  // top row
      0,   0, 0, 0,   200, 100, 50, 128, 255, 255, 255, 255,  // bottom row
  };
  TempFile rgba_file("rgba.tif", tiff(3, 2, 4, rgba));
  host::Result<host::Image> with_alpha = host::decode_image_file(rgba_file.path());
  ASSERT_TRUE(with_alpha) << with_alpha.error().text();
  EXPECT_EQ(with_alpha->width, 3);
  EXPECT_EQ(with_alpha->height, 2);
  EXPECT_EQ(with_alpha->rgba, rgba);

  TempFile rgb_file("rgb.tif", tiff(2, 1, 3, {1, 2, 3, 250, 251, 252}));
  host::Result<host::Image> opaque = host::decode_image_file(rgb_file.path());
  ASSERT_TRUE(opaque) << opaque.error().text();
  EXPECT_EQ(opaque->rgba, (std::vector<std::uint8_t>{1, 2, 3, 255, 250, 251, 252, 255}));
}

// Each load decodes the file as it is then: pixels changed between two
// loads of one file are the new pixels, and the old ones when they come back.
TEST(ImageDecoder, ALoadAfterAChangeGivesTheChangedPixels) {
  // Both pixel sets give files of the same length, so a change cannot be noticed by size alone.
  const std::vector<std::uint8_t> first = {1, 2, 3, 4, 5, 6}, second = {7, 8, 9, 10, 11, 12};
  TempFile file("changing.tif", tiff(2, 1, 3, first));
  auto pixels = [&] {
    host::Result<host::Image> image = host::decode_image_file(file.path());
    EXPECT_TRUE(image) << image.error().text();
    return image ? image->rgba : std::vector<std::uint8_t>{};
  };
  const std::vector<std::uint8_t> first_rgba = {1, 2, 3, 255, 4, 5, 6, 255};
  EXPECT_EQ(pixels(), first_rgba);
  EXPECT_EQ(pixels(), first_rgba);
  std::ofstream(file.path(), std::ios::binary | std::ios::trunc) << tiff(2, 1, 3, second);
  EXPECT_EQ(pixels(), (std::vector<std::uint8_t>{7, 8, 9, 255, 10, 11, 12, 255}));
  std::ofstream(file.path(), std::ios::binary | std::ios::trunc) << tiff(2, 1, 3, first);
  EXPECT_EQ(pixels(), first_rgba);
  std::ofstream(file.path(), std::ios::binary | std::ios::trunc) << "not an image any more";
  // The earlier good decodes of this path must not hide that it no longer holds an image.
  EXPECT_FALSE(host::decode_image_file(file.path()));
}

TEST(ImageDecoder, MissingOrBrokenFileIsAnError) {
  fs::path missing = fs::temp_directory_path() / "tolvane_image_missing.tif";
  fs::remove(missing);
  host::Result<host::Image> absent = host::decode_image_file(missing);
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().text().find(missing.string()), std::string::npos)
      << absent.error().text();

  std::string icon = file_bytes(icon_file);
  ASSERT_GT(icon.size(), 64u);
  // Every row must give an error with a message. The dangling file passes its length of 8, since
  // its bytes contain zeros. The huge one announces 40000 x 40000 pixels of 3 bytes, 4.8 billion
  // bytes, and carries three.
  const struct {
    const char* name;
    std::string bytes;
  } broken[] = {
      {"text.tif", "this is not an image\n"},
      {"empty.tif", ""},
      {"dangling.tif", std::string("II*\0\xff\xff\x00\x00", 8)},  // IFD past the end
      {"truncated.tif", icon.substr(0, 64)},
      {"huge.tif", tiff(40000, 40000, 3, {0, 0, 0})},  // a header no pixels back
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    TempFile file(c.name, c.bytes);
    host::Result<host::Image> result = host::decode_image_file(file.path());
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message.empty());
  }
  EXPECT_FALSE(host::decode_image_file(fs::temp_directory_path()));  // a directory
}

}  // namespace
