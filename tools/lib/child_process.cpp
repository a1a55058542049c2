/*
 * Runs a program as a child process under a time limit and records in a ChildEnd how it ended. On
 * Windows run_child puts the child in a job and waits once on its handle; elsewhere it spawns the
 * child and polls waitpid, asking it to end before killing it. The child being waited for is held
 * in one process-wide atomic, where a signal handler or end_waited_child finds it, so calls of
 * run_child must not overlap. ChildEnd::text then turns the result into words, using the signal
 * and exception names kept here.
 */
#include "child_process.h"

#include "host/paths.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
extern char** environ;
#endif

namespace tool {

#if defined(_WIN32)
namespace {
// Null when no child is waited for. run_child sets it before the child's first instruction runs
// and clears it before closing the handle.
std::atomic<HANDLE> waited_process{nullptr};
std::atomic<bool> ending{false};

// Every child is in a job that ends it when this process ends, however.
HANDLE kill_on_close_job() {
  // Made once, on first use, and never closed here: the system closes the handle as this process
  // ends, and that is what ends the children.
  static const HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (j) SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info);
    return j;
  }();
  return job;
}
}  // namespace

void end_waited_child() {
  // Set before the child is terminated, because its end wakes run_child, which must already see
  // the flag.
  ending = true;
  if (HANDLE p = waited_process.load()) {
    TerminateProcess(p, 1);
    // TerminateProcess only starts the ending, so the child gets up to 5 seconds to be gone.
    WaitForSingleObject(p, 5000);
  }
}
#else
void end_waited_child() {}

namespace {
// The child being waited for. A signal that would end this process is
// passed on to it, so it ends as it would on its own (removing its partial
// output files); the caller then cleans up after it and ends by the same
// signal (ChildEnd::passed_signal).
std::atomic<pid_t> waited_child{0};
// The last signal that arrived, or 0. run_child hands it to the caller and sets it back to 0 for
// the next run.
std::atomic<int> passed_signal{0};

constexpr int passed_signals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1,
                                  SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU};

// Runs as a signal handler, so it may only use async-signal-safe calls. The signal is stored
// before the child is looked up; run_child stores the pid before it looks at the signal, so one of
// the two sends it whichever comes first.
extern "C" void pass_to_child(int signal_number) {
  passed_signal = signal_number;
  if (const pid_t child = waited_child.load()) kill(child, signal_number);
}

// Redirects the signals above for as long as it lives and puts the former actions back afterwards.
class PassSignals {
 public:
  PassSignals() {
    // No SA_RESTART flag is set, so a blocking waitpid can return with EINTR, which the wait loops
    // allow for.
    struct sigaction pass {};
    pass.sa_handler = pass_to_child;
    sigemptyset(&pass.sa_mask);
    for (std::size_t i = 0; i < std::size(passed_signals); ++i) {
      sigaction(passed_signals[i], &pass, &old_[i]);
      // Ignored when the program started (nohup): kept so.
      if (old_[i].sa_handler == SIG_IGN) sigaction(passed_signals[i], &old_[i], nullptr);
    }
  }
  ~PassSignals() {
    // Cleared while the handler is still installed, so a late signal is no longer sent to a pid
    // that has been reaped.
    waited_child = 0;
    for (std::size_t i = 0; i < std::size(passed_signals); ++i)
      sigaction(passed_signals[i], &old_[i], nullptr);
  }
  PassSignals(const PassSignals&) = delete;
  PassSignals& operator=(const PassSignals&) = delete;

 private:
  // Index i belongs to passed_signals[i].
  struct sigaction old_[std::size(passed_signals)]{};
};
}  // namespace
#endif

std::filesystem::path executable_path() {
#if defined(_WIN32)
  wchar_t buffer[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH * 4);
  return std::filesystem::path(std::wstring(buffer, n));
#else
  std::error_code ec;
  // With the error code nothing is thrown: a link that cannot be read gives an empty path, which
  // run_child refuses as no program.
  return std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
}

std::vector<std::string> program_arguments(int argc, char** argv) {
#if defined(_WIN32)
  int n = 0;
  if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n)) {
    std::vector<std::string> args;
    for (int i = 1; i < n; ++i) args.push_back(host::utf8_text(wide[i]));
    LocalFree(wide);
    return args;
  }
#endif
  // With an argc of 0 both ends are argv itself and the list is empty.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is changed.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

#if !defined(_WIN32)
// Null for a signal not listed; text then prints its number.
const char* signal_name(unsigned signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    case SIGKILL:
      return "SIGKILL";
    case SIGTERM:
      return "SIGTERM";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGSYS:
      return "SIGSYS";
    case SIGPIPE:
      return "SIGPIPE";
  }
  return nullptr;
}
#endif

const char* exception_name(unsigned code) {
  switch (code) {
    case 0xC0000005u:
      return "access violation";
    case 0xC0000094u:
      return "integer division by zero";
    case 0xC00000FDu:
      return "stack overflow";
    case 0xC000001Du:
      return "illegal instruction";
    case 0xC0000409u:
      return "stack buffer overrun";
    case 0x80000003u:
      return "breakpoint";
    case 0xC0000096u:
      return "privileged instruction";
    case 0xC0000374u:
      return "heap corruption";
  }
  return nullptr;
}

#if defined(_WIN32)
// One argument as the C runtime splits a command line: quoted when it holds
// a space, a tab or a quote, with the backslashes before a quote doubled.
std::string quoted(const std::string& arg) {
  // An empty argument is quoted too, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      // Held back, since how many to write depends on the character that follows.
      ++backslashes;
      continue;
    }
    if (c == '"')
      out.append(backslashes * 2 + 1, '\\');
    else
      out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}
#endif

}  // namespace

std::string ChildEnd::text() const {
  char buffer[64];
  switch (how) {
    case How::exited:
      // Codes from 0x80000000 up are taken as exceptions. The longest name, integer division by
      // zero, makes 47 characters, which fits the buffer.
      if (const char* name = code >= 0x80000000u ? exception_name(code) : nullptr) {
        std::snprintf(buffer, sizeof buffer, "exception 0x%08X (%s)", code, name);
      } else if (code >= 0x80000000u) {
        std::snprintf(buffer, sizeof buffer, "exception 0x%08X", code);
      } else {
        std::snprintf(buffer, sizeof buffer, "exit status %u", code);
      }
      return buffer;
    case How::signalled:
#if !defined(_WIN32)
      if (const char* name = signal_name(code)) return std::string("signal ") + name;
#endif
      return "signal " + std::to_string(code);
    case How::timed_out:
      return "no end within the time limit";
    case How::not_started:
      return "not started: " + error;
  }
  return "?";
}

ChildEnd run_child(const std::string& program, const std::vector<std::string>& args,
                   double timeout_seconds, ChildOutput output) {
  // Starts out as not_started, so the early returns only have to fill in the error.
  ChildEnd end;
  if (program.empty()) {
    end.error = "no program to run";
    return end;
  }
  const Clock::time_point start = Clock::now();
#if defined(_WIN32)
  std::string line = quoted(program);
  for (const std::string& a : args) line += " " + quoted(a);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE null_out = INVALID_HANDLE_VALUE;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (output == ChildOutput::discarded) {
    null_out = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
    // This flag replaces all three standard handles, so input and error are given again as they
    // were.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = null_out;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so it needs a buffer of its own.
  std::wstring wide_line = host::wide_text(line);
  // Suspended until it is in the job.
  const BOOL started =
      CreateProcessW(host::wide_text(program).c_str(), wide_line.data(), nullptr, nullptr, TRUE,
                     CREATE_SUSPENDED, nullptr, nullptr, &startup, &process);
  if (null_out != INVALID_HANDLE_VALUE) CloseHandle(null_out);
  if (!started) {
    end.error = "CreateProcess failed with error " + std::to_string(GetLastError());
    return end;
  }
  if (HANDLE job = kill_on_close_job()) AssignProcessToJobObject(job, process.hProcess);
  waited_process = process.hProcess;
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  const double ms = timeout_seconds * 1000.0;
  // A DWORD ends just below 4.3e9, so a limit of 4,000,000 seconds or more becomes no limit; 30
  // seconds gives 30000.
  const DWORD wait = ms >= 4.0e9 ? INFINITE : static_cast<DWORD>(ms);
  const DWORD waited = WaitForSingleObject(process.hProcess, wait);
  // A handler that ends the program ended the child: it ends the program too.
  if (ending) Sleep(INFINITE);
  if (waited == WAIT_TIMEOUT) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    end.how = ChildEnd::How::timed_out;
  } else {
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    end.how = ChildEnd::How::exited;
    end.code = code;
  }
  waited_process = nullptr;
  CloseHandle(process.hProcess);
#else
  // Owns the texts that argv points into, so it must not change until the spawn is done.
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output == ChildOutput::discarded) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  // In place before the spawn, so no signal can end this process and leave a new child behind.
  const PassSignals pass_signals;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and does not report it through errno.
  if (spawned != 0) {
    end.error = std::string("posix_spawn: ") + std::strerror(spawned);
    return end;
  }
  waited_child = pid;
  // A signal that came before the pid was stored found no child to go to, so it is sent now.
  if (passed_signal.load()) kill(pid, passed_signal.load());
  // The signal that reached this process while it waited, for the caller.
  struct Passed {
    ChildEnd& end;
    ~Passed() { end.passed_signal = passed_signal.exchange(0); }
  } const passed{end};
  const auto limit = std::chrono::duration<double>(timeout_seconds);
  int status = 0;
  // Polling keeps the wait simple and portable; a child's life is short
  // next to the step.
  auto step = std::chrono::microseconds(200);
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      end.error = std::string("waitpid: ") + std::strerror(errno);
      return end;
    }
    // Checked after waitpid, so a child that has already ended is never reported as timed out.
    if (Clock::now() - start >= limit) {
      // SIGTERM first, so the child can remove its partial output files.
      kill(pid, SIGTERM);
      const Clock::time_point asked = Clock::now();
      bool reaped = false;
      while (!(reaped = waitpid(pid, &status, WNOHANG) == pid) &&
             Clock::now() - asked < std::chrono::seconds(2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!reaped) {
        // SIGKILL cannot be caught, so the wait after it needs no limit of its own.
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
      // Holds even if the child ended by itself after SIGTERM; the seconds include that grace
      // time.
      end.how = ChildEnd::How::timed_out;
      end.seconds = seconds_since(start);
      return end;
    }
    std::this_thread::sleep_for(step);
    // Doubles from 200 microseconds while below 5 ms, so it settles at 6.4 ms.
    if (step < std::chrono::milliseconds(5)) step *= 2;
  }
  if (WIFSIGNALED(status)) {
    end.how = ChildEnd::How::signalled;
    end.code = static_cast<unsigned>(WTERMSIG(status));
  } else {
    end.how = ChildEnd::How::exited;
    end.code = static_cast<unsigned>(WEXITSTATUS(status));
  }
#endif
  end.seconds = seconds_since(start);
  return end;
}

}  // namespace tool
