/*
 * Runs a fixed list of checks against a module and turns the outcomes into console lines, a
 * summary or JSON. The areas' tables are joined into one list, and lookup by name, listing, single
 * runs and full validation all walk it, so they agree on names and order. A check body reports by
 * throwing: run() turns what it catches into a CheckResult, and a body that returns normally has
 * passed. Full validation opens the module first and runs no check if that fails.
 */
#include "validate.h"

#include <algorithm>
#include <array>
#include <exception>
#include <nlohmann/json.hpp>

#include "checks/check.h"
#include "host/module.h"

namespace tool {
namespace {

using checks::Check;

// Every area's table, in the order the checks run.
const std::vector<Check>& all_checks() {
  // Built on the first call and not changed afterwards, so the pointers find_check() returns into
  // it stay valid between calls.
  static const std::vector<Check> list = [] {
    std::vector<Check> out;
    for (std::span<const Check> area : {checks::lifecycle_checks(), checks::registration_checks(),
                                        checks::end_checks(), checks::scene_checks()}) {
      out.insert(out.end(), area.begin(), area.end());
    }
    return out;
  }();
  return list;
}

// The match is exact, and the first entry wins if two areas share a name.
const Check* find_check(std::string_view name) {
  for (const Check& c : all_checks()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// One check on a fresh host: its body's first failure or skip is its result.
CheckResult run(const Check& c, const std::string& module_path) {
  CheckResult result{std::string(c.name), std::string(c.description), CheckStatus::passed, {}};
  try {
    // Built inside the try, so a std::exception from setting up the probe also becomes a failed
    // result. Unwinding destroys the probe before a handler runs.
    checks::Probe probe(module_path);
    c.body(probe);
  } catch (const checks::Failure& f) {
    result.status = CheckStatus::failed;
    result.detail = f.detail;
  } catch (const checks::Skip& s) {
    result.status = CheckStatus::skipped;
    result.detail = s.reason;
  } catch (const std::exception& e) {
    // The bench refused a step of the check (an object outside the
    // document, a button the description lacks): the module led it there.
    result.status = CheckStatus::failed;
    result.detail = std::string("the host refused a step: ") + e.what();
  }
  return result;
}

}  // namespace

std::string_view check_status_name(CheckStatus status) {
  switch (status) {
    case CheckStatus::passed:
      return "pass";
    case CheckStatus::failed:
      return "fail";
    case CheckStatus::skipped:
      return "skip";
  }
  return "?";
}

bool Validation::failed() const {
  // A module that could not be opened counts as failed although it has no results. Skips do not
  // count: 3 passed and 2 skipped is not a failure.
  return error || std::any_of(checks.begin(), checks.end(),
                              [](const CheckResult& c) { return c.status == CheckStatus::failed; });
}

// The pointer refers into checks, so it lasts only until that vector changes or goes away.
const CheckResult* Validation::find(std::string_view name) const {
  for (const CheckResult& c : checks) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::vector<std::string> check_names() {
  std::vector<std::string> names;
  for (const Check& c : all_checks()) names.emplace_back(c.name);
  return names;
}

std::vector<CheckInfo> check_list() {
  std::vector<CheckInfo> list;
  for (const Check& c : all_checks()) {
    list.push_back({std::string(c.name), std::string(c.description)});
  }
  return list;
}

std::optional<CheckResult> run_check(std::string_view name, const std::string& module_path) {
  const Check* c = find_check(name);
  // Only an unknown name gives nullopt. The module is not opened up front here, so trouble with
  // the file shows up in the check's own result.
  if (!c) return std::nullopt;
  return run(*c, module_path);
}

Validation validate_module(const std::string& module_path) {
  Validation v;
  v.module = module_path;
  std::string error;
  // Only tests that the file opens; each check gets the path and loads the module itself. On
  // failure checks stays empty.
  if (!host::ModuleFile::open(module_path, &error)) {
    v.error = error;
    return v;
  }
  for (const Check& c : all_checks()) v.checks.push_back(run(c, module_path));
  return v;
}

std::string check_line(const CheckResult& check) {
  switch (check.status) {
    case CheckStatus::passed:
      return "PASS " + check.name;
    case CheckStatus::failed:
      return "FAIL " + check.name + ": " + check.detail;
    case CheckStatus::skipped:
      return "SKIP " + check.name + ": " + check.detail;
  }
  return check.name;
}

namespace {
int count(const Validation& v, CheckStatus status) {
  return static_cast<int>(std::count_if(v.checks.begin(), v.checks.end(),
                                        [&](const CheckResult& c) { return c.status == status; }));
}
}  // namespace

std::string validation_summary(const Validation& v) {
  return std::to_string(v.checks.size()) +
         " checks: " + std::to_string(count(v, CheckStatus::passed)) + " passed, " +
         std::to_string(count(v, CheckStatus::failed)) + " failed, " +
         std::to_string(count(v, CheckStatus::skipped)) + " skipped";
}

std::string validation_json(const Validation& v) {
  nlohmann::ordered_json out;
  out["format"] = "tolvane-bench-validate";
  out["version"] = 1;
  out["module"] = v.module;
  // Set explicitly so that a run without checks prints an empty array instead of leaving the key
  // out.
  out["checks"] = nlohmann::ordered_json::array();
  for (const CheckResult& c : v.checks) {
    out["checks"].push_back(
        {{"name", c.name}, {"result", check_status_name(c.status)}, {"detail", c.detail}});
  }
  out["passed"] = count(v, CheckStatus::passed);
  out["failed"] = count(v, CheckStatus::failed);
  out["skipped"] = count(v, CheckStatus::skipped);
  // Details quote module text: bytes that are not UTF-8 become U+FFFD.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace tool
