// The tag at work in a scene: re-parenting that keeps the world matrix, a
// pose captured and put back, no dead object reached.
#include "abi/registration.h"
#include "host/scene.h"
#include "profile/tolvane.h"
#include "run/run_record.h"
#include "run/runner.h"
#include "scene/placement.h"
#include "validate/checks/check.h"

namespace tool::profile {
namespace {

using namespace checks;

// Presses the tag's capture button and turns a press that does not complete into a failed check
// carrying the host's stop message. What the press stored is left to the caller to read back from
// the tag's parameters.
void press(Probe& p, HostNode* tag) {
  if (!press_tag_button(p.h(), tag, PluginId{p.tag_id()},
                        ParameterId{p.parameter(symbol::capture)})) {
    fail("the press stopped: " + p.h().stop_message());
  }
}

// The evaluation while the tag is still on the first object gives the plugin its chance to
// remember that object. Without it the later press would have nothing stale to reach, and the
// check would pass without testing anything.
void dead_objects(Probe& p) {
  const auto [doc, first, second] = p.start_with_two_objects("first", "second");
  host::Scene& scene = p.scene();
  scene.set_local_matrix(second, place({50, 0, 0}, {90, 0, 0}));
  HostNode* tag = scene.new_tag(first, p.tag_id());
  if (!tag) fail("no tag could be made");
  p.completed("the evaluation", scene.evaluate(doc));
  // The tag moves on and its first object goes; a press must not reach it.
  scene.move_tag(tag, second);
  // Deleted after the tag has left it, so there is still a tag to press. The other order would
  // take away the object while it carries the tag.
  scene.delete_node(first);
  press(p, tag);
  fail_if_any(findings_of(p.h(), {host::FindingKind::node}));
}

// The boundary does not say that a host evaluates an edited document before
// it delivers a message; the bench's scene does, as the host application
// does. Here the press comes straight after the edit.
void press_before_evaluation(Probe& p) {
  const auto [doc, first, second] = p.start_with_two_objects("first", "second");
  host::Scene& scene = p.scene();
  HostNode* tag = scene.new_tag(first, p.tag_id());
  if (!tag) fail("no tag could be made");
  p.completed("the evaluation", scene.evaluate(doc));
  scene.move_tag(tag, second);
  scene.delete_node(first);
  // The message is sent by hand here, so the id of the pressed element is built by hand too. The
  // scope object has to live until the message returns, because the call is given what it holds.
  const host::DescIdScope descid(p.h(), {p.parameter(symbol::capture)});
  const std::optional<std::int32_t> result =
      scene.message_tag_as_is(tag, MESSAGE_DESCRIPTION_COMMAND, descid.get());
  p.expect("the press", result, 1);
  // Node findings are kept apart from the other kinds: they end in a stated assumption about the
  // host, not in a failure. The other kinds are judged first, so a real failure is not hidden
  // behind the assumption.
  const std::vector<std::string> reached = findings_of(p.h(), {host::FindingKind::node});
  fail_if_any(findings_of(p.h(), {host::FindingKind::value_object, host::FindingKind::memory,
                                  host::FindingKind::contract, host::FindingKind::trap}));
  if (!reached.empty()) {
    assumes(
        "relies on the host evaluating an edited document before a message: a press right "
        "after the tag moved and its object was deleted saw " +
        joined(reached));
  }
}

// The target sits under a base and the object starts under a scaled holder, so the object's new
// local matrix depends on both parent chains. A tag that carried the local matrix over unchanged,
// or looked at the direct parent alone, would shift the object.
void world_kept(Probe& p) {
  p.start_with_tag();
  host::Scene& scene = p.scene();
  HostDocument* doc = scene.new_document();
  // Turned, moved and unevenly scaled on both sides of the move.
  HostObject* base = scene.new_object(doc, "base");
  scene.set_local_matrix(base, place({20, -10, 5}, {30, 15, 0}));
  HostObject* target = scene.new_object(doc, "target", base);
  // Scales of 2, 1 and 0.5 make the object's local matrix under this target sheared. Keeping the
  // world matrix therefore takes a full matrix; a local position, rotation and scale could not
  // express it.
  scene.set_local_matrix(target, place({100, 50, -30}, {40, 20, 10}, {2, 1, 0.5f}));
  HostObject* holder = scene.new_object(doc, "holder");
  scene.set_local_matrix(holder, place({-40, 0, 10}, {-60, 0, 5}, {1.5f, 1.5f, 1.5f}));
  HostObject* object = scene.new_object(doc, "object", holder);
  scene.set_local_matrix(object, place({10, 20, 30}, {25, -10, 45}));
  HostNode* tag = scene.new_tag(object, p.tag_id());
  if (!tag) fail("no tag could be made");
  scene.parameters(tag).set_link(p.parameter(symbol::target), target);
  const Matrix before = scene.world_matrix(object);
  p.completed("the evaluation", scene.evaluate(doc));
  // The parent is tested before the matrix because an evaluation that did nothing at all would
  // also leave the world matrix as it was.
  if (scene.parent(object) != target) {
    fail("after the evaluation the object's parent is " + parent_text(scene, object) +
         ", not the target");
  }
  const Matrix after = scene.world_matrix(object);
  // A tolerance is needed, since a world matrix rebuilt through a new parent in 32-bit floats
  // picks up rounding. The relative difference decides the result; the absolute jump serves the
  // message.
  if (host::relative_difference(after, before) > same_placement_tolerance) {
    fail("the world matrix moved by " + number_text(placement_jump(before, after)) +
         " across the re-parent");
  }
}

// Frame 0 puts the object under the target, frame 10 carries it along and its pose is captured,
// frame 20 must put that pose back, and frame 21 must let the object follow the target again.
void capture_replay(Probe& p) {
  p.start_with_tag();
  host::Scene& scene = p.scene();
  HostDocument* doc = scene.new_document();
  scene.set_frame_rate(doc, 30);
  HostObject* target = scene.new_object(doc, "target");
  HostObject* object = scene.new_object(doc, "object");
  scene.set_local_matrix(object, place({10, 20, 30}, {30, 10, 5}));
  HostNode* tag = scene.new_tag(object, p.tag_id());
  if (!tag) fail("no tag could be made");
  scene.parameters(tag).set_link(p.parameter(symbol::target), target);
  // The target's placement at a frame, then the frame's evaluation.
  auto at = [&](std::int32_t frame, const Matrix& placement) {
    // Frame and placement are both set before the evaluation, so the tag sees the target where it
    // stands at that frame.
    scene.set_frame(doc, frame);
    scene.set_local_matrix(target, placement);
    p.completed("the evaluation of frame " + std::to_string(frame), scene.evaluate(doc));
  };
  at(0, place({0, 0, 0}, {0, 0, 0}));
  at(10, place({50, 0, 0}, {90, 0, 0}));
  // Read before the press, so the expected pose does not depend on anything the press does. The
  // target has moved and turned since the object was made, so this is no longer the placement the
  // object started with.
  const Matrix captured = scene.world_matrix(object);
  press(p, tag);
  // The cast selects the const overload of parameters, which gives a container for reading, in
  // place of the writable one used to set values.
  const host::Container& stored = scene.parameters(static_cast<const HostNode*>(tag));
  const std::optional<Vector> position = stored.get_vector(p.parameter(symbol::position));
  const std::optional<Vector> rotation = stored.get_vector(p.parameter(symbol::rotation));
  if (!position || !rotation) fail("the press stored no pose");
  const Vector& off = captured.off;
  // The position must match exactly, as it is stored without conversion. The rotation goes through
  // angles and back to a matrix, so further down it is compared within a tolerance.
  if (position->x != off.x || position->y != off.y || position->z != off.z) {
    fail("the stored position is " + vector_text(*position) + ", the world position " +
         vector_text(off));
  }
  // The stored pose has no scale, so the matrix is rebuilt with scale 1. That can equal the
  // captured matrix because neither the object nor its target is scaled in this scene.
  const Matrix pose = host::placement(*position, *rotation, {1.0f, 1.0f, 1.0f});
  if (host::relative_difference(pose, captured) > same_placement_tolerance) {
    fail("the stored rotation " + vector_text(*rotation) +
         " does not give the object's world rotation");
  }
  // Switched on for frame 20 (a fraction truncates), with the target moved on.
  scene.parameters(tag).set_int(p.parameter(symbol::pose_switch), 1);
  scene.parameters(tag).set_real(p.parameter(symbol::frame), 20.9f);
  // The target jumps to a new place and heading in the same step. An object that merely followed
  // it would end up away from the captured pose.
  at(20, place({0, 80, 0}, {180, 0, 0}));
  const Matrix replayed = scene.world_matrix(object);
  if (host::relative_difference(replayed, captured) > same_placement_tolerance) {
    fail("at frame 20 the object is at " + vector_text(replayed.off) +
         ", not in the stored pose at " + vector_text(off));
  }
  at(21, place({0, 90, 0}, {180, 0, 0}));
  // This comparison runs the other way round: a match is the failure. The target rose from 80 to
  // 90 between the frames, so an object that follows it must have left the replayed pose, while
  // one posed again would still be there.
  if (host::relative_difference(scene.world_matrix(object), replayed) <= same_placement_tolerance) {
    fail("at frame 21 the pose was put back again instead of the object following the target");
  }
}

// An evaluation pass of `doc` after which `object` must be under `target`
// with the world matrix it had before the pass.
void moves_under(Probe& p, HostDocument* doc, HostObject* object, HostObject* target,
                 const std::string& when) {
  host::Scene& scene = p.scene();
  // Taken at the start of the pass, so a caller has to finish its own edits, such as a new link or
  // a drag, before calling. Otherwise those edits would count as movement by the tag.
  const Matrix before = scene.world_matrix(object);
  p.completed("the evaluation " + when, scene.evaluate(doc));
  const std::string name = "\"" + scene.name(object) + "\"";
  if (scene.parent(object) != target) {
    fail(when + " the object " + name + " is under " + parent_text(scene, object) +
         ", not its target \"" + scene.name(target) + "\"");
  }
  const Matrix after = scene.world_matrix(object);
  if (host::relative_difference(after, before) > same_placement_tolerance) {
    fail(when + " the world matrix of " + name + " moved by " +
         number_text(placement_jump(before, after)) + " across the re-parent");
  }
}

// Two tags in one document, each on its own object under its own target:
// each press stores the pose of its own tag's object, and each switch puts
// back its own tag's pose.
void two_tags(Probe& p) {
  const auto [doc, left_target, right_target] =
      p.start_with_two_objects("left target", "right target");
  host::Scene& scene = p.scene();
  scene.set_frame_rate(doc, 30);
  scene.set_local_matrix(left_target, place({-50, 0, 0}, {30, 0, 0}));
  scene.set_local_matrix(right_target, place({60, 10, 0}, {-45, 20, 0}));
  // One tag with the object it sits on and the target it is linked to. The tag is null until the
  // loop below makes it; captured is the object's world matrix just before its own press and
  // serves as the expected value for both the stored position and the replay.
  struct Side {
    HostObject* object;
    HostObject* target;
    HostNode* tag;
    Matrix captured;
  };
  Side sides[] = {{scene.new_object(doc, "left"), left_target, nullptr, {}},
                  {scene.new_object(doc, "right"), right_target, nullptr, {}}};
  scene.set_local_matrix(sides[0].object, place({-10, 20, 5}, {15, -5, 40}));
  scene.set_local_matrix(sides[1].object, place({30, -8, 12}, {-70, 25, 10}));
  for (Side& side : sides) {
    side.tag = scene.new_tag(side.object, p.tag_id());
    if (!side.tag) fail("no tag could be made");
    scene.parameters(side.tag).set_link(p.parameter(symbol::target), side.target);
  }
  // Both tags exist before this single pass, so state shared between them by mistake would show as
  // an object under the wrong target.
  p.completed("the evaluation", scene.evaluate(doc));
  for (const Side& side : sides) {
    if (scene.parent(side.object) != side.target) {
      fail("after the evaluation the object \"" + scene.name(side.object) + "\" is under " +
           parent_text(scene, side.object) + ", not its tag's target \"" + scene.name(side.target) +
           "\"");
    }
  }
  const std::int32_t position_id = p.parameter(symbol::position);
  // Both presses are done before either stored pose is read. If the second press wrote into the
  // first tag, the loop that follows would find it.
  for (Side& side : sides) {
    side.captured = scene.world_matrix(side.object);
    press(p, side.tag);
  }
  for (const Side& side : sides) {
    const std::optional<Vector> position =
        scene.parameters(static_cast<const HostNode*>(side.tag)).get_vector(position_id);
    if (!position) {
      fail("the press of the tag on \"" + scene.name(side.object) + "\" stored no pose");
    }
    if (!host::same_bits(*position, side.captured.off)) {
      fail("the press of the tag on \"" + scene.name(side.object) + "\" stored the position " +
           vector_text(*position) + ", not its object's world position " +
           vector_text(side.captured.off));
    }
  }
  // Both switched on for frame 5, with the objects dragged away.
  for (Side& side : sides) {
    scene.parameters(side.tag).set_int(p.parameter(symbol::pose_switch), 1);
    scene.parameters(side.tag).set_real(p.parameter(symbol::frame), 5.0f);
  }
  scene.set_frame(doc, 5);
  // The drags come after the frame is set and before the pass. Each object stands away from its
  // captured pose, so finding it back there proves that the evaluation moved it.
  scene.set_world_matrix(sides[0].object, place({0, 0, 90}, {0, 0, 0}));
  scene.set_world_matrix(sides[1].object, place({0, 90, 0}, {0, 0, 0}));
  p.completed("the evaluation of frame 5", scene.evaluate(doc));
  for (const Side& side : sides) {
    const Matrix world = scene.world_matrix(side.object);
    if (host::relative_difference(world, side.captured) > same_placement_tolerance) {
      fail("at frame 5 the object \"" + scene.name(side.object) + "\" is at " +
           vector_text(world.off) + ", not in its tag's stored pose at " +
           vector_text(side.captured.off));
    }
  }
}

// The link changed after the first move, to a target elsewhere in the
// hierarchy, cleared and set again: each new target takes the object.
void target_changes(Probe& p) {
  const auto [doc, first, second] = p.start_with_two_objects("first target", "second target");
  host::Scene& scene = p.scene();
  scene.set_local_matrix(first, place({-30, 0, 0}, {0, 0, 0}));
  scene.set_local_matrix(second, place({40, 20, 0}, {90, 0, 0}));
  // A child of the second target, so when the link changes to it the object sits beside it under
  // the same parent and has to go one level deeper.
  HostObject* third = scene.new_object(doc, "third target", second);
  scene.set_local_matrix(third, place({0, -15, 25}, {-30, 45, 0}, {2, 1, 0.5f}));
  HostObject* object = scene.new_object(doc, "object");
  scene.set_local_matrix(object, place({10, 20, 30}, {25, -10, 45}));
  HostNode* tag = scene.new_tag(object, p.tag_id());
  if (!tag) fail("no tag could be made");
  const std::int32_t link = p.parameter(symbol::target);
  // Writes the link and nothing else; the object stays where it is until the next evaluation.
  auto relink = [&](HostObject* target) { scene.parameters(tag).set_link(link, target); };
  relink(first);
  moves_under(p, doc, object, first, "linked to \"first target\",");
  relink(second);
  moves_under(p, doc, object, second, "after the link changed to \"second target\"");
  relink(third);
  moves_under(p, doc, object, third, "after the link changed to \"third target\"");
  scene.parameters(tag).erase(link);
  // Evaluated directly, since moves_under needs a target to expect. With the link gone, the pass
  // must leave the object under the third target.
  p.completed("the evaluation without a link", scene.evaluate(doc));
  if (scene.parent(object) != third) {
    fail("after the link was cleared the object went under " + parent_text(scene, object) +
         ": it stays under its last target \"third target\"");
  }
  // Going back to a target used earlier shows that the tag acts on where the object is now, not on
  // having once served this target.
  relink(first);
  moves_under(p, doc, object, first, "linked to \"first target\" again,");
}

// Evaluations of one load in a run this long: more than any other check
// makes, and more than a soak round without a reload.
inline constexpr std::int32_t long_run_passes = 3000;

// One load, many passes: each pass the user drags the object back to its
// holder and the evaluation puts it under the target again; every hundredth
// frame the stored pose is put back. The press and the end after it still
// work.
void long_run(Probe& p) {
  const auto [doc, target, holder] = p.start_with_two_objects("target", "holder");
  host::Scene& scene = p.scene();
  scene.set_frame_rate(doc, 30);
  scene.set_local_matrix(target, place({5, 0, 0}, {20, 0, 0}));
  scene.set_local_matrix(holder, place({-40, 10, 0}, {0, 30, 0}));
  HostObject* object = scene.new_object(doc, "object", holder);
  scene.set_local_matrix(object, place({10, 20, 30}, {25, -10, 45}));
  HostNode* tag = scene.new_tag(object, p.tag_id());
  if (!tag) fail("no tag could be made");
  const std::int32_t frame_id = p.parameter(symbol::frame);
  const std::int32_t position_id = p.parameter(symbol::position);
  host::Container& c = scene.parameters(tag);
  c.set_link(p.parameter(symbol::target), target);
  // The switch stays on for the whole run, so whether a pass puts the pose back depends on the
  // stored frame alone.
  c.set_int(p.parameter(symbol::pose_switch), 1);
  const Vector rotation{0.5f, 0.25f, 0.0f};
  c.set_vector(p.parameter(symbol::rotation), rotation);
  for (std::int32_t pass = 1; pass <= long_run_passes; ++pass) {
    const bool posed = pass % 100 == 0;
    // The position carries the pass number, so a pose left over from an earlier hundred is
    // recognised: pass 200 expects (200, 2, -3), not (100, 2, -3).
    const Vector pose{float(pass), 2.0f, -3.0f};
    // The stored frame is the next pose's, so only that frame puts it back.
    scene.parameters(tag).set_real(frame_id, float(pass - pass % 100 + 100));
    if (posed) {
      // On pass 200 the formula above has already moved on to 300, so the frame is set back to
      // 200, the one about to be evaluated. On pass 150 the formula gives 200 and the pose stays
      // out.
      scene.parameters(tag).set_real(frame_id, float(pass));
      scene.parameters(tag).set_vector(position_id, pose);
    }
    scene.set_frame(doc, pass);
    // Without this drag the object would already be under the target from the second pass on, and
    // the run would repeat the parent query without any move.
    scene.user_move(object, holder);
    const std::string when = "at evaluation " + std::to_string(pass) + " of one load (frame " +
                             std::to_string(pass) + ")";
    if (!posed) {
      // A pass without a pose must keep the world matrix. A posed pass replaces it, so it is
      // checked against the pose instead, together with the parent.
      moves_under(p, doc, object, target, when);
      continue;
    }
    p.completed("the evaluation " + when, scene.evaluate(doc));
    const Matrix world = scene.world_matrix(object);
    const Vector at = world.off;
    if (scene.parent(object) != target ||
        host::relative_difference(world, pose_placement({pose, rotation})) >
            same_placement_tolerance) {
      fail(when + " the object is at " + vector_text(at) + " under " + parent_text(scene, object) +
           ", not in the stored pose at " + vector_text(pose) + " under \"target\"");
    }
  }
  // Pass 3000 is a posed one, so the object is at about (3000, 2, -3). The re-parent may have
  // rounded that, so the press is compared bit for bit with this reading and not with the pose.
  const Vector world = scene.world_matrix(object).off;
  press(p, tag);
  const std::optional<Vector> stored =
      scene.parameters(static_cast<const HostNode*>(tag)).get_vector(position_id);
  if (!stored || !host::same_bits(*stored, world)) {
    fail("the press after " + std::to_string(long_run_passes) +
         " evaluations did not store the world position " + vector_text(world));
  }
  // The session ends before the findings are collected, so that anything wrong during the end
  // itself is counted too. Nodes and parameters are read before this point.
  p.expect("the end after the run", p.session().end(), RESULT_OK);
  fail_if_any(findings_of(p.h(), {host::FindingKind::value_object, host::FindingKind::memory,
                                  host::FindingKind::node, host::FindingKind::contract}));
}

// The functions above are local to this file, so a check can be run from outside only through an
// entry here. The text of the long run names 3000 evaluations and has to be changed by hand
// together with long_run_passes.
const Check table[] = {
    {"scene.dead_objects",
     "a press after the tag moved on and its first object was deleted reaches no dead object",
     dead_objects},
    {"scene.press_before_evaluation",
     "a press straight after the tag moved and its old object was deleted, with no evaluation "
     "between, reaches no dead object",
     press_before_evaluation},
    {"scene.world_kept",
     "an evaluation puts the object under its target and keeps its world matrix, under turned "
     "and scaled parents",
     world_kept},
    {"scene.capture_replay",
     "a press stores the world position and rotation; the switch puts the pose back at the "
     "truncated frame only",
     capture_replay},
    {"scene.two_tags", "two tags in one document each capture and put back their own object's pose",
     two_tags},
    {"scene.target_changes",
     "a link changed after the first move, cleared and set again: the object goes under each new "
     "target and keeps its world matrix",
     target_changes},
    {"scene.long_run",
     "3000 evaluations in one load keep moving the object under its target and putting its pose "
     "back at its frame; the press and the end after them leave nothing behind",
     long_run, 60.0},
};

}  // namespace

// The span refers to the table itself, which lives as long as the program, so a caller may keep
// it.
std::span<const Check> scene_checks() { return table; }

}  // namespace tool::profile
