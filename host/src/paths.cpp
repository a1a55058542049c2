/*
 * Keeps paths as UTF-8 strings and converts them only at the edge, where the filesystem library or
 * a Windows call needs another form. Splitting and joining work on the text alone, without
 * touching the disk, and accept both kinds of slash on every platform.
 */
#include "host/paths.h"

#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#endif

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
  // A root keeps its separator: "/a" gives "/" and "C:\m.dll" gives "C:\", because "C:" alone
  // means the current folder of that drive.
  if (directory.empty() || (directory.size() == 2 && directory[1] == ':')) {
    directory = path.substr(0, pos + 1);
  }
  return directory;
}

std::string join_path(const std::string& base, const std::string& addition) {
  if (base.empty()) return addition;
  if (addition.empty()) return base;
  std::size_t last = base.find_last_of("/\\");
  // Follows the last separator the base already uses, so a joined path does not mix styles.
  char separator = last == std::string::npos ? platform_separator : base[last];
  // Leading separators are dropped, so "a/b" and "/c" give "a/b/c".
  std::size_t start = 0;
  while (start < addition.size() && is_separator(addition[start])) ++start;
  std::string out = base;
  if (!is_separator(out.back())) out += separator;
  return out + addition.substr(start);
}

std::string absolute_path(const std::string& path) {
  std::error_code ec;
  std::string full = path_text(std::filesystem::absolute(file_path(path), ec));
  // On failure the path comes back as given, so callers get no error to handle.
  return ec ? path : full;
}

std::string separator_hint([[maybe_unused]] const std::string& path) {
#if defined(_WIN32)
  return {};
#else
  // Outside Windows a backslash is an ordinary character in a file name, so such a path simply is
  // not found.
  return path.find('\\') == std::string::npos ? std::string()
                                              : std::string(" (paths use / here, not \\)");
#endif
}

std::filesystem::path file_path(std::string_view utf8) {
  // The char8_t string marks the bytes as UTF-8; from plain char, Windows would read them in its
  // own code page.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::FILE* open_file(const std::string& utf8, const char* mode) {
#if defined(_WIN32)
  return _wfopen(wide_text(utf8).c_str(), wide_text(mode).c_str());
#else
  return std::fopen(utf8.c_str(), mode);
#endif
}

#if defined(_WIN32)
std::wstring wide_text(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only measures, the second fills. With an explicit length no terminator is
  // counted: the two bytes of "é" give n = 1.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string utf8_text(std::wstring_view wide) {
  // The conversion rejects a zero length, so empty text returns early.
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}
#endif

}  // namespace host
