// Value objects in the module's storage: strings, file names, containers.
#include <cstdint>
#include <cstring>
#include <iterator>

#include "host/paths.h"
#include "state.h"

namespace host::detail {
namespace {

// --- strings -----------------------------------------------------------------

std::int32_t TOLVANE_CDECL string_length(const StringStorage* s) {
  // A string that cannot be used counts as length 0.
  auto* e = state().strings.use(s, entry::string_length::name);
  return e ? std::int32_t(e->value->size()) : 0;
}

// Inserts other into s at a byte position. It returns 1 even when the position had to be clamped,
// and 0 only when one of the strings cannot be used.
std::int32_t TOLVANE_CDECL string_insert(StringStorage* s, std::int32_t position,
                                         const StringStorage* other) {
  State& st = state();
  auto* o = st.strings.use(other, entry::string_insert::name);
  auto* e = st.strings.modify(s, entry::string_insert::name);
  if (!e || !o) return 0;
  // Copied first, so that the inserted text stays fixed when other and s are the same string.
  std::string text = *o->value;
  std::int32_t length = std::int32_t(e->value->size());
  if (position < 0 || position > length) {
    st.fault(FindingKind::contract, named<entry::string_insert>(" at position ") +
                                        std::to_string(position) + " of a string of length " +
                                        std::to_string(length));
    // For a string of length 5, position -3 becomes 0 and 9 becomes 5; 5 itself is valid and
    // appends.
    position = position < 0 ? 0 : length;
  }
  e->value->insert(std::size_t(position), text);
  return 1;
}

void TOLVANE_CDECL string_init(StringStorage* storage) {
  State& st = state();
  if (!storage) {
    st.fault(FindingKind::value_object, named<entry::string_init>(" with null storage"));
    return;
  }
  // Pairs with string_free: construct begins a string in the module's storage, destroy ends it.
  st.strings.construct(storage, Owner::module, entry::string_init::name);
}

void TOLVANE_CDECL string_set_text(StringStorage* s, const char* text, std::int32_t count,
                                   std::int32_t fourth) {
  State& st = state();
  st.fixed_argument(entry::string_set_text::name, "count", count, -1);
  st.fixed_argument(entry::string_set_text::name, "fourth argument", fourth, 0);
  auto* e = st.strings.modify(s, entry::string_set_text::name);
  if (!e) return;
  // Null text leaves the string empty rather than with its old content.
  if (!text) {
    st.fault(FindingKind::contract, named<entry::string_set_text>(" with null text"));
    e->value->clear();
    return;
  }
  // A negative count means up to the terminator, so -2 acts like -1. A count of 3 takes "abc" from
  // "abcdef". A count from 0 up copies exactly that many bytes, past a terminator too, so text
  // must have that many to read.
  if (count < -1) count = -1;
  *e->value = count == -1 ? std::string(text) : std::string(text, std::size_t(count));
}

void TOLVANE_CDECL string_free(StringStorage* s) {
  state().strings.destroy(s, entry::string_free::name);
}

// The destination must already be a string: it is looked up, not constructed, and stays unchanged
// when either side fails.
void TOLVANE_CDECL string_copy(const StringStorage* source, StringStorage* destination) {
  State& st = state();
  auto* from = st.strings.use(source, entry::string_copy::name);
  auto* to = st.strings.modify(destination, entry::string_copy::name);
  if (from && to) *to->value = *from->value;
}

// --- file names ----------------------------------------------------------------

FilenameStorage* TOLVANE_CDECL filename_alloc(std::uint32_t size, std::int32_t line,
                                              const char* file) {
  State& st = state();
  // Asked first, so that a call with a bad size counts toward a refusal as well.
  const bool refuse = st.refuses_call(Refusal::filename_alloc);
  // A size that is too small is reported, yet the block is still requested at that size unless the
  // call is refused.
  if (size < sizeof(FilenameStorage)) {
    st.fault(FindingKind::memory, named<entry::filename_alloc>(" of ") + std::to_string(size) +
                                      " bytes, too small for a file name");
  }
  if (refuse) return nullptr;
  // The block is raw memory: it holds no file name until filename_init constructs one in it.
  return reinterpret_cast<FilenameStorage*>(
      st.allocate(size, line, file, BlockOrigin::filename_alloc));
}

void TOLVANE_CDECL filename_delete(FilenameStorage* f) {
  State& st = state();
  if (!f) {
    st.fault(FindingKind::memory, named<entry::filename_delete>(" with null"));
    return;
  }
  // A file name the module built in a block of its own is destroyed before
  // the block goes; a filename_directory result is given back whole.
  Block* b = st.block_at(f);
  if (b && b->live && b->size >= sizeof(FilenameStorage) && st.filenames.live_at(f)) {
    if (b->origin == BlockOrigin::filename_alloc) {
      st.fault(FindingKind::value_object,
               named<entry::filename_delete>(" of a file name not destroyed first with ") +
                   entry::filename_free::name);
    }
    // Retired for both origins before the block is given back, so that no live file name stays on
    // record at an address whose block is gone.
    st.filenames.retire(f);
  }
  // A pointer that matches no block gets here too; judging it is left to give_back, which is told
  // the origin expected of this service.
  st.give_back(f, entry::filename_delete::name, BlockOrigin::filename_alloc);
}

void TOLVANE_CDECL filename_set_string(FilenameStorage* f, const StringStorage* path) {
  State& st = state();
  auto* p = st.strings.use(path, entry::filename_set_string::name);
  auto* e = st.filenames.modify(f, entry::filename_set_string::name);
  if (p && e) *e->value = *p->value;
}

// Returns null for a name that cannot be used, for a refusal, and when directory_of finds no
// directory. Otherwise the module owns a new block with a file name already constructed in it, to
// be returned with filename_delete alone, without filename_free.
FilenameStorage* TOLVANE_CDECL filename_directory(const FilenameStorage* f) {
  State& st = state();
  const bool refuse = st.refuses_call(Refusal::filename_directory);
  auto* e = st.filenames.use(f, entry::filename_directory::name);
  if (!e || refuse) return nullptr;
  std::optional<std::string> directory = directory_of(*e->value);
  if (!directory) return nullptr;
  // The block's source tag names the service that made it.
  static const std::string source = "(" + std::string(entry::filename_directory::name) + ")";
  // The static source keeps its text valid after this call returns, in case the block's record
  // goes on pointing to it.
  auto* result = reinterpret_cast<FilenameStorage*>(
      st.allocate(sizeof(FilenameStorage), 0, source.c_str(), BlockOrigin::filename_directory));
  *st.filenames.construct(result, Owner::module, entry::filename_directory::name)->value =
      *directory;
  return result;
}

// The target is both the left part of the join and its destination; it is unchanged when the
// result is 0.
std::int32_t TOLVANE_CDECL filename_append(FilenameStorage* target,
                                           const FilenameStorage* addition) {
  State& st = state();
  auto* a = st.filenames.use(addition, entry::filename_append::name);
  auto* t = st.filenames.modify(target, entry::filename_append::name);
  if (!a || !t) return 0;
  *t->value = join_path(*t->value, *a->value);
  return 1;
}

void TOLVANE_CDECL filename_init(FilenameStorage* storage) {
  State& st = state();
  if (!storage) {
    st.fault(FindingKind::value_object, named<entry::filename_init>(" with null storage"));
    return;
  }
  st.filenames.construct(storage, Owner::module, entry::filename_init::name);
}

// Ends the file name but leaves its block allocated, so a name built in a filename_alloc block
// still needs filename_delete afterwards. A filename_directory result is reported here, yet passed
// on to destroy all the same.
void TOLVANE_CDECL filename_free(FilenameStorage* f) {
  State& st = state();
  const Block* b = f ? st.block_at(f) : nullptr;
  if (b && b->live && b->origin == BlockOrigin::filename_directory && st.filenames.live_at(f)) {
    st.fault(FindingKind::value_object, named<entry::filename_free>(" of a ") +
                                            entry::filename_directory::name + " result, which " +
                                            entry::filename_delete::name + " alone gives back");
  }
  st.filenames.destroy(f, entry::filename_free::name);
}

void TOLVANE_CDECL filename_copy(const FilenameStorage* source, FilenameStorage* destination) {
  State& st = state();
  auto* from = st.filenames.use(source, entry::filename_copy::name);
  auto* to = st.filenames.modify(destination, entry::filename_copy::name);
  if (from && to) *to->value = *from->value;
}

// --- containers ------------------------------------------------------------------

// The fault of a typed getter's read of `id` in `c`: absent, or of another
// kind.
[[gnu::noinline]] void typed_fault(const Container& c, std::int32_t id, const char* op) {
  State& st = state();
  // The id is looked up a second time to tell the two faults apart; only a failed read pays for
  // it.
  const ContainerValue* v = c.find(id);
  if (!v) {
    st.fault(FindingKind::contract, std::string(op) + " of absent id " + std::to_string(id));
    return;
  }
  st.fault(FindingKind::contract, std::string(op) + " of id " + std::to_string(id) +
                                      ", which holds " + std::string(value_kind_name(v->kind)));
}

// The entry a typed getter reads, or null after naming the fault: the module
// reads only ids it found present, of the kind it expects.
inline const ContainerValue* typed_entry(State& st, const ContainerStorage* c, std::int32_t id,
                                         const char* op, bool (*fits)(ValueKind)) {
  auto* e = st.containers.use(c, op);
  // A container that cannot be used ends the read here, because typed_fault needs one to search.
  if (!e) return nullptr;
  // An absent id is a fault here, unlike in container_find, which answers -1, and
  // container_get_link, which answers null.
  const ContainerValue* v = e->value->find(id);
  if (v && fits(v->kind)) [[likely]]
    return v;
  typed_fault(*e->value, id, op);
  return nullptr;
}

// The fault of a call of entry E with null storage for the value it
// constructs; the call's result.
template <typename E>
[[gnu::noinline]] std::int32_t no_storage(State& st) {
  st.fault(FindingKind::value_object, named<E>(" with null storage"));
  return 0;
}

// The fault of a read of entry E without result storage; the call's result.
template <typename E, typename T>
[[gnu::noinline]] const T* no_result_storage(State& st) {
  st.fault(FindingKind::contract, named<E>(" without result storage"));
  return nullptr;
}

// Both integer kinds pass, so container_get_int and container_get_long accept the same ids and
// read the same field.
bool is_integer(ValueKind k) { return k == ValueKind::integer || k == ValueKind::long_integer; }
bool is_real(ValueKind k) { return k == ValueKind::real; }
bool is_time(ValueKind k) { return k == ValueKind::time; }
bool is_vector(ValueKind k) { return k == ValueKind::vector; }

TOLVANE_HOT_SERVICE void TOLVANE_CDECL container_free(ContainerStorage* c) {
  state().containers.destroy(c, entry::container_free::name);
}

// Returns 1 on success and 0 otherwise. The id is noted for the container's holder only after the
// vector is stored, so a failed call leaves no note.
std::int32_t TOLVANE_CDECL container_set_vector(ContainerStorage* c, std::int32_t id,
                                                const Vector* v) {
  State& st = state();
  auto* e = st.containers.use(c, entry::container_set_vector::name);
  if (!e) return 0;
  if (!v) {
    st.fault(FindingKind::contract, named<entry::container_set_vector>(" with a null vector"));
    return 0;
  }
  e->value->set_vector(id, *v);
  st.record_parameter(e->holder, id);
  return 1;
}

// A failed read yields 0.0f after its fault, which the module cannot tell from a stored zero.
TOLVANE_HOT_SERVICE float TOLVANE_CDECL container_get_real(const ContainerStorage* c,
                                                           std::int32_t id) {
  const ContainerValue* v = typed_entry(state(), c, id, entry::container_get_real::name, is_real);
  return v ? v->real : 0.0f;
}

TOLVANE_HOT_SERVICE std::int32_t TOLVANE_CDECL container_get_int(const ContainerStorage* c,
                                                                 std::int32_t id) {
  const ContainerValue* v = typed_entry(state(), c, id, entry::container_get_int::name, is_integer);
  return v ? v->integer : 0;
}

TOLVANE_HOT_SERVICE std::int32_t TOLVANE_CDECL container_get_long(const ContainerStorage* c,
                                                                  std::int32_t id) {
  const ContainerValue* v =
      typed_entry(state(), c, id, entry::container_get_long::name, is_integer);
  return v ? v->integer : 0;
}

// The entry is read before result is tested, so a call with a wrong id and no storage reports both
// faults. When only the read fails, a default FrameTime is handed on as the result.
TOLVANE_HOT_SERVICE const FrameTime* TOLVANE_CDECL container_get_time(FrameTime* result,
                                                                      const ContainerStorage* c,
                                                                      std::int32_t id) {
  State& st = state();
  const ContainerValue* v = typed_entry(st, c, id, entry::container_get_time::name, is_time);
  if (!result) [[unlikely]]
    return no_result_storage<entry::container_get_time, FrameTime>(st);
  return st.host_result(st.time_results, result, v ? v->time : FrameTime{});
}

// Works like container_get_time, with a zero vector when the read fails.
TOLVANE_HOT_SERVICE const Vector* TOLVANE_CDECL container_get_vector(Vector* result,
                                                                     const ContainerStorage* c,
                                                                     std::int32_t id) {
  State& st = state();
  const ContainerValue* v = typed_entry(st, c, id, entry::container_get_vector::name, is_vector);
  if (!result) [[unlikely]]
    return no_result_storage<entry::container_get_vector, Vector>(st);
  return st.host_result(st.vector_results, result, v ? v->vector : Vector{0.0f, 0.0f, 0.0f});
}

// A present id's answer when the host answers with odd positions: anything
// but -1, in turn.
[[gnu::noinline]] std::int32_t odd_position(State& st) {
  constexpr std::int32_t answers[] = {-2, INT32_MIN, INT32_MAX, 1000003, -1000};
  // find_answers lives in State, so the answers rotate over all containers and ids together. At 7
  // the index is 7 % 5 = 2 and the answer INT32_MAX; the counter then moves to 8. An answer added
  // to the list must not be -1, which means absent.
  return answers[st.find_answers++ % std::size(answers)];
}

// Returns the entry's index, or -1 for an absent id or a container that cannot be used. Absence
// stays -1 with odd positions switched on; only the position of a present id is replaced, so a
// module may compare the result with -1 but not rely on its sign or size.
TOLVANE_HOT_SERVICE std::int32_t TOLVANE_CDECL container_find(const ContainerStorage* c,
                                                              std::int32_t id) {
  State& st = state();
  auto* e = st.containers.use(c, entry::container_find::name);
  const std::int32_t position = e ? e->value->index_of(id) : -1;
  if (position == -1 || !st.odd.find_positions) [[likely]]
    return position;
  return odd_position(st);
}

// The fault of a link read of an id that holds another kind.
[[gnu::noinline]] void not_a_link(State& st, std::int32_t id, ValueKind kind) {
  st.fault(FindingKind::contract, named<entry::container_get_link>(" of id ") + std::to_string(id) +
                                      ", which holds " + std::string(value_kind_name(kind)));
}

// Returns the stored handle only when its node is found and belongs to the given document. An
// absent id or a link that does not resolve gives null without a fault, while an id of another
// kind is reported.
TOLVANE_HOT_SERVICE HostObject* TOLVANE_CDECL container_get_link(const ContainerStorage* c,
                                                                 std::int32_t id,
                                                                 HostDocument* document,
                                                                 std::int32_t kind) {
  State& st = state();
  st.fixed_argument(entry::container_get_link::name, "kind", kind, 0);
  auto* e = st.containers.use(c, entry::container_get_link::name);
  DocumentRecord* doc = st.document(document, entry::container_get_link::name);
  // Every call counts toward a refusal, whatever its arguments.
  if (st.refuses_call(Refusal::container_get_link) || !e || !doc) return nullptr;
  const ContainerValue* v = e->value->find(id);
  if (!v) return nullptr;
  if (v->kind != ValueKind::link) [[unlikely]] {
    not_a_link(st, id, v->kind);
    return nullptr;
  }
  // The stored handle is looked up rather than dereferenced, since its node may be gone by now.
  NodeRecord* n = st.nodes.find(v->link);
  // A link resolves to a live node of the given document, whatever its
  // kind: with kind 0 the host does not filter, so where the scene links a
  // tag the module receives the tag.
  if (!n || State::known_document_of(n) != doc) return nullptr;
  return v->link;
}

// Returns 1 once a container stands in the storage, and 0 for null storage or when construct
// yields nothing. container_free is the counterpart that ends it.
TOLVANE_HOT_SERVICE std::int32_t TOLVANE_CDECL container_init(ContainerStorage* storage,
                                                              std::int32_t id) {
  State& st = state();
  if (!storage) [[unlikely]]
    return no_storage<entry::container_init>(st);
  st.fixed_argument(entry::container_init::name, "id", id, -1);
  auto* e = st.containers.construct(storage, Owner::module, entry::container_init::name);
  if (!e) return 0;
  // The id passed is stored even when it is not the expected -1.
  e->value->set_id(id);
  return 1;
}

}  // namespace

// Nothing registers itself: a new service function needs its own line here, paired with the entry
// it answers.
void install_value_services(State& s) {
  install<entry::string_length, &string_length>(s);
  install<entry::string_insert, &string_insert>(s);
  install<entry::string_init, &string_init>(s);
  install<entry::string_set_text, &string_set_text>(s);
  install<entry::string_free, &string_free>(s);
  install<entry::string_copy, &string_copy>(s);

  install<entry::filename_alloc, &filename_alloc>(s);
  install<entry::filename_delete, &filename_delete>(s);
  install<entry::filename_set_string, &filename_set_string>(s);
  install<entry::filename_directory, &filename_directory>(s);
  install<entry::filename_append, &filename_append>(s);
  install<entry::filename_init, &filename_init>(s);
  install<entry::filename_free, &filename_free>(s);
  install<entry::filename_copy, &filename_copy>(s);

  install<entry::container_free, &container_free>(s);
  install<entry::container_set_vector, &container_set_vector>(s);
  install<entry::container_get_real, &container_get_real>(s);
  install<entry::container_get_int, &container_get_int>(s);
  install<entry::container_get_long, &container_get_long>(s);
  install<entry::container_get_time, &container_get_time>(s);
  install<entry::container_get_vector, &container_get_vector>(s);
  install<entry::container_find, &container_find>(s);
  install<entry::container_get_link, &container_get_link>(s);
  install<entry::container_init, &container_init>(s);
}

}  // namespace host::detail
