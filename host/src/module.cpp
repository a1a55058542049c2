/*
 * Maps a module's shared library into the process and drives it through its single entry point.
 * ModuleFile::open checks the image, picks the file itself or a private copy to map, and looks up
 * the entry symbol. Session owns that mapping and sends its actions through call, which runs them
 * under the host's guard and returns nothing when there is no mapping or the guard stopped the
 * module. Loads are counted against ends, so the final cleanup and check happen at the last end
 * only.
 */
#include "host/module.h"

#include <atomic>
#include <filesystem>
#include <system_error>

#include "host/held_files.h"
#include "host/paths.h"
#include "host/scene.h"
#include "module_image.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace host {
namespace {

#if defined(_WIN32)
// The system's words for an error code, without the line end.
std::string system_message(DWORD code) {
  // The system allocates the text and stores its address here, hence the cast below and the
  // LocalFree once the words are copied.
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n && text ? std::string(text, n) : std::string();
  if (text) LocalFree(text);
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  // With the final period trimmed, code 126 reads "The specified module could not be found (error
  // 126)" on an English system.
  return out.empty() ? "error " + std::to_string(code)
                     : out + " (error " + std::to_string(code) + ")";
}

Result<void*> map_file(const std::string& path) {
  // No dialog box for a missing dependency: the error comes back instead.
  const UINT mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // The flag makes the loader search the module's own folder for its dependencies, and it needs an
  // absolute path to do so.
  HMODULE m = LoadLibraryExW(wide_text(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  // Read before SetErrorMode, which could replace the thread's last error.
  const DWORD code = GetLastError();
  SetErrorMode(mode);
  if (!m) return Error{path, 0, "cannot be loaded: " + system_message(code)};
  return reinterpret_cast<void*>(m);
}
bool resident(const std::string& path) {
  return GetModuleHandleW(wide_text(path).c_str()) != nullptr;
}
void* symbol(void* handle, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void unmap(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
unsigned long process_id() { return GetCurrentProcessId(); }
#else
Result<void*> map_file(const std::string& path) {
  // RTLD_NOW turns an unresolved symbol into an error here instead of a failure at some later
  // call.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h) return h;
  // The loader's message names the file itself.
  const char* why = dlerror();
  if (!why) return Error{path, 0, "cannot be loaded"};
  std::string text = why;
  // Error carries the path already, so "/m/a.so: undefined symbol: f" is cut to "undefined symbol:
  // f".
  if (text.rfind(path + ": ", 0) == 0) text.erase(0, path.size() + 2);
  return Error{path, 0, "cannot be loaded: " + text};
}
bool resident(const std::string& path) {
  // RTLD_NOLOAD yields a handle only for a library already mapped, but it still adds a reference,
  // which dlclose gives back.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}
void* symbol(void* handle, const char* name) { return dlsym(handle, name); }
void unmap(void* handle) { dlclose(handle); }
unsigned long process_id() { return static_cast<unsigned long>(getpid()); }
#endif

// A private copy of the module file, for a fresh mapping while the loader
// keeps the earlier one.
Result<std::string> private_copy(const std::string& path) {
  static std::atomic<int> serial{0};
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec) / "tolvane-bench";
  // A failure here is not returned by itself: the copy below then fails for want of the folder and
  // reports that.
  fs::create_directories(dir, ec);
  // Process id and serial keep names apart between processes and between loads: the second copy of
  // demo.so in process 812 is 812-2-demo.so.
  fs::path copy = dir / (std::to_string(process_id()) + "-" + std::to_string(++serial) + "-" +
                         path_text(file_path(path).filename()));
  fs::copy_file(file_path(path), copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return Error{path, 0, "cannot copy for a fresh load: " + ec.message()};
  return path_text(copy);
}

}  // namespace

Result<std::unique_ptr<ModuleFile>> ModuleFile::open(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file_path(path), ec)) {
    return Error{path, 0, "no such module file" + separator_hint(path)};
  }
  // The loader trusts the file's headers; a file cut short would crash it.
  if (std::optional<std::string> wrong = check_module_image(path)) return Error{path, 0, *wrong};
  // A bare file name is the file in the current folder, never one the
  // loader would look for along its search path.
  std::string mapped = path_text(std::filesystem::absolute(file_path(path), ec));
  if (ec) mapped = path;
  bool copied = false;
  // Loading a resident file again would return the existing mapping with its static data as the
  // earlier run left it. A copy under another name starts from fresh data.
  if (resident(mapped)) {
    Result<std::string> copy = private_copy(path);
    if (!copy) return copy.error();
    mapped = *copy;
    copied = true;
  }
  // The copy lives as long as its mapping, and no longer, however the
  // program ends.
  auto drop_copy = [&] {
    if (!copied) return;
    std::filesystem::remove(file_path(mapped), ec);
    release_file(mapped.c_str());
  };
  if (copied) hold_file(mapped.c_str());
  Result<void*> mapping = map_file(mapped);
  if (!mapping) {
    drop_copy();
    // Reported under the path the caller gave, since the mapped one may be a temporary copy.
    return Error{path, 0, mapping.error().message};
  }
  void* handle = *mapping;
  void* entry = symbol(handle, MODULE_ENTRY_NAME);
  if (!entry) {
    unmap(handle);
    drop_copy();
    return Error{path, 0, std::string("exports no ") + MODULE_ENTRY_NAME};
  }
  std::unique_ptr<ModuleFile> m(new ModuleFile);
  m->path_ = path;
  m->mapped_path_ = mapped;
  m->copied_ = copied;
  // The hold passes from the local string to the member, so the destructor can release it with the
  // same pointer.
  if (copied) {
    release_file(mapped.c_str());
    hold_file(m->mapped_path_.c_str());
  }
  m->handle_ = handle;
  m->entry_ = reinterpret_cast<ModuleEntry>(entry);
  return m;
}

ModuleFile::~ModuleFile() {
  // Unmapping comes first because Windows refuses to delete a library file that is still mapped.
  if (handle_) unmap(handle_);
  if (copied_) {
    std::error_code ec;
    std::filesystem::remove(file_path(mapped_path_), ec);
    release_file(mapped_path_.c_str());
  }
}

Session::Session(Host& host, std::string module_path) : host_(host), path_(std::move(module_path)) {
  // The host hands a module the full path of its file, wherever it was named
  // from.
  full_path_ = absolute_path(path_);
}

Session::~Session() { close(); }

Result<void> Session::open() {
  // An open session keeps both its mapping and its load count.
  if (module_) return {};
  Result<std::unique_ptr<ModuleFile>> opened = ModuleFile::open(path_);
  loads_ = 0;
  if (!opened) return opened.error();
  module_ = std::move(*opened);
  return {};
}

void Session::close() {
  if (!module_) return;
  // Instances and registrations go while the library is still mapped, so module code they may lead
  // to is still there.
  host_.scene().release_instances();
  host_.forget_registrations();
  module_.reset();
}

std::optional<std::int32_t> Session::call(std::int32_t action, void* p1, void* p2, void* p3) {
  if (!module_) {
    host_.add_finding(FindingKind::contract, "a module action without a mapped module");
    return std::nullopt;
  }
  const void* entry = reinterpret_cast<const void*>(module_->entry());
  const Word words[] = {action, reinterpret_cast<Word>(p1), reinterpret_cast<Word>(p2),
                        reinterpret_cast<Word>(p3)};
  std::int32_t result = 0;
  if (host_
          .guard([&] {
            result = static_cast<std::int32_t>(
                host_.call_module(c4d_main_site(), entry, nullptr, words));
          })
          .stopped) {
    // Nothing, rather than 0, keeps a stopped module apart from one that answered 0.
    return std::nullopt;
  }
  return result;
}

std::optional<std::int32_t> Session::load() {
  // Counted before the call, so a load that fails or is stopped counts too.
  ++loads_;
  return call(ACTION_LOAD, const_cast<HostServices*>(host_.services()), nullptr,
              const_cast<char*>(full_path_.c_str()));
}

// Sends the caller's own table and path in place of the host's, and counts like the other load.
std::optional<std::int32_t> Session::load(const HostServices* table, const char* path) {
  ++loads_;
  return call(ACTION_LOAD, const_cast<HostServices*>(table), nullptr, const_cast<char*>(path));
}

std::optional<std::int32_t> Session::message(std::int32_t id, void* data) {
  // The id travels as the pointer's value, not as an address to read.
  return call(ACTION_MESSAGE, reinterpret_cast<void*>(static_cast<std::intptr_t>(id)), data,
              nullptr);
}

std::optional<std::int32_t> Session::start() {
  return call(ACTION_START, nullptr, nullptr, nullptr);
}

std::optional<std::int32_t> Session::end() {
  // Compared before the count drops: after two loads the first end sees 2 and only calls the
  // module, the second sees 1 and is the last.
  bool last = loads_ == 1;
  --loads_;
  // Instances are released before the module hears ACTION_END, and check_end looks at the host
  // only after the module has answered.
  if (last) host_.scene().release_instances();
  std::optional<std::int32_t> result = call(ACTION_END, nullptr, nullptr, nullptr);
  if (last) host_.check_end();
  return result;
}

}  // namespace host
