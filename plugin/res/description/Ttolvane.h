#ifndef TTOLVANE_H__
#define TTOLVANE_H__

// Ids of the Tolvane tag's description. The parameter ids are those under
// which the tag keeps its values with the scene: never renumber them.
enum
{
  Ttolvane = 1016883,

  PARAM_TARGET = 1000,
  PARAM_POSE_SWITCH = 1001,
  PARAM_POSE_POSITION = 1002,
  PARAM_POSE_ROTATION = 1003,
  PARAM_POSE_FRAME = 1004,
  PARAM_CAPTURE_POSE = 1005
};

#endif
