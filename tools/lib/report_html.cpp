#include "report_html.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "placement.h"

namespace tool {
namespace {

constexpr const char* palette[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e",
                                   "#9467bd", "#8c564b", "#e377c2", "#17becf"};
constexpr const char* top_level_colour = "#c8c8c8";

std::string num(double v, int decimals = 1) {
  char buffer[64];
  if (std::fabs(v) < 0.5 * std::pow(10.0, -decimals)) v = 0.0;  // no "-0.0"
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
  return buffer;
}

// A step of 1, 2 or 5 times a power of ten giving about `count` intervals.
double nice_step(double range, int count) {
  const double raw = range / count;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0}) {
    if (raw <= m * power) return m * power;
  }
  return 10.0 * power;
}

struct Point {
  double x, y;
};

// One projection of world positions onto a view, uniform in both axes.
class View {
 public:
  View(double width, double height, int horizontal, int vertical)
      : width_(width), height_(height), h_(horizontal), v_(vertical) {}

  void include(const Vector& p) {
    const double a = component(p, h_), b = component(p, v_);
    lo_a_ = std::min(lo_a_, a), hi_a_ = std::max(hi_a_, a);
    lo_b_ = std::min(lo_b_, b), hi_b_ = std::max(hi_b_, b);
  }

  // Fixes the scale once every position is included.
  void fit() {
    if (lo_a_ > hi_a_) lo_a_ = -1, hi_a_ = 1, lo_b_ = -1, hi_b_ = 1;
    double range_a = std::max(hi_a_ - lo_a_, 1e-6), range_b = std::max(hi_b_ - lo_b_, 1e-6);
    const double span = std::max(range_a, range_b);
    // Flat extents get room, so a path along one axis is not squeezed.
    range_a = std::max(range_a, span * 0.25);
    range_b = std::max(range_b, span * 0.25);
    scale_ =
        std::min((width_ - 2 * margin) / (range_a * 1.1), (height_ - 2 * margin) / (range_b * 1.1));
    mid_a_ = (lo_a_ + hi_a_) / 2, mid_b_ = (lo_b_ + hi_b_) / 2;
  }

  Point at(const Vector& p) const { return {sx(component(p, h_)), sy(component(p, v_))}; }

  // Grid lines and their labels.
  std::string grid() const {
    std::string out;
    const double a0 = mid_a_ - (width_ / 2) / scale_, a1 = mid_a_ + (width_ / 2) / scale_;
    const double b0 = mid_b_ - (height_ / 2) / scale_, b1 = mid_b_ + (height_ / 2) / scale_;
    const double step = nice_step(std::max(a1 - a0, b1 - b0), 8);
    for (double a = std::ceil(a0 / step) * step; a <= a1; a += step) {
      const std::string cls = std::fabs(a) < step * 1e-6 ? "axis" : "grid";
      out += "<line class=\"" + cls + "\" x1=\"" + num(sx(a)) + "\" y1=\"0\" x2=\"" + num(sx(a)) +
             "\" y2=\"" + num(height_) + "\"/>\n";
      out += "<text class=\"tick\" x=\"" + num(sx(a) + 2) + "\" y=\"" + num(height_ - 4) + "\">" +
             num(std::fabs(a) < step * 1e-6 ? 0.0 : a, 0) + "</text>\n";
    }
    for (double b = std::ceil(b0 / step) * step; b <= b1; b += step) {
      const std::string cls = std::fabs(b) < step * 1e-6 ? "axis" : "grid";
      if (sy(b) < 14) continue;  // its label would be cut off
      out += "<line class=\"" + cls + "\" x1=\"0\" y1=\"" + num(sy(b)) + "\" x2=\"" + num(width_) +
             "\" y2=\"" + num(sy(b)) + "\"/>\n";
      out += "<text class=\"tick\" x=\"3\" y=\"" + num(sy(b) - 2) + "\">" +
             num(std::fabs(b) < step * 1e-6 ? 0.0 : b, 0) + "</text>\n";
    }
    return out;
  }

  int horizontal() const { return h_; }
  int vertical() const { return v_; }

 private:
  static constexpr double margin = 24;

  static double component(const Vector& p, int axis) {
    return axis == 0 ? p.x : axis == 1 ? p.y : p.z;
  }
  double sx(double a) const { return width_ / 2 + (a - mid_a_) * scale_; }
  double sy(double b) const { return height_ / 2 - (b - mid_b_) * scale_; }

  double width_, height_;
  int h_, v_;
  double lo_a_ = std::numeric_limits<double>::infinity(), hi_a_ = -lo_a_;
  double lo_b_ = lo_a_, hi_b_ = -lo_a_;
  double scale_ = 1, mid_a_ = 0, mid_b_ = 0;
};

// Where a marker of an event goes, and what its tooltip says.
struct Marker {
  RunEventType type;
  std::string object;
  Vector at;
  std::string label;
};

std::string event_label(const RunEvent& e) {
  switch (e.type) {
    case RunEventType::parent_changed:
      return parent_change_line(e);
    case RunEventType::pose_applied:
      return "frame " + std::to_string(e.frame) + "  " + e.object + ": pose applied by " + e.tag;
    case RunEventType::pose_captured:
      return "frame " + std::to_string(e.frame) + "  " + e.object + ": pose captured by " + e.tag;
  }
  return "";
}

std::string marker_shape(RunEventType type, Point p, const std::string& colour) {
  switch (type) {
    case RunEventType::parent_changed:
      return "<path class=\"mark-parent\" d=\"M" + num(p.x) + " " + num(p.y - 7) +
             " l7 7 l-7 7 l-7 -7 z\" stroke=\"" + colour + "\"/>";
    case RunEventType::pose_applied:
      return "<circle class=\"mark-applied\" cx=\"" + num(p.x) + "\" cy=\"" + num(p.y) +
             "\" r=\"6\" fill=\"" + colour + "\"/>";
    case RunEventType::pose_captured:
      return "<rect class=\"mark-captured\" x=\"" + num(p.x - 5.5) + "\" y=\"" + num(p.y - 5.5) +
             "\" width=\"11\" height=\"11\" stroke=\"" + colour + "\"/>";
  }
  return "";
}

class ReportWriter {
 public:
  explicit ReportWriter(const RunRecord& record) : record_(record) {
    names_ = record.object_names;
    for (const FrameRecord& f : record.frames) {
      for (const ObjectState& o : f.objects) {
        if (std::find(names_.begin(), names_.end(), o.name) == names_.end())
          names_.push_back(o.name);
      }
    }
    for (std::size_t i = 0; i < names_.size(); ++i)
      colour_[names_[i]] = palette[i % std::size(palette)];
    for (const RunEvent& e : record.events) {
      const Vector at = e.type == RunEventType::pose_captured ? e.position : e.after.off;
      markers_.push_back({e.type, e.object, at, event_label(e)});
    }
  }

  std::string write() {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n<title>" +
        html_escape("Tolvane bench: " + record_.scene) + "</title>\n<style>\n" + style() +
        "</style>\n</head>\n<body>\n";
    out += header();
    out += "<div class=\"views\">\n";
    out += view("Top view", "x", "z", 0, 2);
    out += view("Front view", "x", "y", 0, 1);
    out += "</div>\n";
    out += legend();
    out += timeline();
    out += changes_table();
    out += poses_table();
    out += "</body>\n</html>\n";
    return out;
  }

 private:
  bool posed(const std::string& name, std::int32_t frame) const {
    return std::any_of(record_.events.begin(), record_.events.end(), [&](const RunEvent& e) {
      return e.type == RunEventType::pose_applied && e.frame == frame && e.object == name;
    });
  }

  std::string colour_of(const std::optional<std::string>& name) const {
    if (!name) return top_level_colour;
    auto it = colour_.find(*name);
    return it == colour_.end() ? "#444444" : it->second;
  }

  std::pair<std::int32_t, std::int32_t> frame_span() const {
    if (record_.frames.empty()) return {0, 0};
    std::int32_t lo = record_.frames.front().frame, hi = lo;
    for (const FrameRecord& f : record_.frames)
      lo = std::min(lo, f.frame), hi = std::max(hi, f.frame);
    return {lo, hi};
  }

  std::string header() const {
    const auto [first, last] = frame_span();
    MeasuredJump worst;
    int changes = 0;
    for (const RunEvent& e : record_.events) {
      if (e.type != RunEventType::parent_changed) continue;
      ++changes;
      const MeasuredJump jump = e.measured_jump();
      if (std::isnan(jump.value) || jump.value > worst.value) worst = jump;
    }
    return "<h1>" + html_escape(record_.scene) + "</h1>\n<p class=\"summary\">" +
           std::to_string(record_.frames.size()) + " frames (" + std::to_string(first) + " to " +
           std::to_string(last) + ") at " + std::to_string(record_.fps) + " fps, " +
           std::to_string(names_.size()) + " objects, " + std::to_string(changes) +
           (changes == 1 ? " change" : " changes") +
           " of parent, largest jump of a world placement " + html_escape(jump_text(worst)) +
           "</p>\n";
  }

  std::string view(const char* title, const char* h, const char* v, int h_axis, int v_axis) const {
    constexpr double width = 560, height = 420;
    View projection(width, height, h_axis, v_axis);
    for (const FrameRecord& f : record_.frames) {
      for (const ObjectState& o : f.objects) projection.include(o.world.off);
    }
    for (const Marker& m : markers_) projection.include(m.at);
    projection.fit();

    std::string out =
        "<figure class=\"view\">\n<figcaption>" + std::string(title) + " (" + h + " right, " + v +
        " up)</figcaption>\n<svg class=\"plot\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
        num(width, 0) + "\" height=\"" + num(height, 0) + "\" viewBox=\"0 0 " + num(width, 0) +
        " " + num(height, 0) + "\">\n";
    out += projection.grid();
    for (const std::string& name : names_) {
      // One line per stretch of frames in which the object lives; a pose
      // put back is a jump, drawn dashed rather than as a path.
      struct Run {
        std::vector<Point> points;
        std::optional<Point> jumped_from;
      };
      std::vector<Run> runs(1);
      std::optional<Point> last;
      for (const FrameRecord& f : record_.frames) {
        auto it = std::find_if(f.objects.begin(), f.objects.end(),
                               [&](const ObjectState& o) { return o.name == name; });
        if (it == f.objects.end()) {
          if (!runs.back().points.empty()) runs.emplace_back();
          last.reset();
          continue;
        }
        const Point p = projection.at(it->world.off);
        if (last && posed(name, f.frame)) runs.push_back({{}, last});
        runs.back().points.push_back(p);
        last = p;
      }
      const std::string colour = colour_.at(name);
      bool labelled = false;
      for (const Run& run : runs) {
        if (run.points.empty()) continue;
        const Point start = run.points.front();
        std::string points;
        for (const Point& p : run.points) {
          points += (points.empty() ? "" : " ") + num(p.x) + "," + num(p.y);
        }
        if (run.jumped_from) {
          out += "<line class=\"pose-jump\" stroke=\"" + colour + "\" x1=\"" +
                 num(run.jumped_from->x) + "\" y1=\"" + num(run.jumped_from->y) + "\" x2=\"" +
                 num(start.x) + "\" y2=\"" + num(start.y) + "\"/>\n";
        } else {
          out += "<circle class=\"start\" cx=\"" + num(start.x) + "\" cy=\"" + num(start.y) +
                 "\" r=\"3\" fill=\"" + colour + "\"/>\n";
        }
        out += "<polyline class=\"path\" stroke=\"" + colour + "\" points=\"" + points +
               "\"><title>" + html_escape(name) + "</title></polyline>\n";
        if (!labelled) {
          out += "<text class=\"name\" x=\"" + num(start.x + 6) + "\" y=\"" + num(start.y - 6) +
                 "\" fill=\"" + colour + "\">" + html_escape(name) + "</text>\n";
          labelled = true;
        }
      }
    }
    for (const Marker& m : markers_) {
      out += "<g>" + marker_shape(m.type, projection.at(m.at), colour_of(m.object)) + "<title>" +
             html_escape(m.label) + "</title></g>\n";
    }
    return out + "</svg>\n</figure>\n";
  }

  std::string legend() const {
    std::string out = "<div class=\"legend\">\n";
    for (const std::string& name : names_) {
      out += "<span class=\"item\"><span class=\"swatch\" style=\"background:" + colour_.at(name) +
             "\"></span>" + html_escape(name) + "</span>\n";
    }
    out += "<span class=\"item\"><span class=\"swatch\" style=\"background:" +
           std::string(top_level_colour) + "\"></span>top level</span>\n";
    out +=
        "<span class=\"item\"><svg width=\"16\" height=\"16\"><path class=\"mark-parent\" "
        "d=\"M8 1 l7 7 l-7 7 l-7 -7 z\" stroke=\"#333\"/></svg>parent changed</span>\n";
    out +=
        "<span class=\"item\"><svg width=\"16\" height=\"16\"><circle class=\"mark-applied\" "
        "cx=\"8\" cy=\"8\" r=\"6\" fill=\"#888\"/></svg>pose applied</span>\n";
    out +=
        "<span class=\"item\"><svg width=\"16\" height=\"16\"><rect class=\"mark-captured\" "
        "x=\"2.5\" y=\"2.5\" width=\"11\" height=\"11\" stroke=\"#333\"/></svg>pose "
        "captured</span>\n";
    return out + "</div>\n";
  }

  std::string timeline() const {
    const auto [first, last] = frame_span();
    constexpr double label_width = 130, row = 26, width = 1150;
    const double plot = width - label_width - 10;
    const double per_frame = plot / (static_cast<double>(last) - first + 1);
    auto fx = [&](double frame) { return label_width + (frame - first) * per_frame; };
    const double height = row * static_cast<double>(names_.size()) + 30;
    std::string out =
        "<h2>Parents over time</h2>\n<svg class=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" "
        "width=\"" +
        num(width, 0) + "\" height=\"" + num(height, 0) + "\" viewBox=\"0 0 " + num(width, 0) +
        " " + num(height, 0) + "\">\n";
    const double step = std::max(1.0, nice_step(static_cast<double>(last) - first + 1, 12));
    for (double f = std::ceil(first / step) * step; f <= last; f += step) {
      out += "<line class=\"grid\" x1=\"" + num(fx(f + 0.5)) + "\" y1=\"0\" x2=\"" +
             num(fx(f + 0.5)) + "\" y2=\"" + num(height - 18) + "\"/>\n<text class=\"tick\" x=\"" +
             num(fx(f + 0.5)) + "\" y=\"" + num(height - 4) + "\" text-anchor=\"middle\">" +
             num(f, 0) + "</text>\n";
    }
    for (std::size_t i = 0; i < names_.size(); ++i) {
      const std::string& name = names_[i];
      const double y = row * static_cast<double>(i) + 4;
      out += "<text class=\"row-name\" x=\"" + num(label_width - 8) + "\" y=\"" + num(y + 15) +
             "\" text-anchor=\"end\">" + html_escape(name) + "</text>\n";
      // Bars of equal parent over consecutive frames.
      struct Bar {
        std::int32_t from, to;
        std::optional<std::string> parent;
      };
      std::vector<Bar> bars;
      std::optional<std::int32_t> previous_frame;
      for (const FrameRecord& f : record_.frames) {
        auto it = std::find_if(f.objects.begin(), f.objects.end(),
                               [&](const ObjectState& o) { return o.name == name; });
        if (it == f.objects.end()) continue;
        if (!bars.empty() && previous_frame && *previous_frame + 1 == f.frame &&
            bars.back().parent == it->parent) {
          bars.back().to = f.frame;
        } else {
          bars.push_back({f.frame, f.frame, it->parent});
        }
        previous_frame = f.frame;
      }
      for (const Bar& b : bars) {
        const double x0 = fx(b.from), x1 = fx(b.to + 1.0);
        const std::string parent = parent_text(b.parent);
        out += "<rect class=\"bar\" x=\"" + num(x0) + "\" y=\"" + num(y) + "\" width=\"" +
               num(x1 - x0) + "\" height=\"18\" fill=\"" + colour_of(b.parent) + "\"><title>" +
               html_escape(name + " under " + parent + ", frames " + std::to_string(b.from) +
                           " to " + std::to_string(b.to)) +
               "</title></rect>\n";
        if (x1 - x0 > 8.0 * static_cast<double>(parent.size()) + 20) {
          out += "<text class=\"bar-label" + std::string(b.parent ? "" : " dark") + "\" x=\"" +
                 num(x0 + 16) + "\" y=\"" + num(y + 13) + "\">" + html_escape(parent) + "</text>\n";
        }
      }
      for (const RunEvent& e : record_.events) {
        if (e.object != name) continue;
        const Point p{fx(e.frame + 0.5), y + 9};
        out += "<g>" + marker_shape(e.type, p, "#222222") + "<title>" +
               html_escape(event_label(e)) + "</title></g>\n";
      }
    }
    return out + "</svg>\n";
  }

  std::string changes_table() const {
    std::string out = "<h2>Changes of parent</h2>\n";
    std::string rows;
    for (const RunEvent& e : record_.events) {
      if (e.type != RunEventType::parent_changed) continue;
      const MeasuredJump jump = e.measured_jump();
      const bool kept = jump.value == 0.0;
      rows += "<tr><td class=\"n\">" + std::to_string(e.frame) + "</td><td>" +
              html_escape(e.object) + "</td><td>" + html_escape(parent_text(e.old_parent)) +
              "</td><td>" + html_escape(parent_text(e.new_parent)) + "</td><td>" +
              (e.source == ChangeSource::user ? "user" : "tag") + "</td><td class=\"n " +
              (kept ? "kept" : "moved") + "\">" + html_escape(jump_text(jump)) + "</td></tr>\n";
    }
    if (rows.empty()) return out + "<p>None.</p>\n";
    return out +
           "<table>\n<thead><tr><th>frame</th><th>object</th><th>from</th><th>to</th><th>by</th>"
           "<th>jump of the world placement</th></tr></thead>\n<tbody>\n" +
           rows + "</tbody>\n</table>\n";
  }

  std::string poses_table() const {
    std::string rows;
    for (const RunEvent& e : record_.events) {
      if (e.type == RunEventType::parent_changed) continue;
      const bool captured = e.type == RunEventType::pose_captured;
      const Vector position = captured ? e.position : e.after.off;
      Angles a;
      if (captured) {
        a = {e.rotation.x, e.rotation.y, e.rotation.z};
      } else {
        a = matrix_angles(e.after);
      }
      const double deg = 180.0 / 3.14159265358979323846;
      rows += "<tr><td class=\"n\">" + std::to_string(e.frame) + "</td><td>" +
              html_escape(e.object) + "</td><td>" + html_escape(e.tag) + "</td><td>" +
              (captured ? "captured" : "applied") + "</td><td class=\"n\">" + num(position.x, 3) +
              ", " + num(position.y, 3) + ", " + num(position.z, 3) + "</td><td class=\"n\">" +
              num(a.h * deg, 2) + ", " + num(a.p * deg, 2) + ", " + num(a.b * deg, 2) +
              "</td></tr>\n";
    }
    std::string out = "<h2>Poses</h2>\n";
    if (rows.empty()) return out + "<p>None.</p>\n";
    return out +
           "<table>\n<thead><tr><th>frame</th><th>object</th><th>tag</th><th></th><th>world "
           "position</th>"
           "<th>heading, pitch, bank (degrees)</th></tr></thead>\n<tbody>\n" +
           rows + "</tbody>\n</table>\n";
  }

  static std::string style() {
    return "body { font: 14px/1.4 system-ui, sans-serif; margin: 16px 20px; color: #222; "
           "background: #fff; }\n"
           "h1 { font-size: 20px; margin: 0 0 4px; }\n"
           "h2 { font-size: 16px; margin: 18px 0 6px; }\n"
           ".summary { margin: 0 0 10px; color: #555; }\n"
           ".views { display: flex; gap: 14px; flex-wrap: wrap; }\n"
           ".view { margin: 0; }\n"
           "figcaption { font-weight: 600; margin-bottom: 4px; }\n"
           "svg.plot, svg.timeline { border: 1px solid #ccc; background: #fcfcfc; }\n"
           ".grid { stroke: #e6e6e6; stroke-width: 1; }\n"
           ".axis { stroke: #b0b0b0; stroke-width: 1; }\n"
           ".tick { font-size: 10px; fill: #888; }\n"
           ".path { fill: none; stroke-width: 2; stroke-linejoin: round; }\n"
           ".pose-jump { stroke-width: 1.5; stroke-dasharray: 5 4; }\n"
           ".name { font-size: 12px; font-weight: 600; }\n"
           ".mark-parent { fill: #fff; stroke-width: 2.5; }\n"
           ".mark-applied { stroke: #000; stroke-width: 1.5; }\n"
           ".mark-captured { fill: none; stroke-width: 2.5; }\n"
           ".legend { display: flex; gap: 18px; flex-wrap: wrap; margin: 8px 0; align-items: "
           "center; }\n"
           ".legend .item { display: inline-flex; gap: 6px; align-items: center; }\n"
           ".swatch { display: inline-block; width: 14px; height: 14px; border-radius: 2px; }\n"
           ".row-name { font-size: 12px; }\n"
           ".bar { stroke: #fff; stroke-width: 1; }\n"
           ".bar-label { font-size: 11px; fill: #fff; }\n"
           ".bar-label.dark { fill: #333; }\n"
           "table { border-collapse: collapse; }\n"
           "th, td { border: 1px solid #ddd; padding: 3px 10px; text-align: left; }\n"
           "th { background: #f2f2f2; }\n"
           "td.n { text-align: right; font-variant-numeric: tabular-nums; }\n"
           "td.kept { color: #1a7f37; }\n"
           "td.moved { color: #c0392b; font-weight: 600; }\n";
  }

  const RunRecord& record_;
  std::vector<std::string> names_;
  std::map<std::string, std::string> colour_;
  std::vector<Marker> markers_;
};

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string report_html(const RunRecord& record) { return ReportWriter(record).write(); }

}  // namespace tool
