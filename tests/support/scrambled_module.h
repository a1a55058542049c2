// Module files with sound headers around tables the platform's loader
// follows, scrambled: the loader would read or write wherever they point.
#pragma once

#include <cstdint>
#include <string>

namespace support {

inline std::uint32_t le32(const std::string& b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 16 |
         std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}
inline std::uint32_t le16(const std::string& b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8;
}
inline void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = char((v >> (8 * i)) & 0xff);
}

inline constexpr std::uint32_t far_away = 0x7ffffff0;

enum class Scramble {
  tables,  // ELF: DT_HASH, DT_STRTAB, DT_SYMTAB, DT_GNU_HASH; PE: the import directory
  inside,  // ELF: where the first relocation writes; PE: the first import's library name
  entry,   // sound tables, but the code the loader runs first is the file's header
};

// `module` (an ELF i386 library or a PE32 DLL) with its loader's tables
// scrambled; empty when the file has no such tables.
inline std::string scrambled(std::string module, Scramble how) {
  if (module.size() < 64) return {};
  if (module.compare(0, 4,
                     "\x7f"
                     "ELF") == 0) {
    const std::uint32_t phoff = le32(module, 28), phentsize = le16(module, 42),
                        phnum = le16(module, 44);
    for (std::uint32_t i = 0; i < phnum; ++i) {
      const std::size_t p = phoff + i * phentsize;
      if (le32(module, p) != 2) continue;  // PT_DYNAMIC
      const std::uint32_t offset = le32(module, p + 4), size = le32(module, p + 16);
      bool changed = false;
      for (std::uint32_t e = offset; e + 8 <= offset + size && le32(module, e) != 0; e += 8) {
        const std::uint32_t tag = le32(module, e);
        if (how == Scramble::tables && (tag == 4 || tag == 5 || tag == 6 || tag == 0x6ffffef5)) {
          put32(module, e + 4, far_away);
          changed = true;
        }
        if (how == Scramble::entry && tag == 12) {  // DT_INIT
          put32(module, e + 4, 0x40);
          changed = true;
        }
        if (how == Scramble::inside && (tag == 17 || tag == 23)) {
          // The table's address is its file offset in the first segment
          // of a library linked at 0, which the bench's modules are.
          const std::uint32_t table = le32(module, e + 4);
          if (table + 8 <= module.size()) {
            put32(module, table, far_away);
            changed = true;
            break;
          }
        }
      }
      return changed ? module : std::string();
    }
    return {};
  }
  if (module[0] != 'M' || module[1] != 'Z') return {};
  const std::uint32_t pe = le32(module, 0x3c);
  const std::uint32_t sections = le16(module, pe + 6), optional_size = le16(module, pe + 20);
  const std::size_t imports = pe + 24 + 96 + 8;  // data directory 1
  const std::uint32_t rva = le32(module, imports);
  if (rva == 0) return {};
  if (how == Scramble::tables) {
    put32(module, imports, far_away);
    return module;
  }
  if (how == Scramble::entry) {
    put32(module, pe + 24 + 16, 0x40);  // AddressOfEntryPoint: DllMain
    return module;
  }
  for (std::uint32_t i = 0; i < sections; ++i) {
    const std::size_t s = pe + 24 + optional_size + i * 40;
    const std::uint32_t address = le32(module, s + 12), raw_size = le32(module, s + 16),
                        raw_offset = le32(module, s + 20);
    if (rva >= address && rva - address + 20 <= raw_size) {
      put32(module, raw_offset + (rva - address) + 12, far_away);  // the Name RVA
      return module;
    }
  }
  return {};
}

}  // namespace support
