// A module's life in a child process of tolvane-bench.
//
// The parent re-runs the program with hidden arguments in front of the
// usual ones, "--child CHANNEL KEY", and waits for it with a time limit. The
// channel is a small file that both processes map: the child keeps in it
// the latest host call the module made as the host's raw words (every call
// overwrites them, so a crash cannot take them away; the parent formats
// them only when it names the call), a note of how it is ending (an exception that
// escaped, an unhandled Windows exception), the names of its temporary
// files, and at the end its result. What the parent finds there after the
// child is gone says what happened, however the module ended the process;
// the parent removes the temporary files a crashed or killed child left.
//
// The parent writes a mark with KEY at the start of the channel; a child
// maps only a file of the channel's size that begins with that mark, and
// refuses any other before writing a byte, so the hidden mode cannot be
// pointed at a user's file.
//
// Two kinds of child:
//  - a check: "--child CHANNEL KEY check NAME MODULE" runs one check of
//    `validate` and writes its result; "--child CHANNEL KEY open MODULE"
//    only maps the module file;
//  - a whole command (run, describe): "--child CHANNEL KEY COMMAND ARGS..." runs
//    the command as usual; protected_life() in the child runs it and
//    records its exit status, in the parent it starts the child.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/child_process.h"
#include "host/host.h"
#include "host/result.h"
#include "validate/validate.h"

namespace tool {

// Call first in main with the arguments after the program's name. Not a
// child: records them (protected_life starts its child with them) and gives
// nothing. A check child: runs it and gives the process's exit status. A
// command child: takes the hidden arguments off and gives nothing, so main
// goes on with the command.
std::optional<int> child_entry(std::vector<std::string>& args);

// The line of a command that ran out of memory, in the parent or in a
// child: the bench's own failure (exit status 2), never the module's.
inline constexpr const char* out_of_memory_line =
    "tolvane-bench: out of memory: the bench could not allocate what the command needs (wrote "
    "nothing)";

// True in a child process.
bool is_child();

// This program's standard output or error is a pipe whose reader is gone
// (`... | head -1` has ended). On Linux a write there ends the program by
// SIGPIPE; Windows has no such signal, and its writes fail quietly, so the
// program asks (host::end_by_closed_pipe ends it then).
bool output_reader_gone();

// The bench ran out of memory: in a child, tells the parent, which prints
// out_of_memory_line; elsewhere prints it.
void bench_out_of_memory();

// Keeps the raw words of the latest host call of `h` in the channel, in a
// child; nothing otherwise.
void watch_host(host::Host& h);

// Runs `life` (a command's whole use of the module) in a child process with
// the time limit and gives its exit status. A child that crashed, was ended
// by the module or ran out of time prints one line on stderr saying so,
// with the last host call, and gives 1. In the child itself, runs `life`.
// `input`: text the parent read for the child (handed_input() gives it
// there).
int protected_life(double timeout_seconds, const std::function<int()>& life,
                   const std::optional<std::string>& input = std::nullopt);

// In a child of protected_life, the input its parent handed over; nothing
// otherwise.
std::optional<std::string> handed_input();

// One check in a child process of `program` (a tolvane-bench): its result,
// or a crash or time-out as the check's result.
CheckResult isolated_check(const std::string& program, const CheckInfo& check,
                           const std::string& module_path, double timeout_seconds);

// One check in a child as above, with the child's limits (its output is
// always captured) and how the child ended: a check that timed out or
// stopped, and the last host call it made, decide the limits of the others.
// `cap_reason`: why `run.cap` was set, for a line cut by it ("after
// scene.world_kept timed out").
// `bench_failure`: the child ended by the bench's own failure (it ran out
// of memory, a sanitizer report in the bench's code): the line to print,
// without the program's name; the check has no result of its own then.
struct IsolatedCheck {
  CheckResult result;
  ChildEnd::How how = ChildEnd::How::not_started;
  std::string last_call;
  std::string bench_failure;
};
IsolatedCheck isolated_check(const std::string& program, const CheckInfo& check,
                             const std::string& module_path, const ChildRun& run,
                             const std::string* cap_reason = nullptr);

// Held while a channel file is made, and by validate while it prints a
// check's line: a signal that ends the program in the middle of a line (a
// closed pipe) then finds every channel file made already held, for it to
// remove, and none half made.
std::mutex& channel_making();

// Maps the module in a child of `program`: the loader's error as the child
// gave it, or success. A crash or hang while mapping is left for the checks
// to show, or with `must_map` (for a command that maps the module in its
// own process) an error too.
host::Result<void> isolated_open(const std::string& program, const std::string& module_path,
                                 double timeout_seconds, bool must_map = false);

// A job of the bench's own in a child process ("--child CHANNEL KEY job
// NAME"): a function of the text its parent hands over that gives its
// result as text. Jobs are added before main runs (a static initializer of
// the file that defines one), so that a child finds its job by name.
using ChildJob = std::string (*)(const std::string& input);
void add_child_job(std::string_view name, ChildJob job);

// In a job's child: how far it got, for the parent to read however the
// child ends. The text is kept to 500 bytes; the count is one word, cheap
// enough to set at every step.
void child_progress(std::string_view text);
void child_count(std::uint32_t count);

// How a job's child ended: its result, or the line that says why there is
// none ("CRASH: ...", "TIMEOUT: ...", "MEMORY: ...", worded as run's), and
// its last progress either way. The child's output is captured (`run`'s
// bound), so a module that floods or closes its output touches nothing of
// the parent's.
struct JobEnd {
  ChildEnd end;
  std::optional<std::string> result;
  std::string line;
  std::string progress;
  std::uint32_t count = 0;
  std::string last_call;
  bool closed_streams = false;  // the module closed the child's standard output or error
};
JobEnd isolated_job(const std::string& program, std::string_view name, const std::string& input,
                    const ChildRun& run);

}  // namespace tool
