// tolvane-bench: runs a module file in the simulated host.
//
//   tolvane-bench run [--module PATH] [--trace]
//
// Loads the module, sends message 1, starts and ends it, then prints the
// results of the actions, the host console and the findings. Exit status:
// 0 no findings, 1 findings, 2 usage error or a module that cannot be run.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/module.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

constexpr int exit_clean = 0;
constexpr int exit_findings = 1;
constexpr int exit_usage = 2;

const char* const usage_text =
    "usage: tolvane-bench run [--module PATH] [--trace]\n"
    "\n"
    "  run       load the module, send message 1, start and end it; print the\n"
    "            host console and the host's findings\n"
    "  --module  the module file (default: the build's plugin/tolvane/tolvane.cdl)\n"
    "  --trace   also print every host call the module made\n"
    "\n"
    "exit status: 0 no findings, 1 findings, 2 usage error\n";

// Both branches yield an empty path when the lookup fails: GetModuleFileNameA then returns length
// 0, and read_symlink reports through ec instead of throwing. default_module() then gives the
// relative path plugin/tolvane/tolvane.cdl, which is resolved against the working directory.
std::filesystem::path executable_path() {
#if defined(_WIN32)
  char buffer[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  return std::filesystem::path(std::string(buffer, n));
#else
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
}

// The module file of the build tree this program belongs to:
// <build>/tools/tolvane-bench -> <build>/plugin/tolvane/tolvane.cdl.
std::string default_module() {
  // The first parent_path() drops the program's name and the second drops "tools", which leaves
  // the build directory.
  std::filesystem::path exe = executable_path();
  return (exe.parent_path().parent_path() / "plugin" / "tolvane" / "tolvane.cdl").string();
}

// An empty module means that no path was given; main fills in the default after parsing, before
// run sees it.
struct Options {
  std::string module;
  bool trace = false;
};

// Returns the exit status so that main can report and leave in one statement. The text goes to
// stderr, which keeps it out of the report on stdout.
int usage_error(const std::string& message) {
  std::cerr << "tolvane-bench: " << message << "\n" << usage_text;
  return exit_usage;
}

// An empty result means the action was stopped before it returned, so the host's stop message is
// shown in place of a number.
std::string result_text(const std::optional<std::int32_t>& result, const host::Host& h) {
  return result ? std::to_string(*result) : "stopped: " + h.stop_message();
}

// The host is declared before the session that refers to it, so the session is destroyed first.
// Tracing starts before the session exists, so that the trace covers the module's calls from the
// beginning.
int run(const Options& options) {
  host::Host h;
  if (options.trace) h.trace().start();
  host::Session session(h, options.module);
  std::string error;
  if (!session.open(&error)) {
    std::cerr << "tolvane-bench: " << error << "\n";
    return exit_usage;
  }

  // The lambdas in the table capture nothing, so they convert to this plain function pointer.
  struct Step {
    const char* name;
    std::optional<std::int32_t> (*action)(host::Session&);
  };
  const Step steps[] = {
      {"load", [](host::Session& s) { return s.load(); }},
      {"message 1", [](host::Session& s) { return s.message(MODULE_MESSAGE_LOAD_RESOURCES); }},
      {"start", [](host::Session& s) { return s.start(); }},
      {"end", [](host::Session& s) { return s.end(); }},
  };
  for (const Step& step : steps) {
    std::optional<std::int32_t> result = step.action(session);
    std::cout << step.name << ": " << result_text(result, h) << "\n";
    // Only a stopped action ends the sequence. A step that returns an error number, say start
    // giving 1, is printed and the next step still runs. The console and findings below are
    // printed in either case.
    if (!result) break;
  }

  std::cout << "console:\n";
  for (const std::string& line : h.console()) std::cout << "  " << line << "\n";
  if (options.trace) {
    std::cout << "trace:\n";
    for (const host::TraceCall& call : h.trace().calls()) std::cout << "  " << call.text() << "\n";
  }
  // The findings alone decide the exit status; the numbers the steps returned are printed but not
  // counted.
  if (h.findings().empty()) {
    std::cout << "no findings\n";
    return exit_clean;
  }
  std::cout << "findings:\n";
  for (const host::Finding& f : h.findings().all()) std::cout << "  " << f.line() << "\n";
  return exit_findings;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage_error("no command");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::cout << usage_text;
    return exit_clean;
  }
  if (args[0] != "run") return usage_error("unknown command '" + args[0] + "'");

  Options options;
  // Arguments are handled from left to right: a later --module replaces an earlier one, and the
  // first unknown option ends the program before anything is loaded.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--module") {
      if (i + 1 == args.size()) return usage_error("--module needs a path");
      // Steps over the path so that it is not read as an option. With "run --module a.cdl
      // --trace", i goes from 1 to 2 here and the loop goes on at 3.
      options.module = args[++i];
    } else if (args[i] == "--trace") {
      options.trace = true;
    } else if (args[i] == "--help") {
      std::cout << usage_text;
      return exit_clean;
    } else {
      return usage_error("unknown option '" + args[i] + "'");
    }
  }
  if (options.module.empty()) options.module = default_module();
  return run(options);
}
