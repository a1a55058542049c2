// The resource file readers on arbitrary text. The input is a description's
// header, .res and .str, separated by lines "%%"; the whole input is also
// read as a symbol header on its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/resource_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)host::parse_symbol_header(text, "fuzz.h");

  std::string parts[3];
  std::size_t part = 0, start = 0;
  while (part < 2) {
    std::size_t mark = text.find("\n%%\n", start);
    if (mark == std::string_view::npos) break;
    parts[part++] = std::string(text.substr(start, mark - start + 1));
    start = mark + 4;
  }
  parts[part] = std::string(text.substr(start));
  host::DescriptionSources sources{parts[0], "Tfix.h", parts[1], "Tfix.res", parts[2], "Tfix.str"};
  (void)host::parse_description("Tfix", sources);
  return 0;
}
