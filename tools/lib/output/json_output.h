// The machine-readable result of a run (--json). The layout is stable for
// scripts: a new field may be added, nothing changes meaning without a new
// "version".
//
//   {"format": "tolvane-bench-run", "version": 1, "scene": FILE, "fps": N,
//    "module": FILE, "outcome": "played"|"stopped"|"refused", "error": TEXT|null,
//    "exit_status": N, "recorded": {"first": F, "last": F}|null (--frames),
//    "actions": [{"name": "load"|"message 1"|"start"|"end", "result": N|null}, ...],
//    "console": [LINE, ...], "notes": [LINE, ...], "findings": [LINE, ...],
//    "failed_loads": [LINE, ...],           an icon, resources or description not loaded
//    "trace": [LINE, ...]                    only with --trace
//    "matrix": ["off.x", ..., "v3.z"],      the order of every matrix's 12 numbers
//    "objects": [NAME, ...],                 scene order
//    "frames": [{"frame": F, "objects": [{"name": NAME, "parent": NAME|null,
//                                         "world": [12 numbers],
//                                         "hpb": [heading, pitch, bank] radians}, ...]}, ...],
//    "events": [EVENT, ...]}                 in the order they happened
//
// EVENT is one of these, each with "text": the line the text output prints
//   {"frame", "type": "parent_changed", "object", "from": NAME|null, "to": NAME|null,
//    "by": "tag"|"user", "jump", "before": [12], "after": [12]}
//   {"frame", "type": "pose_applied", "object", "tag", "world": [12]}
//   {"frame", "type": "pose_captured", "object", "tag", "position": [3],
//    "rotation": [3] (heading, pitch, bank in radians)}
//   {"frame", "type": "object_deleted", "object", "world": [12]}  as it went
//   {"frame", "type": "tag_moved", "tag", "from", "object", "world": [12]}  of the new carrier
//   {"frame", "type": "link_changed"|"parameter_changed", "tag", "object", "parameter",
//    "value", "world": [12]}  of the tag's carrier
//
// docs/run-record.schema.json describes the same as a JSON Schema.
// Numbers are the shortest decimal text that reads back as the same 32-bit
// float (the jump: the same double); a value that is not finite is null.
#pragma once

#include <string>

#include "run/run_record.h"

namespace tool {

std::string run_json(const RunRecord& record);

}  // namespace tool
