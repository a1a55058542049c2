/*
 * Turns one run record into a single HTML page with its styles, script and data inside it.
 * ReportWriter's constructor indexes the record by object name, chooses which objects to draw and
 * makes their markers; write then sends the page out part by part from those indexes. The views
 * project world positions with View, merge close markers with group_markers and keep names apart
 * with LabelPlacer, while the timeline maps frames to pixels by itself. The markup and the script
 * meet in element ids, classes and data attributes, and the script repeats the projection and
 * timeline arithmetic, so a change to one side needs the same change to the other. Markers and
 * tracks hold pointers into the record, which must outlive the writer.
 */
#include "output/report_html.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <vector>

#include "host/scene.h"
#include "output/json_output.h"
#include "output/number_format.h"
#include "output/safe_text.h"
#include "scene/placement.h"

namespace tool {
namespace {

// The fill of timeline bars for stretches without a parent. It is light, so the label on such a
// bar gets the class "dark" for its text to be readable.
constexpr const char* top_level_colour = "#c8c8c8";
// The colour of a name that is not drawn or not known as an object. choose_drawn fills colour_
// with it before giving the drawn objects their hues, and the script falls back to the same grey.
constexpr const char* undrawn_colour = "#444444";

// The colour of the i-th of `count` drawn objects: hues spaced evenly round
// the circle, taken with a stride so that objects next to each other in the
// scene lie far apart in hue; beyond twelve objects, alternate ones are
// darker, so that neighbouring hues differ in lightness too.
std::string object_colour(std::size_t i, std::size_t count) {
  // The stride starts near 0.382 of the count and grows until it shares no factor with it, so that
  // i * stride modulo count takes each slot once and no two objects get the same hue. For 10
  // objects: (3820 + 500) / 1000 = 4, then 4, 5 and 6 share a factor with 10, and 7 is used.
  std::size_t stride = std::max<std::size_t>(1, (count * 382 + 500) / 1000);
  while (std::gcd(stride, count) != 1) ++stride;
  // With 5 objects the stride is 2, so objects 0 to 4 get the hues 0, 144, 288, 72 and 216. The
  // count must not be zero here; choose_drawn calls this once per drawn object, so it is at least
  // 1.
  const double hue = 360.0 * static_cast<double>((i * stride) % count) / static_cast<double>(count);
  const int lightness = count > 12 && i % 2 == 1 ? 30 : 42;
  // The longest text, such as "hsl(359.99, 75%, 42%)", has 21 characters, well within the buffer.
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "hsl(%.2f, 75%%, %d%%)", hue, lightness);
  return buffer;
}

// No "-0.0".
std::string num(double v, int decimals = 1) { return rounded_text(v, decimals); }

// A step of 1, 2 or 5 times a power of ten giving about `count` intervals.
double nice_step(double range, int count) {
  // The range must be above zero, as its logarithm is taken. Callers pass the width of a fitted
  // view or a count of frames, which is at least 1.
  const double raw = range / count;
  // The power of ten at or below the raw step: a raw step of 70 gives 10, one of 0.5 gives 0.1.
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  // The smallest candidate not below the raw step wins, so the range holds no more than about
  // `count` steps. A range of 30 in 10 parts has a raw step of 3 and gets 5.
  for (double m : {1.0, 2.0, 5.0}) {
    if (raw <= m * power) return m * power;
  }
  // The raw step lies between 5 and 10 times the power, so the next round step is the next power
  // of ten: a range of 560 in 8 parts has a raw step of 70 and gets 100.
  return 10.0 * power;
}

// A quoted JSON string of plain text for the page's script.
std::string js_string(std::string_view text) {
  // The text is made valid UTF-8 first, since the result is parsed as JSON by the browser.
  std::string out = "\"";
  for (const char c : valid_utf8(text)) {
    // A quote or a backslash would end or distort the JSON string, so a backslash goes before it.
    if (c == '"' || c == '\\') out += '\\';
    // JSON allows no raw control characters in a string. They are dropped here rather than written
    // as escapes.
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out + "\"";
}

// A place in an SVG drawing, in pixels from the top left corner, with y growing downwards.
struct Point {
  double x, y;
};

// One projection of world positions onto a view, uniform in both axes.
class View {
 public:
  // `horizontal` and `vertical` are world axes: 0 for x, 1 for y, 2 for z. `height` is the most
  // the view may take, as fit_height can only lower it. The calls go in order: include for every
  // position, fit_height, fit, and only then data_attributes, at and grid, which all read the
  // scale and the middle that fit sets.
  View(double width, double height, int horizontal, int vertical)
      : width_(width), height_(height), h_(horizontal), v_(vertical) {}

  // Fits the height to the extent's proportions within [min_height, height]
  // so a flat motion gets a flat view instead of an empty one.
  void fit_height(double min_height) {
    // The bounds start inverted, so a low bound above the high one means that nothing was
    // included; the height then stays as given.
    if (lo_a_ > hi_a_) return;
    // The horizontal range is a divisor in the next step. The floor keeps a motion with no
    // horizontal spread from dividing by zero.
    const double range_a = std::max(hi_a_ - lo_a_, 1e-6), range_b = hi_b_ - lo_b_;
    // The height at which the vertical range would be drawn at the horizontal scale, plus the
    // margins and 40 pixels. In a view 560 wide, a motion of 200 by 100 units wants 512 * 100 /
    // 200 + 48 + 40 = 344 pixels; one of 200 by 50 wants 216, which a minimum of 220 raises to
    // 220.
    const double wanted = (width_ - 2 * margin) * range_b / range_a + 2 * margin + 40;
    // Whole pixels: the page's script projects with the size it reads back.
    height_ = std::round(std::clamp(wanted, min_height, height_));
  }

  double width() const { return width_; }
  double height() const { return height_; }

  // What the page's script needs to draw at a frame in this projection.
  std::string data_attributes() const {
    // Seventeen significant digits are enough for a double to read back unchanged, so the script's
    // project function puts an object exactly where sx and sy put its path.
    char buffer[256];
    std::snprintf(buffer, sizeof buffer,
                  "data-h=\"%d\" data-v=\"%d\" data-scale=\"%.17g\" data-mid-a=\"%.17g\" "
                  "data-mid-b=\"%.17g\"",
                  h_, v_, scale_, mid_a_, mid_b_);
    return buffer;
  }

  // World units of the view's smaller side.
  double world_span() const { return std::min(width_, height_) / scale_; }

  // Widens the bounds by one position. Positions passed after fit no longer affect the projection.
  void include(const Vector& p) {
    const double a = component(p, h_), b = component(p, v_);
    // std::min and std::max keep their first argument when the comparison is false, so a component
    // that is NaN leaves the bounds as they were.
    lo_a_ = std::min(lo_a_, a), hi_a_ = std::max(hi_a_, a);
    lo_b_ = std::min(lo_b_, b), hi_b_ = std::max(hi_b_, b);
  }

  // Fixes the scale once every position is included.
  void fit() {
    // Without any position the view shows -1 to 1 on both axes, so the divisions below have finite
    // ranges to work with.
    if (lo_a_ > hi_a_) lo_a_ = -1, hi_a_ = 1, lo_b_ = -1, hi_b_ = 1;
    // A single point, or an object that never moves, has a range of zero; the floor keeps the
    // scale finite.
    double range_a = std::max(hi_a_ - lo_a_, 1e-6), range_b = std::max(hi_b_ - lo_b_, 1e-6);
    const double span = std::max(range_a, range_b);
    // Flat extents get room, so a path along one axis is not squeezed.
    range_a = std::max(range_a, span * 0.25);
    // A path of 100 units along the horizontal axis alone has a vertical range of almost 0 and is
    // given 25 here.
    range_b = std::max(range_b, span * 0.25);
    // The factor 1.1 leaves a tenth of the range as room. The smaller of the two scales is used
    // for both axes, so everything fits and angles stay true. With 200 by 100 units in 560 by 344
    // pixels: 512 / 220 = 2.33 against 296 / 110 = 2.69, so 2.33 pixels per unit.
    scale_ =
        std::min((width_ - 2 * margin) / (range_a * 1.1), (height_ - 2 * margin) / (range_b * 1.1));
    mid_a_ = (lo_a_ + hi_a_) / 2, mid_b_ = (lo_b_ + hi_b_) / 2;
  }

  // The world axis that is neither horizontal nor vertical in this view is dropped, so objects
  // apart only in depth land on the same point.
  Point at(const Vector& p) const { return {sx(component(p, h_)), sy(component(p, v_))}; }

  // Grid lines and their labels.
  std::string grid() const {
    std::string out;
    // The world coordinates at the view's edges, found by undoing the projection. They reach past
    // the included positions by the margins and the extra room.
    const double a0 = mid_a_ - (width_ / 2) / scale_, a1 = mid_a_ + (width_ / 2) / scale_;
    const double b0 = mid_b_ - (height_ / 2) / scale_, b1 = mid_b_ + (height_ / 2) / scale_;
    // One step serves both directions, so the grid's cells are squares. It is taken from the
    // longer side, which gets at most about eight intervals.
    const double step = nice_step(std::max(a1 - a0, b1 - b0), 8);
    // Starts at the first multiple of the step inside the view: with an edge at -120 and a step of
    // 50, ceil(-2.4) * 50 = -100.
    for (double a = std::ceil(a0 / step) * step; a <= a1; a += step) {
      // Adding the step again and again can leave a tiny remainder where zero is meant, so a value
      // within a millionth of a step counts as the axis, and its label is written as 0.
      const std::string cls = std::fabs(a) < step * 1e-6 ? "axis" : "grid";
      out += "<line class=\"" + cls + "\" x1=\"" + num(sx(a)) + "\" y1=\"0\" x2=\"" + num(sx(a)) +
             "\" y2=\"" + num(height_) + "\"/>\n";
      out += "<text class=\"tick\" x=\"" + num(sx(a) + 2) + "\" y=\"" + num(height_ - 4) + "\">" +
             num(std::fabs(a) < step * 1e-6 ? 0.0 : a, 0) + "</text>\n";
    }
    // The horizontal lines are made in the same way, from the bottom of the view up, as b grows
    // upwards.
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

  // Maps an axis number to its component; any number other than 0 and 1 gives z.
  static double component(const Vector& p, int axis) {
    return axis == 0 ? p.x : axis == 1 ? p.y : p.z;
  }
  // The middle of the included range lands on the middle of the view. The script's project
  // function does the same arithmetic.
  double sx(double a) const { return width_ / 2 + (a - mid_a_) * scale_; }
  // The sign is turned round because SVG's y grows downwards while the world axis points up the
  // page.
  double sy(double b) const { return height_ / 2 - (b - mid_b_) * scale_; }

  double width_, height_;
  int h_, v_;
  // Inverted infinite bounds: the first finite position replaces both ends, and until then fit and
  // fit_height can tell that there was none. Members are initialised in the order they are
  // declared, so lo_a_ must stay ahead of the three members computed from it.
  double lo_a_ = std::numeric_limits<double>::infinity(), hi_a_ = -lo_a_;
  double lo_b_ = lo_a_, hi_b_ = -lo_a_;
  double scale_ = 1, mid_a_ = 0, mid_b_ = 0;
};

// Draws the glyph of one kind of event centred on `p`. The views, the timeline and the legend all
// draw through it, so they cannot differ. The switch has no default, which lets a compiler that
// checks enum switches report a new event type without a glyph.
std::string marker_shape(RunEventType type, Point p, const std::string& colour) {
  switch (type) {
    // A diamond: from the top point, each relative step of 7 by 7 goes to the next corner, ending
    // at the left one, and the path closes to the top.
    case RunEventType::parent_changed:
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
    // A triangle whose top is 7 above the point and whose base lies 5 below it. The legend
    // therefore draws it one pixel lower than the others.
    case RunEventType::tag_moved:
      return "<path class=\"mark-tag\" d=\"M" + num(p.x) + " " + num(p.y - 7) +
             " l7 12 l-14 0 z\" stroke=\"" + colour + "\"/>";
    // Both kinds share one glyph, a plus sign: a stroke of 12 across, back to its middle and up 6,
    // then 12 down.
    case RunEventType::link_changed:
    case RunEventType::parameter_changed:
      return "<path class=\"mark-param\" d=\"M" + num(p.x - 6) + " " + num(p.y) +
             " l12 0 m-6 -6 l0 12\" stroke=\"" + colour + "\"/>";
  }
  return "";
}

// Where a marker of an event goes, and what its tooltip says.
struct Marker {
  // Together with the place this decides the glyph. In a group of several markers only the first
  // one's type is drawn.
  RunEventType type;
  // Points at the name inside the record's event; nothing is copied.
  const std::string* object;
  // The world position of the event. The views project it; the timeline ignores it and uses the
  // frame.
  Vector at;
  std::string label;
  std::int32_t frame;
  std::size_t index;  // in the record's events
};

// Markers drawn at one place: one glyph, the count when there are several,
// every event in the tooltip and in data-events.
struct MarkerGroup {
  // Where the first marker of the group landed. Later ones that join do not move it.
  Point at;
  // At least one, in the record's order. They point into the writer's markers_, which must not
  // grow once groups are made.
  std::vector<const Marker*> markers;
};

// The events' numbers as the page's list shows them: "#3", "#3-5", "#3 +4".
std::string numbers_text(const MarkerGroup& g) {
  // Indices count from 0 and the list's numbers from 1. The markers are in ascending order, so the
  // first and last bound the group.
  const std::size_t first = g.markers.front()->index + 1, n = g.markers.size();
  if (n == 1) return "#" + std::to_string(first);
  const std::size_t last = g.markers.back()->index + 1;
  // The numbers are written as a span only when none is missing between the ends. Indices 2, 3, 4
  // give 3 to 5, and 5 - 3 + 1 equals the 3 markers, so "#3-5". Indices 2, 5, 6, 8, 9 give 3 to
  // 10, eight numbers for five markers, so "#3 +4".
  if (last - first + 1 == n) return "#" + std::to_string(first) + "-" + std::to_string(last);
  return "#" + std::to_string(first) + " +" + std::to_string(n - 1);
}

// Makes one group element for a MarkerGroup, which must not be empty. `number_at` is the place for
// the event numbers; without it they are left out, as on the timeline.
std::string group_svg(const MarkerGroup& g, const std::string& colour,
                      std::optional<Point> number_at = std::nullopt) {
  std::string indices, labels;
  bool one_object = true;
  for (const Marker* m : g.markers) {
    // These are the record's indices, counted from 0, unlike the visible numbers, which count from
    // 1.
    indices += (indices.empty() ? "" : " ") + std::to_string(m->index);
    labels += (labels.empty() ? "" : "\n") + m->label;
    // A group in a view can hold events of several objects that met at one place. The object is
    // written into the element only when all share it, because the script picks that object out on
    // a click; otherwise the click only goes to the frame.
    one_object = one_object && *m->object == *g.markers.front()->object;
  }
  // The first marker's frame stands for the whole group, since group_markers never joins markers
  // of different frames.
  std::string out = "<g class=\"marker\" data-events=\"" + indices + "\" data-frame=\"" +
                    std::to_string(g.markers.front()->frame) + "\"" +
                    (one_object ? " data-object=\"" + html_escape(*g.markers.front()->object) + "\""
                                : std::string()) +
                    ">" + marker_shape(g.markers.front()->type, g.at, colour);
  // The badge sits to the upper right of the glyph and reaches 16 pixels from its middle (9 plus a
  // radius of 7). The space reserved in the views and on the timeline depends on this size.
  if (g.markers.size() > 1) {
    out += "<circle class=\"count-badge\" cx=\"" + num(g.at.x + 9) + "\" cy=\"" + num(g.at.y - 9) +
           "\" r=\"7\"/><text class=\"count\" x=\"" + num(g.at.x + 9) + "\" y=\"" +
           num(g.at.y - 5.5) + "\" text-anchor=\"middle\">" + std::to_string(g.markers.size()) +
           "</text>";
  }
  if (number_at) {
    out += "<text class=\"event-number\" x=\"" + num(number_at->x) + "\" y=\"" + num(number_at->y) +
           "\">" + numbers_text(g) + "</text>";
  }
  // The title element is the browser's tooltip; the labels in it are parted by line breaks.
  return out + "<title>" + html_escape(labels) + "</title></g>\n";
}

// The cell of a grid of `size` that holds `v`, for finite values; far
// places share the outermost cells.
long long cell_index(double v, double size) {
  // Rounds down rather than towards zero, so cells stay equally wide across zero: with a size of
  // 6, the value 13.5 is in cell 2 and -0.5 in cell -1.
  const double c = std::floor(v / size);
  // Converting a NaN or a value too large for long long is undefined, hence the two guards. The
  // limit of 1e15 also leaves room for callers to step to the neighbouring cells.
  return std::isnan(c) ? 0 : static_cast<long long>(std::clamp(c, -1e15, 1e15));
}

// Mixes grid coordinates into one key; unsigned, so the products wrap.
std::size_t cell_key(long long a, long long b, long long c = 0) {
  // Different cells may share a key. The maps compare the coordinates themselves as well, so a
  // collision costs time and never mixes cells up.
  return static_cast<std::size_t>(static_cast<unsigned long long>(a) * 73856093ULL ^
                                  static_cast<unsigned long long>(b) * 19349663ULL ^
                                  static_cast<unsigned long long>(c) * 83492791ULL);
}

// Groups markers of one frame that land within a few pixels of each other;
// a marker joins the earliest group near it. Places are hashed by cells of
// the grouping distance, so the work is linear in the markers.
template <typename Place>
std::vector<MarkerGroup> group_markers(const std::vector<const Marker*>& markers, Place place) {
  // The distance in pixels is also the size of a cell. Two places less than 6 apart on an axis are
  // therefore in the same cell or in adjacent ones, and a search of the 3 by 3 cells round a place
  // finds every group near it.
  constexpr double near = 6;
  std::vector<MarkerGroup> groups;
  // The frame is part of the key, so markers at one place on different frames stay separate
  // groups.
  struct Cell {
    std::int32_t frame;
    long long x, y;
    bool operator==(const Cell& o) const { return frame == o.frame && x == o.x && y == o.y; }
  };
  struct CellHash {
    std::size_t operator()(const Cell& c) const { return cell_key(c.x, c.y, c.frame); }
  };
  // For each cell, the indices of the groups whose place lies in it.
  std::unordered_map<Cell, std::vector<std::size_t>, CellHash> cells;
  auto cell_of = [&](std::int32_t frame, Point p) {
    return Cell{frame, cell_index(p.x, near), cell_index(p.y, near)};
  };
  for (const Marker* m : markers) {
    const Point p = place(*m);
    // A place that is not finite has no cell. Its marker gets a group of its own, which later
    // markers cannot join.
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
      groups.push_back({p, {m}});  // near nothing
      continue;
    }
    const Cell c = cell_of(m->frame, p);
    // The cells are not searched in the order the groups were made, so every near group is looked
    // at and the lowest index kept.
    std::optional<std::size_t> joined;
    for (long long dx = -1; dx <= 1; ++dx) {
      for (long long dy = -1; dy <= 1; ++dy) {
        auto it = cells.find({c.frame, c.x + dx, c.y + dy});
        if (it == cells.end()) continue;
        for (std::size_t i : it->second) {
          // Compares with the group's fixed place, not with its latest marker, so groups do not
          // creep along a row: of markers at x 0, 5 and 10, the second joins the first and the
          // third starts a new group.
          if (std::fabs(groups[i].at.x - p.x) < near && std::fabs(groups[i].at.y - p.y) < near &&
              (!joined || i < *joined))
            joined = i;
        }
      }
    }
    if (joined) {
      groups[*joined].markers.push_back(m);
    } else {
      // The cell is given the index that the group is about to have, so this must come before the
      // group is pushed.
      cells[c].push_back(groups.size());
      groups.push_back({p, {m}});
    }
  }
  return groups;
}

// Labels placed where they overlap no label or glyph placed before them.
// Boxes are kept in cells of a grid, so a placement looks only near itself.
class LabelPlacer {
 public:
  // The size bounds the places tried first. Glyphs have to be reserved before labels are placed,
  // because a label once placed is not moved.
  LabelPlacer(double width, double height) : width_(width), height_(height) {}

  // Keeps labels off a glyph drawn around `at`.
  void reserve(Point at, double radius) {
    // The glyph is taken as a square round its middle, twice the radius wide.
    add({at.x - radius, at.y - radius, 2 * radius, 2 * radius});
  }

  // The text's baseline origin near `anchor`; none when every place near it
  // is taken and `must` is false.
  std::optional<Point> place(Point anchor, std::size_t characters, bool must = true) {
    // No box can be checked at a place that is not finite. A label that must appear gets the
    // anchor itself, unregistered.
    if (!std::isfinite(anchor.x) || !std::isfinite(anchor.y))
      return must ? std::optional<Point>(anchor) : std::nullopt;
    // The text's width is estimated at 7 pixels a character, since no font can be measured here. A
    // name of 4 characters counts as 30 wide.
    const double w = 7.0 * static_cast<double>(characters) + 2, h = 13;
    // In order of preference: right of the anchor above and below, left of it above and below,
    // farther above and below on the right, then centred above and below.
    const Point offsets[] = {{6, -6},  {6, 14}, {-6 - w, -6},  {-6 - w, 14},
                             {6, -20}, {6, 28}, {-w / 2, -12}, {-w / 2, 24}};
    // A label that may be left out tries farther rings before it is.
    for (const double ring : {1.0, 2.0, 3.0}) {
      // A label that must appear tries the nearest ring alone and then takes the walk below, so it
      // stays close to its anchor.
      if (must && ring > 1) break;
      for (const Point& offset : offsets) {
        const Point o{offset.x * ring, offset.y * ring};
        // The point is the text's baseline, while a box starts at its top: 11 pixels above the
        // baseline and 2 below it. For a name 30 wide at an anchor of (100, 50), the first offset
        // puts the baseline at (106, 44) and the box from (106, 33) to (136, 46).
        const Box b{anchor.x + o.x, anchor.y + o.y - h + 2, w, h};
        // A box that would cross the view's edge is passed over, as part of the text would be cut
        // off.
        if (b.x < 0 || b.y < 0 || b.x + w > width_ || b.y + h > height_) continue;
        if (!taken(b)) {
          // The box is registered at once, so that the next label keeps off this one.
          add(b);
          return Point{anchor.x + o.x, anchor.y + o.y};
        }
      }
    }
    if (!must) return std::nullopt;
    // Crowded: below what is placed at this side, a bounded walk down.
    double y = anchor.y - 6;
    // Moves down one line height, 13 pixels, at a time. After 40 steps the label goes where the
    // walk stopped, so a call with `must` always returns a place.
    for (int tries = 0; tries < 40 && taken({anchor.x + 6, y - h + 2, w, h}); ++tries) y += h;
    add({anchor.x + 6, y - h + 2, w, h});
    return Point{anchor.x + 6, y};
  }

 private:
  // The top left corner and the size, in pixels.
  struct Box {
    double x, y, w, h;
    bool overlaps(const Box& o) const {
      // The comparisons are strict, so boxes that merely touch along an edge do not overlap.
      return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h;
    }
  };
  // The side of a grid cell in pixels. A box is listed in the cells it covers, so two boxes that
  // overlap have a cell in common.
  static constexpr double cell = 32;
  struct CellPlace {
    long long x, y;
    bool operator==(const CellPlace& o) const { return x == o.x && y == o.y; }
  };
  struct CellPlaceHash {
    std::size_t operator()(const CellPlace& c) const { return cell_key(c.x, c.y); }
  };

  // Calls `f` for the cells that a box covers. A box from x 30 to 67 and y 40 to 53 covers columns
  // 0 to 2 in row 1, three cells.
  template <typename F>
  void each_cell(const Box& b, F f) const {
    const long long x0 = cell_index(b.x, cell), x1 = cell_index(b.x + b.w, cell);
    const long long y0 = cell_index(b.y, cell), y1 = cell_index(b.y + b.h, cell);
    // At most 64 cells are visited in each direction, 2048 pixels, so an enormous box cannot cost
    // unbounded time or memory.
    for (long long cx = x0; cx <= x1 && cx - x0 < 64; ++cx) {
      for (long long cy = y0; cy <= y1 && cy - y0 < 64; ++cy) f(CellPlace{cx, cy});
    }
  }
  // True when a registered box overlaps `b`. A box listed in several cells may be compared more
  // than once, which does not change the answer.
  bool taken(const Box& b) const {
    bool hit = false;
    each_cell(b, [&](const CellPlace& k) {
      auto it = cells_.find(k);
      // Returning ends the work for this cell only. each_cell goes on, but once a hit is found the
      // remaining cells do no comparisons.
      if (hit || it == cells_.end()) return;
      for (std::size_t i : it->second) hit = hit || boxes_[i].overlaps(b);
    });
    return hit;
  }
  void add(const Box& b) {
    // Nothing could be compared with such a box in a meaningful way, so it takes up no space.
    if (!std::isfinite(b.x) || !std::isfinite(b.y)) return;
    // The cells store the index that the box gets in the next step, so the box has to be pushed
    // after this.
    each_cell(b, [&](const CellPlace& k) { cells_[k].push_back(boxes_.size()); });
    boxes_.push_back(b);
  }

  double width_, height_;
  std::vector<Box> boxes_;
  std::unordered_map<CellPlace, std::vector<std::size_t>, CellPlaceHash> cells_;
};

// A finding or a note as the page shows it: where it belongs, when the
// record tells.
struct Remark {
  // True for a finding, false for a note.
  bool finding;
  std::string text;
  // Empty when no frame is known. The remark then appears in the panel without a button for its
  // frame and has no mark on the timeline.
  std::optional<std::int32_t> frame;
  std::optional<std::size_t> object;  // into the writer's names
};

// "frame N" at the start of a note.
std::optional<std::int32_t> leading_frame(const std::string& text) {
  // Tests for the prefix: a backward search from position 0 can match only at the start.
  if (text.rfind("frame ", 0) != 0) return std::nullopt;
  std::size_t i = 6;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  long long value = 0;
  // Remembers where the digits begin, both to bound their number and to notice that there are
  // none.
  const std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - digits < 10)
    value = value * 10 + (text[i++] - '0');
  // "frame 12 ..." gives 12 and "frame -3 ..." gives -3. "frame 3000000000" is more than a 32-bit
  // frame number holds, and "frame x" has no digits; both count as no frame.
  if (i == digits || value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(negative ? -value : value);
}

// "(by 1.47)" in a finding: the figure, when there is one.
std::optional<double> by_figure(const std::string& text) {
  // The last occurrence is taken, so a similar text earlier in the line, for example in a quoted
  // name, does not win.
  const std::size_t at = text.rfind("(by ");
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str() + at + 4, &end);
  // strtod leaves `end` at the start when it read no number, which tells "(by hand)" from "(by
  // 0)".
  if (end == text.c_str() + at + 4) return std::nullopt;
  return v;
}

// The record indexed once: each object's states in frame order and its
// events, so that each drawing walks what it draws and nothing else.
class ReportWriter {
 public:
  // The steps depend on each other. Names come first, because tracks, events and remarks are all
  // looked up by name; choose_drawn needs the tracks' events, the parents and the remarks; the
  // markers need its choice.
  explicit ReportWriter(const RunRecord& record) : record_(record) {
    // The record's places of names as this page's objects: the scene's,
    // then the other names that frames list as objects, as they come.
    constexpr std::size_t none = SIZE_MAX;
    // Translates a place in the record's lists of names into an index on this page. The two can
    // differ, since add_name gives equal names one index and other names get one only when a frame
    // lists them.
    std::vector<std::size_t> place_index;
    place_index.reserve(record.object_names.size() + record.other_names.size());
    // The scene's names are added before any frame is read, so they keep the scene's order even
    // when an object is missing from the first frames.
    for (const std::string& name : record.object_names) place_index.push_back(add_name(name));
    // The places after the scene's names start out unassigned and get an index at their first
    // appearance in a frame. A name that no frame lists as an object never becomes an object of
    // the page.
    place_index.resize(record.object_names.size() + record.other_names.size(), none);
    for (std::size_t p = 0; p < record.frames.size(); ++p) {
      for (const ObjectState& o : record.frames[p].objects) {
        std::size_t& index = place_index[o.object];
        if (index == none) index = add_name(record.name(o));
        // Positions rise through this loop, so each track's states are in frame order without
        // sorting. The pointers refer to the record's own states.
        tracks_[index].states.push_back({p, &o});
      }
    }
    // The objects that are the parent of one, for choose_drawn.
    is_parent_.assign(names_.size(), 0);
    for (const FrameRecord& f : record.frames) {
      for (const ObjectState& o : f.objects) {
        // A state at the top level has no parent place to look up, so that is asked first. A
        // parent that is not an object of the page is passed over.
        if (!o.top_level() && place_index[o.parent] != none) is_parent_[place_index[o.parent]] = 1;
      }
    }
    for (std::size_t i = 0; i < record.events.size(); ++i) {
      const RunEvent& e = record.events[i];
      // An event can name something that is not an object of the page. It belongs to no track, but
      // it still gets a marker further down.
      auto it = index_.find(e.object);
      if (it == index_.end()) continue;
      Track& t = tracks_[it->second];
      t.events.push_back(i);
      if (e.type == RunEventType::pose_applied) t.posed.push_back(e.frame);
    }
    // Events need not come in frame order, and posed() searches these lists by halving.
    for (Track& t : tracks_) std::sort(t.posed.begin(), t.posed.end());
    const RunLog& log = record.log;
    for (std::size_t i = 0; i < log.findings.size(); ++i) {
      const std::string& text = log.findings[i];
      remarks_.push_back({true, text,
                          i < log.finding_frames.size() ? log.finding_frames[i] : std::nullopt,
                          named_object(text)});
    }
    for (const std::string& text : log.notes) {
      // Notes carry no separate frame, so it is read from the start of their text.
      remarks_.push_back({false, text, leading_frame(text), named_object(text)});
    }
    choose_drawn();
    for (std::size_t i = 0; i < record.events.size(); ++i) {
      const RunEvent& e = record.events[i];
      auto it = index_.find(e.object);
      // Leaves out the events of known objects that are not drawn. Events of unknown names pass
      // and appear in the views in the undrawn grey.
      if (it != index_.end() && !drawn_flag_[it->second]) continue;
      // Appended in record order, so the indices ascend. The timeline's search by index and
      // numbers_text rely on that.
      markers_.push_back({e.type, &e.object, e.at(), scene_event_line(e), e.frame, i});
    }
  }

  // The page, a part at a time: each part is bounded by the drawn objects
  // and the listed events, but the embedded record, which keeps every
  // event, goes out as it is made.
  void write(TextSink& out) {
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n<title>"
        << html_escape("Tolvane bench: " + record_.scene) << "</title>\n<style>\n"
        << style() << "</style>\n</head>\n<body>\n";
    out << header();
    out << "<div class=\"controls\" id=\"controls\">\n" << scrubber() << timeline() << "</div>\n";
    out << remarks_panel();
    out << "<div class=\"views\">\n";
    // The axes are world x to the right and world z up the page, so the view looks along y.
    out << view("top", "Top view", 0, 2);
    // The upright view that shows more of the motion: front (x) or side (z).
    if (extent(0) >= extent(2)) {
      out << view("front", "Front view", 0, 1);
    } else {
      out << view("side", "Side view", 2, 1);
    }
    out << "</div>\n";
    out << legend();
    out << now_table();
    out << events_table();
    out << changes_table();
    out << poses_table();
    out << "<script type=\"application/json\" id=\"run-record\">";
    write_embedded_json(out);
    // The script runs as soon as the browser reaches it. It looks up the controls, the tables and
    // the embedded record at once, so all of them must come before it in the page.
    out << "</script>\n<script>\n" << script() << "</script>\n";
    out << "</body>\n</html>\n";
  }

 private:
  // What the record tells about one object, found by the same index as its name.
  struct Track {
    std::vector<std::pair<std::size_t, const ObjectState*>> states;  // (frame position, state)
    std::vector<std::size_t> events;                                 // into the record's
    std::vector<std::int32_t> posed;  // frames with a pose put back, sorted
  };

  std::size_t add_name(const std::string& name) {
    // The next free index is offered and used only when the name is new. names_ and tracks_ grow
    // together, which keeps one index valid for both.
    auto [it, fresh] = index_.try_emplace(name, names_.size());
    if (fresh) {
      names_.push_back(name);
      tracks_.emplace_back();
    }
    return it->second;
  }

  // The first object that the text names in quotes.
  std::optional<std::size_t> named_object(const std::string& text) const {
    // Walks the text from one quoted piece to the next. In a text with "Follow" and then "Cube" in
    // quotes, where only Cube is an object, the first piece is not found and the second is
    // returned. A quote without a partner ends the search.
    for (std::size_t open = text.find('"'); open != std::string::npos;) {
      const std::size_t close = text.find('"', open + 1);
      if (close == std::string::npos) break;
      auto it = index_.find(text.substr(open + 1, close - open - 1));
      if (it != index_.end()) return it->second;
      open = text.find('"', close + 1);
    }
    return std::nullopt;
  }

  // True when choose_drawn left objects out. It then decides between the full embedded record and
  // the reduced one, and whether the header explains the selection.
  bool sampled() const { return drawn_.size() < names_.size(); }

  // Every object up to report_drawn_objects; above, that many: the objects
  // that findings and notes name, then the parents of objects, then those
  // with events, then the rest, each group in full while it fits and else
  // evenly sampled.
  void choose_drawn() {
    const std::size_t n = names_.size();
    // When all objects fit, every flag is set here and the tiers are skipped.
    drawn_flag_.assign(n, n <= report_drawn_objects);
    if (n > report_drawn_objects) {
      // 0: named by a finding or note, 1: a parent, 2: with events, 3: the rest.
      std::vector<char> tier_of(n, 3);
      // Later loops may only lower a tier, so an object that belongs to several groups ends in the
      // most important one: a parent with events that a note names goes from 2 to 1 to 0.
      for (std::size_t i = 0; i < n; ++i) {
        if (!tracks_[i].events.empty()) tier_of[i] = 2;
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (is_parent_[i]) tier_of[i] = std::min<char>(tier_of[i], 1);
      }
      for (const Remark& r : remarks_) {
        if (r.object) tier_of[*r.object] = 0;
      }
      std::vector<std::size_t> tiers[4];
      for (std::size_t i = 0; i < n; ++i) tiers[static_cast<std::size_t>(tier_of[i])].push_back(i);
      // The places still free. Each tier takes what it needs, and the tiers after the one that
      // uses up the room get nothing.
      std::size_t room = report_drawn_objects;
      for (const std::vector<std::size_t>& tier : tiers) {
        const std::size_t take = std::min(room, tier.size());
        // Spreads the choice evenly over a tier: 4 of 10 gives the positions 0, 2, 5 and 7, and a
        // tier that fits is taken whole, since k * size / size is k. With nothing to take the loop
        // does not run, so there is no division by zero.
        for (std::size_t k = 0; k < take; ++k) drawn_flag_[tier[k * tier.size() / take]] = 1;
        room -= take;
      }
    }
    // Collected in page order rather than by tier, so the legend and the timeline keep the scene's
    // order.
    for (std::size_t i = 0; i < n; ++i) {
      if (drawn_flag_[i]) drawn_.push_back(i);
    }
    colour_.assign(n, undrawn_colour);
    // The hue depends on the position among the drawn objects, so their hues are spread over the
    // whole circle even when most objects are left out.
    for (std::size_t k = 0; k < drawn_.size(); ++k)
      colour_[drawn_[k]] = object_colour(k, drawn_.size());
  }

  bool posed(std::size_t object, std::int32_t frame) const {
    // Needs the list sorted, which the constructor does before anything is drawn.
    const std::vector<std::int32_t>& p = tracks_[object].posed;
    return std::binary_search(p.begin(), p.end(), frame);
  }

  // No name means the top level; an unknown name gets the same grey as an undrawn object.
  std::string colour_of(const std::optional<std::string>& name) const {
    if (!name) return top_level_colour;
    auto it = index_.find(*name);
    return it == index_.end() ? undrawn_colour : colour_[it->second];
  }

  std::string colour_of(const std::string& name) const { return colour_of(std::optional(name)); }
  // The form for a parent as the record gives it, where null means the top level.
  std::string colour_of(const std::string* name) const {
    return name ? colour_of(*name) : top_level_colour;
  }

  std::pair<std::int32_t, std::int32_t> frame_span() const {
    // A record without frames, such as that of a refused run, gives 0 to 0, so the slider and the
    // timeline still have a span of one frame.
    if (record_.frames.empty()) return {0, 0};
    // Takes the smallest and largest frame numbers instead of the first and last entries, so it
    // does not depend on the order of the frames.
    std::int32_t lo = record_.frames.front().frame, hi = lo;
    for (const FrameRecord& f : record_.frames)
      lo = std::min(lo, f.frame), hi = std::max(hi, f.frame);
    return {lo, hi};
  }

  std::size_t count_remarks(bool findings) const {
    return static_cast<std::size_t>(std::count_if(
        remarks_.begin(), remarks_.end(), [&](const Remark& r) { return r.finding == findings; }));
  }

  std::string header() const {
    const auto [first, last] = frame_span();
    // Keeps the whole measured jump, not just its value, because jump_text needs the object to
    // write it.
    MeasuredJump worst;
    int changes = 0;
    for (const RunEvent& e : record_.events) {
      if (e.type != RunEventType::parent_changed) continue;
      ++changes;
      const MeasuredJump jump = e.measured_jump();
      // A jump that is NaN is taken as the worst. It then stays, because no number compares
      // greater than NaN; only another NaN replaces it.
      if (std::isnan(jump.value) || jump.value > worst.value) worst = jump;
    }
    const std::size_t findings = count_remarks(true), notes = count_remarks(false);
    std::string out = "<h1>" + html_escape(record_.scene) + "</h1>\n<p class=\"summary\">" +
                      std::to_string(record_.frames.size()) + " frames (" + std::to_string(first) +
                      " to " + std::to_string(last) + ") at " + std::to_string(record_.fps) +
                      " fps, " + std::to_string(names_.size()) + " objects, " +
                      std::to_string(changes) + (changes == 1 ? " change" : " changes") +
                      " of parent, largest jump of a world placement " +
                      html_escape(jump_text(worst)) + "; <button type=\"button\" class=\"link\" " +
                      "data-scroll=\"findings\">" + std::to_string(findings) +
                      (findings == 1 ? " finding" : " findings") + ", " + std::to_string(notes) +
                      (notes == 1 ? " note" : " notes") + "</button></p>\n";
    // The notice appears for either reason alone: objects left out of the drawing, or more events
    // than the table lists.
    if (sampled() || record_.events.size() > report_listed_events) {
      out += "<p class=\"summary sample\" id=\"sampled\">A large run: this page draws " +
             std::to_string(drawn_.size()) + " of its " + std::to_string(names_.size()) +
             " objects in full (up to " + std::to_string(report_drawn_objects) +
             " are drawn: those that findings and notes name first, then the parents, then "
             "those with events, then an even sample of the rest) and lists the first " +
             std::to_string(std::min(record_.events.size(), report_listed_events)) + " of its " +
             std::to_string(record_.events.size()) + " events as rows (up to " +
             std::to_string(report_listed_events) +
             "). Every event, finding and note is kept: the findings and notes below, the "
             "events in the table at the chosen frame and in the embedded record, which holds "
             "the drawn objects' frames and every event.</p>\n";
    }
    return out + refusal();
  }

  // Why a module that refused to load or start was not played, and the
  // loads that failed; nothing for a played run.
  std::string refusal() const {
    const RunLog& log = record_.log;
    // A run that was played or stopped adds nothing to the header here.
    if (log.outcome != RunOutcome::refused) return "";
    std::string out =
        "<p class=\"summary\">not played: " + html_escape(valid_utf8(log.error)) + "</p>\n";
    if (log.failed_loads.empty()) return out;
    out += "<p class=\"summary\">failed loads:</p>\n<ul>\n";
    for (const std::string& line : log.failed_loads) {
      out += "<li>" + html_escape(valid_utf8(line)) + "</li>\n";
    }
    return out + "</ul>\n";
  }

  // The change of parent of `object` at `frame`, when there is one.
  const RunEvent* change_at(std::size_t object, std::int32_t frame) const {
    // Looks through this object's events alone and returns the first match, or null. The pointer
    // refers to the record's event.
    for (std::size_t i : tracks_[object].events) {
      const RunEvent& e = record_.events[i];
      if (e.frame == frame && e.type == RunEventType::parent_changed) return &e;
    }
    return nullptr;
  }

  // How a finding's "(by x)" relates to the jump of the same move.
  std::string measure_note(const Remark& r) const {
    // The explanation needs a finding with a frame, an object and a figure, and a change of parent
    // of that object at that frame. Without any one of these it is left out.
    if (!r.finding || !r.frame || !r.object || !by_figure(r.text)) return "";
    const RunEvent* e = change_at(*r.object, *r.frame);
    if (!e) return "";
    // The divisor starts at 1 and grows to the largest finite magnitude in the matrix before the
    // change. With a largest component of 250, a jump of 5 units is 0.02; with all components
    // below 1, the jump is divided by 1.
    double size = 1;
    for (const Vector* v : {&e->before.off, &e->before.v1, &e->before.v2, &e->before.v3}) {
      for (float c : {v->x, v->y, v->z}) {
        if (std::isfinite(c)) size = std::max(size, std::fabs(double(c)));
      }
    }
    return "<p class=\"measure\">The figure after \"by\" is relative: the largest change of one "
           "of the twelve components of the world matrix across the evaluation, divided by the "
           "largest magnitude of a component before it (at least 1). The jump of this move in "
           "the changes of parent is that largest change in world units: " +
           html_escape(jump_text(e->measured_jump())) + "; divided by " +
           html_escape(number_text(size)) + " it is " +
           html_escape(number_text(host::relative_difference(e->after, e->before))) + ".</p>";
  }

  std::string remarks_panel() const {
    std::string out = "<section id=\"findings\">\n<h2>Findings and notes</h2>\n";
    if (remarks_.empty()) return out + "<p>No findings and no notes.</p>\n</section>\n";
    out +=
        "<p class=\"legend-note\">Findings are the host's: what the module did wrong. Notes are "
        "the bench's: what the scene asked that did not happen or changed nothing. Each is "
        "marked on the timeline at its frame; a button goes to the frame or picks out the "
        "object.</p>\n<ol class=\"remarks\">\n";
    // The position in remarks_ becomes the element's id. The timeline's marks list the same
    // positions, and the script uses them to find the entry to flash.
    for (std::size_t i = 0; i < remarks_.size(); ++i) {
      const Remark& r = remarks_[i];
      out += "<li class=\"remark " + std::string(r.finding ? "finding" : "note") +
             "\" id=\"remark-" + std::to_string(i) + "\"";
      // The attributes are written only when known. The script reads a missing one as null and
      // lists the remark in the table's last row instead of at an object.
      if (r.frame) out += " data-frame=\"" + std::to_string(*r.frame) + "\"";
      if (r.object) out += " data-object=\"" + html_escape(names_[*r.object]) + "\"";
      out += "><span class=\"kind\">" + std::string(r.finding ? "finding" : "note") + "</span> ";
      out += r.frame ? "<button type=\"button\" data-goto=\"" + std::to_string(*r.frame) +
                           "\">frame " + std::to_string(*r.frame) + "</button> "
                     : std::string("<span class=\"when\">not at a frame</span> ");
      if (r.object) {
        out += "<button type=\"button\" data-pick=\"" + html_escape(names_[*r.object]) + "\">" +
               html_escape(names_[*r.object]) + "</button> ";
      }
      out += "<span class=\"text\">" + html_escape(valid_utf8(r.text)) + "</span>" +
             measure_note(r) + "</li>\n";
    }
    return out + "</ol>\n</section>\n";
  }

  // How far the drawn objects and the markers spread along a world axis.
  double extent(int axis) const {
    // Inverted bounds again stand for nothing seen. Values that are not finite are skipped, so one
    // broken position cannot decide which upright view is shown.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    auto take = [&](const Vector& p) {
      const double c = axis == 0 ? p.x : axis == 1 ? p.y : p.z;
      if (std::isfinite(c)) lo = std::min(lo, c), hi = std::max(hi, c);
    };
    for (std::size_t i : drawn_) {
      for (const auto& s : tracks_[i].states) take(s.second->world.off);
    }
    for (const Marker& m : markers_) take(m.at);
    // With no usable position the spread is 0. The two axes then tie in write, which picks the
    // front view.
    return lo > hi ? 0.0 : hi - lo;
  }

  // The frames between ticks on a path: about ten along the run.
  std::int32_t tick_step() const {
    // For frames 0 to 90 the range is 91 and the raw step 9.1, so a tick every 10 frames. The
    // result is at least 1, as ticks takes frame numbers modulo it. The subtraction is done in
    // double, where two distant 32-bit frame numbers cannot overflow.
    const auto [first, last] = frame_span();
    return static_cast<std::int32_t>(
        std::max(1.0, nice_step(static_cast<double>(last) - first + 1, 10)));
  }

  // The longest axis of any drawn object at any frame, for drawing axes to
  // scale.
  double longest_axis() const {
    double longest = 0;
    for (std::size_t i : drawn_) {
      for (const auto& s : tracks_[i].states) {
        const Matrix& w = s.second->world;
        for (const Vector* v : {&w.v1, &w.v2, &w.v3}) {
          // Computed in double, so squares of large 32-bit components do not overflow to infinity.
          const double len =
              std::sqrt(double(v->x) * v->x + double(v->y) * v->y + double(v->z) * v->z);
          if (std::isfinite(len)) longest = std::max(longest, len);
        }
      }
    }
    // The result is a divisor in view, so it is 1 when no axis has a usable length.
    return longest > 0 ? longest : 1.0;
  }

  // Pointers into markers_, in its order. group_markers takes pointers so that the timeline can
  // pass just one object's markers.
  std::vector<const Marker*> all_markers() const {
    std::vector<const Marker*> out;
    out.reserve(markers_.size());
    for (const Marker& m : markers_) out.push_back(&m);
    return out;
  }

  std::string view(const char* id, const char* title, int h_axis, int v_axis) const {
    static constexpr const char* axis_names[] = {"x", "y", "z"};
    // 420 is the most height allowed; fit_height lowers it for a flat motion, down to 220.
    View projection(560, 420, h_axis, v_axis);
    // Every path and marker is included before the height and the scale are fixed, since neither
    // is revised later.
    for (std::size_t i : drawn_) {
      for (const auto& s : tracks_[i].states) projection.include(s.second->world.off);
    }
    for (const Marker& m : markers_) projection.include(m.at);
    projection.fit_height(220);
    projection.fit();
    const double width = projection.width(), height = projection.height();
    // Axes drawn 7% of the view's smaller side long for the longest axis.
    const double axis_pixels = 0.07 * std::min(width, height) / longest_axis();

    std::string out =
        "<figure class=\"view\">\n<figcaption>" + std::string(title) + " (" + axis_names[h_axis] +
        " right, " + axis_names[v_axis] + " up)</figcaption>\n<svg class=\"plot\" id=\"view-" + id +
        "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width, 0) + "\" height=\"" +
        num(height, 0) + "\" viewBox=\"0 0 " + num(width, 0) + " " + num(height, 0) + "\" " +
        projection.data_attributes() + " data-axis-pixels=\"" + number_text(axis_pixels) + "\">\n";
    // SVG paints in document order, so the grid goes out first and lies under the paths, and the
    // markers follow the paths to lie on top.
    out += projection.grid();
    LabelPlacer labels(width, height);
    const std::vector<MarkerGroup> groups =
        group_markers(all_markers(), [&](const Marker& m) { return projection.at(m.at); });
    // All glyphs are reserved before the first name is placed. The larger radius covers the count
    // badge, which reaches 16 pixels from the middle.
    for (const MarkerGroup& g : groups) labels.reserve(g.at, g.markers.size() > 1 ? 16 : 8);
    const std::int32_t step = tick_step();
    // Drawn objects are handled in page order, so earlier ones get the first choice of places for
    // their names.
    for (std::size_t index : drawn_) {
      const std::string& name = names_[index];
      // One line per stretch of frames in which the object lives; a pose
      // put back is a jump, drawn dashed rather than as a path.
      struct Run {
        std::vector<Point> points;
        // The last point before a pose was put back; set only on a stretch that begins with such a
        // jump.
        std::optional<Point> jumped_from;
        // The frame of each point, in step with `points`, for the ticks.
        std::vector<std::int32_t> frames{};
      };
      std::vector<Run> runs(1);
      std::optional<Point> last;
      std::optional<std::size_t> previous;
      for (const auto& [position, state] : tracks_[index].states) {
        const std::int32_t frame = record_.frames[position].frame;
        // A gap in the positions means that recorded frames passed without the object. A new
        // stretch starts, and forgetting the last point keeps any line from bridging the absence.
        // Positions 0, 1, 2, 5, 6 give two stretches.
        if (previous && *previous + 1 != position) {
          if (!runs.back().points.empty()) runs.emplace_back();
          last.reset();
        }
        previous = position;
        const Point p = projection.at(state->world.off);
        // The new stretch begins at this frame's point and remembers the one before it, so the
        // solid path breaks and a dashed line joins the two.
        if (last && posed(index, frame)) runs.push_back({{}, last});
        runs.back().points.push_back(p);
        runs.back().frames.push_back(frame);
        last = p;
      }
      const std::string& colour = colour_[index];
      out += "<g class=\"track\" data-object=\"" + html_escape(name) + "\">\n";
      bool labelled = false;
      for (const Run& run : runs) {
        // An object that no frame lists still has the one stretch created above, with no points.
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
          // Stretches that begin with a jump get no start dot, because the object was already
          // there.
          out += "<circle class=\"start\" cx=\"" + num(start.x) + "\" cy=\"" + num(start.y) +
                 "\" r=\"3\" fill=\"" + colour + "\"/>\n";
        }
        out += "<polyline class=\"path\" stroke=\"" + colour + "\" points=\"" + points +
               "\"><title>" + html_escape(name) + "</title></polyline>\n";
        out += ticks(run.points, run.frames, step, colour);
        // The name goes beside the first stretch only, however many follow.
        if (!labelled) {
          // Many objects: only the names that find room; the legend and the
          // timeline name every drawn object.
          const std::optional<Point> at =
              labels.place(start, name.size(), drawn_.size() <= report_labelled_objects);
          if (at) {
            out += "<text class=\"name\" x=\"" + num(at->x) + "\" y=\"" + num(at->y) +
                   "\" fill=\"" + colour + "\">" + html_escape(name) + "</text>\n";
          }
          // Set even when no room was found, so later stretches do not try again.
          labelled = true;
        }
      }
      out += "</g>\n";
    }
    // Each group's event numbers beside it where there is room, so the list
    // below says what the glyph stands for.
    const bool numbered = groups.size() <= report_numbered_groups;
    for (const MarkerGroup& g : groups) {
      std::optional<Point> at;
      if (numbered) {
        // Starts the search to the right of the badge when the group has one.
        Point anchor = g.at;
        if (g.markers.size() > 1) anchor.x += 8;
        at = labels.place(anchor, numbers_text(g).size(), false);
      }
      out += group_svg(g, colour_of(*g.markers.front()->object), at);
    }
    // An empty layer, last so that it lies on top. The script fills it with the objects' axes
    // whenever a frame is chosen.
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
      // The first point is left out because the direction is measured from the point before.
      if (frames[i] % step != 0 || i == 0) continue;
      const Point from = points[i - 1];
      // The direction runs from the previous point to the next one, which follows a bend better
      // than one side alone. The last point has no next one and uses itself.
      const Point to = i + 1 < points.size() ? points[i + 1] : points[i];
      const double dx = to.x - from.x, dy = to.y - from.y, len = std::hypot(dx, dy);
      const Point p = points[i];
      const std::string title = "<title>frame " + std::to_string(frames[i]) + "</title>";
      // Without movement there is no direction, and dividing by the length would fail; a dot is
      // drawn instead.
      if (len < 1e-3) {
        out += "<circle class=\"tick-dot\" cx=\"" + num(p.x) + "\" cy=\"" + num(p.y) +
               "\" r=\"2\" fill=\"" + colour + "\">" + title + "</circle>\n";
        continue;
      }
      const double ux = dx / len, uy = dy / len;
      // Two strokes that meet at a tip one pixel ahead of the point, with ends 5 behind and 4 to
      // each side. Moving right at (100, 50), the corners are (95, 46), (101, 50) and (95, 54).
      out += "<path class=\"frame-tick\" stroke=\"" + colour + "\" d=\"M" +
             num(p.x - 5 * ux + 4 * uy) + " " + num(p.y - 5 * uy - 4 * ux) + " L" +
             num(p.x + 1 * ux) + " " + num(p.y + 1 * uy) + " L" + num(p.x - 5 * ux - 4 * uy) + " " +
             num(p.y - 5 * uy + 4 * ux) + "\">" + title + "</path>\n";
    }
    return out;
  }

  std::string legend() const {
    std::string out = "<h2>Objects</h2>\n<div class=\"legend\" id=\"legend\">\n";
    for (std::size_t i : drawn_) {
      const std::string name = html_escape(names_[i]);
      // The box and the button carry the object's name for the script: data-show hides or shows
      // the object, data-pick picks it out.
      out += "<span class=\"item\" data-object=\"" + name +
             "\"><input type=\"checkbox\" checked=\"checked\" data-show=\"" + name +
             "\" title=\"show or hide\"/><span class=\"swatch\" style=\"background:" + colour_[i] +
             "\"></span><button type=\"button\" data-pick=\"" + name + "\">" + name +
             "</button></span>\n";
    }
    out += "<span class=\"item\"><span class=\"swatch\" style=\"background:" +
           std::string(top_level_colour) + "\"></span>top level</span>\n</div>\n";
    out +=
        "<p class=\"legend-note\">A box hides or shows its object; a name, a path, a row of the "
        "timeline or of the table picks the object out (again: all of them). Each object's "
        "colour is its own hue, spaced evenly round the circle";
    if (drawn_.size() > 12) out += ", every other one darker";
    out += ".</p>\n<div class=\"legend\">\n";
    // Each sample is drawn in a box of 22 by 16 pixels, which is why most glyphs are centred on
    // (11, 8).
    auto item = [](const std::string& svg, const std::string& text) {
      return "<span class=\"item\"><svg width=\"22\" height=\"16\">" + svg + "</svg>" + text +
             "</span>\n";
    };
    out += item("<circle class=\"start\" cx=\"11\" cy=\"8\" r=\"3\" fill=\"#555\"/>",
                "start of a path (first recorded frame)");
    out += item("<path class=\"frame-tick\" stroke=\"#555\" d=\"M6 4 L12 8 L6 12\"/>",
                "every " + std::to_string(tick_step()) +
                    " frames, pointing the way the object moves (a dot: it stands still)");
    out += item("<line class=\"pose-jump\" stroke=\"#555\" x1=\"1\" y1=\"8\" x2=\"21\" y2=\"8\"/>",
                "pose put back: the jump to the stored pose");
    out += item(marker_shape(RunEventType::parent_changed, {11, 8}, "#333"), "parent changed");
    out += item(marker_shape(RunEventType::pose_applied, {11, 8}, "#888"), "pose put back");
    out += item(marker_shape(RunEventType::pose_captured, {11, 8}, "#333"), "pose captured");
    out += item(marker_shape(RunEventType::object_deleted, {11, 8}, "#333"), "object deleted");
    out += item(marker_shape(RunEventType::tag_moved, {11, 9}, "#333"), "tag moved here");
    out += item(marker_shape(RunEventType::link_changed, {11, 8}, "#333"),
                "link or parameter changed");
    out += item(
        "<circle class=\"count-badge\" cx=\"11\" cy=\"8\" r=\"7\"/><text class=\"count\" "
        "x=\"11\" y=\"11.5\" text-anchor=\"middle\">3</text>",
        "events on one frame at one place; #3-5 beside a marker: events 3 to 5 of the list");
    out += item(
        "<rect class=\"remark-glyph finding\" x=\"3\" y=\"1\" width=\"16\" height=\"14\" "
        "rx=\"3\"/><text class=\"remark-letter\" x=\"11\" y=\"12\" "
        "text-anchor=\"middle\">!</text>",
        "a finding at that frame (i: a note)");
    out += item(
        "<line class=\"axis-x\" x1=\"2\" y1=\"8\" x2=\"20\" y2=\"8\"/><line class=\"axis-y\" "
        "x1=\"2\" y1=\"14\" x2=\"20\" y2=\"14\"/><line class=\"axis-z\" x1=\"2\" y1=\"2\" "
        "x2=\"20\" y2=\"2\"/>",
        "the object's x, y, z axes at the chosen frame, to scale");
    // The tolerance is printed from the constant itself, so the explanation follows when it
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
    const auto [first, last] = frame_span();
    // The script takes the first and last frame from the slider's min and max, so these also bound
    // the keys, playing and a frame given in the address.
    return "<div class=\"scrubber\"><button type=\"button\" id=\"play\">Play</button>"
           "<input type=\"range\" id=\"frame\" min=\"" +
           std::to_string(first) + "\" max=\"" + std::to_string(last) + "\" step=\"1\" value=\"" +
           std::to_string(first) + "\"/><span>frame <output id=\"frame-number\">" +
           std::to_string(first) +
           "</output></span><span class=\"hint\">click or drag on the timeline to choose a "
           "frame; keys: left and right step one frame, page up and down ten, home and end, "
           "space plays and pauses; the address ends in #frame=N</span></div>\n";
  }

  std::string colours_json() const {
    std::string out;
    // Only the drawn objects are listed. The result is JSON inside an HTML attribute, so it is
    // escaped twice: js_string for JSON, then html_escape where now_table writes it.
    for (std::size_t i : drawn_) {
      out += (out.empty() ? "" : ", ") + js_string(names_[i]) + ": \"" + colour_[i] + "\"";
    }
    return "{" + out + "}";
  }

  std::string now_table() const {
    // The body stays empty here. The script fills it for the chosen frame and reads the colours
    // for its dots from the table's attribute.
    return "<h2>At the chosen frame</h2>\n<div class=\"table-box\"><table id=\"now\" "
           "data-colours=\"" +
           html_escape(colours_json()) +
           "\">\n<thead><tr><th>object</th>"
           "<th>parent</th><th>x</th><th>y</th><th>z</th><th>heading</th><th>pitch</th>"
           "<th>bank</th><th>events, findings and notes of the frame</th></tr></thead>\n"
           "<tbody></tbody>\n</table></div>\n"
           "<p class=\"legend-note\">World position, and the world rotation as heading, pitch "
           "and bank in degrees.</p>\n";
  }

  // The record for the page's script: the whole run record, or for a
  // sampled page the same record with the frames of the drawn objects only
  // (and every event). "<" is escaped so no text in it can end the script.
  void write_embedded_json(TextSink& page) const {
    // A second sink that passes the record on to the page as it is made, so the JSON is never held
    // whole in memory by this function.
    TextSink json([&](std::string_view piece) -> host::Result<void> {
      // JSON uses this character only inside strings, where the escape reads back as the same
      // character. It is a single byte, so pieces may be cut anywhere. The piece "a<b" goes out as
      // "a", the escape and "b".
      for (std::size_t at; (at = piece.find('<')) != std::string_view::npos;) {
        page << piece.substr(0, at) << "\\u003c";
        piece.remove_prefix(at + 1);
      }
      page << piece;
      return {};
    });
    if (!sampled()) {
      write_run_json(record_, json);
    } else {
      // The names and the states below come in the same order, that of drawn_.
      std::vector<std::string> names;
      for (std::size_t i : drawn_) names.push_back(names_[i]);
      // Each drawn object's next state, for the frames in turn.
      std::vector<std::size_t> next(drawn_.size(), 0);
      std::vector<const ObjectState*> objects;
      // The callback keeps a place in each track, so it works only when asked for the frame
      // positions in turn from the first. The whole record is then walked once rather than
      // searched for each frame.
      write_run_json(record_, names, json,
                     [&](std::size_t position) -> const std::vector<const ObjectState*>& {
                       // The list is reused, so the returned reference is good only until the next
                       // call.
                       objects.clear();
                       for (std::size_t k = 0; k < drawn_.size(); ++k) {
                         const auto& states = tracks_[drawn_[k]].states;
                         // A loop rather than a single test, since two objects of the same name
                         // share one track and can both have a state at this position.
                         while (next[k] < states.size() && states[next[k]].first == position)
                           objects.push_back(states[next[k]++].second);
                       }
                       return objects;
                     });
    }
    (void)json.finish();
  }

  std::string timeline() const {
    const auto [first, last] = frame_span();
    // In pixels: the column of names, the height of a row and the whole drawing.
    constexpr double label_width = 130, row = 26, width = 1150;
    const double plot = width - label_width - 10;
    // A frame is an interval, not a point, hence the 1. Frames 0 to 100 share 1150 - 130 - 10 =
    // 1010 pixels, 10 each; frame 50 starts at x 630 and its middle, fx(50.5), is at 635.
    const double per_frame = plot / (static_cast<double>(last) - first + 1);
    // A copy of the binding: clang 14 cannot capture structured bindings.
    auto fx = [&, first = first](double frame) {
      return label_width + (frame - first) * per_frame;
    };
    // A lane for the findings and notes that have a frame, above the rows.
    std::map<std::int32_t, std::vector<std::size_t>> remarked;
    // The map keeps the frames in order and gathers the remarks of one frame into one mark.
    // Remarks outside the recorded frames get no mark and remain in the panel.
    for (std::size_t i = 0; i < remarks_.size(); ++i) {
      const Remark& r = remarks_[i];
      if (r.frame && *r.frame >= first && *r.frame <= last) remarked[*r.frame].push_back(i);
    }
    // The lane takes no height when it would be empty; the rows then start at the top.
    const double lane = remarked.empty() ? 0 : row;
    // The last 30 pixels hold the frame numbers and the title.
    const double height = lane + row * static_cast<double>(drawn_.size()) + 30;
    std::string out =
        "<div class=\"timeline-box\"><svg class=\"timeline\" id=\"timeline\" "
        "xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
        num(width, 0) + "\" height=\"" + num(height, 0) + "\" viewBox=\"0 0 " + num(width, 0) +
        " " + num(height, 0) + "\" data-first=\"" + std::to_string(first) + "\" data-per-frame=\"" +
        number_text(per_frame) + "\" data-left=\"" + num(label_width, 0) + "\">\n";
    out += "<text class=\"timeline-title\" x=\"4\" y=\"" + num(height - 4) +
           "\">parents over time</text>\n";
    // At least one frame, so a short run does not get lines between frames. A run of 101 frames in
    // 12 parts has a raw step of 8.4 and gets 10.
    const double step = std::max(1.0, nice_step(static_cast<double>(last) - first + 1, 12));
    // Starts at the first multiple of the step within the run. The half frame puts the line
    // through the middle of the frame, where the markers and the cursor are.
    for (double f = std::ceil(first / step) * step; f <= last; f += step) {
      out += "<line class=\"grid\" x1=\"" + num(fx(f + 0.5)) + "\" y1=\"0\" x2=\"" +
             num(fx(f + 0.5)) + "\" y2=\"" + num(height - 18) + "\"/>\n<text class=\"tick\" x=\"" +
             num(fx(f + 0.5)) + "\" y=\"" + num(height - 4) + "\" text-anchor=\"middle\">" +
             num(f, 0) + "</text>\n";
    }
    // The chosen frame's line, under the markers so that it hides none.
    out += "<line class=\"cursor\" id=\"cursor\" x1=\"" + num(fx(first + 0.5)) +
           "\" y1=\"0\" x2=\"" + num(fx(first + 0.5)) + "\" y2=\"" + num(height - 18) + "\"/>\n";
    if (!remarked.empty()) {
      out += "<text class=\"row-name\" x=\"" + num(label_width - 8) +
             "\" y=\"19\" text-anchor=\"end\">findings, notes</text>\n";
      for (const auto& [frame, list] : remarked) {
        // One finding is enough to mark the frame as a finding, even among notes.
        const bool finding = std::any_of(list.begin(), list.end(),
                                         [&](std::size_t i) { return remarks_[i].finding; });
        std::string ids, titles;
        for (std::size_t i : list) {
          ids += (ids.empty() ? "" : " ") + std::to_string(i);
          titles += (titles.empty() ? "" : "\n") + remarks_[i].text;
        }
        const double x = fx(frame + 0.5);
        // A single remark shows just its sign; three with a finding among them show "!3", and the
        // box widens with the text, here to 10 + 7 * 2 = 24 pixels.
        const std::string letter =
            std::string(finding ? "!" : "i") + (list.size() > 1 ? std::to_string(list.size()) : "");
        const double w = 10 + 7 * static_cast<double>(letter.size());
        out += "<g class=\"remark-mark\" data-frame=\"" + std::to_string(frame) +
               "\" data-remarks=\"" + ids + "\"><rect class=\"remark-glyph " +
               (finding ? "finding" : "note") + "\" x=\"" + num(x - w / 2) + "\" y=\"5\" width=\"" +
               num(w) + "\" height=\"18\" rx=\"3\"/><text class=\"remark-letter\" x=\"" + num(x) +
               "\" y=\"18\" text-anchor=\"middle\">" + letter + "</text><title>" +
               html_escape(valid_utf8(titles)) + "</title></g>\n";
      }
    }
    for (std::size_t r = 0; r < drawn_.size(); ++r) {
      const std::size_t index = drawn_[r];
      const std::string& name = names_[index];
      // Each row is 26 high and its bar 18, which leaves 4 above and below.
      const double y = lane + row * static_cast<double>(r) + 4;
      out += "<g class=\"row\" data-object=\"" + html_escape(name) +
             "\"><text class=\"row-name\" x=\"" + num(label_width - 8) + "\" y=\"" + num(y + 15) +
             "\" text-anchor=\"end\">" + html_escape(name) + "</text>\n";
      // The row's markers first: the bars' labels keep off them.
      std::vector<const Marker*> mine;
      for (std::size_t i : tracks_[index].events) {
        // markers_ holds the drawn objects' events in record order.
        mine.push_back(
            &*std::lower_bound(markers_.begin(), markers_.end(), i,
                               [](const Marker& m, std::size_t e) { return m.index < e; }));
      }
      // The events of one frame share one place in a row, so a row has one glyph for each frame
      // with events, at the middle of the bar's height.
      const std::vector<MarkerGroup> groups = group_markers(mine, [&](const Marker& m) {
        return Point{fx(m.frame + 0.5), y + 9};
      });
      // 8 pixels to each side of a glyph, or 17 to the right when a count badge is there. No range
      // is wider than 25, which the search below relies on.
      std::vector<std::pair<double, double>> occupied;  // x ranges of the glyphs
      for (const MarkerGroup& g : groups)
        occupied.push_back({g.at.x - 8, g.at.x + (g.markers.size() > 1 ? 17 : 8)});
      // The groups follow the record's order. The search below needs them from left to right.
      std::sort(occupied.begin(), occupied.end());
      // Bars of equal parent over consecutive frames.
      struct Bar {
        // Both frames belong to the bar.
        std::int32_t from, to;
        const std::string* parent;  // null: the top level
      };
      // The same string object or equal names; two nulls are both the top level, and a null never
      // equals a name.
      const auto same = [](const std::string* a, const std::string* b) {
        return a == b || (a && b && *a == *b);
      };
      std::vector<Bar> bars;
      std::optional<std::size_t> previous;
      for (const auto& [position, state] : tracks_[index].states) {
        const std::int32_t frame = record_.frames[position].frame;
        // A bar goes on only over adjacent recorded positions under an unchanged parent. Either a
        // change or an absence starts a new one.
        if (!bars.empty() && previous && *previous + 1 == position &&
            same(bars.back().parent, record_.parent(*state))) {
          bars.back().to = frame;
        } else {
          bars.push_back({frame, frame, record_.parent(*state)});
        }
        previous = position;
      }
      for (const Bar& b : bars) {
        // The right edge is the start of the following frame, so a bar from frame 3 to 5 is three
        // frames wide and one of a single frame is still visible.
        const double x0 = fx(b.from), x1 = fx(b.to + 1.0);
        const std::string parent = parent_text(b.parent);
        out += "<rect class=\"bar\" x=\"" + num(x0) + "\" y=\"" + num(y) + "\" width=\"" +
               num(x1 - x0) + "\" height=\"18\" fill=\"" + colour_of(b.parent) + "\"><title>" +
               html_escape(name + " under " + parent + ", frames " + std::to_string(b.from) +
                           " to " + std::to_string(b.to)) +
               "</title></rect>\n";
        // The label in the widest stretch of the bar that no marker covers.
        const double wanted = 7.0 * static_cast<double>(parent.size()) + 8;
        double best_from = 0, best_width = 0, from = x0 + 2;
        // Measures the free stretch from `from` to `to`. A later one replaces it only when wider,
        // so of equal stretches the leftmost is kept.
        auto consider = [&](double to) {
          if (to - from > best_width) best_from = from, best_width = to - from;
        };
        // Starting 30 pixels left of the bar finds every glyph that could reach into it, as no
        // range is wider than 25. A bar from 100 to 200 with a glyph over 142 to 158 leaves 102 to
        // 142 and 158 to 198, 40 each; the parent "Cube" needs 36 and goes into the first.
        for (auto it = std::lower_bound(occupied.begin(), occupied.end(), std::pair{x0 - 30, 0.0});
             it != occupied.end() && it->first < x1; ++it) {
          consider(std::min(it->first, x1 - 2));
          from = std::max(from, it->second);
        }
        // The stretch after the last glyph, or the whole bar when there is none.
        consider(x1 - 2);
        // A label that fits nowhere is left out; the bar's tooltip still names the parent.
        if (best_width >= wanted) {
          out += "<text class=\"bar-label" + std::string(b.parent ? "" : " dark") + "\" x=\"" +
                 num(best_from + 4) + "\" y=\"" + num(y + 13) + "\">" + html_escape(parent) +
                 "</text>\n";
        }
      }
      // Drawn after the bars so that they lie on top, in one dark colour, since the row already
      // says which object it is.
      for (const MarkerGroup& g : groups) out += group_svg(g, "#222222");
      out += "</g>\n";
    }
    return out + "</svg></div>\n";
  }

  // The event's line without its "frame N  " head.
  static std::string event_text(const RunEvent& e) {
    // The head is cut only when it is there exactly as expected; otherwise the line stays whole.
    // The script's eventText removes the same head, so the two need to agree.
    const std::string line = scene_event_line(e);
    const std::string head = "frame " + std::to_string(e.frame) + "  ";
    return line.rfind(head, 0) == 0 ? line.substr(head.size()) : line;
  }

  // "the first N of M, ..." under a table that lists only the first rows.
  static std::string cut_note(std::size_t listed, std::size_t all) {
    // Nothing is said when the table is complete.
    if (listed >= all) return "";
    return "<p class=\"legend-note\">The first " + std::to_string(listed) + " of " +
           std::to_string(all) +
           "; the table at the chosen frame lists the events of its frame, and the embedded "
           "record holds them all.</p>\n";
  }

  std::string events_table() const {
    std::string out = "<h2>Events</h2>\n";
    if (record_.events.empty()) return out + "<p>None.</p>\n";
    out +=
        "<div class=\"table-box\"><table id=\"events\">\n<thead><tr><th>#</th><th>frame</th>"
        "<th>object</th><th>what</th></tr></thead>\n<tbody>\n";
    // Only the rows are limited. The full number goes into the note under the table.
    const std::size_t listed = std::min(record_.events.size(), report_listed_events);
    for (std::size_t i = 0; i < listed; ++i) {
      const RunEvent& e = record_.events[i];
      const std::string object = html_escape(e.object), frame = std::to_string(e.frame);
      // The row carries the frame and the object as well as the button, so a click anywhere in it
      // goes to both, and the script can highlight the rows of the chosen frame. The number is the
      // index plus 1, as beside the markers.
      out += "<tr data-goto=\"" + frame + "\" data-object=\"" + object + "\"><td class=\"n\">#" +
             std::to_string(i + 1) + "</td><td class=\"n\"><button type=\"button\" data-goto=\"" +
             frame + "\">" + frame + "</button></td><td>" + object + "</td><td>" +
             html_escape(event_text(e)) + "</td></tr>\n";
    }
    return out + "</tbody>\n</table></div>\n" + cut_note(listed, record_.events.size());
  }

  std::string changes_table() const {
    std::string out = "<h2>Changes of parent</h2>\n";
    std::string rows;
    std::size_t listed = 0, all = 0;
    for (const RunEvent& e : record_.events) {
      if (e.type != RunEventType::parent_changed) continue;
      // Changes past the limit are still counted, so the note can tell how many there are, but no
      // row is made for them.
      if (++all > report_listed_events) continue;
      ++listed;
      const MeasuredJump jump = e.measured_jump();
      // Compares with exactly zero and leaves any tolerance to measured_jump. A jump that is NaN
      // is not equal to zero and is shown as moved.
      const bool kept = jump.value == 0.0;
      rows += "<tr data-goto=\"" + std::to_string(e.frame) + "\" data-object=\"" +
              html_escape(e.object) + "\"><td class=\"n\">" + std::to_string(e.frame) +
              "</td><td>" + html_escape(e.object) + "</td><td>" +
              html_escape(parent_text(e.old_parent)) + "</td><td>" +
              html_escape(parent_text(e.new_parent)) + "</td><td>" +
              (e.source == ChangeSource::user ? "user" : "tag") + "</td><td class=\"n " +
              (kept ? "kept" : "moved") + "\">" + html_escape(jump_text(jump)) + "</td></tr>\n";
    }
    if (rows.empty()) return out + "<p>None.</p>\n";
    return out +
           "<div class=\"table-box\"><table>\n<thead><tr><th>frame</th><th>object</th><th>from</th>"
           "<th>to</th><th>by</th><th>jump of the world placement</th></tr></thead>\n<tbody>\n" +
           rows + "</tbody>\n</table></div>\n" + cut_note(listed, all) +
           "<p class=\"legend-note\">The jump is the largest change of one of the twelve "
           "components of the world matrix across the change, in world units. A finding's "
           "\"(by x)\" about the same move is relative: that change divided by the largest "
           "magnitude of a component before it (at least 1).</p>\n";
  }

  std::string poses_table() const {
    std::string rows;
    std::size_t listed = 0, all = 0;
    for (const RunEvent& e : record_.events) {
      // Both kinds share one table and one limit, in the order they happened.
      if (e.type != RunEventType::pose_applied && e.type != RunEventType::pose_captured) continue;
      if (++all > report_listed_events) continue;
      ++listed;
      const bool captured = e.type == RunEventType::pose_captured;
      // A captured pose brings its own position and angles. For an applied one both come from the
      // object's world matrix after the event.
      const Vector position = captured ? e.position : e.after.off;
      Angles a;
      if (captured) {
        // The stored rotation holds heading, pitch and bank as x, y and z, in radians.
        a = {e.rotation.x, e.rotation.y, e.rotation.z};
      } else {
        a = matrix_angles(e.after);
      }
      // Angles are turned into degrees only for display.
      const double deg = 180.0 / 3.14159265358979323846;
      rows += "<tr data-goto=\"" + std::to_string(e.frame) + "\" data-object=\"" +
              html_escape(e.object) + "\"><td class=\"n\">" + std::to_string(e.frame) +
              "</td><td>" + html_escape(e.object) + "</td><td>" + html_escape(e.tag) + "</td><td>" +
              (captured ? "captured" : "applied") + "</td><td class=\"n\">" + num(position.x, 3) +
              ", " + num(position.y, 3) + ", " + num(position.z, 3) + "</td><td class=\"n\">" +
              num(a.h * deg, 2) + ", " + num(a.p * deg, 2) + ", " + num(a.b * deg, 2) +
              "</td></tr>\n";
    }
    std::string out = "<h2>Poses</h2>\n";
    if (rows.empty()) return out + "<p>None.</p>\n";
    return out +
           "<div "
           "class=\"table-box\"><table>\n<thead><tr><th>frame</th><th>object</th><th>tag</"
           "th><th>what</th><th>world "
           "position</th>"
           "<th>heading, pitch, bank (degrees)</th></tr></thead>\n<tbody>\n" +
           rows + "</tbody>\n</table></div>\n" + cut_note(listed, all);
  }

  // The page's script: the frame chosen by the scrubber, the keys, the
  // timeline (a click or a drag), an event or a finding, or the address;
  // at that frame each object's axes in every view and the table with its
  // values, events, findings and notes. Objects can be picked out and hidden.
  static const char* script() {
    // Every way of choosing a frame ends in show(), which limits it to the run, then sets the
    // slider, redraws the axes layers, rebuilds the table, moves the cursor and updates the
    // address. It rebuilds elements, so it must call restyle afterwards or picked and hidden
    // objects would look normal again. A frame without a record shows its objects as not in the
    // scene. The text is a raw string and reaches the page unescaped, so it must contain neither
    // the literal's end mark nor a closing script tag.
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
  const hidden = new Set();
  let timer = null, picked = null, current = null;

  // Each frame's events in the order they happened, and its findings and notes.
  const eventsAt = new Map();
  run.events.forEach((e, i) => {
    if (!eventsAt.has(e.frame)) eventsAt.set(e.frame, []);
    eventsAt.get(e.frame).push(i);
  });
  const remarks = Array.from(document.querySelectorAll('#findings li.remark')).map((li) => ({
    li, frame: li.dataset.frame === undefined ? null : +li.dataset.frame,
    object: li.dataset.object === undefined ? null : li.dataset.object,
    finding: li.classList.contains('finding'), text: li.querySelector('.text').textContent}));
  const remarksAt = new Map();
  for (const r of remarks) {
    if (r.frame === null) continue;
    if (!remarksAt.has(r.frame)) remarksAt.set(r.frame, []);
    remarksAt.get(r.frame).push(r);
  }
  const rowsAt = new Map();
  for (const tr of document.querySelectorAll('tr[data-goto]')) {
    const f = +tr.dataset.goto;
    if (!rowsAt.has(f)) rowsAt.set(f, []);
    rowsAt.get(f).push(tr);
  }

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
    return td;
  }
  function eventText(e) { return e.text.replace(/^frame -?[0-9]+  /, ''); }
  function line(parent, text, className) {
    const div = document.createElement('div');
    div.textContent = text;
    if (className) div.className = className;
    parent.appendChild(div);
  }
  // Marks what is picked out and what is hidden on every element of an object.
  function restyle(root) {
    for (const e of (root || document).querySelectorAll('[data-object]')) {
      const name = e.dataset.object;
      e.classList.toggle('picked', picked !== null && name === picked);
      e.classList.toggle('dimmed', picked !== null && name !== picked);
      e.classList.toggle('hidden', hidden.has(name));
    }
  }
  function pick(name) {
    picked = picked === name ? null : name;
    restyle();
  }

  function show(frame) {
    frame = Math.max(first, Math.min(last, Math.round(frame)));
    if (!Number.isFinite(frame)) return;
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
    const listed = new Set(names);
    // This frame's events and remarks by object; the rest go to the last rows.
    const happened = new Map(), elsewhere = [];
    for (const i of eventsAt.get(frame) || []) {
      const e = run.events[i];
      if (!listed.has(e.object)) { elsewhere.push(e); continue; }
      if (!happened.has(e.object)) happened.set(e.object, []);
      happened.get(e.object).push(e);
    }
    const said = new Map(), unplaced = [];
    for (const r of remarksAt.get(frame) || []) {
      if (r.object === null || !listed.has(r.object)) { unplaced.push(r); continue; }
      if (!said.has(r.object)) said.set(r.object, []);
      said.get(r.object).push(r);
    }
    function notes(td, name) {
      for (const e of happened.get(name) || []) line(td, eventText(e), 'event');
      for (const r of said.get(name) || []) line(td, (r.finding ? 'finding: ' : 'note: ') + r.text,
                                                 r.finding ? 'finding' : 'note');
    }
    for (const name of names) {
      const row = body.insertRow();
      row.dataset.object = name;
      cell(row, name, false);
      const o = live.get(name);
      if (!o) {
        row.classList.add('gone');
        cell(row, 'not in the scene', false);
        for (let i = 0; i !== 6; ++i) cell(row, '', true);
      } else {
        cell(row, o.parent === null ? 'none' : o.parent, false);
        for (let i = 0; i !== 3; ++i) cell(row, fixed(o.world[i], 3), true);
        for (let i = 0; i !== 3; ++i) cell(row, fixed(degrees(o.hpb[i]), 2), true);
      }
      notes(cell(row, '', false), name);
    }
    if (elsewhere.length || unplaced.length) {
      const row = body.insertRow();
      row.className = 'others';
      cell(row, elsewhere.length ? 'objects not drawn' : 'the run', false);
      for (let i = 0; i !== 7; ++i) cell(row, '', false);
      const td = cell(row, '', false);
      const shown = 200;
      for (const e of elsewhere.slice(0, shown)) line(td, e.object + ': ' + eventText(e), 'event');
      if (elsewhere.length > shown) {
        line(td, 'and ' + (elsewhere.length - shown) + ' more events of this frame in the embedded record', 'event');
      }
      for (const r of unplaced) line(td, (r.finding ? 'finding: ' : 'note: ') + r.text,
                                     r.finding ? 'finding' : 'note');
    }
    restyle(body);
    for (const tr of rowsAt.get(current) || []) tr.classList.remove('current');
    for (const tr of rowsAt.get(frame) || []) tr.classList.add('current');
    current = frame;
    const x = +timeline.dataset.left + (frame - +timeline.dataset.first + 0.5) * +timeline.dataset.perFrame;
    cursor.setAttribute('x1', x);
    cursor.setAttribute('x2', x);
    // The address follows the frame, so it can be shared or reloaded.
    const hash = '#frame=' + frame;
    if (location.hash !== hash) {
      try { history.replaceState(null, '', hash); } catch (e) { location.replace(hash); }
    }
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

  // The timeline: a click or a drag chooses the frame under the pointer; a
  // marker goes to its frame; a row's name picks its object out.
  function frameAt(clientX) {
    const box = timeline.getBoundingClientRect();
    const x = (clientX - box.left) * timeline.viewBox.baseVal.width / box.width;
    return Math.floor(+timeline.dataset.first + (x - +timeline.dataset.left) / +timeline.dataset.perFrame);
  }
  let dragging = false;
  timeline.addEventListener('pointerdown', (e) => {
    pause();
    const mark = e.target.closest('g.marker, g.remark-mark');
    const row = e.target.closest('g.row');
    if (mark) {
      show(+mark.dataset.frame);
      if (mark.dataset.object !== undefined && mark.dataset.object !== picked) pick(mark.dataset.object);
      if (mark.dataset.remarks !== undefined) flash(mark.dataset.remarks.split(' ').map(Number));
      e.preventDefault();
      return;
    }
    if (row && e.target.classList.contains('row-name')) {
      pick(row.dataset.object);
      return;
    }
    dragging = true;
    if (timeline.setPointerCapture) timeline.setPointerCapture(e.pointerId);
    show(frameAt(e.clientX));
    e.preventDefault();
  });
  timeline.addEventListener('pointermove', (e) => { if (dragging) show(frameAt(e.clientX)); });
  for (const type of ['pointerup', 'pointercancel']) {
    timeline.addEventListener(type, () => { dragging = false; });
  }
  function flash(indices) {
    for (const i of indices) {
      const li = document.getElementById('remark-' + i);
      if (!li) continue;
      li.classList.remove('flash');
      void li.offsetWidth;
      li.classList.add('flash');
      li.scrollIntoView({block: 'nearest'});
    }
  }
  // Markers and paths in the views, buttons and rows of the lists.
  document.addEventListener('click', (e) => {
    const scroll = e.target.closest('[data-scroll]');
    if (scroll) {
      const to = document.getElementById(scroll.dataset.scroll);
      if (to) to.scrollIntoView();
      return;
    }
    if (e.target.closest('#timeline')) return;
    const mark = e.target.closest('svg.plot g.marker');
    if (mark) {
      pause();
      show(+mark.dataset.frame);
      if (mark.dataset.object !== undefined && mark.dataset.object !== picked) pick(mark.dataset.object);
      return;
    }
    const toPick = e.target.closest('[data-pick]');
    if (toPick) { pick(toPick.dataset.pick); return; }
    const go = e.target.closest('[data-goto]');
    if (go) {
      pause();
      show(+go.dataset.goto);
      const li = go.closest('li.remark');
      const object = (li || go).dataset.object;
      if (object !== undefined && object !== picked) pick(object);
      return;
    }
    const track = e.target.closest('svg.plot g.track, #now tr[data-object]');
    if (track) pick(track.dataset.object);
  });
  document.addEventListener('change', (e) => {
    const box = e.target.closest('input[data-show]');
    if (!box) return;
    if (box.checked) hidden.delete(box.dataset.show); else hidden.add(box.dataset.show);
    restyle();
  });

  slider.addEventListener('input', () => show(+slider.value));
  play.addEventListener('click', toggle);
  document.addEventListener('keydown', (e) => {
    const steps = {ArrowRight: 1, ArrowUp: 1, ArrowLeft: -1, ArrowDown: -1, PageUp: 10, PageDown: -10};
    if (e.target === slider && (e.key in steps || e.key === 'Home' || e.key === 'End')) return;
    if (e.key === ' ' && (e.target === play || e.target.tagName === 'BUTTON')) return;
    if (e.target.tagName === 'INPUT' && e.target !== slider) return;
    if (e.key in steps) show(+slider.value + steps[e.key]);
    else if (e.key === 'Home') show(first);
    else if (e.key === 'End') show(last);
    else if (e.key === ' ') toggle();
    else return;
    e.preventDefault();
  });
  // A link may choose the frame: report.html#frame=30.
  function linked() {
    const m = /^#frame=(-?[0-9]+)$/.exec(location.hash);
    return m ? +m[1] : null;
  }
  window.addEventListener('hashchange', () => { if (linked() !== null) show(linked()); });
  show(linked() !== null ? linked() : first);
  document.body.dataset.ready = 'yes';
})();
)JS";
  }

  static std::string style() {
    // The classes picked, dimmed, hidden, current, gone and flash are set by the script. An object
    // that is hidden disappears from the views, but the later rules with two classes outrank the
    // plain one and keep its legend entry, timeline row and table row faintly visible, so it can
    // be shown again. The large scroll margin of the findings keeps them clear of the controls,
    // which stick to the top of the window.
    return "* { box-sizing: border-box; }\n"
           "body { font: 14px/1.4 system-ui, sans-serif; margin: 10px 14px; color: #222; "
           "background: #fff; overflow-wrap: anywhere; }\n"
           "h1 { font-size: 20px; margin: 0 0 4px; }\n"
           "h2 { font-size: 16px; margin: 16px 0 6px; }\n"
           ".summary { margin: 0 0 6px; color: #555; }\n"
           ".sample { color: #7a4b00; }\n"
           "button { font: inherit; cursor: pointer; }\n"
           "button.link, [data-pick], [data-goto] button { border: 1px solid #bbb; "
           "background: #f6f6f6; border-radius: 3px; padding: 0 5px; }\n"
           ".controls { position: sticky; top: 0; z-index: 5; background: #fff; padding: 2px 0 "
           "4px; border-bottom: 1px solid #ddd; }\n"
           ".timeline-box { max-height: 34vh; overflow-y: auto; overflow-x: hidden; }\n"
           ".views { display: flex; gap: 14px; flex-wrap: wrap; }\n"
           ".view { margin: 0; flex: 0 1 560px; min-width: 0; }\n"
           "figcaption { font-weight: 600; margin-bottom: 4px; }\n"
           "svg.plot, svg.timeline { border: 1px solid #ccc; background: #fcfcfc; max-width: "
           "100%; height: auto; display: block; }\n"
           "svg.timeline { touch-action: none; cursor: col-resize; user-select: none; }\n"
           ".grid { stroke: #e6e6e6; stroke-width: 1; }\n"
           ".axis { stroke: #b0b0b0; stroke-width: 1; }\n"
           ".tick { font-size: 10px; fill: #888; }\n"
           ".timeline-title { font-size: 10px; fill: #888; }\n"
           ".path { fill: none; stroke-width: 2; stroke-linejoin: round; }\n"
           ".pose-jump { stroke-width: 1.5; stroke-dasharray: 5 4; }\n"
           ".name { font-size: 12px; font-weight: 600; cursor: pointer; }\n"
           ".track { cursor: pointer; }\n"
           ".marker, .remark-mark { cursor: pointer; }\n"
           ".event-number { font-size: 10px; fill: #333; font-weight: 600; }\n"
           ".mark-parent { fill: #fff; stroke-width: 2.5; }\n"
           ".mark-applied { stroke: #000; stroke-width: 1.5; }\n"
           ".mark-captured { fill: none; stroke-width: 2.5; }\n"
           ".remark-glyph.finding { fill: #c0392b; }\n"
           ".remark-glyph.note { fill: #1c7ed6; }\n"
           ".remark-letter { font-size: 12px; font-weight: 700; fill: #fff; }\n"
           ".legend { display: flex; gap: 6px 16px; flex-wrap: wrap; margin: 8px 0; align-items: "
           "center; }\n"
           ".legend .item { display: inline-flex; gap: 6px; align-items: center; }\n"
           ".swatch { display: inline-block; width: 14px; height: 14px; border-radius: 2px; }\n"
           ".row-name { font-size: 12px; cursor: pointer; }\n"
           ".bar { stroke: #fff; stroke-width: 1; }\n"
           ".bar-label { font-size: 11px; fill: #fff; pointer-events: none; }\n"
           ".bar-label.dark { fill: #333; }\n"
           ".table-box { max-width: 100%; overflow-x: auto; }\n"
           "table { border-collapse: collapse; overflow-wrap: normal; }\n"
           "th, td { border: 1px solid #ddd; padding: 3px 8px; text-align: left; vertical-align: "
           "top; }\n"
           "th { background: #f2f2f2; }\n"
           "td.n { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }\n"
           "td.kept { color: #1a7f37; }\n"
           "td.moved, .moved { color: #c0392b; font-weight: 600; }\n"
           ".kept { color: #1a7f37; }\n"
           ".legend-note { color: #555; margin: 4px 0 10px; max-width: 1150px; }\n"
           ".scrubber { display: flex; gap: 4px 12px; align-items: center; flex-wrap: wrap; "
           "margin: 4px 0 6px; }\n"
           ".scrubber input { flex: 1 1 220px; min-width: 0; max-width: 640px; }\n"
           ".scrubber .hint { color: #777; font-size: 12px; flex: 1 1 300px; }\n"
           ".scrubber span { white-space: nowrap; }\n"
           ".scrubber .hint { white-space: normal; }\n"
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
           ".cursor { stroke: #000; stroke-width: 1.5; stroke-dasharray: 3 2; pointer-events: "
           "none; }\n"
           "tr.gone td { color: #999; }\n"
           "#now th:last-child, #now td:last-child { min-width: 16em; }\n"
           "tr.current td { background: #fff6d5; }\n"
           "tr[data-goto], #now tr { cursor: pointer; }\n"
           "#now td .finding, .remark.finding .kind { color: #c0392b; font-weight: 600; }\n"
           "#now td .note, .remark.note .kind { color: #1c5fa8; font-weight: 600; }\n"
           ".remarks { padding-left: 22px; margin: 4px 0; }\n"
           ".remarks li { margin: 3px 0; }\n"
           "#findings, .remarks li { scroll-margin-top: 45vh; }\n"
           ".remarks .kind { text-transform: uppercase; font-size: 11px; }\n"
           ".remarks .when { color: #777; }\n"
           ".measure { margin: 2px 0 0; color: #555; font-size: 13px; }\n"
           "li.flash { animation: flash 1.5s; }\n"
           "@keyframes flash { from { background: #ffe08a; } to { background: transparent; } }\n"
           ".dimmed { opacity: 0.25; }\n"
           "tr.dimmed, .legend .dimmed { opacity: 0.55; }\n"
           ".picked .path { stroke-width: 4; }\n"
           "tr.picked td { background: #eef4ff; }\n"
           ".hidden { display: none; }\n"
           ".row.hidden, .legend .item.hidden, #now tr.hidden { display: revert; opacity: 0.4; }\n"
           ".row.hidden .bar, .row.hidden .marker, .row.hidden .bar-label { display: none; }\n";
  }

  // A reference, not a copy: the tracks and the markers point into the same record.
  const RunRecord& record_;
  // The position of a name here is the object's index throughout the writer. tracks_, colour_,
  // is_parent_ and drawn_flag_ have an entry for each name at the same position.
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::size_t> index_;  // into names_
  std::vector<Track> tracks_;                           // by names_
  std::vector<Remark> remarks_;                         // the findings, then the notes
  std::vector<std::size_t> drawn_;                      // into names_, in order
  // By names_: 1 for an object that is drawn. It answers for one object what drawn_ lists for all.
  std::vector<char> drawn_flag_;
  std::vector<char> is_parent_;      // by names_
  std::vector<std::string> colour_;  // by names_
  std::vector<Marker> markers_;      // the drawn objects' events, in record order
};

}  // namespace

std::string html_escape(std::string_view text) {
  // Works byte by byte, which suits UTF-8, as its longer sequences contain none of these
  // characters. It does not repair broken UTF-8; callers with such text pass it through valid_utf8
  // first.
  std::string out;
  for (const char c : text) {
    switch (c) {
      // Each character is looked at once, so the ampersands of the replacements are not escaped
      // again. Text that is already escaped would be, so this must be applied exactly once.
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // Both kinds of quotes are replaced, so the result can stand inside an attribute as well as
      // between tags.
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

std::string report_html(const RunRecord& record) {
  // Gathers the parts into one string, so the whole page is held in memory, unlike when writing to
  // a sink of the caller's.
  return collected([&](TextSink& out) { write_report_html(record, out); });
}

// The temporary writer lives until write returns, and the caller's record outlives it, which the
// pointers in between need. Failures of the output stay with the sink, as nothing is returned
// here.
void write_report_html(const RunRecord& record, TextSink& out) { ReportWriter(record).write(out); }

}  // namespace tool
