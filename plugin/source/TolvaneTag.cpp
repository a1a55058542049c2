/*
 * Registers the Tolvane tag and does its two jobs. Evaluation reads the tag's container, applies
 * the stored pose when the current frame matches, then moves the object under its target. The
 * capture command writes the position and rotation that evaluation later replays; it takes them
 * from the object the latest evaluation cached, so it changes nothing before one has run.
 */
#include "TolvaneTag.h"

#include <new>

#include "c4d_container.h"
#include "c4d_general.h"
#include "c4d_object.h"
#include "c4d_resource.h"
#include "c4d_string.h"
#include "c4d_tagplugin.h"
#include "c4d_tools.h"

namespace {

// True when `node` is `object` itself or lies below it. Moving the object
// under such a target would make the hierarchy a cycle.
bool is_in_subtree(HostNode* node, HostObject* object) {
  // Climbs from `node` towards the root, so the cost is the depth of `node`, not the size of the
  // subtree.
  for (HostNode* n = node; n; n = list_get_up(n)) {
    if (n == object) return true;
  }
  return false;
}

}  // namespace

TagInstance* TOLVANE_CDECL tag_alloc() {
  void* block = mem_alloc(sizeof(TolvaneTag), 27, "source/Tolvane");
  if (!block) return nullptr;
  // Held as TagData* before the conversion, because as_tag_data later casts the host's pointer
  // back to exactly that type.
  TagData* tag = new (block) TolvaneTag();
  return as_instance(tag);
}

std::int32_t TolvaneTag::tag_evaluate(HostNode* tag, HostDocument* document, HostObject* object,
                                      Word, Word, Word) {
  // Stored before the target is checked, so the capture command also works for a tag without a
  // target.
  cached_object = object;
  ContainerStorage* data = node_get_data(tag);
  HostObject* target = read_link(data, PARAM_TARGET, document, 0);
  if (!target) return 0;

  const FrameTime time = document_time(document);
  const std::int32_t fps = document_fps(document);
  const std::int32_t frame = frame_of_time(time, static_cast<float>(fps));

  const std::int32_t pose_switch = read_int(data, PARAM_POSE_SWITCH, 0);
  // A stored frame that is NaN or beyond the 32-bit range never matches.
  const WholeFrame pose_frame = whole_frame(read_real(data, PARAM_POSE_FRAME, 0.0f));
  const Vector zero{};
  const Vector position = read_vector(data, PARAM_POSE_POSITION, &zero);
  const Vector rotation = read_vector(data, PARAM_POSE_ROTATION, &zero);

  // The pose is set before the world matrix is read below, so a move in the same evaluation
  // carries the new pose along.
  if (pose_switch == 1 && pose_frame.in_range && pose_frame.frame == frame) {
    Matrix pose = hpb_to_matrix(rotation);
    pose.off = position;
    object_set_world_matrix(object, pose, 1);
  }

  // Without this test an object already in place would be removed and inserted again at every
  // evaluation.
  if (list_get_up(object) == target) return 0;
  if (is_in_subtree(target, object)) return 0;

  // Read while the old parent still applies; written back after the insertion, it keeps the object
  // where it was under the new parent.
  const Matrix world = object_get_world_matrix(object);
  list_remove(object);
  list_insert_under(object, target);
  object_set_world_matrix(object, world, 1);
  return 0;
}

std::int32_t TolvaneTag::tag_message(HostNode* tag, std::int32_t type, void* data) {
  if (type != MESSAGE_DESCRIPTION_COMMAND) return 1;
  ContainerStorage* parameters = node_get_data(tag);
  const LevelRecord* level = descid_level(static_cast<const HostDescId*>(data), 0);
  // Other commands of the description get the same answer, 1, and leave the container alone.
  if (!level || level->id != PARAM_CAPTURE_POSE) return 1;
  if (!cached_object) return 1;

  const Matrix world = object_get_world_matrix(cached_object);
  write_vector(parameters, PARAM_POSE_POSITION, world.off);
  write_vector(parameters, PARAM_POSE_ROTATION, matrix_to_hpb(world));
  return 1;
}

std::int32_t register_tolvane_tag() {
  // Id 0 is IDS_TOLVANE. The name is copied because the loaded string stays the host's.
  const HostString name(*load_string(0));
  if (name.length() == 0) return 1;
  const HostString icon("tolvane.tif");
  const HostString description("Ttolvane");
  return register_tag_plugin(TAG_PLUGIN_ID, name, 9, tag_allocator<&tag_alloc>, description, icon,
                             0);
}
