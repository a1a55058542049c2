#include "commands/isolation.h"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "commands/child_process.h"
#include "commands/command_line.h"
#include "host/held_files.h"
#include "host/module.h"
#include "host/paths.h"
#include "output/safe_text.h"
#include "run/progress.h"

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <unwind.h>

#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>

#include "abi/module_entry.h"
#endif

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tool {
namespace {

// The channel file: a header, then zero-terminated texts at fixed places.
// The header is the parent's mark: a child maps only a file of the
// channel's size that begins with it, so "--child FILE" cannot write into a
// file the parent did not make for it.
constexpr std::size_t channel_size = 96 * 1024;
constexpr std::size_t header_at = 0, header_size = 64;
// The header's last byte, which the parent leaves 0: the child sets it once
// it is ready to run the module. A child that ends before that ended by the
// bench's own failure (its start, or its own allocation, failed).
constexpr std::size_t ready_at = header_at + header_size - 1;
constexpr char ready_mark = 'r';
// The byte before it: set once a host's calls are watched (watch_host), so
// that the parent knows whether the count of calls into the module in
// progress says anything.
constexpr std::size_t watched_at = ready_at - 1;
constexpr char watched_mark = 'w';
// The byte before that: set (to 1) when the child ended at its memory
// limit, as the child saw it then (mark_ends_at_memory_limit).
constexpr std::size_t at_limit_at = watched_at - 1;
// The latest host call, as the host's raw words (host::CallWords): formatted
// by the parent, and only when a child ends without its result.
constexpr std::size_t call_at = 64, call_size = (sizeof(host::CallWords) + 63) / 64 * 64;
constexpr std::size_t note_at = call_at + call_size, note_size = 1024;
// The child's temporary files, one per slot of host/held_files.h: the
// parent removes what a crashed or killed child left.
constexpr std::size_t files_at = note_at + note_size, file_size = 4096, file_slots = 8;
// A job's word of how far it got: a text it rewrites now and then, and a
// count it updates often (soak's step within its round).
constexpr std::size_t progress_at = files_at + file_size * file_slots, progress_size = 508;
constexpr std::size_t count_at = progress_at + progress_size, count_size = 4;
constexpr std::size_t result_at = count_at + count_size;
constexpr std::size_t result_size = channel_size - result_at - 32;
// The length of the input the parent read for the child (a scene from a
// FIFO), in decimal; its bytes follow the mapped part of the file.
constexpr std::size_t input_at = channel_size - 32, input_size = 32;

constexpr std::string_view child_flag = "--child";
constexpr std::string_view channel_magic = "tolvane-bench channel\n";

// A result too long for its place is written after the mapped part (and
// after an input handed over), and its place says where: "file AT LENGTH".
// The parent reads at most this much of it.
constexpr std::size_t most_result_bytes = 256u * 1024 * 1024;
constexpr std::string_view result_file_prefix = "file ";
constexpr std::string_view too_long_prefix = "too long ";

// The child's mapping of its channel; null in a parent.
char* channel = nullptr;
// The channel file itself, kept open by the child for a long result.
#if defined(_WIN32)
HANDLE channel_handle = INVALID_HANDLE_VALUE;
#else
int channel_fd = -1;
#endif
std::string channel_path;  // the child's channel file
std::vector<std::string> own_arguments;

void put(std::size_t at, std::size_t size, std::string_view text) {
  if (!channel) return;
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(channel + at, text.data(), n);
  channel[at + n] = '\0';
}

// The header of a channel made for one child: the mark and a key that
// the parent passes on the child's command line.
std::string channel_header(const std::string& key) {
  std::string header = std::string(channel_magic) + key;
  header.resize(header_size, '\0');
  return header;
}

// A key no earlier channel had: the time, the process and a count.
std::string new_key() {
  static std::atomic<unsigned> count{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::random_device device;
  char text[40];
  std::snprintf(text, sizeof text, "%08x%08x%08x",
                static_cast<unsigned>(device()) ^ static_cast<unsigned>(now),
                static_cast<unsigned>(now >> 32) ^ static_cast<unsigned>(device()), ++count);
  return text;
}

void mirror_held_file(int slot, const char* path) {
  if (slot < 0 || static_cast<std::size_t>(slot) >= file_slots) return;
  const std::size_t at = files_at + file_size * static_cast<std::size_t>(slot);
  const std::string_view text = path ? path : "";
  // A path too long for its slot is left out whole, never cut into another
  // file's name.
  put(at, file_size, text.size() < file_size ? text : std::string_view());
}

// Maps the channel at `path` when it is the one the parent made with `key`
// (at least the channel's size: an input the parent hands over follows it);
// nothing is written to any other file.
std::optional<std::string> map_channel(const std::string& path, const std::string& key) {
  const std::string header = channel_header(key);
  const std::string refused = "not a channel this program made";
#if defined(_WIN32)
  HANDLE file = CreateFileW(host::wide_text(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "cannot be opened";
  LARGE_INTEGER size{};
  std::string got(header_size, '\0');
  DWORD read = 0;
  const bool ours = GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size) &&
                    size.QuadPart >= static_cast<LONGLONG>(channel_size) &&
                    ReadFile(file, got.data(), header_size, &read, nullptr) &&
                    read == header_size && got == header;
  if (!ours) {
    CloseHandle(file);
    return refused;
  }
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  if (!mapping) {
    CloseHandle(file);
    return "cannot be mapped";
  }
  channel_handle = file;
  void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, channel_size);
  CloseHandle(mapping);
  if (!view) return "cannot be mapped";
  channel = static_cast<char*>(view);
#else
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return "cannot be opened";
  struct stat st;
  std::string got(header_size, '\0');
  const bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    st.st_size >= static_cast<off_t>(channel_size) &&
                    pread(fd, got.data(), header_size, 0) == static_cast<ssize_t>(header_size) &&
                    got == header;
  if (!ours) {
    ::close(fd);
    return refused;
  }
  void* view = mmap(nullptr, channel_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    ::close(fd);
    return "cannot be mapped";
  }
  channel_fd = fd;
  channel = static_cast<char*>(view);
#endif
  host::observe_held_files(mirror_held_file);
  return std::nullopt;
}

// The length of the input handed over after the mapped part; 0 when none.
std::size_t handed_length() {
  if (!channel || channel[input_at] == '\0') return 0;
  return std::strtoul(
      std::string(channel + input_at, strnlen(channel + input_at, input_size)).c_str(), nullptr,
      10);
}

// Writes `bytes` to the channel file at `at`; false when it cannot.
bool write_channel_at(std::size_t at, std::string_view bytes) {
#if defined(_WIN32)
  if (channel_handle == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(at);
  if (!SetFilePointerEx(channel_handle, to, nullptr, FILE_BEGIN)) return false;
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    if (!WriteFile(channel_handle, bytes.data(), n, &written, nullptr) || written == 0)
      return false;
    bytes.remove_prefix(written);
    at += written;
  }
  return true;
#else
  if (channel_fd < 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = pwrite(channel_fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
  }
  return true;
#endif
}

// The child's result, of any length: in its place when it fits, else after
// the mapped part and the input, with its place saying where. The bytes are
// written before the place names them, so a child that dies in between
// leaves no result rather than part of one.
void put_result(std::string_view text) {
  if (text.size() < result_size) {
    put(result_at, result_size, text);
    return;
  }
  const std::size_t at = channel_size + handed_length();
  if (text.size() > most_result_bytes) {
    put(result_at, result_size, std::string(too_long_prefix) + std::to_string(text.size()));
  } else if (write_channel_at(at, text)) {
    put(result_at, result_size,
        std::string(result_file_prefix) + std::to_string(at) + " " + std::to_string(text.size()));
  }
}

class ChannelFile;
// The channel of the child being waited for, for a handler that ends the
// program on Windows.
std::atomic<const ChannelFile*> waited_channel{nullptr};
#if defined(_WIN32)
void end_child_and_clean_up();
#endif

// The parent's channel file: a new file in the temporary directory, made
// for one child and removed after it, however this program ends.
class ChannelFile {
 public:
  ChannelFile() : key_(new_key()) {
    const std::lock_guard<std::mutex> making(channel_making());
#if defined(_WIN32)
    host::on_ending(end_child_and_clean_up);
#endif
    static std::atomic<unsigned> count{0};
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
#if defined(_WIN32)
    const unsigned long pid = GetCurrentProcessId();
#else
    const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
    std::string header = channel_header(key_);
    std::vector<char> bytes(channel_size, '\0');
    std::copy(header.begin(), header.end(), bytes.begin());
    // No temporary folder (TMPDIR names none): no channel, rather than one
    // in the current folder.
    for (int attempt = 0; attempt < 100 && path_.empty() && !ec && !dir.empty(); ++attempt) {
      candidate_ = host::path_text(dir / ("tolvane-bench-" + std::to_string(pid) + "-" +
                                          std::to_string(count++) + ".channel"));
      if (host::hold_file(candidate_.c_str()) < 0) break;
      // "x": never a file that is there already.
      std::FILE* f = host::open_file(candidate_, "wbx");
      if (!f) {
        host::release_file(candidate_.c_str());
        continue;
      }
      const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
      if (std::fclose(f) == 0 && written) {
        path_ = candidate_;
        waited_channel = this;
      } else {
        remove_file(candidate_);
        host::release_file(candidate_.c_str());
      }
    }
  }
  ~ChannelFile() {
    const ChannelFile* self = this;
    waited_channel.compare_exchange_strong(self, nullptr);
    if (path_.empty()) return;
    remove_file(path_);
    host::release_file(candidate_.c_str());
  }
  ChannelFile(const ChannelFile&) = delete;
  ChannelFile& operator=(const ChannelFile&) = delete;

  const std::string& path() const { return path_; }
  const std::string& key() const { return key_; }

  // Puts `input` after the mapped part for the child to take; false when it
  // cannot be written.
  bool hand(std::string_view input) const {
    std::FILE* f = std::fopen(path_.c_str(), "r+b");
    if (!f) return false;
    const std::string length = std::to_string(input.size());
    bool ok = std::fseek(f, static_cast<long>(input_at), SEEK_SET) == 0 &&
              std::fwrite(length.data(), 1, length.size(), f) == length.size() &&
              std::fseek(f, static_cast<long>(channel_size), SEEK_SET) == 0 &&
              std::fwrite(input.data(), 1, input.size(), f) == input.size();
    ok = std::fclose(f) == 0 && ok;
    return ok;
  }

  struct Contents {
    std::string call, note, result;
    std::vector<std::string> files;
    std::string progress;
    std::uint32_t count = 0;
    bool ready = false;
    std::uint32_t in_module = 0;   // calls into the module in progress at the end
    bool watched = false;          // a host's calls were watched, and so counted
    bool at_memory_limit = false;  // the child ended at its memory limit
  };
  Contents read() const {
    std::string bytes(channel_size, '\0');
    std::ifstream in(host::file_path(path_), std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto text = [&](std::size_t at, std::size_t size) {
      const char* p = bytes.data() + at;
      return std::string(p, strnlen(p, size));
    };
    host::CallWords words;
    std::memcpy(static_cast<void*>(&words), bytes.data() + call_at, sizeof words);
    Contents c{words.text(),
               text(note_at, note_size),
               text(result_at, result_size),
               {},
               {},
               0,
               bytes[ready_at] == ready_mark};
    c.in_module = words.in_module;
    c.watched = bytes[watched_at] == watched_mark;
    c.at_memory_limit = bytes[at_limit_at] == 1;
    if (c.result.rfind(result_file_prefix, 0) == 0) c.result = long_result(in, c.result);
    for (std::size_t i = 0; i < file_slots; ++i) {
      std::string file = text(files_at + i * file_size, file_size);
      if (!file.empty()) c.files.push_back(std::move(file));
    }
    c.progress = text(progress_at, progress_size);
    std::memcpy(&c.count, bytes.data() + count_at, count_size);
    return c;
  }

  // The result that "file AT LENGTH" names, whole; empty when it is not
  // all there or is longer than the bench reads.
  static std::string long_result(std::ifstream& in, const std::string& place) {
    unsigned long long at = 0, length = 0;
    if (std::sscanf(place.c_str() + result_file_prefix.size(), "%llu %llu", &at, &length) != 2 ||
        at < channel_size || length > most_result_bytes) {
      return {};
    }
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    std::string out(static_cast<std::size_t>(length), '\0');
    in.read(out.data(), static_cast<std::streamsize>(length));
    if (static_cast<unsigned long long>(in.gcount()) != length) return {};
    return out;
  }

  // Removes the temporary files the child left; then, when a signal that
  // ends this program came while it waited, ends by it.
  void clean_up_after(const ChildEnd& end, const Contents& got) const {
    remove_temporaries(got);
    if (end.passed_signal != 0) host::end_by_signal(end.passed_signal);
  }
  static void remove_temporaries(const Contents& got) {
    for (const std::string& file : got.files) {
      // Only the child's own temporary files: named as output_file.cpp names them.
      const std::string name = host::path_text(host::file_path(file).filename());
      if (name.size() > 1 && name[0] == '.') remove_file(file);
    }
  }

 private:
  static void remove_file(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(host::file_path(path), ec);
  }
  std::string key_;
  std::string candidate_;  // the held path: its text stays put while held
  std::string path_;
};

#if defined(_WIN32)
void end_child_and_clean_up() {
  end_waited_child();
  if (const ChannelFile* c = waited_channel.load()) ChannelFile::remove_temporaries(c->read());
}
#endif

const char* const done_prefix = "done ";

// Notes that blame the bench, not the module: the rest of the note is the
// line the parent prints ("out of memory: ..."), and the command ends with
// the usage status.
constexpr std::string_view bench_note = "bench: ";
// A sanitizer's report on the module's own code: the rest says what it saw.
constexpr std::string_view module_note = "module: ";
// A note of the undefined behaviour sanitizer's, before " in PLACE".
constexpr std::string_view undefined_marker =
    "UndefinedBehaviorSanitizer reported undefined behaviour";

// The child ran out of memory: the bench's own failure, which the parent
// prints as one line.
void ran_out_of_memory() {
  mark_if_at_memory_limit();
  const std::string line = out_of_memory_line;
  put(note_at, note_size, std::string(bench_note) + line.substr(line.find(": ") + 2));
}

#if defined(__SANITIZE_ADDRESS__)
// Whose code a frame's address lies in: the bench's program, a module (a
// library that exports the entry point), or neither (the C library, the
// sanitizer's runtime), which the next frame decides.
enum class Owner { bench, module, other };
Owner owner_of(unsigned long address) {
  Dl_info frame{}, bench{};
  if (dladdr(reinterpret_cast<void*>(address), &frame) == 0 || !frame.dli_fname) {
    return Owner::other;
  }
  if (dladdr(reinterpret_cast<void*>(&owner_of), &bench) != 0 &&
      frame.dli_fbase == bench.dli_fbase) {
    return Owner::bench;
  }
  void* library = dlopen(frame.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  const bool module = library && dlsym(library, MODULE_ENTRY_NAME);
  if (library) dlclose(library);
  return module ? Owner::module : Owner::other;
}

// A frame's function and place with each template's arguments as "<...>",
// at most 300 characters.
std::string without_template_arguments(const std::string& frame) {
  std::string out;
  int depth = 0;
  for (char c : frame) {
    if (c == '<' && depth++ == 0) out += "<...>";
    if (depth == 0) out += c;
    if (c == '>' && depth > 0) --depth;
  }
  return out.substr(0, 300);
}

// "heap-buffer-overflow in f() /path/file.cpp:12": what the report says it
// saw and where, from its first line and the first frame of the bench's or
// a module's code; which of the two that frame is in.
struct Blame {
  Owner owner = Owner::bench;
  std::string text;
};
Blame sanitizer_blame(std::string_view report) {
  Blame blame;
  std::string_view what = "a fault";
  constexpr std::string_view marker = "AddressSanitizer: ";
  if (const std::size_t at = report.find(marker); at != std::string_view::npos) {
    what = report.substr(at + marker.size());
    what = what.substr(0, std::min({what.find(" on "), what.find(" at pc"), what.find('\n'),
                                    what.find(" ("), std::size_t(120)}));
  }
  blame.text = "AddressSanitizer reported " + std::string(what);
  // Frames: "    #3 0x0804a1b2 in function file:line" or "... (library+0x12)".
  for (std::size_t at = report.find("    #"); at != std::string_view::npos;
       at = report.find("    #", at + 1)) {
    const std::size_t end = std::min(report.find('\n', at), report.size());
    const std::string line(report.substr(at, end - at));
    const std::size_t hex = line.find(" 0x");
    if (hex == std::string::npos) continue;
    const Owner owner = owner_of(std::strtoul(line.c_str() + hex + 3, nullptr, 16));
    if (owner == Owner::other) continue;
    blame.owner = owner;
    const std::size_t in = line.find(" in ", hex);
    if (in != std::string::npos)
      blame.text += " in " + without_template_arguments(line.substr(in + 4));
    break;
  }
  return blame;
}

// A report of a fault other than running out of memory came first: the
// sanitizer's death that follows is that fault's, wherever the child was.
bool reported_other_fault = false;

// Every report of AddressSanitizer ends the process: the note says whose
// code it was in. A report of the bench's code (or of running out of
// memory in it) is the bench's failure, one in the module's code the
// module's.
void on_sanitizer_report(const char* report) {
  const Blame blame = sanitizer_blame(report);
  const bool memory =
      std::strstr(report, "out of memory") || std::strstr(report, "allocation-size-too-big") ||
      std::strstr(report, "rss-limit-exceeded") || std::strstr(report, "out-of-memory");
  if (!memory) reported_other_fault = true;
  if (memory && blame.owner == Owner::bench) {
    ran_out_of_memory();
  } else if (blame.owner == Owner::bench) {
    put(note_at, note_size,
        std::string(bench_note) + "the bench's own code failed, not the module: " + blame.text +
            " (please report it)");
  } else {
    put(note_at, note_size, std::string(module_note) + "the module's code failed: " + blame.text);
  }
}

// The sanitizer dies of a refused allocation (its report of one, or its
// own mapping for a report that failed), by an exit status: at the limit,
// the limit's doing.
void on_sanitizer_death() {
  if (!reported_other_fault) mark_if_at_memory_limit();
}

// The return addresses of the stack, as the exception tables' unwinder
// finds them.
struct Unwound {
  unsigned long pcs[64];
  int n = 0;
};
_Unwind_Reason_Code unwound_frame(_Unwind_Context* context, void* data) {
  Unwound& u = *static_cast<Unwound*>(data);
  if (u.n >= 64) return _URC_END_OF_STACK;
  u.pcs[u.n++] = static_cast<unsigned long>(_Unwind_GetIP(context));
  return _URC_NO_REASON;
}
// The code a sanitizer's report came from, seen from inside the sanitizer's
// death callback: past this program's own frames of the callback, past the
// runtime's frames (neither the bench's nor a module's), the first frame of
// the bench's or a module's code, its owner and place ("fixture.cdl+0x1105").
// Other: the unwinder did not get past the runtime.
struct Reporter {
  Owner owner = Owner::other;
  std::string place;
};
Reporter reporting_code() {
  // The unwinder of the exception tables, which goes through the runtime's
  // frames (a frame-pointer walk stops in them).
  Unwound u;
  _Unwind_Backtrace(unwound_frame, &u);
  bool in_runtime = false;
  for (int i = 0; i < u.n; ++i) {
    // A return address: the call is the byte before it.
    const unsigned long pc = u.pcs[i] - 1;
    const Owner owner = owner_of(pc);
    if (owner == Owner::other) {
      in_runtime = true;
    } else if (in_runtime) {
      Dl_info frame{};
      Reporter r{owner, {}};
      if (dladdr(reinterpret_cast<void*>(pc), &frame) != 0 && frame.dli_fname) {
        char offset[32];
        std::snprintf(offset, sizeof offset, "+0x%lx",
                      pc - reinterpret_cast<unsigned long>(frame.dli_fbase));
        r.place = host::path_text(host::file_path(frame.dli_fname).filename()) + offset;
      }
      return r;
    }
  }
  return {};
}

// The undefined behaviour sanitizer ends the process after its report
// (which it writes itself, on standard error): the note says whose code it
// was in, and the parent puts the report's words in (take_sanitizer_line).
void on_undefined_behaviour() {
  if (!channel || channel[note_at] != '\0') return;
  const Reporter reporter = reporting_code();
  if (reporter.owner == Owner::other) return;
  const std::string blame = std::string(undefined_marker) + " in " + reporter.place;
  if (reporter.owner == Owner::bench) {
    put(note_at, note_size,
        std::string(bench_note) + "the bench's own code failed, not the module: " + blame +
            " (please report it)");
  } else {
    put(note_at, note_size, std::string(module_note) + "the module's code failed: " + blame);
  }
}

// AddressSanitizer writes its reports to `fd`. (The undefined behaviour
// sanitizer's runtime, a library apart, keeps its own: standard error.)
void report_to(int fd) {
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
}

#endif

// How the child is ending, for the cases that leave no result.
[[noreturn]] void on_terminate() {
  std::string note = "an exception escaped the module";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      ran_out_of_memory();
      std::_Exit(exit_usage);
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
  if (channel && channel[note_at] == '\0') put(note_at, note_size, text);
  return EXCEPTION_EXECUTE_HANDLER;  // ends the process with the code
}
#endif

void prepare_child() {
  std::set_terminate(on_terminate);
#if defined(__SANITIZE_ADDRESS__)
  __asan_set_error_report_callback(on_sanitizer_report);
  // The undefined behaviour sanitizer's runtime, a library apart, ends the
  // process through its own copy of the sanitizers' common code.
  if (void* library = dlopen("libubsan.so.1", RTLD_LAZY | RTLD_NOLOAD)) {
    using SetCallback = void (*)(void (*)());
    if (auto set =
            reinterpret_cast<SetCallback>(dlsym(library, "__sanitizer_set_death_callback"))) {
      set(on_undefined_behaviour);
    }
    dlclose(library);
  }
#endif
#if defined(_WIN32)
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

// The bench's own output in a command's child: written to the streams the
// parent passed (its own standard output and error), never to the child's
// standard streams, which are the module's and which the parent captures.
// On Windows a line end is written as the text-mode stream wrote it.
class PassedStream : public std::streambuf {
 public:
  explicit PassedStream(std::intptr_t handle) : handle_(handle) { setp(buffer_, buffer_ + size); }

 protected:
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    const bool written = write(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(buffer_, buffer_ + size);
    return written ? 0 : -1;
  }

 private:
  bool write(const char* bytes, std::size_t n) {
#if defined(_WIN32)
    std::string text;
    text.reserve(n + n / 8);
    for (std::size_t i = 0; i < n; ++i) {
      if (bytes[i] == '\n') text += '\r';
      text += bytes[i];
    }
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      DWORD done = 0;
      if (!WriteFile(reinterpret_cast<HANDLE>(handle_), at, static_cast<DWORD>(left), &done,
                     nullptr) ||
          done == 0) {
        // The reader went away: the child ends as a closed pipe ends it on
        // Linux, and its parent then the same way.
        const DWORD e = GetLastError();
        if (e == ERROR_NO_DATA || e == ERROR_BROKEN_PIPE) host::end_by_closed_pipe();
        return false;
      }
      at += done;
      left -= done;
    }
#else
    while (n > 0) {
      const ssize_t done = ::write(static_cast<int>(handle_), bytes, n);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) return false;
      bytes += done;
      n -= static_cast<std::size_t>(done);
    }
#endif
    return true;
  }
  static constexpr std::size_t size = 8192;
  std::intptr_t handle_;
  char buffer_[size];
};

void use_passed_streams() {
  const std::optional<BenchStreams> streams = take_bench_streams();
  if (!streams) return;
  // Never destroyed: the streams flush at the program's exit.
  static PassedStream* out = new PassedStream(streams->out);
  static PassedStream* err = new PassedStream(streams->err);
  std::cout.rdbuf(out);
  std::cerr.rdbuf(err);
#if defined(__SANITIZE_ADDRESS__)
  // A sanitizer's report is the bench's to print, not the module's output.
  report_to(static_cast<int>(streams->err));
#endif
  // The progress line shows where the parent's standard error is a terminal.
#if defined(_WIN32)
  DWORD mode = 0;
  set_standard_error_terminal(GetConsoleMode(reinterpret_cast<HANDLE>(streams->err), &mode) != 0);
#else
  set_standard_error_terminal(isatty(static_cast<int>(streams->err)) != 0);
#endif
}

// A check's or a job's child: AddressSanitizer's report goes to the end of
// the channel file, after what the parent handed over, never to the
// standard streams, which are the module's output (the check's line says
// what the report saw).
void report_to_channel() {
#if defined(__SANITIZE_ADDRESS__) && !defined(_WIN32)
  const int fd = ::open(channel_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) report_to(fd);
#endif
}

const char* const closed_suffix = " closed";

// What the standard output and error are: the same at the end as at the
// child's start unless the module closed them (a file opened since may have
// taken the number).
std::string standard_streams() {
  std::string out;
  for (int fd : {1, 2}) {
#if defined(_WIN32)
    // A handle the module's own runtime closed stays in this runtime's
    // table, but is no handle any more.
    const intptr_t handle = _get_osfhandle(fd);
    DWORD flags = 0;
    if (handle == -1 || !GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags)) {
      out += "closed ";
    } else {
      out += std::to_string(static_cast<long long>(handle)) + " ";
    }
#else
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      out += "closed ";
    } else {
      out += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " ";
    }
#endif
  }
  return out;
}
std::string streams_at_start;

bool standard_streams_open() { return standard_streams() == streams_at_start; }

std::string stopped_text(const ChildEnd& end) {
  return "the module's process was " + end.text() +
         ": ended at once, as a stopped process never goes on";
}

std::string memory_text() {
  return "the module went past the " + std::to_string(child_memory_mb()) + " MB limit";
}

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
  put_result(result_json(*r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return 0;
}

std::map<std::string, ChildJob, std::less<>>& child_jobs() {
  static std::map<std::string, ChildJob, std::less<>> jobs;
  return jobs;
}

const char* const job_prefix = "job ";
// The job's result, after the module closed the process's standard streams.
const char* const closed_job_prefix = "job, streams closed ";

int job_child(const std::vector<std::string>& args) {
  // job NAME
  if (args.size() != 2) return 2;
  const auto job = child_jobs().find(args[1]);
  if (job == child_jobs().end()) return 2;
  std::string result;
  try {
    result = job->second(handed_input().value_or(""));
  } catch (const std::bad_alloc&) {
    ran_out_of_memory();
    return exit_usage;
  }
  put(result_at, result_size, (standard_streams_open() ? job_prefix : closed_job_prefix) + result);
  return 0;
}

std::string last_call_text(const std::string& call) {
  return call.empty() ? "before any host call" : "last host call " + call;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// The undefined behaviour sanitizer's report, one line on the child's
// standard error ("FILE:LINE:COLUMN: runtime error: WHAT"), is not what the
// module printed: when the child's note says that sanitizer ended it, the
// line is taken out of the output (and its count), and the note says what
// and where from it.
void take_sanitizer_line(ChildEnd& end, ChannelFile::Contents& got) {
  const std::size_t marker = got.note.find(undefined_marker);
  if (marker == std::string::npos) return;
  constexpr std::string_view error = ": runtime error: ";
  const std::size_t at = end.output.rfind(error);
  if (at == std::string::npos) return;
  const std::size_t start =
      end.output.rfind('\n', at) == std::string::npos ? 0 : end.output.rfind('\n', at) + 1;
  const std::size_t stop = std::min(end.output.find('\n', at), end.output.size());
  const std::string where = end.output.substr(start, at - start);
  const std::string what =
      end.output.substr(at + error.size(), std::min<std::size_t>(stop - at - error.size(), 300));
  const std::size_t cut = std::min(stop + 1, end.output.size()) - start;
  end.output.erase(start, cut);
  end.output_bytes -= std::min(end.output_bytes, cut);
  // " in PLACE" up to " (please report it)" or the end.
  const std::size_t place_end = std::min(got.note.find(" (please", marker), got.note.size());
  got.note.replace(
      marker, place_end - marker,
      "UndefinedBehaviorSanitizer reported " + printable(what) + " at " + printable(where));
}

// What the channel says of how the child ended, put in its ending: the
// memory limit it ended at, the sanitizer's report line.
void settle_ending(ChildEnd& end, ChannelFile::Contents& got) {
  if (got.at_memory_limit) ended_at_memory_limit(end);
  take_sanitizer_line(end, got);
}

// The child went past the memory limit while a call into the module was
// in progress: the module's own allocation, or a host service it asked,
// took it there. Its end is the module's MEMORY then, whatever the bench's
// code said. (An allocation refused below the limit is the bench's own
// failure wherever it was made.)
bool module_out_of_memory(const ChildEnd& end, const ChannelFile::Contents& got) {
  // A child that watched no host cannot say what ran: the module's, as
  // going past the limit always was.
  return end.how == ChildEnd::How::over_memory && (got.in_module > 0 || !got.watched);
}

// The bench's own code went past the memory limit, outside any call into
// the module (a big scene's record): the bench's failure, without the
// program's name.
std::string bench_past_limit_text() {
  return "out of memory: the bench's own code went past the " + std::to_string(child_memory_mb()) +
         " MB limit of the module's child, outside any call into the module (--memory MB "
         "raises it; wrote nothing)";
}

// The line of a child that ended by the bench's own failure (it ran out of
// memory in its own code, a sanitizer report in the bench's code), without
// the program's name; nothing when the module ended it.
std::optional<std::string> bench_failure(const ChildEnd& end, const ChannelFile::Contents& got) {
  const bool ended = end.how == ChildEnd::How::exited || end.how == ChildEnd::How::signalled;
  if (ended && !got.ready) {
    return "the bench's own child process ended before it ran the module (" + end.text() + ")";
  }
  if (module_out_of_memory(end, got)) return std::nullopt;
  if (end.how == ChildEnd::How::over_memory) return bench_past_limit_text();
  if (got.note.rfind(bench_note, 0) != 0) return std::nullopt;
  return got.note.substr(bench_note.size());
}

std::string ending_text(const ChildEnd& end, const ChannelFile::Contents& got) {
  if (got.note.rfind(module_note, 0) == 0) {
    return got.note.substr(module_note.size()) + " (" + end.text() + "); " +
           last_call_text(got.call);
  }
  std::string out = end.how == ChildEnd::How::exited && end.code < 0x80000000u
                        ? "the module ended the process early (" + end.text() + ")"
                        : end.text();
  if (!got.note.empty() && got.note.rfind("exception 0x", 0) != 0) out += ", " + got.note;
  return out + "; " + last_call_text(got.call);
}

// A child that left no result, as run and soak say it: "CRASH: ...",
// "TIMEOUT: ..." or "MEMORY: ...", with the last host call.
std::string failure_line(const ChildEnd& end, const ChannelFile::Contents& got,
                         double timeout_seconds) {
  switch (end.how) {
    case ChildEnd::How::timed_out:
      return "TIMEOUT: the module's life did not end within " + seconds_text(timeout_seconds) +
             " s; " + last_call_text(got.call);
    case ChildEnd::How::stopped:
      return "TIMEOUT: " + stopped_text(end) + "; " + last_call_text(got.call);
    case ChildEnd::How::over_memory:
      return "MEMORY: " + memory_text() + "; " + last_call_text(got.call);
    case ChildEnd::How::out_of_memory:
      // The bench's own failure, in the same words as a command's.
      return std::string(out_of_memory_line + std::strlen("tolvane-bench: "));
    default:
      return "CRASH: " + ending_text(end, got);
  }
}

// A child ended by a closed pipe (SIGPIPE; on Windows its exit status
// for one) while this program's own output is a pipe or a socket that
// nothing reads any more: the reader went away (`run | head -1`), which is
// no fault of the module's. The program ends quietly, as the child did.
bool closed_output(const ChildEnd& end) {
#if defined(_WIN32)
  if (end.how != ChildEnd::How::exited || end.code != host::closed_pipe_status) return false;
#else
  if (end.how != ChildEnd::How::signalled || end.code != SIGPIPE) return false;
#endif
  return output_reader_gone();
}

}  // namespace

bool output_reader_gone() {
#if defined(_WIN32)
  // A write of no bytes to a pipe whose reader is gone fails.
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    DWORD written = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_PIPE) continue;
    if (!WriteFile(h, "", 0, &written, nullptr)) {
      const DWORD e = GetLastError();
      if (e == ERROR_NO_DATA || e == ERROR_BROKEN_PIPE) return true;
    }
  }
#else
  for (int fd : {1, 2}) {
    struct stat st;
    pollfd p{fd, 0, 0};
    if (fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) &&
        poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0)
      return true;
  }
#endif
  return false;
}

std::mutex& channel_making() {
  static std::mutex m;
  return m;
}

std::optional<int> child_entry(std::vector<std::string>& args) {
  if (args.empty() || args[0] != child_flag) {
    own_arguments = args;
    return std::nullopt;
  }
  if (args.size() < 4) {
    std::cerr << "tolvane-bench: --child is for the program's own child processes\n";
    return 2;
  }
  if (std::optional<std::string> why = map_channel(args[1], args[2])) {
    std::cerr << "tolvane-bench: " << printable(args[1]) << ": " << *why
              << " (--child is for the program's own child processes)\n";
    return 2;
  }
  channel_path = args[1];
  prepare_child();
  apply_child_memory_limit();
  mark_ends_at_memory_limit(channel + at_limit_at);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(on_sanitizer_death);
#endif
  streams_at_start = standard_streams();
  channel[ready_at] = ready_mark;
  args.erase(args.begin(), args.begin() + 3);
  if (args[0] == "check" || args[0] == "open" || args[0] == "job") report_to_channel();
  if (args[0] == "check" || args[0] == "open") return check_child(args);
  if (args[0] == "job") return job_child(args);
  use_passed_streams();
  return std::nullopt;
}

bool is_child() { return channel != nullptr; }

std::optional<std::string> handed_input() {
  if (!channel || channel[input_at] == '\0') return std::nullopt;
  const std::size_t length = handed_length();
  std::ifstream in(host::file_path(channel_path), std::ios::binary);
  in.seekg(static_cast<std::streamoff>(channel_size));
  std::string text(length, '\0');
  in.read(text.data(), static_cast<std::streamsize>(length));
  if (static_cast<std::size_t>(in.gcount()) != length) return std::nullopt;
  return text;
}

void bench_out_of_memory() {
  if (is_child()) {
    ran_out_of_memory();
  } else {
    std::fputs(out_of_memory_line, stderr);
    std::fputc('\n', stderr);
  }
}

void watch_host(host::Host& h) {
  if (!channel) return;
  h.watch_calls(reinterpret_cast<host::CallWords*>(channel + call_at));
  channel[watched_at] = watched_mark;
}

int protected_life(double timeout_seconds, const std::function<int()>& life,
                   const std::optional<std::string>& input) {
  if (is_child()) {
    int status = exit_usage;
    try {
      status = life();
    } catch (const std::bad_alloc&) {
      ran_out_of_memory();
      return exit_usage;
    }
    std::cout.flush();
    std::cerr.flush();
    put(result_at, result_size,
        done_prefix + std::to_string(status) + (standard_streams_open() ? "" : closed_suffix));
    return status;
  }
  ChannelFile file;
  if (file.path().empty()) {
    std::cerr << "tolvane-bench: cannot make a channel file in the temporary directory\n";
    return 2;
  }
  if (input && !file.hand(*input)) {
    std::cerr << "tolvane-bench: cannot write the channel file in the temporary directory\n";
    return 2;
  }
  std::vector<std::string> args{std::string(child_flag), file.path(), file.key()};
  args.insert(args.end(), own_arguments.begin(), own_arguments.end());
  std::cout.flush();
  ChildRun run;
  run.timeout_seconds = timeout_seconds;
  run.output = ChildOutput::captured;
  run.pass_streams = true;
  ChildEnd end = run_child(host::path_text(executable_path()), args, run);
  ChannelFile::Contents got = file.read();
  file.clean_up_after(end, got);
  settle_ending(end, got);
  if (closed_output(end)) host::end_by_closed_pipe();
  if (end.how == ChildEnd::How::not_started) {
    std::cerr << "tolvane-bench: " << end.text() << "\n";
    return 2;
  }
  // What the module printed on its standard streams, cut to the bound;
  // more than the bound is a finding.
  const bool printed_too_much = end.output_bytes > run.output_bound;
  if (end.output_bytes > 0) {
    std::cerr << "tolvane-bench: the module printed " << end.output_bytes
              << " bytes on its standard output and error"
              << (printed_too_much
                      ? ", more than the " + std::to_string(run.output_bound) + " a command allows"
                      : std::string())
              << ":\n";
    for (const std::string& line : output_lines(end.output, end.output_bytes)) {
      std::cerr << printable(line) << "\n";
    }
  }
  if (const std::optional<std::string> bench = bench_failure(end, got)) {
    std::cerr << "tolvane-bench: " << *bench << "\n";
    return exit_usage;
  }
  if (got.result.rfind(done_prefix, 0) == 0) {
    int status = std::atoi(got.result.c_str() + std::strlen(done_prefix));
    if (got.result.find(closed_suffix) != std::string::npos) {
      // The bench's own output went on through the streams it was given.
      std::cerr << "tolvane-bench: the module closed the process's standard output or error\n";
      status = status == 0 ? 1 : status;
    }
    return printed_too_much && status == 0 ? 1 : status;
  }
  if (end.how == ChildEnd::How::out_of_memory) {
    std::cerr << out_of_memory_line << "\n";
    return exit_usage;
  }
  std::cerr << "tolvane-bench: " << failure_line(end, got, timeout_seconds) << "\n";
  return 1;
}

CheckResult isolated_check(const std::string& program, const CheckInfo& check,
                           const std::string& module_path, double timeout_seconds) {
  ChildRun run;
  run.timeout_seconds = timeout_seconds;
  return isolated_check(program, check, module_path, run).result;
}

IsolatedCheck isolated_check(const std::string& program, const CheckInfo& check,
                             const std::string& module_path, const ChildRun& child,
                             const std::string* cap_reason) {
  IsolatedCheck out;
  CheckResult& r = out.result;
  r = {check.name, check.description, check.group, CheckStatus::crashed, {}, {}, 0.0, {}, 0};
  ChannelFile file;
  if (file.path().empty()) {
    r.detail = "cannot make a channel file in the temporary directory";
    return out;
  }
  ChildRun run = child;
  run.output = ChildOutput::captured;
  ChildEnd end = run_child(
      program, {std::string(child_flag), file.path(), file.key(), "check", check.name, module_path},
      run);
  ChannelFile::Contents got = file.read();
  file.clean_up_after(end, got);
  settle_ending(end, got);
  out.how = end.how;
  r.seconds = end.seconds;
  r.output = end.output;
  r.output_bytes = end.output_bytes;
  out.last_call = got.call;
  bool has_result = false;
  if (!got.result.empty()) {
    const nlohmann::json j = nlohmann::json::parse(got.result, nullptr, false);
    if (j.is_object()) {
      r.status =
          check_status_from_name(j.value("status", std::string())).value_or(CheckStatus::crashed);
      r.detail = j.value("detail", std::string());
      r.findings = j.value("findings", std::vector<std::string>());
      has_result = true;
    }
  }
  if (has_result) {
  } else if (std::optional<std::string> bench = bench_failure(end, got)) {
    out.bench_failure = std::move(*bench);
    r.detail = out.bench_failure;
  } else if (got.result.rfind(too_long_prefix, 0) == 0) {
    r.status = CheckStatus::failed;
    r.detail = "the check's findings came to " + got.result.substr(too_long_prefix.size()) +
               " bytes, more than the " + std::to_string(most_result_bytes) + " the bench reads";
    r.findings = {r.detail};
  } else if (end.how == ChildEnd::How::timed_out) {
    r.status = CheckStatus::timed_out;
    r.detail = "no end within " + seconds_text(end.limit_seconds) + " s";
    if (end.limit_seconds < run.timeout_seconds) {
      r.detail += ", the limit cut from " + seconds_text(run.timeout_seconds) + " s" +
                  (cap_reason && !cap_reason->empty() ? " " + *cap_reason : std::string());
    }
    r.detail += "; " + last_call_text(got.call);
  } else if (end.how == ChildEnd::How::stopped) {
    r.status = CheckStatus::timed_out;
    r.detail = stopped_text(end) + "; " + last_call_text(got.call);
  } else if (end.how == ChildEnd::How::over_memory) {
    r.status = CheckStatus::memory;
    r.detail = memory_text() + "; " + last_call_text(got.call);
  } else if (end.how == ChildEnd::How::out_of_memory) {
    r.status = CheckStatus::memory;
    r.detail = "the bench " + end.text() + "; " + last_call_text(got.call);
  } else if (end.how == ChildEnd::How::not_started) {
    r.detail = end.text();
  } else {
    r.detail = ending_text(end, got);
  }
  // Output past the bound is a finding of its own: a module's printing is
  // the host's console's business.
  if (end.output_bytes > run.output_bound) {
    const std::string finding = "the module printed " + std::to_string(end.output_bytes) +
                                " bytes on its standard output and error, more than the " +
                                std::to_string(run.output_bound) + " a check allows";
    if (r.status == CheckStatus::passed || r.status == CheckStatus::skipped ||
        r.status == CheckStatus::assumes || r.status == CheckStatus::failed) {
      r.status = CheckStatus::failed;
      r.findings.push_back(finding);
      r.detail = r.findings.size() == 1 ? finding : r.detail + "; " + finding;
    } else {
      r.detail += "; " + finding;
    }
  }
  return out;
}

host::Result<void> isolated_open(const std::string& program, const std::string& module_path,
                                 double timeout_seconds, bool must_map) {
  ChannelFile file;
  if (file.path().empty()) {
    return host::Error{{}, 0, "cannot make a channel file in the temporary directory"};
  }
  const ChildEnd end =
      run_child(program, {std::string(child_flag), file.path(), file.key(), "open", module_path},
                timeout_seconds, ChildOutput::captured);
  const ChannelFile::Contents got = file.read();
  file.clean_up_after(end, got);
  const std::string& result = got.result;
  if (result.rfind("error ", 0) == 0) return host::Error{{}, 0, result.substr(6)};
  if (!must_map || result == "mapped") return {};
  const std::string how = end.how == ChildEnd::How::timed_out
                              ? "did not end within " + seconds_text(timeout_seconds) + " s"
                              : "ended the process (" + end.text() + ")";
  return host::Error{module_path, 0, "cannot be loaded: the loader " + how + " while mapping it"};
}

void add_child_job(std::string_view name, ChildJob job) {
  child_jobs().insert_or_assign(std::string(name), job);
}

void child_progress(std::string_view text) { put(progress_at, progress_size, text); }

void child_count(std::uint32_t count) {
  if (channel) std::memcpy(channel + count_at, &count, count_size);
}

JobEnd isolated_job(const std::string& program, std::string_view name, const std::string& input,
                    const ChildRun& child) {
  JobEnd out;
  ChannelFile file;
  if (file.path().empty()) {
    out.end.error = "cannot make a channel file in the temporary directory";
    out.line = "CRASH: " + out.end.text();
    return out;
  }
  if (!file.hand(input)) {
    out.end.error = "cannot write the channel file in the temporary directory";
    out.line = "CRASH: " + out.end.text();
    return out;
  }
  ChildRun run = child;
  run.output = ChildOutput::captured;
  out.end = run_child(
      program, {std::string(child_flag), file.path(), file.key(), "job", std::string(name)}, run);
  ChannelFile::Contents got = file.read();
  file.clean_up_after(out.end, got);
  settle_ending(out.end, got);
  out.progress = got.progress;
  out.count = got.count;
  out.last_call = got.call;
  if (got.result.rfind(job_prefix, 0) == 0) {
    out.result = got.result.substr(std::strlen(job_prefix));
  } else if (got.result.rfind(closed_job_prefix, 0) == 0) {
    out.result = got.result.substr(std::strlen(closed_job_prefix));
    out.closed_streams = true;
  } else if (got.result.rfind(done_prefix, 0) == 0) {
    // The bench ran out of memory in the child: its own failure.
    out.line = out_of_memory_line;
  } else if (out.end.how == ChildEnd::How::over_memory && !module_out_of_memory(out.end, got)) {
    out.line = "tolvane-bench: " + bench_past_limit_text();
  } else {
    out.line = failure_line(out.end, got, out.end.limit_seconds);
  }
  return out;
}

}  // namespace tool
