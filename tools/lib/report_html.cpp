/*
 * Builds one HTML page from a run record by joining strings: drawn paths, a timeline of parents,
 * tables, and the record itself as JSON for the page's script. The writer's constructor first
 * settles object names, colours and event markers, and its other methods read that shared state
 * and return pieces that are joined in page order. The two views gather positions, fix a
 * projection and then draw through it. The script repeats the projection and timeline formulas
 * from data attributes, so the two sides have to change together. Element ids and class names tie
 * the markup to the script and the style sheet.
 */
#include "report_html.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "json_output.h"
#include "placement.h"
#include "safe_text.h"

namespace tool {
namespace {

// Handed out by position in the name list and reused modulo the count, so the ninth object gets
// the first colour again.
constexpr const char* palette[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e",
                                   "#9467bd", "#8c564b", "#e377c2", "#17becf"};
constexpr const char* top_level_colour = "#c8c8c8";

// Values that would round to zero become a plain zero first: with one decimal the limit is 0.05,
// so -0.04 prints as "0.0". NaN fails the comparison and goes on to snprintf.
std::string num(double v, int decimals = 1) {
  char buffer[64];
  if (std::fabs(v) < 0.5 * std::pow(10.0, -decimals)) v = 0.0;  // no "-0.0"
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
  return buffer;
}

// A step of 1, 2 or 5 times a power of ten giving about `count` intervals.
double nice_step(double range, int count) {
  // The range has to be positive, since its logarithm is taken. A range of 100 in 8 parts gives a
  // raw step of 12.5 and a power of 10; 10 is too small, so the step is 20.
  const double raw = range / count;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0}) {
    if (raw <= m * power) return m * power;
  }
  // Reached when the raw step is above five powers: 70 has a power of 10, passes 10, 20 and 50,
  // and becomes 100.
  return 10.0 * power;
}

// A place in SVG pixels, with y growing downward, unlike the world's upright axis.
struct Point {
  double x, y;
};

// One projection of world positions onto a view, uniform in both axes.
class View {
 public:
  // The last two arguments are axis numbers as component() reads them. The order of calls matters:
  // include() for each position, then fit_height(), then fit(); at(), grid() and data_attributes()
  // give meaningful results only after that.
  View(double width, double height, int horizontal, int vertical)
      : width_(width), height_(height), h_(horizontal), v_(vertical) {}

  // Fits the height to the extent's proportions within [min_height, height]
  // so a flat motion gets a flat view instead of an empty one.
  void fit_height(double min_height) {
    // A low bound above the high one means that nothing was included; the height then stays at its
    // maximum.
    if (lo_a_ > hi_a_) return;
    // The floor of 1e-6 keeps the division below finite when the motion has no width.
    const double range_a = std::max(hi_a_ - lo_a_, 1e-6), range_b = hi_b_ - lo_b_;
    // For a width of 560, a motion 400 wide and 200 high wants 512 * 0.5 + 48 + 40 = 344 pixels. A
    // square one wants 600 and is cut to the height given to the constructor.
    const double wanted = (width_ - 2 * margin) * range_b / range_a + 2 * margin + 40;
    // Whole pixels: the page's script projects with the size it reads back.
    height_ = std::round(std::clamp(wanted, min_height, height_));
  }

  double width() const { return width_; }
  double height() const { return height_; }

  // What the page's script needs to draw at a frame in this projection.
  std::string data_attributes() const {
    // Seventeen significant digits bring a double back exactly, so the page's script projects with
    // the same scale and middle as at().
    char buffer[256];
    std::snprintf(buffer, sizeof buffer,
                  "data-h=\"%d\" data-v=\"%d\" data-scale=\"%.17g\" data-mid-a=\"%.17g\" "
                  "data-mid-b=\"%.17g\"",
                  h_, v_, scale_, mid_a_, mid_b_);
    return buffer;
  }

  // World units of the view's smaller side.
  double world_span() const { return std::min(width_, height_) / scale_; }

  void include(const Vector& p) {
    const double a = component(p, h_), b = component(p, v_);
    // The order of arguments matters: with the bound first, std::min and std::max return the bound
    // when the new value is NaN, so an undefined coordinate does not spoil the extent.
    lo_a_ = std::min(lo_a_, a), hi_a_ = std::max(hi_a_, a);
    lo_b_ = std::min(lo_b_, b), hi_b_ = std::max(hi_b_, b);
  }

  // Fixes the scale once every position is included.
  void fit() {
    // With no positions the view shows -1 to 1 on both axes, since infinite bounds would give no
    // usable scale.
    if (lo_a_ > hi_a_) lo_a_ = -1, hi_a_ = 1, lo_b_ = -1, hi_b_ = 1;
    // A single point has no range in either axis; the floor keeps the scale finite.
    double range_a = std::max(hi_a_ - lo_a_, 1e-6), range_b = std::max(hi_b_ - lo_b_, 1e-6);
    const double span = std::max(range_a, range_b);
    // Flat extents get room, so a path along one axis is not squeezed.
    range_a = std::max(range_a, span * 0.25);
    range_b = std::max(range_b, span * 0.25);
    // The smaller scale wins so that both axes fit, with a tenth of extra room inside the margins.
    // For 400 by 200 units in 560 by 344 pixels the candidates are 512 / 440 = 1.16 and 296 / 220
    // = 1.35, so 1.16 is used.
    scale_ =
        std::min((width_ - 2 * margin) / (range_a * 1.1), (height_ - 2 * margin) / (range_b * 1.1));
    // Taken from the real bounds, not the widened ranges, so a flat path sits in the middle of the
    // room it was given.
    mid_a_ = (lo_a_ + hi_a_) / 2, mid_b_ = (lo_b_ + hi_b_) / 2;
  }

  Point at(const Vector& p) const { return {sx(component(p, h_)), sy(component(p, v_))}; }

  // Grid lines and their labels.
  std::string grid() const {
    std::string out;
    // The world range across the full width, margins included, so grid lines run to the edges of
    // the picture.
    const double a0 = mid_a_ - (width_ / 2) / scale_, a1 = mid_a_ + (width_ / 2) / scale_;
    const double b0 = mid_b_ - (height_ / 2) / scale_, b1 = mid_b_ + (height_ / 2) / scale_;
    const double step = nice_step(std::max(a1 - a0, b1 - b0), 8);
    // Starts at the first multiple of the step at or after the left edge, so lines fall on round
    // coordinates wherever the motion lies.
    for (double a = std::ceil(a0 / step) * step; a <= a1; a += step) {
      // Repeated addition can miss zero by a rounding error, so the axis is recognised within a
      // millionth of a step instead of by equality.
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
  // Pixels kept free on each side of the motion, hence the 2 * margin in the fitting.
  static constexpr double margin = 24;

  // Axis 0 is x, 1 is y and any other number is z; the script uses the same numbers as array
  // indices.
  static double component(const Vector& p, int axis) {
    return axis == 0 ? p.x : axis == 1 ? p.y : p.z;
  }
  // This and sy() are repeated in the script's project(); a change to one side alone would draw
  // the axes of the chosen frame off their paths.
  double sx(double a) const { return width_ / 2 + (a - mid_a_) * scale_; }
  // Subtracts because SVG's y grows downward while larger world values belong higher up.
  double sy(double b) const { return height_ / 2 - (b - mid_b_) * scale_; }

  double width_, height_;
  int h_, v_;
  // Inverted infinities mark an empty extent, and the first include() replaces both bounds. The
  // initialisers read lo_a_, so it has to stay declared ahead of the other bounds.
  double lo_a_ = std::numeric_limits<double>::infinity(), hi_a_ = -lo_a_;
  double lo_b_ = lo_a_, hi_b_ = -lo_a_;
  double scale_ = 1, mid_a_ = 0, mid_b_ = 0;
};

std::string event_label(const RunEvent& e) { return scene_event_line(e); }

// Draws a glyph of fixed pixel size around `p`. A restored pose takes the colour as its fill and
// the other shapes take it as their stroke; the rest of their look comes from the style sheet.
std::string marker_shape(RunEventType type, Point p, const std::string& colour) {
  switch (type) {
    case RunEventType::parent_changed:
      // A diamond drawn with relative moves from its top corner, 7 pixels above the point, so it
      // reaches 7 pixels to each side.
      return "<path class=\"mark-parent\" d=\"M" + num(p.x) + " " + num(p.y - 7) +
             " l7 7 l-7 7 l-7 -7 z\" stroke=\"" + colour + "\"/>";
    case RunEventType::pose_applied:
      return "<circle class=\"mark-applied\" cx=\"" + num(p.x) + "\" cy=\"" + num(p.y) +
             "\" r=\"6\" fill=\"" + colour + "\"/>";
    case RunEventType::pose_captured:
      return "<rect class=\"mark-captured\" x=\"" + num(p.x - 5.5) + "\" y=\"" + num(p.y - 5.5) +
             "\" width=\"11\" height=\"11\" stroke=\"" + colour + "\"/>";
    case RunEventType::object_deleted:
      return "<path class=\"mark-deleted\" d=\"M" + num(p.x - 6) + " " + num(p.y - 6) +
             " l12 12 m0 -12 l-12 12\" stroke=\"" + colour + "\"/>";
    case RunEventType::tag_moved:
      // A triangle whose tip is 7 pixels above the point and whose base is 5 below it.
      return "<path class=\"mark-tag\" d=\"M" + num(p.x) + " " + num(p.y - 7) +
             " l7 12 l-14 0 z\" stroke=\"" + colour + "\"/>";
    // Both types share the plus sign, and the legend explains them in one entry.
    case RunEventType::link_changed:
    case RunEventType::parameter_changed:
      return "<path class=\"mark-param\" d=\"M" + num(p.x - 6) + " " + num(p.y) +
             " l12 0 m-6 -6 l0 12\" stroke=\"" + colour + "\"/>";
  }
  // Reached for a type that the switch does not name: the group then has no glyph but keeps its
  // tooltip.
  return "";
}

// Where a marker of an event goes, and what its tooltip says.
struct Marker {
  RunEventType type;
  std::string object;
  // A world position; the views project it, while the timeline ignores it and places the marker by
  // frame.
  Vector at;
  // Plain text, escaped when group_svg() writes the tooltip.
  std::string label;
  std::int32_t frame;
  std::size_t index;  // in the record's events
};

// Markers drawn at one place: one glyph, the count when there are several,
// every event in the tooltip and in data-events.
struct MarkerGroup {
  // In pixels, the place of the marker that opened the group; markers that join later do not move
  // it.
  Point at;
  // Points into the vector passed to group_markers(), which has to outlive the group and stay
  // unchanged. Each group starts with one marker, so front() is valid.
  std::vector<const Marker*> markers;
};

// The first marker of the group decides the glyph, and one colour serves the whole group, even
// when it holds events of different types or objects.
std::string group_svg(const MarkerGroup& g, const std::string& colour) {
  // Indices are joined with spaces and labels with line breaks, so events 3 and 5 give "3 5" and a
  // tooltip of two lines.
  std::string indices, labels;
  for (const Marker* m : g.markers) {
    indices += (indices.empty() ? "" : " ") + std::to_string(m->index);
    labels += (labels.empty() ? "" : "\n") + m->label;
  }
  std::string out = "<g class=\"marker\" data-events=\"" + indices + "\">" +
                    marker_shape(g.markers.front()->type, g.at, colour);
  if (g.markers.size() > 1) {
    // The badge sits 9 pixels right of and above the glyph; the number's baseline is 3.5 pixels
    // under the badge's centre, so the digits look centred.
    out += "<circle class=\"count-badge\" cx=\"" + num(g.at.x + 9) + "\" cy=\"" + num(g.at.y - 9) +
           "\" r=\"7\"/><text class=\"count\" x=\"" + num(g.at.x + 9) + "\" y=\"" +
           num(g.at.y - 5.5) + "\" text-anchor=\"middle\">" + std::to_string(g.markers.size()) +
           "</text>";
  }
  // Escapes the joined labels once, here, so the markers have to carry unescaped text.
  return out + "<title>" + html_escape(labels) + "</title></g>\n";
}

// Groups markers of one frame that land within a few pixels of each other.
template <typename Place>
std::vector<MarkerGroup> group_markers(const std::vector<Marker>& markers, Place place) {
  std::vector<MarkerGroup> groups;
  // Runs parallel to `groups`: entry i is the frame shared by the markers of group i.
  std::vector<std::int32_t> frames;
  for (const Marker& m : markers) {
    const Point p = place(m);
    bool joined = false;
    for (std::size_t i = 0; i < groups.size() && !joined; ++i) {
      // Compares with the group's first marker, so groups cannot grow along a chain. At x = 0, 5
      // and 10 on one frame and one height, the second joins the first and the third opens its own
      // group.
      if (frames[i] == m.frame && std::fabs(groups[i].at.x - p.x) < 6 &&
          std::fabs(groups[i].at.y - p.y) < 6) {
        groups[i].markers.push_back(&m);
        joined = true;
      }
    }
    if (!joined) {
      // `m` is a reference to an element of `markers`, so the stored address stays valid after the
      // loop.
      groups.push_back({p, {&m}});
      frames.push_back(m.frame);
    }
  }
  return groups;
}

// Name labels placed where they overlap no label placed before them.
class LabelPlacer {
 public:
  LabelPlacer(double width, double height) : width_(width), height_(height) {}

  // Keeps labels off a glyph drawn around `at`.
  void reserve(Point at, double radius) {
    // Glyphs have to be reserved before the first place(), since a label already placed is not
    // moved again.
    taken_.push_back({at.x - radius, at.y - radius, 2 * radius, 2 * radius});
  }

  // The text's baseline origin near `anchor`.
  Point place(Point anchor, std::size_t characters) {
    const double w = 7.0 * static_cast<double>(characters) + 2, h = 13;
    // Tried in this order: right of the anchor, left of it, further off on the right, then
    // centred. A name of four characters is 30 wide, so its left places start 36 pixels before the
    // anchor.
    const Point offsets[] = {{6, -6},  {6, 14}, {-6 - w, -6},  {-6 - w, 14},
                             {6, -20}, {6, 28}, {-w / 2, -12}, {-w / 2, 24}};
    for (const Point& o : offsets) {
      // The offsets are for the text's baseline, while a box starts at its top left corner: it
      // reaches 11 pixels above the baseline and 2 below it.
      const Box b{anchor.x + o.x, anchor.y + o.y - h + 2, w, h};
      // A place that would cut the label at the edge of the view is passed over, even if nothing
      // else is there.
      if (b.x < 0 || b.y < 0 || b.x + w > width_ || b.y + h > height_) continue;
      if (std::none_of(taken_.begin(), taken_.end(), [&](const Box& t) { return t.overlaps(b); })) {
        taken_.push_back(b);
        return {anchor.x + o.x, anchor.y + o.y};
      }
    }
    // Crowded: below everything placed so far at this side.
    double y = anchor.y - 6;
    // Moves the label so that its box starts where the overlapped one ends: for a lower edge at 50
    // the baseline becomes 61, and 61 - 13 + 2 is 50 again.
    for (const Box& t : taken_) {
      if (t.overlaps({anchor.x + 6, y - h + 2, w, h})) y = t.y + t.h + h - 2;
    }
    taken_.push_back({anchor.x + 6, y - h + 2, w, h});
    return {anchor.x + 6, y};
  }

 private:
  struct Box {
    double x, y, w, h;
    bool overlaps(const Box& o) const {
      // Strict comparisons let boxes touch at an edge without counting as overlapping; the
      // fallback in place() puts a label exactly there.
      return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h;
    }
  };
  double width_, height_;
  std::vector<Box> taken_;
};

// Gathers what the sections share once, in the constructor; write() and the methods it calls only
// read it.
class ReportWriter {
 public:
  explicit ReportWriter(const RunRecord& record) : record_(record) {
    // Keeps the record's order and then adds objects seen only in frames, in order of appearance.
    // The script builds its table rows by the same rule.
    names_ = record.object_names;
    for (const FrameRecord& f : record.frames) {
      for (const ObjectState& o : f.objects) {
        if (std::find(names_.begin(), names_.end(), o.name) == names_.end())
          names_.push_back(o.name);
      }
    }
    // Each name gets a colour here, which is why later code can use colour_.at() for names in the
    // list.
    for (std::size_t i = 0; i < names_.size(); ++i)
      colour_[names_[i]] = palette[i % std::size(palette)];
    // Every event gets a marker at its own index, so the numbers in data-events stay positions in
    // the record's event list.
    for (std::size_t i = 0; i < record.events.size(); ++i) {
      const RunEvent& e = record.events[i];
      markers_.push_back({e.type, e.object, e.at(), event_label(e), e.frame, i});
    }
  }

  std::string write() {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n<title>" +
        html_escape("Tolvane bench: " + record_.scene) + "</title>\n<style>\n" + style() +
        "</style>\n</head>\n<body>\n";
    out += header();
    out += scrubber();
    out += "<div class=\"views\">\n";
    // Axis numbers, right then up: x to the right and z upward here.
    out += view("top", "Top view", 0, 2);
    // The upright view that shows more of the motion: front (x) or side (z).
    if (extent(0) >= extent(2)) {
      out += view("front", "Front view", 0, 1);
    } else {
      out += view("side", "Side view", 2, 1);
    }
    out += "</div>\n";
    out += legend();
    out += now_table();
    out += timeline();
    out += changes_table();
    out += poses_table();
    // The script comes last because it looks up the slider, tables and drawings as soon as it
    // runs, so their elements have to exist already. The JSON precedes it for the same reason.
    out += "<script type=\"application/json\" id=\"run-record\">" + embedded_json() +
           "</script>\n<script>\n" + script() + "</script>\n";
    out += "</body>\n</html>\n";
    return out;
  }

 private:
  // Tells view() where to break a path: the object's position on this frame comes from a restored
  // pose, not from moving along.
  bool posed(const std::string& name, std::int32_t frame) const {
    return std::any_of(record_.events.begin(), record_.events.end(), [&](const RunEvent& e) {
      return e.type == RunEventType::pose_applied && e.frame == frame && e.object == name;
    });
  }

  std::string colour_of(const std::optional<std::string>& name) const {
    // No name means top level and gets the light grey. A name without a colour gets a dark grey,
    // the same one the script falls back to.
    if (!name) return top_level_colour;
    auto it = colour_.find(*name);
    return it == colour_.end() ? "#444444" : it->second;
  }

  std::pair<std::int32_t, std::int32_t> frame_span() const {
    // Without frames the span is 0 to 0, so the slider and the timeline still have one frame to
    // show.
    if (record_.frames.empty()) return {0, 0};
    // Searches for the lowest and highest number, so the result does not depend on the order of
    // the frames.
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
      // A jump that cannot be measured outranks any number. Once `worst` is NaN the comparison
      // with it is false, so a later finite jump cannot replace it and hide it from the summary.
      if (std::isnan(jump.value) || jump.value > worst.value) worst = jump;
    }
    return "<h1>" + html_escape(record_.scene) + "</h1>\n<p class=\"summary\">" +
           std::to_string(record_.frames.size()) + " frames (" + std::to_string(first) + " to " +
           std::to_string(last) + ") at " + std::to_string(record_.fps) + " fps, " +
           std::to_string(names_.size()) + " objects, " + std::to_string(changes) +
           (changes == 1 ? " change" : " changes") +
           " of parent, largest jump of a world placement " + html_escape(jump_text(worst)) +
           "</p>\n" + refusal();
  }

  // Why a module that refused to load or start was not played, and the
  // loads that failed; nothing for a played run.
  std::string refusal() const {
    const RunLog& log = record_.log;
    if (log.outcome != RunOutcome::refused) return "";
    std::string out =
        "<p class=\"summary\">not played: " + html_escape(valid_utf8(log.error)) + "</p>\n";
    // Without failed loads the reason stands alone, with no heading over an empty list.
    if (log.failed_loads.empty()) return out;
    out += "<p class=\"summary\">failed loads:</p>\n<ul>\n";
    for (const std::string& line : log.failed_loads) {
      out += "<li>" + html_escape(valid_utf8(line)) + "</li>\n";
    }
    return out + "</ul>\n";
  }

  // How far the objects and markers spread along a world axis.
  double extent(int axis) const {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    auto take = [&](const Vector& p) {
      const double c = axis == 0 ? p.x : axis == 1 ? p.y : p.z;
      // Infinite and undefined coordinates are left out; a single one would otherwise decide which
      // upright view is drawn.
      if (std::isfinite(c)) lo = std::min(lo, c), hi = std::max(hi, c);
    };
    for (const FrameRecord& f : record_.frames) {
      for (const ObjectState& o : f.objects) take(o.world.off);
    }
    for (const Marker& m : markers_) take(m.at);
    // Nothing finite was found, so the bounds are still inverted and the spread counts as zero.
    return lo > hi ? 0.0 : hi - lo;
  }

  // The frames between ticks on a path: about ten along the run.
  std::int32_t tick_step() const {
    // A run of 25 frames gives a raw step of 2.5 and so a tick every 5 frames; 5 frames give 0.5,
    // raised to 1. The step is thus never zero, which ticks() needs for its remainder.
    const auto [first, last] = frame_span();
    return static_cast<std::int32_t>(
        std::max(1.0, nice_step(static_cast<double>(last) - first + 1, 10)));
  }

  // The longest axis of any object at any frame, for drawing axes to scale.
  double longest_axis() const {
    // Lengths are summed in double, so large float components do not overflow when squared.
    double longest = 0;
    for (const FrameRecord& f : record_.frames) {
      for (const ObjectState& o : f.objects) {
        for (const Vector* v : {&o.world.v1, &o.world.v2, &o.world.v3}) {
          const double len =
              std::sqrt(double(v->x) * v->x + double(v->y) * v->y + double(v->z) * v->z);
          if (std::isfinite(len)) longest = std::max(longest, len);
        }
      }
    }
    // view() divides by this, so a run without frames or with only zero axes counts as length 1.
    return longest > 0 ? longest : 1.0;
  }

  std::string view(const char* id, const char* title, int h_axis, int v_axis) const {
    static constexpr const char* axis_names[] = {"x", "y", "z"};
    // The height of 420 is an upper limit; fit_height() may lower it to 220.
    View projection(560, 420, h_axis, v_axis);
    for (const FrameRecord& f : record_.frames) {
      for (const ObjectState& o : f.objects) projection.include(o.world.off);
    }
    // Events can lie away from the recorded object positions, so their places count towards the
    // extent as well.
    for (const Marker& m : markers_) projection.include(m.at);
    // Has to come before fit(), because the scale depends on the final height.
    projection.fit_height(220);
    projection.fit();
    const double width = projection.width(), height = projection.height();
    // Axes drawn 7% of the view's smaller side long for the longest axis.
    const double axis_pixels = 0.07 * std::min(width, height) / longest_axis();

    // The script multiplies world axes by axis_pixels. With a smaller side of 344 and a longest
    // axis of 2, it is 12.04 pixels a unit, so that axis is 24 pixels long when it lies flat in
    // the view.
    std::string out =
        "<figure class=\"view\">\n<figcaption>" + std::string(title) + " (" + axis_names[h_axis] +
        " right, " + axis_names[v_axis] + " up)</figcaption>\n<svg class=\"plot\" id=\"view-" + id +
        "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width, 0) + "\" height=\"" +
        num(height, 0) + "\" viewBox=\"0 0 " + num(width, 0) + " " + num(height, 0) + "\" " +
        projection.data_attributes() + " data-axis-pixels=\"" + number_text(axis_pixels) + "\">\n";
    out += projection.grid();
    LabelPlacer labels(width, height);
    const std::vector<MarkerGroup> groups =
        group_markers(markers_, [&](const Marker& m) { return projection.at(m.at); });
    // Radius 16 covers the count badge, whose centre is 9 pixels away and whose radius is 7; a
    // lone glyph needs only 8. This has to precede the labels placed in the loop below.
    for (const MarkerGroup& g : groups) labels.reserve(g.at, g.markers.size() > 1 ? 16 : 8);
    const std::int32_t step = tick_step();
    for (const std::string& name : names_) {
      // One line per stretch of frames in which the object lives; a pose
      // put back is a jump, drawn dashed rather than as a path.
      struct Run {
        // `points` and `frames` grow together, entry by entry; ticks() relies on that.
        std::vector<Point> points;
        // Set when the stretch begins with a restored pose: the last point before it, where the
        // dashed line starts.
        std::optional<Point> jumped_from;
        std::vector<std::int32_t> frames{};
      };
      // Begins with one empty run so that runs.back() is valid from the first frame on.
      std::vector<Run> runs(1);
      std::optional<Point> last;
      for (const FrameRecord& f : record_.frames) {
        auto it = std::find_if(f.objects.begin(), f.objects.end(),
                               [&](const ObjectState& o) { return o.name == name; });
        if (it == f.objects.end()) {
          // Opens a new run only after one that holds points, so a long absence leaves a single
          // empty run behind, which the drawing loop skips.
          if (!runs.back().points.empty()) runs.emplace_back();
          // Forgetting the last point keeps a pose restored on the frame of return from being
          // drawn as a jump across the gap.
          last.reset();
          continue;
        }
        const Point p = projection.at(it->world.off);
        // With a pose applied on frame 3 of frames 0 to 4, the first run holds 0 to 2 and the
        // second holds 3 and 4, with the point of frame 2 as its jump start.
        if (last && posed(name, f.frame)) runs.push_back({{}, last});
        runs.back().points.push_back(p);
        runs.back().frames.push_back(f.frame);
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
        // A run that follows a restored pose gets the dashed line; one that begins the object's
        // life, or its return after a gap, gets the start dot.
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
        out += ticks(run.points, run.frames, step, colour);
        // The name is written once, at the first stretch that has points, however often the path
        // is broken.
        if (!labelled) {
          const Point at = labels.place(start, name.size());
          out += "<text class=\"name\" x=\"" + num(at.x) + "\" y=\"" + num(at.y) + "\" fill=\"" +
                 colour + "\">" + html_escape(name) + "</text>\n";
          labelled = true;
        }
      }
    }
    // Drawn after the paths so that markers lie on top of them; the empty layer that follows is
    // filled by the script and lies above both.
    for (const MarkerGroup& g : groups) out += group_svg(g, colour_of(g.markers.front()->object));
    out += "<g class=\"now\"></g>\n";
    return out + "</svg>\n</figure>\n";
  }

  // Chevrons every `step` frames along a path, pointing the way it moves,
  // each with its frame in the tooltip.
  static std::string ticks(const std::vector<Point>& points,
                           const std::vector<std::int32_t>& frames, std::int32_t step,
                           const std::string& colour) {
    std::string out;
    for (std::size_t i = 0; i < points.size(); ++i) {
      // Counts by absolute frame number, so ticks of different objects fall on the same frames.
      // The first point is left out because it has no predecessor to give a direction.
      if (frames[i] % step != 0 || i == 0) continue;
      const Point from = points[i - 1];
      // The direction runs from the previous point to the next one, which smooths corners; at the
      // end of the run it comes from the last step alone.
      const Point to = i + 1 < points.size() ? points[i + 1] : points[i];
      const double dx = to.x - from.x, dy = to.y - from.y, len = std::hypot(dx, dy);
      const Point p = points[i];
      const std::string title = "<title>frame " + std::to_string(frames[i]) + "</title>";
      // Without a usable direction the division below would fail, so a dot is drawn. An object
      // that goes out and straight back around this frame gets one as well, since its two
      // neighbours coincide.
      if (len < 1e-3) {
        out += "<circle class=\"tick-dot\" cx=\"" + num(p.x) + "\" cy=\"" + num(p.y) +
               "\" r=\"2\" fill=\"" + colour + "\">" + title + "</circle>\n";
        continue;
      }
      const double ux = dx / len, uy = dy / len;
      // The unit direction and its perpendicular give the two arms. Moving right at (100, 50), the
      // line goes from (95, 46) to the tip at (101, 50) and back to (95, 54).
      out += "<path class=\"frame-tick\" stroke=\"" + colour + "\" d=\"M" +
             num(p.x - 5 * ux + 4 * uy) + " " + num(p.y - 5 * uy - 4 * ux) + " L" +
             num(p.x + 1 * ux) + " " + num(p.y + 1 * uy) + " L" + num(p.x - 5 * ux - 4 * uy) + " " +
             num(p.y - 5 * uy + 4 * ux) + "\">" + title + "</path>\n";
    }
    return out;
  }

  std::string legend() const {
    std::string out = "<div class=\"legend\">\n";
    for (const std::string& name : names_) {
      out += "<span class=\"item\"><span class=\"swatch\" style=\"background:" + colour_.at(name) +
             "\"></span>" + html_escape(name) + "</span>\n";
    }
    out += "<span class=\"item\"><span class=\"swatch\" style=\"background:" +
           std::string(top_level_colour) + "\"></span>top level</span>\n";
    // Both arguments go into the page unescaped, so callers have to pass finished markup and plain
    // text of their own, not names from the record.
    auto item = [](const std::string& svg, const std::string& text) {
      return "<span class=\"item\"><svg width=\"22\" height=\"16\">" + svg + "</svg>" + text +
             "</span>\n";
    };
    out += item("<circle class=\"start\" cx=\"11\" cy=\"8\" r=\"3\" fill=\"#555\"/>",
                "start of a path (first recorded frame)");
    // Uses the same tick_step() as the views, so the stated interval matches the chevrons drawn.
    out += item("<path class=\"frame-tick\" stroke=\"#555\" d=\"M6 4 L12 8 L6 12\"/>",
                "every " + std::to_string(tick_step()) +
                    " frames, pointing the way the object moves (a dot: it stands still)");
    out += item("<line class=\"pose-jump\" stroke=\"#555\" x1=\"1\" y1=\"8\" x2=\"21\" y2=\"8\"/>",
                "pose put back: the jump to the stored pose");
    out += item(marker_shape(RunEventType::parent_changed, {11, 8}, "#333"), "parent changed");
    out += item(marker_shape(RunEventType::pose_applied, {11, 8}, "#888"), "pose put back");
    out += item(marker_shape(RunEventType::pose_captured, {11, 8}, "#333"), "pose captured");
    out += item(marker_shape(RunEventType::object_deleted, {11, 8}, "#333"), "object deleted");
    // Placed one pixel lower than the others: the triangle spans 7 above to 5 below, so it fills 2
    // to 14 of the 16 pixels.
    out += item(marker_shape(RunEventType::tag_moved, {11, 9}, "#333"), "tag moved here");
    out += item(marker_shape(RunEventType::link_changed, {11, 8}, "#333"),
                "link or parameter changed");
    out += item(
        "<circle class=\"count-badge\" cx=\"11\" cy=\"8\" r=\"7\"/><text class=\"count\" "
        "x=\"11\" y=\"11.5\" text-anchor=\"middle\">3</text>",
        "events on one frame at one place");
    out += item(
        "<line class=\"axis-x\" x1=\"2\" y1=\"8\" x2=\"20\" y2=\"8\"/><line class=\"axis-y\" "
        "x1=\"2\" y1=\"14\" x2=\"20\" y2=\"14\"/><line class=\"axis-z\" x1=\"2\" y1=\"2\" "
        "x2=\"20\" y2=\"2\"/>",
        "the object's x, y, z axes at the chosen frame, to scale");
    // The tolerance is printed from its constant, so the explanation follows when that value
    // changes.
    out +=
        "</div>\n<p class=\"legend-note\">Jumps of the world placement: <span "
        "class=\"kept\">green 0</span> when every one of the twelve components of the world "
        "matrix changed by at most " +
        number_text(jump_tolerance_ulps) +
        " units in the last place of a 32-bit float at that component's magnitude (rounding, "
        "not a move); <span class=\"moved\">red</span> with the largest change, printed to "
        "that precision, when the object moved.</p>\n";
    return out;
  }

  std::string scrubber() const {
    // The script reads its first and last frame from the slider's min and max and holds every
    // requested frame within them.
    const auto [first, last] = frame_span();
    return "<div class=\"scrubber\"><button type=\"button\" id=\"play\">Play</button>"
           "<input type=\"range\" id=\"frame\" min=\"" +
           std::to_string(first) + "\" max=\"" + std::to_string(last) + "\" step=\"1\" value=\"" +
           std::to_string(first) + "\"/><span>frame <output id=\"frame-number\">" +
           std::to_string(first) +
           "</output></span><span class=\"hint\">keys: left and right step one frame, "
           "page up and down ten, home and end, space plays and pauses; #frame=N in the "
           "address opens frame N</span></div>\n";
  }

  std::string colours_json() const {
    std::string out;
    for (const std::string& name : names_) {
      std::string quoted = "\"";
      for (const char c : name) {
        // Quotes and backslashes get a backslash so that they cannot end or alter the JSON string.
        if (c == '"' || c == '\\') quoted += '\\';
        // Control characters may not stand bare in a JSON string, so they are dropped. The cast
        // matters where char is signed: bytes of 0x80 and above would be negative and be dropped
        // too, breaking UTF-8 names.
        if (static_cast<unsigned char>(c) >= 0x20) quoted += c;
      }
      out += (out.empty() ? "" : ", ") + quoted + "\": \"" + colour_.at(name) + "\"";
    }
    return "{" + out + "}";
  }

  std::string now_table() const {
    // The JSON stands in an attribute, so its quotes are escaped for HTML; the browser undoes that
    // before the script parses it. The body stays empty until the script fills it.
    return "<h2>At the chosen frame</h2>\n<table id=\"now\" data-colours=\"" +
           html_escape(colours_json()) +
           "\">\n<thead><tr><th>object</th>"
           "<th>parent</th><th>x</th><th>y</th><th>z</th><th>heading</th><th>pitch</th>"
           "<th>bank</th></tr></thead>\n<tbody></tbody>\n</table>\n"
           "<p class=\"legend-note\">World position, and the world rotation as heading, pitch "
           "and bank in degrees.</p>\n";
  }

  // The run record for the page's script; "<" escaped so no text in it can
  // end the script element.
  std::string embedded_json() const {
    const std::string json = run_json(record_);
    std::string out;
    for (const char c : json) {
      if (c == '<') {
        out += "\\u003c";
      } else {
        out += c;
      }
    }
    return out;
  }

  std::string timeline() const {
    const auto [first, last] = frame_span();
    constexpr double label_width = 130, row = 26, width = 1150;
    // Leaves 1150 - 130 - 10 = 1010 pixels for the frames; with 101 of them each is 10 pixels
    // wide.
    const double plot = width - label_width - 10;
    const double per_frame = plot / (static_cast<double>(last) - first + 1);
    // A copy of the binding: clang 14 cannot capture structured bindings.
    auto fx = [&, first = first](double frame) {
      // Gives the left edge of a frame's column; adding 0.5 gives its centre. The script works out
      // the cursor's place from data-left, data-first and data-per-frame by the same formula.
      return label_width + (frame - first) * per_frame;
    };
    // One row for each object, plus 30 pixels that hold the frame numbers below.
    const double height = row * static_cast<double>(names_.size()) + 30;
    std::string out =
        "<h2>Parents over time</h2>\n<svg class=\"timeline\" id=\"timeline\" "
        "xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
        num(width, 0) + "\" height=\"" + num(height, 0) + "\" viewBox=\"0 0 " + num(width, 0) +
        " " + num(height, 0) + "\" data-first=\"" + std::to_string(first) + "\" data-per-frame=\"" +
        number_text(per_frame) + "\" data-left=\"" + num(label_width, 0) + "\">\n";
    // At least one whole frame between lines, since a short run would otherwise ask for fractions
    // of a frame.
    const double step = std::max(1.0, nice_step(static_cast<double>(last) - first + 1, 12));
    // `step` is a double, so the division is not cut to an integer: starting at frame 3 with a
    // step of 10, the first line is at 10.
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
        // Both ends belong to the bar.
        std::int32_t from, to;
        std::optional<std::string> parent;
      };
      std::vector<Bar> bars;
      std::optional<std::int32_t> previous_frame;
      for (const FrameRecord& f : record_.frames) {
        auto it = std::find_if(f.objects.begin(), f.objects.end(),
                               [&](const ObjectState& o) { return o.name == name; });
        // previous_frame keeps its old value while the object is absent, so its return is seen as
        // a gap and starts a new bar.
        if (it == f.objects.end()) continue;
        // Joins only directly following frames with an equal parent, where having no parent is a
        // value of its own. Frames 5, 6, 7 and 9 under one parent give the bars 5 to 7 and 9 to 9.
        if (!bars.empty() && previous_frame && *previous_frame + 1 == f.frame &&
            bars.back().parent == it->parent) {
          bars.back().to = f.frame;
        } else {
          bars.push_back({f.frame, f.frame, it->parent});
        }
        previous_frame = f.frame;
      }
      for (const Bar& b : bars) {
        // The right edge is the start of the frame after the last one, so a bar from 5 to 7 is
        // three columns wide and meets the next bar without a hole.
        const double x0 = fx(b.from), x1 = fx(b.to + 1.0);
        const std::string parent = parent_text(b.parent);
        out += "<rect class=\"bar\" x=\"" + num(x0) + "\" y=\"" + num(y) + "\" width=\"" +
               num(x1 - x0) + "\" height=\"18\" fill=\"" + colour_of(b.parent) + "\"><title>" +
               html_escape(name + " under " + parent + ", frames " + std::to_string(b.from) +
                           " to " + std::to_string(b.to)) +
               "</title></rect>\n";
        // Assumes 8 pixels for each byte of the name plus 20 for padding: a name of four needs a
        // bar wider than 52 pixels. Narrower bars still give the name in their tooltip.
        if (x1 - x0 > 8.0 * static_cast<double>(parent.size()) + 20) {
          // Top level bars are light grey, where the usual white text could not be read.
          out += "<text class=\"bar-label" + std::string(b.parent ? "" : " dark") + "\" x=\"" +
                 num(x0 + 16) + "\" y=\"" + num(y + 13) + "\">" + html_escape(parent) + "</text>\n";
        }
      }
      // The groups below point into this vector, so it has to stay a named local that lives until
      // they are drawn.
      std::vector<Marker> mine;
      for (const Marker& m : markers_) {
        if (m.object == name) mine.push_back(m);
      }
      for (const MarkerGroup& g : group_markers(mine, [&](const Marker& m) {
             // Only the frame decides the place: the middle of its column, at half the height of
             // the 18 pixel bar. Events of one frame therefore fall into one group.
             return Point{fx(m.frame + 0.5), y + 9};
           })) {
        // One dark colour for all, because the bar behind already uses the colour of the parent.
        out += group_svg(g, "#222222");
      }
    }
    // Stands on the first frame until the script moves both x values.
    out += "<line class=\"cursor\" id=\"cursor\" x1=\"" + num(fx(first + 0.5)) +
           "\" y1=\"0\" x2=\"" + num(fx(first + 0.5)) + "\" y2=\"" + num(height - 18) + "\"/>\n";
    return out + "</svg>\n";
  }

  std::string changes_table() const {
    std::string out = "<h2>Changes of parent</h2>\n";
    std::string rows;
    for (const RunEvent& e : record_.events) {
      if (e.type != RunEventType::parent_changed) continue;
      const MeasuredJump jump = e.measured_jump();
      // Expects an exact zero for a change within the tolerance. NaN is not equal to zero, so a
      // jump that could not be measured is marked as moved.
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
      if (e.type != RunEventType::pose_applied && e.type != RunEventType::pose_captured) continue;
      const bool captured = e.type == RunEventType::pose_captured;
      // A capture carries its position and rotation in the event itself; for an applied pose both
      // come from the world matrix after it.
      const Vector position = captured ? e.position : e.after.off;
      Angles a;
      if (captured) {
        // The stored rotation holds heading, pitch and bank in x, y and z.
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
           "<table>\n<thead><tr><th>frame</th><th>object</th><th>tag</th><th>what</th><th>world "
           "position</th>"
           "<th>heading, pitch, bank (degrees)</th></tr></thead>\n<tbody>\n" +
           rows + "</tbody>\n</table>\n";
  }

  // The scrubber: draws each object's axes at the chosen frame in every view
  // and fills the table, from the embedded run record.
  static const char* script() {
    // The text goes into the page as it stands, so it must contain neither the raw string's
    // closing mark nor a closing script tag. In the embedded record, `world` holds the position in
    // entries 0 to 2 and the three axes in the nine after it. show() clamps the frame, then
    // redraws the views, table and cursor together, so other code changes frames through it.
    // Playback runs at the run's rate, limited to 1 to 60 steps a second.
    return R"JS(
(function () {
  'use strict';
  const run = JSON.parse(document.getElementById('run-record').textContent);
  const svgNS = 'http://www.w3.org/2000/svg';
  const byFrame = new Map(run.frames.map((f) => [f.frame, f]));
  const slider = document.getElementById('frame');
  const number = document.getElementById('frame-number');
  const play = document.getElementById('play');
  const table = document.getElementById('now');
  const colours = JSON.parse(table.dataset.colours);
  const cursor = document.getElementById('cursor');
  const timeline = document.getElementById('timeline');
  const views = Array.from(document.querySelectorAll('svg.plot'));
  const first = +slider.min, last = +slider.max;
  let timer = null;

  // As the text output prints numbers: no "-0.000", a turn just short of 360 as 0.
  function fixed(v, decimals) {
    if (v === null) return 'n/a';
    if (Math.abs(v) < 0.5 * Math.pow(10, -decimals)) v = 0;
    return v.toFixed(decimals);
  }
  function degrees(radians) {
    if (radians === null) return null;
    const d = radians * 180 / Math.PI;
    return d >= 359.995 ? d - 360 : d;
  }
  function project(svg, p) {
    const h = +svg.dataset.h, v = +svg.dataset.v, scale = +svg.dataset.scale;
    const width = +svg.getAttribute('width'), height = +svg.getAttribute('height');
    return [width / 2 + (p[h] - +svg.dataset.midA) * scale,
            height / 2 - (p[v] - +svg.dataset.midB) * scale];
  }
  function element(name, attributes) {
    const e = document.createElementNS(svgNS, name);
    for (const [k, value] of Object.entries(attributes)) e.setAttribute(k, value);
    return e;
  }
  function cell(row, text, numeric) {
    const td = row.insertCell();
    td.textContent = text;
    if (numeric) td.className = 'n';
  }

  function show(frame) {
    frame = Math.max(first, Math.min(last, frame));
    slider.value = frame;
    number.textContent = frame;
    const f = byFrame.get(frame);
    const objects = f ? f.objects : [];
    for (const svg of views) {
      const layer = svg.querySelector('g.now');
      layer.replaceChildren();
      const px = +svg.dataset.axisPixels, h = +svg.dataset.h, v = +svg.dataset.v;
      for (const o of objects) {
        const w = o.world;
        if (w.some((c) => c === null)) continue;
        const at = project(svg, w.slice(0, 3));
        const g = element('g', {'class': 'pose', 'data-object': o.name});
        ['x', 'y', 'z'].forEach((name, i) => {
          const axis = w.slice(3 + 3 * i, 6 + 3 * i);
          g.appendChild(element('line', {
            'class': 'axis-' + name, 'data-axis': name, 'x1': at[0], 'y1': at[1],
            'x2': at[0] + axis[h] * px, 'y2': at[1] - axis[v] * px}));
        });
        g.appendChild(element('circle', {'class': 'now-dot', 'cx': at[0], 'cy': at[1], 'r': 4,
                                         'fill': colours[o.name] || '#444'}));
        const title = element('title', {});
        title.textContent = o.name + ' at frame ' + frame;
        g.appendChild(title);
        layer.appendChild(g);
      }
    }
    const body = table.tBodies[0];
    body.replaceChildren();
    const live = new Map(objects.map((o) => [o.name, o]));
    const names = run.objects.concat(objects.map((o) => o.name).filter((n) => !run.objects.includes(n)));
    for (const name of names) {
      const row = body.insertRow();
      row.dataset.object = name;
      cell(row, name, false);
      const o = live.get(name);
      if (!o) {
        row.className = 'gone';
        cell(row, 'not in the scene', false);
        for (let i = 0; i !== 6; ++i) cell(row, '', true);
        continue;
      }
      cell(row, o.parent === null ? 'none' : o.parent, false);
      for (let i = 0; i !== 3; ++i) cell(row, fixed(o.world[i], 3), true);
      for (let i = 0; i !== 3; ++i) cell(row, fixed(degrees(o.hpb[i]), 2), true);
    }
    const x = +timeline.dataset.left + (frame - +timeline.dataset.first + 0.5) * +timeline.dataset.perFrame;
    cursor.setAttribute('x1', x);
    cursor.setAttribute('x2', x);
  }

  function pause() {
    if (timer !== null) clearInterval(timer);
    timer = null;
    play.textContent = 'Play';
  }
  function toggle() {
    if (timer !== null) return pause();
    if (+slider.value >= last) show(first);
    play.textContent = 'Pause';
    timer = setInterval(() => {
      if (+slider.value >= last) return pause();
      show(+slider.value + 1);
    }, 1000 / Math.max(1, Math.min(run.fps, 60)));
  }

  slider.addEventListener('input', () => show(+slider.value));
  play.addEventListener('click', toggle);
  document.addEventListener('keydown', (e) => {
    const steps = {ArrowRight: 1, ArrowUp: 1, ArrowLeft: -1, ArrowDown: -1, PageUp: 10, PageDown: -10};
    if (e.target === slider && (e.key in steps || e.key === 'Home' || e.key === 'End')) return;
    if (e.key === ' ' && e.target === play) return;
    if (e.key in steps) show(+slider.value + steps[e.key]);
    else if (e.key === 'Home') show(first);
    else if (e.key === 'End') show(last);
    else if (e.key === ' ') toggle();
    else return;
    e.preventDefault();
  });
  // A link may choose the frame: report.html#frame=30.
  const linked = /^#frame=(-?[0-9]+)$/.exec(location.hash);
  show(linked ? +linked[1] : first);
  document.body.dataset.ready = 'yes';
})();
)JS";
  }

  static std::string style() {
    // Rules here override SVG attributes such as stroke and fill. A colour that varies by object
    // is written as an attribute, so its class must not set the same property: .path leaves out
    // stroke, and .mark-applied leaves out fill.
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
           "td.moved, .moved { color: #c0392b; font-weight: 600; }\n"
           ".kept { color: #1a7f37; }\n"
           ".legend-note { color: #555; margin: 4px 0 10px; max-width: 1150px; }\n"
           ".scrubber { display: flex; gap: 12px; align-items: center; margin: 6px 0 10px; }\n"
           ".scrubber input { width: 560px; }\n"
           ".scrubber .hint { color: #777; font-size: 12px; }\n"
           ".scrubber span { white-space: nowrap; }\n"
           ".frame-tick { fill: none; stroke-width: 1.5; }\n"
           ".mark-deleted { stroke-width: 3; }\n"
           ".mark-tag { fill: #fff; stroke-width: 2; }\n"
           ".mark-param { stroke-width: 3; }\n"
           ".count-badge { fill: #222; }\n"
           ".count { font-size: 10px; fill: #fff; font-weight: 700; }\n"
           ".axis-x, .axis-y, .axis-z { stroke-width: 2.5; stroke-linecap: round; }\n"
           ".axis-x { stroke: #e03131; }\n"
           ".axis-y { stroke: #2f9e44; }\n"
           ".axis-z { stroke: #1c7ed6; }\n"
           ".now-dot { stroke: #000; stroke-width: 1; }\n"
           ".cursor { stroke: #000; stroke-width: 1.5; stroke-dasharray: 3 2; }\n"
           "tr.gone td { color: #999; }\n";
  }

  // Held by reference, so the record has to outlive the writer.
  const RunRecord& record_;
  std::vector<std::string> names_;
  std::map<std::string, std::string> colour_;
  // Stays unchanged after construction, because the groups made in view() point into it.
  std::vector<Marker> markers_;
};

}  // namespace

// Replaces characters in one pass, so an ampersand it has written is not escaped again; calling it
// twice on the same text would show the entities. Both kinds of quote are covered, so the result
// also fits in attributes. Bytes of UTF-8 sequences pass through unchanged.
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

// The writer is a temporary that lives until write() has returned its own string, so nothing in
// the result refers to the record.
std::string report_html(const RunRecord& record) { return ReportWriter(record).write(); }

}  // namespace tool
