// The bench's command line on CLI11: one parse that turns every problem into
// one line "PROGRAM: what is wrong" and a usage exit status, and help texts
// in the bench's own layout, generated from the declared options.
//
// A command declares its options on its CLI11 subcommand; its description
// is the paragraph under the usage line, its footer the exit status. An
// option's type name is the word the usage line shows for its value
// ("--module PATH").
#pragma once

#include <CLI/CLI.hpp>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/nearest_name.h"

namespace tool {

inline constexpr int exit_usage = 2;

// Help texts: "usage: PROGRAM COMMAND [...]", the description, the options
// with their help, the footer.
class HelpFormatter : public CLI::Formatter {
 public:
  // `summaries`: the one line each command shows in the program's help
  // (by default its description).
  explicit HelpFormatter(std::map<std::string, std::string> summaries = {})
      : summaries_(std::move(summaries)) {}
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override;

 private:
  std::map<std::string, std::string> summaries_;
};

// Parses `args` (without the program's name) into `app`. Returns nothing when
// the chosen command should run; otherwise the exit status, after writing
// help or the version to `out`, or one error line to `err`.
std::optional<int> parse_command_line(CLI::App& app, const std::vector<std::string>& args,
                                      std::ostream& out, std::ostream& err);

}  // namespace tool
