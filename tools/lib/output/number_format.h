// Numbers written into a caller's string without printf's cost: the bytes
// are printf's own. A double with a fixed count of decimals is rounded from
// its exact binary value to the nearest, ties to even, by std::to_chars as
// by "%.*f"; a value that is not finite goes through snprintf itself, so
// its spelling ("nan", "-nan", "inf") is the C library's.
#pragma once

#include <string>

namespace tool {

// Appends `value` with `decimals` digits after the point (0 to 100), as
// "%.*f" writes it.
void append_fixed(std::string& out, double value, int decimals);

// The same, except that a value that rounds to zero is written unsigned:
// "0.00", never "-0.00". The tables' and the report's numbers.
void append_rounded(std::string& out, double value, int decimals);
std::string rounded_text(double value, int decimals);
// The same written into [first, last), without a NUL: the end, or null
// when the text does not fit.
char* write_rounded(char* first, char* last, double value, int decimals);

// Appends the shortest text that reads back as the same value
// (std::to_chars); "nan", "inf" or "-inf" for a value that is not finite.
void append_shortest(std::string& out, float value);
void append_shortest(std::string& out, double value);

}  // namespace tool
