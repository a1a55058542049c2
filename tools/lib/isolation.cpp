/*
 * Runs module code in a child process, so that a crash or hang there costs the parent only a
 * result. The parent makes a zero-filled channel file, starts the program with --child and the
 * file's path first, and reads the file once the child has ended. The child maps that file in
 * child_entry, then stores its latest host call, a note if it dies and, last, its result. When the
 * result is empty, the parent words the failure from the ending, note and call. child_entry must
 * run before protected_life and watch_host, which depend on what it sets.
 */
#include "isolation.h"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "host/module.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tool {
namespace {

// The channel file: three zero-terminated texts at fixed places.
constexpr std::size_t channel_size = 64 * 1024;
// The areas follow each other without overlap: bytes 0 to 1023, 1024 to 2047 and 2048 to 65535.
// Each size includes the terminator, so a result holds at most 63487 bytes of text.
constexpr std::size_t call_at = 0, call_size = 1024;
constexpr std::size_t note_at = 1024, note_size = 1024;
constexpr std::size_t result_at = 2048, result_size = channel_size - 2048;

constexpr std::string_view child_flag = "--child";

// The child's mapping of its channel; null in a parent.
char* channel = nullptr;
// Filled by child_entry in a parent and repeated by protected_life after the flag and the path, so
// that the child gets the same command.
std::vector<std::string> own_arguments;

// Longer text is cut to size - 1 bytes, which keeps it out of the next area. A shorter text may
// leave the tail of an older one behind its terminator, where the reader stops.
void put(std::size_t at, std::size_t size, std::string_view text) {
  if (!channel) return;
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(channel + at, text.data(), n);
  channel[at + n] = '\0';
}

bool map_channel(const std::string& path) {
#if defined(_WIN32)
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, channel_size, nullptr);
  // The mapping keeps the file open by itself, and the view below keeps the mapping, so both
  // handles can be closed early.
  CloseHandle(file);
  if (!mapping) return false;
  void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, channel_size);
  CloseHandle(mapping);
  if (!view) return false;
  channel = static_cast<char*>(view);
#else
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // MAP_SHARED sends the writes to the file itself, so what the child stored outlasts its sudden
  // end without a flush. The mapping also outlives the descriptor closed below.
  void* view = mmap(nullptr, channel_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (view == MAP_FAILED) return false;
  channel = static_cast<char*>(view);
#endif
  return true;
}

// The parent's channel file: a new file in the temporary directory, made
// for one child and removed after it.
class ChannelFile {
 public:
  // The counter is atomic and shared by all instances, so two threads of one process never try the
  // same name. When the attempts run out, path_ stays empty, and callers must test for that before
  // they start a child.
  ChannelFile() {
    static std::atomic<unsigned> count{0};
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
#if defined(_WIN32)
    const unsigned long pid = GetCurrentProcessId();
#else
    const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const std::filesystem::path p = dir / ("tolvane-bench-" + std::to_string(pid) + "-" +
                                             std::to_string(count++) + ".channel");
      // "x": never a file that is there already.
      if (std::FILE* f = std::fopen(p.string().c_str(), "wbx")) {
        // The file needs its full size before a child maps it, because touching a mapped page
        // beyond the end of a file raises SIGBUS. The zeros also make all three texts start out
        // empty.
        const std::vector<char> zeros(channel_size, '\0');
        const bool written = std::fwrite(zeros.data(), 1, zeros.size(), f) == zeros.size();
        if (std::fclose(f) == 0 && written) path_ = p.string();
      }
    }
  }
  ~ChannelFile() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  // A copy would remove the file while the other instance still uses it.
  ChannelFile(const ChannelFile&) = delete;
  ChannelFile& operator=(const ChannelFile&) = delete;

  const std::string& path() const { return path_; }

  struct Contents {
    std::string call, note, result;
  };
  // The buffer starts as zeros, so a file that cannot be read gives three empty texts. strnlen
  // keeps each text inside its area even when the terminator is missing.
  Contents read() const {
    std::string bytes(channel_size, '\0');
    std::ifstream in(path_, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto text = [&](std::size_t at, std::size_t size) {
      const char* p = bytes.data() + at;
      return std::string(p, strnlen(p, size));
    };
    return {text(call_at, call_size), text(note_at, note_size), text(result_at, result_size)};
  }

 private:
  std::string path_;
};

// Each call overwrites the one before, so the area names the latest call the trace reported when
// the child ended.
void on_call(const host::TraceCall& call, void*) { put(call_at, call_size, call.text()); }

// How the child is ending, for the cases that leave no result.
[[noreturn]] void on_terminate() {
  std::string note = "an exception escaped the module";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      // Rethrowing is how the exception's text is reached; a type not derived from std::exception
      // adds nothing to the note.
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      note += std::string(": ") + x.what();
    } catch (...) {
    }
  }
  put(note_at, note_size, note);
  std::abort();
}

#if defined(_WIN32)
LONG WINAPI on_unhandled(EXCEPTION_POINTERS* info) {
  char text[64];
  std::snprintf(text, sizeof text, "exception 0x%08lX",
                static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode));
  // A note already stored, such as the one from on_terminate, tells more than the bare code and is
  // kept.
  if (channel && channel[note_at] == '\0') put(note_at, note_size, text);
  return EXCEPTION_EXECUTE_HANDLER;  // ends the process with the code
}
#endif

// Has to run before any module code, so that the child's end is reported from the first
// instruction of the module on.
void prepare_child() {
  std::set_terminate(on_terminate);
#if defined(_WIN32)
  // An error box would keep the child waiting for a click until the timeout, and a crash would
  // then look like a hang.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(on_unhandled);
#else
  // The module's fault ends the child by its signal, for the parent to
  // name (a sanitizer's handler would turn it into an exit status).
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(s, &action, nullptr);
  }
#if defined(__linux__)
  // A parent that dies without passing its signal on still ends the child.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
#endif
}

const char* const done_prefix = "done ";

// isolated_check reads these three keys back by the same names. The duration is not among them,
// since the parent takes it from the child's end.
nlohmann::json result_json(const CheckResult& r) {
  return {{"status", check_status_name(r.status)}, {"detail", r.detail}, {"findings", r.findings}};
}

int check_child(const std::vector<std::string>& args) {
  // check NAME MODULE | open MODULE
  if (args.size() == 2 && args[0] == "open") {
    const auto mapped = host::ModuleFile::open(args[1]);
    put(result_at, result_size, mapped ? "mapped" : "error " + mapped.error().text());
    return 0;
  }
  if (args.size() != 3 || args[0] != "check") return 2;
  const std::optional<CheckResult> r = run_check(args[1], args[2]);
  if (!r) return 2;
  // Details quote module text: bytes that are not UTF-8 become U+FFFD.
  put(result_at, result_size,
      result_json(*r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return 0;
}

std::string last_call_text(const std::string& call) {
  return call.empty() ? "before any host call" : "last host call " + call;
}

// %g drops trailing zeros: 10.0 gives "10" and 2.5 gives "2.5".
std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// What a child that left no result went through, in words.
std::string ending_text(const ChildEnd& end, const ChannelFile::Contents& got) {
  // Exit codes from 0x80000000 up are how Windows reports a crash, for example 0xC0000005 for an
  // access violation, so those are not worded as an early exit.
  std::string out = end.how == ChildEnd::How::exited && end.code < 0x80000000u
                        ? "the module ended the process early (" + end.text() + ")"
                        : end.text();
  // The note of on_unhandled only repeats the code the process ended with, so it is dropped. The
  // note of on_terminate starts with "an exception" and passes the test.
  if (!got.note.empty() && got.note.rfind("exception 0x", 0) != 0) out += ", " + got.note;
  return out + "; " + last_call_text(got.call);
}

}  // namespace

// A returned status means the work is done and the caller should exit with it; nullopt means the
// program goes on with args. A child needs three arguments at least: the flag, the channel's path
// and a command.
std::optional<int> child_entry(std::vector<std::string>& args) {
  if (args.size() < 3 || args[0] != child_flag) {
    own_arguments = args;
    return std::nullopt;
  }
  if (!map_channel(args[1])) {
    std::cerr << "tolvane-bench: cannot map the channel " << args[1] << "\n";
    return 2;
  }
  prepare_child();
  // The rest of the program sees the command as if it were given directly: --child, FILE, check,
  // NAME, MODULE becomes check, NAME, MODULE.
  args.erase(args.begin(), args.begin() + 2);
  if (args[0] == "check" || args[0] == "open") return check_child(args);
  return std::nullopt;
}

bool is_child() { return channel != nullptr; }

void watch_host(host::Host& h) {
  if (!channel) return;
  h.trace().start();
  h.trace().listen(on_call, nullptr);
}

// Entered once in each process: the parent starts the child, which comes back here with the same
// arguments and runs life. The parent returns life's status, 1 for a crash or timeout, or 2 when
// no child could be run.
int protected_life(double timeout_seconds, const std::function<int()>& life) {
  if (is_child()) {
    const int status = life();
    std::cout.flush();
    std::cerr.flush();
    // Stored after the flushes, because the parent trusts this status whatever happens to the
    // process next.
    put(result_at, result_size, done_prefix + std::to_string(status));
    return status;
  }
  ChannelFile file;
  if (file.path().empty()) {
    std::cerr << "tolvane-bench: cannot make a channel file in the temporary directory\n";
    return 2;
  }
  std::vector<std::string> args{std::string(child_flag), file.path()};
  args.insert(args.end(), own_arguments.begin(), own_arguments.end());
  // The child writes to the same output, so text still buffered here would appear after the
  // child's.
  std::cout.flush();
  const ChildEnd end =
      run_child(executable_path().string(), args, timeout_seconds, ChildOutput::inherited);
  const ChannelFile::Contents got = file.read();
  if (end.how == ChildEnd::How::not_started) {
    std::cerr << "tolvane-bench: " << end.text() << "\n";
    return 2;
  }
  // Looked at before the ending, so a life that finished counts even if the process then crashed
  // or hung on its way out. "done 3" returns 3.
  if (got.result.rfind(done_prefix, 0) == 0) {
    return std::atoi(got.result.c_str() + std::strlen(done_prefix));
  }
  if (end.how == ChildEnd::How::timed_out) {
    std::cerr << "tolvane-bench: TIMEOUT: the module's life did not end within "
              << seconds_text(timeout_seconds) << " s; " << last_call_text(got.call) << "\n";
  } else {
    std::cerr << "tolvane-bench: CRASH: " << ending_text(end, got) << "\n";
  }
  return 1;
}

CheckResult isolated_check(const std::string& program, const CheckInfo& check,
                           const std::string& module_path, double timeout_seconds) {
  // The status starts as crashed, so a path below that sets only the detail reports a crash.
  CheckResult r{check.name, check.description, check.group, CheckStatus::crashed, {}, {}, 0.0};
  ChannelFile file;
  if (file.path().empty()) {
    r.detail = "cannot make a channel file in the temporary directory";
    return r;
  }
  const ChildEnd end =
      run_child(program, {std::string(child_flag), file.path(), "check", check.name, module_path},
                timeout_seconds, ChildOutput::discarded);
  r.seconds = end.seconds;
  const ChannelFile::Contents got = file.read();
  if (!got.result.empty()) {
    // With exceptions off, text that does not parse gives a discarded value, which is not an
    // object, and the ending decides instead.
    const nlohmann::json j = nlohmann::json::parse(got.result, nullptr, false);
    if (j.is_object()) {
      r.status =
          check_status_from_name(j.value("status", std::string())).value_or(CheckStatus::crashed);
      r.detail = j.value("detail", std::string());
      r.findings = j.value("findings", std::vector<std::string>());
      return r;
    }
  }
  if (end.how == ChildEnd::How::timed_out) {
    r.status = CheckStatus::timed_out;
    r.detail = "no end within " + seconds_text(timeout_seconds) + " s; " + last_call_text(got.call);
  } else if (end.how == ChildEnd::How::not_started) {
    r.detail = end.text();
  } else {
    r.detail = ending_text(end, got);
  }
  return r;
}

host::Result<void> isolated_open(const std::string& program, const std::string& module_path,
                                 double timeout_seconds) {
  ChannelFile file;
  if (file.path().empty()) {
    return host::Error{{}, 0, "cannot make a channel file in the temporary directory"};
  }
  run_child(program, {std::string(child_flag), file.path(), "open", module_path}, timeout_seconds,
            ChildOutput::discarded);
  const std::string result = file.read().result;
  // A module that crashes or hangs while mapped is for the checks to show.
  if (result.rfind("error ", 0) == 0) return host::Error{{}, 0, result.substr(6)};
  return {};
}

}  // namespace tool
