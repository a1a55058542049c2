#include "module_image.h"

#include <cstdint>
#include <cstring>
#include <fstream>

#include "host/paths.h"

namespace host {
namespace {

// Little-endian words at byte offsets of a header the caller has read.
std::uint32_t word16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t word32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

class Image {
 public:
  explicit Image(const std::string& path) : in_(file_path(path), std::ios::binary) {
    if (in_) {
      in_.seekg(0, std::ios::end);
      size_ = static_cast<std::uint64_t>(in_.tellg());
    }
  }
  bool opened() const { return static_cast<bool>(in_); }
  std::uint64_t size() const { return size_; }
  bool inside(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  // `length` bytes at `offset` into `out`; false past the end.
  bool read(std::uint64_t offset, std::size_t length, unsigned char* out) {
    if (!inside(offset, length)) return false;
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(length));
    return static_cast<std::size_t>(in_.gcount()) == length;
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

constexpr const char* truncated = "the file is cut short: its headers reach past its end";

std::optional<std::string> check_elf(Image& image) {
  unsigned char h[52];
  if (!image.read(0, sizeof h, h) || std::memcmp(h,
                                                 "\x7f"
                                                 "ELF",
                                                 4) != 0) {
    return std::string("not a shared library (no ELF header)");
  }
  if (h[4] == 2) return std::string("a 64-bit library; the bench loads 32-bit modules");
  if (h[4] != 1 || h[5] != 1) return std::string("not a 32-bit little-endian ELF library");
  if (word16(h + 16) != 3)
    return std::string("not a shared library (ELF type " + std::to_string(word16(h + 16)) + ")");
  if (word16(h + 18) != 3)
    return std::string("not built for i386 (ELF machine " + std::to_string(word16(h + 18)) + ")");
  const std::uint32_t phoff = word32(h + 28), shoff = word32(h + 32);
  const std::uint32_t phentsize = word16(h + 42), phnum = word16(h + 44);
  const std::uint32_t shentsize = word16(h + 46), shnum = word16(h + 48);
  if (phnum == 0 || phentsize < 32) return std::string("an ELF file without program headers");
  if (!image.inside(phoff, std::uint64_t{phentsize} * phnum)) return std::string(truncated);
  if (shnum > 0 && !image.inside(shoff, std::uint64_t{shentsize} * shnum))
    return std::string(truncated);
  for (std::uint32_t i = 0; i < phnum; ++i) {
    unsigned char p[32];
    if (!image.read(phoff + std::uint64_t{i} * phentsize, sizeof p, p))
      return std::string(truncated);
    const std::uint32_t type = word32(p), offset = word32(p + 4), file_size = word32(p + 16);
    if ((type == 1 || type == 2) && !image.inside(offset, file_size)) {  // PT_LOAD, PT_DYNAMIC
      return "the file is cut short: a segment ends at byte " +
             std::to_string(std::uint64_t{offset} + file_size) + " of " +
             std::to_string(image.size());
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_pe(Image& image) {
  unsigned char dos[64];
  if (!image.read(0, sizeof dos, dos) || dos[0] != 'M' || dos[1] != 'Z') {
    return std::string("not a Windows library (no MZ header)");
  }
  const std::uint32_t pe = word32(dos + 0x3c);
  unsigned char h[24];
  if (!image.read(pe, sizeof h, h)) return std::string(truncated);
  if (std::memcmp(h, "PE\0\0", 4) != 0) return std::string("not a Windows library (no PE header)");
  if (word16(h + 4) != 0x14c)
    return std::string("not a 32-bit x86 library (machine " + std::to_string(word16(h + 4)) + ")");
  const std::uint32_t sections = word16(h + 6), optional_size = word16(h + 20);
  if ((word16(h + 22) & 0x2000) == 0) return std::string("a Windows program, not a library");
  unsigned char magic[2];
  if (optional_size < 2 || !image.read(pe + 24, 2, magic)) return std::string(truncated);
  if (word16(magic) != 0x10b) return std::string("not a 32-bit (PE32) library");
  const std::uint64_t table = std::uint64_t{pe} + 24 + optional_size;
  if (!image.inside(table, std::uint64_t{sections} * 40)) return std::string(truncated);
  for (std::uint32_t i = 0; i < sections; ++i) {
    unsigned char s[40];
    if (!image.read(table + std::uint64_t{i} * 40, sizeof s, s)) return std::string(truncated);
    const std::uint32_t raw_size = word32(s + 16), raw_offset = word32(s + 20);
    if (raw_size > 0 && !image.inside(raw_offset, raw_size)) {
      return "the file is cut short: a section ends at byte " +
             std::to_string(std::uint64_t{raw_offset} + raw_size) + " of " +
             std::to_string(image.size());
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_module_image(const std::string& path) {
  Image image(path);
  if (!image.opened()) return std::string("cannot be read");
  if (image.size() == 0) return std::string("an empty file");
  unsigned char magic[4] = {};
  const bool elf = image.read(0, 4, magic) && std::memcmp(magic,
                                                          "\x7f"
                                                          "ELF",
                                                          4) == 0;
  const bool pe = magic[0] == 'M' && magic[1] == 'Z';
#if defined(_WIN32)
  constexpr bool windows = true;
#else
  constexpr bool windows = false;
#endif
  if (windows && elf) return std::string("a Linux library (ELF); this bench loads Windows modules");
  if (!windows && pe) return std::string("a Windows library (PE); this bench loads Linux modules");
  return windows ? check_pe(image) : check_elf(image);
}

}  // namespace host
