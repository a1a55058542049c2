// Running a program (this one, again) as a child process, with a time limit
// and a memory limit.
//
// The bench runs a module's life in a child so that whatever the module does
// (crash, loop, stop, end the process, take all memory, flood or close its
// output) the parent survives to say so. On Linux the child is spawned from
// /proc/self/exe; on Windows (and under Wine) with CreateProcess from the
// program's own file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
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
    exited,       // `code` is its exit status (on Windows: also an unhandled
                  // exception's code, 0xC0000005 and the like)
    signalled,    // `code` is the signal that ended it (Linux)
    timed_out,    // killed at the time limit
    stopped,      // stopped by the signal `code` (SIGSTOP and the like), killed at once (Linux)
    over_memory,  // went past the memory limit (killed, or ended by a refused allocation)
    // Came to the end of an address space this program was given itself
    // (an inherited RLIMIT_AS, Linux): killed there, the bench's own
    // failure, not the module's (a sanitizer at that limit cannot report).
    out_of_memory,
    abandoned,  // killed because the caller no longer wanted its result
    not_started,
  };
  How how = How::not_started;
  unsigned code = 0;
  double seconds = 0.0;        // wall time from the start to the end
  double limit_seconds = 0.0;  // the time limit that applied in the end
  std::string error;           // not_started: why
  // ChildOutput::captured: the first bytes the child wrote to its standard
  // output and error (one stream, in the order written), and how many it
  // wrote in all.
  std::string output;
  std::size_t output_bytes = 0;
  // A signal that would have ended this process arrived while it waited and
  // was passed to the child (0: none). The caller removes what the child
  // left and ends by it (host::end_by_signal).
  int passed_signal = 0;

  // "signal SIGSEGV", "exception 0xC0000005 (access violation)",
  // "exit status 3": how the child ended, in words.
  std::string text() const;
};

enum class ChildOutput {
  inherited,  // standard output and error are ours
  discarded,  // standard output goes nowhere, standard error is ours
  captured,   // both go to ChildEnd::output, bounded
};

// What a child may use and how it is watched.
struct ChildRun {
  double timeout_seconds = 60.0;
  ChildOutput output = ChildOutput::inherited;
  // The most output kept of a captured child; the rest is counted only.
  std::size_t output_bound = 64 * 1024;
  // A shorter time limit that others may set while the child runs (seconds
  // from the child's start); it applies when it is below timeout_seconds.
  const std::atomic<double>* cap = nullptr;
  // Set while the child runs: it is killed and ends as abandoned.
  const std::atomic<bool>* abandon = nullptr;
  // With captured output: the child also gets this process's standard
  // output and error, for the bench's own output (bench_streams() in the
  // child), while what the module writes to its standard streams is
  // captured.
  bool pass_streams = false;
};

// In a child started with pass_streams: the handles of the streams it was
// given for the bench's own output (Linux: file descriptors), once; taken
// out of the environment, so that its own children never see them.
struct BenchStreams {
  std::intptr_t out = -1, err = -1;
};
std::optional<BenchStreams> take_bench_streams();

// The memory limit of every child, in MiB: on Linux an address-space limit
// that the child puts on itself above what it has mapped at its start
// (apply_child_memory_limit), on Windows a job object's process memory
// limit; in both the parent also watches the child's size and ends it past
// the limit. 1024 unless set.
inline constexpr unsigned default_child_memory_mb = 1024;
void set_child_memory_mb(unsigned megabytes);
unsigned child_memory_mb();

// In a child: puts the limit its parent gave it on its own address space.
void apply_child_memory_limit();

// In a child, after apply_child_memory_limit: whether the child ends at its
// memory limit is written to `*mark` (a byte its parent reads after it has
// ended) by the child itself, at the moment it ends. A fault or an abort
// (the module's null from a refused allocation), a sanitizer's death or the
// bench's own refused allocation (mark_if_at_memory_limit) each set the
// mark to 1 when the address space is then within the limit's slack: a
// refused allocation leaves it so. The parent's look at the child's size
// comes only every few milliseconds and can miss a child that fills its
// limit and dies in between.
void mark_ends_at_memory_limit(char* mark);
// In a child: sets that mark now when the address space is at the limit.
// Safe in a signal handler.
void mark_if_at_memory_limit();

// In the parent: a child that ended abnormally (a signal, a nonzero exit
// status) with the mark set went past its memory limit.
void ended_at_memory_limit(ChildEnd& end);

// Windows: ends the children being waited for, if any, and keeps run_child from
// returning, for a handler that ends the program (the child would otherwise
// live on and write its outputs). Elsewhere the child gets the signal.
void end_waited_child();

// Runs `program` with `args` (after the program's name) and waits for it at
// most the time limit; a child still running then, or stopped, is killed.
ChildEnd run_child(const std::string& program, const std::vector<std::string>& args,
                   const ChildRun& run);
ChildEnd run_child(const std::string& program, const std::vector<std::string>& args,
                   double timeout_seconds, ChildOutput output);

}  // namespace tool
