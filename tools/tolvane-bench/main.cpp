// tolvane-bench: runs a module file in the simulated host.
//
//   tolvane-bench run [SCENE] [--module PATH] [--frames A:B] [--trace]
//                     [--json FILE] [--report FILE.html] [--timeout SECONDS]
//   tolvane-bench validate [--module PATH] [--list] [--only PATTERNS]
//                          [--skip PATTERNS] [--json FILE|-] [--junit FILE|-]
//                          [--timeout SECONDS]
//   tolvane-bench describe [--module PATH] [--timeout SECONDS]
//
// Exit status: 0 clean, 1 findings of the host or failed checks, 2 a usage
// error, a bad scene, a module file that cannot be mapped or an output file
// that cannot be written. Errors go to stderr, one line each.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "describe.h"
#include "host/host.h"
#include "isolation.h"
#include "json_output.h"
#include "output_file.h"
#include "progress.h"
#include "report_html.h"
#include "run_record.h"
#include "runner.h"
#include "scene_file.h"
#include "validate.h"
#include "validate_command.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

constexpr int exit_clean = 0;
constexpr int exit_findings = 1;
constexpr int exit_usage = 2;

const char* const program_help =
    "usage: tolvane-bench COMMAND [OPTIONS]   (tolvane-bench COMMAND --help for more)\n"
    "\n"
    "commands:\n"
    "  run       play a scene with the module and print what it did\n"
    "  validate  run the named checks against a module file\n"
    "  describe  print the tag type the module registers\n"
    "\n"
    "exit status: 0 clean, 1 findings or failed checks, 2 usage error, bad scene,\n"
    "a module file that cannot be loaded, or an output file that cannot be written\n";

const char* const run_help =
    "usage: tolvane-bench run [SCENE] [--module PATH] [--frames A:B] [--trace]\n"
    "                         [--json FILE] [--report FILE.html] [--timeout SECONDS]\n"
    "\n"
    "Loads the module (load, message 1, start), plays the scene frame by frame and\n"
    "ends the module. Prints the actions' results, the host console, each change\n"
    "of an object's parent with its frame and the jump of its world placement, the\n"
    "poses captured and put back, a table per frame (object, parent, world position,\n"
    "rotation in degrees) and the host's findings.\n"
    "\n"
    "  SCENE       a scene file (see examples/README.md); default: the built-in\n"
    "              scene, the same as examples/default.json\n"
    "  --module    the module file (default: the build's plugin/tolvane/tolvane.cdl)\n"
    "  --frames    record frames A to B, within the scene's frames (the scene still\n"
    "              plays from its first frame)\n"
    "  --trace     also print every host call the module made\n"
    "  --json      write every frame's parents and world matrices and the events\n"
    "  --report    write an HTML report: trajectories, parents, jumps and poses\n"
    "  --timeout   the module's time limit in seconds (default 60)\n"
    "\n"
    "exit status: 0 no findings, 1 findings, or the module crashed or ran out of\n"
    "time, 2 usage error, bad scene, module or output file\n";

const char* const validate_help =
    "usage: tolvane-bench validate [--module PATH] [--list] [--only PATTERNS]\n"
    "                              [--skip PATTERNS] [--json FILE|-] [--junit FILE|-]\n"
    "                              [--timeout SECONDS]\n"
    "\n"
    "Runs each check in a child process, on a fresh host with a fresh load of the\n"
    "module, and prints one line per check as it ends: PASS name, FAIL name: what\n"
    "was seen, SKIP name: why, CRASH name: the signal or exception and the last host\n"
    "call, TIMEOUT name: the last host call, ASSUMES name: what the module relies on\n"
    "that the host does not promise.\n"
    "\n"
    "  --module    the module file (default: the build's plugin/tolvane/tolvane.cdl)\n"
    "  --list      print each check with what it proves, and run none\n"
    "  --only      run only the checks matching these patterns (comma-separated;\n"
    "              * and ? match any characters; an area name is its checks)\n"
    "  --skip      leave out the checks matching these patterns\n"
    "  --json      also write the results as JSON (- for standard output)\n"
    "  --junit     also write the results as JUnit XML (- for standard output)\n"
    "  --timeout   every check's time limit in seconds (default: the check's own)\n"
    "\n"
    "exit status: 0 no check failed, 1 a check failed, crashed or timed out, 2 usage\n"
    "error, module or output file\n";

const char* const describe_help =
    "usage: tolvane-bench describe [--module PATH]\n"
    "\n"
    "Loads and starts the module and prints each tag type it registers: its name,\n"
    "plug-in id, icon size and the parameters of its description (id, symbol,\n"
    "type, label, unit).\n"
    "\n"
    "  --module    the module file (default: the build's plugin/tolvane/tolvane.cdl)\n"
    "  --timeout   the module's time limit in seconds (default 60)\n"
    "\n"
    "exit status: 0 described, 1 findings, no tag type, or the module crashed or\n"
    "ran out of time, 2 usage error or module\n";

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
  std::filesystem::path exe = executable_path();
  return (exe.parent_path().parent_path() / "plugin" / "tolvane" / "tolvane.cdl").string();
}

int usage_error(const std::string& message, const char* help) {
  std::cerr << "tolvane-bench: " << message << "\n" << help;
  return exit_usage;
}

int error_line(const std::string& message) {
  std::cerr << "tolvane-bench: " << message << "\n";
  return exit_usage;
}

// The command line of one command: options that take a value, flags, and
// at most `positional` plain arguments.
struct Arguments {
  std::map<std::string, std::string> values;
  std::vector<std::string> flags;
  std::vector<std::string> plain;
  bool help = false;

  bool has(std::string_view flag) const {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
  }
  std::optional<std::string> value(const std::string& option) const {
    auto it = values.find(option);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

// Parses args[1...]; an error message, or nothing.
std::optional<std::string> parse_arguments(const std::vector<std::string>& args,
                                           const std::vector<std::string>& with_value,
                                           const std::vector<std::string>& flags,
                                           std::size_t positional, Arguments& out) {
  auto listed = [](const std::vector<std::string>& list, const std::string& a) {
    return std::find(list.begin(), list.end(), a) != list.end();
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      out.help = true;
    } else if (listed(with_value, a)) {
      if (i + 1 == args.size()) return a + " needs a value";
      if (out.values.count(a)) return a + " is given twice";
      out.values[a] = args[++i];
    } else if (listed(flags, a)) {
      out.flags.push_back(a);
    } else if (a.size() > 1 && a[0] == '-') {
      return "unknown option '" + a + "'";
    } else if (out.plain.size() < positional) {
      out.plain.push_back(a);
    } else {
      return "unexpected argument '" + a + "'";
    }
  }
  return std::nullopt;
}

// A command: its help, its options that take a value, its flags, how many
// plain arguments it takes, and what it does.
struct Command {
  const char* help;
  std::vector<std::string> with_value;
  std::vector<std::string> flags;
  std::size_t positional;
  int (*run)(const Arguments&);
};

std::optional<tool::FrameRange> parse_frames(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto whole = [](std::string_view s, std::int32_t& v) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
  };
  tool::FrameRange range;
  if (!whole(std::string_view(text).substr(0, colon), range.first) ||
      !whole(std::string_view(text).substr(colon + 1), range.last) || range.first > range.last) {
    return std::nullopt;
  }
  return range;
}

std::string action_results(const tool::RunResult& result) {
  std::string out;
  for (const tool::ActionResult& a : result.actions) {
    out += (out.empty() ? "" : ", ") + a.name + ": " +
           (a.result ? std::to_string(*a.result) : std::string("stopped"));
  }
  return out;
}

int print_findings(const host::Host& h) {
  if (h.findings().empty()) {
    std::cout << "no findings\n";
    return exit_clean;
  }
  std::cout << "findings:\n";
  for (const host::Finding& f : h.findings().all()) std::cout << "  " << f.line() << "\n";
  return exit_findings;
}

int run_life(const Arguments& a) {
  tool::RunSettings settings;
  settings.keep_trace = a.has("--trace");
  settings.show_progress = true;
  if (auto frames = a.value("--frames")) {
    settings.frames = parse_frames(*frames);
    if (!settings.frames) {
      return usage_error("--frames wants A:B, whole numbers with A <= B", run_help);
    }
  }
  std::string scene_name(tool::default_scene_name);
  std::string scene_text(tool::default_scene_text());
  if (!a.plain.empty()) {
    tool::Result<std::string> text = tool::read_scene_text(a.plain.front());
    if (!text) return error_line(text.error().text());
    scene_name = a.plain.front();
    scene_text = std::move(*text);
  }
  const std::string module = a.value("--module").value_or(default_module());

  host::Host h;
  tool::watch_host(h);
  const tool::RunResult result = tool::run_scene(h, module, scene_text, scene_name, settings);
  switch (result.ending) {
    case tool::RunEnding::no_module:
    case tool::RunEnding::bad_scene:
    case tool::RunEnding::bad_frames:
      return error_line(result.error);
    case tool::RunEnding::refused:
    case tool::RunEnding::stopped:
    case tool::RunEnding::played:
      break;
  }

  const tool::RunRecord& record = result.record;
  std::cout << "module: " << module << "\n";
  std::cout << "scene: " << scene_name << "\n";
  std::cout << "actions: " << action_results(result) << "\n";
  if (result.ending == tool::RunEnding::refused)
    std::cout << "not played: " << result.error << "\n";
  std::cout << "console:\n";
  for (const std::string& line : h.console()) std::cout << "  " << line << "\n";
  const bool played =
      result.ending == tool::RunEnding::played || result.ending == tool::RunEnding::stopped;
  std::string changes, poses;
  for (const tool::RunEvent& e : record.events) {
    if (e.type == tool::RunEventType::parent_changed) {
      changes += "  " + tool::parent_change_line(e) + "\n";
    } else {
      poses += "  " + tool::pose_line(e) + "\n";
    }
  }
  if (played) {
    // Events before the recorded frames are not listed: the headings say
    // which frames they cover.
    const std::string span =
        settings.frames ? " in frames " + tool::frame_range_text(*settings.frames) : "";
    std::cout << "parent changes" << span << ":" << (changes.empty() ? " none\n" : "\n" + changes);
    std::cout << "poses" << span << ":" << (poses.empty() ? " none\n" : "\n" + poses);
    for (const std::string& note : result.notes) std::cout << "note: " << note << "\n";
    if (result.ending == tool::RunEnding::stopped) {
      std::cout << "stopped: " << result.error << "\n";
    }
    if (!record.frames.empty()) std::cout << "frames:\n" << tool::frame_table(record);
  }
  if (settings.keep_trace) {
    std::cout << "trace:\n";
    // One line per host call; the frame markers only structure the record.
    for (const host::TraceCall& call : h.trace().calls()) {
      if (call.kind != host::TraceCall::Kind::frame) std::cout << "  " << call.text() << "\n";
    }
  }
  int status = print_findings(h);
  if (result.ending == tool::RunEnding::refused || result.ending == tool::RunEnding::stopped) {
    status = exit_findings;
  }

  if (played) {
    const std::pair<const char*, std::function<std::string()>> outputs[] = {
        {"--json", [&] { return tool::run_json(record); }},
        {"--report", [&] { return tool::report_html(record); }},
    };
    for (const auto& [option, text] : outputs) {
      if (auto path = a.value(option)) {
        if (auto written = tool::write_file(*path, text()); !written) {
          return error_line(written.error().text());
        }
      }
    }
  }
  return status;
}

// --timeout's value, when given; false when it is not a number of seconds.
bool read_timeout(const Arguments& a, std::optional<double>& seconds) {
  if (auto text = a.value("--timeout")) {
    seconds = tool::parse_seconds(*text);
    return seconds.has_value();
  }
  return true;
}

constexpr double module_life_seconds = 60.0;

// The module's life in a child process, with --timeout's limit.
int protected_command(const Arguments& a, const char* help, int (*body)(const Arguments&)) {
  std::optional<double> timeout;
  if (!read_timeout(a, timeout)) return usage_error("--timeout wants a number of seconds", help);
  return tool::protected_life(timeout.value_or(module_life_seconds), [&] { return body(a); });
}

int validate_command(const Arguments& a) {
  tool::ValidateCommand v;
  v.module = a.value("--module").value_or(default_module());
  v.list = a.has("--list");
  v.only = tool::pattern_list(a.value("--only").value_or(""));
  v.skip = tool::pattern_list(a.value("--skip").value_or(""));
  v.json = a.value("--json");
  v.junit = a.value("--junit");
  if (!read_timeout(a, v.timeout_seconds)) {
    return usage_error("--timeout wants a number of seconds", validate_help);
  }
  return tool::run_validate_command(v);
}

int describe_life(const Arguments& a) {
  const std::string module = a.value("--module").value_or(default_module());
  const host::Result<tool::ModuleDescription> described = tool::describe_module(module);
  if (!described) return error_line(described.error().text());
  const tool::ModuleDescription& d = *described;
  std::cout << "module: " << module << "\n" << tool::description_text(d);
  if (d.tags.empty()) std::cerr << "tolvane-bench: the module registered no tag type\n";
  if (!d.findings.empty()) {
    std::cout << "findings:\n";
    for (const std::string& f : d.findings) std::cout << "  " << f << "\n";
  }
  return d.tags.empty() || !d.findings.empty() ? exit_findings : exit_clean;
}

int run_command(const Arguments& a) { return protected_command(a, run_help, run_life); }
int describe_command(const Arguments& a) {
  return protected_command(a, describe_help, describe_life);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (std::optional<int> status = tool::child_entry(args)) return *status;
  if (args.empty()) return usage_error("no command", program_help);
  const std::string& command = args.front();
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << program_help;
    return exit_clean;
  }
  const std::map<std::string, Command> commands = {
      {"run",
       {run_help,
        {"--module", "--frames", "--json", "--report", "--timeout"},
        {"--trace"},
        1,
        run_command}},
      {"validate",
       {validate_help,
        {"--module", "--json", "--junit", "--only", "--skip", "--timeout"},
        {"--list"},
        0,
        validate_command}},
      {"describe", {describe_help, {"--module", "--timeout"}, {}, 0, describe_command}},
  };
  auto it = commands.find(command);
  if (it == commands.end()) return usage_error("unknown command '" + command + "'", program_help);
  const Command& c = it->second;
  Arguments a;
  if (auto error = parse_arguments(args, c.with_value, c.flags, c.positional, a)) {
    return usage_error(*error, c.help);
  }
  if (a.help) {
    std::cout << c.help;
    return exit_clean;
  }
  return c.run(a);
}
