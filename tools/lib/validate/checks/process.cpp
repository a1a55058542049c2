// What a module does to the process it is loaded into: the host's current
// folder stays as it was, and no thread or child process outlives the end.
// Each check plays a whole life (load, message 1, start, a tag evaluated and
// pressed, end) and compares the process before and after.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

// What a folder holds: each entry's name, and for a file its size and last
// write.
using Listing = std::map<std::string, std::string>;
Listing listing(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  Listing out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    std::string what = "a folder";
    if (it->is_regular_file(e)) {
      what = std::to_string(it->file_size(e)) + " bytes written at " +
             std::to_string(it->last_write_time(e).time_since_epoch().count());
    } else if (!it->is_directory(e)) {
      what = "another kind of entry";
    }
    out[host::path_text(it->path().filename())] = what;
  }
  return out;
}

// The first difference between two listings of `where`, as words; empty
// when there is none.
std::string difference(const Listing& before, const Listing& after, const std::string& where) {
  for (const auto& [name, what] : after) {
    const auto was = before.find(name);
    if (was == before.end()) return "wrote " + name + " in " + where;
    if (was->second != what) return "changed " + name + " in " + where;
  }
  for (const auto& [name, what] : before) {
    if (!after.count(name)) return "removed " + name + " from " + where;
  }
  return {};
}

// An empty folder of the check's own in the temporary folder, made the
// current folder while it lives; the current folder and the folder's
// contents go back as they were when it ends.
class OwnCurrentFolder {
 public:
  OwnCurrentFolder() {
    namespace fs = std::filesystem;
    std::error_code ec;
    before_ = fs::current_path(ec);
    const fs::path temporary = fs::temp_directory_path(ec);
    if (ec) return;
    for (int i = 0; i < 100 && path_.empty(); ++i) {
      const fs::path candidate =
          temporary /
          ("tolvane-check-folder-" + std::to_string(process_id()) + "-" + std::to_string(i));
      if (fs::create_directory(candidate, ec) && !ec) path_ = candidate;
    }
    if (!path_.empty()) fs::current_path(path_, ec);
  }
  ~OwnCurrentFolder() {
    std::error_code ec;
    if (!before_.empty()) std::filesystem::current_path(before_, ec);
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  OwnCurrentFolder(const OwnCurrentFolder&) = delete;
  OwnCurrentFolder& operator=(const OwnCurrentFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  static long process_id() {
#if defined(_WIN32)
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
  }
  std::filesystem::path before_, path_;
};

// The module writes no file: from the load to the end nothing is added to,
// changed in or removed from the current folder (an empty one of the
// check's own), the module's folder or its res/ folder.
void files_untouched(Probe& p) {
  namespace fs = std::filesystem;
  const OwnCurrentFolder here;
  if (here.path().empty())
    skip("no folder of the check's own could be made in the temporary folder");
  struct Watched {
    fs::path folder;
    std::string words;
    Listing before;
  };
  std::vector<Watched> watched;
  watched.push_back({here.path(), "the current folder", {}});
  std::string found;
  whole_life(p, [&](const char* step) {
    if (watched.size() == 1) {
      // Once the module is mapped its full path is known.
      const fs::path module = host::file_path(p.session().full_path()).parent_path();
      watched.push_back({module, "the module's folder", listing(module)});
      watched.push_back({module / "res", "the module's res/ folder", listing(module / "res")});
      return;
    }
    if (!found.empty()) return;
    for (const Watched& w : watched) {
      const std::string d = difference(w.before, listing(w.folder), w.words);
      if (!d.empty()) {
        found = std::string(step) + " " + d;
        return;
      }
    }
  });
  if (!found.empty()) fail(found + ": a module writes no files");
}

const Check table[] = {
    {"process.current_folder",
     "no call into the module changes the process's current folder, from load to end",
     current_folder_kept},
    {"process.nothing_left_running",
     "after the end no thread and no child process that the module started is left",
     nothing_left_running},
    {"process.files_untouched",
     "the module writes no file: from load to end nothing is added to, changed in or removed "
     "from the current folder, the module's folder or its res/ folder",
     files_untouched},
};

}  // namespace

std::span<const Check> process_checks() { return table; }

}  // namespace tool::checks
