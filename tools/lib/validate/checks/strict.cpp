// The host at its strictest: answers the boundary allows but a host gives
// rarely, and the arguments it fixes. Each odd host is a check of its own,
// so a plain run keeps the usual answers.
#include <string>
#include <string_view>

#include "abi/module_entry.h"
#include "host/scene.h"
#include "run/run_record.h"
#include "run/runner.h"
#include "scene/scene_file.h"
#include "validate/checks/check.h"

namespace tool::checks {
namespace {

// The default scene played in a fresh host that `configure` prepares.
RunResult played_run(Probe& p, void (*configure)(host::Host&)) {
  // configure is a plain function pointer, so only lambdas without captures fit.
  RunResult run = default_run(p, configure);
  if (run.ending == RunEnding::no_module) fail(run.error);
  // A scene that did not play gives nothing to judge, so the check is skipped here and not failed.
  // Callers use the returned record without looking at its ending again.
  if (run.ending != RunEnding::played) skip("the default scene did not play: " + run.error);
  return run;
}

std::string placed_text(const ObjectState& o) {
  return "at " + vector_text(o.world.off) + " under " + tool::parent_text(o.parent);
}

// The first frame where two runs of one scene differ, as a line.
std::optional<std::string> first_difference(const RunRecord& odd, const RunRecord& usual) {
  // Frames and objects are paired by index, and the loops stop at the shorter list so that neither
  // side is read past its end.
  for (std::size_t f = 0; f < odd.frames.size() && f < usual.frames.size(); ++f) {
    const FrameRecord& a = odd.frames[f];
    const FrameRecord& b = usual.frames[f];
    for (std::size_t i = 0; i < a.objects.size() && i < b.objects.size(); ++i) {
      const ObjectState& x = a.objects[i];
      const ObjectState& y = b.objects[i];
      if (x.parent == y.parent && host::same_bits(x.world, y.world)) continue;
      return "at frame " + std::to_string(a.frame) + " \"" + x.name + "\" is " + placed_text(x) +
             ", not " + placed_text(y);
    }
  }
  // Looked at only after all the shared frames agree, so a difference in an object's place is
  // reported before a difference in length.
  if (odd.frames.size() != usual.frames.size()) return "the runs recorded different frames";
  return std::nullopt;
}

void find_positions(Probe& p) {
  const RunResult usual = played_run(p, [](host::Host&) {});
  // Same scene, with one answer of the host changed; the usual run was kept by value above, so
  // both records are at hand for the comparison.
  const RunResult odd =
      played_run(p, [](host::Host& h) { h.set_odd_answers({.find_positions = true}); });
  if (auto d = first_difference(odd.record, usual.record)) {
    // The difference ends with "not at ... under ...", which the last words complete to "as with
    // small positions".
    fail("with " + host::named<entry::container_find>(" answering present ids with -2") +
         " and other values than small positions, " + *d + " as with small positions");
  }
}

void bitmap_load_failures(Probe& p) {
  for (std::int32_t failure : {0, 2, -1}) {
    // Each failure value gets a fresh host, so no registration or finding of the round before
    // counts in this one. The odd answer and the refusal are set before the module is opened.
    host::Host& h = p.fresh();
    h.set_odd_answers({.bitmap_load_failure = failure});
    h.refuse(host::Refusal::bitmap_load);
    p.open();
    const std::string when =
        "when " + host::named<entry::bitmap_load>(" answers ") + std::to_string(failure);
    p.expect("load", p.session().load(), RESULT_OK);
    p.expect("message 1", p.session().message(MODULE_MESSAGE_LOAD_RESOURCES), RESULT_OK);
    const std::optional<std::int32_t> started = p.session().start();
    // An empty result means the call did not come back with an answer; *started is read further
    // down, so this must come first.
    if (!started) fail("start stopped " + when + ": " + h.stop_message());
    // Without a call to the service the refusal was never met, and the tests below would pass
    // without showing anything.
    if (h.calls(host::Refusal::bitmap_load) == 0) skip("the module loads no bitmap at start");
    const std::int32_t id = p.tag_id();
    if (const host::Registration* r = id ? h.registered(id) : nullptr) {
      if (r->tag_record() && r->tag_record()->icon) {
        fail(when + ", the tag type is registered with the bitmap that did not load as its icon");
      }
    }
    // An answer of 1 with id 0 claims success without a registration. Any other answer is accepted
    // here, and so is 1 when a tag type was registered without the icon.
    if (*started == 1 && id == 0) {
      fail("start answered 1 " + when + ", though no tag type was registered");
    }
    // The module must have ended before check_end and the findings are read, since a bitmap may
    // still be given back during end.
    p.expect("end", p.session().end(), RESULT_OK);
    h.check_end();
    fail_if_any(findings_of(h, {host::FindingKind::bitmap, host::FindingKind::memory,
                                host::FindingKind::value_object}));
  }
}

void repeated_start(Probe& p) {
  p.start_with_tag();
  host::Host& h = p.h();
  // Taken between the two starts, so it counts what was printed up to the end of the first one.
  const std::size_t lines = h.console().size();
  p.expect("a second start", p.session().start(), RESULT_OK);
  const host::Registration* again = h.registered(p.tag_id());
  if (!again || !again->repeated) fail("a second start registered the tag type no second time");
  // With 3 lines after the first start, 6 are expected now; 5 would be reported as 2 printed, not
  // 3.
  if (h.console().size() != 2 * lines) {
    fail("a second start printed " + std::to_string(h.console().size() - lines) +
         " console lines, not the banner's " + std::to_string(lines) + " again");
  }
  p.expect("end", p.session().end(), RESULT_OK);
}

void contract(Probe& p) {
  // The record is not needed: the findings are read from the probe's host, which this run has just
  // used.
  played_run(p, [](host::Host&) {});
  fail_if_any(findings_of(p.h(), {host::FindingKind::contract}));
}

// The descriptions that name a service, made once.
std::string_view find_positions_description() {
  // Static because the returned view points into it; a local string would be gone by the time the
  // table is read.
  static const std::string text =
      "with " + host::named<entry::container_find>(" answering present ids with -2") +
      " and large or negative values, the default scene plays exactly as with small positions";
  return text;
}

std::string_view bitmap_load_failures_description() {
  static const std::string text =
      "when " + host::named<entry::bitmap_load>(" answers 0, 2 or -1") +
      ", the icon counts as not loaded: no tag type with it, no success from start without a "
      "registration, the bitmap given back";
  return text;
}

}  // namespace

std::span<const Check> strict_checks() {
  // Static too, as the span handed out refers to this array. The order here is the order in which
  // these checks are listed and run.
  static const Check table[] = {
      {"strict.contract",
       "the default scene's calls keep every rule of the boundary: each fixed argument has its "
       "value, getters read only ids found present, every read has result storage",
       contract},
      {"strict.find_positions", find_positions_description(), find_positions},
      {"strict.bitmap_load_failures", bitmap_load_failures_description(), bitmap_load_failures},
      {"strict.repeated_start",
       "a second start registers the tag type again and prints the banner again", repeated_start},
  };
  return table;
}

}  // namespace tool::checks
