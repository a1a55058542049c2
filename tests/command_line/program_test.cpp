// The tolvane-bench program as a script sees it: its output, its one-line
// errors on stderr and its exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "abi/host_services.h"
#include "describe/describe.h"
#include "description/Ttolvane.h"
#include "folder_copy.h"
#include "host/paths.h"
#include "output/report_html.h"
#include "program_run.h"
#include "scrambled_module.h"
#include "shipped_module.h"
#include "validate/validate.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>
#endif

namespace {

using support::native;
using support::quoted;
using support::Ran;
using support::read_text;

std::string output_path(const std::string& name) {
  return std::string(TOLVANE_BINARY_DIR) + "/tests/command_line/" + name;
}

// Runs the program with `arguments` (already quoted where needed), after
// the shell's `prefix` ("ulimit -v N; ").
Ran bench(const std::string& arguments, const std::string& prefix = "") {
  return support::run_program(TOLVANE_BENCH_PROGRAM, arguments, output_path("program_test.stderr"),
                              prefix);
}

// The names in `dir` other than `kept`.
std::vector<std::string> left_in(const std::filesystem::path& dir,
                                 const std::vector<std::string>& kept) {
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (std::find(kept.begin(), kept.end(), name) == kept.end()) left.push_back(name);
  }
  return left;
}

using support::FolderCopy;

// Runs `f` in a fresh, empty folder `name` under the tests' outputs, the
// current folder meanwhile; returns the names left in it.
template <typename F>
std::vector<std::string> in_fresh_folder(const std::string& name, F&& f) {
  namespace fs = std::filesystem;
  const fs::path dir = output_path(name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path here = fs::current_path();
  fs::current_path(dir);
  f();
  fs::current_path(here);
  return left_in(dir, {});
}

// A clean walk leaves nothing in the current folder: its default progress
// file goes at the end.
TEST(Program, SoakWritesItsCountersAndExitsCleanOnTheModule) {
  const std::string json = output_path("soak.json");
  std::filesystem::remove(json);
  const std::vector<std::string> left = in_fresh_folder("soak_clean", [&] {
    const Ran r = bench("soak --seed 5 --steps 1500 --json " + quoted(json));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("soak: seed 5, 1500 steps in 2 rounds"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nno findings\n"), std::string::npos) << r.out;
  });
  EXPECT_EQ(left, std::vector<std::string>{});
  const nlohmann::json counters = nlohmann::json::parse(read_text(json));
  EXPECT_EQ(counters["steps"], 1500);
  EXPECT_EQ(counters["findings"], 0);
}

// A module that keeps a stale object: the soak finds it, writes the shrunk
// scene, and run of that scene gives the same finding. The default progress
// file stays beside the scene and names the failing round.
TEST(Program, SoakFindingIsWrittenAsASceneThatRunReplays) {
  Ran soak;
  const std::string folder = output_path("soak_finding");
  std::vector<std::string> left = in_fresh_folder("soak_finding", [&] {
    soak = bench("soak --seed 3 --steps 4000 --module " + quoted(REPARENT_KEEP_OBJECT));
  });
  ASSERT_EQ(soak.status, 1) << soak.out << soak.err;
  // "finding at step S (round R): ..."
  const std::string::size_type in_round = soak.out.find("(round ");
  ASSERT_NE(in_round, std::string::npos) << soak.out;
  const std::string round =
      soak.out.substr(in_round + 7, soak.out.find(')', in_round) - in_round - 7);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"soak-seed3-round" + round + ".json",
                                            "soak-seed3.progress"}));
  const std::string progress = read_text(folder + "/soak-seed3.progress");
  EXPECT_NE(progress.find("\nround " + round + "\n"), std::string::npos) << progress;

  const std::string::size_type at = soak.out.find("\nscene: ");
  ASSERT_NE(at, std::string::npos) << soak.out;
  // Printed as soak names it, in the folder it ran in.
  const std::string path =
      folder + "/" + soak.out.substr(at + 8, soak.out.find('\n', at + 1) - at - 8);
  const std::string::size_type shrunk = soak.out.find("): ", soak.out.find("shrunk: "));
  const std::string finding = soak.out.substr(shrunk + 3, soak.out.find('\n', shrunk) - shrunk - 3);
  EXPECT_NE(finding.find("captured position"), std::string::npos) << soak.out;
  EXPECT_NE(soak.out.find("(the same finding)"), std::string::npos) << soak.out;

  const Ran run = bench("run " + quoted(path) + " --module " + quoted(REPARENT_KEEP_OBJECT));
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("findings:\n  " + finding + "\n"), std::string::npos) << run.out;
}

TEST(Program, RunPlaysTheDefaultScene) {
  const Ran r = bench("run");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("actions: load: 1, message 1: 1, start: 1, end: 1\n"), std::string::npos);
  EXPECT_NE(
      r.out.find("console:\n  ||----------------------------------------\n  ||  Tolvane v1.0\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("parent changes:\n  frame 20  box: none -> carrier (tag), jump 0\nposes:\n"
                       "  frame 40  box: pose captured by tag box: position (-22.767, 0.000, "
                       "139.434), rotation (90.00, 0.00, 0.00) degrees\n"
                       "  frame 75  box: pose put back by tag box\n"
                       "scene events:\n  frame 20  tag box on box: PARAM_TARGET -> carrier\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n    20  box      carrier   -150.000      0.000     50.000    30.00     "
                       "0.00     0.00  PARAM_TARGET -> carrier; none -> carrier, jump 0\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\nno findings\n")) << r.out;
}

TEST(Program, RunWritesTheJsonAndTheReport) {
  const std::string json = output_path("program_run.json");
  const std::string html = output_path("program_run.html");
  std::filesystem::remove(json);
  std::filesystem::remove(html);
  const Ran r = bench("run " + quoted(std::string(TOLVANE_SOURCE_DIR) + "/examples/deletion.json") +
                      " --frames=10:50 --json " + quoted(json) + " --report " + quoted(html));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const nlohmann::json j = nlohmann::json::parse(read_text(json));
  EXPECT_EQ(j["format"], "tolvane-bench-run");
  ASSERT_EQ(j["frames"].size(), 41u);
  EXPECT_EQ(j["frames"][0]["frame"], 10);
  const std::string report = read_text(html);
  EXPECT_NE(report.find("<svg"), std::string::npos);
  EXPECT_NE(report.find("deletion.json"), std::string::npos);
}

TEST(Program, FramesOutsideTheSceneAreOneLineAndTheHeadingsNameTheRecordedFrames) {
  const Ran outside = bench("run --frames 100:200");
  EXPECT_EQ(outside.status, 2);
  EXPECT_EQ(outside.out, "");
  EXPECT_EQ(outside.err, "tolvane-bench: --frames 100:200 lies outside the scene's frames 0:90\n");

  // The pick-up at frame 20 lies before the recorded frames: not "none" alone.
  const Ran inside = bench("run --frames 25:55");
  EXPECT_EQ(inside.status, 0) << inside.err;
  EXPECT_NE(inside.out.find("\nparent changes in frames 25:55: none\nposes in frames 25:55:\n  "
                            "frame 40  box: pose captured"),
            std::string::npos)
      << inside.out;
  EXPECT_NE(inside.out.find("\n    25  box      carrier "), std::string::npos) << inside.out;
}

TEST(Program, ABadSceneIsOneLineOnStderrAndNothingElse) {
  const std::string scene = output_path("program_bad.json");
  std::ofstream(scene, std::ios::binary) << "{\n  \"objects\": [\n    {\"name\": \"box\", "
                                            "\"positon\": [0, 0, 0]}\n  ]\n}\n";
  const std::string report = output_path("program_bad.html");
  std::filesystem::remove(report);
  const Ran r = bench("run " + quoted(scene) + " --report " + quoted(report));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tolvane-bench: " + native(scene) +
                       ":3: unknown key \"positon\" in an object (known: name, parent, position, "
                       "rotation, scale, keys) (wrote nothing)\n");
  EXPECT_FALSE(std::filesystem::exists(report));
}

// Every output is checked before the run: a refused one stops the run before
// it starts, leaves what was there, and says that nothing was written.
TEST(Program, OutputsAreCheckedBeforeTheRun) {
  const std::string scene = output_path("program_input.json");
  const std::string scene_text =
      read_text(std::string(TOLVANE_SOURCE_DIR) + "/examples/default.json");
  std::ofstream(scene, std::ios::binary) << scene_text;
  const std::string old = output_path("program_old.json");
  std::ofstream(old, std::ios::binary) << "old";
  const std::string bad = output_path("program_bad_scene.json");
  std::ofstream(bad, std::ios::binary) << "{\n  \"objects\": [\n";
  struct Case {
    std::string arguments;
    std::string error;  // the part of the one line on stderr that says why
  };
  const Case cases[] = {
      {"run " + quoted(scene) + " --json " + quoted(scene), "it is an input of the run"},
      {"run --json " + quoted(old) + " --report " + quoted(old), "name the same file"},
      {"run --json - --report -", "both write to standard output"},
      {"run --json " + quoted(output_path("no-such-dir/out.json")), "no such directory"},
      {"run --json " + quoted(output_path(".")), "it is a directory"},
      {"run " + quoted(bad) + " --json " + quoted(old), "syntax error"},
      {"validate --module " + quoted(FIXTURE_LEAK_STRING) + " --json " +
           quoted(FIXTURE_LEAK_STRING),
       "it is an input of the run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Ran r = bench(c.arguments);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with(" (wrote nothing)\n")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(read_text(scene), scene_text);
  EXPECT_EQ(read_text(old), "old");
  for (const auto& entry : std::filesystem::directory_iterator(output_path(""))) {
    EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos);
    EXPECT_NE(entry.path().filename().string().rfind(".program_old.json.", 0), 0u);
  }
}

// Careless or hostile ways to name an output, and the hidden child mode
// aimed at a user's file: each ends in one line and exit status 2, or as
// the run would, and no file is lost, changed or left behind.
TEST(Program, NoWayOfNamingAnOutputLosesOrLeavesAFile) {
  namespace fs = std::filesystem;
  const fs::path dir = output_path("hostile_outputs");
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto in_dir = [&](const std::string& name) { return (dir / name).string(); };
  std::map<std::string, std::string> kept = {
      {"scene.json", read_text(std::string(TOLVANE_SOURCE_DIR) + "/examples/default.json")},
      {"old.json", "old"},
      {"big.bin", std::string(70000, 'u')},
      {"empty.bin", ""},
  };
  for (const auto& [name, text] : kept) std::ofstream(in_dir(name), std::ios::binary) << text;
  fs::create_hard_link(in_dir("scene.json"), in_dir("scene-link.json"));
  fs::create_hard_link(in_dir("old.json"), in_dir("old-link.json"));
  kept["scene-link.json"] = kept["scene.json"];
  kept["old-link.json"] = kept["old.json"];
  FolderCopy folder;
  std::map<fs::path, std::string> module_files;
  for (const auto& entry : fs::recursive_directory_iterator(folder.dir())) {
    if (entry.is_regular_file()) module_files[entry.path()] = read_text(entry.path().string());
  }
  const std::string module = " --module " + quoted(folder.module());
  const std::string scene = quoted(in_dir("scene.json"));

  struct Case {
    const char* name;
    std::string arguments;
    int status;
    std::string error;  // a part of stderr's one line
  };
  const std::vector<Case> cases = {
      {"--json= takes no next argument", "run --json= " + scene, 2, "--json has an empty value"},
      {"--junit= takes no next option", "validate --junit= --only lifecycle.order", 2,
       "--junit has an empty value"},
      {"soak's output is its module",
       "soak --steps 10" + module + " --json " + quoted(folder.module()), 2,
       "it is an input of the run"},
      {"soak's output is refused before the walk", "soak --json " + quoted(in_dir("no/s.json")), 2,
       "no such directory"},
      {"an empty --report", "run --report \"\"", 2, "--report has an empty value"},
      {"an empty --junit", "validate --junit \"\"", 2, "--junit has an empty value"},
      {"an empty scene path", "run \"\" --json " + quoted(in_dir("new.json")), 2,
       "the scene names an empty path"},
      {"run's output is a resource of the module",
       "run" + module + " --json " + quoted(folder.file("c4d_symbols.h").string()), 2,
       "it is an input of the run"},
      {"validate's output is a resource of the module",
       "validate" + module + " --junit " + quoted(folder.file("description/Ttolvane.res").string()),
       2, "it is an input of the run"},
      {"the output is the scene by another name",
       "run " + scene + " --report " + quoted(in_dir("scene-link.json")), 2,
       "it is an input of the run"},
      {"two outputs are one file by two names",
       "run --json " + quoted(in_dir("old.json")) + " --report " + quoted(in_dir("old-link.json")),
       2, "name the same file"},
      {"two outputs are one new file spelled two ways",
       "run --json " + quoted(in_dir("new.json")) + " --report " + quoted(in_dir("./new.json")), 2,
       "name the same file"},
      {"the hidden child mode on a user's file",
       "--child " + quoted(in_dir("big.bin")) + " run --json " + quoted(in_dir("new.json")), 2,
       "not a channel this program made"},
      {"the hidden child mode on an empty file",
       "--child " + quoted(in_dir("empty.bin")) + " check lifecycle.order" + module, 2,
       "not a channel this program made"},
      {"a child that crashes with its output open",
       "run --json " + quoted(in_dir("new.json")) + " --module " + quoted(FIXTURE_CRASH_START), 1,
       "CRASH: "},
      {"a child out of time with its output open",
       "run --timeout 1 --json " + quoted(in_dir("new.json")) + " --module " +
           quoted(FIXTURE_LOOP_EVALUATE),
       1, "TIMEOUT: "},
  };
  std::vector<std::string> names;
  for (const auto& [name, text] : kept) names.push_back(name);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = bench(c.arguments);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.out.find("module: "), std::string::npos) << r.out;  // the work never started
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (const auto& [name, text] : kept) EXPECT_EQ(read_text(in_dir(name)), text) << name;
    EXPECT_EQ(left_in(dir, names), std::vector<std::string>{});
    for (const auto& [path, text] : module_files) EXPECT_EQ(read_text(path.string()), text) << path;
  }
#if !defined(_WIN32)
  // With standard output closed, a temporary file would get descriptor 1,
  // and the program's text would go into the output.
  const Ran closed = bench("run --json " + quoted(in_dir("closed.json")) + " >&-");
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_EQ(nlohmann::json::parse(read_text(in_dir("closed.json")))["format"], "tolvane-bench-run");
#endif
}

// Paths with characters outside ASCII reach the system whole: the module
// file and its resources, the scene, every output, on Windows as on Linux.
TEST(Program, PathsOutsideAsciiWork) {
  for (const char* name : {"J\u00fcrgen", "\u2713", "\u65e5\u672c"}) {
    SCOPED_TRACE(name);
    FolderCopy folder(std::string(name) + "/tolvane");
    const std::string scene = folder.utf8("sc\u00e8ne " + std::string(name) + ".json");
    {
      std::ofstream out(host::file_path(scene), std::ios::binary);
      out << read_text(std::string(TOLVANE_SOURCE_DIR) + "/examples/default.json");
    }
    const std::string module = " --module " + quoted(folder.utf8("tolvane.cdl"));
    const std::string json = folder.utf8(std::string(name) + ".json");
    const std::string html = folder.utf8(std::string(name) + ".html");
    const std::string junit = folder.utf8(std::string(name) + ".xml");
    const std::string soak = folder.utf8(std::string(name) + "-soak.json");
    auto read = [](const std::string& path) {
      std::ifstream in(host::file_path(path), std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };

    const Ran run = bench("run " + quoted(scene) + module + " --json " + quoted(json) +
                          " --report " + quoted(html));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("failed loads:"), std::string::npos) << run.out;
    EXPECT_TRUE(nlohmann::json::accept(read(json)));
    EXPECT_NE(read(html).find("<svg"), std::string::npos);

    const Ran validate = bench("validate --only lifecycle" + module + " --junit " + quoted(junit));
    EXPECT_EQ(validate.status, 0) << validate.out << validate.err;
    EXPECT_NE(read(junit).find("failures=\"0\""), std::string::npos);

    const Ran describe = bench("describe" + module);
    EXPECT_EQ(describe.status, 0) << describe.out << describe.err;
    EXPECT_NE(describe.out.find("  description: Ttolvane\n"), std::string::npos) << describe.out;

    const Ran walk = bench("soak --steps 10" + module + " --json " + quoted(soak));
    EXPECT_EQ(walk.status, 0) << walk.out << walk.err;
    EXPECT_TRUE(nlohmann::json::accept(read(soak)));
  }
}

// "-" is standard output: the JSON goes there alone, the text to stderr.
TEST(Program, DashWritesToStandardOutput) {
  const Ran r = bench("run --json -");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["format"], "tolvane-bench-run");
  EXPECT_NE(r.err.find("\nno findings\n"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists("-"));
}

#if !defined(_WIN32)
// A FIFO, a device and /dev/stdout are written through and stay what they
// were; a link to a regular file keeps being a link.
TEST(Program, NonRegularOutputsAreWrittenInPlace) {
  namespace fs = std::filesystem;
  const std::string fifo = output_path("program_fifo");
  fs::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string from_fifo;
  std::thread reader([&] { from_fifo = read_text(fifo); });
  const Ran through_fifo = bench("run --json " + quoted(fifo));
  reader.join();
  EXPECT_EQ(through_fifo.status, 0) << through_fifo.err;
  EXPECT_EQ(nlohmann::json::parse(from_fifo)["format"], "tolvane-bench-run");
  EXPECT_TRUE(fs::is_fifo(fifo));

  // Nothing reads from the FIFO now: an error, not a wait.
  const Ran no_reader = bench("run --json " + quoted(fifo));
  EXPECT_EQ(no_reader.status, 2);
  EXPECT_NE(no_reader.err.find("nothing reads from it (wrote nothing)"), std::string::npos)
      << no_reader.err;
  EXPECT_TRUE(fs::is_fifo(fifo));

  const std::string device_link = output_path("program_null");
  fs::remove(device_link);
  fs::create_symlink("/dev/null", device_link);
  EXPECT_EQ(bench("run --json " + quoted(device_link)).status, 0);
  EXPECT_TRUE(fs::is_symlink(device_link));
  EXPECT_EQ(bench("run --json /dev/null").status, 0);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  const Ran to_stdout = bench("validate --json /dev/stdout" + shipped::skip_failing_checks());
  EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_EQ(nlohmann::json::parse(to_stdout.out)["format"], "tolvane-bench-validate");
  EXPECT_TRUE(fs::is_symlink("/dev/stdout"));

  const std::string real = output_path("program_real.json");
  const std::string link = output_path("program_link.json");
  std::ofstream(real) << "old";
  fs::remove(link);
  fs::create_symlink(real, link);
  EXPECT_EQ(bench("run --json " + quoted(link)).status, 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(nlohmann::json::parse(read_text(real))["format"], "tolvane-bench-run");
}

#else
// The reserved device names mean devices in every folder and with any
// extension: written in place, never replaced, no temporary file beside
// them. CON is the console; a process without one (under ctest every
// stream is redirected) cannot open it, and says so in one line.
TEST(Program, ReservedDeviceNamesAreWrittenInPlace) {
  namespace fs = std::filesystem;
  const fs::path dir = output_path("devices");
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path here = fs::current_path();
  fs::current_path(dir);
  for (const char* name : {"NUL", "nul.json", "NUL.txt"}) {
    SCOPED_TRACE(name);
    const Ran r = bench(std::string("validate --only lifecycle.order --json ") + name);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
  }
  for (const char* name : {"CON", "con.json"}) {
    SCOPED_TRACE(name);
    const Ran r = bench(std::string("validate --only lifecycle.order --json ") + name);
    if (r.status != 0) {
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_EQ(r.err, "tolvane-bench: " + std::string(name) +
                           ": cannot write: the device cannot be opened: Bad file descriptor "
                           "(wrote nothing)\n");
    }
  }
  fs::current_path(here);
  EXPECT_TRUE(fs::is_empty(dir)) << fs::directory_iterator(dir)->path();
}
#endif

#if !defined(_WIN32)
// Starts the program with `arguments`, its standard output into `out_fd`
// (or /dev/null), its standard error into `err`, TMPDIR set to `tmp`, and
// in a process group of its own when `own_group`, with files limited to
// `file_bytes` when given.
pid_t start_bench(const std::vector<std::string>& arguments, int out_fd, const std::string& err,
                  const std::string& tmp, bool own_group, rlim_t file_bytes = RLIM_INFINITY) {
  const pid_t child = fork();
  if (child != 0) return child;
  if (own_group) setpgid(0, 0);
  const rlimit limit{file_bytes, file_bytes};
  setrlimit(RLIMIT_FSIZE, &limit);
  if (out_fd >= 0) {
    dup2(out_fd, 1);
  } else {
    std::freopen("/dev/null", "w", stdout);
  }
  std::freopen(err.c_str(), "w", stderr);
  setenv("TMPDIR", tmp.c_str(), 1);
  std::vector<char*> argv{const_cast<char*>(TOLVANE_BENCH_PROGRAM)};
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(TOLVANE_BENCH_PROGRAM, argv.data());
  _exit(127);
}

// However a run is interrupted, whether the signal reaches the program
// alone or its whole process group (a terminal's ^C, ^\, a closed
// terminal), it ends by that signal and leaves neither the output, its
// temporary file, nor the channel of its child in the temporary folder.
TEST(Program, AnInterruptedRunLeavesNoPartialFile) {
  namespace fs = std::filesystem;
  const fs::path dir = output_path("interrupted");
  const fs::path tmp = dir / "tmp";
  fs::remove_all(dir);
  fs::create_directories(tmp);
  const std::string scene = (dir / "long.json").string();
  std::ofstream(scene) << R"({"frames": [0, 999999], "objects": [{"name": "a"}]})";
  const std::string err = (dir / "stderr.txt").string();
  for (bool group : {false, true}) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM}) {
      SCOPED_TRACE(std::string(strsignal(signal_number)) + (group ? " to the group" : ""));
      const pid_t child =
          start_bench({"run", scene, "--json", (dir / "out.json").string()}, -1, err, tmp, group);
      ASSERT_GT(child, 0);
      // The temporary file exists once the run has started.
      auto temporaries = [&] {
        int n = 0;
        for (const auto& entry : fs::directory_iterator(dir)) {
          n += entry.path().filename().string().rfind(".out.json.", 0) == 0;
        }
        return n;
      };
      for (int i = 0; i < 500 && temporaries() == 0; ++i) usleep(10000);
      EXPECT_EQ(temporaries(), 1);
      kill(group ? -child : child, signal_number);
      int status = 0;
      waitpid(child, &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
      EXPECT_EQ(left_in(dir, {"long.json", "tmp", "stderr.txt"}), std::vector<std::string>{});
      EXPECT_EQ(left_in(tmp, {}), std::vector<std::string>{});
      EXPECT_EQ(read_text(err).find("CRASH"), std::string::npos) << read_text(err);
    }
  }
  // A file past the size limit is a write error, not a death by SIGXFSZ
  // that blames the module and leaves the files.
  const std::string shorter = (dir / "long.json").string();
  std::ofstream(shorter) << R"({"frames": [0, 5000], "objects": [{"name": "a"}]})";
  const pid_t child = start_bench({"run", shorter, "--json", (dir / "out.json").string()}, -1, err,
                                  tmp.string(), false, 200 * 1024);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  EXPECT_NE(read_text(err).find("out.json: cannot write: File too large (wrote nothing)"),
            std::string::npos)
      << read_text(err);
  EXPECT_EQ(left_in(dir, {"long.json", "tmp", "stderr.txt"}), std::vector<std::string>{});
  EXPECT_EQ(left_in(tmp, {}), std::vector<std::string>{});
}

// A reader that goes away (`run | head -1`) ends the program quietly, as
// it ends git: by SIGPIPE, no CRASH line, nothing blamed on the module, and
// no temporary file, partial output or channel left.
TEST(Program, AClosedPipeEndsTheProgramQuietly) {
  namespace fs = std::filesystem;
  const fs::path dir = output_path("closed_pipe");
  const fs::path tmp = dir / "tmp";
  fs::remove_all(dir);
  fs::create_directories(tmp);
  const std::string scene = (dir / "long.json").string();
  std::ofstream(scene) << R"({"frames": [0, 20000], "objects": [{"name": "a"}]})";
  const std::string err = (dir / "stderr.txt").string();
  const std::vector<std::vector<std::string>> commands = {
      {"run", scene, "--json", (dir / "pipe.json").string()},
      {"run", scene, "--trace"},
      {"validate", "--junit", (dir / "vpipe.xml").string()},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0] + " " + command.back());
    int pipe_ends[2];
    // Neither end stays open in the program but its standard output.
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    const pid_t child = start_bench(command, pipe_ends[1], err, tmp.string(), false);
    ASSERT_GT(child, 0);
    close(pipe_ends[1]);
    char c = 0;
    while (read(pipe_ends[0], &c, 1) == 1 && c != '\n') {
    }
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    EXPECT_EQ(read_text(err), "");
    EXPECT_EQ(left_in(dir, {"long.json", "tmp", "stderr.txt"}), std::vector<std::string>{});
    EXPECT_EQ(left_in(tmp, {}), std::vector<std::string>{});
  }
}
#endif

#if defined(_WIN32)
// A reader that goes away (`run | more`, closed after a line) ends the
// program quietly, as it ends git on Windows: the write fails, the exit
// status is 141 (as after SIGPIPE on Linux), nothing is on stderr, no CRASH
// line, and no temporary file, partial output or channel is left.
TEST(Program, AClosedPipeEndsTheProgramQuietly) {
  namespace fs = std::filesystem;
  const fs::path dir = output_path("closed_pipe");
  const fs::path tmp = dir / "tmp";
  fs::remove_all(dir);
  fs::create_directories(tmp);
  const std::string scene = (dir / "long.json").string();
  std::ofstream(scene) << R"({"frames": [0, 20000], "objects": [{"name": "a"}]})";
  const std::string err = (dir / "stderr.txt").string();
  const std::string prefix =
      "set \"TMP=" + native(tmp.string()) + "\"&& set \"TEMP=" + native(tmp.string()) + "\"&& ";
  const std::vector<std::string> commands = {
      "run " + quoted(scene) + " --json " + quoted((dir / "pipe.json").string()),
      "run " + quoted(scene) + " --trace",
      "validate --junit " + quoted((dir / "vpipe.xml").string()),
  };
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    EXPECT_EQ(support::run_into_closed_pipe(TOLVANE_BENCH_PROGRAM, command, err, 1, prefix), 141);
    EXPECT_EQ(read_text(err), "");
    EXPECT_EQ(left_in(dir, {"long.json", "tmp", "stderr.txt"}), std::vector<std::string>{});
    EXPECT_EQ(left_in(tmp, {}), std::vector<std::string>{});
  }
}
#endif

std::size_t line_count(const std::string& text, const std::string& prefix) {
  std::size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
  return n;
}

// How many checks validate has: a line each in --list.
std::size_t check_count() {
  static const std::size_t n = line_count(bench("validate --list").out, "");
  return n;
}

// Names from a scene never reach the terminal raw: an escape sequence or a
// line end in one cannot forge the one-line error format.
TEST(Program, SceneTextIsEscapedOnTheTerminal) {
  const std::string scene = output_path("program_escape.json");
  std::ofstream(scene, std::ios::binary)
      << R"({"objects": [{"name": "a", "\u001b[2Jx\nFAKE: y": 1}]})";
  const Ran r = bench("run " + quoted(scene));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("unknown key \"\\x1B[2Jx\\x0AFAKE: y\""), std::string::npos) << r.err;

  // A name in the frame table keeps its row one line.
  std::ofstream(scene, std::ios::binary)
      << R"({"frames": [0, 1], "objects": [{"name": "a\u001b[2J\nFAKE b"}]})";
  const Ran played = bench("run " + quoted(scene));
  EXPECT_EQ(played.status, 0) << played.err;
  EXPECT_EQ(played.out.find('\x1b'), std::string::npos) << played.out;
  EXPECT_NE(played.out.find("\n     1  a\\x1B[2J\\x0AFAKE b  none "), std::string::npos)
      << played.out;
}

// The last 32-bit frame plays and is recorded once. The frames the
// document's time cannot carry to the module are one note, printed and in
// the record.
TEST(Program, TheLastFrameOfThe32BitRangePlays) {
  const std::string scene = output_path("program_last_frame.json");
  const std::string json = output_path("program_last_frame.run.json");
  std::ofstream(scene, std::ios::binary)
      << R"({"frames": [2147483000, 2147483647], "objects": [{"name": "a"}]})";
  const Ran r =
      bench("run " + quoted(scene) + " --frames 2147483647:2147483647 --json " + quoted(json));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n2147483647  a "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\n2147483646 "), std::string::npos) << r.out;
  const std::string note =
      "frame 2147483000 cannot be carried exactly by the document's time (two 32-bit floats); "
      "the module reads frame 2147482879";
  const std::string::size_type at = r.out.find("\nnote: " + note + " (");
  EXPECT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\nnote: ", at + 1), std::string::npos) << r.out;
  const nlohmann::json notes = nlohmann::json::parse(read_text(json)).at("notes");
  ASSERT_EQ(notes.size(), 1u) << notes;
  EXPECT_EQ(notes[0].get<std::string>().rfind(note + " (", 0), 0u) << notes;
}

TEST(Program, ValidateExitsOneOnlyWhenACheckFails) {
  const Ran good = bench("validate" + shipped::skip_failing_checks());
  const std::size_t chosen = check_count() - shipped::failing_checks().size();
  const std::string n = std::to_string(chosen);
  EXPECT_EQ(good.status, 0) << good.out;
  EXPECT_NE(good.out.find("\nPASS lifecycle.order\n"), std::string::npos) << good.out;
  // What the module assumes of the host is its own status, not a failure.
  EXPECT_NE(good.out.find("\nASSUMES scene.press_before_evaluation: relies on the host "
                          "evaluating an edited document before a message"),
            std::string::npos)
      << good.out;
  EXPECT_NE(good.out.find("\n" + n + " checks: " + std::to_string(chosen - 1) +
                          " passed, 0 failed, 0 skipped, 1 assumes\n"),
            std::string::npos)
      << good.out;

  const std::string json = output_path("program_validate.json");
  const Ran leak =
      bench("validate --module " + quoted(FIXTURE_LEAK_STRING) + " --json " + quoted(json));
  EXPECT_EQ(leak.status, 1);
  EXPECT_NE(leak.out.find("\nFAIL end.value_objects: 1 string alive at the end\n"),
            std::string::npos)
      << leak.out;
  EXPECT_EQ(nlohmann::json::parse(read_text(json))["format"], "tolvane-bench-validate");
}

// How a write through a null address ends a process, in the words of
// validate; what the image decoder says of a file that is no image it can
// read.
#if defined(_WIN32)
constexpr const char* null_write = "exception 0xC0000005 (access violation)";
constexpr const char* icon_words = "not a readable image";
#else
constexpr const char* null_write = "signal SIGSEGV";
constexpr const char* icon_words = "not a readable TIFF image";
#endif

TEST(Program, ValidateOutlivesAModuleThatCrashesHangsOrEndsTheProcess) {
  struct Case {
    const char* module;
    std::string line;  // the start of a check's line
  };
  const std::string escaped =
      std::string(
#if defined(_WIN32)
          // The module's own runtime finds no handler and aborts.
          "CRASH lifecycle.order: the module ended the process early (exit status 3); last host "
          "call "
#else
          "CRASH lifecycle.order: signal SIGABRT, an exception escaped the module: fixture's own "
          "failure; last host call "
#endif
          ) +
      entry::string_init::name + "(";
  const std::string crash_start = std::string("CRASH lifecycle.order: ") + null_write +
                                  "; last host call " + entry::string_init::name + "(";
  const std::string crash_press = std::string("CRASH scene.capture_replay: ") + null_write;
  const Case cases[] = {
      {FIXTURE_CRASH_START, crash_start},
      {FIXTURE_CRASH_PRESS, crash_press},
      {FIXTURE_LOOP_EVALUATE, "TIMEOUT scene.world_kept: no end within "},
      {FIXTURE_EXIT_START,
       "CRASH lifecycle.order: the module ended the process early (exit status 0); last host "
       "call " +
           std::string(entry::string_init::name) + "("},
      {FIXTURE_THROW_ENTRY, escaped},
  };
  const std::string json = output_path("program_hostile.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    std::filesystem::remove(json);
    const Ran r =
        // One at a time: under Wine, children started together take more
        // than the second to start.
        bench("validate -j 1 --timeout 1 --module " + quoted(c.module) + " --json " + quoted(json));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\n" + std::string(c.line)), std::string::npos) << r.out;
    // Every check still has its line, and the JSON holds them all.
    std::size_t checks = 0;
    for (const char* status : {"PASS ", "FAIL ", "SKIP ", "CRASH ", "TIMEOUT ", "ASSUMES "}) {
      checks += line_count(r.out, status);
    }
    EXPECT_EQ(checks, check_count()) << r.out;
    EXPECT_NE(r.out.find("\n" + std::to_string(check_count()) + " checks: "), std::string::npos)
        << r.out;
    ASSERT_TRUE(std::filesystem::exists(json));
    EXPECT_EQ(nlohmann::json::parse(read_text(json))["checks"].size(), check_count());
  }
}

// Every line of `text` that starts with `prefix`, whole.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// A module that stops itself, takes all memory, floods or closes its
// output: each check still has its line, in the check list's order, with
// the cause named, and the command that runs it alone again.
TEST(Program, ValidateNamesAStopTheMemoryLimitAndTheModulesOutput) {
  struct Case {
    const char* module;
    const char* options;
    std::vector<std::string> seen;  // parts of the output, in this order
    int status;
  };
  const std::string start_line = std::string("last host call ") + entry::string_init::name + "(";
  const Case cases[] = {
#if defined(_WIN32)
    // A suspended thread is not a stopped process: the wait cannot tell
    // it from a loop, and ends it at the time limit.
    {FIXTURE_STOP_START, "--timeout 2", {"\nTIMEOUT lifecycle.order: no end within "}, 1},
#else
    {FIXTURE_STOP_START,
     "",
     {"\nTIMEOUT lifecycle.order: the module's process was stopped by signal SIGSTOP: ended at "
      "once, as a stopped process never goes on; last host call ",
      "\n  reproduce: tolvane-bench validate --only lifecycle.order --module "},
     1},
#endif
    {FIXTURE_ALLOCATE_START,
     "--memory 64",
     {"\nMEMORY lifecycle.order: the module went past the 64 MB limit; last host call ",
      "\n  reproduce: tolvane-bench validate --only lifecycle.order --module ", " --memory 64\n",
      "over the memory limit\n"},
     1},
#if !defined(_WIN32)
    // Wine refuses no allocation at the limit. Here the limit is reached
    // and the refused block's null written through within microseconds,
    // between two looks of the parent at the child; and a module that gave
    // all it took back before it crashed crashed on its own.
    {FIXTURE_FILLS_LIMIT_AT_ONCE,
     "--memory 64",
     {"\nMEMORY lifecycle.order: the module went past the 64 MB limit; last host call ",
      "\n  reproduce: tolvane-bench validate --only lifecycle.order --module ", " --memory 64\n",
      "over the memory limit\n"},
     1},
    {FIXTURE_CRASH_AFTER_LIMIT,
     "--memory 64",
     {"\nCRASH lifecycle.order: signal SIGSEGV; last host call ",
      "\n  reproduce: tolvane-bench validate --only lifecycle.order --module ", " --memory 64\n"},
     1},
#endif
    {FIXTURE_FLOOD_OUTPUT,
     "",
     {"\nFAIL lifecycle.order: the module printed ",
      " bytes on its standard output and error, more than the 65536 a check allows\n  | fixture "
      "output line ",
      " not shown)\n  reproduce: tolvane-bench validate --only lifecycle.order --module "},
     1},
    // Closed streams take nothing from validate: the fixture, sound
    // otherwise, fails no check.
    {FIXTURE_CLOSE_STREAMS,
     "",
     {"\nPASS lifecycle.order\n", "\nPASS scene.capture_replay\n",
      "\n" + std::to_string(check_count()) + " checks: "},
     0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    const Ran r = bench("validate " + std::string(c.options) + " --module " + quoted(c.module));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::size_t at = 0;
    for (const std::string& part : c.seen) {
      const std::size_t found = r.out.find(part, at);
      EXPECT_NE(found, std::string::npos) << part << "\n" << r.out;
      if (found != std::string::npos) at = found + part.size();
    }
    std::vector<std::string> names;
    for (const char* status :
         {"PASS ", "FAIL ", "SKIP ", "CRASH ", "TIMEOUT ", "ASSUMES ", "MEMORY "}) {
      for (const std::string& line : lines_starting(r.out, status)) {
        names.push_back(
            line.substr(line.find(' ') + 1, line.find_first_of(":") - line.find(' ') - 1));
      }
    }
    EXPECT_EQ(names.size(), check_count()) << r.out;
    // Each failure is followed by the command that repeats it.
    std::size_t failures = 0;
    for (const char* status : {"FAIL ", "CRASH ", "TIMEOUT ", "MEMORY "}) {
      failures += line_count(r.out, status);
    }
    EXPECT_EQ(line_count(r.out, "  reproduce: tolvane-bench validate --only "), failures);
  }
  // run says that the module closed the streams, which took nothing away.
  const Ran run = bench("run --module " + quoted(FIXTURE_CLOSE_STREAMS));
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.err, "tolvane-bench: the module closed the process's standard output or error\n");
}

// Checks in parallel print what one at a time prints, byte for byte;
// --fail-fast ends at the first failure in the list's order; after a check
// timed out, the later ones get a cut limit and say so; a selection of no
// check is an error.
TEST(Program, ValidateInParallelFailFastAndCutLimits) {
  const std::string healthy = "validate" + shipped::skip_failing_checks();
  const Ran one = bench(healthy + " -j 1");
  const Ran many = bench(healthy + " -j 8");
  EXPECT_EQ(one.status, 0) << one.out;
  EXPECT_EQ(many.out, one.out);

  const Ran fast = bench("validate --fail-fast -j 4 --module " + quoted(FIXTURE_LEAK_STRING));
  EXPECT_EQ(fast.status, 1) << fast.out;
  std::vector<std::string> seen;
  for (const std::string& line : lines_starting(fast.out, "")) {
    if (line.rfind("PASS ", 0) == 0 || line.rfind("FAIL ", 0) == 0 || line.rfind("SKIP ", 0) == 0) {
      seen.push_back(line.substr(
          5, line.find(':') == std::string::npos ? std::string::npos : line.find(':') - 5));
    }
  }
  const std::vector<std::string> names = tool::check_names();
  const auto failing = std::find(names.begin(), names.end(), "end.value_objects");
  ASSERT_NE(failing, names.end());
  EXPECT_EQ(seen, std::vector<std::string>(names.begin(), failing + 1)) << fast.out;
  const std::size_t left = static_cast<std::size_t>(names.end() - failing - 1);
  EXPECT_NE(fast.out.find("; " + std::to_string(left) + " not run after the first failure\n"),
            std::string::npos)
      << fast.out;

  const Ran cut =
      bench("validate -j 1 --timeout 8 --only scene.world_kept,scene.capture_replay --module " +
            quoted(FIXTURE_LOOP_EVALUATE));
  EXPECT_EQ(cut.status, 1) << cut.out;
  const std::vector<std::string> timeouts = lines_starting(cut.out, "TIMEOUT ");
  ASSERT_EQ(timeouts.size(), 2u) << cut.out;
  EXPECT_EQ(timeouts[0].rfind("TIMEOUT scene.world_kept: no end within 8 s; last host call ", 0),
            0u)
      << timeouts[0];
  // (A child slow to start may be cut before the module's first call.)
  EXPECT_EQ(timeouts[1].rfind("TIMEOUT scene.capture_replay: no end within 2 s, the limit cut "
                              "from 8 s after scene.world_kept timed out; ",
                              0),
            0u)
      << timeouts[1];
  // The last host call is a call the module made, not an evaluation's
  // frame marker.
  for (const std::string& line : timeouts) {
    EXPECT_EQ(line.find("last host call frame"), std::string::npos) << line;
  }

  const Ran none = bench("validate --skip \"*\"");
  EXPECT_EQ(none.status, 2) << none.out;
  EXPECT_EQ(none.err, "tolvane-bench: the patterns leave no check to run\n");
}

TEST(Program, RunAndDescribeEndWithALineWhenTheModuleDiesOrHangs) {
  struct Case {
    const char* command;
    const char* module;
    std::string line;  // stderr's last line starts so
  };
  const Case cases[] = {
      {"run", FIXTURE_CRASH_START,
       std::string("tolvane-bench: CRASH: ") + null_write + "; last host call " +
           entry::string_init::name + "("},
      {"describe", FIXTURE_CRASH_START,
       std::string("tolvane-bench: CRASH: ") + null_write + "; last host call " +
           entry::string_init::name + "("},
      {"run", FIXTURE_LOOP_EVALUATE,
       "tolvane-bench: TIMEOUT: the module's life did not end within 1 s; last host call "},
      {"describe", FIXTURE_EXIT_START,
       "tolvane-bench: CRASH: the module ended the process early (exit status 0); last host "
       "call " +
           std::string(entry::string_init::name) + "("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.module);
    const Ran r = bench(std::string(c.command) + " --timeout 1 --module " + quoted(c.module));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
    EXPECT_EQ(line_count(r.err, ""), 1u) << r.err;
    // The call's words read back as the trace prints them: the storage, not
    // yet a live string, as its address in hex.
    const std::string init = std::string(entry::string_init::name) + "(";
    if (c.line.size() < init.size() || c.line.substr(c.line.size() - init.size()) != init) continue;
    std::string rest = r.err.substr(std::min(r.err.size(), c.line.size()));
    rest.erase(std::remove(rest.begin(), rest.end(), '\r'), rest.end());
    ASSERT_EQ(rest.size(), 12u) << r.err;
    EXPECT_EQ(rest.substr(0, 2), "0x") << r.err;
    EXPECT_TRUE(std::all_of(rest.begin() + 2, rest.begin() + 10, [](char ch) {
      return std::isxdigit(static_cast<unsigned char>(ch));
    })) << r.err;
    EXPECT_EQ(rest.substr(10), ")\n") << r.err;
  }
}

// The value of the line of `text` that starts with `key`, or "".
std::string line_value(const std::string& text, const std::string& key) {
  const std::vector<std::string> lines = lines_starting(text, key);
  return lines.empty() ? std::string() : lines.front().substr(key.size());
}

// A walk's output as the user sees it: the lines without the time line
// (the one that depends on the walk's speed), and each file it left in
// its folder with what it holds.
struct SoakSeen {
  int status = 0;
  std::string lines;
  std::map<std::string, std::string> files;
  std::string json;
};

SoakSeen soak_in_fresh_folder(const std::string& arguments) {
  SoakSeen seen;
  const std::string json = output_path("soak_children.json");
  std::filesystem::remove(json);
  const std::vector<std::string> left = in_fresh_folder("soak_children", [&] {
    const Ran r = bench("soak " + arguments + " --json " + quoted(json));
    seen.status = r.status;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("time: ", 0) != 0) seen.lines += line + "\n";
    }
  });
  for (const std::string& name : left)
    seen.files[name] = read_text(output_path("soak_children") + "/" + name);
  seen.json = read_text(json);
  return seen;
}

// One child at a time or several at once, a walk is the same: its lines,
// its files and their bytes (the shrunk scene, the progress file), its
// counters. The finding is in round 3, and round 6 fails sooner in its
// round; the clean walk's counters add up over many children.
TEST(Program, SoakGivesTheSameWalkWhateverTheChildrenAtOnce) {
  struct Case {
    std::string arguments;
    int status;
  };
  const Case cases[] = {
      {"--seed 2 --steps 6500", 0},
      {"--seed 1 --steps 9000 --tags 1 --objects 2 --module " + quoted(REPARENT_KEEP_OBJECT), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const SoakSeen one = soak_in_fresh_folder(c.arguments + " -j 1");
    EXPECT_EQ(one.status, c.status) << one.lines;
    for (const char* jobs : {"2", "5"}) {
      SCOPED_TRACE(jobs);
      const SoakSeen several = soak_in_fresh_folder(c.arguments + " -j " + jobs);
      EXPECT_EQ(several.status, one.status);
      EXPECT_EQ(several.lines, one.lines);
      EXPECT_EQ(several.files, one.files);
      EXPECT_EQ(several.json, one.json);
    }
  }
}

// A module that crashes, loops, stops itself, ends the process, floods or
// closes its output, or takes all memory: soak survives it with one line
// for it, exit status 1, and a scene; run of that scene ends as soak says
// its replay ended, and for a crash, an exit and a stop that is how the
// round ended.
TEST(Program, SoakOutlivesAHostileModuleAndWritesTheSceneThatReplaysIt) {
  struct Case {
    const char* module;
    const char* options;
    std::string line;           // soak's line for it starts so
    std::string replayed;       // the written scene's replay starts so ("": as soak's line)
    const char* children = "";  // soak's own options: how many children play at once
  };
  const Case cases[] = {
    {FIXTURE_CRASH_PRESS, "", std::string("CRASH in round 1 at step "), ""},
    {FIXTURE_EXIT_START, "",
     "CRASH in round 1 before its first step: the module ended the process early (exit status "
     "0)",
     ""},
#if defined(_WIN32)
    {FIXTURE_STOP_START, "--timeout 2",
     "TIMEOUT in round 1 before its first step: the module's life did not end within ",
     "TIMEOUT: the module's life did not end within 2 s"},
#else
    {FIXTURE_STOP_START, "",
     "TIMEOUT in round 1 before its first step: the module's process was stopped by signal "
     "SIGSTOP",
     ""},
#endif
    {FIXTURE_LOOP_EVALUATE, "--timeout 2",
     "TIMEOUT in round 1 at step 1: the module's life did not end within ",
     "TIMEOUT: the module's life did not end within 2 s"},
    {FIXTURE_ALLOCATE_START, "--memory 64",
     "MEMORY in round 1 before its first step: the module went past the 64 MB limit",
     "MEMORY: the module went past the 64 MB limit"},
#if !defined(_WIN32)
    // Refused at the limit the moment it is reached (Wine refuses nothing
    // there), and a crash once all was given back.
    {FIXTURE_FILLS_LIMIT_AT_ONCE, "--memory 64",
     "MEMORY in round 1 before its first step: the module went past the 64 MB limit",
     "MEMORY: the module went past the 64 MB limit"},
    {FIXTURE_CRASH_AFTER_LIMIT, "--memory 64",
     "CRASH in round 1 before its first step: signal SIGSEGV", ""},
#endif
    // One child may play both rounds, or each its own.
    {FIXTURE_FLOOD_OUTPUT, "", "OUTPUT in round", "no finding; the module printed "},
    {FIXTURE_CLOSE_STREAMS, "", "OUTPUT in round",
     "no finding; the module closed the standard output and error of its process"},
    // Children at once: the lowest failing round wins, though the round
    // above it fails first (round 2's crash comes before round 1's
    // time-out, and each round's press may come first).
    {FIXTURE_CRASH_PRESS, "", std::string("CRASH in round 1 at step "), "", "-j 4"},
    {FIXTURE_FIRST_EVALUATION_FAILS, "--timeout 2",
     "TIMEOUT in round 1 at step 1: the module's life did not end within ",
     "TIMEOUT: the module's life did not end within 2 s", "-j 1"},
    {FIXTURE_FIRST_EVALUATION_FAILS, "--timeout 2",
     "TIMEOUT in round 1 at step 1: the module's life did not end within ",
     "TIMEOUT: the module's life did not end within 2 s", "-j 4"},
  };
  const std::string progress = output_path("soak_hostile.progress");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.module) + " " + c.children);
    std::filesystem::remove(progress);
    const Ran soak = bench("soak --steps 1500 " + std::string(c.options) + " " + c.children +
                           " --progress " + quoted(progress) + " --module " + quoted(c.module));
    EXPECT_EQ(soak.status, 1) << soak.out << soak.err;
    std::string line;
    for (const char* word : {"CRASH ", "TIMEOUT ", "MEMORY ", "OUTPUT "}) {
      for (const std::string& l : lines_starting(soak.out, word)) line += l;
    }
    EXPECT_EQ(line.rfind(c.line, 0), 0u) << soak.out << soak.err;
    if (std::string(c.module) == FIXTURE_CRASH_PRESS) {
      EXPECT_NE(line.find(std::string(": ") + null_write), std::string::npos) << line;
    }
    // The seed and the steps so far, as they were before the failing round.
    EXPECT_NE(read_text(progress).find("\nseed 1\nsteps 0 of 1500\nround 1\n"), std::string::npos)
        << read_text(progress);

    const std::string scene = line_value(soak.out, "scene: ");
    const std::string replayed = line_value(soak.out, "run of the scene: ");
    ASSERT_FALSE(scene.empty()) << soak.out << soak.err;
    const std::string expected = c.replayed.empty() ? line.substr(0, line.find(' ')) + ": " +
                                                          line.substr(line.find(": ") + 2)
                                                    : c.replayed;
    EXPECT_EQ(replayed.rfind(expected, 0), 0u) << replayed << "\n" << soak.out;
    const std::string replay = line_value(soak.out, "replay: tolvane-bench ");
    EXPECT_EQ(replay, "run " + scene + " --module " + native(c.module)) << soak.out;
    if (replayed.rfind("no finding", 0) == 0) continue;
    // run of the written scene ends with the line soak gave for its replay.
    const Ran run =
        bench("run " + quoted(scene) + " " + c.options + " --module " + quoted(c.module));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    // The same line, the call's arguments aside (addresses differ from
    // process to process).
    auto call = [](const std::string& text) {
      return text.substr(0, text.find('(', text.find("; last host call ")));
    };
    EXPECT_EQ(call(lines_starting(run.err, "tolvane-bench: ").back()),
              call("tolvane-bench: " + replayed))
        << run.err;
  }
}

TEST(Program, ValidateListsChoosesAndWritesJsonAndJunit) {
  const Ran list = bench("validate --list");
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_GE(line_count(list.out, ""), 16u) << list.out;
  // Each line: the name, its group and what it proves, in columns.
  EXPECT_NE(list.out.find("\nscene.world_kept  "), std::string::npos) << list.out;
  for (const auto& [name, group] :
       {std::pair{"lifecycle.order", "interface"}, std::pair{"scene.world_kept", "tolvane"},
        std::pair{"faults.host_alloc", "interface"}}) {
    const std::string lines = "\n" + list.out;
    const std::size_t at = lines.find(std::string("\n") + name + " ");
    ASSERT_NE(at, std::string::npos) << list.out;
    const std::string line = lines.substr(at + 1, lines.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find(std::string("  ") + group + "  "), std::string::npos) << line;
  }

  // Only an area and a pattern, less one check; the JSON on stdout, the
  // lines on stderr.
  const std::string junit = output_path("program_validate.xml");
  const Ran chosen = bench(
      "validate --only lifecycle,*.world_kept --skip lifecycle.nesting "
      "--json - --junit " +
      quoted(junit));
  EXPECT_EQ(chosen.status, 0) << chosen.err;
  const nlohmann::json j = nlohmann::json::parse(chosen.out);
  std::vector<std::string> names;
  for (const auto& c : j["checks"]) {
    names.push_back(c["name"]);
    const bool profile = c["name"] == "scene.world_kept" || c["name"] == "lifecycle.banner";
    EXPECT_EQ(c["group"], profile ? "tolvane" : "interface");
    EXPECT_EQ(c["result"], "pass");
    EXPECT_FALSE(c["description"].get<std::string>().empty());
    EXPECT_GE(c["seconds"].get<double>(), 0.0);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "lifecycle.order", "lifecycle.refused_versions", "lifecycle.refused_paths",
                       "lifecycle.start_before_message", "lifecycle.action_codes",
                       "lifecycle.unhandled_messages", "lifecycle.repeated_message",
                       "lifecycle.path_capacity", "lifecycle.repeated_load", "lifecycle.banner",
                       "scene.world_kept"}));
  EXPECT_NE(chosen.err.find("PASS scene.world_kept\n"), std::string::npos) << chosen.err;
  const std::string xml = read_text(junit);
  EXPECT_NE(xml.find("<testsuite name=\"tolvane-bench validate\" tests=\"11\" failures=\"0\" "
                     "errors=\"0\" skipped=\"0\""),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<testcase classname=\"scene\" name=\"scene.world_kept\""), std::string::npos)
      << xml;

  const Ran leak =
      bench("validate --only end --module " + quoted(FIXTURE_LEAK_STRING) + " --junit -");
  EXPECT_EQ(leak.status, 1);
  EXPECT_NE(leak.out.find("<failure message=\"1 string alive at the end\">1 string alive at the "
                          "end</failure>"),
            std::string::npos)
      << leak.out;
}

TEST(Program, DescribeListsTheDescription) {
  const Ran r = bench("describe");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("tag type \"Tolvane\" (plug-in id " + std::to_string(Ttolvane) +
                       ")\n  icon: 32 x 32 pixels\n"
                       "  description: Ttolvane\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n       " + std::to_string(PARAM_POSE_ROTATION) +
                       "  PARAM_POSE_ROTATION  VECTOR  Pose Rotation  DEGREE\n"),
            std::string::npos)
      << r.out;
  // Each label with the symbol a scene file uses for it.
  EXPECT_NE(
      r.out.find("    label          symbol               value\n"
                 "    Target         PARAM_TARGET         an object's name, {\"tag\": a tag's "
                 "name} or null\n"
                 "    Restore Pose   PARAM_POSE_SWITCH    a whole number\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find("    Capture Pose   PARAM_CAPTURE_POSE   a button: a \"press_button\" event\n"),
      std::string::npos)
      << r.out;
}

// The labels of any module's description, from what describe read: one a
// scene cannot set says so.
TEST(Program, DescribeGivesTheSceneSymbolOfEveryLabel) {
  tool::DescribedTag tag;
  tag.name = "Other";
  tag.description = "Tother";
  tag.parameters = {{7, "P_NAME", "STRING", "Name", "", std::nullopt},
                    {8, "P_TURN", "VECTOR", "Turn", "DEGREE", tool::ParameterType::angles}};
  const std::string text = tool::description_text(tool::ModuleDescription{{tag}, {}, {}});
  EXPECT_NE(text.find("    label  symbol  value\n"
                      "    Name   P_NAME  (not in scene files)\n"
                      "    Turn   P_TURN  [heading, pitch, bank] in degrees\n"),
            std::string::npos)
      << text;
}

// --- a module folder with a broken or missing resource --------------------------

// The host answers the module as it would, with a failed load; only the
// output gains the load's reason: run's text and record, validate's lines
// and JSON, describe's text.
TEST(Program, EveryFailedLoadReachesTheOutputWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(const FolderCopy&)> breakage;
    std::string service;             // the host call whose load failed
    std::vector<std::string> words;  // of its reason
    std::string not_played;          // run's error
  };
  const std::string no_start = "the module's start failed";
  const std::string no_tag = "the module registered no tag type";
  const Case cases[] = {
      {"no res folder",
       [](const FolderCopy& f) { f.remove_resources(); },
       entry::resource_load::name,
       {"res: no resource directory"},
       no_tag},
      {"truncated icon",
       [](const FolderCopy& f) { f.write("tolvane.tif", f.read("tolvane.tif").substr(0, 300)); },
       entry::bitmap_load::name,
       {"tolvane.tif: ", icon_words},
       no_start},
      {"icon not a TIFF file",
       [](const FolderCopy& f) { f.write("tolvane.tif", "\x89PNG\r\n\x1a\nnot an image"); },
       entry::bitmap_load::name,
       {"tolvane.tif: ", icon_words},
       no_start},
      {"broken string table",
       [](const FolderCopy& f) {
         f.replace("strings_us/c4d_strings.str", "\"Tolvane\";", "Tolvane;");
       },
       entry::resource_load::name,
       {"c4d_strings.str:4: "},
       no_tag},
      {"lone surrogate in the string table",
       [](const FolderCopy& f) {
         f.replace("strings_us/c4d_strings.str", "\"Tolvane\";", "\"Tol\\uD800vane\";");
       },
       entry::resource_load::name,
       {"c4d_strings.str:4: ", "high surrogate without a low one"},
       no_tag},
      {"broken description",
       [](const FolderCopy& f) {
         f.replace("description/Ttolvane.res", "LONG PARAM_POSE_SWITCH",
                   "INTEGER PARAM_POSE_SWITCH");
       },
       description_library_entry::register_description::name,
       {"Ttolvane.res:14: "},
       no_start},
      {"missing description",
       [](const FolderCopy& f) { f.remove("description/Ttolvane.res"); },
       description_library_entry::register_description::name,
       {"Ttolvane.res: file not found"},
       no_start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FolderCopy folder;
    c.breakage(folder);
    const std::string module = " --module " + quoted(folder.module());
    auto has_reason = [&](const std::string& text) {
      for (const std::string& w : c.words) {
        if (text.find(w) == std::string::npos) return false;
      }
      return text.find(c.service + ": ") != std::string::npos;
    };

    const std::string json = output_path("program_failed_load.json");
    const std::string html = output_path("program_failed_load.html");
    std::filesystem::remove(json);
    std::filesystem::remove(html);
    const Ran run = bench("run --json " + quoted(json) + " --report " + quoted(html) + module);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(
        run.out.find("\nnot played: " + c.not_played + "\nfailed loads:\n  " + c.service + ": "),
        std::string::npos)
        << run.out;
    const std::string listed = run.out.substr(run.out.find("\nfailed loads:\n"));
    EXPECT_TRUE(has_reason(listed.substr(0, listed.find("\nconsole:")))) << run.out;
    // The record of a refused run: what was sent, the answers, the reason.
    const nlohmann::json record = nlohmann::json::parse(read_text(json));
    EXPECT_EQ(record["outcome"], "refused");
    EXPECT_EQ(record["error"], c.not_played);
    EXPECT_EQ(record["exit_status"], 1);
    ASSERT_EQ(record["failed_loads"].size(), 1u) << record["failed_loads"];
    EXPECT_TRUE(has_reason(record["failed_loads"][0])) << record["failed_loads"];
    EXPECT_TRUE(record["frames"].empty());
    const std::string report = read_text(html);
    EXPECT_NE(report.find("not played: " + tool::html_escape(c.not_played)), std::string::npos)
        << report;
    EXPECT_NE(report.find("<li>" + c.service + ": "), std::string::npos) << report;

    const Ran validate = bench("validate --only lifecycle.order --json -" + module);
    EXPECT_EQ(validate.status, 1) << validate.out << validate.err;
    const nlohmann::json checks = nlohmann::json::parse(validate.out);
    EXPECT_EQ(checks["checks"][0]["result"], "fail");
    EXPECT_TRUE(has_reason(checks["checks"][0]["detail"])) << checks["checks"][0]["detail"];
    EXPECT_NE(validate.err.find("FAIL lifecycle.order: "), std::string::npos) << validate.err;
    EXPECT_TRUE(has_reason(validate.err)) << validate.err;

    const Ran soak = bench("soak --steps 10" + module);
    EXPECT_EQ(soak.status, 2) << soak.out << soak.err;
    EXPECT_NE(soak.err.find(c.not_played + "; failed loads: " + c.service + ": "),
              std::string::npos)
        << soak.err;
    EXPECT_TRUE(has_reason(soak.err)) << soak.err;
    EXPECT_EQ(line_count(soak.err, ""), 1u) << soak.err;

    const Ran describe = bench("describe" + module);
    EXPECT_EQ(describe.status, 1) << describe.out << describe.err;
    EXPECT_NE(describe.out.find("\nfailed loads:\n  " + c.service + ": "), std::string::npos)
        << describe.out;
    EXPECT_TRUE(has_reason(describe.out)) << describe.out;
  }
}

// Text of the module's resource files, whatever bytes it holds, reaches the
// terminal escaped (one line stays one line, no escape sequence gets
// through) and the JSON as valid UTF-8.
TEST(Program, ResourceTextIsEscapedOnTheTerminalAndValidInJson) {
  struct Case {
    const char* name;
    std::string file, from, to;  // the change to the module's folder
    std::string shown;           // how describe and run show the text
    bool renamed = true;         // the tag's name changed: the default scene is not for it
  };
  const Case cases[] = {
      {"a byte that is not UTF-8 in the name", "strings_us/c4d_strings.str", "\"Tolvane\"",
       "\"Tol\xFFvane\"", "Tol\\xFFvane"},
      {"a line end in the name", "strings_us/c4d_strings.str", "\"Tolvane\"", "\"Tol\\nvane\"",
       "Tol\\x0Avane"},
      {"an escape sequence in the name", "strings_us/c4d_strings.str", "\"Tolvane\"",
       "\"Tol\x1b[2Jvane\"", "Tol\\x1B[2Jvane"},
      {"a byte that is not UTF-8 in a label", "strings_us/description/Ttolvane.str",
       "\"Pose Frame\"", "\"Pose \xFF\x1b]0;x\x07 Frame\"", "Pose \\xFF\\x1B]0;x\\x07 Frame",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FolderCopy folder;
    folder.replace(c.file, c.from, c.to);
    const std::string module = " --module " + quoted(folder.module());
    auto raw = [](const std::string& text) {
      return text.find('\xFF') != std::string::npos || text.find('\x1b') != std::string::npos ||
             text.find('\x07') != std::string::npos;
    };

    const Ran describe = bench("describe" + module);
    EXPECT_EQ(describe.status, 0) << describe.out << describe.err;
    EXPECT_NE(describe.out.find((c.renamed ? "\ntag type \"" : "  ") + c.shown +
                                (c.renamed ? "\" (plug-in id " : "\n")),
              std::string::npos)
        << describe.out;
    EXPECT_FALSE(raw(describe.out + describe.err)) << describe.out << describe.err;

    // The default scene's tag type is "Tolvane": a renamed tag makes it a
    // bad scene for the module, which names the type it has.
    const Ran run = bench("run --json -" + module);
    EXPECT_FALSE(raw(run.err)) << run.err;
    if (c.renamed) {
      EXPECT_EQ(run.status, 2) << run.err;
      EXPECT_NE(run.err.find("unknown tag type \"Tolvane\" (known: " + c.shown + ")"),
                std::string::npos)
          << run.err;
      EXPECT_EQ(line_count(run.err, ""), 1u) << run.err;
    } else {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(nlohmann::json::accept(run.out)) << run.out;
    }

    // A soak round is a scene file, which holds UTF-8 text only.
    if (c.renamed) {
      const Ran soak = bench("soak --steps 10" + module);
      EXPECT_FALSE(raw(soak.out + soak.err)) << soak.out << soak.err;
      if (c.to.find('\xFF') != std::string::npos) {
        EXPECT_EQ(soak.status, 2) << soak.out << soak.err;
        EXPECT_NE(soak.err.find("the module's tag type \"" + c.shown +
                                "\" is not UTF-8 text, which a scene file cannot name"),
                  std::string::npos)
            << soak.err;
      } else {
        EXPECT_EQ(soak.status, 0) << soak.out << soak.err;
      }
    }

    // No check dies of the text it quotes.
    const Ran validate = bench("validate --json -" + module + shipped::skip_failing_checks());
    EXPECT_EQ(validate.status, 0) << validate.err;
    EXPECT_FALSE(raw(validate.err)) << validate.err;
    EXPECT_TRUE(nlohmann::json::accept(validate.out)) << validate.out;
  }
}

TEST(Program, UsageErrorsExitTwoAndHelpZero) {
  struct Case {
    const char* arguments;
    int status;
    const char* first_line;  // of stderr, or of stdout for help
  };
  const Case cases[] = {
    {"", 2, "tolvane-bench: no command"},
    {"frobnicate", 2, "tolvane-bench: unknown command 'frobnicate'"},
    // A refused value is echoed.
    {"run --frames 5", 2, "tolvane-bench: --frames wants A:B, whole numbers with A <= B, not 5\n"},
    {"run --frames 50:10", 2,
     "tolvane-bench: --frames wants A:B, whole numbers with A <= B, not 50:10\n"},
    {"run --module", 2, "tolvane-bench: --module needs a value"},
    {"validate --trace", 2, "tolvane-bench: unknown option '--trace'"},
    {"describe extra", 2, "tolvane-bench: unexpected argument 'extra'"},
    {"run --json --help", 2, "tolvane-bench: --json needs a value"},
    {"run --report --trace", 2, "tolvane-bench: --report needs a value"},
    {"run --json a.json --json=b.json", 2, "tolvane-bench: --json is given twice"},
    {"run --jsn a.json", 2, "tolvane-bench: unknown option '--jsn' (did you mean --json?)"},
    {"rnu", 2, "tolvane-bench: unknown command 'rnu' (did you mean run?)"},
    {"run -- --trace", 2, "tolvane-bench: --trace: cannot read the file: "},
    {"validate --module=--x", 2, "tolvane-bench: --x: no such module file"},
    {"--version", 0, "tolvane-bench 1.0.0\n"},
    {"run a.json b.json", 2, "tolvane-bench: unexpected argument 'b.json'"},
    {"run no-such-scene.json", 2, "tolvane-bench: no-such-scene.json: cannot read the file: "},
    {"validate --module no-such.cdl", 2, "tolvane-bench: no-such.cdl: no such module file"},
    {"validate --only nothing.here", 2, "tolvane-bench: no check matches 'nothing.here'"},
    {"validate --skip \"zz*\"", 2, "tolvane-bench: no check matches 'zz*'"},
    {"validate --timeout 0", 2,
     "tolvane-bench: --timeout wants a number of seconds above 0 and at most 86400, not 0\n"},
    {"run --timeout soon", 2,
     "tolvane-bench: --timeout wants a number of seconds above 0 and at most 86400, not soon\n"},
    {"--help", 0, "usage: tolvane-bench COMMAND [OPTIONS]"},
    {"run --help", 0, "usage: tolvane-bench run [SCENE]"},
    {"validate --help", 0, "usage: tolvane-bench validate"},
    {"describe --help", 0, "usage: tolvane-bench describe"},
    {"soak --help", 0, "usage: tolvane-bench soak"},
    {"soak --steps 0", 2,
     "tolvane-bench: --steps wants a whole number from 1 to 1000000000, not 0\n"},
    {"soak --seed -1", 2, "tolvane-bench: --seed wants a whole number from 0 to 2^64-1, not -1\n"},
    {"soak -j 0", 2, "tolvane-bench: -j wants a number of children at once, 1 to 256, not 0\n"},
    // help COMMAND is COMMAND --help.
    {"help", 0, "usage: tolvane-bench COMMAND [OPTIONS]"},
    {"help run", 0, "usage: tolvane-bench run [SCENE]"},
    {"help soak", 0, "usage: tolvane-bench soak"},
    {"help rnu", 2, "tolvane-bench: unknown command 'rnu' (did you mean run?)\n"},
    {"help run soak", 2, "tolvane-bench: help takes one command\n"},
#if !defined(_WIN32)
    // Where paths take only '/', a Windows path is told so.
    {"validate --module no\\\\such.cdl", 2,
     "tolvane-bench: no\\such.cdl: no such module file (paths use / here, not \\)\n"},
    {"run scenes\\\\cup.json", 2,
     "tolvane-bench: scenes\\cup.json: cannot read the file: No such file or directory (paths use "
     "/ here, not \\)\n"},
#endif
    {"soak --module no-such.cdl", 2, "tolvane-bench: no-such.cdl: no such module file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Ran r = bench(c.arguments);
    EXPECT_EQ(r.status, c.status);
    const std::string& text = c.status == 0 ? r.out : r.err;
    EXPECT_EQ(text.rfind(c.first_line, 0), 0u) << text;
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
  }
  for (const char* command : {"run", "validate", "describe", "soak"}) {
    EXPECT_EQ(bench(std::string("help ") + command).out,
              bench(std::string(command) + " --help").out);
  }
  // A value option never took the flag after it as a file name.
  EXPECT_FALSE(std::filesystem::exists("--help"));
  EXPECT_FALSE(std::filesystem::exists("--trace"));
}

// --- the reference in docs/bench.md and the page docs/scenes.md --------------

const char* const commands[] = {"run", "validate", "describe", "soak"};

// Each option ("--name") the reference names, with the command it belongs
// to: the command of the example line that names it ("tolvane-bench run
// ..."), else of the section it stands in ("## run"), else none ("").
std::vector<std::pair<std::string, std::string>> named_options(const std::string& doc) {
  std::vector<std::pair<std::string, std::string>> named;
  std::istringstream lines(doc);
  std::string line, section;
  auto is_command = [](const std::string& word) {
    return std::find(std::begin(commands), std::end(commands), word) != std::end(commands);
  };
  auto name_char = [](char c) { return std::islower(static_cast<unsigned char>(c)) || c == '-'; };
  while (std::getline(lines, line)) {
    if (line.rfind("## ", 0) == 0) section = is_command(line.substr(3)) ? line.substr(3) : "";
    std::string command = section;
    const std::string program = "tolvane-bench ";
    if (std::size_t at = line.find(program); at != std::string::npos) {
      std::string word = line.substr(at + program.size());
      word = word.substr(0, word.find_first_of(" `"));
      if (is_command(word)) command = word;
    }
    for (std::size_t at = line.find("--"); at != std::string::npos; at = line.find("--", at + 2)) {
      if (at > 0 &&
          (name_char(line[at - 1]) || std::isalnum(static_cast<unsigned char>(line[at - 1]))))
        continue;
      // "--" alone, or a table's rule "|---|".
      if (at + 2 == line.size() || !std::islower(static_cast<unsigned char>(line[at + 2])))
        continue;
      std::size_t end = at + 2;
      while (end < line.size() && name_char(line[end])) ++end;
      named.emplace_back(command, line.substr(at, end - at));
      at = end - 2;
    }
  }
  return named;
}

// The options of `named` that no help text shows: a command's option must be
// in that command's help, one outside any command's section in any help.
std::vector<std::string> unknown_options(
    const std::vector<std::pair<std::string, std::string>>& named,
    const std::function<std::string(const std::string&)>& help) {
  auto shows = [](const std::string& text, const std::string& option) {
    for (std::size_t at = text.find(option); at != std::string::npos;
         at = text.find(option, at + 1)) {
      const std::size_t end = at + option.size();
      if (end == text.size() || !(std::isalnum(static_cast<unsigned char>(text[end])) ||
                                  text[end] == '-' || text[end] == '_'))
        return true;
    }
    return false;
  };
  std::vector<std::string> unknown;
  for (const auto& [command, option] : named) {
    bool shown = shows(help(command), option);
    if (command.empty()) {
      for (const char* c : commands) shown = shown || shows(help(c), option);
    }
    if (!shown) unknown.push_back((command.empty() ? "" : command + " ") + option);
  }
  return unknown;
}

std::string reference_text() {
  return read_text(std::string(TOLVANE_SOURCE_DIR) + "/docs/bench.md");
}

TEST(Program, EveryOptionTheReferenceNamesIsInItsCommandsHelp) {
  std::map<std::string, std::string> helps;
  auto help = [&](const std::string& command) {
    auto found = helps.find(command);
    if (found == helps.end()) found = helps.emplace(command, bench(command + " --help").out).first;
    return found->second;
  };
  const auto named = named_options(reference_text());
  EXPECT_GE(named.size(), 20u);
  EXPECT_EQ(unknown_options(named, help), std::vector<std::string>{});
  // The page that teaches scenes, too.
  const auto on_scenes_page =
      named_options(read_text(std::string(TOLVANE_SOURCE_DIR) + "/docs/scenes.md"));
  EXPECT_FALSE(on_scenes_page.empty());
  EXPECT_EQ(unknown_options(on_scenes_page, help), std::vector<std::string>{});

  // A bogus option, and a real one of another command, are both caught.
  const auto faulty = named_options(
      "## soak\n\n`--steps N`, `--frames A:B`\n\n## run\n\n    tolvane-bench soak --bogus\n"
      "`--trace`\n\n## Limits\n\n`--junit`, `--nothing`\n");
  EXPECT_EQ(unknown_options(faulty, help),
            (std::vector<std::string>{"soak --frames", "soak --bogus", "--nothing"}));
}

// A check as the reference's table and the check list give it: the name,
// the group and what it proves.
using CheckRow = std::array<std::string, 3>;

// The rows of the reference's table of checks, between its markers.
std::vector<CheckRow> check_rows(const std::string& doc) {
  std::vector<CheckRow> rows;
  const std::size_t begin = doc.find("<!-- checks: begin -->");
  const std::size_t end = doc.find("<!-- checks: end -->");
  if (begin == std::string::npos || end == std::string::npos) return rows;
  std::istringstream lines(doc.substr(begin, end - begin));
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t name_end = line.find("` | ");
    if (line.rfind("| `", 0) != 0 || name_end == std::string::npos || line.size() < 2 ||
        line.substr(line.size() - 2) != " |")
      continue;
    const std::size_t group_end = line.find(" | ", name_end + 4);
    if (group_end == std::string::npos) continue;
    std::string text = line.substr(group_end + 3, line.size() - 2 - group_end - 3);
    for (std::size_t at = text.find("\\|"); at != std::string::npos; at = text.find("\\|", at))
      text.erase(at, 1);
    rows.push_back(
        {line.substr(3, name_end - 3), line.substr(name_end + 4, group_end - name_end - 4), text});
  }
  return rows;
}

TEST(Program, TheReferencesTableOfChecksIsTheCheckList) {
  std::vector<CheckRow> listed;
  for (const tool::CheckInfo& c : tool::check_list()) {
    listed.push_back({c.name, c.group, c.description});
  }
  const auto documented = check_rows(reference_text());
  EXPECT_EQ(documented.size(), listed.size());
  for (std::size_t i = 0; i < std::min(documented.size(), listed.size()); ++i)
    EXPECT_EQ(documented[i], listed[i]) << "row " << i + 1 << " of the table";
}

}  // namespace

// --- hostile inputs: one line of the bench's own, exit status 2 ---------------

std::string write_file(const std::string& name, const std::string& bytes) {
  const std::string path = output_path(name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string module_bytes() { return read_text(TOLVANE_MODULE_FILE); }

// `err` without the lines of a sanitizer's report: under AddressSanitizer
// an allocation that fails is a report before the bench's own line.
std::string without_sanitizer_report(const std::string& err) {
  std::istringstream in(err);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // A sanitizer that cannot map its own memory lists the process's maps,
    // one "\t0xSTART-0xEND\tPATH" line each, between its "==" lines.
    if (line.empty() || line.rfind("==", 0) == 0 || line.rfind("    #", 0) == 0 ||
        line.rfind("SUMMARY:", 0) == 0 || line.rfind("\t0x", 0) == 0) {
      continue;
    }
    out += line + "\n";
  }
  return out;
}

// The inputs that once crashed, hung, ran out of memory or were blamed on
// the module: each is refused up front with one line, or ends as the
// bench's own failure, and nothing is written.
TEST(Program, HostileInputsAreOneLineOfTheBenchAndExitTwo) {
  struct Case {
    std::string what, arguments;
    std::string line;       // the one line on stderr
    bool held = false;      // run in an address space of 650 MB
    bool whole = true;      // else `line` is the line's start
    std::string or_line{};  // another line it may be
  };
  const std::string out_of_memory =
      "tolvane-bench: out of memory: the bench could not allocate what the command needs (wrote "
      "nothing)";
  std::vector<Case> cases;

  // A scene of one array of 30M numbers: 60 MB, under the file limit. Under
  // Linux the run's address space is held to 650 MB, which reading it needs
  // more than, to show running out of memory as the bench's own failure.
  std::string numbers = "{\"objects\": [], \"description\": [";
  numbers.reserve(60000100);
  for (int i = 0; i < 30000000; ++i) numbers += "1,";
  numbers.back() = ']';
  numbers += "}";
  const std::string big = write_file("hostile_numbers.json", numbers);
  numbers = {};
  const std::string json = output_path("hostile_out.json");
#if defined(_WIN32)
  // Under Windows its values may not find room in 2 GB of address space.
  cases.push_back(
      {"a 60 MB scene", "run " + quoted(big) + " --json " + quoted(json),
       "tolvane-bench: " + native(big) + ":1: \"description\" must be a text (wrote nothing)",
       false, true, out_of_memory});
#else
  cases.push_back({"a 60 MB scene in 650 MB", "run " + quoted(big) + " --json " + quoted(json),
                   out_of_memory, true});
#endif

  // 1000 objects recording a million frames: refused before any plays.
  std::string wide = "{\"frames\": [0, 999999], \"objects\": [";
  for (int i = 0; i < 1000; ++i)
    wide += (i ? ", " : "") + std::string("{\"name\": \"o") + std::to_string(i) + "\"}";
  const std::string frames = write_file("hostile_frames.json", wide + "]}");
  cases.push_back({"1000 objects in 10^6 frames",
                   "run " + quoted(frames) + " --json " + quoted(json),
                   "tolvane-bench: recording 1000 objects in 1000000 frames is 1000000000 "
                   "object-frames; a run keeps at most 10000000 (--frames A:B records fewer) "
                   "(wrote nothing)"});

  // Patterns that a backtracking matcher takes exponential time on.
  cases.push_back({"12 stars", "validate --only \"*a*a*a*a*a*a*a*a*a*a*a*a*b\"",
                   "tolvane-bench: no check matches '*a*a*a*a*a*a*a*a*a*a*a*a*b' (validate --list "
                   "names them)"});

  // Sound headers around scrambled loader tables, for every command.
  const struct {
    support::Scramble how;
    const char* name;
  } scrambles[] = {{support::Scramble::tables, "hostile_tables.cdl"},
                   {support::Scramble::inside, "hostile_inside.cdl"}};
  for (const auto& s : scrambles) {
    const std::string bytes = support::scrambled(module_bytes(), s.how);
    ASSERT_FALSE(bytes.empty());
    const std::string module = write_file(s.name, bytes);
#if defined(_WIN32)
    const std::string reason = s.how == support::Scramble::tables
                                   ? "the import directory points outside the file's sections"
                                   : "the import directory's library name points outside the "
                                     "file's sections";
#else
    const std::string reason = s.how == support::Scramble::tables
                                   ? "the dynamic section's DT_STRTAB points outside the file's "
                                     "segments"
                                   : "a relocation writes outside the file's segments";
#endif
    for (const char* command : {"run", "describe", "validate", "soak --steps 10"}) {
      cases.push_back({std::string(command) + " " + s.name,
                       std::string(command) + " --module " + quoted(module),
                       "tolvane-bench: " + native(module) + ": " + reason + " (0x7ffffff0)"});
    }
  }

  // A file whose first code crashes the loader (Linux; the Windows loader
  // refuses it): soak, which maps the module in its own process, maps it in
  // a child first.
  const std::string entry =
      write_file("hostile_entry.cdl", support::scrambled(module_bytes(), support::Scramble::entry));
  cases.push_back({"soak of a module whose loading crashes",
                   "soak --steps 10 --module " + quoted(entry),
                   "tolvane-bench: " + native(entry) + ": cannot be loaded: ", false, false});

  // The JSON parser stops at a NUL byte: what follows it must not pass.
  const std::string nul =
      write_file("hostile_nul.json", std::string("{\"objects\": []}") + '\0' + " not JSON {[");
  cases.push_back({"a NUL after the scene", "run " + quoted(nul),
                   "tolvane-bench: " + native(nul) + ":1: a NUL byte (byte 16): a scene is text"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(json);
    Ran r = bench(c.arguments, c.held ? "ulimit -v 650000; " : "");
    if (c.held) r.err = without_sanitizer_report(r.err);
    EXPECT_EQ(r.status, 2);
    if (!c.or_line.empty() && r.err == c.or_line + "\n") {
      // the other outcome
    } else if (c.whole) {
      EXPECT_EQ(r.err, c.line + "\n");
    } else {
      EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(r.err.find("CRASH"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(json));
  }
  std::filesystem::remove(big);

  // The bounds leave what lies within them: one recorded frame of the 1000
  // objects plays, and a pattern of 100,000 stars (Linux: a Windows command
  // line holds 32767 characters) picks every check.
  const Ran one = bench("run " + quoted(frames) + " --frames 0:0");
  EXPECT_EQ(one.status, 0) << one.err;
#if !defined(_WIN32)
  const Ran stars = bench("validate --list --only \"" + std::string(100000, '*') + "\"");
  EXPECT_EQ(stars.status, 0) << stars.err;
  EXPECT_EQ(line_count(stars.out, ""), check_count());
#endif
}

#if !defined(_WIN32)
// A run that outgrows the address space it was given (10,000 objects over
// 1000 frames, a hundred of them with tags that follow an animated carrier:
// the record alone takes 560 MB) is the bench's own failure: one line, exit
// status 2, no CRASH and no TIMEOUT (a sanitizer with no room left for its
// report would wait for ever: the parent ends the child at the limit), and
// the outputs it was to replace left as they were, with no partial file
// beside them.
TEST(Program, ARunOutOfMemoryIsTheBenchsOwnFailureAndLeavesItsOutputs) {
  namespace fs = std::filesystem;
  const fs::path dir = output_path("run_out_of_memory");
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string scene =
      "{\"frames\": [0, 999], \"objects\": [{\"name\": \"carrier\", \"keys\": [{\"frame\": 0, "
      "\"position\": [0, 0, 0]}, {\"frame\": 999, \"position\": [90, 0, 0]}]}";
  for (int i = 1; i < 10000; ++i) scene += ", {\"name\": \"o" + std::to_string(i) + "\"}";
  scene += "], \"tags\": [";
  for (int i = 1; i <= 100; ++i) {
    scene += std::string(i > 1 ? ", " : "") + "{\"object\": \"o" + std::to_string(i) +
             "\", \"parameters\": {\"PARAM_TARGET\": \"carrier\"}}";
  }
  std::ofstream((dir / "wide.json").string()) << scene << "]}";
  const std::string json = (dir / "out.json").string(), report = (dir / "out.html").string();
  std::ofstream(json) << "the earlier JSON";
  std::ofstream(report) << "the earlier report";
  const Ran r = bench("run " + quoted((dir / "wide.json").string()) + " --json " + quoted(json) +
                          " --report " + quoted(report),
                      "ulimit -v 650000; ");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(without_sanitizer_report(r.err),
            "tolvane-bench: out of memory: the bench could not allocate what the command needs "
            "(wrote nothing)\n");
  EXPECT_EQ(r.err.find("CRASH"), std::string::npos) << r.err;
  EXPECT_EQ(read_text(json), "the earlier JSON");
  EXPECT_EQ(read_text(report), "the earlier report");
  EXPECT_EQ(left_in(dir, {"wide.json", "out.json", "out.html"}), std::vector<std::string>{});
}
#endif

#if !defined(_WIN32)
// A FIFO as the scene is read by the bench before the module's child
// starts: without a writer it is refused after the wait limit, not after
// the module's time limit; with one the run plays what came through it.
TEST(Program, AFifoSceneIsReadFirstWithItsOwnLimit) {
  const std::string fifo = output_path("hostile.fifo");
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Ran alone = bench("run " + quoted(fifo) + " --timeout 100");
  EXPECT_EQ(alone.status, 2);
  EXPECT_EQ(alone.err, "tolvane-bench: " + fifo +
                           ": nothing came to read within 10 s (a FIFO without a writer?)\n");

  std::thread writer([&] {
    std::ofstream(fifo, std::ios::binary)
        << read_text(std::string(TOLVANE_SOURCE_DIR) + "/examples/default.json");
  });
  const Ran fed = bench("run " + quoted(fifo));
  writer.join();
  const Ran file =
      bench("run " + quoted(std::string(TOLVANE_SOURCE_DIR) + "/examples/default.json"));
  EXPECT_EQ(fed.status, file.status) << fed.err;
  // The same run but for the scene's name on the second line.
  auto after_name = [](const std::string& out) { return out.substr(out.find("actions:")); };
  EXPECT_EQ(after_name(fed.out), after_name(file.out));
  std::filesystem::remove(fifo);
}
#endif
