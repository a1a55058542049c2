#include "run/run_record.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <string_view>
#include <unordered_map>

#include "output/columns.h"
#include "output/safe_text.h"
#include "scene/placement.h"

namespace tool {
namespace {

template <typename T>
std::string shortest(T value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string fixed(double value, int decimals) {
  char buffer[64];
  // Keep "-0.00" out of the table.
  if (std::fabs(value) < 0.5 * std::pow(10.0, -decimals)) value = 0.0;
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

double degrees(double radians) {
  double d = radians * 180.0 / std::numbers::pi;
  // A turn just short of 360 prints as 0 rather than as "360.00".
  return d >= 359.995 ? d - 360.0 : d;
}

std::string_view source_text(ChangeSource source) {
  return source == ChangeSource::user ? "user" : "tag";
}

}  // namespace

std::string_view event_type_name(RunEventType type) {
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
MeasuredJump RunEvent::measured_jump() const { return tool::measured_jump(before, after); }

std::vector<const ObjectState*> RunRecord::in_scene_order(const FrameRecord& frame) const {
  std::unordered_map<std::string_view, std::size_t> ranks;
  ranks.reserve(object_names.size());
  for (std::size_t i = 0; i < object_names.size(); ++i) ranks.try_emplace(object_names[i], i);
  std::vector<std::pair<std::size_t, const ObjectState*>> ranked;
  ranked.reserve(frame.objects.size());
  for (const ObjectState& o : frame.objects) {
    auto it = ranks.find(o.name);
    ranked.emplace_back(it == ranks.end() ? object_names.size() : it->second, &o);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const ObjectState*> out;
  out.reserve(ranked.size());
  for (const auto& r : ranked) out.push_back(r.second);
  return out;
}

std::string parent_text(const std::optional<std::string>& parent) {
  return parent ? *parent : "none";
}

std::string number_text(float value) { return shortest(value); }
std::string number_text(double value) { return shortest(value); }

std::string parent_change_line(const RunEvent& event) {
  return "frame " + std::to_string(event.frame) + "  " + event.object + ": " +
         parent_text(event.old_parent) + " -> " + parent_text(event.new_parent) + " (" +
         std::string(source_text(event.source)) + "), jump " + jump_text(event.measured_jump());
}

std::string scene_event_line(const RunEvent& event) {
  const std::string head = "frame " + std::to_string(event.frame) + "  ";
  switch (event.type) {
    case RunEventType::object_deleted:
      return head + event.object + ": deleted";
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
  if (event.type != RunEventType::pose_captured) return line + "put back by tag " + event.tag;
  const Vector& p = event.position;
  const Vector& r = event.rotation;
  return line + "captured by tag " + event.tag + ": position (" + fixed(p.x, 3) + ", " +
         fixed(p.y, 3) + ", " + fixed(p.z, 3) + "), rotation (" + fixed(degrees(r.x), 2) + ", " +
         fixed(degrees(r.y), 2) + ", " + fixed(degrees(r.z), 2) + ") degrees";
}

std::string frame_table(const RunRecord& record) {
  // Names come from the scene: each cell is escaped on its own, so that a
  // line end or an escape sequence in a name keeps its row one line.
  std::size_t object_width = 6, parent_width = 6;
  for (const FrameRecord& f : record.frames) {
    for (const ObjectState& o : f.objects) {
      object_width = std::max(object_width, display_width(printable(o.name)));
      parent_width = std::max(parent_width, display_width(printable(parent_text(o.parent))));
    }
  }
  constexpr std::size_t number_width = 10, angle_width = 8;
  std::string out = padded("frame", 6, Align::right) + "  " + padded("object", object_width) +
                    "  " + padded("parent", parent_width);
  for (const char* h : {"x", "y", "z"}) out += " " + padded(h, number_width, Align::right);
  for (const char* h : {"H", "P", "B"}) out += " " + padded(h, angle_width, Align::right);
  out += "  events\n";
  // Each row's events, in the order they happened.
  std::map<std::pair<std::int32_t, std::string_view>, std::vector<const RunEvent*>> row_events;
  for (const RunEvent& e : record.events) row_events[{e.frame, e.object}].push_back(&e);
  const std::vector<const RunEvent*> none;
  for (const FrameRecord& f : record.frames) {
    for (const ObjectState* o : record.in_scene_order(f)) {
      std::string row = padded(std::to_string(f.frame), 6, Align::right) + "  " +
                        padded(printable(o->name), object_width) + "  " +
                        padded(printable(parent_text(o->parent)), parent_width);
      for (float v : {o->world.off.x, o->world.off.y, o->world.off.z}) {
        row += " " + padded(fixed(v, 3), number_width, Align::right);
      }
      const Angles a = matrix_angles(o->world);
      for (double v : {a.h, a.p, a.b})
        row += " " + padded(fixed(degrees(v), 2), angle_width, Align::right);
      std::string changes;
      auto events = row_events.find({f.frame, o->name});
      for (const RunEvent* event : events == row_events.end() ? none : events->second) {
        const RunEvent& e = *event;
        changes += changes.empty() ? "" : "; ";
        switch (e.type) {
          case RunEventType::parent_changed:
            changes += parent_text(e.old_parent) + " -> " + parent_text(e.new_parent) + ", jump " +
                       jump_text(e.measured_jump());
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
            changes += "tag " + e.tag + " moved here from " + e.from_object;
            break;
          case RunEventType::link_changed:
          case RunEventType::parameter_changed:
            changes += e.parameter + " -> " + e.value;
            break;
        }
      }
      if (!changes.empty()) row += "  " + printable(changes);
      out += row + "\n";
    }
  }
  return out;
}

}  // namespace tool
