// The scene that runs when none is given, made for Tolvane's tag. Kept equal
// to examples/default.json (a test compares the two), so the program needs
// no file beside it.
#include "scene/scene_file.h"

namespace tool {

std::string_view default_scene_text() {
  return R"scene({
  "description": "A carrier travels along a path and picks up a box at frame 20; a pose captured at frame 40 is put back at frame 75.",
  "fps": 30,
  "frames": [0, 90],
  "objects": [
    {
      "name": "carrier",
      "position": [-300, 0, -100],
      "keys": [
        {"frame": 0, "position": [-300, 0, -100], "rotation": [0, 0, 0]},
        {"frame": 30, "position": [-100, 50, 100], "rotation": [90, 0, 0]},
        {"frame": 60, "position": [150, 0, 150], "rotation": [180, 0, 0]},
        {"frame": 90, "position": [300, 100, -50], "rotation": [270, 0, 0]}
      ]
    },
    {
      "name": "box",
      "position": [-150, 0, 50],
      "rotation": [30, 0, 0]
    }
  ],
  "tags": [
    {"object": "box", "type": "Tolvane", "parameters": {"PARAM_POSE_SWITCH": 0}}
  ],
  "events": [
    {"frame": 20, "kind": "set_parameter", "tag": "box", "parameter": "PARAM_TARGET", "value": "carrier"},
    {"frame": 40, "kind": "press_button", "tag": "box", "button": "PARAM_CAPTURE_POSE"},
    {"frame": 70, "kind": "set_parameter", "tag": "box", "parameter": "PARAM_POSE_FRAME", "value": 75},
    {"frame": 70, "kind": "set_parameter", "tag": "box", "parameter": "PARAM_POSE_SWITCH", "value": 1}
  ]
}
)scene";
}

}  // namespace tool
