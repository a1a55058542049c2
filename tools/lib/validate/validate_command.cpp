/*
 * Carries out one validation request from its options to an exit status, and turns option text
 * into patterns, seconds and counts. run_validate_command resolves the patterns first, then either
 * lists the selection or opens the outputs, runs the checks and prints lines as results arrive
 * through a callback. The callback, the heading and the question whether to go on share one
 * stream, chosen once the outputs are known. The JSON and JUnit texts are made from the finished
 * Validation and committed together as the last step before the status.
 */
#include "validate/validate_command.h"

#include <cstdlib>
#include <iostream>
#include <utility>

#include "commands/child_process.h"
#include "commands/isolation.h"
#include "host/call_gate.h"
#include "host/paths.h"
#include "output/output_file.h"
#include "output/safe_text.h"
#include "validate/validate.h"

namespace tool {

// The end of the text counts as a last comma, and empty pieces are dropped: "a,,b" gives a and b,
// an empty value an empty list. After the last piece `from` is size + 1, which ends the loop.
std::vector<std::string> pattern_list(const std::string& value) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from <= value.size()) {
    const std::size_t comma = std::min(value.find(',', from), value.size());
    if (comma > from) out.push_back(value.substr(from, comma - from));
    from = comma + 1;
  }
  return out;
}

// strtod stops at the first character it cannot use, so "5s" is refused by the end test while
// "1e3" is 1000. NaN fails `v > 0.0` and infinity the upper bound, so neither becomes a limit.
std::optional<double> parse_seconds(const std::string& text) {
  if (text.empty() || text.size() > 32) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // A day at most: a limit is there to end a hang, not to wait for one.
  if (end != text.c_str() + text.size() || !(v > 0.0) || v > 86400.0) return std::nullopt;
  return v;
}

// Ten digits at most keep `v` below 10^10, so the sum cannot wrap, and the range is tested before
// the value is narrowed. A sign or a space is refused; "007" is 7.
std::optional<unsigned> parse_count(const std::string& text, unsigned low, unsigned high) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v < low || v > high) return std::nullopt;
  return static_cast<unsigned>(v);
}

int run_validate_command(const ValidateCommand& command) {
  constexpr int exit_clean = 0, exit_findings = 1, exit_error = 2;
  ValidateOptions options;
  options.only = command.only;
  options.skip = command.skip;
  options.timeout_seconds = command.timeout_seconds;
  options.jobs = command.jobs;
  options.fail_fast = command.fail_fast;
  const host::Result<std::vector<CheckInfo>> selection = select_checks(options);
  if (!selection) {
    std::cerr << "tolvane-bench: " << selection.error().text() << "\n";
    return exit_error;
  }
  if (command.list) {
    // Name, group (the interface's or the tag profile's) and what it proves.
    std::size_t width = 0, group_width = 0;
    for (const CheckInfo& c : *selection) {
      width = std::max(width, c.name.size());
      group_width = std::max(group_width, c.group.size());
    }
    for (const CheckInfo& c : *selection) {
      std::cout << c.name << std::string(width + 2 - c.name.size(), ' ') << c.group
                << std::string(group_width + 2 - c.group.size(), ' ') << c.description << "\n";
    }
    return exit_clean;
  }
  if (command.in_process && selection->size() != 1) {
    std::cerr << "tolvane-bench: --in-process runs one check, and the patterns choose "
              << selection->size() << " (--only NAME chooses one; validate --list names them)\n";
    return exit_error;
  }
  // Every output is opened before the first check runs.
  const bool writes = command.json || command.junit;
  auto refused = [&](const std::string& message) {
    std::cerr << "tolvane-bench: " << printable(message) << (writes ? " (wrote nothing)" : "")
              << "\n";
    return exit_error;
  };
  Outputs outputs;
  for (const auto& [option, path] :
       {std::pair{"--json", command.json}, std::pair{"--junit", command.junit}}) {
    if (auto added = outputs.add(option, path, module_inputs(command.module)); !added) {
      return refused(added.error().text());
    }
  }
  // Lines go where the machine-readable output does not.
  std::ostream& lines = outputs.uses_standard_output() ? std::cerr : std::cout;
  if (!command.in_process) options.isolating_program = host::path_text(executable_path());
  // The heading waits for the first result, so a module that cannot be mapped gives its error line
  // without one. When no result came, it is printed before the summary.
  bool first = true;
  auto heading = [&] {
    lines << "module: " << printable(command.module) << "\n"
          << "calls into the module in the Windows thread default: "
          << host::fpu_environment_text(host::windows_thread_default) << "\n";
  };
  // A stream that failed while its reader is still there does not end the run.
  options.go_on = [&lines] { return lines.good() || !output_reader_gone(); };
  const Validation v = validate_module(command.module, options, [&](const CheckResult& c) {
    if (first) heading();
    first = false;
    lines << printable(check_line(c)) << "\n";
    for (const std::string& printed : output_lines(c)) lines << printable(printed) << "\n";
    if (is_failure(c.status)) {
      lines << "  reproduce: " << printable(reproduce_command(c.name, command.module, options))
            << "\n";
    }
    // Flushed per check, so that a failed write shows in the stream's state before go_on is asked.
    lines.flush();
  });
  // The reader of the lines gone (Windows, where no SIGPIPE ends the
  // program): the checks still running were ended; the outputs are not
  // written, and the program ends as a closed pipe ends it (main).
  if (!lines && output_reader_gone()) return exit_findings;
  if (v.error) return refused(*v.error);
  if (v.bench_failure) {
    std::cerr << "tolvane-bench: " << printable(*v.bench_failure) << "\n";
    return exit_error;
  }
  if (first) heading();
  lines << validation_summary(v) << "\n";
  lines.flush();
  const std::pair<const char*, std::string (*)(const Validation&)> texts[] = {
      {"--json", validation_json}, {"--junit", validation_junit}};
  for (const auto& [option, text] : texts) {
    if (!outputs.has(option)) continue;
    if (auto written = outputs.write(option, text(v)); !written) {
      return refused(written.error().text());
    }
  }
  // Both texts are written before this one commit. Its error line leaves out "(wrote nothing)",
  // which `refused` adds for the earlier steps.
  if (auto committed = outputs.commit(); !committed) {
    std::cerr << "tolvane-bench: " << printable(committed.error().text()) << "\n";
    return exit_error;
  }
  return v.failed() ? exit_findings : exit_clean;
}

}  // namespace tool
