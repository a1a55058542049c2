#include "validate/validate.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "commands/child_process.h"
#include "commands/isolation.h"
#include "host/module.h"
#include "host/paths.h"
#include "output/report_html.h"
#include "output/safe_text.h"
#include "profile/tolvane.h"
#include "run/run_record.h"
#include "validate/checks/check.h"

namespace tool {
namespace {

using checks::Check;

struct GroupedCheck {
  Check check;
  std::string_view group;  // the interface's, or the tag profile's
};

// Every area's table with its group, in the order the checks run.
const std::vector<GroupedCheck>& all_checks() {
  static const std::vector<GroupedCheck> list = [] {
    const std::string_view any = profile::interface_group;
    const std::pair<std::span<const Check>, std::string_view> areas[] = {
        {checks::lifecycle_checks(), any},
        {profile::lifecycle_checks(), profile::group},
        {checks::registration_checks(), any},
        {profile::registration_checks(), profile::group},
        {checks::end_checks(), any},
        {profile::scene_checks(), profile::group},
        {profile::tag_checks(), profile::group},
        {checks::strict_checks(), any},
        {checks::fault_checks(), any},
        {checks::machine_checks(), any},
        {checks::fpu_checks(), any},
        {checks::process_checks(), any}};
    std::vector<GroupedCheck> out;
    for (const auto& [area, group] : areas) {
      for (const Check& c : area) out.push_back({c, group});
    }
    return out;
  }();
  return list;
}

// One check on a fresh host: its body's first failure, skip or assumption
// is its result. A check of the tag profile counts only the profile's tag
// type.
CheckResult run(const GroupedCheck& g, const std::string& module_path) {
  const Check& c = g.check;
  CheckResult result{std::string(c.name),
                     std::string(c.description),
                     std::string(g.group),
                     CheckStatus::passed,
                     {},
                     {},
                     0.0,
                     {},
                     0};
  const auto start = std::chrono::steady_clock::now();
  checks::Probe probe(module_path);
  if (g.group == profile::group) probe.require_tag(profile::plugin_id, profile::missing_reason());
  try {
    c.body(probe);
  } catch (const checks::Failure& f) {
    result.status = CheckStatus::failed;
    result.findings = f.findings;
  } catch (const checks::Skip& s) {
    result.status = CheckStatus::skipped;
    result.detail = s.reason;
  } catch (const checks::Assumption& a) {
    result.status = CheckStatus::assumes;
    result.detail = a.words;
  } catch (const std::invalid_argument& e) {
    // The bench refused a step of the check (an object outside the
    // document, a button the description lacks): the module led it there.
    // An exception of the module's own never gets here: it ends the
    // process at the guard it leaves.
    result.status = CheckStatus::failed;
    result.findings = {std::string("the host refused a step: ") + e.what()};
  }
  // A check that did not get what it needed says which loads of the
  // module's icon, resources or descriptions failed, and why.
  const std::vector<std::string> failed_loads = probe.h().failed_loads().lines();
  if (!failed_loads.empty() && result.status == CheckStatus::failed) {
    result.findings.push_back("failed loads: " + checks::joined(failed_loads));
  } else if (!failed_loads.empty() && result.status == CheckStatus::skipped) {
    result.detail += " (failed loads: " + checks::joined(failed_loads) + ")";
  }
  if (result.status == CheckStatus::failed) result.detail = checks::joined(result.findings);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

// Matches in one pass with one point to come back to: on a mismatch after
// a `*`, that star takes one more character and the rest of the pattern
// starts again there. Time grows with pattern times text, never faster, and
// no recursion, so any number of stars is safe.
bool glob(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

int count(const Validation& v, CheckStatus status) {
  return static_cast<int>(std::count_if(v.checks.begin(), v.checks.end(),
                                        [&](const CheckResult& c) { return c.status == status; }));
}

constexpr CheckStatus all_statuses[] = {
    CheckStatus::passed,    CheckStatus::failed,  CheckStatus::skipped, CheckStatus::crashed,
    CheckStatus::timed_out, CheckStatus::assumes, CheckStatus::memory};

// After one check ran out of its time, the checks still running or still to
// run get a quarter of their limit, from 2 s (a child's start alone can take
// a second under Wine) to 5 s: a module that loops in one place mostly loops
// there in every check, and each such check would otherwise wait its whole
// limit.
double cut_timeout_seconds(double limit) {
  return std::min(limit, std::clamp(limit / 4, 2.0, 5.0));
}

// The checks of `chosen` in child processes, `jobs` at once; `each` sees
// the results in the order of `chosen`, each as soon as it and all before
// it have ended.
void run_isolated(const std::string& module_path, const ValidateOptions& options,
                  const std::vector<CheckInfo>& chosen,
                  const std::function<void(const CheckResult&)>& each, Validation& v) {
  const std::size_t n = chosen.size();
  unsigned jobs = options.jobs ? options.jobs : std::thread::hardware_concurrency();
  jobs = static_cast<unsigned>(std::clamp<std::size_t>(jobs, 1, std::max<std::size_t>(n, 1)));
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::optional<CheckResult>> results(n);
  std::vector<char> done(n, 0);
  const std::unique_ptr<std::atomic<bool>[]> abandon(new std::atomic<bool>[n]);
  for (std::size_t i = 0; i < n; ++i) abandon[i] = false;
  std::atomic<double> cap{std::numeric_limits<double>::infinity()};
  std::string cap_reason;
  bool capped = false;
  std::size_t first_failure = n;
  std::size_t bench_failed_at = n;
  std::string bench_failure;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next++) < n;) {
      {
        const std::lock_guard<std::mutex> lock(m);
        if (first_failure < i) {
          done[i] = 1;
          changed.notify_all();
          continue;
        }
      }
      const CheckInfo& c = chosen[i];
      ChildRun run;
      run.timeout_seconds = options.timeout_seconds.value_or(c.timeout_seconds);
      run.cap = &cap;
      run.abandon = &abandon[i];
      IsolatedCheck got =
          isolated_check(options.isolating_program, c, module_path, run, &cap_reason);
      const std::lock_guard<std::mutex> lock(m);
      if (got.how != ChildEnd::How::abandoned) {
        if (got.how == ChildEnd::How::timed_out && !capped) {
          // The reason is written before the cap, which is what the other
          // waits read: they read the reason only once they have seen it.
          capped = true;
          cap_reason = "after " + c.name + " timed out";
          cap = cut_timeout_seconds(run.timeout_seconds);
        }
        // The bench's own failure ends the validation there, as the first
        // failure does with fail_fast.
        const bool bench_failed = !got.bench_failure.empty();
        if ((bench_failed || (options.fail_fast && is_failure(got.result.status))) &&
            i < first_failure) {
          first_failure = i;
          for (std::size_t j = i + 1; j < n; ++j) abandon[j] = true;
        }
        if (bench_failed && i < bench_failed_at) {
          bench_failed_at = i;
          bench_failure = std::move(got.bench_failure);
        }
        results[i] = std::move(got.result);
      }
      done[i] = 1;
      changed.notify_all();
    }
  };
  std::vector<std::thread> workers;
  for (unsigned k = 0; k < jobs; ++k) workers.emplace_back(work);
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<CheckResult> r;
    {
      std::unique_lock<std::mutex> lock(m);
      changed.wait(lock, [&] { return done[i] != 0; });
      if (i == bench_failed_at) {
        // Nothing after the bench's failure is printed: its one line says
        // why the validation ends.
        v.bench_failure = bench_failure;
        v.not_run = 0;
        break;
      }
      if (i <= first_failure) r = std::move(results[i]);
    }
    if (!r) {
      ++v.not_run;
      continue;
    }
    if (each) {
      const std::lock_guard<std::mutex> printing(channel_making());
      each(*r);
    }
    v.checks.push_back(std::move(*r));
    if (options.go_on && !options.go_on()) {
      const std::lock_guard<std::mutex> lock(m);
      first_failure = std::min(first_failure, i);
      for (std::size_t j = i + 1; j < n; ++j) abandon[j] = true;
      break;
    }
  }
  for (std::thread& t : workers) t.join();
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
    case CheckStatus::crashed:
      return "crash";
    case CheckStatus::timed_out:
      return "timeout";
    case CheckStatus::assumes:
      return "assumes";
    case CheckStatus::memory:
      return "memory";
  }
  return "?";
}

std::optional<CheckStatus> check_status_from_name(std::string_view name) {
  for (CheckStatus s : all_statuses) {
    if (check_status_name(s) == name) return s;
  }
  return std::nullopt;
}

bool is_failure(CheckStatus status) {
  return status == CheckStatus::failed || status == CheckStatus::crashed ||
         status == CheckStatus::timed_out || status == CheckStatus::memory;
}

bool Validation::failed() const {
  return error || std::any_of(checks.begin(), checks.end(),
                              [](const CheckResult& c) { return is_failure(c.status); });
}

const CheckResult* Validation::find(std::string_view name) const {
  for (const CheckResult& c : checks) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::vector<CheckInfo> check_list() {
  std::vector<CheckInfo> list;
  for (const auto& [c, group] : all_checks()) {
    list.push_back(
        {std::string(c.name), std::string(c.description), std::string(group), c.timeout_seconds});
  }
  return list;
}

std::vector<std::string> check_names() {
  std::vector<std::string> names;
  for (const GroupedCheck& g : all_checks()) names.emplace_back(g.check.name);
  return names;
}

bool check_matches(std::string_view pattern, std::string_view name) {
  if (pattern.find_first_of("*?") != std::string_view::npos) return glob(pattern, name);
  return name == pattern ||
         (name.size() > pattern.size() && name.substr(0, pattern.size()) == pattern &&
          name[pattern.size()] == '.');
}

host::Result<std::vector<CheckInfo>> select_checks(const ValidateOptions& options) {
  const std::vector<CheckInfo> list = check_list();
  for (const std::vector<std::string>* patterns : {&options.only, &options.skip}) {
    for (const std::string& p : *patterns) {
      if (std::none_of(list.begin(), list.end(),
                       [&](const CheckInfo& c) { return check_matches(p, c.name); })) {
        return host::Error{{}, 0, "no check matches '" + p + "' (validate --list names them)"};
      }
    }
  }
  auto any = [](const std::vector<std::string>& patterns, const std::string& name) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return check_matches(p, name); });
  };
  std::vector<CheckInfo> chosen;
  for (const CheckInfo& c : list) {
    if (!options.only.empty() && !any(options.only, c.name)) continue;
    if (any(options.skip, c.name)) continue;
    chosen.push_back(c);
  }
  if (chosen.empty()) return host::Error{{}, 0, "the patterns leave no check to run"};
  return chosen;
}

std::optional<CheckResult> run_check(std::string_view name, const std::string& module_path) {
  for (const GroupedCheck& g : all_checks()) {
    if (g.check.name == name) return run(g, module_path);
  }
  return std::nullopt;
}

Validation validate_module(const std::string& named_path, const ValidateOptions& options,
                           const std::function<void(const CheckResult&)>& each) {
  Validation v;
  v.module = named_path;
  // Resolved once, before any check: a module that changes the current
  // folder must not move the file the later checks load.
  const std::string module_path = host::absolute_path(named_path);
  const host::Result<std::vector<CheckInfo>> selection = select_checks(options);
  if (!selection) {
    v.error = selection.error().text();
    return v;
  }
  const bool isolated = !options.isolating_program.empty();
  // Mapping alone can run the module's code: in a child, when isolated. Its
  // errors name the file as the user did.
  if (isolated) {
    const double limit = options.timeout_seconds.value_or(checks::default_timeout_seconds);
    const host::Result<void> opened = isolated_open(options.isolating_program, named_path, limit);
    if (!opened) {
      v.error = opened.error().text();
      return v;
    }
  } else if (const auto mapped = host::ModuleFile::open(named_path); !mapped) {
    v.error = mapped.error().text();
    return v;
  }
  if (isolated) {
    run_isolated(module_path, options, *selection, each, v);
    return v;
  }
  for (const CheckInfo& c : *selection) {
    if (options.fail_fast && v.failed()) {
      ++v.not_run;
      continue;
    }
    CheckResult r = *run_check(c.name, module_path);
    if (each) each(r);
    v.checks.push_back(std::move(r));
    if (options.go_on && !options.go_on()) break;
  }
  return v;
}

std::string check_line(const CheckResult& check) {
  std::string status(check_status_name(check.status));
  std::transform(status.begin(), status.end(), status.begin(),
                 [](char c) { return static_cast<char>(c - 'a' + 'A'); });
  if (check.status == CheckStatus::passed) return status + " " + check.name;
  return status + " " + check.name + ": " + check.detail;
}

std::string validation_summary(const Validation& v) {
  std::string out = std::to_string(v.checks.size()) +
                    " checks: " + std::to_string(count(v, CheckStatus::passed)) + " passed, " +
                    std::to_string(count(v, CheckStatus::failed)) + " failed, " +
                    std::to_string(count(v, CheckStatus::skipped)) + " skipped";
  const std::pair<CheckStatus, const char*> others[] = {
      {CheckStatus::crashed, "crashed"},
      {CheckStatus::timed_out, "timed out"},
      {CheckStatus::memory, "over the memory limit"},
      {CheckStatus::assumes, "assumes"}};
  for (const auto& [status, words] : others) {
    if (int n = count(v, status)) out += ", " + std::to_string(n) + " " + words;
  }
  if (v.not_run) out += "; " + std::to_string(v.not_run) + " not run after the first failure";
  return out;
}

std::string shell_word(const std::string& word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("/._-+:=,@\\").find(c) != std::string_view::npos;
  });
  if (plain) return word;
#if defined(_WIN32)
  return "\"" + word + "\"";
#else
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
#endif
}

std::string reproduce_command(const std::string& check, const std::string& module_path,
                              const ValidateOptions& options) {
  std::string out =
      "tolvane-bench validate --only " + shell_word(check) + " --module " + shell_word(module_path);
  if (options.timeout_seconds) out += " --timeout " + number_text(*options.timeout_seconds);
  if (child_memory_mb() != default_child_memory_mb) {
    out += " --memory " + std::to_string(child_memory_mb());
  }
  return out;
}

std::vector<std::string> output_lines(const CheckResult& check, std::size_t lines) {
  return output_lines(check.output, check.output_bytes, lines);
}

std::vector<std::string> output_lines(const std::string& output, std::size_t bytes,
                                      std::size_t lines) {
  std::vector<std::string> out;
  std::size_t from = 0, shown = 0;
  while (from < output.size() && out.size() < lines) {
    std::size_t to = output.find('\n', from);
    if (to == std::string::npos) to = output.size();
    std::string line = output.substr(from, to - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    constexpr std::size_t width = 200;
    if (line.size() > width) line = line.substr(0, width) + "...";
    out.push_back("  | " + line);
    from = std::min(to + 1, output.size());
    shown = from;
  }
  if (shown < bytes) {
    out.push_back("  | (" + std::to_string(bytes - shown) + " more bytes of " +
                  std::to_string(bytes) + " not shown)");
  }
  return out;
}

std::string validation_json(const Validation& v) {
  nlohmann::ordered_json out;
  out["format"] = "tolvane-bench-validate";
  out["version"] = 1;
  out["module"] = v.module;
  out["checks"] = nlohmann::ordered_json::array();
  for (const CheckResult& c : v.checks) {
    out["checks"].push_back({{"name", c.name},
                             {"group", c.group},
                             {"description", c.description},
                             {"result", check_status_name(c.status)},
                             {"detail", c.detail},
                             {"findings", c.findings},
                             {"seconds", c.seconds},
                             {"output", c.output},
                             {"output_bytes", c.output_bytes}});
  }
  out["passed"] = count(v, CheckStatus::passed);
  out["failed"] = count(v, CheckStatus::failed);
  out["skipped"] = count(v, CheckStatus::skipped);
  out["crashed"] = count(v, CheckStatus::crashed);
  out["timed_out"] = count(v, CheckStatus::timed_out);
  out["assumes"] = count(v, CheckStatus::assumes);
  out["memory"] = count(v, CheckStatus::memory);
  // Details quote module text: bytes that are not UTF-8 become U+FFFD.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

namespace {
// Text for XML 1.0: valid UTF-8, escaped as in the report, and no control
// characters, which XML 1.0 does not allow.
std::string xml_text(std::string_view text) {
  std::string out = html_escape(valid_utf8(text));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') c = ' ';
  }
  return out;
}

std::string seconds_attribute(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}
}  // namespace

std::string validation_junit(const Validation& v) {
  double total = 0.0;
  for (const CheckResult& c : v.checks) total += c.seconds;
  const int errors = count(v, CheckStatus::crashed) + count(v, CheckStatus::timed_out) +
                     count(v, CheckStatus::memory);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<testsuites>\n";
  out += "  <testsuite name=\"tolvane-bench validate\" tests=\"" + std::to_string(v.checks.size()) +
         "\" failures=\"" + std::to_string(count(v, CheckStatus::failed)) + "\" errors=\"" +
         std::to_string(errors) + "\" skipped=\"" + std::to_string(count(v, CheckStatus::skipped)) +
         "\" time=\"" + seconds_attribute(total) + "\">\n";
  out += "    <properties><property name=\"module\" value=\"" + xml_text(v.module) +
         "\"/></properties>\n";
  for (const CheckResult& c : v.checks) {
    const std::size_t dot = c.name.find('.');
    const std::string area = dot == std::string::npos ? c.name : c.name.substr(0, dot);
    out += "    <testcase classname=\"" + xml_text(area) + "\" name=\"" + xml_text(c.name) +
           "\" time=\"" + seconds_attribute(c.seconds) + "\"";
    const std::string detail = xml_text(c.detail);
    switch (c.status) {
      case CheckStatus::passed:
        out += "/>\n";
        continue;
      // The text also in the body: some readers (GitLab) show only that.
      case CheckStatus::failed:
        out += ">\n      <failure message=\"" + detail + "\">" + detail + "</failure>\n";
        break;
      case CheckStatus::crashed:
      case CheckStatus::timed_out:
      case CheckStatus::memory:
        out += ">\n      <error type=\"" + std::string(check_status_name(c.status)) +
               "\" message=\"" + detail + "\">" + detail + "</error>\n";
        break;
      case CheckStatus::skipped:
        out += ">\n      <skipped message=\"" + detail + "\"/>\n";
        break;
      case CheckStatus::assumes:
        out += ">\n      <system-out>ASSUMES: " + detail + "</system-out>\n";
        break;
    }
    out += "    </testcase>\n";
  }
  out += "  </testsuite>\n</testsuites>\n";
  return out;
}

}  // namespace tool
