// A module file checked before the platform's loader maps it: the loader
// trusts the file's headers, and a file cut short crashes it (a mapping past
// the end of the file), so the bench checks that the headers hold together
// and lie inside the file first.
#pragma once

#include <optional>
#include <string>

namespace host {

// What is wrong with the module file at `path` as a library of this
// platform (ELF i386 shared object; PE32 i386 DLL), in words; nothing when
// its headers, segments and sections lie inside the file.
std::optional<std::string> check_module_image(const std::string& path);

// The same as a library of Windows (`windows`) or of Linux, whichever
// platform this is.
std::optional<std::string> check_library_image(const std::string& path, bool windows);

}  // namespace host
