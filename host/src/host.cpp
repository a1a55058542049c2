/*
 * Implements Host and the State behind it: the records of blocks, handles and values a plug-in
 * module gets from the host's services, with misuse written down as findings. One State is active
 * at a time, and the free functions here reach it through active_state. Code run under
 * run_guarded() can be cut short by stop(), which records a finding and jumps back to the
 * innermost guard. The trace_value and watch_value overloads turn call arguments into entries for
 * the trace and for the fixed-size watched records. check_end() reports what is still alive.
 */
#include "host/host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "host/scene.h"
#include "state.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer a given-back block is poisoned, so a later access to it is reported at
// the access itself.
#define TOLVANE_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define TOLVANE_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
// Without the sanitizer the arguments are still used, which keeps the compiler from warning about
// unused values.
#define TOLVANE_POISON(address, size) ((void)(address), (void)(size))
#define TOLVANE_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace host {
namespace detail {

// Set by Host's constructor and null again after its destructor. The trace_value and watch_value
// overloads that look up handles, and record_trap(), use it without a test, so they need a living
// Host.
State* active_state = nullptr;

namespace {
// Bytes placed behind each block and compared in give_back(). A write that stays beyond these
// eight, or that happens to store the same byte, goes unnoticed.
constexpr std::uint32_t guard_size = 8;
constexpr std::uint8_t guard_byte = 0xFD;

const char* origin_name(BlockOrigin origin) {
  switch (origin) {
    case BlockOrigin::host_alloc:
      return entry::host_alloc::name;
    case BlockOrigin::filename_alloc:
      return entry::filename_alloc::name;
    case BlockOrigin::filename_directory:
      return entry::filename_directory::name;
  }
  return "?";
}

// For example "16 bytes from main.cpp:42", with the file and line the caller gave to allocate().
std::string describe(const Block& b) {
  return std::to_string(b.size) + " bytes from " + b.file + ":" + std::to_string(b.line);
}

std::string plural(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}
}  // namespace

// Ends the process because a finding would need a State to be kept in, and there is none.
void no_active_host() {
  std::fprintf(stderr, "tolvane host: a host service was called while no Host is alive\n");
  std::abort();
}

namespace {
// A plain function that gets its State as an untyped context, in the form watch_freed_memory
// takes.
std::string given_back_memory(const void* context, const void* storage, std::size_t size) {
  return static_cast<const State*>(context)->given_back_text(storage, size);
}
}  // namespace

// The registries keep this State's address as the context of their callback, so a State must stay
// where it was built. They are connected before the first host string is constructed in one of
// them.
State::State(Host& owner) : host(owner) {
  strings.watch_freed_memory(given_back_memory, this, &given_back);
  filenames.watch_freed_memory(given_back_memory, this, &given_back);
  containers.watch_freed_memory(given_back_memory, this, &given_back);
  empty_string = new_host_string("");
  build_service_table(*this);
  install_library_table();
}

// give_back() does not free, so given-back blocks are released here with the live ones.
// Unpoisoning covers the guard bytes too, the whole length that was allocated.
State::~State() {
  for (auto& [address, block] : blocks) {
    TOLVANE_UNPOISON(block.memory, block.size + guard_size);
    std::free(block.memory);
  }
}

// Constructed under Owner::host, which keeps the host's own strings apart from the module's, the
// ones live_values() asks for.
StringStorage* State::new_host_string(std::string text) {
  StringStorage* storage = &host_strings.emplace_back();
  *strings.construct(storage, Owner::host, "host")->value = std::move(text);
  return storage;
}

std::uint8_t* State::allocate(std::uint32_t size, std::int32_t line, const char* file,
                              BlockOrigin origin) {
  // A request for 16 bytes takes 24: 16 filled with 0xCD, then 8 guard bytes. When malloc fails
  // nothing is recorded and the caller gets null.
  auto* memory = static_cast<std::uint8_t*>(std::malloc(std::size_t(size) + guard_size));
  if (!memory) return nullptr;
  // Neither zero nor the module's own pattern: a module that relies on
  // fresh memory being cleared sees garbage.
  std::memset(memory, 0xCD, size);
  std::memset(memory + size, guard_byte, guard_size);
  Block& b = blocks[reinterpret_cast<std::uintptr_t>(memory)];
  b.memory = memory;
  b.size = size;
  b.line = line;
  b.file = file ? file : "(none)";
  b.origin = origin;
  b.live = true;
  return memory;
}

// Finds a block by its exact start only; an address in the middle of a block counts as unknown.
Block* State::block_at(const void* address) {
  auto it = blocks.find(reinterpret_cast<std::uintptr_t>(address));
  return it == blocks.end() ? nullptr : &it->second;
}

// Describes a given-back block that overlaps the range of size bytes from address, or returns an
// empty text. The walk goes from higher starts to lower ones and passes over live blocks.
std::string State::given_back_text(const void* address, std::size_t size) const {
  const auto begin = reinterpret_cast<std::uintptr_t>(address);
  // Blocks are kept by their start: a given-back one that starts before the
  // end of the range and ends after its start.
  auto it = blocks.lower_bound(begin + size);
  while (it != blocks.begin()) {
    --it;
    const Block& b = it->second;
    // Blocks do not overlap, so once one ends at or before the range, those below it end earlier
    // still. For a range from 0x1010, a block at 0x1000 of 16 bytes ends the walk, while one of 32
    // bytes reaches into the range.
    if (it->first + b.size <= begin) break;
    if (b.live) continue;
    // A block without a recorded operation is put down to the host itself.
    const std::string by = b.given_back_by ? b.given_back_by : "the host";
    if (b.origin == BlockOrigin::filename_directory) {
      return std::string("the ") + detail::origin_name(b.origin) + " result, given back with " + by;
    }
    return std::string("a block of ") + describe(b) + " (" + detail::origin_name(b.origin) +
           "), given back with " + by;
  }
  return {};
}

// An unknown or already given-back block is reported and left alone, with false as the answer. A
// block of the wrong family or with damaged guard bytes is reported too, but is then given back
// all the same.
bool State::give_back(void* address, const char* op, BlockOrigin expected) {
  Block* b = block_at(address);
  if (!b) {
    fault(FindingKind::memory, std::string(op) + " of an unknown block " + hex(address));
    return false;
  }
  if (!b->live) {
    fault(FindingKind::memory,
          std::string(op) + " of a block given back twice (" + describe(*b) + ")");
    return false;
  }
  // The two file name origins form one family: an operation for either accepts blocks of both, and
  // only a mix with host_alloc blocks is a finding.
  bool filename_op = expected != BlockOrigin::host_alloc;
  bool filename_block = b->origin != BlockOrigin::host_alloc;
  if (filename_op != filename_block) {
    fault(FindingKind::memory, std::string(op) + " of a block from " + origin_name(b->origin) +
                                   " (" + describe(*b) + ")");
  }
  for (std::uint32_t i = 0; i < guard_size; ++i) {
    if (b->memory[b->size + i] != guard_byte) {
      fault(FindingKind::memory, "block written past its end (" + describe(*b) + ")");
      // One finding per block is enough, however many guard bytes were changed.
      break;
    }
  }
  b->live = false;
  // The pointer is kept, not the text, so op must outlive the State, as a string literal does.
  // given_back_text() quotes it later.
  b->given_back_by = op;
  given_back.take_in(b->memory, b->size);
  // Filled before poisoning, since a memset over a poisoned range would itself be reported. 0xDD
  // differs from the 0xCD of fresh memory, so a dump shows which of the two was read.
  std::memset(b->memory, 0xDD, b->size);
  TOLVANE_POISON(b->memory, b->size);
  return true;
}

// Returns the record of a living node, or null after one finding that says whether the handle was
// null, unknown or dead. A dead node's record still has its kind and name, which is how the
// finding can name it.
NodeRecord* State::node_fault(const HostNode* handle, const char* op) {
  if (!handle) {
    fault(FindingKind::node, std::string(op) + " with a null node");
    return nullptr;
  }
  NodeRecord* n = nodes.find(handle);
  if (!n) {
    fault(FindingKind::node, std::string(op) + " with an unknown node " + hex(handle));
    return nullptr;
  }
  if (!n->alive) {
    fault(FindingKind::node, std::string("dead ") +
                                 (n->kind == NodeKind::object ? "object" : "tag") + " \"" +
                                 n->name + "\" reached (" + op + ")");
    return nullptr;
  }
  return n;
}

NodeRecord* State::object_fault(const HostNode* handle, const char* op) {
  NodeRecord* n = node(handle, op);
  // A null result has been reported by node() already, so only a living node of the wrong kind
  // adds a finding here.
  if (n && n->kind != NodeKind::object) {
    fault(FindingKind::node,
          std::string(op) + " with the tag \"" + n->name + "\" where an object belongs");
    return nullptr;
  }
  return n;
}

// Tests in the same order as node_fault(): the null handle before the lookup, and the lookup
// before the alive flag is read.
DocumentRecord* State::document_fault(const HostDocument* handle, const char* op) {
  if (!handle) {
    fault(FindingKind::node, std::string(op) + " with a null document");
    return nullptr;
  }
  DocumentRecord* d = documents.find(handle);
  if (!d) {
    fault(FindingKind::node, std::string(op) + " with an unknown document " + hex(handle));
    return nullptr;
  }
  if (!d->alive) {
    fault(FindingKind::node, std::string("dead document reached (") + op + ")");
    return nullptr;
  }
  return d;
}

// --- tracing -------------------------------------------------------------------

std::string hex(const void* address) {
  if (!address) return "null";
  // The text takes at most ten characters and the terminator: address 0x12ab40 becomes
  // "0x0012ab40".
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", unsigned(reinterpret_cast<std::uintptr_t>(address)));
  return text;
}

TraceValue trace_value(std::int32_t v) { return std::int64_t{v}; }
// Widened without a sign: 0xFFFFFFFF is traced as 4294967295, where the signed overload gives -1
// for the same bits.
TraceValue trace_value(std::uint32_t v) { return std::int64_t{v}; }
TraceValue trace_value(float v) { return v; }
TraceValue trace_value(const char* text) {
  // A null pointer gives a value without text, which stays distinct from an empty string.
  return text ? TraceText{std::string(text)} : TraceText{};
}
TraceValue trace_value(const StringStorage* s) {
  TraceHostText t{s, {}};
  // Text is read only from a string that is live at this address; otherwise the trace shows the
  // address alone.
  if (auto* e = active_state->strings.live_at(s)) t.text = *e->value;
  return t;
}
TraceValue trace_value(const FilenameStorage* f) {
  TraceHostText t{f, {}};
  if (auto* e = active_state->filenames.live_at(f)) t.text = *e->value;
  return t;
}
TraceValue trace_value(const ContainerStorage* c) { return TraceAddress{c}; }
// Here and below constness tells input from output: a const pointer is traced by the value it
// points to, a non-const one is a place for a result, whose content means nothing yet, so its
// address is traced.
TraceValue trace_value(const Vector* v) { return v ? TraceValue(*v) : TraceAddress{}; }
TraceValue trace_value(Vector* result) { return TraceAddress{result}; }
TraceValue trace_value(const Matrix* m) { return m ? TraceValue(*m) : TraceAddress{}; }
TraceValue trace_value(Matrix* result) { return TraceAddress{result}; }
TraceValue trace_value(const FrameTime* t) { return t ? TraceValue(*t) : TraceAddress{}; }
TraceValue trace_value(FrameTime* result) { return TraceAddress{result}; }
TraceValue trace_value(const HostNode* node) {
  TraceNode out;
  out.handle = node;
  // Looked up in the records, so an unknown handle is traced as a bare address, and a dead node
  // still shows its name.
  if (const NodeRecord* n = node ? active_state->nodes.find(node) : nullptr) {
    out.known = true;
    out.alive = n->alive;
    out.object = n->kind == NodeKind::object;
    out.name = n->name;
  }
  return out;
}
TraceValue trace_value(const HostDocument* doc) {
  TraceDocument out;
  out.handle = doc;
  if (const DocumentRecord* d = doc ? active_state->documents.find(doc) : nullptr) {
    out.known = true;
    out.alive = d->alive;
  }
  return out;
}
TraceValue trace_value(const void* address) { return TraceAddress{address}; }

// Notes the trap in two independent places: the watched record, whenever one is set, and the
// trace, only while it runs.
void record_trap(std::uint32_t table, int slot) {
  State& s = *active_state;
  if (CallWords* words = s.watch) {
    // The two records take turns: with current at 0 the trap goes into record 1, and the next one
    // into record 0. The record that current names is left whole while the other is being filled.
    const std::uint32_t next = (words->current & 1) ^ 1;
    CallWords::Record& r = words->records[next];
    r.kind = CallWords::Kind::trap;
    r.count = 0;
    constexpr std::string_view name = "trap";
    // Copied without a terminator; name_size carries the length.
    std::memcpy(r.text, name.data(), name.size());
    r.name_size = name.size();
    r.table = table;
    r.slot = slot;
    r.module_call = static_cast<std::uint32_t>(s.module_call);
    // Published last and with release order, so a reader that loads current with acquire order
    // finds the fields above already written.
    __atomic_store_n(&words->current, next, __ATOMIC_RELEASE);
  }
  if (!s.trace.running()) return;
  TraceCall call;
  call.kind = TraceCall::Kind::trap;
  call.table = table;
  call.slot = slot;
  call.name = "trap";
  s.trace.record(std::move(call));
}

namespace {
std::uint32_t address_word(const void* address) {
  // Stops the build where pointers are wider than the 32-bit word a record has for them.
  static_assert(sizeof address <= sizeof(std::uint32_t), "a handle is one 32-bit word");
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address));
}
std::uint32_t real_word(float v) {
  std::uint32_t w;
  // Copies the bits rather than converting the number: 1.0f becomes 0x3F800000, not 1.
  std::memcpy(&w, &v, sizeof w);
  return w;
}
void put_vector(std::uint32_t* words, const Vector& v) {
  words[0] = real_word(v.x);
  words[1] = real_word(v.y);
  words[2] = real_word(v.z);
}
// Records are used again, so flags and text size are cleared each time, or an earlier call's would
// show. Only the first word is written here; callers with more to store add it afterwards.
void watch_address(CallWords::Argument& a, CallWords::Value value, const void* address) {
  a.value = value;
  a.flags = 0;
  a.text_size = 0;
  a.words[0] = address_word(address);
}
void watch_integer(CallWords::Argument& a, std::int64_t v) {
  a.value = CallWords::Value::integer;
  a.flags = 0;
  a.text_size = 0;
  a.words[0] = static_cast<std::uint32_t>(v);
  // The upper half keeps the sign apart from large unsigned values: -1 gives 0xFFFFFFFF in both
  // words, the unsigned 4294967295 gives 0xFFFFFFFF and 0.
  a.words[1] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) >> 32);
}
// Shared by strings and file names. The address is recorded in either case, the text and the
// present flag only when the registry has a live object there.
template <typename Registry, typename Storage>
void watch_host_text(WatchedText& t, CallWords::Argument& a, Registry& registry,
                     const Storage* storage) {
  watch_address(a, CallWords::Value::host_text, storage);
  if (auto* e = registry.live_at(storage)) {
    a.flags = CallWords::present;
    t.put(a, e->value->data(), e->value->size());
  }
}
}  // namespace

void watch_value(WatchedText&, CallWords::Argument& a, std::int32_t v) { watch_integer(a, v); }
void watch_value(WatchedText&, CallWords::Argument& a, std::uint32_t v) { watch_integer(a, v); }
void watch_value(WatchedText&, CallWords::Argument& a, float v) {
  // Called with null just to set the kind and clear the rest; the word is overwritten with the
  // number's bits.
  watch_address(a, CallWords::Value::real, nullptr);
  a.words[0] = real_word(v);
}
void watch_value(WatchedText& t, CallWords::Argument& a, const char* text) {
  watch_address(a, CallWords::Value::text, nullptr);
  // The present flag stays off for null, which tells it from an empty string.
  if (!text) return;
  a.flags = CallWords::present;
  // No further than the record can show: a string without its end is not
  // read past that.
  t.put(a, text, strnlen(text, CallWords::text_capacity - t.at));
}
void watch_value(WatchedText& t, CallWords::Argument& a, const StringStorage* s) {
  watch_host_text(t, a, active_state->strings, s);
}
void watch_value(WatchedText& t, CallWords::Argument& a, const FilenameStorage* f) {
  watch_host_text(t, a, active_state->filenames, f);
}
void watch_value(WatchedText&, CallWords::Argument& a, const ContainerStorage* c) {
  watch_address(a, CallWords::Value::address, c);
}
void watch_value(WatchedText&, CallWords::Argument& a, const Vector* v) {
  // A missing vector is recorded as a null address, so a reader does not take it for the vector 0,
  // 0, 0.
  if (!v) return watch_address(a, CallWords::Value::address, nullptr);
  watch_address(a, CallWords::Value::vector, nullptr);
  put_vector(a.words, *v);
}
void watch_value(WatchedText&, CallWords::Argument& a, Vector* result) {
  watch_address(a, CallWords::Value::address, result);
}
void watch_value(WatchedText&, CallWords::Argument& a, const Matrix* m) {
  if (!m) return watch_address(a, CallWords::Value::address, nullptr);
  watch_address(a, CallWords::Value::matrix, nullptr);
  // Twelve words in a fixed order: off in 0 to 2, v1 in 3 to 5, v2 in 6 to 8 and v3 in 9 to 11.
  put_vector(a.words, m->off);
  put_vector(a.words + 3, m->v1);
  put_vector(a.words + 6, m->v2);
  put_vector(a.words + 9, m->v3);
}
void watch_value(WatchedText&, CallWords::Argument& a, Matrix* result) {
  watch_address(a, CallWords::Value::address, result);
}
void watch_value(WatchedText&, CallWords::Argument& a, const FrameTime* time) {
  if (!time) return watch_address(a, CallWords::Value::address, nullptr);
  watch_address(a, CallWords::Value::time, nullptr);
  a.words[0] = real_word(time->numerator);
  a.words[1] = real_word(time->denominator);
}
void watch_value(WatchedText&, CallWords::Argument& a, FrameTime* result) {
  watch_address(a, CallWords::Value::address, result);
}
void watch_value(WatchedText& t, CallWords::Argument& a, const HostNode* node) {
  watch_address(a, CallWords::Value::node, node);
  if (const NodeRecord* n = node ? active_state->nodes.find(node) : nullptr) {
    // A dead node keeps the known flag and loses only alive; an unknown handle has no flags at
    // all.
    a.flags = CallWords::known | (n->alive ? CallWords::alive : 0) |
              (n->kind == NodeKind::object ? CallWords::object : 0);
    t.put(a, n->name.data(), n->name.size());
  }
}
void watch_value(WatchedText&, CallWords::Argument& a, const HostDocument* doc) {
  watch_address(a, CallWords::Value::document, doc);
  if (const DocumentRecord* d = doc ? active_state->documents.find(doc) : nullptr) {
    a.flags = CallWords::known | (d->alive ? CallWords::alive : 0);
  }
}
void watch_value(WatchedText&, CallWords::Argument& a, const void* address) {
  watch_address(a, CallWords::Value::address, address);
}

}  // namespace detail

// --- Host ----------------------------------------------------------------------

using detail::State;

Host::Host(std::int32_t version) {
  // The free functions know their State only through active_state, so a second Host would take
  // over the calls meant for the first.
  if (detail::active_state) {
    std::fprintf(stderr, "tolvane host: only one Host may be alive at a time\n");
    std::abort();
  }
  state_ = std::make_unique<State>(*this);
  // Made active before the scene is built, so code the scene runs while it is constructed already
  // finds an active State.
  detail::active_state = state_.get();
  state_->services.version = version;
  scene_ = std::make_unique<Scene>(*this);
}

Host::~Host() {
  // The reverse of construction: the scene goes while the State is still there and active.
  scene_.reset();
  state_.reset();
  detail::active_state = nullptr;
}

Host* Host::active() { return detail::active_state ? &detail::active_state->host : nullptr; }

const HostServices* Host::services() const { return &state_->services; }
const HostServices* Host::repeated_load_services() const { return &state_->repeated_services; }
void Host::set_version(std::int32_t version) {
  state_->services.version = version;
  state_->repeated_services.version = version;
}

const std::vector<std::string>& Host::console() const { return state_->console; }
Trace& Host::trace() { return state_->trace; }
// The State keeps only the pointer, so the words must outlive the watching; null ends it. The
// trace is told as well whether calls are being watched.
void Host::watch_calls(CallWords* words) {
  state_->watch = words;
  state_->trace.set_watched(words != nullptr);
}
const Findings& Host::findings() const { return state_->findings; }
const FailedLoads& Host::failed_loads() const { return state_->failed_loads; }
void Host::add_finding(FindingKind kind, std::string text) {
  state_->findings.add(kind, std::move(text));
}

// Reports what the module left behind and releases nothing. Blocks and resources are reported one
// by one, with their source or directory; strings, file names, containers and bitmaps as one count
// for each type.
void Host::check_end() {
  State& s = *state_;
  for (const auto& [address, b] : s.blocks) {
    if (!b.live) continue;
    if (b.origin == BlockOrigin::host_alloc) {
      s.fault(FindingKind::memory, "memory block not given back: " + detail::describe(b));
    } else {
      s.fault(FindingKind::memory, "heap file name not deleted: " + detail::describe(b) + " (" +
                                       detail::origin_name(b.origin) + ")");
    }
  }
  LiveValues live = live_values();
  if (live.strings) {
    s.fault(FindingKind::value_object,
            detail::plural(live.strings, "string", "strings") + " alive at the end");
  }
  if (live.filenames) {
    s.fault(FindingKind::value_object,
            detail::plural(live.filenames, "file name", "file names") + " alive at the end");
  }
  if (live.containers) {
    s.fault(FindingKind::value_object,
            detail::plural(live.containers, "container", "containers") + " alive at the end");
  }
  if (int n = live_bitmaps()) {
    s.fault(FindingKind::bitmap, detail::plural(n, "bitmap", "bitmaps") + " not released");
  }
  for (const detail::ResourceRecord& r : s.resources.all()) {
    if (r.alive) s.fault(FindingKind::resource, "resource not released: " + r.directory);
  }
}

// Runs fn and tells whether stop() ended it. Guards nest, and a stop reaches only the innermost
// one. The jump runs no destructors, so the frames between stop() and this one must not hold
// objects that need them.
Outcome Host::run_guarded(void (*fn)(void*), void* context) {
  State& s = *state_;
  // A stop inside calls through the gate jumps past their ends: the gate's
  // frame and the host's floating-point environment come back here.
  const GateMark mark = gate_mark();
  // These locals are set before setjmp and not changed after it, which is what keeps their values
  // defined after a jump.
  CallWords* const watch = s.watch;
  const std::uint32_t in_module = watch ? watch->in_module : 0;
  std::jmp_buf buf;
  std::size_t depth = s.guards.size();
  s.guards.push_back(&buf);
  // Gives 0 on the direct pass and 1 when stop() jumps back, which skips the block.
  if (setjmp(buf) == 0) {
    try {
      fn(context);
    } catch (const std::bad_alloc&) {
      // The bench ran out of memory (in a service the module called, or the
      // module in the runtime it shares with the bench): the bench's own
      // failure, for its caller to report.
      s.guards.resize(depth);
      throw;
    } catch (...) {
      // An exception the module lets out of an entry has nowhere to go in
      // the host: no host can catch what another compiler's runtime threw.
      // It ends the process, as it would end the host's.
      s.guards.resize(depth);
      std::terminate();
    }
    // Guards pushed inside fn are gone again by now, so the last one is this call's own.
    s.guards.pop_back();
    return Outcome{};
  }
  // stop() has taken this guard off the stack already.
  gate_return_to(mark);
  // The jump skipped whatever would have reset the mark inside the call, so the value from before
  // it is put back.
  if (watch) watch->in_module = in_module;
  return Outcome{true, s.last_stop};
}

// Records the finding and does not return: it jumps to the innermost guard or, without one, ends
// the process.
void Host::stop(FindingKind kind, std::string_view message) {
  State& s = *state_;
  {
    // The inner block ends this string's life before the jump, which would otherwise skip its
    // destructor and leak its memory.
    std::string text(message);
    s.findings.add(kind, text);
    // stop_message keeps the first stop of the Host's life, while last_stop follows the latest,
    // the one run_guarded() hands to its caller.
    if (!s.stopped) s.stop_message = text;
    s.last_stop = std::move(text);
    s.stopped = true;
  }
  if (s.guards.empty()) {
    std::fprintf(stderr, "%s\n", s.last_stop.c_str());
    // Flushed by hand because _Exit need not flush streams, and it runs no destructors or exit
    // handlers either.
    std::fflush(stderr);
    std::_Exit(stop_exit_code);
  }
  std::jmp_buf* target = s.guards.back();
  // Taken off before the jump, so a further stop goes to the next guard outward and not to a frame
  // that may have returned.
  s.guards.pop_back();
  std::longjmp(*target, 1);
}

void Host::set_call_environment(const FpuEnvironment& env) {
  state_->call_environment = env;
  // Kept beside the requested word because the two may differ: a returned control word is compared
  // with the held form.
  state_->call_x87_held = x87_as_held(env.x87);
}
const FpuEnvironment& Host::call_environment() const { return state_->call_environment; }

namespace {

const char* convention_name(CallConvention c) {
  return c == CallConvention::member ? "thiscall" : "cdecl";
}

// A member entry named run with one argument reads "run (thiscall, 1 argument)".
std::string site_words(const ModuleEntrySite& site) {
  return std::string(site.name) + " (" + convention_name(site.convention) + ", " +
         std::to_string(site.arguments) + (site.arguments == 1 ? " argument)" : " arguments)");
}

std::string hex4(std::uint32_t value) {
  char text[16];
  // Four digits at least: 0x37F prints as 0x037F, and a wider value simply takes more.
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

}  // namespace

namespace detail {

// Turns what the gate saw into findings, one for each broken part: stack, registers, x87 control
// word and MXCSR. They are added without stopping the call's caller.
void name_broken_convention(State& s, const ModuleEntrySite& site, const GateResult& r) {
  Host& host = s.host;
  const FpuEnvironment& env = s.call_environment;
  // A member entry pops its own arguments, four bytes each, so three of them owe 12; the instance
  // travels in ECX and is not counted. A cdecl entry owes 0.
  const std::int32_t owed = site.convention == CallConvention::member ? 4 * site.arguments : 0;
  if (r.popped != owed) {
    std::string text = site_words(site);
    // A negative count means the stack pointer came back lower than it went in: -4 is reported as
    // 4 bytes more.
    if (r.popped < 0) {
      text += " left " + std::to_string(-r.popped) + " bytes more on the stack than it found";
    } else if (site.convention == CallConvention::member) {
      text += " popped " + std::to_string(r.popped) + " bytes of its " + std::to_string(owed);
    } else {
      text += " popped " + std::to_string(r.popped) +
              " bytes; a cdecl entry leaves its arguments to the caller";
    }
    host.add_finding(FindingKind::stack, std::move(text));
  }
  if (r.changed_registers) {
    // Bit i of changed_registers belongs to the name at i, so the order matters: the value 5 lists
    // "ebx, edi".
    static const char* const names[] = {"ebx", "esi", "edi", "ebp"};
    std::string list;
    for (unsigned i = 0; i < 4; ++i) {
      if (r.changed_registers & (1u << i)) list += std::string(list.empty() ? "" : ", ") + names[i];
    }
    host.add_finding(FindingKind::registers,
                     site_words(site) + " changed " + list + ", which a call must give back");
  }
  // Only the control bits are compared, and against the held form; the text shows the word that
  // was asked for.
  if ((r.x87_left & x87_control_bits) != (s.call_x87_held & x87_control_bits)) {
    host.add_finding(FindingKind::fpu_state,
                     std::string(site.name) + " returned with the x87 control word " +
                         hex4(r.x87_left) + ", not the caller's " + hex4(env.x87));
  }
  // Without SSE the gate leaves MXCSR alone, so there is nothing to compare.
  if (processor_has_sse() &&
      (r.mxcsr_left & mxcsr_control_bits) != (env.mxcsr & mxcsr_control_bits)) {
    host.add_finding(FindingKind::fpu_state, std::string(site.name) + " returned with MXCSR " +
                                                 hex4(r.mxcsr_left) + ", not the caller's " +
                                                 hex4(env.mxcsr));
  }
}

}  // namespace detail

std::uint32_t Host::call_module(const ModuleEntrySite& site, const void* target, void* self,
                                const Word* words) {
  return detail::call_module(*state_, site, target, self, words);
}

const GateResult& Host::last_gate_result() const { return state_->last_gate; }

std::int32_t Host::call_tag_operation(const TagRegistrationRecord& record, const TagOperation& op,
                                      TagInstance* instance, const Word* words) {
  const void* target = nullptr;
  // The entry's address is read from the record at a byte offset, so one function serves each
  // operation; memcpy does so without a cast to a member's type.
  std::memcpy(&target, reinterpret_cast<const char*>(&record) + op.offset, sizeof target);
  const std::uint32_t result = call_module(tag_operation_site(op.number), target, instance, words);
  // An operation without a result leaves whatever was in the result register, so 0 is returned
  // instead.
  return op.has_result ? static_cast<std::int32_t>(result) : 0;
}

bool Host::stopped() const { return state_->stopped; }
const std::string& Host::stop_message() const { return state_->stop_message; }

void Host::refuse(Refusal what) { state_->refusal(what).always = true; }
// Lifts only the standing refusal; a single call chosen with refuse_call() stays set.
void Host::allow(Refusal what) { state_->refusal(what).always = false; }
bool Host::refuses(Refusal what) const { return state_->refused(what); }
void Host::refuse_call(Refusal what, int call) { state_->refusal(what).refused_call = call; }
int Host::calls(Refusal what) const { return state_->refusal(what).calls; }
void Host::set_odd_answers(const OddAnswers& answers) { state_->odd = answers; }

void Host::set_description_library(const DescriptionLibraryConfig& config) {
  state_->library_config = config;
  // The table is installed again so that it follows the new configuration.
  state_->install_library_table();
}

const std::vector<Registration>& Host::registrations() const { return state_->registrations; }

const Registration* Host::registered(std::int32_t id) const {
  const auto& all = state_->registrations;
  // Searched from the newest back, so the latest accepted registration of an id wins and refused
  // ones are passed over. The pointer leads into the list and may not survive another
  // registration.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->accepted && it->id == id) return &*it;
  }
  return nullptr;
}

const std::vector<DescriptionRegistration>& Host::descriptions() const {
  return state_->descriptions;
}

const Description* Host::description(std::int32_t id) const {
  const auto& all = state_->descriptions;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    // The description stays owned by its registration; the caller gets a plain pointer.
    if (it->accepted && it->id == id) return it->description.get();
  }
  return nullptr;
}

std::vector<std::string> Host::check_description(
    std::int32_t id, const std::vector<ExpectedElement>& expected) const {
  const Description* d = description(id);
  // A missing description is itself a complaint, since an empty list would read as a description
  // that matches.
  if (!d) return {"no description registered for plug-in " + std::to_string(id)};
  return host::check_description(*d, expected);
}

void Host::forget_registrations() {
  State& s = *state_;
  // The entries stay in registrations() as a history, but registered() no longer finds them.
  // Descriptions are not touched.
  for (Registration& r : s.registrations) r.accepted = false;
}

HostDescId* Host::make_descid(const std::vector<std::int32_t>& levels) {
  detail::State& s = *state_;
  detail::DescIdRecord* r = nullptr;
  // A released record is used again only when more than descid_quarantine are waiting, the oldest
  // first. Until then its handle stays recognisably dead and does not name a new id.
  if (s.released_descids.size() > descid_quarantine) {
    r = s.released_descids.front();
    s.released_descids.pop_front();
    r->alive = true;
    r->levels.clear();
  } else {
    r = &s.descids.add();
  }
  for (std::int32_t id : levels) r->levels.push_back(LevelRecord{id, 0, 0});
  ++s.live_descids;
  // The handle is the record's own address, which is how find() can lead back to it.
  return reinterpret_cast<HostDescId*>(r);
}

void Host::release_descid(const HostDescId* id) {
  detail::State& s = *state_;
  detail::DescIdRecord* r = s.descids.find(id);
  // An unknown or already released handle is ignored. Queued twice, one record could be handed out
  // as two ids, and the live count would drop too far.
  if (!r || !r->alive) return;
  r->alive = false;
  --s.live_descids;
  s.released_descids.push_back(r);
}

std::vector<std::int32_t> Host::descid_levels(const void* id) const {
  std::vector<std::int32_t> out;
  const detail::DescIdRecord* r = state_->descids.find(id);
  // A released or unknown handle gives the same empty list as an id without levels.
  if (r && r->alive) {
    for (const LevelRecord& level : r->levels) out.push_back(level.id);
  }
  return out;
}

std::size_t Host::live_descids() const { return state_->live_descids; }

// Counts released records as well, so it is not the number of live ids.
std::size_t Host::descid_records() const { return state_->descids.size(); }

LiveValues Host::live_values() const {
  return LiveValues{state_->strings.live_module(), state_->filenames.live_module(),
                    state_->containers.live_module()};
}

std::vector<BlockInfo> Host::live_blocks() const {
  std::vector<BlockInfo> out;
  for (const auto& [address, b] : state_->blocks) {
    if (b.live) out.push_back(BlockInfo{b.memory, b.size, b.line, b.file, b.origin});
  }
  return out;
}

int Host::live_bitmaps() const {
  int n = 0;
  // The alive flag adds 1 or 0; released bitmaps keep their records.
  for (const detail::BitmapRecord& b : state_->bitmaps.all()) n += b.alive;
  return n;
}

int Host::live_resources() const {
  int n = 0;
  for (const detail::ResourceRecord& r : state_->resources.all()) n += r.alive;
  return n;
}

std::optional<std::string> Host::string_text(const StringStorage* s) const {
  // An empty string that is live gives an optional holding "", while an address without a live
  // string gives the empty optional.
  if (auto* e = state_->strings.live_at(s)) return *e->value;
  return {};
}

std::optional<std::string> Host::filename_path(const FilenameStorage* f) const {
  if (auto* e = state_->filenames.live_at(f)) return *e->value;
  return {};
}

const Container* Host::container(const ContainerStorage* c) const {
  // Points at the live container itself, not at a copy, so later changes show through it.
  if (auto* e = state_->containers.live_at(c)) return e->value;
  return nullptr;
}

const Image* Host::bitmap_image(const HostBitmap* b) const {
  const detail::BitmapRecord* r = state_->bitmaps.find(b);
  return r && r->alive ? &r->image : nullptr;
}

Scene& Host::scene() { return *scene_; }

const TagRegistrationRecord* Registration::tag_record() const {
  // The record is kept as raw bytes, so kind and exact size are tested before they are viewed as
  // the structure. The result points into this Registration and lives no longer than it does.
  if (kind != PLUGIN_KIND_TAG || record.size() != sizeof(TagRegistrationRecord)) return nullptr;
  return reinterpret_cast<const TagRegistrationRecord*>(record.data());
}

}  // namespace host
