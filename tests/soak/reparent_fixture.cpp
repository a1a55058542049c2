// A small re-parenting tag module for the soak tests: each evaluation moves
// the tag's object under its target, keeping the world matrix, unless the
// target lies in the object's own subtree; the capture button stores the
// world position of the object of the latest evaluation. It registers the
// module's own description from the resources beside it. Built once sound
// and once per fault; each build commits the fault that FIXTURE_FAULT names.
#include <cstdint>

#include "description/Ttolvane.h"
#include "fixture_entry.h"

#define FAULT_NONE 0
#define FAULT_DRIFT 1         // the moved object's world matrix is given back shifted
#define FAULT_WRONG_PARENT 2  // the object goes under the target's parent
#define FAULT_TOUCH_TARGET 3  // the target's world matrix is written as well
#define FAULT_BAD_POSE 4      // with the switch at 1, a pose of doubled axes is written
#define FAULT_KEEP_OBJECT 5   // an instance keeps the first object it saw for the capture
// The drift in a tag type of another plug-in id, which the bench's tag
// profile does not know: its invariants do not watch it.
#define FAULT_DRIFT_OTHER_ID 6

#ifndef FIXTURE_FAULT
#error "FIXTURE_FAULT must name the fault of this build"
#endif

using namespace fixture;

namespace {

constexpr std::int32_t tag_id = FIXTURE_FAULT == FAULT_DRIFT_OTHER_ID ? Ttolvane + 1 : Ttolvane;
constexpr std::int32_t param_target = PARAM_TARGET;
constexpr std::int32_t param_switch = PARAM_POSE_SWITCH;
constexpr std::int32_t param_position = PARAM_POSE_POSITION;

int loads = 0;
StringStorage name;

Matrix world_of(HostObject* object) {
  Matrix storage;
  return *host<entry::object_get_world_matrix>()(&storage, object);
}

bool in_subtree(HostNode* node, HostObject* object) {
  for (; node; node = host<entry::list_get_up>()(node)) {
    if (node == object) return true;
  }
  return false;
}

std::int32_t TOLVANE_MEMBER_CALL tag_evaluate(TagInstance* self, HostNode* tag,
                                              HostDocument* document, HostObject* object, Word,
                                              Word, Word) {
  Instance* i = reinterpret_cast<Instance*>(self);
  if (FIXTURE_FAULT != FAULT_KEEP_OBJECT || !i->object) i->object = object;
  ContainerStorage* data = host<entry::node_get_data>()(tag);
  HostObject* target = host<entry::container_get_link>()(data, param_target, document, 0);
  if (!target) return 0;
  if (FIXTURE_FAULT == FAULT_BAD_POSE && host<entry::container_find>()(data, param_switch) != -1 &&
      host<entry::container_get_int>()(data, param_switch) == 1) {
    Matrix pose = world_of(object);
    pose.v1 = {2, 0, 0};
    pose.v2 = {0, 2, 0};
    pose.v3 = {0, 0, 2};
    host<entry::object_set_world_matrix>()(object, &pose, 1);
  }
  if (host<entry::list_get_up>()(object) == target || in_subtree(target, object)) return 0;
  HostNode* parent = target;
  if (FIXTURE_FAULT == FAULT_WRONG_PARENT) {
    parent = host<entry::list_get_up>()(target);
    if (!parent || in_subtree(parent, object) || parent == host<entry::list_get_up>()(object)) {
      return 0;
    }
  }
  Matrix world = world_of(object);
  host<entry::list_remove>()(object);
  host<entry::list_insert_under>()(object, parent);
  if (FIXTURE_FAULT == FAULT_DRIFT || FIXTURE_FAULT == FAULT_DRIFT_OTHER_ID) world.off.x += 1.0f;
  host<entry::object_set_world_matrix>()(object, &world, 1);
  if (FIXTURE_FAULT == FAULT_TOUCH_TARGET) {
    Matrix moved = world_of(target);
    moved.off.y += 1.0f;
    host<entry::object_set_world_matrix>()(target, &moved, 1);
  }
  return 0;
}

// Every command counts as the capture: the description has one button.
std::int32_t TOLVANE_MEMBER_CALL tag_message(TagInstance* self, HostNode* tag, std::int32_t type,
                                             void*) {
  Instance* i = reinterpret_cast<Instance*>(self);
  if (type != MESSAGE_DESCRIPTION_COMMAND || !i->object) return 1;
  const Matrix world = world_of(i->object);
  host<entry::container_set_vector>()(host<entry::node_get_data>()(tag), param_position,
                                      &world.off);
  return 1;
}

bool register_description() {
  constexpr std::int32_t offset = description_library_entry::register_description::offset;
  const LibraryTable* table = description_library(offset);
  if (!table) return false;
  const auto enter = reinterpret_cast<description_library_entry::register_description::type>(
      library_entry(table, offset));
  Text description("Ttolvane");
  return enter && enter(tag_id, &description.s, resources) != 0;
}

std::int32_t start() {
  if (!resources || !register_description()) return 0;
  host<entry::string_init>()(&name);
  host<entry::string_set_text>()(&name, "Tolvane", -1, 0);
  TagRegistrationRecord record{};
  record.info = 9;
  record.destroy = tag_destroy;
  record.alloc = tag_alloc;
  record.operation_5 = tag_message;
  record.operation_15 = tag_evaluate;
  const std::int32_t result = host<entry::host_register_plugin>()(
      INTERFACE_VERSION, PLUGIN_KIND_TAG, tag_id, &name, &record, TAG_REGISTRATION_RECORD_SIZE);
  host<entry::string_free>()(&name);
  return result != 0 ? 1 : 0;
}

}  // namespace

extern "C" TOLVANE_EXPORT std::int32_t TOLVANE_CDECL c4d_main(std::int32_t action, void* p1, void*,
                                                              void* p3) {
  switch (action) {
    case ACTION_LOAD: {
      if (++loads > 1) return RESULT_OK;
      services = static_cast<const HostServices*>(p1);
      if (!p3) return RESULT_REFUSED;
      keep_module_path(static_cast<const char*>(p3));
      return RESULT_OK;
    }
    case ACTION_START:
      return start();
    case ACTION_END:
      if (--loads == 0) release_resources();
      return RESULT_OK;
    case ACTION_MESSAGE:
      if (reinterpret_cast<std::intptr_t>(p1) == MODULE_MESSAGE_LOAD_RESOURCES) load_resources();
      return RESULT_OK;
  }
  return RESULT_FAILED;
}
