#include "output/json_output.h"

#include <cmath>
#include <cstdio>

#include "output/safe_text.h"
#include "scene/placement.h"

namespace tool {
namespace {

std::string json_string(std::string_view text) {
  // Names come from scene files and modules: never invalid UTF-8 in the file.
  const std::string s = valid_utf8(text);
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
          out += buffer;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string json_name(const std::optional<std::string>& name) {
  return name ? json_string(*name) : "null";
}

template <typename T>
std::string json_number(T value) {
  return std::isfinite(value) ? number_text(value) : "null";
}

std::string json_vector(const Vector& v) {
  return "[" + json_number(v.x) + ", " + json_number(v.y) + ", " + json_number(v.z) + "]";
}

std::string json_matrix(const Matrix& m) {
  std::string out;
  for (const Vector* v : {&m.off, &m.v1, &m.v2, &m.v3}) {
    for (float c : {v->x, v->y, v->z}) out += (out.empty() ? "" : ", ") + json_number(c);
  }
  return "[" + out + "]";
}

std::string json_angles(const Angles& a) {
  return "[" + json_number(a.h) + ", " + json_number(a.p) + ", " + json_number(a.b) + "]";
}

std::string json_lines(const std::vector<std::string>& lines, const char* indent) {
  if (lines.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += std::string(i ? "," : "") + "\n" + indent + "  " + json_string(lines[i]);
  }
  return out + "\n" + indent + "]";
}

std::string json_log(const RunLog& log) {
  std::string out = "  \"module\": " + json_string(log.module) + ",\n";
  out += "  \"outcome\": " + json_string(outcome_name(log.outcome)) + ",\n";
  out +=
      "  \"error\": " + (log.error.empty() ? std::string("null") : json_string(log.error)) + ",\n";
  out += "  \"exit_status\": " + std::to_string(log.exit_status) + ",\n";
  out += "  \"recorded\": " +
         (log.recorded ? "{\"first\": " + std::to_string(log.recorded->first) +
                             ", \"last\": " + std::to_string(log.recorded->second) + "}"
                       : std::string("null")) +
         ",\n";
  out += "  \"actions\": [";
  for (std::size_t i = 0; i < log.actions.size(); ++i) {
    const ActionRecord& a = log.actions[i];
    out += std::string(i ? ", " : "") + "{\"name\": " + json_string(a.name) +
           ", \"result\": " + (a.result ? std::to_string(*a.result) : std::string("null")) + "}";
  }
  out += "],\n";
  out += "  \"console\": " + json_lines(log.console, "  ") + ",\n";
  out += "  \"notes\": " + json_lines(log.notes, "  ") + ",\n";
  out += "  \"findings\": " + json_lines(log.findings, "  ") + ",\n";
  out += "  \"failed_loads\": " + json_lines(log.failed_loads, "  ") + ",\n";
  if (log.traced) out += "  \"trace\": " + json_lines(log.trace, "  ") + ",\n";
  return out;
}

std::string json_event(const RunEvent& e) {
  std::string out = "{\"frame\": " + std::to_string(e.frame);
  switch (e.type) {
    case RunEventType::parent_changed:
      out += ", \"type\": \"parent_changed\", \"object\": " + json_string(e.object) +
             ", \"from\": " + json_name(e.old_parent) + ", \"to\": " + json_name(e.new_parent) +
             ", \"by\": " + (e.source == ChangeSource::user ? "\"user\"" : "\"tag\"") +
             ", \"jump\": " + json_number(e.jump()) + ", \"before\": " + json_matrix(e.before) +
             ", \"after\": " + json_matrix(e.after);
      break;
    case RunEventType::pose_applied:
      out += ", \"type\": \"pose_applied\", \"object\": " + json_string(e.object) +
             ", \"tag\": " + json_string(e.tag) + ", \"world\": " + json_matrix(e.after);
      break;
    case RunEventType::pose_captured:
      out += ", \"type\": \"pose_captured\", \"object\": " + json_string(e.object) +
             ", \"tag\": " + json_string(e.tag) + ", \"position\": " + json_vector(e.position) +
             ", \"rotation\": " + json_vector(e.rotation);
      break;
    case RunEventType::object_deleted:
      out += ", \"type\": \"object_deleted\", \"object\": " + json_string(e.object) +
             ", \"world\": " + json_matrix(e.before);
      break;
    case RunEventType::tag_moved:
      out += ", \"type\": \"tag_moved\", \"tag\": " + json_string(e.tag) +
             ", \"from\": " + json_string(e.from_object) +
             ", \"object\": " + json_string(e.object) + ", \"world\": " + json_matrix(e.after);
      break;
    case RunEventType::link_changed:
    case RunEventType::parameter_changed:
      out += ", \"type\": \"" + std::string(event_type_name(e.type)) +
             "\", \"tag\": " + json_string(e.tag) + ", \"object\": " + json_string(e.object) +
             ", \"parameter\": " + json_string(e.parameter) +
             ", \"value\": " + json_string(e.value) + ", \"world\": " + json_matrix(e.after);
      break;
  }
  return out + ", \"text\": " + json_string(scene_event_line(e)) + "}";
}

}  // namespace

std::string run_json(const RunRecord& record) {
  std::string out = "{\n  \"format\": \"tolvane-bench-run\",\n  \"version\": 1,\n";
  out += "  \"scene\": " + json_string(record.scene) + ",\n";
  out += "  \"fps\": " + std::to_string(record.fps) + ",\n";
  out += json_log(record.log);
  out +=
      "  \"matrix\": [\"off.x\", \"off.y\", \"off.z\", \"v1.x\", \"v1.y\", \"v1.z\", "
      "\"v2.x\", \"v2.y\", \"v2.z\", \"v3.x\", \"v3.y\", \"v3.z\"],\n";
  out += "  \"objects\": [";
  for (std::size_t i = 0; i < record.object_names.size(); ++i) {
    out += (i ? ", " : "") + json_string(record.object_names[i]);
  }
  out += "],\n  \"frames\": [";
  for (std::size_t f = 0; f < record.frames.size(); ++f) {
    const FrameRecord& frame = record.frames[f];
    out += std::string(f ? "," : "") + "\n    {\"frame\": " + std::to_string(frame.frame) +
           ", \"objects\": [";
    const auto objects = record.in_scene_order(frame);
    for (std::size_t i = 0; i < objects.size(); ++i) {
      const ObjectState& o = *objects[i];
      out += std::string(i ? "," : "") + "\n      {\"name\": " + json_string(o.name) +
             ", \"parent\": " + json_name(o.parent) + ", \"world\": " + json_matrix(o.world) +
             ", \"hpb\": " + json_angles(matrix_angles(o.world)) + "}";
    }
    out += objects.empty() ? "]}" : "\n    ]}";
  }
  out += record.frames.empty() ? "],\n" : "\n  ],\n";
  out += "  \"events\": [";
  for (std::size_t i = 0; i < record.events.size(); ++i) {
    out += std::string(i ? "," : "") + "\n    " + json_event(record.events[i]);
  }
  out += record.events.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

}  // namespace tool
