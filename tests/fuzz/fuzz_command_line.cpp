// The command line's parse on arbitrary arguments: the input is split at
// NUL bytes into arguments for a program with the bench's kinds of options
// (commands, values, flags, a positional, --opt=value forms, help), then
// validate's patterns are split and matched against every check's name,
// and --timeout's seconds are read.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "commands/command_line.h"
#include "validate/validate.h"
#include "validate/validate_command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  CLI::App app("", "tolvane-bench");
  app.formatter(std::make_shared<tool::HelpFormatter>(
      std::map<std::string, std::string>{{"run", "play"}, {"validate", "check"}}));
  app.set_help_flag("-h,--help", "print this help");
  app.require_subcommand(0, 1);
  std::optional<std::string> scene, module, json, only, skip, timeout;
  bool trace = false, list = false;
  CLI::App* run = app.add_subcommand("run", "play");
  run->add_option("SCENE", scene, "a scene");
  run->add_option("--module", module, "the module")->type_name("PATH");
  run->add_option("--json", json, "the record")->type_name("FILE");
  run->add_flag("--trace", trace, "every call");
  CLI::App* validate = app.add_subcommand("validate", "check");
  validate->add_flag("--list", list, "the checks");
  validate->add_option("--only", only, "patterns")->type_name("PATTERNS");
  validate->add_option("--skip", skip, "patterns")->type_name("PATTERNS");
  validate->add_option("--timeout", timeout, "seconds")->type_name("SECONDS");
  std::ostringstream out, err;
  if (tool::parse_command_line(app, args, out, err)) return 0;
  static const std::vector<std::string> names = tool::check_names();
  for (const std::optional<std::string>* patterns : {&only, &skip}) {
    if (!*patterns) continue;
    for (const std::string& p : tool::pattern_list(**patterns)) {
      for (const std::string& name : names) (void)tool::check_matches(p, name);
      (void)tool::check_matches(p, p);
    }
  }
  if (timeout) (void)tool::parse_seconds(*timeout);
  return 0;
}
