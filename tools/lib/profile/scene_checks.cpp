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

void press(Probe& p, HostNode* tag) {
  if (!press_tag_button(p.h(), tag, PluginId{p.tag_id()},
                        ParameterId{p.parameter(symbol::capture)})) {
    fail("the press stopped: " + p.h().stop_message());
  }
}

void dead_objects(Probe& p) {
  const auto [doc, first, second] = p.start_with_two_objects("first", "second");
  host::Scene& scene = p.scene();
  scene.set_local_matrix(second, place({50, 0, 0}, {90, 0, 0}));
  HostNode* tag = scene.new_tag(first, p.tag_id());
  if (!tag) fail("no tag could be made");
  p.completed("the evaluation", scene.evaluate(doc));
  // The tag moves on and its first object goes; a press must not reach it.
  scene.move_tag(tag, second);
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
  const host::DescIdScope descid(p.h(), {p.parameter(symbol::capture)});
  const std::optional<std::int32_t> result =
      scene.message_tag_as_is(tag, MESSAGE_DESCRIPTION_COMMAND, descid.get());
  p.expect("the press", result, 1);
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

void world_kept(Probe& p) {
  p.start_with_tag();
  host::Scene& scene = p.scene();
  HostDocument* doc = scene.new_document();
  // Turned, moved and unevenly scaled on both sides of the move.
  HostObject* base = scene.new_object(doc, "base");
  scene.set_local_matrix(base, place({20, -10, 5}, {30, 15, 0}));
  HostObject* target = scene.new_object(doc, "target", base);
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
  if (scene.parent(object) != target) {
    fail("after the evaluation the object's parent is " + parent_text(scene, object) +
         ", not the target");
  }
  const Matrix after = scene.world_matrix(object);
  if (host::relative_difference(after, before) > same_placement_tolerance) {
    fail("the world matrix moved by " + number_text(placement_jump(before, after)) +
         " across the re-parent");
  }
}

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
    scene.set_frame(doc, frame);
    scene.set_local_matrix(target, placement);
    p.completed("the evaluation of frame " + std::to_string(frame), scene.evaluate(doc));
  };
  at(0, place({0, 0, 0}, {0, 0, 0}));
  at(10, place({50, 0, 0}, {90, 0, 0}));
  const Matrix captured = scene.world_matrix(object);
  press(p, tag);
  const host::Container& stored = scene.parameters(static_cast<const HostNode*>(tag));
  const std::optional<Vector> position = stored.get_vector(p.parameter(symbol::position));
  const std::optional<Vector> rotation = stored.get_vector(p.parameter(symbol::rotation));
  if (!position || !rotation) fail("the press stored no pose");
  const Vector& off = captured.off;
  if (position->x != off.x || position->y != off.y || position->z != off.z) {
    fail("the stored position is " + vector_text(*position) + ", the world position " +
         vector_text(off));
  }
  const Matrix pose = host::placement(*position, *rotation, {1.0f, 1.0f, 1.0f});
  if (host::relative_difference(pose, captured) > same_placement_tolerance) {
    fail("the stored rotation " + vector_text(*rotation) +
         " does not give the object's world rotation");
  }
  // Switched on for frame 20 (a fraction truncates), with the target moved on.
  scene.parameters(tag).set_int(p.parameter(symbol::pose_switch), 1);
  scene.parameters(tag).set_real(p.parameter(symbol::frame), 20.9f);
  at(20, place({0, 80, 0}, {180, 0, 0}));
  const Matrix replayed = scene.world_matrix(object);
  if (host::relative_difference(replayed, captured) > same_placement_tolerance) {
    fail("at frame 20 the object is at " + vector_text(replayed.off) +
         ", not in the stored pose at " + vector_text(off));
  }
  at(21, place({0, 90, 0}, {180, 0, 0}));
  if (host::relative_difference(scene.world_matrix(object), replayed) <= same_placement_tolerance) {
    fail("at frame 21 the pose was put back again instead of the object following the target");
  }
}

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
};

}  // namespace

std::span<const Check> scene_checks() { return table; }

}  // namespace tool::profile
