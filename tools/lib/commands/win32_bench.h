// A Windows module given to the Linux bench: the bench of the win32 build
// checks it, under Wine. The Linux bench finds that bench and Wine, says so
// on its first line and hands the command over; when it finds either not,
// its one line says what to run.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tool {

// The Linux bench given a Windows library (a file that begins "MZ") as
// its module: runs the same command in the win32 bench under Wine and
// gives its exit status, or gives exit_usage after one line saying what to
// run. Nothing for any other module, and always nothing in a Windows build.
//
// The win32 bench: `option` (--windows-bench PATH), else TOLVANE_WINDOWS_BENCH,
// else tolvane-bench.exe beside this program (an installed pair), else
// the win32 build beside this program's build (build/win32/tools/ for
// build/linux-i386/tools/). Wine: TOLVANE_WINE, else `wine` on PATH.
// `arguments`: this program's arguments; absolute paths among them are
// passed as Wine's drive Z: sees them, and --windows-bench is left out.
std::optional<int> hand_windows_module(const std::string& module,
                                       const std::optional<std::string>& option,
                                       const std::vector<std::string>& arguments);

}  // namespace tool
