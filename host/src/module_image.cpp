#include "module_image.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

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
  // `length` bytes at `offset` into `out`; false past the end. The checks
  // read many small pieces close together: they come from one window of
  // the file, read again only when a piece lies outside it.
  bool read(std::uint64_t offset, std::size_t length, unsigned char* out) {
    if (!inside(offset, length)) return false;
    if (length > window_bytes) return read_file(offset, length, out);
    if (offset < window_at_ || offset + length > window_at_ + window_.size()) {
      const auto size =
          static_cast<std::size_t>(std::min<std::uint64_t>(window_bytes, size_ - offset));
      window_.resize(size);
      if (!read_file(offset, size, window_.data())) {
        window_.clear();  // the file changed: the piece alone, as it is now
        return read_file(offset, length, out);
      }
      window_at_ = offset;
    }
    std::memcpy(out, window_.data() + (offset - window_at_), length);
    return true;
  }

 private:
  static constexpr std::size_t window_bytes = 64 * 1024;

  bool read_file(std::uint64_t offset, std::size_t length, unsigned char* out) {
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(length));
    return static_cast<std::size_t>(in_.gcount()) == length;
  }

  std::ifstream in_;
  std::uint64_t size_ = 0;
  std::vector<unsigned char> window_;
  std::uint64_t window_at_ = 0;
};

constexpr const char* truncated = "the file is cut short: its headers reach past its end";

// A loaded segment: where its bytes are in the file and where they go.
struct Segment {
  std::uint32_t offset, address, file_size, memory_size;
};

std::string hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

// The bytes of a library as the loader maps them: segments (ELF) or
// sections (PE) at their addresses, read from the file.
class LoadedBytes {
 public:
  LoadedBytes(Image& image, const std::vector<Segment>& loads) : image_(image), loads_(loads) {}

  // The file offset of `length` bytes the loader reads at `address`, or
  // nothing when they are not all in one segment's bytes from the file. An
  // empty table is read nowhere: its address does not matter.
  std::optional<std::uint64_t> file_offset(std::uint64_t address, std::uint64_t length) const {
    if (length == 0) return 0;
    for (const Segment& s : loads_) {
      if (address >= s.address && length <= s.file_size &&
          address - s.address <= s.file_size - length) {
        return s.offset + (address - s.address);
      }
    }
    return std::nullopt;
  }
  // True when `length` bytes at `address` lie in a segment's memory (the
  // loader writes relocations there).
  bool mapped(std::uint64_t address, std::uint64_t length) const {
    for (const Segment& s : loads_) {
      if (address >= s.address && length <= s.memory_size &&
          address - s.address <= s.memory_size - length) {
        return true;
      }
    }
    return false;
  }
  bool word(std::uint64_t address, std::uint32_t& out) const {
    const std::optional<std::uint64_t> at = file_offset(address, 4);
    unsigned char b[4];
    if (!at || !image_.read(*at, 4, b)) return false;
    out = word32(b);
    return true;
  }
  bool half(std::uint64_t address, std::uint32_t& out) const {
    const std::optional<std::uint64_t> at = file_offset(address, 2);
    unsigned char b[2];
    if (!at || !image_.read(*at, 2, b)) return false;
    out = word16(b);
    return true;
  }

 private:
  Image& image_;
  const std::vector<Segment>& loads_;
};

std::string outside(const char* what, std::uint64_t address) {
  return std::string("the dynamic section's ") + what + " points outside the file's segments (" +
         hex(address) + ")";
}

// What the dynamic loader reads of a library before any of its code runs:
// the tables the dynamic section points at (symbols, their names, the hash
// tables, versions, relocations) and the places relocations write. A
// pointer that leaves the file's loaded bytes would make the loader read or
// write anywhere, so each table is checked whole; a bad one is named.
std::optional<std::string> check_elf_dynamic(Image& image, const std::vector<Segment>& loads,
                                             const Segment& dynamic) {
  LoadedBytes t(image, loads);
  std::map<std::uint32_t, std::uint32_t> d;  // tag -> value, the first of each tag
  std::vector<std::uint32_t> names;          // DT_NEEDED, DT_SONAME, DT_RPATH, DT_RUNPATH
  for (std::uint32_t i = 0; i + 8 <= dynamic.file_size; i += 8) {
    unsigned char e[8];
    if (!image.read(std::uint64_t{dynamic.offset} + i, 8, e)) return std::string(truncated);
    const std::uint32_t tag = word32(e), value = word32(e + 4);
    if (tag == 0) break;  // DT_NULL
    if (tag == 1 || tag == 14 || tag == 15 || tag == 29) names.push_back(value);
    d.try_emplace(tag, value);
  }
  auto has = [&](std::uint32_t tag) { return d.count(tag) != 0; };
  if (!has(5) || !has(10)) return std::string("the dynamic section has no string table");
  const std::uint32_t strtab = d[5], strsz = d[10];
  if (!t.file_offset(strtab, strsz)) return outside("DT_STRTAB", strtab);
  for (const std::uint32_t n : names) {
    if (n >= strsz) return std::string("the dynamic section names a library past its string table");
  }
  // The number of symbols, from the hash tables the loader looks names up in.
  std::uint64_t symbols = 0;
  if (has(4)) {  // DT_HASH: nbucket, nchain, buckets, chains
    std::uint32_t nbucket = 0, nchain = 0;
    if (!t.word(d[4], nbucket) || !t.word(std::uint64_t{d[4]} + 4, nchain) ||
        !t.file_offset(d[4], 8 + 4 * (std::uint64_t{nbucket} + nchain))) {
      return outside("DT_HASH", d[4]);
    }
    symbols = nchain;
  }
  if (has(0x6ffffef5)) {  // DT_GNU_HASH: nbuckets, symoffset, bloom words, shift
    const std::uint64_t at = d[0x6ffffef5];
    std::uint32_t nbuckets = 0, symoffset = 0, bloom = 0;
    if (!t.word(at, nbuckets) || !t.word(at + 4, symoffset) || !t.word(at + 8, bloom) ||
        !t.file_offset(at, 16 + 4 * (std::uint64_t{bloom} + nbuckets))) {
      return outside("DT_GNU_HASH", at);
    }
    const std::uint64_t buckets = at + 16 + 4 * std::uint64_t{bloom};
    std::uint64_t last = 0;
    for (std::uint32_t b = 0; b < nbuckets; ++b) {
      std::uint32_t first = 0;
      t.word(buckets + 4 * std::uint64_t{b}, first);
      if (first != 0 && first < symoffset) return outside("DT_GNU_HASH", at);
      last = std::max<std::uint64_t>(last, first);
    }
    std::uint64_t count = last;
    if (last >= symoffset) {  // the last chain runs to a word with its low bit set
      const std::uint64_t chains = buckets + 4 * std::uint64_t{nbuckets};
      for (std::uint32_t h = 0;; ++count) {
        if (!t.word(chains + 4 * (count - symoffset), h)) return outside("DT_GNU_HASH", at);
        if (h & 1) break;
      }
      ++count;
    }
    symbols = std::max(symbols, count);
  }
  if (has(6)) {  // DT_SYMTAB: 16-byte entries, the name first
    const std::uint32_t symtab = d[6];
    if (has(11) && d[11] != 16) return std::string("the dynamic section's DT_SYMENT is not 16");
    if (!t.file_offset(symtab, 16 * std::max<std::uint64_t>(symbols, 1))) {
      return outside("DT_SYMTAB", symtab);
    }
    for (std::uint64_t i = 0; i < symbols; ++i) {
      std::uint32_t name = 0;
      t.word(symtab + 16 * i, name);
      if (name >= strsz) return std::string("a symbol's name lies past the string table");
    }
  } else if (symbols > 0) {
    return std::string("the dynamic section has hash tables without a symbol table");
  }
  // Relocations: where each writes, and the symbol it names.
  const struct {
    std::uint32_t table, size;
    const char* name;
  } relocations[] = {{17, 18, "DT_REL"}, {23, 2, "DT_JMPREL"}};
  for (const auto& r : relocations) {
    if (!has(r.table)) continue;
    const std::uint32_t at = d[r.table], size = has(r.size) ? d[r.size] : 0;
    if (!t.file_offset(at, size)) return outside(r.name, at);
    for (std::uint32_t i = 0; i + 8 <= size; i += 8) {
      std::uint32_t offset = 0, info = 0;
      t.word(std::uint64_t{at} + i, offset);
      t.word(std::uint64_t{at} + i + 4, info);
      if (!t.mapped(offset, 4)) {
        return std::string("a relocation writes outside the file's segments (") + hex(offset) + ")";
      }
      if ((info >> 8) != 0 && (info >> 8) >= symbols) {
        return std::string("a relocation names a symbol past the symbol table");
      }
    }
  }
  if (has(7)) return std::string("RELA relocations in an i386 library");
  if (has(0x6ffffff0) && !t.file_offset(d[0x6ffffff0], 2 * symbols)) {  // DT_VERSYM
    return outside("DT_VERSYM", d[0x6ffffff0]);
  }
  // DT_VERDEF and DT_VERNEED: lists of 16-byte records, each with a list of
  // 8- or 16-byte ones, linked by offsets.
  const struct {
    std::uint32_t table, count;
    const char* name;
    std::uint32_t count_at, aux_at, next_at, aux_next_at, aux_name_at, aux_size;
  } versions[] = {{0x6ffffffc, 0x6ffffffd, "DT_VERDEF", 6, 12, 16, 4, 0, 8},
                  {0x6ffffffe, 0x6fffffff, "DT_VERNEED", 2, 8, 12, 12, 8, 16}};
  for (const auto& v : versions) {
    if (!has(v.table)) continue;
    std::uint64_t at = d[v.table];
    for (std::uint32_t i = 0; i < (has(v.count) ? d[v.count] : 1); ++i) {
      std::uint32_t count = 0, aux = 0, next = 0;
      if (!t.file_offset(at, 16) || !t.half(at + v.count_at, count) ||
          !t.word(at + v.aux_at, aux) || !t.word(at + v.next_at, next)) {
        return outside(v.name, at);
      }
      std::uint64_t a = at + aux;
      for (std::uint32_t j = 0; j < count; ++j) {
        std::uint32_t name = 0, aux_next = 0;
        if (!t.file_offset(a, v.aux_size) || !t.word(a + v.aux_name_at, name) ||
            !t.word(a + v.aux_next_at, aux_next)) {
          return outside(v.name, a);
        }
        if (name >= strsz) return std::string("a version's name lies past the string table");
        a += aux_next;
      }
      if (next == 0) break;
      at += next;
    }
  }
  return std::nullopt;
}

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
  std::vector<Segment> loads;
  std::optional<Segment> dynamic;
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
    const Segment segment{offset, word32(p + 8), file_size, word32(p + 20)};
    if (type == 1) loads.push_back(segment);
    if (type == 2 && !dynamic) dynamic = segment;
  }
  if (!dynamic) return std::nullopt;  // a library without one has nothing to link
  return check_elf_dynamic(image, loads, *dynamic);
}

// What the Windows loader reads of a library before any of its code runs,
// and what GetProcAddress reads: the import directory (each library's name
// and the names of its functions), the export directory and the base
// relocations. Each RVA must land in a section's bytes from the file.
std::optional<std::string> check_pe_directories(
    Image& image, const std::vector<Segment>& sections,
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& dirs) {
  LoadedBytes t(image, sections);  // RVAs are the addresses
  auto text_ends = [&](std::uint64_t rva) {
    // A name ends with a NUL inside the section, within 4096 bytes.
    for (std::uint64_t i = 0; i < 4096; ++i) {
      const std::optional<std::uint64_t> at = t.file_offset(rva + i, 1);
      unsigned char c = 0;
      if (!at || !image.read(*at, 1, &c)) return false;
      if (c == 0) return true;
    }
    return false;
  };
  auto directory = [&](std::size_t i) {
    return i < dirs.size() && dirs[i].first != 0 ? std::optional(dirs[i]) : std::nullopt;
  };
  auto bad = [](const char* what, std::uint64_t rva) {
    return std::string("the ") + what + " points outside the file's sections (" + hex(rva) + ")";
  };
  if (const auto imports = directory(1)) {
    for (std::uint64_t at = imports->first;; at += 20) {
      std::uint32_t lookup = 0, name = 0, thunks = 0;
      if (!t.file_offset(at, 20) || !t.word(at, lookup) || !t.word(at + 12, name) ||
          !t.word(at + 16, thunks)) {
        return bad("import directory", at);
      }
      if (lookup == 0 && name == 0 && thunks == 0) break;
      if (!text_ends(name)) return bad("import directory's library name", name);
      for (std::uint64_t e = lookup != 0 ? lookup : thunks;; e += 4) {
        std::uint32_t entry = 0;
        if (!t.word(e, entry)) return bad("import directory's function list", e);
        if (entry == 0) break;
        if ((entry & 0x80000000u) == 0 && !text_ends(std::uint64_t{entry} + 2)) {
          return bad("import directory's function name", entry);
        }
      }
      if (!t.file_offset(thunks, 4)) return bad("import directory's address table", thunks);
    }
  }
  if (const auto exports = directory(0)) {
    const std::uint64_t at = exports->first;
    std::uint32_t functions = 0, names = 0, addresses = 0, name_list = 0, ordinals = 0;
    if (!t.file_offset(at, 40) || !t.word(at + 20, functions) || !t.word(at + 24, names) ||
        !t.word(at + 28, addresses) || !t.word(at + 32, name_list) || !t.word(at + 36, ordinals) ||
        !t.file_offset(addresses, 4 * std::uint64_t{functions}) ||
        !t.file_offset(name_list, 4 * std::uint64_t{names}) ||
        !t.file_offset(ordinals, 2 * std::uint64_t{names})) {
      return bad("export directory", at);
    }
    for (std::uint32_t i = 0; i < names; ++i) {
      std::uint32_t name = 0, ordinal = 0;
      t.word(name_list + 4 * std::uint64_t{i}, name);
      t.half(ordinals + 2 * std::uint64_t{i}, ordinal);
      if (!text_ends(name)) return bad("export directory's function name", name);
      if (ordinal >= functions) return std::string("an export names a function past the list");
    }
  }
  if (const auto relocations = directory(5)) {
    const std::uint64_t end = std::uint64_t{relocations->first} + relocations->second;
    for (std::uint64_t at = relocations->first; at + 8 <= end;) {
      std::uint32_t page = 0, size = 0;
      if (!t.word(at, page) || !t.word(at + 4, size) || size < 8 || !t.file_offset(at, size)) {
        return bad("base relocation table", at);
      }
      at += size;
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
  std::vector<Segment> mapped;
  for (std::uint32_t i = 0; i < sections; ++i) {
    unsigned char s[40];
    if (!image.read(table + std::uint64_t{i} * 40, sizeof s, s)) return std::string(truncated);
    const std::uint32_t raw_size = word32(s + 16), raw_offset = word32(s + 20);
    if (raw_size > 0 && !image.inside(raw_offset, raw_size)) {
      return "the file is cut short: a section ends at byte " +
             std::to_string(std::uint64_t{raw_offset} + raw_size) + " of " +
             std::to_string(image.size());
    }
    mapped.push_back({raw_offset, word32(s + 12), raw_size, std::max(word32(s + 8), raw_size)});
  }
  // The data directories after the optional header's 96 bytes: RVA, size.
  unsigned char counts[4];
  if (optional_size < 96 || !image.read(pe + 24 + 92, 4, counts)) return std::nullopt;
  const std::uint32_t directories =
      std::min<std::uint32_t>(word32(counts), (optional_size - 96) / 8);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> dirs;
  for (std::uint32_t i = 0; i < directories && i < 16; ++i) {
    unsigned char e[8];
    if (!image.read(pe + 24 + 96 + 8 * std::uint64_t{i}, 8, e)) return std::string(truncated);
    dirs.emplace_back(word32(e), word32(e + 4));
  }
  return check_pe_directories(image, mapped, dirs);
}

}  // namespace

std::optional<std::string> check_library_image(const std::string& path, bool windows) {
  Image image(path);
  if (!image.opened()) return std::string("cannot be read");
  if (image.size() == 0) return std::string("an empty file");
  unsigned char magic[4] = {};
  const bool elf = image.read(0, 4, magic) && std::memcmp(magic,
                                                          "\x7f"
                                                          "ELF",
                                                          4) == 0;
  const bool pe = magic[0] == 'M' && magic[1] == 'Z';
  if (windows && elf) return std::string("a Linux library (ELF); this bench loads Windows modules");
  if (!windows && pe) return std::string("a Windows library (PE); this bench loads Linux modules");
  return windows ? check_pe(image) : check_elf(image);
}

std::optional<std::string> check_module_image(const std::string& path) {
#if defined(_WIN32)
  return check_library_image(path, true);
#else
  return check_library_image(path, false);
#endif
}

}  // namespace host
