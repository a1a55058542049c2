/*
 * Looks for requests in a scene that had no effect and words notes about them. A button press is
 * checked against the record, where it needs a captured pose of the same tag and frame. Settings
 * are checked without the record: a tag's parameters and the edits to them are replayed through
 * `take` into stretches of frames, and a stretch is judged by whether it has a target and whether
 * its pose frame falls within it. `quiet_notes` runs both checks, presses first.
 */
#include "run/quiet_settings.h"
#include "profile/tolvane.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

namespace tool {
namespace {

constexpr const char* bench_says =
    " (the bench's note: the module reports nothing of it and the host shows nothing)";

std::string named(const ParameterLabels& labels, const std::string& symbol) {
  auto it = labels.find(symbol);
  if (it == labels.end() || it->second.empty()) return symbol;
  return it->second + " (" + symbol + ")";
}

// What the evaluation reads of a tag's settings, from one frame on.
struct Settings {
  std::int32_t from = 0;
  bool pose_on = false;  // the switch is exactly 1
  bool has_target = false;
  // Starts at 0, so a tag that never sets the frame is judged as asking for frame 0.
  std::optional<std::int64_t> pose_frame = 0;  // none: no whole frame the host can reach
};

void take(Settings& s, const ParameterValue& p) {
  if (p.symbol == profile::symbol::pose_switch && p.type == ParameterType::integer) {
    s.pose_on = p.integer == 1;
  } else if (p.symbol == profile::symbol::target && p.type == ParameterType::link) {
    s.has_target = p.link.has_value();
  } else if (p.symbol == profile::symbol::frame && p.type == ParameterType::real) {
    // Stored as a 32-bit float, read back and truncated toward zero.
    const double stored = static_cast<float>(p.real);
    // The bound keeps the cast below in range, and infinities and NaN give no frame. For example
    // 12.9 gives frame 12, -0.5 gives frame 0, and 16777217 gives 16777216, the nearest float.
    const bool whole = std::isfinite(stored) &&
                       std::fabs(stored) < double(std::numeric_limits<std::int32_t>::max());
    s.pose_frame = whole
                       ? std::optional<std::int64_t>(static_cast<std::int64_t>(std::trunc(stored)))
                       : std::nullopt;
  }
}

std::string frames_text(std::int32_t from, std::int32_t to) {
  return from == to ? "frame " + std::to_string(from)
                    : "frames " + std::to_string(from) + " to " + std::to_string(to);
}

// The notes on the settings of each tag, played to `last_played`.
void setting_notes(const SceneDescription& scene, std::int32_t last_played,
                   const ParameterLabels& labels, std::vector<std::string>& notes) {
  const std::string target = named(labels, profile::symbol::target);
  const std::string restore = named(labels, profile::symbol::pose_switch);
  const std::string pose_frame = named(labels, profile::symbol::frame);
  for (const TagDescription& tag : scene.tags) {
    // The tag's settings at the start, then after each frame's changes.
    std::vector<Settings> stretches(1);
    stretches[0].from = scene.frames.first;
    for (const ParameterValue& p : tag.parameters) take(stretches[0], p);
    for (const Edit& e : scene.events) {
      const bool sets = e.kind == EditKind::set_parameter || e.kind == EditKind::link;
      if (!sets || e.tag != tag.name || e.frame > last_played) continue;
      // Edits of one frame share a stretch, and those of the scene's first frame go into the
      // opening one. A new stretch copies the last, so settings that are not edited carry over.
      // This relies on the events coming in frame order, since only the last stretch is compared.
      if (stretches.back().from != e.frame) {
        stretches.push_back(stretches.back());
        stretches.back().from = e.frame;
      }
      take(stretches.back(), e.parameter);
    }
    // Consecutive stretches with the same outcome make one note.
    const std::string on_tag = "tag \"" + tag.name + "\": ";
    for (std::size_t i = 0; i < stretches.size(); ++i) {
      const Settings& s = stretches[i];
      const bool no_target = s.pose_on && !s.has_target;
      const bool posing = s.pose_on && s.has_target;
      if (!no_target && !posing) continue;
      std::size_t j = i;
      // Without a target the pose frame has no bearing, so such stretches join whatever it is;
      // with a target they join only while it stays the same.
      while (j + 1 < stretches.size()) {
        const Settings& n = stretches[j + 1];
        const bool same = no_target ? n.pose_on && !n.has_target
                                    : n.pose_on && n.has_target && n.pose_frame == s.pose_frame;
        if (!same) break;
        ++j;
      }
      // A stretch lasts until the frame before the next one. Say the pose frame is 20 from frame
      // 0, an edit at frame 10 makes it 5, and the run plays to 30: frames 0 to 9 never reach 20,
      // and frames 10 to 30 are already past 5, so both stretches get a note.
      const std::int32_t to = j + 1 < stretches.size() ? stretches[j + 1].from - 1 : last_played;
      if (no_target) {
        notes.push_back("frame " + std::to_string(s.from) + ": " + on_tag + restore +
                        " is on and " + target + " is empty in " + frames_text(s.from, to) +
                        ": without a target the evaluation stops before the pose, so none is "
                        "put back" +
                        bench_says);
      } else if (!s.pose_frame || *s.pose_frame < s.from || *s.pose_frame > to) {
        const std::string value =
            s.pose_frame ? "frame " + std::to_string(*s.pose_frame) : std::string("a frame");
        notes.push_back("frame " + std::to_string(s.from) + ": " + on_tag + restore + " is on in " +
                        frames_text(s.from, to) + " but " + pose_frame + " is " + value +
                        ", which the run never reaches then, so the pose is never put back" +
                        bench_says);
      }
      i = j;
    }
  }
}

// A note for each press in the recorded frames that captured no pose.
void press_notes(const SceneDescription& scene, FrameRange recorded, const RunRecord& record,
                 const std::vector<std::string>& earlier, const ParameterLabels& labels,
                 std::vector<std::string>& notes) {
  // The poses captured, by tag and frame, in the order they came.
  std::map<std::pair<std::string_view, std::int32_t>, int> captured;
  for (const RunEvent& e : record.events) {
    if (e.type == RunEventType::pose_captured) ++captured[{e.tag, e.frame}];
  }
  for (const Edit& e : scene.events) {
    if (e.kind != EditKind::press_button || e.frame < recorded.first || e.frame > recorded.last)
      continue;
    const std::string place = "(" + scene.file + ":" + std::to_string(e.line) + ")";
    // Tested before captures are counted off, so that a press that did not happen cannot use up
    // the capture of another one in the same frame.
    const bool noted = std::any_of(earlier.begin(), earlier.end(), [&](const std::string& n) {
      return n.find(place) != std::string::npos;
    });
    if (noted) continue;  // it did not happen, and its note says why
    auto it = captured.find({e.tag, e.frame});
    if (it != captured.end() && it->second > 0) {
      // One capture answers one press: with two presses of a tag and one capture in a frame, the
      // first in scene order passes and the second gets the note.
      --it->second;
      continue;
    }
    const std::string why =
        e.frame == scene.frames.first
            ? "no evaluation had run yet (a frame's events come before its evaluation), so the "
              "tag had no object to capture"
            : "the module wrote no value into the tag's parameters";
    notes.push_back("frame " + std::to_string(e.frame) + ": " +
                    std::string(edit_info(e.kind).event) + " " + named(labels, e.parameter.symbol) +
                    " of tag \"" + e.tag + "\" " + place + " stored nothing: " + why + bench_says);
  }
}

}  // namespace

// The new notes are returned apart from `notes`, which is only searched. Settings are replayed
// from the scene's first frame, not from `recorded.first`, so a setting note may name frames
// before the recorded ones.
std::vector<std::string> quiet_notes(const SceneDescription& scene, FrameRange recorded,
                                     const RunRecord& record, const std::vector<std::string>& notes,
                                     const ParameterLabels& labels) {
  std::vector<std::string> out;
  press_notes(scene, recorded, record, notes, labels, out);
  setting_notes(scene, recorded.last, labels, out);
  return out;
}

}  // namespace tool
