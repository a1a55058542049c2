// Each way a module or the bench can fail is named for what it is: the
// bench's own failures (out of memory, a sanitizer's report in its code, a
// reader that went away) are the bench's, a module's misuse of host values
// is named with the value and the entry, and a check's result of any size
// reaches the parent whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "abi/host_services.h"
#include "commands/isolation.h"
#include "host/paths.h"
#include "program_run.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

namespace {

using support::quoted;
using support::Ran;
using support::read_text;

std::string output_path(const std::string& name) {
  return std::string(TOLVANE_BINARY_DIR) + "/tests/command_line/" + name;
}

Ran run_program(const std::string& program, const std::string& arguments,
                const std::string& prefix = "") {
  return support::run_program(program, arguments, output_path("blame_test.stderr"), prefix);
}

Ran bench(const std::string& arguments, const std::string& prefix = "") {
  return run_program(TOLVANE_BENCH_PROGRAM, arguments, prefix);
}

// The last line of `err`: the bench's own, after any report a sanitizer
// printed before it.
std::string last_line(const std::string& err) {
  if (err.empty()) return err;
  const std::size_t before = err.rfind('\n', err.size() - 2);
  return before == std::string::npos ? err : err.substr(before + 1);
}

// The module that leaks 20 blocks after each refused allocation, at each of
// 100 positions: its findings are far more than a page of text, and every
// one of them is in the check's line and in the JSON.
TEST(Blame, ACheckResultOfAnySizeReachesTheParentWhole) {
  const std::string json = output_path("blame_many.json");
  const Ran r = bench("validate --only faults.host_alloc --module " +
                      quoted(FIXTURE_LEAKS_AFTER_REFUSAL) + " --json " + quoted(json));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("\nFAIL faults.host_alloc: call 1 of "), std::string::npos)
      << r.out.substr(0, 2000);
  EXPECT_EQ(r.out.find("CRASH"), std::string::npos) << r.out.substr(0, 2000);
  const nlohmann::json checks = nlohmann::json::parse(read_text(json))["checks"];
  ASSERT_EQ(checks.size(), 1u);
  const std::vector<std::string> findings = checks[0]["findings"];
  // A line for each of the 100 positions that leaks, to the last of them.
  ASSERT_EQ(findings.size(), 100u);
  EXPECT_EQ(findings.back().rfind("call 100 of ", 0), 0u) << findings.back();
  EXPECT_NE(findings.back().find("16 bytes from fixture, after a refused allocation:20"),
            std::string::npos)
      << findings.back();
  EXPECT_GT(checks[0]["detail"].get<std::string>().size(), 96u * 1024);
}

// A host value the module used after giving back its memory, and a byte
// copy it destroyed, are named as such: what the value was, which entry
// made or gave back its memory, and which entry used it.
TEST(Blame, HostValuesMisusedByTheModuleAreNamed) {
  struct Case {
    const char* module;
    const char* check;
    std::string seen;
  };
  const Case cases[] = {
      {FIXTURE_FREED_DIRECTORY, "end.value_objects",
       "use after free of a host value: file name in the " +
           std::string(entry::filename_directory::name) + " result, given back with " +
           entry::filename_delete::name + ", used by " + entry::filename_copy::name},
      {FIXTURE_COPY_DESTROYED, "end.value_objects",
       "string storage copied byte by byte, and the copy destroyed (" +
           std::string(entry::string_free::name) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    const Ran r =
        bench("validate -j 1 --only " + std::string(c.check) + " --module " + quoted(c.module));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\nFAIL " + std::string(c.check) + ": "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.seen), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("before construction"), std::string::npos) << r.out;
  }
}

#if defined(__SANITIZE_ADDRESS__)
// A sanitizer's report names whose code it saw the fault in: the module's
// is a CRASH of the module with what was seen; the bench's own is one line
// of the bench's, exit status 2.
TEST(Blame, ASanitizerReportBlamesTheCodeItWasIn) {
  const std::string module_line =
      "CRASH lifecycle.order: the module's code failed: AddressSanitizer reported "
      "heap-buffer-overflow in ";
  const Ran checked =
      bench("validate -j 1 --only lifecycle.order --module " + quoted(FIXTURE_OWN_OVERFLOW));
  EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("\n" + module_line), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("fixture_module.cpp:"), std::string::npos) << checked.out;
  EXPECT_EQ(checked.out.find("ended the process early"), std::string::npos) << checked.out;
  for (const char* command : {"run", "describe"}) {
    SCOPED_TRACE(command);
    const Ran r = bench(std::string(command) + " --module " + quoted(FIXTURE_OWN_OVERFLOW));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(last_line(r.err).find(
                  "tolvane-bench: CRASH: the module's code failed: AddressSanitizer reported "
                  "heap-buffer-overflow in "),
              std::string::npos)
        << r.err;
  }

  const Ran own = run_program(FAULTING_BENCH_PROGRAM, "overflow");
  EXPECT_EQ(own.status, 2) << own.err;
  const std::string line = last_line(own.err);
  EXPECT_EQ(line.rfind("tolvane-bench: the bench's own code failed, not the module: "
                       "AddressSanitizer reported heap-buffer-overflow in ",
                       0),
            0u)
      << own.err;
  EXPECT_NE(line.find("faulting_bench.cpp:"), std::string::npos) << line;
}
#endif

// A report of the undefined behaviour sanitizer names whose code it was
// in, as AddressSanitizer's does, with what it saw and where: the module's
// own (a module built with the sanitizers) is a CRASH of the module, in a
// check and in a command, and not its output; the bench's own is one line
// of the bench's, exit status 2.
TEST(Blame, AnUndefinedBehaviourReportBlamesTheCodeItWasIn) {
#if !defined(TOLVANE_UNDEFINED_SANITIZER)
  GTEST_SKIP() << "this build has no undefined behaviour sanitizer (the sanitized preset has)";
#else
  const std::string seen =
      "UndefinedBehaviorSanitizer reported signed integer overflow: 2147483647 + 1 cannot be "
      "represented in type 'int' at ";
  const Ran checked =
      bench("validate -j 1 --only lifecycle.order --module " + quoted(FIXTURE_OWN_UNDEFINED));
  EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("\nCRASH lifecycle.order: the module's code failed: " + seen),
            std::string::npos)
      << checked.out;
  EXPECT_NE(checked.out.find("fixture_module.cpp:"), std::string::npos) << checked.out;
  EXPECT_EQ(checked.out.find("\n  | "), std::string::npos) << checked.out;

  const Ran run = bench("run --module " + quoted(FIXTURE_OWN_UNDEFINED));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err.rfind("tolvane-bench: CRASH: the module's code failed: " + seen, 0), 0u)
      << run.err;

  const Ran own = run_program(FAULTING_BENCH_PROGRAM, "undefined");
  EXPECT_EQ(own.status, 2) << own.err;
  EXPECT_EQ(own.err.rfind("tolvane-bench: the bench's own code failed, not the module: " + seen, 0),
            0u)
      << own.err;
  EXPECT_NE(own.err.find("faulting_bench.cpp:"), std::string::npos) << own.err;
  EXPECT_NE(own.err.find(" (please report it)\n"), std::string::npos) << own.err;
  EXPECT_EQ(std::count(own.err.begin(), own.err.end(), '\n'), 1) << own.err;
#endif
}

#if defined(__SANITIZE_ADDRESS__)
// A sanitizer's report in a check's child is not what the module printed:
// the check's line says what the sanitizer saw, and no output is shown,
// counted or kept in the JSON for it; the same in run, where it is not "the
// module printed".
TEST(Blame, ASanitizerReportIsNotTheModulesOutput) {
  for (const std::string& module : {std::string(FIXTURE_OWN_OVERFLOW)}) {
    SCOPED_TRACE(module);
    const std::string json = output_path("blame_report.json");
    const Ran checked = bench("validate -j 1 --only lifecycle.order --module " + quoted(module) +
                              " --json " + quoted(json));
    EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("\nCRASH lifecycle.order: the module's code failed: "),
              std::string::npos)
        << checked.out;
    EXPECT_EQ(checked.out.find("\n  | "), std::string::npos) << checked.out;
    const nlohmann::json check = nlohmann::json::parse(read_text(json))["checks"][0];
    EXPECT_EQ(check["output_bytes"], 0) << check.dump();
    EXPECT_EQ(check["output"], "") << check.dump();

    const Ran run = bench("run --module " + quoted(module));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err.find("the module printed"), std::string::npos) << run.err;
  }
}
#endif

// Going past the memory limit is the module's while a call into it runs
// (its own allocation, or a host service it asked for memory), and the
// bench's own when the bench's code outside any call did it (the record of
// a scene too big for the limit): then one line of the bench's, exit
// status 2, and the outputs as they were.
TEST(Blame, TheMemoryLimitBlamesTheCodeThatWentPastIt) {
  std::vector<const char*> modules{FIXTURE_ALLOCATE_START, FIXTURE_HOST_ALLOC_UNBOUNDED};
#if !defined(_WIN32)
  // Wine refuses nothing at the limit; here the refusal comes microseconds
  // after the limit is reached.
  modules.push_back(FIXTURE_FILLS_LIMIT_AT_ONCE);
#endif
  for (const char* module : modules) {
    SCOPED_TRACE(module);
    const Ran r = bench("run --memory 64 --module " + quoted(module));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(
        last_line(r.err).rfind(
            "tolvane-bench: MEMORY: the module went past the 64 MB limit; last host call ", 0),
        0u)
        << r.err;
  }
#if defined(_WIN32)
  GTEST_SKIP() << "Wine keeps no job memory limit: no allocation is refused at it, so the "
                  "bench's own record is not told from the module's there";
#else
  // 20,000 objects without a tag over 100 frames: the host's scene and the
  // record, some 150 MB of the bench's own.
  const std::string scene = output_path("blame_big_scene.json");
  {
    std::ofstream out(scene);
    out << "{\"fps\": 30, \"frames\": [0, 100], \"objects\": [";
    for (int i = 0; i < 20000; ++i) {
      out << (i ? ", " : "") << "{\"name\": \"o" << i << "\", \"position\": [" << i << ", 0, 0]}";
    }
    out << "]}\n";
  }
  const std::string json = output_path("blame_big_scene_out.json");
  std::ofstream(json) << "as it was";
  const Ran r = bench("run " + quoted(scene) + " --memory 64 --json " + quoted(json));
  EXPECT_EQ(r.status, 2) << r.err;
  // Past the limit, or an allocation refused at it (a big one leaves the
  // child short of it): the bench's line either way.
  EXPECT_EQ(last_line(r.err).rfind("tolvane-bench: out of memory: the bench", 0), 0u) << r.err;
  EXPECT_EQ(r.out.find("MEMORY"), std::string::npos) << r.out;
  EXPECT_EQ(read_text(json), "as it was");
#endif
}

// Wherever in a child the bench's own allocation fails (before the check,
// in it, in a service the module called), validate and describe say that
// the bench ran out of memory, one line, exit status 2: never a CRASH, an
// exception that escaped the module, or the module ending the process.
TEST(Blame, TheBenchsOwnOutOfMemoryIsTheBenchs) {
  for (const char* command : {"validate -j 1 --only lifecycle.order", "describe"}) {
    // Past the allocations of the program's start, and before its end (the
    // check makes some 700 allocations under Wine, more on Linux).
    for (const char* nth : {"100", "300", "600"}) {
      SCOPED_TRACE(std::string(command) + ", allocation " + nth);
#if defined(_WIN32)
      const std::string prefix = std::string("set TOLVANE_TEST_REFUSE_NEW=") + nth + "&& ";
#else
      const std::string prefix = std::string("TOLVANE_TEST_REFUSE_NEW=") + nth + " ";
#endif
      const Ran r =
          run_program(REFUSING_BENCH_PROGRAM,
                      std::string(command) + " --module " + quoted(TOLVANE_MODULE_FILE), prefix);
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_EQ(r.err, std::string(tool::out_of_memory_line) + "\n") << r.err;
      EXPECT_EQ(r.out.find("CRASH"), std::string::npos) << r.out;
    }
    // A child that fails in its own start, before any module, is the
    // bench's too.
    const Ran early = run_program(REFUSING_BENCH_PROGRAM,
                                  std::string(command) + " --module " + quoted(TOLVANE_MODULE_FILE),
#if defined(_WIN32)
                                  "set TOLVANE_TEST_REFUSE_NEW=5&& ");
#else
                                  "TOLVANE_TEST_REFUSE_NEW=5 ");
#endif
    EXPECT_EQ(early.status, 2) << early.out << early.err;
    EXPECT_EQ(last_line(early.err).rfind(
                  "tolvane-bench: the bench's own child process ended before it ran the "
                  "module (",
                  0),
              0u)
        << early.err;
    EXPECT_EQ(early.out.find("CRASH"), std::string::npos) << early.out;
  }
}

// --in-process runs one check in the bench's own process: the module's
// crash is the process's, where a debugger stops; more than one check is
// refused.
TEST(Blame, InProcessRunsOneCheckInTheBenchsOwnProcess) {
  const Ran one = bench("validate --only lifecycle.order --in-process");
  EXPECT_EQ(one.status, 0) << one.out << one.err;
  EXPECT_NE(one.out.find("\nPASS lifecycle.order\n1 checks: 1 passed"), std::string::npos)
      << one.out;

  const Ran many = bench("validate --only lifecycle --in-process");
  EXPECT_EQ(many.status, 2) << many.out;
  EXPECT_EQ(
      many.err.rfind("tolvane-bench: --in-process runs one check, and the patterns choose ", 0), 0u)
      << many.err;
  EXPECT_EQ(std::count(many.err.begin(), many.err.end(), '\n'), 1) << many.err;

  const Ran crash =
      bench("validate --only lifecycle.order --in-process --module " + quoted(FIXTURE_CRASH_START));
  // No child to outlive it: no CRASH line and no summary, the program
  // itself ends (by the signal, or a sanitizer's exit).
  EXPECT_EQ(crash.out.find("CRASH"), std::string::npos) << crash.out;
  EXPECT_EQ(crash.out.find(" checks: "), std::string::npos) << crash.out;
  EXPECT_NE(crash.status, 0);
}

// run and describe keep what the module prints apart from their own
// output: shown after it, cut to the bound, a finding past the bound; a
// module that closes its standard streams silences nothing of the bench's.
TEST(Blame, RunAndDescribeCaptureWhatTheModulePrints) {
  for (const auto& [command, part] :
       {std::pair{"run", "\nconsole:\n  ||"}, std::pair{"describe", "\ntag type \""}}) {
    SCOPED_TRACE(command);
    const Ran flood = bench(std::string(command) + " --module " + quoted(FIXTURE_FLOOD_OUTPUT));
    EXPECT_EQ(flood.status, 1) << flood.err;
    EXPECT_EQ(flood.out.find("fixture output line"), std::string::npos);
    EXPECT_NE(flood.out.find(part), std::string::npos) << flood.out;
    // (Under Windows its line ends are two bytes.)
    EXPECT_EQ(flood.err.rfind("tolvane-bench: the module printed ", 0), 0u) << flood.err;
    EXPECT_NE(flood.err.find(" bytes on its standard output and error, more than the 65536 a "
                             "command allows:\n  | fixture output line "),
              std::string::npos)
        << flood.err;
    EXPECT_NE(flood.err.find(" not shown)\n"), std::string::npos) << flood.err;

    const Ran closed = bench(std::string(command) + " --module " + quoted(FIXTURE_CLOSE_STREAMS));
    EXPECT_EQ(closed.status, 1) << closed.err;
    EXPECT_EQ(closed.err,
              "tolvane-bench: the module closed the process's standard output or error\n");
    EXPECT_NE(closed.out.find(part), std::string::npos) << closed.out;
    EXPECT_EQ(closed.out.substr(closed.out.find('\n')), flood.out.substr(flood.out.find('\n')));
  }
}

#if !defined(_WIN32)
// A Windows module given to the Linux bench goes to the win32 bench under
// Wine, as the first line says, with its absolute paths on Wine's drive Z:
// and the win32 bench's exit status; without a win32 bench or Wine, one
// line says what to build or install and the command to run.
TEST(Blame, AWindowsModuleGoesToTheWin32BenchUnderWine) {
  const std::string module = output_path("blame_windows.cdl");
  std::ofstream(module, std::ios::binary) << "MZ" << std::string(62, '\0');
  const std::string win32_bench = output_path("blame_win32_bench.exe");
  std::ofstream(win32_bench) << "not run: the stand-in for Wine only echoes";
  const std::string wine = output_path("blame_wine");
  std::ofstream(wine) << "#!/bin/sh\necho \"wine ran: $*\"\nexit 3\n";
  std::filesystem::permissions(wine, std::filesystem::perms::owner_all);
  const std::string with_wine = "TOLVANE_WINE=" + wine + " ";
  const std::string handed = win32_bench + " validate --only lifecycle.order --module Z:" + module;
  const Ran r = bench(
      "validate --only lifecycle.order --module " + module + " --windows-bench " + win32_bench,
      with_wine);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err, "tolvane-bench: " + module +
                       " is a Windows module (PE), which the win32 bench checks under Wine: "
                       "running " +
                       wine + " " + handed + "\n");
  EXPECT_EQ(r.out, "wine ran: " + handed + "\n");
  // The bench named by the environment serves every command.
  const Ran described = bench("describe --module=" + module,
                              with_wine + "TOLVANE_WINDOWS_BENCH=" + win32_bench + " ");
  EXPECT_EQ(described.status, 3) << described.err;
  EXPECT_EQ(described.out, "wine ran: " + win32_bench + " describe --module=Z:" + module + "\n");

  const std::string what = "tolvane-bench: " + module +
                           " is a Windows module (PE), which the win32 bench checks under Wine; ";
  // The command to run names the bench where the win32 build puts it.
  const std::string where_built =
      std::filesystem::path(TOLVANE_BENCH_PROGRAM).parent_path().parent_path().parent_path() /
      "win32" / "tools" / "tolvane-bench.exe";
  const Ran no_bench =
      bench("run --module " + module + " --windows-bench /nowhere/tolvane-bench.exe", with_wine);
  EXPECT_EQ(no_bench.status, 2);
  EXPECT_EQ(no_bench.out, "");
  EXPECT_EQ(no_bench.err,
            what +
                "the win32 bench /nowhere/tolvane-bench.exe (--windows-bench) is no file: build it "
                "with `cmake --preset win32 && cmake --build --preset win32 -j 3` (or copy "
                "tolvane-bench.exe from a win32 build and name it with --windows-bench PATH); then "
                "run: " +
                wine + " " + where_built + " run --module Z:" + module + "\n");
  const Ran no_wine = bench("soak --module " + module + " --windows-bench " + win32_bench,
                            "TOLVANE_WINE=/nowhere/wine ");
  EXPECT_EQ(no_wine.status, 2);
  EXPECT_EQ(no_wine.err, what +
                             "Wine was not found on PATH (TOLVANE_WINE names it): install it "
                             "(apt-get install wine32); then run: wine " +
                             win32_bench + " soak --module Z:" + module + "\n");
}

// With the win32 build beside this one, a Windows module is described by
// the win32 bench, for real, under Wine.
TEST(Blame, TheWin32BenchBesideThisBuildDescribesAWindowsModule) {
  namespace fs = std::filesystem;
  const fs::path build = fs::path(TOLVANE_BENCH_PROGRAM).parent_path().parent_path().parent_path();
  const fs::path windows_module = build / "win32" / "plugin" / "tolvane" / "tolvane.cdl";
  const fs::path prefix = build / "win32" / "wineprefix";
  if (!fs::exists(build / "win32" / "tools" / "tolvane-bench.exe") || !fs::exists(windows_module) ||
      !fs::exists(prefix) || std::system("wine --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no win32 build with its Wine prefix beside this build";
  }
  const Ran r =
      bench("describe --module " + windows_module.string(), "WINEPREFIX=" + prefix.string() + " ");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("tolvane-bench: " + windows_module.string() +
                            " is a Windows module (PE), which the win32 bench checks under Wine: "
                            "running ",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.out.find("\ntag type \"Tolvane\" (plug-in id 1016883)\n"), std::string::npos)
      << r.out;
}

// A reader that is gone before the program writes (`... | head -0`) ends
// every command quietly, by SIGPIPE as git ends: nothing on stderr.
TEST(Blame, EveryCommandEndsQuietlyOnAClosedPipe) {
  const std::string err = output_path("blame_pipe.stderr");
  const std::vector<std::vector<std::string>> commands = {
      {"run"},
      {"run", "--trace"},
      {"describe"},
      {"validate", "-j", "2"},
      {"validate", "--list"},
      {"soak", "--steps", "1000"},
      {"--help"},
      {"--version"},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0] + " " + command.back());
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    const pid_t child = fork();
    if (child == 0) {
      dup2(ends[1], 1);
      std::freopen(err.c_str(), "w", stderr);
      std::vector<char*> argv{const_cast<char*>(TOLVANE_BENCH_PROGRAM)};
      for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(TOLVANE_BENCH_PROGRAM, argv.data());
      _exit(127);
    }
    close(ends[1]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    EXPECT_EQ(read_text(err), "");
  }
}
#endif

#if defined(_WIN32)
// A reader that is gone before the program writes ends every command
// quietly, as git ends on Windows: exit status 141, nothing on stderr.
TEST(Blame, EveryCommandEndsQuietlyOnAClosedPipe) {
  int n = 0;
  for (const char* command : {"run", "run --trace", "describe", "validate -j 2", "validate --list",
                              "soak --steps 1000", "--help", "--version"}) {
    SCOPED_TRACE(command);
    // A file each: a child just ended may hold the one before a moment.
    const std::string err = output_path("blame_pipe_" + std::to_string(++n) + ".stderr");
    EXPECT_EQ(support::run_into_closed_pipe(TOLVANE_BENCH_PROGRAM, command, err, 0), 141);
    EXPECT_EQ(read_text(err), "");
  }
}
#endif

}  // namespace
