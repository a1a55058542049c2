// The `validate` command of tolvane-bench, apart from how its options are
// parsed: the command line hands over what it read.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tool {

struct ValidateCommand {
  std::string module;
  bool list = false;                 // print the checks and what they prove, run none
  std::vector<std::string> only;     // patterns
  std::vector<std::string> skip;     // patterns
  std::optional<std::string> json;   // a file, or "-" for standard output
  std::optional<std::string> junit;  // a file, or "-"
  std::optional<double> timeout_seconds;
  unsigned jobs = 0;  // checks at once; 0: one per processor
  bool fail_fast = false;
  // The one chosen check in this process, for a debugger: no child, no
  // time or memory limit.
  bool in_process = false;
};

// Runs it: prints a line per check as it ends and the summary (on stderr
// when the JSON or JUnit goes to standard output), writes the files, and
// gives the exit status: 0 no check failed, 1 a check failed, crashed or
// timed out, 2 a pattern that matches no check, a module file that cannot
// be mapped, an output file that cannot be written.
int run_validate_command(const ValidateCommand& command);

// "--only a,b": the patterns of one option's value.
std::vector<std::string> pattern_list(const std::string& value);
// A time limit in seconds: a positive number; nothing when it is not one.
std::optional<double> parse_seconds(const std::string& text);
// A whole number from `low` to `high` in decimal; nothing when it is not one.
std::optional<unsigned> parse_count(const std::string& text, unsigned low, unsigned high);

}  // namespace tool
