#include "host/module.h"

#include <atomic>
#include <filesystem>
#include <system_error>

#include "host/scene.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace host {
namespace {

#if defined(_WIN32)
void* map_file(const std::string& path, std::string* error) {
  HMODULE m = LoadLibraryA(path.c_str());
  if (!m && error)
    *error = path + ": cannot be loaded (error " + std::to_string(GetLastError()) + ")";
  return reinterpret_cast<void*>(m);
}
bool resident(const std::string& path) { return GetModuleHandleA(path.c_str()) != nullptr; }
void* symbol(void* handle, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void unmap(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
unsigned long process_id() { return GetCurrentProcessId(); }
#else
void* map_file(const std::string& path, std::string* error) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h && error) *error = dlerror();
  return h;
}
bool resident(const std::string& path) {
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
std::string private_copy(const std::string& path, std::string* error) {
  static std::atomic<int> serial{0};
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec) / "tolvane-bench";
  fs::create_directories(dir, ec);
  fs::path copy = dir / (std::to_string(process_id()) + "-" + std::to_string(++serial) + "-" +
                         fs::path(path).filename().string());
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    if (error) *error = path + ": cannot copy for a fresh load: " + ec.message();
    return {};
  }
  return copy.string();
}

}  // namespace

std::unique_ptr<ModuleFile> ModuleFile::open(const std::string& path, std::string* error) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    if (error) *error = path + ": no such module file";
    return nullptr;
  }
  std::string mapped = path;
  if (resident(path)) {
    mapped = private_copy(path, error);
    if (mapped.empty()) return nullptr;
  }
  void* handle = map_file(mapped, error);
  if (!handle) return nullptr;
  void* entry = symbol(handle, MODULE_ENTRY_NAME);
  if (!entry) {
    unmap(handle);
    if (error) *error = path + ": exports no " + MODULE_ENTRY_NAME;
    return nullptr;
  }
  std::unique_ptr<ModuleFile> m(new ModuleFile);
  m->path_ = path;
  m->mapped_path_ = mapped;
  m->handle_ = handle;
  m->entry_ = reinterpret_cast<ModuleEntry>(entry);
  return m;
}

ModuleFile::~ModuleFile() {
  if (handle_) unmap(handle_);
  if (mapped_path_ != path_) {
    std::error_code ec;
    std::filesystem::remove(mapped_path_, ec);
  }
}

Session::Session(Host& host, std::string module_path)
    : host_(host), path_(std::move(module_path)) {}

Session::~Session() { close(); }

bool Session::open(std::string* error) {
  if (module_) return true;
  module_ = ModuleFile::open(path_, error);
  loads_ = 0;
  return module_ != nullptr;
}

void Session::close() {
  if (!module_) return;
  host_.scene().release_instances();
  host_.forget_registrations();
  module_.reset();
}

std::optional<std::int32_t> Session::call(std::int32_t action, void* p1, void* p2, void* p3) {
  if (!module_) {
    host_.add_finding(FindingKind::contract, "a module action without a mapped module");
    return std::nullopt;
  }
  ModuleEntry entry = module_->entry();
  std::int32_t result = 0;
  if (host_.guard([&] { result = entry(action, p1, p2, p3); }).stopped) return std::nullopt;
  return result;
}

std::optional<std::int32_t> Session::load() {
  ++loads_;
  return call(ACTION_LOAD, const_cast<HostServices*>(host_.services()), nullptr,
              const_cast<char*>(path_.c_str()));
}

std::optional<std::int32_t> Session::message(std::int32_t id, void* data) {
  return call(ACTION_MESSAGE, reinterpret_cast<void*>(static_cast<std::intptr_t>(id)), data,
              nullptr);
}

std::optional<std::int32_t> Session::start() {
  return call(ACTION_START, nullptr, nullptr, nullptr);
}

std::optional<std::int32_t> Session::end() {
  bool last = loads_ == 1;
  --loads_;
  if (last) host_.scene().release_instances();
  std::optional<std::int32_t> result = call(ACTION_END, nullptr, nullptr, nullptr);
  if (last) host_.check_end();
  return result;
}

}  // namespace host
