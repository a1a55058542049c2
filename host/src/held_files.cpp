#include "host/held_files.h"

#include <atomic>
#include <csignal>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace host {
namespace {

// The handler may only read these slots and unlink what they name; a slot is
// filled before its file exists and emptied after it is gone or renamed.
std::atomic<const char*> held[max_held_files];
std::atomic<HeldFileObserver> observer{nullptr};
std::atomic<EndingHook> ending_hook{nullptr};

#if defined(_WIN32)
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGBREAK};
// The path is UTF-8; the handler converts it on its own stack.
int unlink_file(const char* path) {
  wchar_t wide[4096];
  if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, 4096) == 0) return -1;
  return DeleteFileW(wide) ? 0 : -1;
}
#else
// Every signal whose default ends the process without a core dump for a
// fault of the code (those are the module's, for the parent to name).
constexpr int ending_signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE,
                                  SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU};
int unlink_file(const char* path) { return ::unlink(path); }
#endif

void remove_held() {
  for (std::atomic<const char*>& slot : held) {
    if (const char* path = slot.load()) unlink_file(path);
  }
}

[[noreturn]] void die_by(int signal_number) {
#if defined(_WIN32)
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
  std::_Exit(3);
#else
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
#endif
}

extern "C" void on_ending_signal(int signal_number) {
#if defined(_WIN32)
  if (EndingHook hook = ending_hook.load()) hook();
#endif
  remove_held();
  die_by(signal_number);
}

void install_handlers() {
  static const bool installed = [] {
    for (int s : ending_signals) {
#if defined(_WIN32)
      std::signal(s, on_ending_signal);
#else
      struct sigaction action {
      }, old{};
      action.sa_handler = on_ending_signal;
      sigemptyset(&action.sa_mask);
      for (int other : ending_signals) sigaddset(&action.sa_mask, other);
      sigaction(s, &action, &old);
      // Ignored when the program started (nohup, a background job): kept so.
      if (old.sa_handler == SIG_IGN) sigaction(s, &old, nullptr);
#endif
    }
    return true;
  }();
  (void)installed;
}

void tell(int slot, const char* path) {
  if (HeldFileObserver o = observer.load()) o(slot, path);
}

}  // namespace

int hold_file(const char* path) {
  install_handlers();
  for (std::size_t i = 0; i < max_held_files; ++i) {
    const char* empty = nullptr;
    if (held[i].compare_exchange_strong(empty, path)) {
      tell(static_cast<int>(i), path);
      return static_cast<int>(i);
    }
  }
  return -1;
}

void held_file_made(const char* path) {
  for (std::size_t i = 0; i < max_held_files; ++i) {
    if (held[i].load() == path) tell(static_cast<int>(i), path);
  }
}

void release_file(const char* path) {
  for (std::size_t i = 0; i < max_held_files; ++i) {
    const char* expected = path;
    if (held[i].compare_exchange_strong(expected, nullptr)) tell(static_cast<int>(i), nullptr);
  }
}

void observe_held_files(HeldFileObserver o) { observer = o; }

void on_ending(EndingHook hook) { ending_hook = hook; }

void end_by_signal(int signal_number) {
  remove_held();
  die_by(signal_number);
}

void end_by_closed_pipe() {
#if defined(_WIN32)
  // The children go first, as when a signal ends the program.
  if (EndingHook hook = ending_hook.load()) hook();
  remove_held();
  std::_Exit(closed_pipe_status);
#else
  end_by_signal(SIGPIPE);
#endif
}

}  // namespace host
