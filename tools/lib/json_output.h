// The machine-readable result of a run (--json). The layout is stable for
// scripts: a new field may be added, nothing changes meaning without a new
// "version".
//
//   {"format": "tolvane-bench-run", "version": 1, "scene": FILE, "fps": N,
//    "matrix": ["off.x", ..., "v3.z"],      the order of every matrix's 12 numbers
//    "objects": [NAME, ...],                 scene order
//    "frames": [{"frame": F, "objects": [{"name": NAME, "parent": NAME|null,
//                                         "world": [12 numbers]}, ...]}, ...],
//    "events": [EVENT, ...]}                 in the order they happened
//
// EVENT is one of
//   {"frame", "type": "parent_changed", "object", "from": NAME|null, "to": NAME|null,
//    "by": "tag"|"user", "jump", "before": [12], "after": [12]}
//   {"frame", "type": "pose_applied", "object", "tag", "world": [12]}
//   {"frame", "type": "pose_captured", "object", "tag", "position": [3],
//    "rotation": [3] (heading, pitch, bank in radians)}
//
// Numbers are the shortest decimal text that reads back as the same 32-bit
// float (the jump: the same double); a value that is not finite is null.
#pragma once

#include <string>

#include "run_record.h"

namespace tool {

std::string run_json(const RunRecord& record);

}  // namespace tool
