/*
 * Carries out the run, describe and soak commands once their options are read: each one prints its
 * outcome as text and gives back the exit status. Run and soak keep one order: claim the output
 * paths, do the work, print the text, write the requested files and commit them last, so an
 * unusable output path ends the command before the module plays anything. A run's text and its
 * files are all made from the same RunRecord. Problems that end a command early go through
 * error_line or refused, which print one line on standard error and give exit_usage.
 */
#include "commands/commands.h"

#include <chrono>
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
#include "validate/validate.h"

namespace tool {

// Hands back the status as well as printing, so a caller can end with `return error_line(...)`.
// The message is made printable here, so callers pass it raw.
int error_line(const std::string& message) {
  std::cerr << "tolvane-bench: " << printable(message) << "\n";
  return exit_usage;
}

// With an output asked for, "X" becomes "X (wrote nothing)". That holds only before the outputs
// are committed, which is why a failed commit goes to error_line instead.
int refused(const std::string& message, bool asked_for_outputs) {
  return error_line(asked_for_outputs ? message + " (wrote nothing)" : message);
}

namespace {

// Describe and soak choose between these two and exit_usage; run takes its status from the record
// once the scene was handed to the module.
constexpr int exit_clean = 0;
constexpr int exit_findings = 1;

// Joins the actions with ", ": a first action with result 0 and a second without one give "a: 0,
// b: stopped". The test is for a result being there, so 0 counts as one. No actions give an empty
// string.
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
  // The empty string lets both callers stream the result without a test of their own, and no
  // heading appears over nothing.
  if (lines.empty()) return "";
  return "failed loads:\n" + indented(lines);
}

}  // namespace

// Collects what write_run_text streams, so the string and the streamed text come from the same
// code.
std::string run_text(const RunRecord& record) {
  return collected([&](TextSink& out) { write_run_text(record, out); });
}

// The outcome decides the middle part: a refused run has its error after the actions and skips
// events, notes and frames, while a stopped run shows them and its error after the notes. Failed
// loads, console, trace and findings do not depend on the outcome.
void write_run_text(const RunRecord& record, TextSink& out) {
  const RunLog& log = record.log;
  out << "module: " << printable(log.module) << "\n";
  out << "scene: " << printable(record.scene) << "\n";
  out << "actions: " << action_results(log.actions) << "\n";
  if (log.outcome == RunOutcome::refused) out << "not played: " << printable(log.error) << "\n";
  out << failed_loads_text(log.failed_loads);
  out << "console:\n" << indented(log.console);
  if (log.outcome != RunOutcome::refused) {
    // Events before the recorded frames are not listed: the headings say
    // which frames they cover.
    const std::string span =
        log.recorded ? " in frames " + frame_range_text({log.recorded->first, log.recorded->second})
                     : "";
    enum class Section { changes, poses, others };
    // The default case puts a type not named here under "scene events", so a new event type is
    // still listed.
    const auto section_of = [](const RunEvent& e) {
      switch (e.type) {
        case RunEventType::parent_changed:
          return Section::changes;
        case RunEventType::pose_applied:
        case RunEventType::pose_captured:
          return Section::poses;
        default:
          return Section::others;
      }
    };
    const std::pair<const char*, Section> sections[] = {
        {"parent changes", Section::changes},
        {"poses", Section::poses},
        {"scene events", Section::others},
    };
    // The events are walked once for each section, which groups them while keeping the record's
    // order within a group.
    for (const auto& [heading, section] : sections) {
      out << heading << span << ":";
      bool any = false;
      for (const RunEvent& e : record.events) {
        if (section_of(e) != section) continue;
        // The heading's line stays open until the first match ends it; without a match it is
        // finished as "poses: none".
        if (!any) out << "\n";
        any = true;
        // The last branch takes whatever is not a change or a pose. A new Section needs a branch
        // here and a row in the table above, or its events are not printed.
        const std::string line = section == Section::changes ? parent_change_line(e)
                                 : section == Section::poses ? pose_line(e)
                                                             : scene_event_line(e);
        out << "  " << printable(line) << "\n";
      }
      if (!any) out << " none\n";
    }
    for (const std::string& note : log.notes) out << "note: " << printable(note) << "\n";
    if (log.outcome == RunOutcome::stopped) out << "stopped: " << printable(log.error) << "\n";
    // The table's cells are made printable one by one.
    if (!record.frames.empty()) {
      out << "frames:\n";
      write_frame_table(record, out);
    }
  }
  // One line per host call.
  if (log.traced) {
    out << "trace:\n";
    for (const std::string& line : log.trace) out << "  " << printable(line) << "\n";
  }
  out << findings_text(log.findings);
}

// The text is printed before the files are written, so a file that cannot be written still leaves
// the user the whole text.
int run_run_command(const RunCommand& c) {
  const bool writes = c.json || c.report;
  if (c.scene && c.scene->empty()) return refused("the scene names an empty path", writes);
  // The files this run reads. They go to outputs.add with each output path, so that an output
  // cannot replace the module or the scene being played.
  std::vector<std::string> inputs = module_inputs(c.module);
  if (c.scene) inputs.push_back(*c.scene);
  Outputs outputs;
  // An option that was not given passes through here as an empty optional; outputs.has tells later
  // which ones are in use.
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
    // In a child process the parent may have read the scene already, as a FIFO gives its content
    // only once. The handed text is used then, and the path serves only as the scene's name.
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
  // This has to come before run_scene. In a child it places the host's call record in the channel,
  // where the parent finds the last host call after a crash and sees whether the module was
  // running when memory ran out. Outside a child it does nothing.
  watch_host(h);
  const RunResult result = run_scene(h, c.module, scene_text, scene_name, settings);
  // The first three endings are usage errors with nothing to show. RunEnding::refused is
  // different: the module itself refused, so its record is printed and written below.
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
  {
    TextSink text([&](std::string_view piece) -> host::Result<void> {
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      return {};
    });
    write_run_text(record, text);
    (void)text.finish();
  }
  out.flush();

  // A module that refused to load or start leaves a record too, without
  // frames: what it was sent, what it answered and why its loads failed.
  // Each output is written as it is made, a piece at a time.
  const std::pair<const char*, void (*)(const RunRecord&, TextSink&)> writers[] = {
      {"--json", write_run_json},
      {"--report", write_report_html},
  };
  for (const auto& [option, write] : writers) {
    if (!outputs.has(option)) continue;
    TextSink sink([&, name = std::string(option)](std::string_view piece) {
      return outputs.write(name, piece);
    });
    write(record, sink);
    // An error from outputs.write comes back through the sink's callback and is looked at here,
    // before anything is committed.
    if (auto written = sink.finish(); !written) {
      return refused(written.error().text(), writes);
    }
  }
  // Committing after both writers have succeeded means that a failing report leaves the JSON
  // uncommitted too.
  if (auto committed = outputs.commit(); !committed) return error_line(committed.error().text());
  return record.log.exit_status;
}

// The description and findings go to standard output, the remark about a missing tag type to
// standard error. Unlike run, it prints nothing when there are no findings.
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

// Works on copies of the settings and of the child options, since it fills in the inputs and the
// progress file itself.
int run_soak_command(const SoakSettings& soak, const std::optional<std::string>& json,
                     double map_seconds, const IsolatedSoak& isolated) {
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
  // The clock starts after the trial mapping, so the time and the rate cover run_isolated_soak
  // alone.
  const auto started = std::chrono::steady_clock::now();
  IsolatedSoak children = isolated;
  // With the failure directory "out" and seed 7 the default is "out/soak-seed7.progress".
  if (children.progress_file.empty()) {
    children.progress_file =
        settings.failure_directory + "/soak-seed" + std::to_string(settings.seed) + ".progress";
  }
  // Compared after the default is filled in, so a --json that names the default progress file is
  // caught as well.
  if (json && same_file(*json, children.progress_file)) {
    return refused("--progress and --json name the same file: " + children.progress_file, true);
  }
  const SoakResult result = run_isolated_soak(settings, children);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // An error means the soak could not be carried out and gives 2 without counters. What the soak
  // found in the module comes in result.failure and gives 1.
  if (result.error) return error_line(*result.error);
  const SoakCounters& c = result.counters;
  std::cout << "module: " << settings.module << "\n";
  std::cout << "soak: seed " << settings.seed << ", " << c.steps << " steps in " << c.rounds
            << " rounds (" << settings.objects << " objects, " << settings.tags << " tags, depth "
            << settings.depth << ")\n";
  std::cout << "steps:";
  // by_kind runs parallel to soak_steps: entry i counts the steps of kind i, so the two must keep
  // the same order.
  for (std::size_t i = 0; i < soak_steps.size(); ++i) {
    std::cout << " " << soak_steps[i].name << " " << c.by_kind[i];
  }
  std::cout << "\nchecked: " << c.evaluations << " evaluations (" << c.moves << " moves, "
            << c.poses << " poses put back), " << c.captures << " captures\n";
  std::cout << "time: " << number_text(seconds) << " s";
  // No rate is shown when no time was measured, which avoids dividing by zero. The cast drops the
  // fraction: 1000 steps in 0.3 s show as 3333.
  if (seconds > 0)
    std::cout << ", " << std::int64_t(double(c.steps) / seconds) << " steps per second";
  std::cout << "\n";
  int status = exit_clean;
  // The command that replays a written scene.
  auto replay = [&](const SoakFailure& f) {
    if (!f.scene_path.empty()) {
      std::cout << "replay: tolvane-bench run " << printable(f.scene_path) << " --module "
                << printable(settings.module) << "\n";
    }
  };
  const SoakFailure* f = result.failure ? &*result.failure : nullptr;
  // A non-empty ending is the word for how a child failed, such as CRASH or OUTPUT. An ordinary
  // finding leaves it empty and is reported in the next branch.
  if (f && !f->ending.empty()) {
    status = exit_findings;
    // "CRASH: signal SIGSEGV" as "CRASH in round R at step N: signal SIGSEGV".
    const std::size_t colon = f->finding.find(": ");
    // A text without ": " is kept whole: npos + 2 would wrap round to 1 and cut off its first
    // character.
    const std::string what = f->ending == "OUTPUT" || colon == std::string::npos
                                 ? f->finding
                                 : f->finding.substr(colon + 2);
    // An OUTPUT line names no round: "OUTPUT WHERE: text", against "CRASH in round 4 WHERE: text".
    std::cout << f->ending
              << (f->ending == "OUTPUT" ? " " : " in round " + std::to_string(f->round) + " ")
              << f->where << ": " << printable(what) << "\n";
    if (f->ending == "OUTPUT" && f->output_bytes > 0) {
      // A CheckResult filled only as far as output_lines needs it. The byte count is passed beside
      // the text because captured output may have been cut to a bound.
      CheckResult printed;
      printed.output = f->output;
      printed.output_bytes = f->output_bytes;
      for (const std::string& line : output_lines(printed, 3)) std::cout << printable(line) << "\n";
    }
    if (f->replays > 0) {
      std::cout << "shrunk: " << f->round_steps << " steps to " << f->shrunk_steps << " ("
                << f->replays << " replays)\n";
    }
    // An empty path means the scene was not written, and write_error says why. The status stays
    // exit_findings either way, since the failure itself stands.
    if (!f->scene_path.empty()) {
      std::cout << "scene: " << printable(f->scene_path) << "\n";
      std::cout << "run of the scene: " << printable(f->replayed) << "\n";
      replay(*f);
    } else {
      std::cerr << "tolvane-bench: " << printable(f->write_error) << "\n";
    }
  } else if (f) {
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
    // The run of the scene is compared with the finding after shrinking, not the first one,
    // because the shrunk steps are what the scene holds.
    std::cout << "run of the scene: "
              << (f->replayed.empty() ? std::string("no finding") : f->replayed)
              << (f->replayed == f->finding_shrunk ? " (the same finding)" : " (another finding)")
              << "\n";
    replay(*f);
  } else {
    std::cout << "no findings\n";
  }
  // The JSON is written with or without a finding. If writing or committing it fails, 2 is
  // returned in place of the status found above.
  if (outputs.has("--json")) {
    if (auto written = outputs.write("--json", soak_json(settings, result)); !written) {
      return error_line(written.error().text());
    }
  }
  if (auto committed = outputs.commit(); !committed) return error_line(committed.error().text());
  return status;
}

// Built on the first call and kept until the program ends, so the reference stays valid. The table
// of steps is read from soak_steps and follows any change there.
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
        "soak-seedS-roundR.json; the command prints its path and the finding, what run\n"
        "gives for that file, and the command that replays it.\n"
        "\n"
        "Child processes play the rounds, so a module that crashes, loops, stops, ends\n"
        "the process, takes all memory, floods or closes its output gives one line\n"
        "(CRASH, TIMEOUT, MEMORY or OUTPUT) and exit status 1; its round is played again\n"
        "to the failing step, shrunk by replaying children (a crash, an exit or a stop)\n"
        "and written as a scene the same way. As the rounds end, the seed and the steps\n"
        "of the rounds done so far go to --progress. -j N plays rounds in N children at\n"
        "once; the output is the same for every N (the lowest failing round wins).\n"
        "\n"
        "Positions stay within 40 units of the parent, scales within 0.5 to 2; keys\n"
        "move position and rotation only.\n"
        "\n"
        "steps, with their weights out of 100:\n";
    for (const SoakStep& step : soak_steps) {
      std::string line = "  " + std::string(step.name);
      // Pads the name to a column of 17 characters, indent included. As resize also shortens, a
      // name may have at most 15 characters to be shown whole.
      line.resize(17, ' ');
      std::string weight = std::to_string(step.weight);
      // Aligns the weight to the right in three columns: 7 gets two spaces, 25 gets one, 100 none.
      // A weight must not have more than three digits, since the subtraction is unsigned and would
      // wrap to a huge count.
      out += line + std::string(3 - weight.size(), ' ') + weight + "  " +
             std::string(step.description) + "\n";
    }
    out.pop_back();  // the description ends without a line break
    return out;
  }();
  return text;
}

}  // namespace tool
