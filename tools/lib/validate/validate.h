// `validate`: a named list of checks against a module file, grouped by area
// ("lifecycle.order", "scene.dead_objects", ...). Each check runs on a fresh
// Host with a fresh load of the module; in tolvane-bench each also runs in a
// child process of its own, so a module that crashes, hangs or ends the
// process takes only that check with it. A check passes, fails with what it
// saw, is skipped with the reason (a step it needs did not happen: the
// module registered no tag type, the run stopped before), crashed or ran out
// of time; or it shows what the module assumes of the host where the
// boundary promises nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/result.h"

namespace tool {

enum class CheckStatus { passed, failed, skipped, crashed, timed_out, assumes, memory };

// "pass", "fail", "skip", "crash", "timeout", "assumes", "memory".
std::string_view check_status_name(CheckStatus status);
std::optional<CheckStatus> check_status_from_name(std::string_view name);
// The statuses that fail a validation: fail, crash, timeout, memory.
bool is_failure(CheckStatus status);

struct CheckResult {
  std::string name;
  std::string description;  // one line: what the check proves
  std::string group;        // "interface", or the tag profile's: "tolvane"
  CheckStatus status = CheckStatus::passed;
  std::string detail;                 // what was seen or why; empty when passed
  std::vector<std::string> findings;  // the lines of what was seen, one each
  double seconds = 0.0;               // how long the check took
  // What the check's child printed on its standard output and error (the
  // first bytes of it), and how many bytes it printed in all.
  std::string output;
  std::size_t output_bytes = 0;
};

struct Validation {
  std::string module;
  std::optional<std::string> error;  // the module file cannot be mapped
  std::vector<CheckResult> checks;   // in the order of the check list
  std::size_t not_run = 0;           // chosen but left out after the first failure (fail_fast)
  // The bench itself failed in a check's child (it ran out of memory, a
  // sanitizer report in its own code): the line to print, without the
  // program's name. The checks after it did not run.
  std::optional<std::string> bench_failure;

  bool failed() const;
  const CheckResult* find(std::string_view name) const;
};

struct CheckInfo {
  std::string name;
  std::string description;
  // "interface": any module of the interface must pass it; "tolvane": a check
  // of the tag profile, which applies to a module that registers its tag
  // type and is skipped on any other.
  std::string group;
  double timeout_seconds = 0.0;  // the check's own time limit
};
// Every check with what it proves, in the order they run.
std::vector<CheckInfo> check_list();
// The names of the checks, in the order they run.
std::vector<std::string> check_names();

// True when `name` matches `pattern`: `*` stands for any run of characters,
// `?` for one; a pattern without them is a whole name or an area
// ("lifecycle" is every "lifecycle.*").
bool check_matches(std::string_view pattern, std::string_view name);

struct ValidateOptions {
  std::vector<std::string> only;  // run only checks that match one of these
  std::vector<std::string> skip;  // and none of these
  // Every check's time limit; none: each check's own.
  std::optional<double> timeout_seconds;
  // The tolvane-bench program to run each check in, as a child process;
  // empty: every check runs in this process (no time limit, and a crash is
  // this process's).
  std::string isolating_program;
  // Isolated checks run at once at most; 0: one per processor.
  unsigned jobs = 0;
  // Stop at the first failure, in the order of the list: later checks do
  // not run (or are ended), earlier ones still do.
  bool fail_fast = false;
  // Asked after each result is seen: false ends the validation there, the
  // checks still running ended (the reader of the lines went away).
  std::function<bool()> go_on;
};

// The checks the options choose, in order; an error when a pattern matches
// no check.
host::Result<std::vector<CheckInfo>> select_checks(const ValidateOptions& options);

// Runs the chosen checks; `each` sees every result as its check ends.
Validation validate_module(const std::string& module_path, const ValidateOptions& options = {},
                           const std::function<void(const CheckResult&)>& each = {});

// The named check alone, in this process, on a fresh host; nothing when no
// check has the name.
std::optional<CheckResult> run_check(std::string_view name, const std::string& module_path);

// "PASS name", "FAIL name: what was seen", "SKIP name: why",
// "MEMORY name: the module went past the 1024 MB limit; last host call ...",
// "CRASH name: how; last host call ...", "TIMEOUT name: ...",
// "ASSUMES name: what the module relies on".
std::string check_line(const CheckResult& check);
// "15 checks: 14 passed, 1 failed, 0 skipped" and the other statuses seen.
// With checks left out by fail_fast: "...; 12 not run after the first failure".
std::string validation_summary(const Validation& validation);
// A word of a command line as this platform's shell reads it back: as it
// is when plain, else quoted.
std::string shell_word(const std::string& word);
// The command that runs the check alone again: "tolvane-bench validate
// --only NAME --module PATH", with the time limit and memory limit when
// they are not the defaults.
std::string reproduce_command(const std::string& check, const std::string& module_path,
                              const ValidateOptions& options);
// The lines of what a check's child printed, for beside its line: "  | ..."
// each, at most `lines` of them, and a last line saying what was left out.
std::vector<std::string> output_lines(const CheckResult& check, std::size_t lines = 10);
// The same of any output: its first bytes and the count of all.
std::vector<std::string> output_lines(const std::string& output, std::size_t bytes,
                                      std::size_t lines = 10);
// {"format": "tolvane-bench-validate", "version": 1, "module": PATH,
//  "checks": [{"name", "group", "description", "result": "pass"|"fail"|"skip"|
//              "crash"|"timeout"|"assumes", "detail", "findings": [...],
//              "seconds"}, ...],
//  "passed": N, "failed": N, "skipped": N, "crashed": N, "timed_out": N,
//  "assumes": N, "memory": N}
std::string validation_json(const Validation& validation);
// JUnit XML: one testsuite, a testcase per check; fail is a <failure>,
// crash and timeout an <error>, skip <skipped>; assumes passes with its
// words in <system-out>.
std::string validation_junit(const Validation& validation);

}  // namespace tool
