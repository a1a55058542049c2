// tolvane-bench: runs a module file in the simulated host.
//
//   tolvane-bench run [SCENE] [--module PATH] [--frames A:B] [--trace]
//                     [--json FILE] [--report FILE.html]
//   tolvane-bench validate [--module PATH] [--json FILE]
//   tolvane-bench describe [--module PATH]
//   tolvane-bench soak [--module PATH] [--seed N] [--steps N] [--objects N]
//                      [--tags N] [--depth N] [--json FILE] [--progress FILE]
//                      [--timeout SECONDS] [--memory MB] [-j N]
//
// Exit status: 0 clean, 1 findings of the host or failed checks, 2 a usage
// error, a bad scene, a module file that cannot be mapped or an output file
// that cannot be written. Errors go to stderr, one line each.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/child_process.h"
#include "commands/command_line.h"
#include "commands/commands.h"
#include "commands/isolation.h"
#include "commands/win32_bench.h"
#include "host/held_files.h"
#include "host/paths.h"
#include "output/output_file.h"
#include "output/safe_text.h"
#include "scene/scene_file.h"
#include "validate/validate_command.h"

namespace {

using tool::exit_usage;

// The module file of the build tree this program belongs to:
// <build>/tools/tolvane-bench -> <build>/plugin/tolvane/tolvane.cdl.
std::string default_module() {
  std::filesystem::path exe = tool::executable_path();
  return host::path_text(exe.parent_path().parent_path() / "plugin" / "tolvane" / "tolvane.cdl");
}

// The values stay as the text that was typed. They are checked when the command runs, so an error
// line can repeat what was given, and an unset optional tells "not given" from an empty value.
struct RunOptions {
  std::optional<std::string> scene;
  std::optional<std::string> module;
  std::optional<std::string> win32_bench;
  std::optional<std::string> frames;
  bool trace = false;
  std::optional<std::string> json;
  std::optional<std::string> report;
  std::optional<std::string> timeout;
  std::optional<std::string> memory;
};

// This is the command line's own struct, apart from tool::ValidateOptions: validate_command turns
// it into a tool::ValidateCommand, and run_validate_command fills the library's options from that.
struct ValidateOptions {
  std::optional<std::string> module;
  std::optional<std::string> win32_bench;
  bool list = false;
  std::optional<std::string> only;
  std::optional<std::string> skip;
  std::optional<std::string> json;
  std::optional<std::string> junit;
  std::optional<std::string> timeout;
  std::optional<std::string> jobs;
  bool fail_fast = false;
  std::optional<std::string> memory;
  bool in_process = false;
};

// windows_module and protected_command are templates that read `module`, `win32_bench`, `timeout`
// and `memory` by name, so a struct handed to them has to keep those names.
struct DescribeOptions {
  std::optional<std::string> module;
  std::optional<std::string> win32_bench;
  std::optional<std::string> timeout;
  std::optional<std::string> memory;
};

// The numbers are text here as well; soak_command holds their ranges and reads them before the
// walk starts.
struct SoakOptions {
  std::optional<std::string> module;
  std::optional<std::string> win32_bench;
  std::optional<std::string> seed;
  std::optional<std::string> steps;
  std::optional<std::string> objects;
  std::optional<std::string> tags;
  std::optional<std::string> depth;
  std::optional<std::string> json;
  std::optional<std::string> progress;
  std::optional<std::string> timeout;
  std::optional<std::string> memory;
  std::optional<std::string> jobs;
};

// A refused value as it was given, cut short when long.
std::string echoed(const std::string& text) {
  constexpr std::size_t most = 64;
  return text.size() > most ? text.substr(0, most) + "..." : text;
}

using tool::error_line;

// The program's arguments, for a command handed to the win32 bench.
std::vector<std::string> given_arguments;

// A Windows module given to this (Linux) bench: the command's exit status
// from the win32 bench, or nothing.
template <typename Options>
std::optional<int> windows_module(const Options& a) {
  // Without --module the default is the module of this program's own build, so there is nothing to
  // hand over. A child also gets nothing here and goes on with the command itself.
  if (!a.module || tool::is_child()) return std::nullopt;
  return tool::hand_windows_module(*a.module, a.win32_bench, given_arguments);
}

// Splits at the first colon and wants a whole number on both sides: "10:20" is frames 10 to 20,
// "7:7" one frame. "5", "20:10" and "1:2:3" give nothing, the last because "2:3" is not a number
// to its end.
std::optional<tool::FrameRange> parse_frames(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  // from_chars skips no spaces and takes no plus sign, and a value past 32 bits comes back as an
  // error. Comparing `ptr` with the end refuses trailing characters, as in "10x".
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

// The body that protected_command hands to protected_life. It turns the typed options into a
// RunCommand, so a bad --frames is reported from in here and not before protected_life is called.
int run_life(const RunOptions& a) {
  tool::RunCommand c;
  c.module = a.module.value_or(default_module());
  c.scene = a.scene;
  if (a.frames) {
    // An empty `c.frames` is also what a run without --frames has, so a refused range must end the
    // command here; otherwise the request would be dropped without a word.
    c.frames = parse_frames(*a.frames);
    if (!c.frames) {
      return error_line("--frames wants A:B, whole numbers with A <= B, not " + echoed(*a.frames));
    }
  }
  c.trace = a.trace;
  c.json = a.json;
  c.report = a.report;
  return tool::run_run_command(c);
}

// What --timeout takes, and what it says of a value it refuses.
std::string timeout_refused(const std::string& text) {
  // The text goes into the message as it is; the callers shorten it with `echoed` first. The
  // limits named here are those of tool::parse_seconds and have to change with them.
  return "--timeout wants a number of seconds above 0 and at most 86400, not " + text;
}

// --timeout's value, when given; false when it is not a number of seconds.
bool read_timeout(const std::optional<std::string>& text, std::optional<double>& seconds) {
  // An option that was not given leaves `seconds` as it was and counts as success, so the caller
  // puts in its own default. The return value is what tells this from a refused text.
  if (text) {
    seconds = tool::parse_seconds(*text);
    return seconds.has_value();
  }
  return true;
}

// The limit of run and describe when --timeout is not given; their help texts name the same 60.
// soak_command passes it on too, beside the limit of a round.
constexpr double module_life_seconds = 60.0;

// --memory's value, when given, as every child's limit; false when it is
// not a number of MB.
bool read_memory(const std::optional<std::string>& text) {
  // The limit is stored for the whole process and not returned, so this must be called before a
  // child is started. Without the option nothing is stored and the default stays in force.
  if (!text) return true;
  // 4095 MB: the most a 32-bit process can map.
  const std::optional<unsigned> mb = tool::parse_count(*text, 1, 4095);
  if (mb) tool::set_child_memory_mb(*mb);
  return mb.has_value();
}
// Names the same range that read_memory passes to parse_count; a change of one needs the other.
constexpr const char* memory_error = "--memory wants a number of MB, 1 to 4095";

// The module's life in a child process, with --timeout's limit.
template <typename Options>
int protected_command(const Options& a, int (*body)(const Options&),
                      const std::optional<std::string>& input = std::nullopt) {
  // Both limits are read before protected_life is called, so a bad value ends in one error line
  // and the module is not touched. --timeout 5 gives a limit of 5 seconds, no --timeout gives 60.
  std::optional<double> timeout;
  if (!read_timeout(a.timeout, timeout)) return error_line(timeout_refused(echoed(*a.timeout)));
  if (!read_memory(a.memory)) return error_line(memory_error);
  return tool::protected_life(
      timeout.value_or(module_life_seconds), [&] { return body(a); }, input);
}

int validate_command(const ValidateOptions& a) {
  // --list ends before the module's path is used, so it is answered by this program even when
  // --module names a Windows module.
  if (!a.list) {
    if (std::optional<int> handed = windows_module(a)) return *handed;
  }
  tool::ValidateCommand v;
  v.module = a.module.value_or(default_module());
  v.list = a.list;
  // An option that was not given becomes an empty text and so an empty list, the same as no
  // patterns at all.
  v.only = tool::pattern_list(a.only.value_or(""));
  v.skip = tool::pattern_list(a.skip.value_or(""));
  v.json = a.json;
  v.junit = a.junit;
  // No default is put in here: an unset limit lets a check keep its own, while a given one
  // replaces it for the whole list.
  if (!read_timeout(a.timeout, v.timeout_seconds))
    return error_line(timeout_refused(echoed(*a.timeout)));
  if (!read_memory(a.memory)) return error_line(memory_error);
  // "-j 0" is refused although 0 is what the field uses for one per processor; leaving the option
  // out is the way to ask for that.
  if (a.jobs) {
    const std::optional<unsigned> jobs = tool::parse_count(*a.jobs, 1, 256);
    if (!jobs)
      return error_line("-j wants a number of checks at once, 1 to 256, not " + echoed(*a.jobs));
    v.jobs = *jobs;
  }
  v.fail_fast = a.fail_fast;
  v.in_process = a.in_process;
  return tool::run_validate_command(v);
}

int describe_life(const DescribeOptions& a) {
  return tool::run_describe_command(a.module.value_or(default_module()));
}

int run_command(const RunOptions& a) {
  // This comes before the scene is looked at. The win32 bench gets the same arguments and opens
  // the scene itself, and a pipe already read here would have nothing left for it.
  if (std::optional<int> handed = windows_module(a)) return *handed;
  // A scene that is not a regular file (a FIFO, a pipe, a terminal) can be
  // read once only, and may keep a reader waiting: the parent reads it,
  // with its own limit, before the module's child starts, and hands the
  // text over.
  std::error_code ec;
  // The order matters: `a.scene` is tested before it is dereferenced. With an error_code the file
  // queries return false instead of throwing, so a path that is missing or cannot be examined
  // takes the ordinary way, without text read beforehand.
  if (!a.scene || tool::is_child() || std::filesystem::is_regular_file(*a.scene, ec) ||
      !std::filesystem::exists(*a.scene, ec)) {
    return protected_command(a, run_life);
  }
  const tool::Result<std::string> text = tool::read_scene_text(*a.scene);
  if (!text) return tool::refused(text.error().text(), a.json || a.report);
  return protected_command(a, run_life, *text);
}
int describe_command(const DescribeOptions& a) {
  if (std::optional<int> handed = windows_module(a)) return *handed;
  return protected_command(a, describe_life);
}

// A whole number of an option within [low, high], or nothing.
template <typename T>
std::optional<T> whole_option(const std::string& text, T low, T high) {
  // from_chars reports a value that does not fit T, and for an unsigned T it refuses a minus sign,
  // so nothing wraps before the range test. "12" is taken; "12x", "1e3" and an empty text are not.
  T v{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty())
    return std::nullopt;
  if (v < low || v > high) return std::nullopt;
  return v;
}

// Turns the texts into numbers before anything runs: the walk's own settings go into SoakSettings,
// and the limits, child count and progress file into IsolatedSoak. The first bad value ends the
// command with its error line.
int soak_command(const SoakOptions& a) {
  if (std::optional<int> handed = windows_module(a)) return *handed;
  tool::SoakSettings settings;
  settings.module = a.module.value_or(default_module());
  settings.show_progress = true;
  // One row of the table below. `text` refers to the caller's options and `out` points at a
  // setting or local of this function, so a row must not outlive the call.
  struct Bound {
    const char* option;
    const std::optional<std::string>& text;
    std::int64_t low, high;
    std::int64_t* out;
  };
  // The fields are widened so that one table of 64-bit targets serves them together with the
  // steps. They start from the defaults, which an option not given leaves alone, and the bounds of
  // at most 1000 make the way back to int lossless.
  std::int64_t objects = settings.objects, tags = settings.tags, depth = settings.depth;
  const Bound bounds[] = {
      {"--steps", a.steps, 1, 1000000000, &settings.steps},
      {"--objects", a.objects, 1, 1000, &objects},
      {"--tags", a.tags, 0, 1000, &tags},
      {"--depth", a.depth, 1, 64, &depth},
  };
  // The message is built from the row: --depth 65 gives "--depth wants a whole number from 1 to
  // 64, not 65". A new numeric option needs a row here and its declaration in declare_soak.
  for (const Bound& b : bounds) {
    if (const auto& text = b.text) {
      auto v = whole_option<std::int64_t>(*text, b.low, b.high);
      if (!v) {
        return error_line(std::string(b.option) + " wants a whole number from " +
                          std::to_string(b.low) + " to " + std::to_string(b.high) + ", not " +
                          echoed(*text));
      }
      *b.out = *v;
    }
  }
  // The seed stays out of the table because its range goes to 2^64-1, past what the table's signed
  // 64-bit bounds can hold. A larger number is refused by from_chars and not by the range test.
  if (const auto& text = a.seed) {
    auto v = whole_option<std::uint64_t>(*text, 0, UINT64_MAX);
    if (!v) return error_line("--seed wants a whole number from 0 to 2^64-1, not " + echoed(*text));
    settings.seed = *v;
  }
  settings.objects = int(objects);
  settings.tags = int(tags);
  settings.depth = int(depth);
  tool::IsolatedSoak isolated;
  std::optional<double> timeout;
  if (!read_timeout(a.timeout, timeout)) return error_line(timeout_refused(echoed(*a.timeout)));
  // Here --timeout limits a round, not the whole walk; without it IsolatedSoak keeps its own
  // default.
  if (timeout) isolated.round_seconds = *timeout;
  if (!read_memory(a.memory)) return error_line(memory_error);
  if (a.jobs) {
    const std::optional<unsigned> jobs = tool::parse_count(*a.jobs, 1, 256);
    if (!jobs)
      return error_line("-j wants a number of children at once, 1 to 256, not " + echoed(*a.jobs));
    isolated.jobs = *jobs;
  }
  // progress_asked keeps apart a file the user named and the default one. An empty path is refused
  // here, since it would name no file.
  if (a.progress) {
    if (a.progress->empty()) return error_line("--progress names an empty path");
    isolated.progress_file = *a.progress;
    isolated.progress_asked = true;
  }
#if defined(_WIN32)
  // A child's start takes a tenth of a second or more under Wine.
  isolated.span_seconds = 2.0;
#endif
  return tool::run_soak_command(settings, a.json, module_life_seconds, isolated);
}

// --- the commands and their options ------------------------------------------
//
// Each command declares its options in one function, on its own CLI11
// subcommand, and returns what runs it after the parse. A new option goes
// into that function and into the options struct the command reads.

using Runner = std::function<int()>;

// CLI11 keeps references to these two fields and fills them during the parse, so they must live
// until then. An option missing from the command line leaves its optional unset.
void module_option(CLI::App& c, std::optional<std::string>& module,
                   std::optional<std::string>& win32_bench) {
  c.add_option("--module", module,
               "the module file (default: the build's plugin/tolvane/tolvane.cdl)")
      ->type_name("PATH");
  c.add_option("--windows-bench", win32_bench,
               "Linux, for a Windows module: the win32 build's tolvane-bench.exe,\n"
               "run under Wine (default: TOLVANE_WINDOWS_BENCH, beside this program,\n"
               "or the win32 build beside this one)")
      ->type_name("PATH");
}

// The help text comes from the caller because the limit covers different things: the module's
// life, one check or one round of a soak.
void timeout_option(CLI::App& c, std::optional<std::string>& timeout, const char* help) {
  c.add_option("--timeout", timeout, help)->type_name("SECONDS");
}

void memory_option(CLI::App& c, std::optional<std::string>& memory) {
  c.add_option("--memory", memory,
               "the module's memory limit in MB, in its child process (default 1024);\n"
               "going past it in a call into the module is a MEMORY line, in the\n"
               "bench's own code (a big scene's record) the bench's line, exit status 2")
      ->type_name("MB");
}

Runner declare_run(CLI::App& c) {
  // The options struct is shared with the returned runner. The registered options refer to its
  // fields after this function has returned, so a local struct would be gone by the time of the
  // parse; the runner's copy of the pointer keeps it alive.
  auto o = std::make_shared<RunOptions>();
  c.add_option("SCENE", o->scene,
               "a scene file (see examples/README.md); default: the built-in\n"
               "scene, the same as examples/default.json");
  module_option(c, o->module, o->win32_bench);
  c.add_option("--frames", o->frames,
               "record frames A to B, within the scene's frames (the scene still\n"
               "plays from its first frame)")
      ->type_name("A:B");
  c.add_flag("--trace", o->trace, "also print every host call the module made");
  c.add_option("--json", o->json, "write every frame's parents and world matrices and the events")
      ->type_name("FILE");
  c.add_option("--report", o->report,
               "write an HTML report: trajectories, parents, jumps and poses")
      ->type_name("FILE.html");
  timeout_option(c, o->timeout, "the module's time limit in seconds (default 60)");
  memory_option(c, o->memory);
  return [o] { return run_command(*o); };
}

// The patterns are stored as one text and split later by pattern_list. Rules that need more than
// one option, such as --in-process with exactly one chosen check, are tested in
// run_validate_command after the patterns are resolved.
Runner declare_validate(CLI::App& c) {
  auto o = std::make_shared<ValidateOptions>();
  module_option(c, o->module, o->win32_bench);
  c.add_flag("--list", o->list, "print each check with what it proves, and run none");
  c.add_option("--only", o->only,
               "run only the checks matching these patterns (comma-separated;\n"
               "* and ? match any characters; an area name is its checks)")
      ->type_name("PATTERNS");
  c.add_option("--skip", o->skip, "leave out the checks matching these patterns")
      ->type_name("PATTERNS");
  c.add_option("--json", o->json, "also write the results as JSON (- for standard output)")
      ->type_name("FILE|-");
  c.add_option("--junit", o->junit, "also write the results as JUnit XML (- for standard output)")
      ->type_name("FILE|-");
  timeout_option(c, o->timeout,
                 "every check's time limit in seconds (default: the check's own;\n"
                 "once one has timed out, the others get a quarter, 2 to 5 s)");
  memory_option(c, o->memory);
  c.add_option("-j,--jobs", o->jobs, "run N checks at once (default: one per processor)")
      ->type_name("N");
  c.add_flag("--fail-fast", o->fail_fast,
             "stop at the first check that fails, crashes or times out, in the\n"
             "order of the list");
  c.add_flag("--in-process", o->in_process,
             "run the one check --only chooses in this process, with no child\n"
             "and no time limit: for a debugger (a crash is this process's)");
  return [o] { return validate_command(*o); };
}

// Declares just the four options that windows_module and protected_command read; the description
// goes to the terminal, so there is no output file to name.
Runner declare_describe(CLI::App& c) {
  auto o = std::make_shared<DescribeOptions>();
  module_option(c, o->module, o->win32_bench);
  timeout_option(c, o->timeout, "the module's time limit in seconds (default 60)");
  memory_option(c, o->memory);
  return [o] { return describe_command(*o); };
}

// The ranges in these help texts repeat the bounds in soak_command, and the defaults repeat those
// of the settings structs. Nothing ties them together, so a change has to be made in both places.
Runner declare_soak(CLI::App& c) {
  auto o = std::make_shared<SoakOptions>();
  module_option(c, o->module, o->win32_bench);
  c.add_option("--seed", o->seed, "the walk's seed, 0 to 2^64-1 (default 1)")->type_name("N");
  c.add_option("--steps", o->steps, "steps in all, 1 to 10^9 (default 100000)")->type_name("N");
  c.add_option("--objects", o->objects, "objects of each round's scene, 1 to 1000 (default 12)")
      ->type_name("N");
  c.add_option("--tags", o->tags, "tags of each round's scene, 0 to 1000 (default 6)")
      ->type_name("N");
  c.add_option("--depth", o->depth,
               "the most levels of hierarchy a round builds or a drag makes,\n"
               "1 to 64 (default 4)")
      ->type_name("N");
  c.add_option("--json", o->json, "write the settings and counters (and the failure) as JSON")
      ->type_name("FILE");
  c.add_option("--progress", o->progress,
               "write the seed, the steps of the rounds done so far and the next\n"
               "round here as the rounds end (default: soak-seedS.progress in the\n"
               "current folder, removed at the end unless the walk found a failure)")
      ->type_name("FILE");
  timeout_option(c, o->timeout, "a round's time limit in seconds (default 30)");
  memory_option(c, o->memory);
  c.add_option("-j,--jobs", o->jobs,
               "play rounds in N children at once, each with the memory limit\n"
               "(N times it in all); the output is the same for every N (default:\n"
               "one per processor)")
      ->type_name("N");
  return [o] { return soak_command(*o); };
}

// One row per command. bench_main takes the subcommands, the summaries and the names that "help"
// knows from this table, so a new command needs a row and its declare function and no change
// there. The texts are held as bare pointers and must last as long as the program.
struct Command {
  const char* name;
  const char* summary;      // one line in the program's help
  const char* description;  // the paragraph under the command's usage line
  const char* exit_status;
  Runner (*declare)(CLI::App&);
};

const Command commands[] = {
    {"run", "play a scene with the module and print what it did",
     "Loads the module (load, message 1, start), plays the scene frame by frame and\n"
     "ends the module. Prints the actions' results, the host console, each change\n"
     "of an object's parent with its frame and the jump of its world placement, the\n"
     "poses captured and put back, a table per frame (object, parent, world position,\n"
     "rotation in degrees) and the host's findings.",
     "exit status: 0 no findings, 1 findings, or the module crashed or ran out of\n"
     "time, 2 usage error, bad scene, module or output file",
     declare_run},
    {"validate", "run the named checks against a module file",
     "Runs each check in a child process, on a fresh host with a fresh load of the\n"
     "module, and prints one line per check as it ends: PASS name, FAIL name: what\n"
     "was seen, SKIP name: why, CRASH name: the signal or exception and the last host\n"
     "call, TIMEOUT name: the last host call, MEMORY name: past the memory limit,\n"
     "ASSUMES name: what the module relies on that the host does not promise. The\n"
     "checks run in parallel; the lines keep the list's order. A failure's line is\n"
     "followed by the command that runs its check alone.",
     "exit status: 0 no check failed, 1 a check failed, crashed or timed out, 2 usage\n"
     "error, module or output file",
     declare_validate},
    {"describe", "print the tag type the module registers",
     "Loads and starts the module and prints each tag type it registers: its name,\n"
     "plug-in id, icon size and the parameters of its description (id, symbol,\n"
     "type, label, unit).",
     "exit status: 0 described, 1 findings, no tag type, or the module crashed or\n"
     "ran out of time, 2 usage error or module",
     declare_describe},
    {"soak", "a seeded walk of random edits with the module, checked at every step",
     tool::soak_description().c_str(),
     "exit status: 0 no findings, 1 a finding, a crash, a time-out, the memory limit\n"
     "or output past its bound (shrunk and written), 2 usage error, module or output\n"
     "file",
     declare_soak},
};

// Child start-up is answered first, then the parser is built from `commands`, "help" is rewritten
// into --help, the line is parsed and the chosen runner called. The options are bound while the
// parser is built, so a runner must not be called before the parse.
int bench_main(int argc, char** argv) {
  tool::keep_standard_streams_open();
  std::vector<std::string> args = tool::program_arguments(argc, argv);
  // A status from here ends the process before any option is parsed.
  if (std::optional<int> status = tool::child_entry(args)) return *status;
  // windows_module hands these on from inside the runners, so they have to be stored before one is
  // called.
  given_arguments = args;
  CLI::App app("", "tolvane-bench");
  std::map<std::string, std::string> summaries;
  for (const Command& c : commands) summaries[c.name] = c.summary;
  app.formatter(std::make_shared<tool::HelpFormatter>(summaries));
  app.set_help_flag("-h,--help", "print this help");
  app.set_version_flag("--version", std::string("tolvane-bench ") + TOLVANE_VERSION,
                       "print the program's version");
  app.footer(
      "exit status: 0 clean, 1 findings or failed checks, 2 usage error, bad scene,\n"
      "a module file that cannot be loaded, or an output file that cannot be written");
  // Naming no command is let through by this rule and naming two is not. That is why the search
  // for the parsed command below can stop at its first hit.
  app.require_subcommand(0, 1);
  // The App pointers belong to `app`, which lives to the end of this function and so past the last
  // use of the list.
  std::vector<std::pair<CLI::App*, Runner>> runners;
  for (const Command& c : commands) {
    CLI::App* sub = app.add_subcommand(c.name, c.summary);
    sub->set_help_flag("-h,--help", "print this help");
    runners.emplace_back(sub, c.declare(*sub));
    sub->description(c.description);
    sub->footer(c.exit_status);
  }
  // "help" is the program's --help, "help COMMAND" the command's.
  if (!args.empty() && args[0] == "help") {
    std::vector<std::string> names;
    for (const Command& c : commands) names.emplace_back(c.name);
    if (args.size() > 2) return error_line("help takes one command");
    // The name is checked before the rewriting so that a mistyped one gets its own message, with
    // the nearest command when there is one.
    if (args.size() == 2 && std::find(names.begin(), names.end(), args[1]) == names.end()) {
      const std::string nearest = tool::nearest_name(args[1], names);
      return error_line("unknown command '" + args[1] + "'" +
                        (nearest.empty() ? "" : " (did you mean " + nearest + "?)"));
    }
    args = args.size() == 2 ? std::vector<std::string>{args[1], "--help"}
                            : std::vector<std::string>{"--help"};
  }
  // A value ends the program with that status; nothing lets the chosen command run.
  if (auto status = tool::parse_command_line(app, args, std::cout, std::cerr)) {
    return *status;
  }
  for (const auto& [sub, run] : runners) {
    if (sub->parsed()) return run();
  }
  // Reached when the parse went through but no command was named.
  return exit_usage;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int status = bench_main(argc, argv);
    // Where a write to a pipe without a reader failed quietly (Windows),
    // the program ends as the closed pipe would have ended it.
    std::cout.flush();
    // Both conditions are needed: a stream that failed for another reason, with its reader still
    // there, leaves the command's status as it is. The flush before it brings out a failure still
    // waiting in the buffer.
    if ((!std::cout || !std::cerr) && tool::output_reader_gone()) host::end_by_closed_pipe();
    return status;
  } catch (const std::bad_alloc&) {
    // Every output is committed last, so none was written.
    tool::bench_out_of_memory();
    // The bench running out of memory itself shares the status of a usage error, so it is not
    // taken for a finding about the module.
    return exit_usage;
  }
}
