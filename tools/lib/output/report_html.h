// The report of a run (--report): one self-contained HTML file with inline
// SVG, CSS, the run record as JSON and a short script; nothing fetched.
//  - a timeline of each object's parents, with a marker for every event and
//    for every finding and note at its frame; a click or a drag on it, an
//    event, a finding or the address (#frame=N) chooses the frame, and the
//    address follows it;
//  - the findings of the host and the notes of the bench, each with its
//    frame and object;
//  - the top view and the front or side view of every object's world
//    trajectory with frame chevrons and every event's marker, grouped per
//    frame and place, numbered as the list of events numbers them;
//  - at the chosen frame each object's axes in the views and a table of its
//    parent, position, angles and events; the events; the changes of parent
//    with the jump of the world placement; the poses.
// Objects can be picked out and hidden. The record is indexed once, so the
// work is linear in it. A run of more than report_drawn_objects objects is
// drawn in part, as the page says: the objects that findings and notes name,
// then the parents, then those with events, then an even sample; every
// event, finding and note is kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "run/run_record.h"

namespace tool {

// The most objects a report draws in full (paths, timeline rows, the table
// at the chosen frame). Up to this size the embedded record is the whole run
// record, as --json writes it; above it, the drawn objects' frames and every
// event.
inline constexpr std::size_t report_drawn_objects = 200;
// The most events listed as rows of the report's event tables.
inline constexpr std::size_t report_listed_events = 1000;
// Up to this many drawn objects every name is written in the views; above,
// the names that find room.
inline constexpr std::size_t report_labelled_objects = 40;
// Up to this many marker groups in a view, each is numbered beside it.
inline constexpr std::size_t report_numbered_groups = 400;

std::string report_html(const RunRecord& record);

// Text made safe for HTML content and attribute values.
std::string html_escape(std::string_view text);

}  // namespace tool
