/*
 * Turns a command on a Windows module into the same command for the win32 bench under Wine. After
 * the module's first bytes are checked, the bench and Wine are looked up, the arguments are
 * rewritten, and one list of words serves both the printed command and the one executed. If either
 * program is missing, the command is only printed and exit_usage returned. Otherwise Wine replaces
 * this process, so a successful hand-over never returns to the caller.
 */
#include "commands/win32_bench.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "commands/child_process.h"
#include "commands/command_line.h"
#include "host/paths.h"
#include "output/safe_text.h"
#include "validate/validate.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace tool {

#if defined(_WIN32)
std::optional<int> hand_windows_module(const std::string&, const std::optional<std::string>&,
                                       const std::vector<std::string>&) {
  return std::nullopt;
}
#else
namespace {

namespace fs = std::filesystem;

constexpr std::string_view bench_option = "--windows-bench";
constexpr const char* bench_variable = "TOLVANE_WINDOWS_BENCH";
constexpr const char* wine_variable = "TOLVANE_WINE";

// A file that cannot be opened or holds fewer than two bytes gives false, so hand_windows_module
// returns nothing for it.
bool is_windows_library(const std::string& path) {
  std::ifstream in(host::file_path(path), std::ios::binary);
  char magic[2] = {};
  return in.read(magic, 2) && magic[0] == 'M' && magic[1] == 'Z';
}

// The error_code form keeps a failed lookup from throwing; it counts as no file.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The win32 bench of the build tree beside this program's: where it is
// looked for, and where a build puts it.
fs::path sibling_build_bench() {
  // Two directories above tools/ is the root of the builds: from build/linux-i386/tools the result
  // is build/win32/tools/tolvane-bench.exe.
  const fs::path tools = executable_path().parent_path();
  return tools.parent_path().parent_path() / "win32" / "tools" / "tolvane-bench.exe";
}

// Where the win32 bench is, or why none was found.
struct Found {
  std::string path;
  std::string missing;  // why there is none
};
// A bench named by the option or the variable is final: if it is no file, the search stops with
// the reason instead of falling back to another bench the user did not ask for. An empty variable
// counts as unset.
Found win32_bench(const std::optional<std::string>& option) {
  if (option) {
    if (is_file(host::file_path(*option))) return {*option, {}};
    return {{},
            "the win32 bench " + printable(*option) + " (" + std::string(bench_option) +
                ") is no file"};
  }
  if (const char* named = std::getenv(bench_variable); named && *named) {
    if (is_file(named)) return {named, {}};
    return {{}, "the win32 bench " + printable(named) + " (" + bench_variable + ") is no file"};
  }
  const fs::path beside = executable_path().parent_path() / "tolvane-bench.exe";
  if (is_file(beside)) return {host::path_text(beside), {}};
  const fs::path built = sibling_build_bench();
  if (is_file(built)) return {host::path_text(built), {}};
  return {{},
          "no win32 bench was found (" + std::string(bench_option) + " PATH, " + bench_variable +
              ", tolvane-bench.exe beside this program, or " + host::path_text(built) + ")"};
}

// Wine's program: TOLVANE_WINE, or `wine` along PATH.
std::string wine_program() {
  if (const char* named = std::getenv(wine_variable); named && *named) {
    // The named program is tested as a path, not searched for along PATH; if it cannot be executed
    // the result is empty, without trying PATH.
    return access(named, X_OK) == 0 ? named : "";
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  // The bound is <= so that an empty last entry is still visited: for "/a:" the passes start at 0
  // and 3, giving "/a/wine" and then "./wine", as an empty entry means the current directory.
  for (std::size_t from = 0; from <= dirs.size();) {
    const std::size_t colon = std::min(dirs.find(':', from), dirs.size());
    const std::string dir = dirs.substr(from, colon - from);
    const std::string candidate = (dir.empty() ? "." : dir) + "/wine";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    from = colon + 1;
  }
  return {};
}

// An absolute path as a Windows program under Wine reads it: on drive Z:.
std::string wine_path(const std::string& arg) {
  // Both forms are covered: "/m/a.dll" becomes "Z:/m/a.dll" and "--out=/m/a" becomes
  // "--out=Z:/m/a". Relative paths stay as they are, since execv keeps the working directory.
  if (!arg.empty() && arg[0] == '/') return "Z:" + arg;
  const std::size_t equals = arg.find('=');
  if (arg.rfind("--", 0) == 0 && equals != std::string::npos && equals + 1 < arg.size() &&
      arg[equals + 1] == '/') {
    return arg.substr(0, equals + 1) + "Z:" + arg.substr(equals + 1);
  }
  return arg;
}

// The arguments for the win32 bench: --windows-bench left out, paths on Z:.
std::vector<std::string> handed_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == bench_option) {
      // Steps over the option's value as well; the loop's own increment then moves to the next
      // argument.
      ++i;
      continue;
    }
    if (a.rfind(std::string(bench_option) + "=", 0) == 0) continue;
    out.push_back(wine_path(a));
  }
  return out;
}

std::string command_text(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + shell_word(w);
  return printable(out);
}

}  // namespace

std::optional<int> hand_windows_module(const std::string& module,
                                       const std::optional<std::string>& option,
                                       const std::vector<std::string>& arguments) {
  if (!is_windows_library(module)) return std::nullopt;
  const Found bench = win32_bench(option);
  const std::string wine = wine_program();
  std::vector<std::string> words{
      wine.empty() ? "wine" : wine,
      bench.path.empty() ? host::path_text(sibling_build_bench()) : bench.path};
  for (const std::string& a : handed_arguments(arguments)) words.push_back(a);
  const std::string what = "tolvane-bench: " + printable(module) +
                           " is a Windows module (PE), which the win32 bench checks under Wine";
  if (!bench.missing.empty() || wine.empty()) {
    std::string steps;
    if (!bench.missing.empty()) {
      steps = bench.missing +
              ": build it with `cmake --preset win32 && cmake --build --preset win32 -j 3` "
              "(or copy tolvane-bench.exe from a win32 build and name it with " +
              std::string(bench_option) + " PATH)";
    }
    if (wine.empty()) {
      steps += std::string(steps.empty() ? "" : "; ") +
               "Wine was not found on PATH (TOLVANE_WINE names it): install it "
               "(apt-get install wine32)";
    }
    std::cerr << what << "; " << steps << "; then run: " << command_text(words) << "\n";
    return exit_usage;
  }
  std::cerr << what << ": running " << command_text(words) << "\n";
  // execv discards whatever the streams still buffer, so both are flushed first.
  std::cerr.flush();
  std::cout.flush();
  // Quiet unless asked otherwise: Wine's own notes are not the module's.
  setenv("WINEDEBUG", "-all", 0);
  std::vector<char*> argv;
  // The pointers lead into the strings of words, which must not change from here until execv; the
  // null pointer ends the list, as execv requires.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Returns only on failure, so the lines after it need no test.
  execv(wine.c_str(), argv.data());
  std::cerr << "tolvane-bench: cannot run " << printable(wine) << ": " << std::strerror(errno)
            << "\n";
  return exit_usage;
}
#endif

}  // namespace tool
