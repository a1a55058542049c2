// Files that exist only while the program works with them (a temporary
// output, a child's channel, a private copy of a module file) and must not
// outlive it, however it ends.
//
// A held path is removed when a signal that ends the program arrives
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGXCPU; SIGINT, SIGTERM and SIGBREAK on Windows); the program
// then ends by that signal as it would have. A signal the program was
// started with ignored (nohup's SIGHUP) stays ignored.
//
// The text of a held path must stay where it is until it is released: the
// signal handler reads it in place.
#pragma once

#include <cstddef>

namespace host {

inline constexpr std::size_t max_held_files = 16;

// Holds `path` in a free slot: its number, or -1 when every slot is taken.
// Installs the signal handlers on first use.
int hold_file(const char* path);
// Says that the file of a held path now exists under its final name (a
// name made in place, as mkstemp does, is read again).
void held_file_made(const char* path);
// Lets `path` go: after its file is removed or renamed.
void release_file(const char* path);

// Called with a slot's number and its path (null when it is emptied), from
// hold/made/release: a child process mirrors its held files into its
// channel, for the parent to remove after a crash.
using HeldFileObserver = void (*)(int slot, const char* path);
void observe_held_files(HeldFileObserver observer);

// Called first when a signal ends the program, on Windows only: there the
// handler runs on a thread of its own and may wait, to end a child process
// and remove what it left before the held files go.
using EndingHook = void (*)();
void on_ending(EndingHook hook);

// Removes every held file, then ends the program by `signal_number`, as if
// it had not been caught.
[[noreturn]] void end_by_signal(int signal_number);

// The exit status of a program whose output's reader went away, on
// Windows, where there is no SIGPIPE: 128 + its number, as git gives there.
inline constexpr int closed_pipe_status = 141;
// Removes every held file, then ends the program as a closed pipe ends
// git: by SIGPIPE on Linux, with closed_pipe_status on Windows.
[[noreturn]] void end_by_closed_pipe();

}  // namespace host
