// The report of a run (--report): one self-contained HTML file with inline
// SVG and CSS, nothing fetched. Top (x-z) and front (x-y) views of every
// object's world trajectory with markers where it changed parent and where
// a pose was applied or captured; a timeline of each object's parents; the
// changes of parent with the jump of the world placement; the poses.
#pragma once

#include <string>
#include <string_view>

#include "run_record.h"

namespace tool {

std::string report_html(const RunRecord& record);

// Text made safe for HTML content and attribute values.
std::string html_escape(std::string_view text);

}  // namespace tool
