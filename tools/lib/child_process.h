// Running a program (this one, again) as a child process, with a time limit.
//
// The bench runs a module's life in a child so that whatever the module does
// (crash, loop, end the process) the parent survives to say so. On Linux the
// child is spawned from /proc/self/exe; on Windows (and under Wine) with
// CreateProcess from the program's own file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tool {

// This program's own file.
std::filesystem::path executable_path();

// The program's arguments after its name, as UTF-8 text (on Windows read
// from the wide command line, which the narrow argv has lost characters of).
std::vector<std::string> program_arguments(int argc, char** argv);

// How a child ended.
struct ChildEnd {
  enum class How {
    exited,     // `code` is its exit status (on Windows: also an unhandled
                // exception's code, 0xC0000005 and the like)
    signalled,  // `code` is the signal that ended it (Linux)
    timed_out,  // killed at the time limit
    not_started,
  };
  How how = How::not_started;
  unsigned code = 0;
  double seconds = 0.0;  // wall time from the start to the end
  std::string error;     // not_started: why
  // A signal that would have ended this process arrived while it waited and
  // was passed to the child (0: none). The caller removes what the child
  // left and ends by it (host::end_by_signal).
  int passed_signal = 0;

  // "signal SIGSEGV", "exception 0xC0000005 (access violation)",
  // "exit status 3": how the child ended, in words.
  std::string text() const;
};

enum class ChildOutput { inherited, discarded };

// Windows: ends the child being waited for, if any, and keeps run_child from
// returning, for a handler that ends the program (the child would otherwise
// live on and write its outputs). Elsewhere the child gets the signal.
void end_waited_child();

// Runs `program` with `args` (after the program's name) and waits for it at
// most `timeout_seconds`; a child still running then is killed. Its
// standard output goes to ours or nowhere; its standard error is ours.
ChildEnd run_child(const std::string& program, const std::vector<std::string>& args,
                   double timeout_seconds, ChildOutput output);

}  // namespace tool
