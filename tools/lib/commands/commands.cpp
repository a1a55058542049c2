#include "commands/commands.h"

#include <chrono>
#include <functional>
#include <iostream>
#include <utility>
#include <vector>

#include "commands/child_process.h"
#include "commands/command_line.h"
#include "commands/isolation.h"
#include "describe/describe.h"
#include "host/host.h"
#include "output/json_output.h"
#include "output/output_file.h"
#include "output/report_html.h"
#include "output/safe_text.h"

namespace tool {

int error_line(const std::string& message) {
  std::cerr << "tolvane-bench: " << printable(message) << "\n";
  return exit_usage;
}

int refused(const std::string& message, bool asked_for_outputs) {
  return error_line(asked_for_outputs ? message + " (wrote nothing)" : message);
}

namespace {

constexpr int exit_clean = 0;
constexpr int exit_findings = 1;

std::string action_results(const std::vector<ActionRecord>& actions) {
  std::string out;
  for (const ActionRecord& a : actions) {
    out += (out.empty() ? "" : ", ") + a.name + ": " +
           (a.result ? std::to_string(*a.result) : std::string("stopped"));
  }
  return out;
}

// The lines under a heading, each indented and printable.
std::string indented(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += "  " + printable(line) + "\n";
  return out;
}

// The findings, or "no findings".
std::string findings_text(const std::vector<std::string>& findings) {
  if (findings.empty()) return "no findings\n";
  return "findings:\n" + indented(findings);
}

// The loads that gave the module nothing, with their reasons; nothing when
// every load succeeded.
std::string failed_loads_text(const std::vector<std::string>& lines) {
  if (lines.empty()) return "";
  return "failed loads:\n" + indented(lines);
}

}  // namespace

std::string run_text(const RunRecord& record) {
  const RunLog& log = record.log;
  std::string out = "module: " + printable(log.module) + "\n";
  out += "scene: " + printable(record.scene) + "\n";
  out += "actions: " + action_results(log.actions) + "\n";
  if (log.outcome == RunOutcome::refused) out += "not played: " + printable(log.error) + "\n";
  out += failed_loads_text(log.failed_loads);
  out += "console:\n" + indented(log.console);
  std::string changes, poses, others;
  for (const RunEvent& e : record.events) {
    switch (e.type) {
      case RunEventType::parent_changed:
        changes += "  " + printable(parent_change_line(e)) + "\n";
        break;
      case RunEventType::pose_applied:
      case RunEventType::pose_captured:
        poses += "  " + printable(pose_line(e)) + "\n";
        break;
      default:
        others += "  " + printable(scene_event_line(e)) + "\n";
    }
  }
  if (log.outcome != RunOutcome::refused) {
    // Events before the recorded frames are not listed: the headings say
    // which frames they cover.
    const std::string span =
        log.recorded ? " in frames " + frame_range_text({log.recorded->first, log.recorded->second})
                     : "";
    out += "parent changes" + span + ":" + (changes.empty() ? " none\n" : "\n" + changes);
    out += "poses" + span + ":" + (poses.empty() ? " none\n" : "\n" + poses);
    out += "scene events" + span + ":" + (others.empty() ? " none\n" : "\n" + others);
    for (const std::string& note : log.notes) out += "note: " + printable(note) + "\n";
    if (log.outcome == RunOutcome::stopped) out += "stopped: " + printable(log.error) + "\n";
    if (!record.frames.empty()) out += "frames:\n" + printable_lines(frame_table(record));
  }
  // One line per host call.
  if (log.traced) out += "trace:\n" + indented(log.trace);
  return out + findings_text(log.findings);
}

int run_run_command(const RunCommand& c) {
  const bool writes = c.json || c.report;
  if (c.scene && c.scene->empty()) return refused("the scene names an empty path", writes);
  std::vector<std::string> inputs = module_inputs(c.module);
  if (c.scene) inputs.push_back(*c.scene);
  Outputs outputs;
  for (const auto& [option, path] :
       {std::pair{"--json", c.json}, std::pair{"--report", c.report}}) {
    if (auto added = outputs.add(option, path, inputs); !added) {
      return refused(added.error().text(), writes);
    }
  }
  // With an output on standard output the text goes to standard error.
  std::ostream& out = outputs.uses_standard_output() ? std::cerr : std::cout;

  std::string scene_name(default_scene_name);
  std::string scene_text(default_scene_text());
  if (c.scene) {
    std::optional<std::string> handed = handed_input();
    Result<std::string> text =
        handed ? Result<std::string>(std::move(*handed)) : read_scene_text(*c.scene);
    if (!text) return refused(text.error().text(), writes);
    scene_name = *c.scene;
    scene_text = std::move(*text);
  }

  RunSettings settings;
  settings.frames = c.frames;
  settings.keep_trace = c.trace;
  settings.show_progress = true;
  host::Host h;
  watch_host(h);
  const RunResult result = run_scene(h, c.module, scene_text, scene_name, settings);
  switch (result.ending) {
    case RunEnding::no_module:
    case RunEnding::bad_scene:
    case RunEnding::bad_frames:
      return refused(result.error, writes);
    case RunEnding::refused:
    case RunEnding::stopped:
    case RunEnding::played:
      break;
  }
  const RunRecord& record = result.record;
  out << run_text(record);
  out.flush();

  // A module that refused to load or start leaves a record too, without
  // frames: what it was sent, what it answered and why its loads failed.
  const std::pair<const char*, std::function<std::string()>> texts[] = {
      {"--json", [&] { return run_json(record); }},
      {"--report", [&] { return report_html(record); }},
  };
  for (const auto& [option, text] : texts) {
    if (!outputs.has(option)) continue;
    if (auto written = outputs.write(option, text()); !written) {
      return refused(written.error().text(), writes);
    }
  }
  if (auto committed = outputs.commit(); !committed) return error_line(committed.error().text());
  return record.log.exit_status;
}

int run_describe_command(const std::string& module) {
  const host::Result<ModuleDescription> described = describe_module(module);
  if (!described) return error_line(described.error().text());
  const ModuleDescription& d = *described;
  std::cout << "module: " << printable(module) << "\n"
            << description_text(d) << failed_loads_text(d.failed_loads);
  if (d.tags.empty()) std::cerr << "tolvane-bench: the module registered no tag type\n";
  if (!d.findings.empty()) std::cout << "findings:\n" << indented(d.findings);
  return d.tags.empty() || !d.findings.empty() ? exit_findings : exit_clean;
}

int run_soak_command(const SoakSettings& soak, const std::optional<std::string>& json,
                     double map_seconds) {
  SoakSettings settings = soak;
  // The output is opened before the walk, and is never one of the module's
  // files.
  settings.inputs = module_inputs(settings.module);
  Outputs outputs;
  if (auto added = outputs.add("--json", json, settings.inputs); !added) {
    return refused(added.error().text(), true);
  }
  // The walk maps the module in this process: it is mapped first in a
  // child, so that a file the loader crashes or hangs on is one line here.
  if (const host::Result<void> mapped =
          isolated_open(executable_path().string(), settings.module, map_seconds, true);
      !mapped) {
    return refused(mapped.error().text(), json.has_value());
  }
  const auto started = std::chrono::steady_clock::now();
  const SoakResult result = run_soak(settings);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (result.error) return error_line(*result.error);
  const SoakCounters& c = result.counters;
  std::cout << "module: " << settings.module << "\n";
  std::cout << "soak: seed " << settings.seed << ", " << c.steps << " steps in " << c.rounds
            << " rounds (" << settings.objects << " objects, " << settings.tags << " tags, depth "
            << settings.depth << ")\n";
  std::cout << "steps:";
  for (std::size_t i = 0; i < soak_steps.size(); ++i) {
    std::cout << " " << soak_steps[i].name << " " << c.by_kind[i];
  }
  std::cout << "\nchecked: " << c.evaluations << " evaluations (" << c.moves << " moves, "
            << c.poses << " poses put back), " << c.captures << " captures\n";
  std::cout << "time: " << number_text(seconds) << " s";
  if (seconds > 0)
    std::cout << ", " << std::int64_t(double(c.steps) / seconds) << " steps per second";
  std::cout << "\n";
  int status = exit_clean;
  if (const SoakFailure* f = result.failure ? &*result.failure : nullptr) {
    status = exit_findings;
    std::cout << "finding at step " << f->step << " (round " << f->round << "): " << f->finding
              << "\n";
    std::cout << "shrunk: " << f->round_steps << " steps to " << f->shrunk_steps << " ("
              << f->replays << " replays): " << f->finding_shrunk << "\n";
    if (f->scene_path.empty()) {
      std::cerr << "tolvane-bench: " << f->write_error << "\n";
    } else {
      std::cout << "scene: " << f->scene_path << "\n";
    }
    std::cout << "run of the scene: "
              << (f->replayed.empty() ? std::string("no finding") : f->replayed)
              << (f->replayed == f->finding_shrunk ? " (the same finding)" : " (another finding)")
              << "\n";
  } else {
    std::cout << "no findings\n";
  }
  if (outputs.has("--json")) {
    if (auto written = outputs.write("--json", soak_json(settings, result)); !written) {
      return error_line(written.error().text());
    }
  }
  if (auto committed = outputs.commit(); !committed) return error_line(committed.error().text());
  return status;
}

const std::string& soak_description() {
  static const std::string text = [] {
    std::string out =
        "Walks random edits through the module, a step at a time, in rounds of 1000\n"
        "steps. Each round is one scene played as run plays it: a fresh load of the\n"
        "module, a document of random objects (some with keys) and tags, the steps,\n"
        "and the module's end with the host's end checks. After every step: no finding\n"
        "of the host, a consistent hierarchy, and around every tag evaluation: no other\n"
        "object changed, an object moved only under its target and with its world\n"
        "matrix kept bit for bit, a pose put back equal to its stored placement within\n"
        "float rounding; after every capture: the stored position is the world offset\n"
        "of the tag's object bit for bit. The same seed and options give the same walk\n"
        "on every platform.\n"
        "\n"
        "On the first finding the round's steps are shrunk (steps dropped, then steps,\n"
        "objects and tags simplified) and written as a scene file in the current folder,\n"
        "soak-seedS-roundR.json; the command prints its path and the finding, and what\n"
        "run gives for that file.\n"
        "\n"
        "Positions stay within 40 units of the parent, scales within 0.5 to 2; keys\n"
        "move position and rotation only.\n"
        "\n"
        "steps, with their weights out of 100:\n";
    for (const SoakStep& step : soak_steps) {
      std::string line = "  " + std::string(step.name);
      line.resize(17, ' ');
      std::string weight = std::to_string(step.weight);
      out += line + std::string(3 - weight.size(), ' ') + weight + "  " +
             std::string(step.description) + "\n";
    }
    out.pop_back();  // the description ends without a line break
    return out;
  }();
  return text;
}

}  // namespace tool
