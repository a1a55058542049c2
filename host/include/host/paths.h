// The host's path logic for file names. Both separators are accepted
// everywhere ('/' and '\'), since module paths under Wine come either way
// ("Z:/work/..." or "Z:\work\...").
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// The directory part of a path: everything before the last separator, a
// root keeping its separator ("/x" gives "/", "Z:/x" gives "Z:/"). A path
// with no separator has no directory.
std::optional<std::string> directory_of(const std::string& path);

// `addition` appended to `base` as a further path element, with the
// separator that `base` already uses (the platform's when it has none).
// An empty side gives the other unchanged.
std::string join_path(const std::string& base, const std::string& addition);

// `path` made absolute against the current folder, as the host hands a
// module its own path; `path` itself when that fails. A program that loads a
// module more than once resolves its path once: the module may change the
// current folder.
std::string absolute_path(const std::string& path);

// What to add to an error about a file that `path` does not reach: where
// the file system takes only '/', a '\' in the path is the likely cause
// (a Windows path), and the words say so. Empty otherwise.
std::string separator_hint(const std::string& path);

// The bench keeps every path as UTF-8 text, on Windows too, where the
// system's narrow functions would read it in the ANSI code page. These two
// are the only ways between the text and a std::filesystem::path (which is
// wide on Windows), so a path with "ü", "✓" or "日本" reaches the system whole.
std::filesystem::path file_path(std::string_view utf8);
std::string path_text(const std::filesystem::path& path);
// std::fopen of a UTF-8 path.
std::FILE* open_file(const std::string& utf8, const char* mode);

#if defined(_WIN32)
// UTF-8 text to the system's wide text and back (bytes that are not UTF-8
// become U+FFFD).
std::wstring wide_text(std::string_view utf8);
std::string utf8_text(std::wstring_view wide);
#endif

}  // namespace host
