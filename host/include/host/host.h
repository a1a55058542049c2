// The simulated host: the service table the module receives at its first
// load, and everything behind it.
//
// One Host is alive at a time (the services are plain functions that reach
// it through Host::active()). It owns:
//  - the service table (`services()`), every sub-table at its offset; a slot
//    that the host does not implement is a trap that names its sub-table and
//    slot, e.g. "trap: general services slot 77 (+0x134)", and stops the run;
//  - a registry of every value object, block, bitmap, resource, node and
//    plug-in it handed out, checked at every use; faults become findings;
//  - the console, the call trace, the plug-in registry with the description
//    library, and the scene (documents, objects, tags; see scene.h).
//
// Stopping a run. A trap calls Host::stop. Inside Host::guard (every call
// that the Session and the Scene make into the module runs inside one), stop
// records the finding and jumps back to the guard, which returns a stopped
// Outcome; the module's frames and the service's frame are abandoned (their
// destructors do not run, so the module's value objects of those frames
// stay alive; the host reports them, but the trap comes first). Outside any
// guard, stop writes the message to stderr and ends the process with
// `stop_exit_code`. A `validate` check therefore runs each check in a fresh
// Host with a fresh load and reads the Outcome. An exception that leaves a
// guarded call ends the process (std::terminate): it came out of the module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "abi/host_services.h"
#include "abi/registration.h"
#include "host/call_gate.h"
#include "host/container.h"
#include "host/findings.h"
#include "host/image_decoder.h"
#include "host/resource_files.h"
#include "host/trace.h"

namespace host {

namespace detail {
struct State;
}
class Scene;

inline constexpr std::int32_t default_host_version = 8500;
// The oldest plug-in interface version the host takes.
inline constexpr std::int32_t oldest_interface_version = 7500;
// The exit code of a process stopped outside any guard.
inline constexpr int stop_exit_code = 86;

// How a guarded call ended.
struct Outcome {
  bool stopped = false;
  std::string message;  // the stop's message, e.g. the trap's text

  bool completed() const { return !stopped; }
};

// Services that can be told to fail, to reach the module's failure paths.
enum class Refusal {
  host_alloc,          // host_alloc gives null
  filename_alloc,      // filename_alloc gives null
  bitmap_alloc,        // bitmap_alloc gives null
  resource_load,       // resource_load gives null
  bitmap_load,         // bitmap_load gives the failure answer (0 unless set)
  register_plugin,     // host_register_plugin gives 0
  find_plugin,         // host_find_plugin gives null
  plugin_query,        // host_plugin_query gives 0
  filename_directory,  // filename_directory gives null
  container_get_link,  // container_get_link gives null
  count,               // not a service: the number of services above
};
inline constexpr std::size_t refusal_count = std::size_t(Refusal::count);

// Answers that the boundary allows but that a host gives rarely. A plain
// run keeps the usual ones; named checks of `validate` ask for these.
struct OddAnswers {
  // container_find answers a present id with -2, large and negative values
  // in turn instead of its small position.
  bool find_positions = false;
  // What a refused bitmap_load answers: 0, or another value that is not 1.
  std::int32_t bitmap_load_failure = 0;
};

// What host_find_plugin and host_plugin_query give for the description
// library (id 1000467).
struct DescriptionLibraryConfig {
  enum class Presence {
    installed,    // found, and the query hands out the table
    absent,       // host_find_plugin gives null
    query_fails,  // the query gives 0
    null_table,   // the query succeeds with a null third word
  };
  Presence presence = Presence::installed;
  // The table's size word; the table has entries up to +0xFC.
  std::int32_t size = 0xFC;
  // Byte offsets whose entry is null instead of the library's operation.
  std::vector<std::int32_t> null_entries;
};

// Where a host memory block came from.
enum class BlockOrigin { host_alloc, filename_alloc, filename_directory };

struct BlockInfo {
  const void* address = nullptr;
  std::uint32_t size = 0;
  std::int32_t line = 0;
  std::string file;  // the source tag as given; "(none)" for the host's own
  BlockOrigin origin = BlockOrigin::host_alloc;
};

// One host_register_plugin call, as the host copied it. The host accepts
// interface versions from 7500 up, whatever its own version, and one kind,
// tags (10) with a record of 288 bytes, a live name that is not empty and
// an allocator. Anything else is refused with a finding. A second
// registration of an id (each start registers again) is accepted and
// marked `repeated`; the latest one is the id's registration.
struct Registration {
  std::int32_t interface_version = 0;
  std::int32_t kind = 0;
  std::int32_t id = 0;
  std::string name;
  std::vector<std::uint8_t> record;  // the record's bytes
  std::int32_t record_size = 0;
  std::optional<Image> icon;  // the record's icon, copied (tags)
  bool accepted = false;
  bool repeated = false;  // an earlier registration of the id was accepted

  // The copied tag record when the registration is a tag's of full size.
  const TagRegistrationRecord* tag_record() const;
};

// One register-description call of the description library. The library
// reads the named description from the resource and accepts it when it is
// well formed (every element of a known type, ids unique, labels present).
struct DescriptionRegistration {
  std::int32_t id = 0;
  std::string name;
  std::string resource_directory;  // empty when the resource was not valid
  bool accepted = false;
  std::shared_ptr<const Description> description;  // as read, when accepted
};

// Value objects constructed by the module and not destroyed yet.
struct LiveValues {
  int strings = 0;
  int filenames = 0;
  int containers = 0;
};

class Host {
 public:
  explicit Host(std::int32_t version = default_host_version);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The Host alive now, or null.
  static Host* active();

  // The table to hand to the module's load action.
  const HostServices* services() const;
  // Another table of the same version, for a repeated load: a module keeps
  // the table of its first load, so every slot of this one stops the run
  // with a finding that says the module called through it.
  const HostServices* repeated_load_services() const;
  // The version word of the table.
  void set_version(std::int32_t version);

  // --- what the module did -------------------------------------------------
  const std::vector<std::string>& console() const;
  Trace& trace();
  // Writes the raw words of every host call into `words` as the call
  // starts, trace or not, overwriting the call before (trace.h: CallWords);
  // null stops. The storage stays the caller's and must outlive the Host's
  // watching.
  void watch_calls(CallWords* words);
  const Findings& findings() const;
  // The loads of an icon, the resources or a description that gave the
  // module nothing, each with its reason.
  const FailedLoads& failed_loads() const;
  // Adds a finding, as the services do.
  void add_finding(FindingKind kind, std::string text);
  // Adds the findings of the end of a run: blocks not given back, value
  // objects alive, heap file names not deleted, bitmaps and resources not
  // released. Traps and dead-node reaches are findings already.
  void check_end();

  // --- stopping --------------------------------------------------------------
  // Runs `f` so that a stop inside returns here (see above).
  template <typename F>
  Outcome guard(F&& f) {
    using Fn = std::remove_reference_t<F>;
    return run_guarded([](void* c) { (*static_cast<Fn*>(c))(); }, &f);
  }
  Outcome run_guarded(void (*fn)(void*), void* context);
  // Records `message` as a finding of `kind` and stops the run.
  [[noreturn]] void stop(FindingKind kind, std::string_view message);
  bool stopped() const;
  // The message of the first stop, empty when none.
  const std::string& stop_message() const;

  // --- calls into the module ---------------------------------------------------
  // Every call into the module (c4d_main and the entries of a tag's record)
  // goes through the call gate (call_gate.h), in this floating-point
  // environment: the Windows thread default unless set.
  void set_call_environment(const FpuEnvironment& env);
  const FpuEnvironment& call_environment() const;
  // Calls `target`, an entry of the module at `site`, with `self` as the
  // instance of a member call and `site.arguments` words: its result word.
  // What the call broke of its convention or of the caller's floating-point
  // state is a finding (FindingKind::stack, FindingKind::registers,
  // FindingKind::fpu_state).
  std::uint32_t call_module(const ModuleEntrySite& site, const void* target, void* self,
                            const Word* words);
  // What the latest call into the module left: the bytes it popped, the
  // registers it changed.
  const GateResult& last_gate_result() const;
  // Operation entry `op` of `record` on `instance`: its result, 0 for an
  // operation without one. The entry must be set.
  std::int32_t call_tag_operation(const TagRegistrationRecord& record, const TagOperation& op,
                                  TagInstance* instance, const Word* words);

  // --- behaviour -------------------------------------------------------------
  // Refuses every call of the service from now on, or allows it again.
  void refuse(Refusal what);
  void allow(Refusal what);
  bool refuses(Refusal what) const;
  // Refuses only the call of the service whose count (see `calls`) will be
  // `call`, 1 for the first; 0 clears it.
  void refuse_call(Refusal what, int call);
  // How many times the module called the service so far.
  int calls(Refusal what) const;
  void set_odd_answers(const OddAnswers& answers);
  void set_description_library(const DescriptionLibraryConfig& config);

  // --- plug-ins --------------------------------------------------------------
  // Every registration, accepted or not, in call order.
  const std::vector<Registration>& registrations() const;
  // The latest accepted registration of the id, or null.
  const Registration* registered(std::int32_t id) const;
  const std::vector<DescriptionRegistration>& descriptions() const;
  // The description last accepted for the plug-in id, or null.
  const Description* description(std::int32_t id) const;
  // What the accepted description of the plug-in id lacks of `expected`,
  // one line each; a single line when none is registered.
  std::vector<std::string> check_description(std::int32_t id,
                                             const std::vector<ExpectedElement>& expected) const;
  // Forgets what a module registered (its record entries point into the
  // module file): call before the module is unmapped.
  void forget_registrations();
  // A description id with these level ids, owned by the host until
  // release_descid. A command message of a tag (type 18) passes it as the
  // message data; it lives as long as the message (DescIdScope).
  HostDescId* make_descid(const std::vector<std::int32_t>& levels);
  // Ends the life of a description id that make_descid gave (nothing for
  // any other address). A module that reads it later is a finding. Its
  // record is reused, but only after `descid_quarantine` more have ended,
  // so a late read finds a dead id rather than another message's.
  void release_descid(const HostDescId* id);
  static constexpr std::size_t descid_quarantine = 64;
  // The level ids of a live description id that make_descid gave; nothing
  // for any other address.
  std::vector<std::int32_t> descid_levels(const void* id) const;
  // Description ids made and not released, and the records that hold
  // description ids, live or released.
  std::size_t live_descids() const;
  std::size_t descid_records() const;

  // --- inspection ------------------------------------------------------------
  LiveValues live_values() const;
  // Blocks of host memory not given back.
  std::vector<BlockInfo> live_blocks() const;
  int live_bitmaps() const;
  int live_resources() const;
  // The text of a live string, the path of a live file name, a live
  // container; nothing (null) when the storage holds none.
  std::optional<std::string> string_text(const StringStorage* s) const;
  std::optional<std::string> filename_path(const FilenameStorage* f) const;
  const Container* container(const ContainerStorage* c) const;
  // The pixels of a live bitmap.
  const Image* bitmap_image(const HostBitmap* b) const;

  Scene& scene();

  detail::State& state() { return *state_; }

 private:
  std::unique_ptr<detail::State> state_;
  std::unique_ptr<Scene> scene_;
};

// A description id for the length of one message: made with the levels,
// released when the scope ends.
class DescIdScope {
 public:
  DescIdScope(Host& h, const std::vector<std::int32_t>& levels)
      : h_(h), id_(h.make_descid(levels)) {}
  ~DescIdScope() { h_.release_descid(id_); }
  DescIdScope(const DescIdScope&) = delete;
  DescIdScope& operator=(const DescIdScope&) = delete;
  HostDescId* get() const { return id_; }

 private:
  Host& h_;
  HostDescId* id_;
};

}  // namespace host
