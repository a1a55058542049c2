// Loading a module file and driving it through its life.
//
// ModuleFile maps a module file with the platform's loader and resolves
// `c4d_main`. Each ModuleFile is a fresh mapping: when the loader still holds
// an earlier mapping of the same file (a library the loader will not unload),
// a private copy of the file is mapped instead, so module-wide state always
// starts at zero.
//
// Session drives one module in one Host as the host application does: load
// (action 1 with the services and the module's path), messages (6), start
// (2), end (3), and raw action calls. Every call runs inside Host::guard:
// a result of nothing means the run stopped (Host::stop_message says why).
// The end that balances the loads first destroys the scene's tag instances,
// then calls the module, then runs Host::check_end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "abi/module_entry.h"
#include "host/host.h"
#include "host/result.h"

namespace host {

class ModuleFile {
 public:
  // Maps the file; an error when it cannot be mapped or has no c4d_main.
  static Result<std::unique_ptr<ModuleFile>> open(const std::string& path);
  ~ModuleFile();
  ModuleFile(const ModuleFile&) = delete;
  ModuleFile& operator=(const ModuleFile&) = delete;

  ModuleEntry entry() const { return entry_; }
  const std::string& path() const { return path_; }

 private:
  ModuleFile() = default;
  std::string path_;
  std::string mapped_path_;
  bool copied_ = false;  // the mapped file is a private copy, removed at the end
  void* handle_ = nullptr;
  ModuleEntry entry_ = nullptr;
};

class Session {
 public:
  Session(Host& host, std::string module_path);
  ~Session();  // forgets the module's registrations and unmaps it

  // Maps the module, unless it is mapped already.
  Result<void> open();
  // Unmaps the module (after forgetting its registrations and instances).
  // A later open maps it afresh.
  void close();

  std::optional<std::int32_t> load();
  // A load with this table and path text, counted as load() counts.
  std::optional<std::int32_t> load(const HostServices* table, const char* path);
  std::optional<std::int32_t> message(std::int32_t id, void* data = nullptr);
  std::optional<std::int32_t> start();
  std::optional<std::int32_t> end();
  // Any action with any arguments, untouched.
  std::optional<std::int32_t> call(std::int32_t action, void* p1, void* p2, void* p3);

  Host& host() { return host_; }
  // The path load() hands the module: the module file's, made absolute.
  const std::string& full_path() const { return full_path_; }

 private:
  Host& host_;
  std::string path_;
  std::string full_path_;  // given to the module at load
  std::unique_ptr<ModuleFile> module_;
  int loads_ = 0;
};

}  // namespace host
