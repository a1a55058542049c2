// The report of a run (--report): one self-contained HTML file with inline
// SVG, CSS, the run record as JSON and a short script; nothing fetched. The
// top view and the front or side view of every object's world trajectory
// with frame chevrons and a marker for every event, grouped per frame and
// place; a legend; a frame scrubber that draws each object's axes at the
// chosen frame and lists its parent, position and angles; a timeline of
// each object's parents; the changes of parent with the jump of the world
// placement; the poses.
#pragma once

#include <string>
#include <string_view>

#include "run_record.h"

namespace tool {

std::string report_html(const RunRecord& record);

// Text made safe for HTML content and attribute values.
std::string html_escape(std::string_view text);

}  // namespace tool
