// Text tables for a terminal: cells are measured in the columns their
// characters take on screen, not in bytes, so names in UTF-8 keep the
// columns straight.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tool {

// The terminal columns of UTF-8 text: one a character, two for the wide
// characters of East Asian scripts and emoji, none for combining marks and
// zero-width characters. A byte that does not belong to a valid UTF-8
// sequence takes one column, as the replacement mark it is shown as.
std::size_t display_width(std::string_view text);

enum class Align { left, right };

// `text` filled with spaces to `width` display columns; text that is as wide
// or wider is returned as it is.
std::string padded(std::string text, std::size_t width, Align align = Align::left);
// Appends the same to `out` for text whose display_width is `shown`, known
// already (printable ASCII is as wide as its bytes).
void append_padded(std::string& out, std::string_view text, std::size_t shown, std::size_t width,
                   Align align = Align::left);

}  // namespace tool
