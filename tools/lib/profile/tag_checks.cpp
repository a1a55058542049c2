// The tag's own behaviour, exactly: the host calls of an evaluation and of
// a capture in their order, the defaults of what is absent, the frame at
// which a stored pose is put back, the rotations it writes and stores (bit
// for bit against the bench's own reference), and a target inside the
// object's own subtree.
#include <cmath>

#include "abi/registration.h"
#include "host/scene.h"
#include "profile/tolvane.h"
#include "run/run_record.h"
#include "run/runner.h"
#include "validate/checks/check.h"
#include "validate/checks/rotations.h"

namespace tool::profile {
namespace {

using namespace checks;

// One expected host call: its entry and, where the boundary fixes them,
// integer arguments by position.
struct Call {
  bool (*is)(const host::TraceCall&);
  const char* name;
  std::vector<std::pair<std::size_t, std::int64_t>> args = {};
  bool repeats = false;  // may come any number of times, none included
};

template <typename E>
Call call(std::vector<std::pair<std::size_t, std::int64_t>> args = {}, bool repeats = false) {
  return {[](const host::TraceCall& c) { return c.is<E>(); }, E::name, std::move(args), repeats};
}

bool matches(const host::TraceCall& seen, const Call& want) {
  if (!want.is(seen)) return false;
  for (const auto& [at, value] : want.args) {
    if (seen.integer(at) != value) return false;
  }
  return true;
}

std::string wanted_text(const Call& c) {
  std::string out = c.name;
  const char* joint = " with ";
  for (const auto& [at, value] : c.args) {
    out += joint + std::string("argument ") + std::to_string(at + 1) + " " + std::to_string(value);
    joint = ", ";
  }
  return out;
}

// The calls since `mark` against `want`: fails at the first difference.
// Frame markers of the passes are not calls.
void expect_calls(host::Host& h, std::size_t mark, const std::vector<Call>& want,
                  const std::string& what) {
  std::vector<const host::TraceCall*> calls;
  for (std::size_t i = mark; i < h.trace().calls().size(); ++i) {
    const host::TraceCall& c = h.trace().calls()[i];
    if (c.kind != host::TraceCall::Kind::frame) calls.push_back(&c);
  }
  std::size_t i = 0;
  for (const Call& w : want) {
    if (w.repeats) {
      while (i < calls.size() && matches(*calls[i], w)) ++i;
      continue;
    }
    const std::string at = "call " + std::to_string(i + 1) + " of " + what;
    if (i == calls.size()) fail(at + " is missing: wanted " + wanted_text(w));
    if (!matches(*calls[i], w)) fail(at + " is " + calls[i]->text() + ", wanted " + wanted_text(w));
    ++i;
  }
  if (i < calls.size()) fail(what + " goes on after its last call with " + calls[i]->text());
}

// The tag's parameter ids, as its registered description names them.
struct Ids {
  std::int32_t target, pose_switch, position, rotation, frame, capture;
};

Ids ids_of(Probe& p) {
  return {p.parameter(symbol::target),   p.parameter(symbol::pose_switch),
          p.parameter(symbol::position), p.parameter(symbol::rotation),
          p.parameter(symbol::frame),    p.parameter(symbol::capture)};
}

// What a read of the document's time or rate asks the host.
template <typename Getter>
std::vector<Call> document_read(std::int64_t id) {
  return {call<entry::container_init>({{1, -1}}), call<entry::document_get_data>({{1, 0}}),
          call<entry::container_find>({{1, id}}), call<Getter>(), call<entry::container_free>()};
}

std::vector<Call> evaluation_reads(const Ids& id) {
  std::vector<Call> calls = {call<entry::node_get_data>(),
                             call<entry::container_get_link>({{1, id.target}, {3, 0}})};
  for (std::vector<Call> part :
       {document_read<entry::container_get_time>(entry::DOCUMENT_DATA_TIME),
        document_read<entry::container_get_long>(entry::DOCUMENT_DATA_FRAME_RATE)}) {
    calls.insert(calls.end(), part.begin(), part.end());
  }
  const Call reads[] = {call<entry::container_find>({{1, id.pose_switch}}),
                        call<entry::container_get_int>({{1, id.pose_switch}}),
                        call<entry::container_find>({{1, id.frame}}),
                        call<entry::container_get_real>({{1, id.frame}}),
                        call<entry::container_find>({{1, id.position}}),
                        call<entry::container_get_vector>({{2, id.position}}),
                        call<entry::container_find>({{1, id.rotation}}),
                        call<entry::container_get_vector>({{2, id.rotation}})};
  calls.insert(calls.end(), std::begin(reads), std::end(reads));
  return calls;
}

struct TagScene {
  Ids id;
  host::Scene& scene;
  HostDocument* doc;
  HostObject* target;
  HostObject* object;
  HostNode* tag;
};

TagScene tag_scene(Probe& p) {
  p.start_with_tag();
  host::Scene& scene = p.scene();
  HostDocument* doc = scene.new_document();
  HostObject* target = scene.new_object(doc, "target");
  scene.set_local_matrix(target, place({5, 0, 0}, {20, 0, 0}));
  HostObject* object = scene.new_object(doc, "object");
  scene.set_local_matrix(object, place({100, 0, 0}, {0, 0, 0}));
  HostNode* tag = scene.new_tag(object, p.tag_id());
  if (!tag) fail("no tag could be made");
  p.h().trace().start();
  return {ids_of(p), scene, doc, target, object, tag};
}

void evaluate(Probe& p, TagScene& s) { p.completed("the evaluation", s.scene.evaluate(s.doc)); }

void evaluation_calls(Probe& p) {
  TagScene s = tag_scene(p);
  host::Container& c = s.scene.parameters(s.tag);
  c.set_link(s.id.target, s.target);
  c.set_int(s.id.pose_switch, 1);
  c.set_real(s.id.frame, 50.5f);
  c.set_vector(s.id.position, {1, 2, 3});
  c.set_vector(s.id.rotation, {0.1f, 0.2f, 0.3f});
  s.scene.set_frame_rate(s.doc, 25);
  s.scene.set_time(s.doc, {2.0f, 1.0f});
  // A pass that puts the pose back and moves the object: the reads, the
  // pose, the parent query (a look up the target's own line may follow)
  // and the move.
  std::size_t mark = p.h().trace().calls().size();
  evaluate(p, s);
  std::vector<Call> want = evaluation_reads(s.id);
  const Call rest[] = {call<entry::object_set_world_matrix>({{2, 1}}),
                       call<entry::list_get_up>(),
                       call<entry::list_get_up>({}, true),
                       call<entry::object_get_world_matrix>(),
                       call<entry::list_remove>(),
                       call<entry::list_insert_under>(),
                       call<entry::object_set_world_matrix>({{2, 1}})};
  want.insert(want.end(), std::begin(rest), std::end(rest));
  expect_calls(p.h(), mark, want, "an evaluation that poses and moves");
  // Under the target at another frame: every read again, then only the
  // parent query.
  s.scene.set_time(s.doc, {51.0f, 25.0f});
  mark = p.h().trace().calls().size();
  evaluate(p, s);
  want = evaluation_reads(s.id);
  want.push_back(call<entry::list_get_up>());
  expect_calls(p.h(), mark, want, "an evaluation under the target");
  // Without a link: the link is all it reads.
  s.scene.parameters(s.tag).erase(s.id.target);
  mark = p.h().trace().calls().size();
  evaluate(p, s);
  expect_calls(
      p.h(), mark,
      {call<entry::node_get_data>(), call<entry::container_get_link>({{1, s.id.target}, {3, 0}})},
      "an evaluation without a target");
}

std::optional<std::int32_t> command(Probe& p, HostNode* tag, std::int32_t id) {
  const host::DescIdScope descid(p.h(), {id});
  return p.scene().message_tag(tag, MESSAGE_DESCRIPTION_COMMAND, descid.get());
}

using level_entry = description_library_entry::descid_level;
using host::same_bits;

void capture_calls(Probe& p) {
  TagScene s = tag_scene(p);
  // Before any evaluation: the container and the level, nothing more.
  std::size_t mark = p.h().trace().calls().size();
  p.expect("a press before any evaluation", command(p, s.tag, s.id.capture), 1);
  expect_calls(p.h(), mark, {call<entry::node_get_data>(), call<level_entry>({{1, 0}})},
               "a press before any evaluation");
  evaluate(p, s);
  // Another message, and another element's command.
  mark = p.h().trace().calls().size();
  p.expect("message 0", p.scene().message_tag(s.tag, 0, nullptr), 1);
  expect_calls(p.h(), mark, {}, "a message of another type");
  mark = p.h().trace().calls().size();
  p.expect("the command of the pose frame", command(p, s.tag, s.id.frame), 1);
  expect_calls(p.h(), mark, {call<entry::node_get_data>(), call<level_entry>({{1, 0}})},
               "the command of another element");
  mark = p.h().trace().calls().size();
  p.expect("the press", command(p, s.tag, s.id.capture), 1);
  expect_calls(p.h(), mark,
               {call<entry::node_get_data>(), call<level_entry>({{1, 0}}),
                call<entry::object_get_world_matrix>(),
                call<entry::container_set_vector>({{1, s.id.position}}),
                call<entry::container_set_vector>({{1, s.id.rotation}})},
               "a press");
}

std::string matrix_text(const Matrix& m) {
  return "off " + vector_text(m.off) + ", v1 " + vector_text(m.v1) + ", v2 " + vector_text(m.v2) +
         ", v3 " + vector_text(m.v3);
}

// The object moved under the target, with the tag's switch on for `frame`.
TagScene posed_scene(Probe& p) {
  TagScene s = tag_scene(p);
  s.scene.parameters(s.tag).set_link(s.id.target, s.target);
  s.scene.set_frame_rate(s.doc, 30);
  evaluate(p, s);
  if (s.scene.parent(s.object) != s.target) fail("the first evaluation did not move the object");
  return s;
}

Matrix away() { return place({-40, 10, 0}, {10, 0, 0}); }

// Whether the pose at `position` was put back in a pass at `time`.
bool put_back(Probe& p, TagScene& s, FrameTime time, std::int32_t fps, Vector position) {
  s.scene.set_world_matrix(s.object, away());
  s.scene.set_time(s.doc, time);
  s.scene.set_frame_rate(s.doc, fps);
  evaluate(p, s);
  return same_bits(s.scene.world_matrix(s.object).off, position);
}

void defaults(Probe& p) {
  TagScene s = posed_scene(p);
  host::Container& c = s.scene.parameters(s.tag);
  const Vector origin{0, 0, 0};
  // Only the target: the switch reads 0.
  if (put_back(p, s, {0.0f, 1.0f}, 30, origin)) {
    fail("with only a target the pose was put back: an absent switch must read 0");
  }
  // The switch alone: frame 0.0, position and rotation zero.
  c.set_int(s.id.pose_switch, 1);
  if (!put_back(p, s, {0.0f, 1.0f}, 30, origin)) {
    fail("with only the switch the pose was not put back at frame 0: an absent frame must read 0");
  }
  const Matrix zero_pose = reference_hpb_to_matrix({0, 0, 0});
  if (!same_bits(s.scene.world_matrix(s.object), zero_pose)) {
    fail("with only the switch the pose put back is " +
         matrix_text(s.scene.world_matrix(s.object)) +
         ": an absent position and rotation must read zero");
  }
  // A document without its time, then without its rate: frame 0.
  struct Absent {
    std::int32_t id;
    const char* what;
  };
  for (const Absent a : {Absent{entry::DOCUMENT_DATA_TIME, "time"},
                         Absent{entry::DOCUMENT_DATA_FRAME_RATE, "frame rate"}}) {
    s.scene.set_world_matrix(s.object, away());
    s.scene.set_time(s.doc, {2.0f, 1.0f});
    s.scene.set_frame_rate(s.doc, 30);
    s.scene.document_data(s.doc).erase(a.id);
    evaluate(p, s);
    if (!same_bits(s.scene.world_matrix(s.object).off, origin)) {
      fail(std::string("a document without its ") + a.what +
           " is not at frame 0: the pose of frame 0 was not put back");
    }
  }
}

// The posed scene with the switch on and the pose at `position`: the frame
// checks' start.
TagScene switched_on(Probe& p, const Vector& position) {
  TagScene s = posed_scene(p);
  host::Container& c = s.scene.parameters(s.tag);
  c.set_int(s.id.pose_switch, 1);
  c.set_vector(s.id.position, position);
  return s;
}

std::string time_text(const FrameTime& time, std::int32_t fps) {
  return "time (" + number_text(time.numerator) + ", " + number_text(time.denominator) + ") and " +
         std::to_string(fps) + " frames per second";
}

// The stored position of the frame checks' tag.
const Vector frame_check_position{7, 8, 9};

// Stores `stored` as the tag's frame and fails unless the pose comes back
// at `time` exactly when `wanted`; `at` follows the time in the line.
void expect_put_back(Probe& p, TagScene& s, float stored, FrameTime time, std::int32_t fps,
                     bool wanted, const std::string& at) {
  s.scene.parameters(s.tag).set_real(s.id.frame, stored);
  if (put_back(p, s, time, fps, frame_check_position) != wanted) {
    fail("stored frame " + number_text(stored) + " at " + time_text(time, fps) + at +
         ": the pose was " + (wanted ? "not " : "") + "put back");
  }
}

void frames(Probe& p) {
  TagScene s = switched_on(p, frame_check_position);
  struct Case {
    FrameTime time;
    std::int32_t fps;
    float stored;
    bool applies;
  };
  const Case cases[] = {
      {{1.0f, 1.0f}, 30, 30.9f, true},   {{1.0f, 1.0f}, 30, 31.0f, false},
      {{0.0f, 1.0f}, 30, -0.9f, true},   {{-0.1f, 1.0f}, 30, -3.7f, true},
      {{0.7f, 1.0f}, 10, 7.0f, true},    {{0.7f, 1.0f}, 10, 6.0f, false},
      {{1.0f, 3.0f}, 25, 8.0f, true},    {{-1.0f, 3.0f}, 25, -8.0f, true},
      {{-1.0f, 3.0f}, 25, -9.0f, false}, {{-0.5f, 1.0f}, 25, -13.0f, true},
      {{1.0f, 2.9f}, 30, 15.0f, true},   {{2.5f, 0.5f}, 30, 0.0f, true},
      {{2.5f, 0.5f}, 30, 150.0f, false},
  };
  for (const Case& k : cases) expect_put_back(p, s, k.stored, k.time, k.fps, k.applies, "");
}

// Frames that lie half way between two whole ones, near zero and far from
// it on both sides: the time's frame rate times its numerator is floored,
// the quotient by the denominator is cut toward zero, and so is the stored
// frame. Rounding to nearest takes the other whole frame at the halves above
// zero.
void frame_halves(Probe& p) {
  TagScene s = switched_on(p, frame_check_position);
  struct Case {
    FrameTime time;
    std::int32_t fps;
    float stored;
    std::int32_t frame;  // the frame the pose comes back at
  };
  const Case cases[] = {
      // The time's frame: floor(2.5) and floor(-2.5).
      {{2.5f, 1.0f}, 1, 2.0f, 2},
      {{-2.5f, 1.0f}, 1, -3.0f, -3},
      {{0.5f, 1.0f}, 25, 12.0f, 12},
      {{1000000.5f, 1.0f}, 1, 1000000.0f, 1000000},
      {{-1000000.5f, 1.0f}, 1, -1000001.0f, -1000001},
      // The quotient 12.5, -12.5 and 1000000.5, cut toward zero.
      {{1.0f, 2.0f}, 25, 12.0f, 12},
      {{-1.0f, 2.0f}, 25, -12.0f, -12},
      {{2000001.0f, 2.0f}, 1, 1000000.0f, 1000000},
      {{-2000001.0f, 2.0f}, 1, -1000000.0f, -1000000},
      // The stored frame, cut toward zero.
      {{2.0f, 1.0f}, 1, 2.5f, 2},
      {{-2.0f, 1.0f}, 1, -2.5f, -2},
      {{1000000.0f, 1.0f}, 1, 1000000.5f, 1000000},
      {{-1000000.0f, 1.0f}, 1, -1000000.5f, -1000000},
      {{8388607.0f, 1.0f}, 1, 8388607.5f, 8388607},
      {{-8388607.0f, 1.0f}, 1, -8388607.5f, -8388607},
  };
  for (const Case& k : cases) {
    const std::string at = " (frame " + std::to_string(k.frame) + ")";
    expect_put_back(p, s, k.stored, k.time, k.fps, true, at);
    // And at that frame only.
    expect_put_back(p, s, float(k.frame + 1), k.time, k.fps, false, at);
  }
}

const Vector angle_triples[] = {
    {0.0f, 0.0f, 0.0f},          {0.5f, 0.3f, 0.2f},  {1.5707f, 0.1f, 3.1f},
    {4.7f, -0.4f, 6.0f},         {-0.5f, 0.2f, 0.1f}, {0.3f, 1.5707963f, 0.2f},
    {0.2f, -1.5707963f, 0.4f},   {2.0f, 2.0f, 1.0f},  {1e-8f, 0.3f, -1e-8f},
    {3.14159f, 0.001f, 3.1415f},
};

void rotations(Probe& p) {
  TagScene s = posed_scene(p);
  host::Container& c = s.scene.parameters(s.tag);
  c.set_int(s.id.pose_switch, 1);
  c.set_real(s.id.frame, 0.0f);
  const Vector position{3, -2, 1};
  c.set_vector(s.id.position, position);
  s.scene.set_time(s.doc, {0.0f, 1.0f});
  // Put back: exactly the reference's axes at the stored position.
  for (const Vector& hpb : angle_triples) {
    c.set_vector(s.id.rotation, hpb);
    evaluate(p, s);
    Matrix want = reference_hpb_to_matrix(hpb);
    want.off = position;
    const Matrix got = s.scene.world_matrix(s.object);
    if (!same_bits(got, want)) {
      fail("the pose of rotation " + vector_text(hpb) + " was put back as " + matrix_text(got) +
           ", not " + matrix_text(want));
    }
  }
  // Captured: exactly the reference's angles of the world matrix.
  c.set_int(s.id.pose_switch, 0);
  std::vector<Matrix> placements;
  for (const Vector& hpb : angle_triples) placements.push_back(reference_hpb_to_matrix(hpb));
  Matrix pole{};
  pole.v1 = {0.6f, 0, -0.8f};
  pole.v2 = {0, 0, 1};
  pole.v3 = {0, 1, 0};
  placements.push_back(pole);
  Matrix scaled = place({10, 20, 30}, {40, 25, 70}, {2, 3, 0.5f});
  placements.push_back(scaled);
  Matrix zero_x = place({0, 0, 0}, {30, 10, 0});
  zero_x.v1 = {0, 0, 0};
  placements.push_back(zero_x);
  for (Matrix m : placements) {
    if (m.off.x == 0 && m.off.y == 0 && m.off.z == 0) m.off = {-4, 5, 6};
    s.scene.set_world_matrix(s.object, m);
    const Matrix world = s.scene.world_matrix(s.object);
    p.expect("the press", command(p, s.tag, s.id.capture), 1);
    const host::Container& stored = s.scene.parameters(static_cast<const HostNode*>(s.tag));
    const std::optional<Vector> at = stored.get_vector(s.id.position);
    const std::optional<Vector> angles = stored.get_vector(s.id.rotation);
    if (!at || !angles) fail("the press stored no pose");
    const Vector want = reference_matrix_to_hpb(world);
    if (!same_bits(*angles, want)) {
      fail("the world matrix " + matrix_text(world) + " was captured as rotation " +
           vector_text(*angles) + ", not " + vector_text(want));
    }
    if (!same_bits(*at, world.off)) {
      fail("the world position " + vector_text(world.off) + " was captured as " + vector_text(*at));
    }
  }
}

void own_subtree(Probe& p) {
  TagScene s = tag_scene(p);
  HostObject* child = s.scene.new_object(s.doc, "child", s.object);
  HostObject* grandchild = s.scene.new_object(s.doc, "grandchild", child);
  for (HostObject* target : {s.object, child, grandchild}) {
    s.scene.parameters(s.tag).set_link(s.id.target, target);
    const Matrix before = s.scene.world_matrix(s.object);
    evaluate(p, s);
    const std::string which = "with the target \"" + s.scene.name(target) + "\" ";
    if (s.scene.parent(s.object) != nullptr) {
      fail(which + "the object's parent became " + parent_text(s.scene, s.object));
    }
    if (s.scene.parent(child) != s.object || s.scene.parent(grandchild) != child) {
      fail(which + "the object's own children moved");
    }
    if (!same_bits(before, s.scene.world_matrix(s.object))) {
      fail(which + "the object's world matrix changed");
    }
  }
  fail_if_any(findings_of(p.h(), {host::FindingKind::node, host::FindingKind::contract}));
}

const Check table[] = {
    {"tag.evaluation_calls",
     "an evaluation makes exactly its host calls in order: every parameter read on every pass "
     "with a target, the pose, the parent query and the move",
     evaluation_calls},
    {"tag.capture_calls",
     "a press makes exactly its host calls in order; other messages and commands read nothing "
     "more",
     capture_calls},
    {"tag.defaults",
     "absent parameters read as switch 0, frame 0, zero position and rotation; a document "
     "without its time or rate is at frame 0",
     defaults},
    {"tag.frames",
     "the stored frame is cut toward zero and the frame of a time rounded as fixed: the pose "
     "comes back at exactly its frame",
     frames},
    {"tag.frame_halves",
     "frames half way between whole ones, near zero and beyond a million on both sides: the "
     "time's frame is floored, then cut toward zero, and so is the stored frame",
     frame_halves},
    {"tag.rotations",
     "poses put back and captured are bit for bit the reference conversions of heading, pitch "
     "and bank",
     rotations},
    {"tag.own_subtree",
     "a target that is the object or inside its subtree leaves the hierarchy and the world "
     "matrix as they are",
     own_subtree},
};

}  // namespace

std::span<const Check> tag_checks() { return table; }

}  // namespace tool::profile
