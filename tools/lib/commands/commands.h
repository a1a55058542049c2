// The `run`, `describe` and `soak` commands of tolvane-bench, apart from how
// their options are parsed: the command line hands over what it read, and
// each function gives the command's exit status. Errors go to stderr, one
// line each, and give exit_usage.
#pragma once

#include <optional>
#include <string>

#include "run/run_record.h"
#include "run/runner.h"
#include "scene/scene_file.h"
#include "soak/soak.h"

namespace tool {

// The program's one line of a usage error on stderr; gives exit_usage.
int error_line(const std::string& message);
// An error that ends a command before any output it asked for was written.
int refused(const std::string& message, bool asked_for_outputs);

struct RunCommand {
  std::string module;
  std::optional<std::string> scene;  // none: the built-in scene
  std::optional<FrameRange> frames;  // the frames to record
  bool trace = false;
  std::optional<std::string> json;    // a file, or "-" for standard output
  std::optional<std::string> report;  // an HTML file, or "-"
};

// Plays the scene and prints what run_text gives (on stderr when an output
// goes to standard output), then writes the outputs: 0 no findings, 1
// findings, a refused or stopped run, 2 a scene, module or output file that
// cannot be used.
int run_run_command(const RunCommand& command);

// The whole record of a run as `run` prints it: the module, the scene, the
// actions, the console, the changes of parent, the poses, the scene's
// events, the notes, the frames, the trace and the findings.
std::string run_text(const RunRecord& record);

// Loads and starts the module and prints what it registers: 0 described,
// 1 findings or no tag type, 2 a module file that cannot be mapped.
int run_describe_command(const std::string& module);

// Soaks the module and prints the counters and the failure, then writes
// `json` when given (the module is mapped in a child first, within
// `map_seconds`): 0 no findings, 1 a finding, 2 the module cannot be
// soaked or the file cannot be written.
int run_soak_command(const SoakSettings& settings, const std::optional<std::string>& json,
                     double map_seconds);

// The soak's paragraph under its usage line, with its steps and their
// weights.
const std::string& soak_description();

}  // namespace tool
