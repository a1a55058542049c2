#include "commands/child_process.h"

#include "host/paths.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
extern char** environ;
#endif

namespace tool {

namespace {
// The memory limit passed to every child, in MiB, in its environment.
constexpr const char* memory_variable = "TOLVANE_BENCH_CHILD_MEMORY_MB";
// The streams passed for the bench's own output: "OUT ERR".
constexpr const char* streams_variable = "TOLVANE_BENCH_CHILD_STREAMS";
#if !defined(_WIN32)
constexpr int passed_out_fd = 3, passed_err_fd = 4;
#endif
std::atomic<unsigned> memory_limit_mb{default_child_memory_mb};
constexpr std::uint64_t mebibyte = 1024 * 1024;

// A child is taken to have gone past its memory limit when it is this close
// to it: an allocation refused at the limit leaves it a block short.
std::uint64_t memory_slack(std::uint64_t limit) {
  return std::max<std::uint64_t>(limit / 16, 8 * mebibyte);
}
}  // namespace

std::optional<BenchStreams> take_bench_streams() {
  const char* text = std::getenv(streams_variable);
  if (!text) return std::nullopt;
  BenchStreams streams;
  long long out = -1, err = -1;
  const bool read = std::sscanf(text, "%lld %lld", &out, &err) == 2;
#if defined(_WIN32)
  SetEnvironmentVariableA(streams_variable, nullptr);
#else
  unsetenv(streams_variable);
#endif
  if (!read || out < 0 || err < 0) return std::nullopt;
  streams.out = static_cast<std::intptr_t>(out);
  streams.err = static_cast<std::intptr_t>(err);
  return streams;
}

void set_child_memory_mb(unsigned megabytes) { memory_limit_mb = megabytes; }
unsigned child_memory_mb() { return memory_limit_mb; }

#if defined(_WIN32)
namespace {
// The children being waited for (several at once when checks run in
// parallel), for a handler that ends the program.
constexpr int max_waited = 256;
std::atomic<HANDLE> waited_processes[max_waited];
std::atomic<bool> ending{false};

// Every child is in one job that ends it when this process ends, however,
// and that limits each child's committed memory.
HANDLE kill_on_close_job() {
  static const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  return job;
}
void set_job_limits(HANDLE job, std::uint64_t memory_limit) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (memory_limit > 0) {
    info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    info.ProcessMemoryLimit = static_cast<SIZE_T>(std::min<std::uint64_t>(memory_limit, SIZE_MAX));
  }
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info);
}

// Keeps a child in waited_processes while it is waited for.
class WatchProcess {
 public:
  explicit WatchProcess(HANDLE process) {
    for (int i = 0; i < max_waited; ++i) {
      HANDLE free = nullptr;
      if (waited_processes[i].compare_exchange_strong(free, process)) {
        slot_ = i;
        break;
      }
    }
  }
  ~WatchProcess() {
    if (slot_ >= 0) waited_processes[slot_] = nullptr;
  }
  WatchProcess(const WatchProcess&) = delete;
  WatchProcess& operator=(const WatchProcess&) = delete;

 private:
  int slot_ = -1;
};
}  // namespace

void apply_child_memory_limit() {}

// The job's limit is watched by the parent alone (Wine keeps none, and its
// own share of a process would count against a limit measured here).
void mark_ends_at_memory_limit(char*) {}
void mark_if_at_memory_limit() {}

void end_waited_child() {
  ending = true;
  for (std::atomic<HANDLE>& waited : waited_processes) {
    if (HANDLE p = waited.load()) {
      TerminateProcess(p, 1);
      WaitForSingleObject(p, 5000);
    }
  }
}
#else
void end_waited_child() {}

namespace {
// The children being waited for (several at once when checks run in
// parallel). SIGINT and SIGTERM that reach this process are passed on to
// them, so each ends as it would on its own (removing its partial output
// files); the caller then cleans up after it and ends by the same signal
// (ChildEnd::passed_signal).
constexpr int max_waited = 256;
std::atomic<pid_t> waited_children[max_waited];
std::atomic<int> passed_signal{0};
std::mutex passing;
int passing_count = 0;

constexpr int passed_signals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1,
                                  SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU};
struct sigaction old_actions[std::size(passed_signals)]{};

extern "C" void pass_to_child(int signal_number) {
  passed_signal = signal_number;
  for (std::atomic<pid_t>& child : waited_children) {
    if (const pid_t pid = child.load()) kill(pid, signal_number);
  }
}

class PassSignals {
 public:
  PassSignals() {
    const std::lock_guard<std::mutex> lock(passing);
    if (passing_count++ > 0) return;
    struct sigaction pass {};
    pass.sa_handler = pass_to_child;
    sigemptyset(&pass.sa_mask);
    for (std::size_t i = 0; i < std::size(passed_signals); ++i) {
      sigaction(passed_signals[i], &pass, &old_actions[i]);
      // Ignored when the program started (nohup): kept so.
      if (old_actions[i].sa_handler == SIG_IGN) {
        sigaction(passed_signals[i], &old_actions[i], nullptr);
      }
    }
  }
  ~PassSignals() {
    if (slot_ >= 0) waited_children[slot_] = 0;
    const std::lock_guard<std::mutex> lock(passing);
    if (--passing_count > 0) return;
    for (std::size_t i = 0; i < std::size(passed_signals); ++i) {
      sigaction(passed_signals[i], &old_actions[i], nullptr);
    }
  }
  void watch(pid_t pid) {
    for (int i = 0; i < max_waited; ++i) {
      pid_t free = 0;
      if (waited_children[i].compare_exchange_strong(free, pid)) {
        slot_ = i;
        break;
      }
    }
    if (const int s = passed_signal.load()) kill(pid, s);
  }
  PassSignals(const PassSignals&) = delete;
  PassSignals& operator=(const PassSignals&) = delete;

 private:
  int slot_ = -1;
};

// The page size, read once at the program's start (a signal handler
// measures with it too).
const std::uint64_t page_bytes = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));

// The size of a process's address space, from its statm file in /proc; 0
// when unknown. System calls alone, so that a signal handler may ask too.
std::uint64_t mapped_bytes(const char* statm) {
  const int fd = ::open(statm, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[64];
  ssize_t n = 0;
  do {
    n = ::read(fd, text, sizeof text);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  std::uint64_t pages = 0;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    pages = pages * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  return pages * page_bytes;
}
}  // namespace

namespace {
// In a child: the address-space limit it put on itself (0: none of its
// own), how close to it counts as reaching it, and where it marks that it
// ended there.
std::uint64_t own_limit = 0, own_slack = 0;
volatile char* limit_mark = nullptr;
// The signals of a fault or an abort, whose default action ends the child.
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// A stack for the handler of a fault that the stack's own growth caused
// (refused at the limit too).
alignas(16) char handler_stack[32 * 1024];

// True when the address space is within the slack of the child's own
// limit: with /proc, by its size; without, by whether the limit refuses a
// mapping of the slack's size (a reservation, never touched).
bool at_own_limit() {
  if (own_limit == 0) return false;
  if (const std::uint64_t now = mapped_bytes("/proc/self/statm"))
    return now + own_slack >= own_limit;
  void* probe = mmap(nullptr, static_cast<std::size_t>(own_slack), PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe != MAP_FAILED) {
    munmap(probe, static_cast<std::size_t>(own_slack));
    return false;
  }
  return errno == ENOMEM;
}

// A fault or an abort: marks an end at the limit, then ends the process by
// the same signal (SA_RESETHAND has put its default action back; raised
// again here, it is delivered as the handler returns).
extern "C" void on_fatal_signal(int signal_number) {
  mark_if_at_memory_limit();
  raise(signal_number);
}
}  // namespace

void apply_child_memory_limit() {
  const char* text = std::getenv(memory_variable);
  const unsigned long mb = text ? std::strtoul(text, nullptr, 10) : 0;
  if (mb == 0) return;
  // Above what the program has mapped already: a sanitizer's shadow memory
  // is not the module's.
  const std::uint64_t limit = mapped_bytes("/proc/self/statm") + mb * mebibyte;
  if (limit >= static_cast<std::uint64_t>(RLIM_INFINITY)) return;
  struct rlimit r {};
  // A lower limit this process was given stays, and is not the module's.
  if (getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_max != RLIM_INFINITY && r.rlim_max <= limit) return;
  r.rlim_cur = r.rlim_max = static_cast<rlim_t>(limit);
  if (setrlimit(RLIMIT_AS, &r) != 0) return;
  own_limit = limit;
  own_slack = memory_slack(std::uint64_t(mb) * mebibyte);
}

void mark_ends_at_memory_limit(char* mark) {
  limit_mark = mark;
  if (own_limit == 0 || !mark) return;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t own{};
    own.ss_sp = handler_stack;
    own.ss_size = sizeof handler_stack;
    sigaltstack(&own, nullptr);
  }
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int s : fatal_signals) sigaction(s, &action, nullptr);
}

void mark_if_at_memory_limit() {
  if (!limit_mark) return;
  const int saved = errno;
  if (at_own_limit()) *limit_mark = 1;
  errno = saved;
}
#endif

void ended_at_memory_limit(ChildEnd& end) {
  if (end.how == ChildEnd::How::signalled || (end.how == ChildEnd::How::exited && end.code != 0)) {
    end.how = ChildEnd::How::over_memory;
  }
}

std::filesystem::path executable_path() {
#if defined(_WIN32)
  wchar_t buffer[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH * 4);
  return std::filesystem::path(std::wstring(buffer, n));
#else
  std::error_code ec;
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
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

#if !defined(_WIN32)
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
    case SIGSTOP:
      return "SIGSTOP";
    case SIGTSTP:
      return "SIGTSTP";
    case SIGTTIN:
      return "SIGTTIN";
    case SIGTTOU:
      return "SIGTTOU";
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
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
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
      if (const char* name = code >= 0x80000000u ? exception_name(code) : nullptr) {
        std::snprintf(buffer, sizeof buffer, "exception 0x%08X (%s)", code, name);
      } else if (code >= 0x80000000u) {
        std::snprintf(buffer, sizeof buffer, "exception 0x%08X", code);
      } else {
        std::snprintf(buffer, sizeof buffer, "exit status %u", code);
      }
      return buffer;
    case How::signalled:
    case How::stopped: {
      std::string name = "signal " + std::to_string(code);
#if !defined(_WIN32)
      if (const char* known = signal_name(code)) name = std::string("signal ") + known;
#endif
      return how == How::stopped ? "stopped by " + name : name;
    }
    case How::timed_out:
      return "no end within the time limit";
    case How::over_memory:
      return "went past the " + std::to_string(child_memory_mb()) + " MB memory limit";
    case How::out_of_memory:
      return "came to the end of the address space the bench was given";
    case How::abandoned:
      return "ended early: its result was no longer wanted";
    case How::not_started:
      return "not started: " + error;
  }
  return "?";
}

ChildEnd run_child(const std::string& program, const std::vector<std::string>& args,
                   double timeout_seconds, ChildOutput output) {
  ChildRun run;
  run.timeout_seconds = timeout_seconds;
  run.output = output;
  return run_child(program, args, run);
}

namespace {

// The first `bound` bytes of a child's output, and the count of all.
struct OutputKeeper {
  explicit OutputKeeper(std::size_t b) : bound(b) {}
  std::size_t bound;
  std::string kept;
  std::size_t total = 0;
  void add(const char* bytes, std::size_t n) {
    total += n;
    if (kept.size() < bound) kept.append(bytes, std::min(n, bound - kept.size()));
  }
};

// The time limit now: the child's own, or a shorter one set since.
double limit_now(const ChildRun& run) {
  return run.cap ? std::min(run.timeout_seconds, run.cap->load()) : run.timeout_seconds;
}

// A child cannot start without a program: says so in `end`.
bool no_program(const std::string& program, ChildEnd& end) {
  if (!program.empty()) return false;
  end.error = "no program to run";
  return true;
}

// Fills in what every ending has: the output kept, the time limit that
// applied and the time taken. The caller returns `end` itself, so that what
// its guards write into it as they go out of scope (a signal passed on)
// reaches the returned value.
void finish(ChildEnd& end, OutputKeeper& keeper, const ChildRun& run, Clock::time_point start) {
  end.output = std::move(keeper.kept);
  end.output_bytes = keeper.total;
  end.limit_seconds = limit_now(run);
  end.seconds = seconds_since(start);
}

}  // namespace

#if defined(_WIN32)
namespace {
// Handles are made inheritable only while one child is created, so that a
// child never holds another's pipe (which would keep it from ending).
std::mutex creating;

struct Reader {
  HANDLE pipe;
  OutputKeeper* keeper;
};
DWORD WINAPI read_pipe(void* context) {
  Reader* r = static_cast<Reader*>(context);
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(r->pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) r->keeper->add(buffer, n);
  return 0;
}

std::uint64_t committed_bytes(HANDLE process) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(process, &counters, sizeof counters)) return 0;
  return std::max<std::uint64_t>(counters.PagefileUsage, counters.PeakPagefileUsage);
}
}  // namespace

ChildEnd run_child(const std::string& program, const std::vector<std::string>& args,
                   const ChildRun& run) {
  ChildEnd end;
  if (no_program(program, end)) return end;
  const Clock::time_point start = Clock::now();
  std::string line = quoted(program);
  for (const std::string& a : args) line += " " + quoted(a);
  HANDLE null_out = INVALID_HANDLE_VALUE;
  HANDLE read_end = nullptr, write_end = nullptr;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  OutputKeeper keeper(run.output_bound);
  if (run.output == ChildOutput::captured) {
    if (!CreatePipe(&read_end, &write_end, nullptr, 0)) {
      end.error = "CreatePipe failed with error " + std::to_string(GetLastError());
      return end;
    }
  } else if (run.output == ChildOutput::discarded) {
    null_out = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  }
  const std::uint64_t limit = std::uint64_t(child_memory_mb()) * mebibyte;
  // The job limits the child's committed memory; the wait below also ends
  // it past the limit, where a job's limit is not kept (Wine).
  HANDLE job = kill_on_close_job();
  std::string environment_value = std::to_string(child_memory_mb());
  std::wstring wide_line = host::wide_text(line);
  PROCESS_INFORMATION process{};
  BOOL started = FALSE;
  {
    const std::lock_guard<std::mutex> lock(creating);
    HANDLE out = run.output == ChildOutput::captured ? write_end : null_out;
    if (out != nullptr && out != INVALID_HANDLE_VALUE) {
      SetHandleInformation(out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
      startup.hStdOutput = out;
      startup.hStdError =
          run.output == ChildOutput::captured ? write_end : GetStdHandle(STD_ERROR_HANDLE);
    }
    SetEnvironmentVariableA(memory_variable, environment_value.c_str());
    // The bench's own output goes to duplicates of this process's streams,
    // inheritable only while this child is made.
    HANDLE passed[2] = {nullptr, nullptr};
    if (run.pass_streams && run.output == ChildOutput::captured) {
      const DWORD which[2] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
      for (int i = 0; i < 2; ++i) {
        HANDLE own = GetStdHandle(which[i]);
        if (own && own != INVALID_HANDLE_VALUE &&
            !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &passed[i], 0, TRUE,
                             DUPLICATE_SAME_ACCESS)) {
          passed[i] = nullptr;
        }
      }
      if (passed[0] && passed[1]) {
        const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(passed[0])) +
                                  " " + std::to_string(reinterpret_cast<std::uintptr_t>(passed[1]));
        SetEnvironmentVariableA(streams_variable, value.c_str());
      } else {
        // Streams that cannot be passed: the child keeps this process's,
        // as one that writes there itself.
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
      }
    }
    if (job) set_job_limits(job, limit);
    // Suspended until it is in the job.
    started = CreateProcessW(host::wide_text(program).c_str(), wide_line.data(), nullptr, nullptr,
                             TRUE, CREATE_SUSPENDED, nullptr, nullptr, &startup, &process);
    SetEnvironmentVariableA(streams_variable, nullptr);
    for (HANDLE h : passed) {
      if (h) CloseHandle(h);
    }
    if (out != nullptr && out != INVALID_HANDLE_VALUE) {
      SetHandleInformation(out, HANDLE_FLAG_INHERIT, 0);
    }
  }
  if (null_out != INVALID_HANDLE_VALUE) CloseHandle(null_out);
  if (write_end) CloseHandle(write_end);
  if (!started) {
    end.error = "CreateProcess failed with error " + std::to_string(GetLastError());
    if (read_end) CloseHandle(read_end);
    return end;
  }
  if (job) AssignProcessToJobObject(job, process.hProcess);
  // What the child has committed before it runs (Wine's own share of a
  // process is large) is not the module's.
  const std::uint64_t committed_at_start = committed_bytes(process.hProcess);
  const WatchProcess watch(process.hProcess);
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  Reader reader{read_end, &keeper};
  HANDLE reading = read_end ? CreateThread(nullptr, 0, read_pipe, &reader, 0, nullptr) : nullptr;
  std::uint64_t committed = 0;
  for (;;) {
    const DWORD waited = WaitForSingleObject(process.hProcess, 10);
    // A handler that ends the program ended the child: it ends the program too.
    if (ending) Sleep(INFINITE);
    if (waited != WAIT_TIMEOUT) {
      DWORD code = 0;
      GetExitCodeProcess(process.hProcess, &code);
      end.how = ChildEnd::How::exited;
      end.code = code;
      // A child that ended abnormally at its limit ended because of it.
      if (limit > 0 && code != 0 && committed + memory_slack(limit) >= limit) {
        end.how = ChildEnd::How::over_memory;
      }
      break;
    }
    const std::uint64_t now = committed_bytes(process.hProcess);
    committed = std::max(committed, now > committed_at_start ? now - committed_at_start : 0);
    ChildEnd::How ended = ChildEnd::How::exited;
    if (limit > 0 && committed >= limit) {
      ended = ChildEnd::How::over_memory;
    } else if (run.abandon && run.abandon->load()) {
      ended = ChildEnd::How::abandoned;
    } else if (seconds_since(start) >= limit_now(run)) {
      ended = ChildEnd::How::timed_out;
    }
    if (ended != ChildEnd::How::exited) {
      TerminateProcess(process.hProcess, 1);
      WaitForSingleObject(process.hProcess, INFINITE);
      end.how = ended;
      break;
    }
  }
  CloseHandle(process.hProcess);
  if (reading) {
    // A grandchild may hold the pipe: its output is not waited for.
    if (WaitForSingleObject(reading, 2000) == WAIT_TIMEOUT) {
      CancelSynchronousIo(reading);
      WaitForSingleObject(reading, INFINITE);
    }
    CloseHandle(reading);
  }
  if (read_end) CloseHandle(read_end);
  finish(end, keeper, run, start);
  return end;
}
#else
ChildEnd run_child(const std::string& program, const std::vector<std::string>& args,
                   const ChildRun& run) {
  ChildEnd end;
  if (no_program(program, end)) return end;
  const Clock::time_point start = Clock::now();
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment, with the child's memory limit.
  std::string memory_setting =
      std::string(memory_variable) + "=" + std::to_string(child_memory_mb());
  const bool pass_streams = run.pass_streams && run.output == ChildOutput::captured;
  std::string streams_setting = std::string(streams_variable) + "=" +
                                std::to_string(passed_out_fd) + " " + std::to_string(passed_err_fd);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, memory_variable, std::strlen(memory_variable)) != 0 &&
        std::strncmp(*e, streams_variable, std::strlen(streams_variable)) != 0) {
      envp.push_back(*e);
    }
  }
  envp.push_back(memory_setting.data());
  if (pass_streams) envp.push_back(streams_setting.data());
  envp.push_back(nullptr);
  int pipe_ends[2] = {-1, -1};
  if (run.output == ChildOutput::captured && pipe2(pipe_ends, O_CLOEXEC) != 0) {
    end.error = std::string("pipe: ") + std::strerror(errno);
    return end;
  }
  // The pipe's ends above the numbers the child's passed streams take, so
  // that placing those never closes the pipe.
  for (int& end : pipe_ends) {
    if (end >= 0 && end <= passed_err_fd) {
      const int moved = fcntl(end, F_DUPFD_CLOEXEC, passed_err_fd + 1);
      close(end);
      end = moved;
    }
  }
  if (run.output == ChildOutput::captured && (pipe_ends[0] < 0 || pipe_ends[1] < 0)) {
    end.error = std::string("pipe: ") + std::strerror(errno);
    return end;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (run.output == ChildOutput::discarded) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  } else if (run.output == ChildOutput::captured) {
    if (pass_streams) {
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, passed_out_fd);
      posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, passed_err_fd);
    }
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
  }
  pid_t pid = 0;
  PassSignals pass_signals;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_ends[1] >= 0) close(pipe_ends[1]);
  const int out = pipe_ends[0];
  if (spawned != 0) {
    if (out >= 0) close(out);
    end.error = std::string("posix_spawn: ") + std::strerror(spawned);
    return end;
  }
  pass_signals.watch(pid);
  // The signal that reached this process while it waited, for the caller.
  struct Passed {
    ChildEnd& end;
    ~Passed() { end.passed_signal = passed_signal.exchange(0); }
  } const passed{end};
  if (out >= 0) fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK);
  OutputKeeper keeper(run.output_bound);
  bool open_output = out >= 0;
  // Reads what the child wrote, waiting at most `ms` for it.
  auto drain = [&](int ms) {
    if (!open_output) {
      if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return;
    }
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return;
    char buffer[16384];
    for (;;) {
      const ssize_t n = read(out, buffer, sizeof buffer);
      if (n > 0) {
        keeper.add(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) open_output = false;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  };
  const std::string statm = "/proc/" + std::to_string(pid) + "/statm";
  // The limit as the child set it (above its own start), and how close to
  // it counts as reaching it: that part of the module's own allowance.
  // `mapped_unlimited`: the most seen while the child had no limit of its
  // own.
  std::uint64_t memory_limit = 0, mapped_unlimited = 0;
  const std::uint64_t slack = memory_slack(std::uint64_t(child_memory_mb()) * mebibyte);
  // An address-space limit this program was given applies to the child as
  // well: at its end the child is the bench out of memory, not the module.
  // A sanitizer's shadow memory may take most of such a limit from the
  // start, so only the last few MB count: a child there either refuses an
  // allocation and says so, or (a sanitizer with no room left for its
  // report) waits for ever.
  struct rlimit given {};
  const std::uint64_t inherited_limit =
      getrlimit(RLIMIT_AS, &given) == 0 && given.rlim_cur != RLIM_INFINITY ? given.rlim_cur : 0;
  constexpr std::uint64_t inherited_slack = 4 * mebibyte;
  auto near_inherited_limit = [&] {
    return memory_limit == 0 && inherited_limit > 0 &&
           mapped_unlimited + inherited_slack >= inherited_limit;
  };
  auto near_memory_limit = [&] {
    if (memory_limit == 0) {
      // The child's own limit, once it has set it: one it inherited from
      // this process is not the module's.
      struct rlimit r {
      }, own{};
      getrlimit(RLIMIT_AS, &own);
      if (prlimit(pid, RLIMIT_AS, nullptr, &r) == 0 && r.rlim_cur != RLIM_INFINITY &&
          r.rlim_cur != own.rlim_cur) {
        memory_limit = r.rlim_cur;
      }
    }
    // Only the size once the limit is there counts: what the process had
    // mapped before it set its limit (its start, which the limit is above)
    // is not measured against it.
    const std::uint64_t now = mapped_bytes(statm.c_str());
    if (memory_limit == 0) {
      mapped_unlimited = std::max(mapped_unlimited, now);
      return false;
    }
    return now + slack >= memory_limit;
  };
  int status = 0;
  int wait_ms = 0;
  // When the child was first seen at the limit (a plain pair: GCC's
  // release build warns on an optional time here).
  bool at_limit = false;
  Clock::time_point at_limit_since{};
  constexpr auto at_limit_grace = std::chrono::seconds(1);
  auto kill_now = [&](ChildEnd::How how) {
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    end.how = how;
  };
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (r == pid && WIFSTOPPED(status)) {
      // A stopped child never goes on by itself: no use waiting for it.
      const int signal = WSTOPSIG(status);
      kill_now(ChildEnd::How::stopped);
      end.code = static_cast<unsigned>(signal);
      break;
    }
    if (r == pid) {
      if (WIFSIGNALED(status)) {
        end.how = ChildEnd::How::signalled;
        end.code = static_cast<unsigned>(WTERMSIG(status));
      } else {
        end.how = ChildEnd::How::exited;
        end.code = static_cast<unsigned>(WEXITSTATUS(status));
      }
      // Whether an abnormal end came at the child's own limit only the
      // child can say (mark_ends_at_memory_limit): the polling may miss a
      // child that fills its limit between two looks and dies on the
      // refused block, and what it saw earlier is no sign of where the
      // child was when it ended.
      if (end.how == ChildEnd::How::signalled && near_inherited_limit()) {
        end.how = ChildEnd::How::out_of_memory;
      }
      break;
    }
    if (r < 0 && errno != EINTR) {
      end.error = std::string("waitpid: ") + std::strerror(errno);
      if (out >= 0) close(out);
      return end;
    }
    // The address-space limit refuses what goes past it: the refused
    // allocation ends the child where it was made, which says whose it was
    // (the module's, or the bench's own code). A child that is still at the
    // limit after a moment can neither end by itself nor say why (a
    // sanitizer's report needs memory too): it is ended here.
    if (!near_memory_limit()) {
      at_limit = false;
    } else if (!at_limit) {
      at_limit = true;
      at_limit_since = Clock::now();
    } else if (Clock::now() - at_limit_since >= at_limit_grace) {
      kill_now(ChildEnd::How::over_memory);
      break;
    }
    if (near_inherited_limit()) {
      kill_now(ChildEnd::How::out_of_memory);
      break;
    }
    if (run.abandon && run.abandon->load()) {
      kill_now(ChildEnd::How::abandoned);
      break;
    }
    if (seconds_since(start) >= limit_now(run)) {
      // SIGTERM first, so the child can remove its partial output files.
      kill(pid, SIGTERM);
      const Clock::time_point asked = Clock::now();
      bool reaped = false;
      while (!(reaped = waitpid(pid, &status, WNOHANG) == pid) &&
             Clock::now() - asked < std::chrono::seconds(2)) {
        drain(5);
      }
      if (!reaped) kill_now(ChildEnd::How::timed_out);
      end.how = near_memory_limit() ? ChildEnd::How::over_memory : ChildEnd::How::timed_out;
      break;
    }
    // Polling keeps the wait simple; a child's life is short next to the
    // step, which grows to 5 ms.
    drain(wait_ms);
    if (wait_ms < 5) ++wait_ms;
  }
  // What is left in the pipe; a grandchild that holds it is not waited for.
  const Clock::time_point ended_at = Clock::now();
  while (open_output && Clock::now() - ended_at < std::chrono::milliseconds(500)) drain(50);
  if (out >= 0) close(out);
  finish(end, keeper, run, start);
  return end;
}
#endif

}  // namespace tool
