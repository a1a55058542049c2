// What a module does to the process it is loaded into: the host's current
// folder stays as it was, and no thread or child process outlives the end.
// Each check plays a whole life (load, message 1, start, a tag evaluated and
// pressed, end) and compares the process before and after.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "abi/module_entry.h"
#include "host/paths.h"
#include "validate/checks/check.h"

#if defined(_WIN32)
#include <windows.h>
// windows.h first: tlhelp32.h needs its types.
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#endif

namespace tool::checks {
namespace {

// The process's threads and its child processes (a child that ended and
// was not waited for counts too: its parent left it behind).
struct Census {
  int threads = 0;
  int children = 0;
};

#if defined(_WIN32)
Census census() {
  Census c;
  const DWORD self = GetCurrentProcessId();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD | TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return c;
  THREADENTRY32 t{};
  t.dwSize = sizeof t;
  for (BOOL more = Thread32First(snapshot, &t); more; more = Thread32Next(snapshot, &t)) {
    c.threads += t.th32OwnerProcessID == self;
  }
  PROCESSENTRY32W p{};
  p.dwSize = sizeof p;
  for (BOOL more = Process32FirstW(snapshot, &p); more; more = Process32NextW(snapshot, &p)) {
    c.children += p.th32ParentProcessID == self && p.th32ProcessID != self;
  }
  CloseHandle(snapshot);
  return c;
}
#else
// The entries of a /proc folder whose names are numbers.
template <typename F>
void each_number_entry(const char* folder, F&& f) {
  DIR* d = opendir(folder);
  if (!d) return;
  while (const dirent* e = readdir(d)) {
    char* end = nullptr;
    const long n = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0') f(n);
  }
  closedir(d);
}

// The parent of process `pid`, from the field after the name in its stat
// line (the name may hold spaces and parentheses: the last ')' ends it).
long parent_of(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  std::FILE* f = std::fopen(path, "re");
  if (!f) return -1;
  char line[1024];
  const std::size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[n] = '\0';
  const char* close = std::strrchr(line, ')');
  long parent = -1;
  char state = 0;
  if (!close || std::sscanf(close + 1, " %c %ld", &state, &parent) != 2) return -1;
  return parent;
}

Census census() {
  Census c;
  each_number_entry("/proc/self/task", [&](long) { ++c.threads; });
  const long self = static_cast<long>(getpid());
  each_number_entry("/proc",
                    [&](long pid) { c.children += pid != self && parent_of(pid) == self; });
  return c;
}
#endif

std::string current_folder() {
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  return ec ? std::string() : host::path_text(here);
}

// A life of the module that calls its every kind of entry; `after` sees
// each step once it returned, with the step's words.
template <typename After>
void whole_life(Probe& p, After&& after) {
  p.open();
  host::Session& s = p.session();
  after("mapping the module");
  p.expect_load("load", s.load());
  after("the load");
  p.expect("message 1", s.message(MODULE_MESSAGE_LOAD_RESOURCES), RESULT_OK);
  after("message 1");
  p.expect("start", s.start(), RESULT_OK);
  after("start");
  play_one_tag(p, "");
  after("a tag's evaluation, press and deletion");
  p.expect("end", s.end(), RESULT_OK);
  after("the end");
}

void current_folder_kept(Probe& p) {
  const std::string before = current_folder();
  std::string changed_by;
  std::string now;
  whole_life(p, [&](const char* step) {
    if (!changed_by.empty()) return;
    now = current_folder();
    if (now != before) changed_by = step;
  });
  if (changed_by.empty()) return;
  // The checks after this one, in this process, start where the host was.
  std::error_code ec;
  std::filesystem::current_path(host::file_path(before), ec);
  fail(changed_by + " changed the process's current folder from " + before + " to " + now +
       ": a module leaves the host's current folder as it found it");
}

std::string count_text(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void nothing_left_running(Probe& p) {
  const Census before = census();
  whole_life(p, [](const char*) {});
  // A thread the module asked to end at its end may take a moment to go.
  Census after = census();
  for (int i = 0; i < 20 && (after.threads > before.threads || after.children > before.children);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = census();
  }
  std::vector<std::string> wrong;
  if (after.threads > before.threads) {
    wrong.push_back("after the end " +
                    count_text(after.threads - before.threads, "thread", "threads") +
                    " the module started still ran (" + std::to_string(after.threads) +
                    " in the process, " + std::to_string(before.threads) +
                    " before the load): a module starts no thread, or ends it by its end");
  }
  if (after.children > before.children) {
    wrong.push_back(
        "after the end " +
        count_text(after.children - before.children, "child process", "child processes") +
        " of the module's were left behind: a module ends and waits for every "
        "process it starts by its end");
  }
  fail_if_any(wrong);
}

const Check table[] = {
    {"process.current_folder",
     "no call into the module changes the process's current folder, from load to end",
     current_folder_kept},
    {"process.nothing_left_running",
     "after the end no thread and no child process that the module started is left",
     nothing_left_running},
};

}  // namespace

std::span<const Check> process_checks() { return table; }

}  // namespace tool::checks
