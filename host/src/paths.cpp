#include "host/paths.h"

namespace host {
namespace {
bool is_separator(char c) { return c == '/' || c == '\\'; }

#if defined(_WIN32)
constexpr char platform_separator = '\\';
#else
constexpr char platform_separator = '/';
#endif
}  // namespace

std::optional<std::string> directory_of(const std::string& path) {
  std::size_t pos = path.find_last_of("/\\");
  if (pos == std::string::npos) return std::nullopt;
  std::string directory = path.substr(0, pos);
  if (directory.empty() || (directory.size() == 2 && directory[1] == ':')) {
    directory = path.substr(0, pos + 1);
  }
  return directory;
}

std::string join_path(const std::string& base, const std::string& addition) {
  if (base.empty()) return addition;
  if (addition.empty()) return base;
  std::size_t last = base.find_last_of("/\\");
  char separator = last == std::string::npos ? platform_separator : base[last];
  std::size_t start = 0;
  while (start < addition.size() && is_separator(addition[start])) ++start;
  std::string out = base;
  if (!is_separator(out.back())) out += separator;
  return out + addition.substr(start);
}

std::string separator_hint([[maybe_unused]] const std::string& path) {
#if defined(_WIN32)
  return {};
#else
  return path.find('\\') == std::string::npos ? std::string()
                                              : std::string(" (paths use / here, not \\)");
#endif
}

}  // namespace host
