// The Tolvane tag: makes the object that carries it a child of the linked
// target while keeping its world matrix, and replays one stored world pose
// at a stored frame.
#pragma once

#include <cstdint>

#include "c4d_tagdata.h"
// The plug-in id (Ttolvane) and the parameter ids come from the tag's
// description, which the host reads too:
//   PARAM_TARGET         link to an object
//   PARAM_POSE_SWITCH    integer: exactly 1 is on
//   PARAM_POSE_POSITION  Vector: world position
//   PARAM_POSE_ROTATION  Vector: heading, pitch, bank (radians)
//   PARAM_POSE_FRAME     real: the frame the pose applies at
//   PARAM_CAPTURE_POSE   command button
#include "description/Ttolvane.h"

class TolvaneTag : public TagData {
 public:
  std::int32_t operation_1(Word) override { return 1; }
  std::int32_t tag_message(HostNode* tag, std::int32_t type, void* data) override;
  std::int32_t tag_evaluate(HostNode* tag, HostDocument* document, HostObject* object, Word, Word,
                            Word) override;

  // The object handed to the latest evaluation; null before the first. The
  // capture command reads it. The host evaluates an edited document before
  // it delivers the next message to one of its tags, so the object is alive
  // whenever the command runs.
  HostObject* cached_object = nullptr;
};

inline constexpr std::int32_t TAG_PLUGIN_ID = Ttolvane;

// A new instance in host memory, or null when the host has none.
TagInstance* TOLVANE_CDECL tag_alloc();

// Registers the Tolvane tag at start: 1 when there is nothing to register
// (no name: the resources are not loaded), otherwise the result of
// register_tag_plugin: the host's, or 0 when a step before it failed.
std::int32_t register_tolvane_tag();
