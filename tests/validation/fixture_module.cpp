// A small tag module for the validate tests: it registers a tag type under
// Tolvane's plug-in id whose instances remember the object of their latest
// evaluation and, when the capture button is pressed, store that object's
// world position. Built once sound and once per fault, each build commits
// the one fault that FIXTURE_FAULT names.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "abi/host_services.h"
#include "abi/module_entry.h"
#include "abi/registration.h"

#define FAULT_NONE 0
#define FAULT_LEAK_STRING 1   // the tag's name string is never destroyed
#define FAULT_MISSING_SLOT 2  // a press calls a general slot the host lacks
#define FAULT_KEEP_OBJECT 3   // an instance keeps the first object it saw
#define FAULT_NO_TAG 4        // start registers nothing
// Modules that end the process or never return.
#define FAULT_CRASH_START 5     // start writes through a null address
#define FAULT_CRASH_PRESS 6     // a press writes through a null address
#define FAULT_LOOP_EVALUATE 7   // an evaluation never returns
#define FAULT_EXIT_START 8      // start ends the process with status 0
#define FAULT_THROW_ENTRY 9     // start lets a C++ exception out of the entry

#ifndef FIXTURE_FAULT
#error "FIXTURE_FAULT must name the fault of this build"
#endif

namespace {

constexpr std::int32_t tag_id = 1016883;
constexpr std::int32_t pose_position = 1002;
constexpr int unimplemented_general_slot = 77;

const HostServices* services = nullptr;
int loads = 0;

volatile int spin = 0;

// A store the compiler cannot drop.
void write_through_null() {
  volatile std::int32_t* volatile nowhere = nullptr;
  *nowhere = 1;
}

struct Instance {
  HostObject* object;
};

StringStorage name;

TagInstance* TOLVANE_CDECL tag_alloc() {
  void* block = entry_of<entry::host_alloc>(services)(sizeof(Instance), __LINE__, "fixture");
  if (!block) return nullptr;
  static_cast<Instance*>(block)->object = nullptr;
  return static_cast<TagInstance*>(block);
}

void TOLVANE_CDECL tag_destroy(TagInstance* instance) {
  if (instance) entry_of<entry::host_free>(services)(instance);
}

std::int32_t TOLVANE_MEMBER_CALL tag_evaluate(TagInstance* self, HostNode*, HostDocument*,
                                              HostObject* object, Word, Word, Word) {
  Instance* i = reinterpret_cast<Instance*>(self);
  if (FIXTURE_FAULT != FAULT_KEEP_OBJECT || !i->object) i->object = object;
  if (FIXTURE_FAULT == FAULT_LOOP_EVALUATE) {
    for (;;) spin = spin + 1;
  }
  return 0;
}

// Every command counts as the capture: the fixture has no description to
// tell the buttons apart.
std::int32_t TOLVANE_MEMBER_CALL tag_message(TagInstance* self, HostNode* tag, std::int32_t type,
                                             void*) {
  if (type != MESSAGE_DESCRIPTION_COMMAND) return 1;
  if (FIXTURE_FAULT == FAULT_CRASH_PRESS) write_through_null();
  if (FIXTURE_FAULT == FAULT_MISSING_SLOT) {
    reinterpret_cast<void(TOLVANE_CDECL*)()>(services->general[unimplemented_general_slot])();
  }
  Instance* i = reinterpret_cast<Instance*>(self);
  if (!i->object) return 1;
  Matrix world;
  const Matrix* m = entry_of<entry::object_get_world_matrix>(services)(&world, i->object);
  entry_of<entry::container_set_vector>(services)(entry_of<entry::node_get_data>(services)(tag),
                                                  pose_position, &m->off);
  return 1;
}

std::int32_t start() {
  if (FIXTURE_FAULT == FAULT_NO_TAG) return 1;
  entry_of<entry::string_init>(services)(&name);
  if (FIXTURE_FAULT == FAULT_CRASH_START) write_through_null();
  if (FIXTURE_FAULT == FAULT_EXIT_START) std::_Exit(0);
  if (FIXTURE_FAULT == FAULT_THROW_ENTRY) throw std::runtime_error("fixture's own failure");
  entry_of<entry::string_set_text>(services)(&name, "Tolvane", -1, 0);
  TagRegistrationRecord record{};
  record.info = 9;
  record.destroy = tag_destroy;
  record.alloc = tag_alloc;
  record.operation_5 = tag_message;
  record.operation_15 = tag_evaluate;
  const std::int32_t result = entry_of<entry::host_register_plugin>(services)(
      INTERFACE_VERSION, PLUGIN_KIND_TAG, tag_id, &name, &record, TAG_REGISTRATION_RECORD_SIZE);
  if (FIXTURE_FAULT != FAULT_LEAK_STRING) entry_of<entry::string_free>(services)(&name);
  return result != 0 ? 1 : 0;
}

}  // namespace

extern "C" TOLVANE_EXPORT std::int32_t TOLVANE_CDECL c4d_main(std::int32_t action, void* p1, void*,
                                                              void* p3) {
  switch (action) {
    case ACTION_LOAD:
      if (++loads == 1) services = static_cast<const HostServices*>(p1);
      return p3 ? RESULT_OK : RESULT_REFUSED;
    case ACTION_START:
      return start();
    case ACTION_END:
      --loads;
      return RESULT_OK;
    case ACTION_MESSAGE:
      return RESULT_OK;
  }
  return RESULT_FAILED;
}
