// The host's state behind Host: registries of everything handed out, and the
// helpers that the service functions share. Internal to the host library.
#pragma once

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "abi/host_services.h"
#include "abi/registration.h"
#include "gate_frame.h"
#include "host/container.h"
#include "host/findings.h"
#include "host/host.h"
#include "host/journal.h"
#include "host/scene.h"
#include "host/trace.h"
#include "registries.h"

namespace host::detail {

using StringRegistry = ValueRegistry<StringStorage, std::string>;
using FilenameRegistry = ValueRegistry<FilenameStorage, std::string>;
using ContainerRegistry = ValueRegistry<ContainerStorage, Container>;

// --- memory --------------------------------------------------------------------

struct Block {
  std::uint8_t* memory = nullptr;  // the allocation, with the guard after it
  std::uint32_t size = 0;
  std::int32_t line = 0;
  std::string file;
  BlockOrigin origin = BlockOrigin::host_alloc;
  bool live = true;
  const char* given_back_by = nullptr;  // the entry that gave it back
};

// --- media, plug-ins -------------------------------------------------------------

struct BitmapRecord {
  bool alive = true;
  Image image;
};

struct ResourceRecord {
  bool alive = true;
  std::string directory;
  std::map<std::int32_t, std::string> strings;
  // Host-owned strings handed out, one per id asked for.
  std::map<std::int32_t, StringStorage*> handed_out;
};

struct PluginRecord {
  std::int32_t id = 0;
  std::int32_t kind = 0;
  const LibraryTable* table = nullptr;  // libraries
  std::size_t registration = 0;         // tags: index into registrations + 1
};

struct DescIdRecord {
  std::vector<LevelRecord> levels;
  bool alive = true;  // until its message is over
};

// --- scene ---------------------------------------------------------------------

struct DocumentRecord;
struct NodeRecord;

// The ends of an intrusive list of sibling nodes: the children of an
// object, the top level of a document, or the tags of an object.
struct NodeList {
  NodeRecord* first = nullptr;
  NodeRecord* last = nullptr;
  bool empty() const { return !first; }
};

// The fields an evaluation pass reads of every tag and object come first,
// in the record's first two cache lines; names, matrices and keys after.
struct NodeRecord {
  NodeKind kind = NodeKind::object;
  bool alive = true;
  bool world_valid = false;  // see world
  // The document, kept between lookups; a valid one implies a valid parent's.
  mutable bool doc_valid = false;
  ContainerStorage params_storage{};  // host-owned, handed out by node_get_data
  Container params;
  // The node's neighbours in the one list it is in: among its parent's
  // children or its document's top level (objects), among its object's
  // tags (tags).
  NodeRecord* prev = nullptr;
  NodeRecord* next = nullptr;
  // objects
  NodeRecord* parent = nullptr;
  DocumentRecord* top_of = nullptr;  // the document while the object is at its top level
  mutable DocumentRecord* doc = nullptr;
  NodeList children;
  NodeList tags;
  // tags
  NodeRecord* object = nullptr;
  std::int32_t plugin_id = 0;
  TagInstance* instance = nullptr;
  // The journal's epoch in which the object and its subtree were last
  // recorded as they were (State::keep_subtree).
  std::uint32_t journal_epoch = 0;
  std::string name;
  Matrix local{};
  Matrix world{};  // valid while world_valid; a valid world implies a valid parent's
  std::optional<Animation> animation;
};

// Constant-time list operations.
void list_push_front(NodeList& list, NodeRecord* n);
void list_push_back(NodeList& list, NodeRecord* n);
void list_unlink(NodeList& list, NodeRecord* n);

// The next object after `n` in a depth-first walk of the subtree of `root`
// (children after their parent, siblings in order), or null at its end.
// The walk needs no stack, however deep the hierarchy.
NodeRecord* next_in_subtree(NodeRecord* n, const NodeRecord* root);

// The whole frame set_frame put a document at, with the time and rate it
// wrote; it holds while the document's data still holds both.
struct PlacedFrame {
  std::int32_t frame = 0;
  FrameTime time{};
  std::int32_t fps = 0;
};

struct DocumentRecord {
  bool alive = true;
  Container data;
  std::optional<PlacedFrame> placed;
  NodeList top;
  bool evaluated = false;  // by a pass or a single tag's evaluation
  bool edited = false;     // since the last pass
};

// --- the whole -----------------------------------------------------------------

// One entry of the service table: what a trace and a trap call it.
struct TableInfo {
  std::uint32_t offset;  // of the sub-table's address in HostServices
  std::string name;      // "general services", "unused sub-table +0x08"
  int slots;
};

struct State {
  explicit State(Host& owner);
  ~State();

  Host& host;
  Findings findings;
  FailedLoads failed_loads;
  Trace trace;
  // Where the raw words of each host call go as it starts (Host::watch_calls); null: nowhere.
  CallWords* watch = nullptr;
  std::vector<std::string> console;

  // stopping
  std::vector<std::jmp_buf*> guards;
  bool stopped = false;
  std::string stop_message;  // the first stop's
  std::string last_stop;

  FpuEnvironment call_environment = windows_thread_default;
  // The x87 control word an entry that keeps the caller's environment
  // returns with (x87_as_held of call_environment's).
  std::uint16_t call_x87_held = x87_as_held(windows_thread_default.x87);

  // For each service that can be told to fail: whether every call fails,
  // the one call that fails (counted from 1; 0: none), and the calls made.
  struct RefusalState {
    bool always = false;
    int refused_call = 0;
    int calls = 0;
  };
  std::array<RefusalState, refusal_count> refusal_states{};
  // A value outside the enum is refused here rather than read past the table.
  RefusalState& refusal(Refusal r) { return refusal_states.at(std::size_t(r)); }
  const RefusalState& refusal(Refusal r) const { return refusal_states.at(std::size_t(r)); }
  bool refused(Refusal r) const { return refusal(r).always; }
  // Counts a call of the service; true when this call is to fail.
  bool refuses_call(Refusal r) {
    RefusalState& state = refusal(r);
    return ++state.calls == state.refused_call || state.always;
  }
  OddAnswers odd;
  std::uint32_t find_answers = 0;  // odd container_find answers given so far

  // Results of the reads that yield a value: the host's own storage, not
  // the module's, so a module that reads its result storage instead of the
  // returned address reads garbage. A few of each are kept so that the
  // address stays valid across the next calls.
  template <typename T>
  struct ResultRing {
    std::array<T, 4> slots{};
    std::size_t next = 0;
  };
  ResultRing<FrameTime> time_results;
  ResultRing<Vector> vector_results;
  ResultRing<Matrix> matrix_results;
  template <typename T>
  const T* host_result(ResultRing<T>& ring, T* storage, const T& value) {
    if (storage) std::memset(static_cast<void*>(storage), 0xCD, sizeof(T));
    T& slot = ring.slots[ring.next];
    ring.next = (ring.next + 1) % ring.slots.size();
    slot = value;
    return &slot;
  }

  // A finding when an argument that the boundary fixes has another value;
  // the call goes on as if it were right.
  void fixed_argument(const char* op, const char* argument, std::int32_t value,
                      std::int32_t fixed) {
    if (value != fixed) [[unlikely]]
      other_argument(op, argument, value, fixed);
  }
  [[gnu::noinline]] void other_argument(const char* op, const char* argument, std::int32_t value,
                                        std::int32_t fixed) {
    fault(FindingKind::contract, std::string(op) + " with " + argument + " " +
                                     std::to_string(value) + ", not " + std::to_string(fixed));
  }

  // the table
  HostServices services{};
  std::vector<TableInfo> tables;  // by offset order
  std::vector<std::vector<Slot>> slots;
  // The table a repeated load hands over: the same sub-tables in size, each
  // slot a trap that says the module called through it.
  HostServices repeated_services{};
  std::vector<std::vector<Slot>> repeated_slots;
  // What the latest call through the gate saw.
  GateResult last_gate{};

  // values
  StringRegistry strings{findings, "string", 0x7354A11Eu};
  FilenameRegistry filenames{findings, "file name", 0x6649A11Eu};
  ContainerRegistry containers{findings, "container", 0x6343A11Eu};
  std::deque<StringStorage> host_strings;  // storage of host-owned strings
  StringStorage* empty_string = nullptr;

  // memory, keyed by address; given-back blocks stay (marked) until the
  // host goes, so a second give-back is named and no address is reused
  std::map<std::uintptr_t, Block> blocks;
  // The span of every block given back: only storage inside it can lie in
  // one (given_back_text).
  AddressSpan given_back;

  HandleTable<BitmapRecord> bitmaps;
  HandleTable<ResourceRecord> resources;
  HandleTable<PluginRecord> plugins;
  HandleTable<DescIdRecord> descids;
  std::deque<DescIdRecord*> released_descids;  // oldest first, for reuse
  std::size_t live_descids = 0;
  std::vector<Registration> registrations;
  std::vector<DescriptionRegistration> descriptions;

  DescriptionLibraryConfig library_config;
  std::vector<std::uint32_t> library_table;  // the description library's table
  PluginRecord* library = nullptr;

  HandleTable<DocumentRecord> documents;
  HandleTable<NodeRecord> nodes;
  std::vector<NodeRecord*> world_chain;  // world_of's work list, kept for reuse
  // Scene::evaluate's list of (object, tag) to evaluate, kept for reuse.
  std::vector<std::pair<NodeRecord*, NodeRecord*>> evaluation_list;

  // helpers
  void fault(FindingKind kind, std::string text) { findings.add(kind, std::move(text)); }
  StringStorage* new_host_string(std::string text);
  void install_library_table();

  // Memory blocks.
  std::uint8_t* allocate(std::uint32_t size, std::int32_t line, const char* file,
                         BlockOrigin origin);
  Block* block_at(const void* address);
  // The given-back block that `size` bytes at `address` reach into, in
  // words ("the filename_directory result, given back with
  // filename_delete"); empty when they touch none.
  std::string given_back_text(const void* address, std::size_t size) const;
  // Gives a block back; false after naming the fault.
  bool give_back(void* address, const char* op, BlockOrigin expected);

  // Nodes reached by a service: the live record, or null after naming the
  // fault (unknown handle, dead node, wrong kind).
  NodeRecord* node(const HostNode* handle, const char* op) {
    NodeRecord* n = nodes.find(handle);
    if (n && n->alive) [[likely]]
      return n;
    return node_fault(handle, op);
  }
  NodeRecord* object(const HostNode* handle, const char* op) {
    NodeRecord* n = nodes.find(handle);
    if (n && n->alive && n->kind == NodeKind::object) [[likely]]
      return n;
    return object_fault(handle, op);
  }
  DocumentRecord* document(const HostDocument* handle, const char* op) {
    // An evaluation asks for its document three times: the record found
    // last answers for the same handle (a handle names one record for the
    // table's life), and still answers only while it is alive.
    DocumentRecord* d = recent_document_record;
    if (handle != recent_document) [[unlikely]] {
      d = documents.find(handle);
      if (!d) return document_fault(handle, op);
      recent_document = handle;
      recent_document_record = d;
    }
    if (d->alive) [[likely]]
      return d;
    return document_fault(handle, op);
  }
  // Before the first lookup the null handle is the one found last, and
  // what it found is no live document: a record of none.
  static DocumentRecord dead_document() {
    DocumentRecord d;
    d.alive = false;
    return d;
  }
  DocumentRecord no_document = dead_document();
  const HostDocument* recent_document = nullptr;
  DocumentRecord* recent_document_record = &no_document;
  // The same lookups when they fail: null after naming the fault, or the
  // record where the handle turned out good after all.
  [[gnu::noinline]] NodeRecord* node_fault(const HostNode* handle, const char* op);
  [[gnu::noinline]] NodeRecord* object_fault(const HostNode* handle, const char* op);
  [[gnu::noinline]] DocumentRecord* document_fault(const HostDocument* handle, const char* op);

  // Scene helpers.
  // The journal of changes, and what causes a change now: the service the
  // module called last and its number (every host call counts), the Scene's
  // call into the module under way (an index into the journal's calls + 1,
  // or 0), a pass's animation.
  Journal journal;
  const char* service = nullptr;
  std::uint32_t host_calls = 0;
  std::size_t module_call = 0;
  bool animating = false;
  ChangeCause cause() const {
    ChangeCause c;
    if (!guards.empty()) {
      c.kind = CauseKind::module;
      c.service = service;
      c.host_call = host_calls;
      c.call = module_call;
    } else if (animating) {
      c.kind = CauseKind::animation;
    }
    c.edit = journal.edit();
    return c;
  }
  // Makes the change `f` to object `n` and records it with the object's
  // parent and world matrix before and after.
  template <typename F>
  void change_object(ChangeKind kind, NodeRecord* n, F&& f) {
    if (!journal.running()) {
      f();
      return;
    }
    Change c;
    c.kind = kind;
    c.node = reinterpret_cast<HostNode*>(n);
    c.cause = cause();
    c.parent_before = reinterpret_cast<HostNode*>(n->parent);
    c.world_before = world_of(n);
    keep_subtree(n, c.cause);
    f();
    c.parent_after = reinterpret_cast<HostNode*>(n->parent);
    c.world_after = world_of(n);
    if (kind == ChangeKind::parent) {
      c.document_after = reinterpret_cast<const HostDocument*>(document_of(n));
    }
    journal.add(std::move(c));
  }
  // Records the world matrix of each object below `n` that is not recorded
  // since the journal's last clear, before `n` changes. An object reached
  // that is recorded already has its subtree recorded too (it was recorded
  // with it, or each object below arrived by a change of its own), so the
  // work is bounded by what changed since the clear.
  void keep_subtree(NodeRecord* n, const ChangeCause& cause);
  // Records a node's life begun or ended (an object's, with its parent and
  // world matrix then).
  void record_life(ChangeKind kind, NodeRecord* n) {
    if (!journal.running()) return;
    Change c;
    c.kind = kind;
    c.node = reinterpret_cast<HostNode*>(n);
    c.cause = cause();
    if (n->kind == NodeKind::object) {
      c.parent_before = c.parent_after = reinterpret_cast<HostNode*>(n->parent);
      c.world_before = c.world_after = world_of(n);
    }
    journal.add(std::move(c));
  }
  // Records a set of parameter `id` in a container, when it is a node's
  // (`holder`, as the container's entry names it): the module's through a
  // service, or an edit's through the Scene.
  void record_parameter(const void* holder, std::int32_t id) {
    if (!journal.running() || !holder) return;
    Change c;
    c.kind = ChangeKind::parameter;
    c.node = static_cast<const HostNode*>(holder);
    c.cause = cause();
    c.parameter = id;
    journal.add(std::move(c));
  }
  // The document a node is in: its object's for a tag, its top-level
  // ancestor's for an object; null while it is out of the hierarchy or
  // dead. Kept per object like the world matrix: a lookup walks up only as
  // far as the nearest object whose document is known.
  static DocumentRecord* document_of(const NodeRecord* n);
  // The same, without a call for a live object whose document is known.
  static DocumentRecord* known_document_of(const NodeRecord* n) {
    if (n->alive && n->kind == NodeKind::object && n->doc_valid) [[likely]]
      return n->doc;
    return document_of(n);
  }
  Matrix world_of(NodeRecord* n);
  // Forgets the world matrices of the object's subtree (its placement
  // changed), or the world matrices and documents (it moved).
  void invalidate_world(NodeRecord* n);
  void invalidate_placement_and_document(NodeRecord* n);
  void detach(NodeRecord* n);
  void attach_under(NodeRecord* n, NodeRecord* parent, bool first);
  void attach_top(NodeRecord* n, DocumentRecord* doc);
  const Registration* tag_registration(std::int32_t plugin_id) const;
  void destroy_instance(NodeRecord* tag);
  void kill_node(NodeRecord* n);
};

// The findings of a call through the gate that broke the entry's calling
// convention or did not give the caller's floating-point control back.
[[gnu::noinline]] void name_broken_convention(State& s, const ModuleEntrySite& site,
                                              const GateResult& r);

// Host::call_module, for the host's own loops.
inline std::uint32_t call_module(State& s, const ModuleEntrySite& site, const void* target,
                                 void* self, const Word* words) {
  GateResult& r = s.last_gate;
  // A watcher counts the calls into the module in progress (CallWords::in_module).
  CallWords* const watch = s.watch;
  if (watch) __atomic_add_fetch(&watch->in_module, 1, __ATOMIC_RELAXED);
  const bool kept =
      call_through_gate(site, target, self, words, s.call_environment, s.call_x87_held, r);
  if (watch) __atomic_sub_fetch(&watch->in_module, 1, __ATOMIC_RELAXED);
  if (kept) [[likely]]
    return r.eax;
  name_broken_convention(s, site, r);
  return r.eax;
}

// The same for the calls of a pass, through `gate` (prepared for `site`
// in the state's environment); the latest call's result is the gate's.
inline void call_module(State& s, GateCalls& gate, const ModuleEntrySite& site, const void* target,
                        void* self, const Word* words) {
  CallWords* const watch = s.watch;
  if (watch) __atomic_add_fetch(&watch->in_module, 1, __ATOMIC_RELAXED);
  const bool kept = gate.call(target, self, words);
  if (watch) __atomic_sub_fetch(&watch->in_module, 1, __ATOMIC_RELAXED);
  if (kept) [[likely]]
    return;
  s.last_gate = gate.result();
  name_broken_convention(s, site, s.last_gate);
}

extern State* active_state;
// Aborts with a message: a service was called while no host is alive.
[[noreturn]] void no_active_host();

// The state of the active host; the services' only way in. Aborts with a
// message when no host is alive.
inline State& state() {
  if (!active_state) [[unlikely]]
    no_active_host();
  return *active_state;
}

// Tracing: one branch when off; the service table's thunks record every call.
inline bool tracing();

// Trace values of the arguments and results the services see. A string or
// file name reads as its text while it is live, a node as what the host
// knows of it; result storage and other addresses as addresses.
TraceValue trace_value(std::int32_t v);
TraceValue trace_value(std::uint32_t v);
TraceValue trace_value(float v);
TraceValue trace_value(const char* text);
TraceValue trace_value(const StringStorage* s);
TraceValue trace_value(const FilenameStorage* f);
TraceValue trace_value(const ContainerStorage* c);
TraceValue trace_value(const Vector* v);
TraceValue trace_value(Vector* result);
TraceValue trace_value(const Matrix* m);
TraceValue trace_value(Matrix* result);
TraceValue trace_value(const FrameTime* t);
TraceValue trace_value(FrameTime* result);
TraceValue trace_value(const HostNode* node);
TraceValue trace_value(const HostDocument* doc);
TraceValue trace_value(const void* address);

inline bool tracing() { return active_state && active_state->trace.running(); }

// Where `begin_call` returns when the trace does not keep the call.
inline constexpr std::size_t untraced = std::size_t(-1);

// Records the start of a call of entry E (a service table entry or a
// library entry) and returns its index, or `untraced` when the trace does
// not keep it.
template <typename E, typename... A>
std::size_t begin_call(const A&... args) {
  Trace& trace = active_state->trace;
  TraceCall call;
  call.name = E::name;
  call.number = active_state->host_calls;
  if constexpr (requires { E::table; }) {
    if (!trace.wants(std::uint32_t(E::table), E::slot)) return untraced;
    call.table = std::uint32_t(E::table);
    call.slot = E::slot;
  } else {
    call.table = trace_library_table;
    call.slot = E::offset;
  }
  call.args = {trace_value(args)...};
  return trace.record(std::move(call));
}

// The crash watcher's words of one argument, read as trace_value reads it:
// the same kinds of value, the same overloads. Text goes to the record's
// text after what `at` says is used, as far as it holds.
struct WatchedText {
  CallWords::Record& record;
  std::size_t at;
  void put(CallWords::Argument& a, const char* bytes, std::size_t size) {
    const std::size_t n = std::min(size, CallWords::text_capacity - at);
    std::memcpy(record.text + at, bytes, n);
    a.text_size = static_cast<std::uint16_t>(n);
    at += n;
  }
};
void watch_value(WatchedText& t, CallWords::Argument& a, std::int32_t v);
void watch_value(WatchedText& t, CallWords::Argument& a, std::uint32_t v);
void watch_value(WatchedText& t, CallWords::Argument& a, float v);
void watch_value(WatchedText& t, CallWords::Argument& a, const char* text);
void watch_value(WatchedText& t, CallWords::Argument& a, const StringStorage* s);
void watch_value(WatchedText& t, CallWords::Argument& a, const FilenameStorage* f);
void watch_value(WatchedText& t, CallWords::Argument& a, const ContainerStorage* c);
void watch_value(WatchedText& t, CallWords::Argument& a, const Vector* v);
void watch_value(WatchedText& t, CallWords::Argument& a, Vector* result);
void watch_value(WatchedText& t, CallWords::Argument& a, const Matrix* m);
void watch_value(WatchedText& t, CallWords::Argument& a, Matrix* result);
void watch_value(WatchedText& t, CallWords::Argument& a, const FrameTime* time);
void watch_value(WatchedText& t, CallWords::Argument& a, FrameTime* result);
void watch_value(WatchedText& t, CallWords::Argument& a, const HostNode* node);
void watch_value(WatchedText& t, CallWords::Argument& a, const HostDocument* doc);
void watch_value(WatchedText& t, CallWords::Argument& a, const void* address);

// Writes the raw words of a call of entry E into the watcher's storage:
// the other record, then `current` moves to it.
template <typename E, typename... A>
void watch_call(CallWords& words, std::size_t module_call, const A&... args) {
  static_assert(sizeof...(A) <= CallWords::max_args, "more arguments than a record holds");
  const std::uint32_t next = (words.current & 1) ^ 1;
  CallWords::Record& r = words.records[next];
  r.kind = CallWords::Kind::call;
  r.count = sizeof...(A);
  constexpr std::size_t name_size = sizeof(E::name) - 1;
  static_assert(name_size < CallWords::text_capacity);
  std::memcpy(r.text, E::name, name_size);
  r.name_size = name_size;
  if constexpr (requires { E::table; }) {
    r.table = std::uint32_t(E::table);
    r.slot = E::slot;
  } else {
    r.table = trace_library_table;
    r.slot = E::offset;
  }
  r.module_call = static_cast<std::uint32_t>(module_call);
  [[maybe_unused]] WatchedText text{r, name_size};
  [[maybe_unused]] std::size_t i = 0;
  (watch_value(text, r.args[i++], args), ...);
  // Only a whole record becomes the latest: a crash while it is written
  // leaves the call before it.
  __atomic_store_n(&words.current, next, __ATOMIC_RELEASE);
}

// A service the module calls in every evaluation: compiled into its slot's
// function (see Traced).
#define TOLVANE_HOT_SERVICE [[gnu::always_inline]] inline

// The call of a service while the trace runs. No object with a destructor
// is alive across the service's call: a stop jumps out of it.
template <typename E, auto Service, typename R, typename... A>
[[gnu::noinline]] R call_and_trace(A... args) {
  State& s = *active_state;
  const std::size_t at = begin_call<E>(args...);
  if constexpr (std::is_void_v<R>) {
    Service(args...);
    if (at != untraced) s.trace.returned(at, {});
  } else {
    R result = Service(args...);
    if (at != untraced) s.trace.returned(at, trace_value(result));
    return result;
  }
}

// A call while the trace runs or a watcher keeps the calls' words: the
// words given to the watcher, then the call traced or not.
template <typename E, auto Service, typename R, typename... A>
[[gnu::noinline]] R watched_or_traced_call(A... args) {
  State& s = *active_state;
  if (s.watch) watch_call<E>(*s.watch, s.module_call, args...);
  if (!s.trace.running()) return Service(args...);
  return call_and_trace<E, Service, R, A...>(args...);
}

// The body shared by both calling conventions: the call counted, then the
// service itself, or, while the trace or a watcher is busy, its slow path.
template <typename E, auto Service, typename R, typename... A>
R traced_call(A... args) {
  State& s = *active_state;
  s.service = E::name;
  ++s.host_calls;
  if (s.trace.busy()) [[unlikely]]
    return watched_or_traced_call<E, Service, R, A...>(args...);
  return Service(args...);
}

// What the host puts into the slot of entry E: the service `Service`, traced.
// The service's type must be the entry's exactly. A service that the
// module calls in every evaluation is declared TOLVANE_HOT_SERVICE, which
// compiles it into its slot's function: such a call costs one call.
template <typename E, auto Service, typename Type = typename E::type>
struct Traced;

template <typename E, auto Service, typename R, typename... A>
struct Traced<E, Service, R(TOLVANE_CDECL*)(A...)> {
  static_assert(std::is_same_v<decltype(Service), typename E::type>,
                "the service's type is not the entry's");
  static R TOLVANE_CDECL call(A... args) { return traced_call<E, Service, R, A...>(args...); }
};

template <typename E, auto Service, typename R, typename... A>
struct Traced<E, Service, R(TOLVANE_MEMBER_CALL*)(A...)> {
  static_assert(std::is_same_v<decltype(Service), typename E::type>,
                "the service's type is not the entry's");
  static R TOLVANE_MEMBER_CALL call(A... args) { return traced_call<E, Service, R, A...>(args...); }
};

// Records a trap of the sub-table at `table` (or trace_library_table).
void record_trap(std::uint32_t table, int slot);

// The traced form of `Service` for entry E, as a slot.
template <typename E, auto Service>
Slot traced_slot() {
  return reinterpret_cast<Slot>(&Traced<E, Service>::call);
}

// Puts the traced `Service` into the slot of entry E.
template <typename E, auto Service>
void install(State& s) {
  std::size_t t = 0;
  while (s.tables[t].offset != std::uint32_t(E::table)) ++t;
  s.slots[t].at(E::slot) = traced_slot<E, Service>();
}

void install_general_services(State& s);
void install_value_services(State& s);
void install_scene_services(State& s);
void install_media_services(State& s);
void build_service_table(State& s);

std::string hex(const void* address);

}  // namespace host::detail
