// `validate`: a named list of checks against a module file, grouped by area
// ("lifecycle.order", "scene.dead_objects", ...). Each check runs on a fresh
// Host with a fresh load of the module, so a check that stops (a trap) or
// leaves the module in a bad state touches no other. A check passes, fails
// with what it saw, or is skipped with the reason (a step it needs did not
// happen: the module registered no tag type, the run stopped before).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

enum class CheckStatus { passed, failed, skipped };

std::string_view check_status_name(CheckStatus status);  // "pass", "fail", "skip"

struct CheckResult {
  std::string name;
  std::string description;  // one line: what the check proves
  CheckStatus status = CheckStatus::passed;
  std::string detail;  // what was seen (failed), why (skipped); empty when passed
};

struct Validation {
  std::string module;
  std::optional<std::string> error;  // the module file cannot be mapped
  std::vector<CheckResult> checks;   // in the order they ran

  bool failed() const;
  const CheckResult* find(std::string_view name) const;
};

// The names of the checks, in the order they run.
std::vector<std::string> check_names();

struct CheckInfo {
  std::string name;
  std::string description;
};
// Every check with what it proves, in the order they run.
std::vector<CheckInfo> check_list();

// The named check alone, on a fresh host; nothing when no check has the name.
std::optional<CheckResult> run_check(std::string_view name, const std::string& module_path);

Validation validate_module(const std::string& module_path);

// "PASS name", "FAIL name: what was seen", "SKIP name: why".
std::string check_line(const CheckResult& check);
// "15 checks: 14 passed, 1 failed, 0 skipped".
std::string validation_summary(const Validation& validation);
// {"format": "tolvane-bench-validate", "version": 1, "module": PATH,
//  "checks": [{"name", "result": "pass"|"fail"|"skip", "detail"}, ...],
//  "passed": N, "failed": N, "skipped": N}
std::string validation_json(const Validation& validation);

}  // namespace tool
