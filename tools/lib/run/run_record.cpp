/*
 * Keeps what a run did and turns it into text. Objects are held as places, numbers that index
 * `object_names` first and `other_names` after it, so `object_names` has to be complete before
 * `place_of` hands out a place beyond it: growing it later would shift those places to other
 * names. `add` fills the frames, `in_scene_order` orders one for output, and `write_frame_table`
 * prints a row per object with its events of that frame. The line functions word a single event
 * for use outside the table.
 */
#include "run/run_record.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string_view>
#include <unordered_map>

#include "output/columns.h"
#include "output/number_format.h"
#include "output/safe_text.h"
#include "scene/placement.h"

namespace tool {
namespace {

// A number of the tables: `decimals` places, never "-0.00".
std::string fixed(double value, int decimals) { return rounded_text(value, decimals); }

double degrees(double radians) {
  // Subtracting a full turn leaves a tiny negative, such as -0.004 for 359.996, which rounds to
  // 0.00. The limit suits two decimals, the number both users in this file print; another
  // precision needs another limit.
  double d = radians * 180.0 / std::numbers::pi;
  // A turn just short of 360 prints as 0 rather than as "360.00".
  return d >= 359.995 ? d - 360.0 : d;
}

std::string_view source_text(ChangeSource source) {
  return source == ChangeSource::user ? "user" : "tag";
}

}  // namespace

std::string_view event_type_name(RunEventType type) {
  // With no default case, a compiler that warns about unhandled enumerators points here when one
  // is added. The empty text is reached only by a value outside the enumeration.
  switch (type) {
    case RunEventType::parent_changed:
      return "parent_changed";
    case RunEventType::pose_applied:
      return "pose_applied";
    case RunEventType::pose_captured:
      return "pose_captured";
    case RunEventType::object_deleted:
      return "object_deleted";
    case RunEventType::tag_moved:
      return "tag_moved";
    case RunEventType::link_changed:
      return "link_changed";
    case RunEventType::parameter_changed:
      return "parameter_changed";
  }
  return "";
}

std::string_view outcome_name(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::played:
      return "played";
    case RunOutcome::stopped:
      return "stopped";
    case RunOutcome::refused:
      return "refused";
  }
  return "";
}

// Picks the point that stands for the event: a capture has its own `position`, a deletion uses the
// placement before it, and the other types use the placement they led to.
Vector RunEvent::at() const {
  switch (type) {
    case RunEventType::pose_captured:
      return position;
    case RunEventType::object_deleted:
      return before.off;
    default:
      return after.off;
  }
}

double RunEvent::jump() const { return placement_jump(before, after); }
// The qualifier is needed because this member hides the free function of the same name.
MeasuredJump RunEvent::measured_jump() const { return tool::measured_jump(before, after); }

// Finds the place of a name, or appends an unknown one to `other_names`, so a lookup can change
// the record. Scene names are searched first, and among equal names the first wins. With three
// scene objects, the first other name gets place 3 and the second gets place 4.
std::uint32_t RunRecord::place_of(std::string_view name) {
  for (std::size_t i = 0; i < object_names.size(); ++i) {
    if (object_names[i] == name) return static_cast<std::uint32_t>(i);
  }
  for (std::size_t i = 0; i < other_names.size(); ++i) {
    if (other_names[i] == name) return static_cast<std::uint32_t>(object_names.size() + i);
  }
  other_names.emplace_back(name);
  return static_cast<std::uint32_t>(object_names.size() + other_names.size() - 1);
}

void RunRecord::add(FrameRecord& frame, std::string_view object,
                    std::optional<std::string_view> parent, const Matrix& world) {
  // UINT32_MAX stands for no parent. A braced list is evaluated from left to right, so a new
  // object name gets its place before a new parent name does.
  frame.objects.push_back({place_of(object), parent ? place_of(*parent) : UINT32_MAX, world});
}

std::vector<const ObjectState*> RunRecord::in_scene_order(const FrameRecord& frame) const {
  // A scene object ranks by its place (its first name in object_names);
  // every other name after them, in the frame's own order.
  const std::size_t others = object_names.size();
  // Capping the rank makes all other names tie, and the stable sort then leaves them in frame
  // order. With three scene objects, the places 4, 1, 3, 0 rank as 3, 1, 3, 0 and come out as 0,
  // 1, 4, 3.
  const auto rank = [&](const ObjectState* o) { return std::min<std::size_t>(o->object, others); };
  std::vector<const ObjectState*> out;
  // The result points into `frame.objects`, so it holds only while that vector is left unchanged.
  out.reserve(frame.objects.size());
  for (const ObjectState& o : frame.objects) out.push_back(&o);
  // The runner records every frame in scene order already.
  if (!std::is_sorted(out.begin(), out.end(),
                      [&](const auto* a, const auto* b) { return rank(a) < rank(b); })) {
    std::stable_sort(out.begin(), out.end(),
                     [&](const auto* a, const auto* b) { return rank(a) < rank(b); });
  }
  return out;
}

std::string parent_text(const std::optional<std::string>& parent) {
  return parent ? *parent : "none";
}

std::string parent_text(const std::string* parent) { return parent ? *parent : "none"; }

std::string number_text(float value) {
  std::string out;
  append_shortest(out, value);
  return out;
}
std::string number_text(double value) {
  std::string out;
  append_shortest(out, value);
  return out;
}

std::string parent_change_line(const RunEvent& event) {
  // Appended in place: a run can change thousands of parents.
  const auto parent = [](const std::optional<std::string>& p) {
    // A view spares the string copy that `parent_text` would make.
    return p ? std::string_view(*p) : std::string_view("none");
  };
  std::string line = "frame ";
  line += std::to_string(event.frame);
  line += "  ";
  line += event.object;
  line += ": ";
  line += parent(event.old_parent);
  line += " -> ";
  line += parent(event.new_parent);
  line += " (";
  line += source_text(event.source);
  line += "), jump ";
  line += jump_text(event.measured_jump());
  return line;
}

std::string scene_event_line(const RunEvent& event) {
  const std::string head = "frame " + std::to_string(event.frame) + "  ";
  switch (event.type) {
    case RunEventType::object_deleted:
      return head + event.object + ": deleted";
    // `object` is where the tag sits after the move and `from_object` where it sat before.
    case RunEventType::tag_moved:
      return head + "tag " + event.tag + ": moved from " + event.from_object + " to " +
             event.object;
    case RunEventType::link_changed:
    case RunEventType::parameter_changed:
      return head + "tag " + event.tag + " on " + event.object + ": " + event.parameter + " -> " +
             event.value;
    case RunEventType::parent_changed:
      return parent_change_line(event);
    case RunEventType::pose_applied:
    case RunEventType::pose_captured:
      return pose_line(event);
  }
  return head;
}

std::string pose_line(const RunEvent& event) {
  std::string line = "frame " + std::to_string(event.frame) + "  " + event.object + ": pose ";
  // Callers should pass only the two pose types, as any type but a capture is worded as a pose put
  // back.
  if (event.type != RunEventType::pose_captured) return line + "put back by tag " + event.tag;
  const Vector& p = event.position;
  const Vector& r = event.rotation;
  return line + "captured by tag " + event.tag + ": position (" + fixed(p.x, 3) + ", " +
         fixed(p.y, 3) + ", " + fixed(p.z, 3) + "), rotation (" + fixed(degrees(r.x), 2) + ", " +
         fixed(degrees(r.y), 2) + ", " + fixed(degrees(r.z), 2) + ") degrees";
}

std::string frame_table(const RunRecord& record) {
  return collected([&](TextSink& out) { write_frame_table(record, out); });
}

// Goes over the frames twice, since the header is written first and its column widths depend on
// the names in all the rows. The record is not changed meanwhile, so the pointers and views into
// it stay valid throughout.
void write_frame_table(const RunRecord& record, TextSink& out) {
  // Names come from the scene: each cell is escaped on its own, so that a
  // line end or an escape sequence in a name keeps its row one line. Each
  // name is measured once, by its place; a name of printable ASCII is its
  // own cell, as wide as its bytes.
  struct NameCell {
    std::uint32_t width = 0;
    bool measured = false;
    bool plain = false;
  };
  const std::size_t names = record.object_names.size() + record.other_names.size();
  std::vector<NameCell> cells(names);
  const auto cell_of = [&](std::uint32_t place) -> const NameCell& {
    NameCell& c = cells[place];
    if (!c.measured) {
      const std::string& name = record.name(place);
      c.plain = plain_ascii(name);
      // Any name that is not plain is measured in its escaped form, because that is what
      // `name_cell` writes; measuring the raw name would misalign the columns.
      c.width = static_cast<std::uint32_t>(c.plain ? name.size() : display_width(printable(name)));
      c.measured = true;
    }
    return c;
  };
  // Six is the length of the headings "object" and "parent", so neither column gets narrower than
  // its heading.
  std::size_t object_width = 6, parent_width = 6;
  for (const FrameRecord& f : record.frames) {
    for (const ObjectState& o : f.objects) {
      object_width = std::max<std::size_t>(object_width, cell_of(o.object).width);
      if (!o.top_level())
        parent_width = std::max<std::size_t>(parent_width, cell_of(o.parent).width);
    }
  }
  constexpr std::size_t number_width = 10, angle_width = 8;
  // The separators here must match those of the rows: two spaces around the name columns and one
  // before each number.
  std::string header = padded("frame", 6, Align::right) + "  " + padded("object", object_width) +
                       "  " + padded("parent", parent_width);
  for (const char* h : {"x", "y", "z"}) header += " " + padded(h, number_width, Align::right);
  for (const char* h : {"H", "P", "B"}) header += " " + padded(h, angle_width, Align::right);
  out << header << "  events\n";

  // The events by frame (the order they happened within one), and those of
  // the frame being written by object.
  std::vector<const RunEvent*> by_frame;
  by_frame.reserve(record.events.size());
  for (const RunEvent& e : record.events) by_frame.push_back(&e);
  // The sort compares two events, while `equal_range` compares an event with a frame number in
  // both orders, hence three overloads.
  struct ByFrame {
    bool operator()(const RunEvent* a, const RunEvent* b) const { return a->frame < b->frame; }
    bool operator()(const RunEvent* a, std::int32_t frame) const { return a->frame < frame; }
    bool operator()(std::int32_t frame, const RunEvent* b) const { return frame < b->frame; }
  };
  // The `equal_range` below needs frame order. The stable sort keeps the events of one frame in
  // the order they happened.
  if (!std::is_sorted(by_frame.begin(), by_frame.end(), ByFrame{})) {
    std::stable_sort(by_frame.begin(), by_frame.end(), ByFrame{});
  }
  std::unordered_map<std::string_view, std::vector<const RunEvent*>> row_events;

  std::string row, cell, changes, number;
  LatestAngles angles;
  const auto name_cell = [&](std::uint32_t place, std::size_t width) {
    const NameCell& c = cell_of(place);
    const std::string& name = record.name(place);
    if (c.plain) {
      append_padded(row, name, c.width, width);
    } else {
      cell.clear();
      append_printable(cell, name);
      append_padded(row, cell, c.width, width);
    }
  };
  // A space and the number right-aligned in `width`, in one append.
  const auto number_cell = [&](double value, int decimals, std::size_t width) {
    constexpr std::size_t lead = 16;  // room for the space and the fill
    char text[lead + 64];
    char* const start = text + lead;
    // The digits go in after the lead, and the fill is then written backwards from them. For
    // "1.500" in a width of 10, `from` lies 6 characters before `start`: 5 of fill and 1
    // separator, 11 characters in all. A number wider than its column still gets the separator. A
    // width of 16 or more could overrun the lead, so it takes the slower path, as does a number
    // that `write_rounded` returns null for.
    const char* const end = write_rounded(start, text + sizeof text, value, decimals);
    if (!end || width >= lead) {
      number.clear();
      append_rounded(number, value, decimals);
      row += ' ';
      append_padded(row, number, number.size(), width, Align::right);
      return;
    }
    const auto length = static_cast<std::size_t>(end - start);
    char* const from = start - (length < width ? width - length : 0) - 1;
    std::fill(from, start, ' ');
    row.append(from, static_cast<std::size_t>(end - from));
  };
  for (const FrameRecord& f : record.frames) {
    row_events.clear();
    const auto [first, last] =
        std::equal_range(by_frame.begin(), by_frame.end(), f.frame, ByFrame{});
    // Grouped by object name, so an event appears only when its object has a row in this same
    // frame.
    for (auto e = first; e != last; ++e) row_events[(*e)->object].push_back(*e);
    const std::string number_of_frame = std::to_string(f.frame);
    // The frame cell is the same for all rows of the frame, so it is built once and copied into
    // each.
    std::string frame;
    append_padded(frame, number_of_frame, number_of_frame.size(), 6, Align::right);
    frame += "  ";
    for (const ObjectState* o : record.in_scene_order(f)) {
      row = frame;
      name_cell(o->object, object_width);
      row += "  ";
      if (o->top_level()) {
        append_padded(row, "none", 4, parent_width);
      } else {
        name_cell(o->parent, parent_width);
      }
      for (float v : {o->world.off.x, o->world.off.y, o->world.off.z}) {
        number_cell(v, 3, number_width);
      }
      const Angles& a = angles.of(o->world);
      for (double v : {a.h, a.p, a.b}) number_cell(degrees(v), 2, angle_width);
      // The empty check spares hashing a name for every row of a frame without events.
      const auto events = row_events.empty() ? row_events.end() : row_events.find(record.name(*o));
      if (events != row_events.end()) {
        changes.clear();
        for (const RunEvent* event : events->second) {
          const RunEvent& e = *event;
          if (!changes.empty()) changes += "; ";
          switch (e.type) {
            case RunEventType::parent_changed:
              changes += parent_text(e.old_parent);
              changes += " -> ";
              changes += parent_text(e.new_parent);
              changes += ", jump ";
              changes += jump_text(e.measured_jump());
              break;
            case RunEventType::pose_applied:
              changes += "pose put back";
              break;
            case RunEventType::pose_captured:
              changes += "pose captured";
              break;
            case RunEventType::object_deleted:
              changes += "deleted";
              break;
            case RunEventType::tag_moved:
              // The event is filed under the object that now holds the tag, so the row says where
              // it came from.
              changes += "tag ";
              changes += e.tag;
              changes += " moved here from ";
              changes += e.from_object;
              break;
            case RunEventType::link_changed:
            case RunEventType::parameter_changed:
              changes += e.parameter;
              changes += " -> ";
              changes += e.value;
              break;
          }
        }
        if (!changes.empty()) {
          row += "  ";
          // Escaped as a whole, since it holds names and values from the scene. The line end is
          // added afterwards and so stays a real one.
          append_printable(row, changes);
        }
      }
      row += '\n';
      out << row;
    }
  }
}

}  // namespace tool
