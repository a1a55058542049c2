// Value objects in the module's storage: strings, file names, containers.
#include <cstring>

#include "host/paths.h"
#include "state.h"

namespace host::detail {
namespace {

// --- strings -----------------------------------------------------------------

std::int32_t TOLVANE_CDECL string_length(const StringStorage* s) {
  if (tracing()) record<entry::string_length>(s);
  auto* e = state().strings.use(s, "string_length");
  return e ? std::int32_t(e->value->size()) : 0;
}

std::int32_t TOLVANE_CDECL string_insert(StringStorage* s, std::int32_t position,
                                         const StringStorage* other) {
  if (tracing())
    record<entry::string_insert>(static_cast<const StringStorage*>(s), position, other);
  State& st = state();
  auto* o = st.strings.use(other, "string_insert");
  auto* e = st.strings.modify(s, "string_insert");
  if (!e || !o) return 0;
  std::string text = *o->value;
  std::int32_t length = std::int32_t(e->value->size());
  if (position < 0 || position > length) {
    st.fault(FindingKind::contract, "string_insert at position " + std::to_string(position) +
                                        " of a string of length " + std::to_string(length));
    position = position < 0 ? 0 : length;
  }
  e->value->insert(std::size_t(position), text);
  return 1;
}

void TOLVANE_CDECL string_init(StringStorage* storage) {
  if (tracing()) record<entry::string_init>(static_cast<const void*>(storage));
  State& st = state();
  if (!storage) {
    st.fault(FindingKind::value_object, "string_init with null storage");
    return;
  }
  st.strings.construct(storage, Owner::module, "string_init");
}

void TOLVANE_CDECL string_set_text(StringStorage* s, const char* text, std::int32_t count,
                                   std::int32_t fourth) {
  if (tracing()) {
    record<entry::string_set_text>(static_cast<const StringStorage*>(s), text, count, fourth);
  }
  State& st = state();
  auto* e = st.strings.modify(s, "string_set_text");
  if (!e) return;
  if (!text) {
    st.fault(FindingKind::contract, "string_set_text with null text");
    e->value->clear();
    return;
  }
  if (count < -1) {
    st.fault(FindingKind::contract, "string_set_text with count " + std::to_string(count));
    count = -1;
  }
  *e->value = count == -1 ? std::string(text) : std::string(text, std::size_t(count));
}

void TOLVANE_CDECL string_free(StringStorage* s) {
  if (tracing()) record<entry::string_free>(static_cast<const StringStorage*>(s));
  state().strings.destroy(s, "string_free");
}

void TOLVANE_CDECL string_copy(const StringStorage* source, StringStorage* destination) {
  if (tracing()) record<entry::string_copy>(source, static_cast<const StringStorage*>(destination));
  State& st = state();
  auto* from = st.strings.use(source, "string_copy");
  auto* to = st.strings.modify(destination, "string_copy");
  if (from && to) *to->value = *from->value;
}

// --- file names ----------------------------------------------------------------

FilenameStorage* TOLVANE_CDECL filename_alloc(std::uint32_t size, std::int32_t line,
                                              const char* file) {
  if (tracing()) record<entry::filename_alloc>(size, line, file);
  State& st = state();
  if (size < sizeof(FilenameStorage)) {
    st.fault(FindingKind::memory,
             "filename_alloc of " + std::to_string(size) + " bytes, too small for a file name");
  }
  if (st.refused(Refusal::filename_alloc)) return nullptr;
  return reinterpret_cast<FilenameStorage*>(
      st.allocate(size, line, file, BlockOrigin::filename_alloc));
}

void TOLVANE_CDECL filename_delete(FilenameStorage* f) {
  if (tracing()) record<entry::filename_delete>(static_cast<const FilenameStorage*>(f));
  State& st = state();
  if (!f) {
    st.fault(FindingKind::memory, "filename_delete with null");
    return;
  }
  // Deleting a heap file name destroys what it still holds.
  Block* b = st.block_at(f);
  if (b && b->live && b->size >= sizeof(FilenameStorage)) st.filenames.retire(f);
  st.give_back(f, "filename_delete", BlockOrigin::filename_alloc);
}

void TOLVANE_CDECL filename_set_string(FilenameStorage* f, const StringStorage* path) {
  if (tracing()) record<entry::filename_set_string>(static_cast<const FilenameStorage*>(f), path);
  State& st = state();
  auto* p = st.strings.use(path, "filename_set_string");
  auto* e = st.filenames.modify(f, "filename_set_string");
  if (p && e) *e->value = *p->value;
}

FilenameStorage* TOLVANE_CDECL filename_directory(const FilenameStorage* f) {
  if (tracing()) record<entry::filename_directory>(f);
  State& st = state();
  auto* e = st.filenames.use(f, "filename_directory");
  if (!e) return nullptr;
  std::optional<std::string> directory = directory_of(*e->value);
  if (!directory) return nullptr;
  auto* result = reinterpret_cast<FilenameStorage*>(st.allocate(
      sizeof(FilenameStorage), 0, "(filename_directory)", BlockOrigin::filename_directory));
  *st.filenames.construct(result, Owner::module, "filename_directory").value = *directory;
  return result;
}

std::int32_t TOLVANE_CDECL filename_append(FilenameStorage* target,
                                           const FilenameStorage* addition) {
  if (tracing()) {
    record<entry::filename_append>(static_cast<const FilenameStorage*>(target), addition);
  }
  State& st = state();
  auto* a = st.filenames.use(addition, "filename_append");
  auto* t = st.filenames.modify(target, "filename_append");
  if (!a || !t) return 0;
  *t->value = join_path(*t->value, *a->value);
  return 1;
}

void TOLVANE_CDECL filename_init(FilenameStorage* storage) {
  if (tracing()) record<entry::filename_init>(static_cast<const void*>(storage));
  State& st = state();
  if (!storage) {
    st.fault(FindingKind::value_object, "filename_init with null storage");
    return;
  }
  st.filenames.construct(storage, Owner::module, "filename_init");
}

void TOLVANE_CDECL filename_free(FilenameStorage* f) {
  if (tracing()) record<entry::filename_free>(static_cast<const FilenameStorage*>(f));
  state().filenames.destroy(f, "filename_free");
}

void TOLVANE_CDECL filename_copy(const FilenameStorage* source, FilenameStorage* destination) {
  if (tracing()) {
    record<entry::filename_copy>(source, static_cast<const FilenameStorage*>(destination));
  }
  State& st = state();
  auto* from = st.filenames.use(source, "filename_copy");
  auto* to = st.filenames.modify(destination, "filename_copy");
  if (from && to) *to->value = *from->value;
}

// --- containers ------------------------------------------------------------------

// The entry a typed getter reads, or null after naming the fault: the module
// reads only ids it found present, of the kind it expects.
const ContainerValue* typed_entry(const ContainerStorage* c, std::int32_t id, const char* op,
                                  bool (*fits)(ValueKind)) {
  State& st = state();
  auto* e = st.containers.use(c, op);
  if (!e) return nullptr;
  const ContainerValue* v = e->value->find(id);
  if (!v) {
    st.fault(FindingKind::contract, std::string(op) + " of absent id " + std::to_string(id));
    return nullptr;
  }
  if (!fits(v->kind)) {
    st.fault(FindingKind::contract, std::string(op) + " of id " + std::to_string(id) +
                                        ", which holds " + std::string(value_kind_name(v->kind)));
    return nullptr;
  }
  return v;
}

bool is_integer(ValueKind k) { return k == ValueKind::integer || k == ValueKind::long_integer; }
bool is_real(ValueKind k) { return k == ValueKind::real; }
bool is_time(ValueKind k) { return k == ValueKind::time; }
bool is_vector(ValueKind k) { return k == ValueKind::vector; }

void TOLVANE_CDECL container_free(ContainerStorage* c) {
  if (tracing()) record<entry::container_free>(static_cast<const ContainerStorage*>(c));
  state().containers.destroy(c, "container_free");
}

std::int32_t TOLVANE_CDECL container_set_vector(ContainerStorage* c, std::int32_t id,
                                                const Vector* v) {
  if (tracing())
    record<entry::container_set_vector>(static_cast<const ContainerStorage*>(c), id, v);
  State& st = state();
  auto* e = st.containers.use(c, "container_set_vector");
  if (!e) return 0;
  if (!v) {
    st.fault(FindingKind::contract, "container_set_vector with a null vector");
    return 0;
  }
  e->value->set_vector(id, *v);
  return 1;
}

float TOLVANE_CDECL container_get_real(const ContainerStorage* c, std::int32_t id) {
  if (tracing()) record<entry::container_get_real>(c, id);
  const ContainerValue* v = typed_entry(c, id, "container_get_real", is_real);
  return v ? v->real : 0.0f;
}

std::int32_t TOLVANE_CDECL container_get_int(const ContainerStorage* c, std::int32_t id) {
  if (tracing()) record<entry::container_get_int>(c, id);
  const ContainerValue* v = typed_entry(c, id, "container_get_int", is_integer);
  return v ? v->integer : 0;
}

std::int32_t TOLVANE_CDECL container_get_long(const ContainerStorage* c, std::int32_t id) {
  if (tracing()) record<entry::container_get_long>(c, id);
  const ContainerValue* v = typed_entry(c, id, "container_get_long", is_integer);
  return v ? v->integer : 0;
}

const FrameTime* TOLVANE_CDECL container_get_time(FrameTime* result, const ContainerStorage* c,
                                                  std::int32_t id) {
  if (tracing()) record<entry::container_get_time>(result, c, id);
  const ContainerValue* v = typed_entry(c, id, "container_get_time", is_time);
  if (!result) {
    state().fault(FindingKind::contract, "container_get_time without result storage");
    return nullptr;
  }
  *result = v ? v->time : FrameTime{};
  return result;
}

const Vector* TOLVANE_CDECL container_get_vector(Vector* result, const ContainerStorage* c,
                                                 std::int32_t id) {
  if (tracing()) record<entry::container_get_vector>(result, c, id);
  const ContainerValue* v = typed_entry(c, id, "container_get_vector", is_vector);
  if (!result) {
    state().fault(FindingKind::contract, "container_get_vector without result storage");
    return nullptr;
  }
  *result = v ? v->vector : Vector{0.0f, 0.0f, 0.0f};
  return result;
}

std::int32_t TOLVANE_CDECL container_find(const ContainerStorage* c, std::int32_t id) {
  if (tracing()) record<entry::container_find>(c, id);
  auto* e = state().containers.use(c, "container_find");
  return e ? e->value->index_of(id) : -1;
}

HostObject* TOLVANE_CDECL container_get_link(const ContainerStorage* c, std::int32_t id,
                                             HostDocument* document, std::int32_t kind) {
  if (tracing()) record<entry::container_get_link>(c, id, document, kind);
  State& st = state();
  auto* e = st.containers.use(c, "container_get_link");
  DocumentRecord* doc = st.document(document, "container_get_link");
  if (!e || !doc) return nullptr;
  const ContainerValue* v = e->value->find(id);
  if (!v) return nullptr;
  if (v->kind != ValueKind::link) {
    st.fault(FindingKind::contract, "container_get_link of id " + std::to_string(id) +
                                        ", which holds " + std::string(value_kind_name(v->kind)));
    return nullptr;
  }
  NodeRecord* n = st.nodes.find(v->link);
  // A link resolves only to a live object of the given document.
  if (!n || n->kind != NodeKind::object || State::document_of(n) != doc) return nullptr;
  return v->link;
}

std::int32_t TOLVANE_CDECL container_init(ContainerStorage* storage, std::int32_t id) {
  if (tracing()) record<entry::container_init>(static_cast<const void*>(storage), id);
  State& st = state();
  if (!storage) {
    st.fault(FindingKind::value_object, "container_init with null storage");
    return 0;
  }
  st.containers.construct(storage, Owner::module, "container_init").value->set_id(id);
  return 1;
}

}  // namespace

void install_value_services(State& s) {
  install<entry::string_length>(s, "string_length", &string_length);
  install<entry::string_insert>(s, "string_insert", &string_insert);
  install<entry::string_init>(s, "string_init", &string_init);
  install<entry::string_set_text>(s, "string_set_text", &string_set_text);
  install<entry::string_free>(s, "string_free", &string_free);
  install<entry::string_copy>(s, "string_copy", &string_copy);

  install<entry::filename_alloc>(s, "filename_alloc", &filename_alloc);
  install<entry::filename_delete>(s, "filename_delete", &filename_delete);
  install<entry::filename_set_string>(s, "filename_set_string", &filename_set_string);
  install<entry::filename_directory>(s, "filename_directory", &filename_directory);
  install<entry::filename_append>(s, "filename_append", &filename_append);
  install<entry::filename_init>(s, "filename_init", &filename_init);
  install<entry::filename_free>(s, "filename_free", &filename_free);
  install<entry::filename_copy>(s, "filename_copy", &filename_copy);

  install<entry::container_free>(s, "container_free", &container_free);
  install<entry::container_set_vector>(s, "container_set_vector", &container_set_vector);
  install<entry::container_get_real>(s, "container_get_real", &container_get_real);
  install<entry::container_get_int>(s, "container_get_int", &container_get_int);
  install<entry::container_get_long>(s, "container_get_long", &container_get_long);
  install<entry::container_get_time>(s, "container_get_time", &container_get_time);
  install<entry::container_get_vector>(s, "container_get_vector", &container_get_vector);
  install<entry::container_find>(s, "container_find", &container_find);
  install<entry::container_get_link>(s, "container_get_link", &container_get_link);
  install<entry::container_init>(s, "container_init", &container_init);
}

}  // namespace host::detail
