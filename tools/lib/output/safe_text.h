// Text that came from a module, a scene or a resource file, made safe to
// show: on a terminal it must not break the one-line formats nor carry
// escape sequences, and in JSON it must be valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tool {

// `text` with control characters (C0, DEL, C1) written as \xNN or \u00NN and
// bytes that are not UTF-8 as \xNN; everything else, backslashes included,
// as it is.
std::string printable(std::string_view text);
// Appends the same to `out`.
void append_printable(std::string& out, std::string_view text);

// Whether every byte of `text` is printable ASCII (space to '~'): such text
// is its own printable form, and as wide on a terminal as its bytes.
bool plain_ascii(std::string_view text);

// `text` with every byte sequence that is not UTF-8 (a stray byte, an
// overlong form, a surrogate, a code point above U+10FFFF) replaced by
// U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace tool
