/*
 * Turns a run record into one JSON document, built by hand in a fixed key order: header, log,
 * object names, frames, events. The work is done by the write_run_json that takes the names and a
 * callback for each frame's objects; the shorter one supplies both from the record, and run_json
 * collects its output in a string. Text from the record goes through append_json_string and
 * floating-point values through append_json_number, so escaping and the null for values that are
 * not finite are each decided in one place.
 */
#include "output/json_output.h"

#include <algorithm>
#include <cmath>

#include "output/number_format.h"
#include "output/safe_text.h"
#include "scene/placement.h"

namespace tool {
namespace {

// Appends `text` as a JSON string. Names come from scene files and modules:
// never invalid UTF-8 in the file.
void append_json_string(std::string& out, std::string_view text) {
  // Accepts ASCII that JSON takes unescaped. Text made only of it is valid UTF-8 already, so it
  // can be copied whole without the repair and the loop below.
  const auto plain = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x80 && c != '"' && c != '\\';
  };
  out += '"';
  if (std::all_of(text.begin(), text.end(), plain)) {
    out.append(text);
    out += '"';
    return;
  }
  for (const char c : valid_utf8(text)) {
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
          out += "\\u00";
          out += "0123456789abcdef"[(c >> 4) & 0xF];
          out += "0123456789abcdef"[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// A missing name becomes null, while an empty one stays the string "", so readers can tell them
// apart.
std::string json_name(const std::optional<std::string>& name) {
  return name ? json_string(*name) : "null";
}

template <typename T>
void append_json_number(std::string& out, T value) {
  // JSON has no form for NaN or infinity. The value keeps the caller's type on purpose: the float
  // 0.1 is written as 0.1, but widened to double it would need 0.10000000149011612.
  if (std::isfinite(value)) {
    append_shortest(out, value);
  } else {
    out += "null";
  }
}

template <typename T>
std::string json_number(T value) {
  std::string out;
  append_json_number(out, value);
  return out;
}

std::string json_vector(const Vector& v) {
  return "[" + json_number(v.x) + ", " + json_number(v.y) + ", " + json_number(v.z) + "]";
}

void append_json_matrix(std::string& out, const Matrix& m) {
  out += '[';
  bool first = true;
  // This order must match the "matrix" list that write_run_json puts in the header, since readers
  // use that list to name the twelve numbers.
  for (const Vector* v : {&m.off, &m.v1, &m.v2, &m.v3}) {
    for (float c : {v->x, v->y, v->z}) {
      if (!first) out += ", ";
      first = false;
      append_json_number(out, c);
    }
  }
  out += ']';
}

std::string json_matrix(const Matrix& m) {
  std::string out;
  append_json_matrix(out, m);
  return out;
}

void append_json_angles(std::string& out, const Angles& a) {
  out += '[';
  append_json_number(out, a.h);
  out += ", ";
  append_json_number(out, a.p);
  out += ", ";
  append_json_number(out, a.b);
  out += ']';
}

// `indent` is that of the line holding the key: items go two spaces deeper and the closing bracket
// lines up with it. No comma or line break follows, so the caller adds them.
void json_lines(TextSink& out, const std::vector<std::string>& lines, const char* indent) {
  if (lines.empty()) {
    out << "[]";
    return;
  }
  out << "[";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out << (i ? "," : "") << "\n" << indent << "  " << json_string(lines[i]);
  }
  out << "\n" << indent << "]";
}

// Every member written here ends with a comma, so another member has to follow; in write_run_json
// that is "matrix".
void json_log(TextSink& out, const RunLog& log) {
  out << "  \"module\": " << json_string(log.module) << ",\n";
  out << "  \"outcome\": " << json_string(outcome_name(log.outcome)) << ",\n";
  out << "  \"error\": " << (log.error.empty() ? std::string("null") : json_string(log.error))
      << ",\n";
  out << "  \"exit_status\": " << std::to_string(log.exit_status) << ",\n";
  out << "  \"recorded\": "
      << (log.recorded ? "{\"first\": " + std::to_string(log.recorded->first) +
                             ", \"last\": " + std::to_string(log.recorded->second) + "}"
                       : std::string("null"))
      << ",\n";
  out << "  \"actions\": [";
  for (std::size_t i = 0; i < log.actions.size(); ++i) {
    const ActionRecord& a = log.actions[i];
    out << (i ? ", " : "") << "{\"name\": " << json_string(a.name)
        << ", \"result\": " << (a.result ? std::to_string(*a.result) : std::string("null")) << "}";
  }
  out << "],\n";
  // A null list leaves its key out. A run that was not traced therefore has no "trace" at all,
  // while a traced one without calls has an empty array.
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"console", &log.console},
      {"notes", &log.notes},
      {"findings", &log.findings},
      {"failed_loads", &log.failed_loads},
      {"trace", log.traced ? &log.trace : nullptr}};
  for (const auto& [key, lines] : lists) {
    if (!lines) continue;
    out << "  \"" << key << "\": ";
    json_lines(out, *lines, "  ");
    out << ",\n";
  }
}

// The object is opened with the frame, each case appends its own members with a leading comma, and
// the last line adds "text" and closes it. A new event type needs a case here, or its object would
// come out without a "type".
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
      // The matrix is `before` here, where the other events with a single "world" give `after`.
      out += ", \"type\": \"object_deleted\", \"object\": " + json_string(e.object) +
             ", \"world\": " + json_matrix(e.before);
      break;
    case RunEventType::tag_moved:
      out += ", \"type\": \"tag_moved\", \"tag\": " + json_string(e.tag) +
             ", \"from\": " + json_string(e.from_object) +
             ", \"object\": " + json_string(e.object) + ", \"world\": " + json_matrix(e.after);
      break;
    // Both types carry the same members, so only the name differs and is taken from
    // event_type_name.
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
  return collected([&](TextSink& out) { write_run_json(record, out); });
}

void write_run_json(const RunRecord& record, TextSink& out) {
  // Lives outside the callback because the callback returns a reference to it. Each call replaces
  // the content, so one frame's objects are valid only until the next frame is asked for.
  std::vector<const ObjectState*> objects;
  write_run_json(record, record.object_names, out,
                 [&](std::size_t f) -> const std::vector<const ObjectState*>& {
                   objects = record.in_scene_order(record.frames[f]);
                   return objects;
                 });
}

// frame_objects is called once for each frame, in ascending order, with the index into
// record.frames and not the frame's number. The list it returns must stay valid while that frame
// is written.
void write_run_json(const RunRecord& record, const std::vector<std::string>& object_names,
                    TextSink& out, const FrameObjects& frame_objects) {
  out << "{\n  \"format\": \"tolvane-bench-run\",\n  \"version\": 1,\n";
  out << "  \"scene\": " << json_string(record.scene) << ",\n";
  out << "  \"fps\": " << std::to_string(record.fps) << ",\n";
  json_log(out, record.log);
  out << "  \"matrix\": [\"off.x\", \"off.y\", \"off.z\", \"v1.x\", \"v1.y\", \"v1.z\", "
         "\"v2.x\", \"v2.y\", \"v2.z\", \"v3.x\", \"v3.y\", \"v3.z\"],\n";
  out << "  \"objects\": [";
  for (std::size_t i = 0; i < object_names.size(); ++i) {
    if (i) out << ", ";
    out << json_string(object_names[i]);
  }
  out << "],\n  \"frames\": [";
  // One buffer serves all rows: assigning the opening text below empties it but can reuse its
  // memory, and the sink gets a whole object at a time.
  std::string row;
  LatestAngles angles;
  for (std::size_t f = 0; f < record.frames.size(); ++f) {
    const FrameRecord& frame = record.frames[f];
    // The comma goes before every frame but the first, so none is left after the last; objects and
    // events are separated the same way.
    out << (f ? "," : "") << "\n    {\"frame\": " << std::to_string(frame.frame)
        << ", \"objects\": [";
    const std::vector<const ObjectState*>& objects = frame_objects(f);
    for (std::size_t i = 0; i < objects.size(); ++i) {
      const ObjectState& o = *objects[i];
      // A null pointer means the object has no parent in this frame and is written as null.
      const std::string* parent = record.parent(o);
      row = i ? ",\n      {\"name\": " : "\n      {\"name\": ";
      append_json_string(row, record.name(o));
      row += ", \"parent\": ";
      if (parent) {
        append_json_string(row, *parent);
      } else {
        row += "null";
      }
      row += ", \"world\": ";
      append_json_matrix(row, o.world);
      row += ", \"hpb\": ";
      append_json_angles(row, angles.of(o.world));
      row += '}';
      out << row;
    }
    // A frame without objects closes on its own line as "objects": []}, and the empty frames and
    // events arrays below are kept short in the same way.
    out << (objects.empty() ? "]}" : "\n    ]}");
  }
  out << (record.frames.empty() ? "],\n" : "\n  ],\n");
  out << "  \"events\": [";
  for (std::size_t i = 0; i < record.events.size(); ++i) {
    out << (i ? "," : "") << "\n    " << json_event(record.events[i]);
  }
  out << (record.events.empty() ? "]\n}\n" : "\n  ]\n}\n");
}

}  // namespace tool
