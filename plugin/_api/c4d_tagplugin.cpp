/*
 * Builds what the host needs to run a tag type and registers it: an icon from disk, an optional
 * description, and a record of entries. Each operation entry turns the host's instance pointer
 * back into a TagData and makes a virtual call, so the same entries serve any tag type and only
 * the allocator differs in code. register_tag_plugin runs the steps in order and stops at the
 * first that fails.
 */
#include "c4d_tagplugin.h"

#include "c4d_file.h"
#include "c4d_fpu.h"
#include "c4d_general.h"
#include "c4d_resource.h"
#include "c4d_string.h"
#include "c4d_tagdata.h"

namespace {

// The operation entry of TagData operation `Op`: called by the host as a
// member operation of the instance, it calls the operation on that same
// instance with the same arguments, in the module's floating-point
// environment, and returns its result.
template <auto Op>
struct OperationEntry;

// The specialisation takes the result and argument types from the member pointer, so an entry's
// signature follows the declaration in TagData without being written twice.
template <typename R, typename... A, R (TagData::*Op)(A...)>
struct OperationEntry<Op> {
  static R TOLVANE_MEMBER_CALL call(TagInstance* self, A... arguments) {
    // A call through a pointer to a virtual member is dispatched on the instance's own type, so an
    // override in a tag class is reached although `Op` names TagData.
    return in_module_environment([&] { return (as_tag_data(self)->*Op)(arguments...); });
  }
};

// Loads `icon` from the "res" directory beside the module file.
bool load_icon(HostBitmap* bitmap, const HostString& icon) {
  const HostFilename directory = plugin_directory();
  const HostString res_text("res");
  const HostFilename res(res_text);
  const HostFilename icon_name(icon);
  const HostFilename res_directory = join_filenames(directory, res);
  const HostFilename path = join_filenames(res_directory, icon_name);
  // Only an answer of exactly 1 counts as loaded.
  return host_entry<entry::bitmap_load>()(bitmap, path.storage(), -1, 0) == 1;
}

}  // namespace

void TOLVANE_CDECL tag_destroy(TagInstance* instance) {
  // The cast back to TagData is what lets delete find the virtual destructor and, through it, the
  // operator delete of TagNodeBase.
  if (instance) delete as_tag_data(instance);
}

void fill_tag_record(TagRegistrationRecord& record, std::int32_t info, std::int32_t level,
                     HostBitmap* icon, TagAllocator allocator) {
  // Must come first: the reserved fields are not assigned below and would otherwise keep whatever
  // the caller's record held.
  fill_memory(&record, sizeof record, 0);
  record.info = info;
  record.destroy = module_entry<&tag_destroy>;
  record.level = level;
  record.icon = icon;
  record.alloc = allocator.entry;
  record.operation_1 = &OperationEntry<&TagData::operation_1>::call;
  record.operation_2 = &OperationEntry<&TagData::operation_2>::call;
  record.operation_3 = &OperationEntry<&TagData::operation_3>::call;
  record.operation_4 = &OperationEntry<&TagData::operation_4>::call;
  // From here the order is that of the record's fields, not of the numbers: 6 stands before 5, and
  // 8 before 7. Field and operation are paired by name, so check the number on both sides when
  // changing a line.
  record.operation_6 = &OperationEntry<&TagData::operation_6>::call;
  record.operation_5 = &OperationEntry<&TagData::tag_message>::call;
  record.operation_8 = &OperationEntry<&TagData::operation_8>::call;
  record.operation_7 = &OperationEntry<&TagData::operation_7>::call;
  record.operation_10 = &OperationEntry<&TagData::operation_10>::call;
  record.operation_11 = &OperationEntry<&TagData::operation_11>::call;
  record.operation_13 = &OperationEntry<&TagData::operation_13>::call;
  record.operation_12 = &OperationEntry<&TagData::operation_12>::call;
  record.operation_9 = &OperationEntry<&TagData::operation_9>::call;
  record.operation_14 = &OperationEntry<&TagData::operation_14>::call;
  record.operation_15 = &OperationEntry<&TagData::tag_evaluate>::call;
  record.operation_16 = &OperationEntry<&TagData::operation_16>::call;
}

std::int32_t register_module_description(std::int32_t id, const HostString& description,
                                         HostResource* resource) {
  return register_description(id, description, resource ? resource : module_resource.handle);
}

std::int32_t register_tag_plugin(std::int32_t id, const HostString& name, std::int32_t info,
                                 TagAllocator allocator, const HostString& description,
                                 const HostString& icon, std::int32_t level) {
  HostBitmap* bitmap = host_entry<entry::bitmap_alloc>()();
  std::int32_t result = 0;
  // The order matters: the description is registered only once the icon has loaded, so a missing
  // icon leaves no description behind. An empty description skips its step without failing.
  if (bitmap && load_icon(bitmap, icon) &&
      (description.length() == 0 || register_module_description(id, description, nullptr))) {
    TagRegistrationRecord record;
    fill_tag_record(record, info, level, bitmap, allocator);
    result = register_plugin(PLUGIN_KIND_TAG, id, name, &record, TAG_REGISTRATION_RECORD_SIZE);
  }
  free_bitmap(bitmap);
  return result;
}
