// The Tolvane tag through the module file and its registration record: every
// case maps the module afresh, loads it, sends message 1 and starts it, then
// builds a scene whose tags the bench creates through the record. Each case
// ends the module and expects the bench's checks clean: no dead object
// reached, nothing leaked, no trap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "abi/registration.h"
#include "description/Ttolvane.h"
#include "host/host.h"
#include "host/module.h"
#include "host/scene.h"

namespace {

using host::relative_difference;
using host::same_bits;
using ::testing::ElementsAre;

constexpr std::int32_t TAG_ID = Ttolvane;
constexpr std::int32_t TARGET = PARAM_TARGET, SWITCH = PARAM_POSE_SWITCH,
                       POSITION = PARAM_POSE_POSITION, ROTATION = PARAM_POSE_ROTATION,
                       FRAME = PARAM_POSE_FRAME, CAPTURE = PARAM_CAPTURE_POSE;

double length(const Vector& v) { return std::sqrt(double(v.x) * v.x + v.y * v.y + v.z * v.z); }

class TagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::Result<void> opened = session_.open();
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_EQ(session_.load(), 1);
    ASSERT_EQ(session_.message(1), 1);
    ASSERT_EQ(session_.start(), 1) << host_.findings().report();
    ASSERT_NE(host_.registered(TAG_ID), nullptr);
    scene_.set_frame_rate(doc_, 30);
  }
  void TearDown() override {
    EXPECT_EQ(session_.end(), 1);
    if (!findings_expected_) {
      EXPECT_TRUE(host_.findings().empty()) << host_.findings().report();
    }
  }
  bool findings_expected_ = false;  // a case whose findings are its point

  HostObject* object(const char* name, HostObject* parent = nullptr) {
    return scene_.new_object(doc_, name, parent);
  }
  HostNode* tag_on(HostObject* o, HostObject* target = nullptr) {
    HostNode* t = scene_.new_tag(o, TAG_ID);
    EXPECT_NE(scene_.instance(t), nullptr);
    if (target) scene_.parameters(t).set_link(TARGET, target);
    return t;
  }
  void go_to(std::int32_t frame) { scene_.set_time(doc_, FrameTime{float(frame), 30.0f}); }
  void set_pose(HostNode* t, std::int32_t on, float frame, Vector position, Vector rotation) {
    host::Container& p = scene_.parameters(t);
    p.set_int(SWITCH, on);
    p.set_real(FRAME, frame);
    p.set_vector(POSITION, position);
    p.set_vector(ROTATION, rotation);
  }
  void evaluate() { ASSERT_TRUE(scene_.evaluate(doc_).completed()) << host_.stop_message(); }
  Matrix world(HostObject* o) const { return scene_.world_matrix(o); }
  // The world matrix as the bench derives it from the stored local one.
  Matrix derived_world(HostObject* o) {
    HostObject* p = scene_.parent(o);
    return p ? host::multiply(world(p), scene_.local_matrix(o)) : scene_.local_matrix(o);
  }
  const host::Container& params(HostNode* t) const { return std::as_const(scene_).parameters(t); }
  // The trace of one pass.
  std::vector<std::string> traced_pass() {
    host_.trace().clear();
    host_.trace().start();
    evaluate();
    host_.trace().stop();
    return host_.trace().names();
  }

  host::Host host_;
  host::Session session_{host_, TOLVANE_MODULE_FILE};
  host::Scene& scene_ = host_.scene();
  HostDocument* doc_ = scene_.new_document();
};

// --- moving under the target -----------------------------------------------------

TEST_F(TagTest, TheObjectMovesUnderTheTargetKeepingItsWorldMatrix) {
  Matrix sheared = host::placement({-3, 1, 2}, {0.4f, 0.9f, -0.2f}, {0.5f, 2.0f, 1.0f});
  sheared.v3.y += 0.6f;
  struct Case {
    const char* name;
    Matrix target_parent;  // world of the target's parent
    Matrix target;         // the target's local matrix
    Matrix holder;         // the object's first parent, identity: top level
    bool top_level;
  };
  const Case cases[] = {
      {"translated target, top level", host::identity_matrix(),
       host::placement({5, 0, -2}, {0, 0, 0}, {1, 1, 1}), host::identity_matrix(), true},
      {"rotated, non-uniformly scaled target", host::identity_matrix(),
       host::placement({1, 2, 3}, {0.7f, -0.5f, 1.9f}, {3.0f, 0.25f, 1.5f}),
       host::identity_matrix(), true},
      {"target under a sheared parent, object under a scaled holder", sheared,
       host::placement({0, -4, 1}, {-1.2f, 0.3f, 0.0f}, {1.0f, 2.0f, 0.5f}),
       host::placement({2, 2, 2}, {0.1f, 0.2f, 0.3f}, {4.0f, 1.0f, 0.2f}), false},
  };
  for (const Case& c : cases) {
    HostObject* top = object("P");
    scene_.set_local_matrix(top, c.target_parent);
    HostObject* target = object("T", top);
    scene_.set_local_matrix(target, c.target);
    HostObject* holder = c.top_level ? nullptr : object("H");
    if (holder) scene_.set_local_matrix(holder, c.holder);
    HostObject* o = object("O", holder);
    scene_.set_local_matrix(o, host::placement({1, -1, 6}, {2.0f, 0.1f, -0.7f}, {1, 1, 1}));
    Matrix before = world(o);
    tag_on(o, target);

    evaluate();
    EXPECT_EQ(scene_.parent(o), target) << c.name;
    EXPECT_TRUE(same_bits(world(o), before)) << c.name;
    EXPECT_LT(relative_difference(derived_world(o), before), 1e-5) << c.name;
    // Moving the target now carries the object.
    scene_.set_local_matrix(target, host::multiply(host::placement({0, 0, 10}, {}, {1, 1, 1}),
                                                   scene_.local_matrix(target)));
    EXPECT_GT(relative_difference(world(o), before), 1e-3) << c.name;
    scene_.delete_node(top);
    if (holder) scene_.delete_node(holder);
  }
}

TEST_F(TagTest, AfterAUserDragTheNextPassPutsTheObjectBackKeepingItsNewPlace) {
  HostObject* target = object("T");
  scene_.set_local_matrix(target, host::placement({1, 0, 0}, {0.5f, 0, 0}, {2, 1, 1}));
  HostObject* elsewhere = object("E");
  HostObject* o = object("O");
  tag_on(o, target);
  evaluate();
  ASSERT_EQ(scene_.parent(o), target);

  scene_.user_move(o, elsewhere);
  scene_.set_local_matrix(elsewhere, host::placement({0, 7, 0}, {0, 0, 1.0f}, {1, 1, 3}));
  Matrix at_new_place = world(o);
  evaluate();
  EXPECT_EQ(scene_.parent(o), target);
  EXPECT_TRUE(same_bits(world(o), at_new_place));
  EXPECT_LT(relative_difference(derived_world(o), at_new_place), 1e-5);
}

TEST_F(TagTest, AClearedLinkLeavesTheObjectUnderTheFormerTarget) {
  HostObject* target = object("T");
  HostObject* o = object("O");
  HostNode* t = tag_on(o, target);
  evaluate();
  scene_.parameters(t).erase(TARGET);
  evaluate();
  scene_.parameters(t).set_link(TARGET, nullptr);
  evaluate();
  EXPECT_EQ(scene_.parent(o), target);
}

TEST_F(TagTest, InTheSteadyStateTheParentQueryIsTheOnlyCallAfterTheReads) {
  HostObject* target = object("T");
  HostObject* o = object("O");
  HostNode* t = tag_on(o, target);
  set_pose(t, 1, 4.0f, {1, 2, 3}, {});  // not this frame
  go_to(5);
  evaluate();
  std::vector<std::string> calls = traced_pass();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), entry::node_get_data::name);
  EXPECT_EQ(calls.back(), entry::list_get_up::name);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), entry::list_get_up::name), 1);
  for (const char* absent :
       {entry::object_get_world_matrix::name, entry::object_set_world_matrix::name,
        entry::list_remove::name, entry::list_insert_under::name}) {
    EXPECT_EQ(std::count(calls.begin(), calls.end(), absent), 0) << absent;
  }
}

// A call of a traced step as the cases expect it: the entry's name, and for
// a container read or write the id it is about.
struct Call {
  std::string_view name;
  std::optional<std::int64_t> id;
  bool operator==(const Call&) const = default;
};

void PrintTo(const Call& c, std::ostream* os) {
  *os << c.name;
  if (c.id) *os << " " << *c.id;
}

// The expected call of entry E, about container id `id` when it has one.
template <typename E>
Call call(std::optional<std::int64_t> id = std::nullopt) {
  return {E::name, id};
}

// The calls of a traced step, each with the id it reads or writes.
std::vector<Call> calls_with_ids(const host::Trace& trace) {
  std::vector<Call> out;
  for (const host::TraceCall& c : trace.calls()) {
    if (c.kind != host::TraceCall::Kind::call) continue;
    std::optional<std::int64_t> id;
    if (c.is<entry::container_find>() || c.is<entry::container_get_int>() ||
        c.is<entry::container_get_long>() || c.is<entry::container_get_real>() ||
        c.is<entry::container_get_link>() || c.is<entry::container_set_vector>()) {
      id = c.integer(1);
    } else if (c.is<entry::container_get_time>() || c.is<entry::container_get_vector>()) {
      id = c.integer(2);
    }
    out.push_back({c.name, id});
  }
  return out;
}

// Every read in its place, on every call that has a target, whether or not
// the pose applies; then the move that keeps the world matrix.
TEST_F(TagTest, AnEvaluationWithATargetMakesItsCallsInTheirOrder) {
  using namespace entry;
  // Each document value is read through a container of its own.
  auto document_read = [](std::int32_t id, Call getter) {
    return std::vector<Call>{call<container_init>(), call<document_get_data>(),
                             call<container_find>(id), getter, call<container_free>()};
  };
  std::vector<Call> reads = {call<node_get_data>(), call<container_get_link>(TARGET)};
  for (const std::vector<Call>& r :
       {document_read(DOCUMENT_DATA_TIME, call<container_get_time>(DOCUMENT_DATA_TIME)),
        document_read(DOCUMENT_DATA_FRAME_RATE,
                      call<container_get_long>(DOCUMENT_DATA_FRAME_RATE))}) {
    reads.insert(reads.end(), r.begin(), r.end());
  }
  for (const Call& r : {call<container_find>(SWITCH), call<container_get_int>(SWITCH),
                        call<container_find>(FRAME), call<container_get_real>(FRAME),
                        call<container_find>(POSITION), call<container_get_vector>(POSITION),
                        call<container_find>(ROTATION), call<container_get_vector>(ROTATION)}) {
    reads.push_back(r);
  }
  for (std::int32_t on : {0, 1}) {
    HostObject* target = object("T");
    HostObject* o = object("O");
    HostNode* t = tag_on(o, target);
    set_pose(t, on, 5.0f, {1, 2, 3}, {});
    go_to(5);
    host_.trace().clear();
    host_.trace().start();
    evaluate();
    host_.trace().stop();
    std::vector<Call> expected = reads;
    if (on) expected.push_back(call<object_set_world_matrix>());
    // The parent, then the target's own parents (is it in the object's
    // subtree?), then the move.
    for (const Call& c :
         {call<list_get_up>(), call<list_get_up>(), call<object_get_world_matrix>(),
          call<list_remove>(), call<list_insert_under>(), call<object_set_world_matrix>()}) {
      expected.push_back(c);
    }
    EXPECT_EQ(calls_with_ids(host_.trace()), expected) << "switch " << on;
    scene_.delete_node(o);
    scene_.delete_node(target);
  }
}

// The container and the pressed id come first, then the cached object; the
// position before the rotation.
TEST_F(TagTest, ACaptureMakesItsCallsInTheirOrder) {
  using namespace entry;
  using description_library_entry::descid_level;
  HostObject* o = object("O");
  HostNode* t = tag_on(o);
  host_.trace().start();
  EXPECT_EQ(scene_.press_button(t, CAPTURE), 1);  // nothing cached yet
  EXPECT_THAT(calls_with_ids(host_.trace()),
              ElementsAre(call<node_get_data>(), call<descid_level>()));
  evaluate();
  host_.trace().clear();
  EXPECT_EQ(scene_.press_button(t, CAPTURE), 1);
  host_.trace().stop();
  EXPECT_THAT(
      calls_with_ids(host_.trace()),
      ElementsAre(call<node_get_data>(), call<descid_level>(), call<object_get_world_matrix>(),
                  call<container_set_vector>(POSITION), call<container_set_vector>(ROTATION)));
}

TEST_F(TagTest, WithoutAResolvableTargetNothingMovesButTheObjectIsCached) {
  HostDocument* other = scene_.new_document();
  struct Case {
    const char* name;
    int link;  // 0 none, 1 another document's object, 2 a deleted object
  };
  for (Case c : {Case{"no link", 0}, Case{"another document", 1}, Case{"deleted", 2}}) {
    HostObject* holder = object("H");
    HostObject* o = object("O", holder);
    scene_.set_local_matrix(o, host::placement({1, 2, 3}, {}, {1, 1, 1}));
    HostNode* t = tag_on(o);
    HostObject* gone = object("G");
    if (c.link == 1) scene_.parameters(t).set_link(TARGET, scene_.new_object(other, "X"));
    if (c.link == 2) scene_.parameters(t).set_link(TARGET, gone);
    scene_.delete_node(gone);

    std::vector<std::string> calls = traced_pass();
    EXPECT_THAT(calls, ElementsAre(entry::node_get_data::name, entry::container_get_link::name))
        << c.name;
    EXPECT_EQ(scene_.parent(o), holder) << c.name;
    // The evaluation cached its object all the same: the capture finds it.
    EXPECT_EQ(scene_.press_button(t, CAPTURE), 1);
    EXPECT_EQ(params(t).get_vector(POSITION)->z, 3.0f) << c.name;
    scene_.delete_node(holder);
  }
}

// Kind 0 resolves a link to whatever it holds: linked to a tag, the module
// receives the tag and, unable to tell, asks the host to put its object
// under it, which the host names.
TEST_F(TagTest, ALinkToATagReachesTheModuleAsItsTarget) {
  HostObject* o = object("O");
  HostObject* other = object("P");
  HostNode* t = tag_on(o);
  scene_.parameters(t).set_link(TARGET, scene_.new_plain_tag(other, "plain"));
  evaluate();
  EXPECT_TRUE(host_.findings().contains(std::string(entry::list_insert_under::name) +
                                        " with the tag \"plain\""))
      << host_.findings().report();
  EXPECT_EQ(scene_.parent(o), nullptr);
  findings_expected_ = true;
}

TEST_F(TagTest, ATargetInTheObjectsOwnSubtreeLeavesTheHierarchyButThePoseApplies) {
  for (int depth : {0, 1, 2}) {  // the object itself, a child, a grandchild
    HostObject* o = object("O");
    HostObject* child = object("C", o);
    HostObject* grandchild = object("G", child);
    HostObject* target = depth == 0 ? o : depth == 1 ? child : grandchild;
    HostNode* t = tag_on(o, target);
    set_pose(t, 1, 0.0f, {4, 5, 6}, {0.3f, 0, 0});
    go_to(0);
    evaluate();
    EXPECT_EQ(scene_.parent(o), nullptr) << depth;
    EXPECT_EQ(scene_.parent(grandchild), child) << depth;
    EXPECT_EQ(world(o).off.y, 5.0f) << depth;
    scene_.delete_node(o);
  }
}

// --- the stored pose -------------------------------------------------------------

// An object already under its target, so a pass only poses it.
class PoseTest : public TagTest {
 protected:
  void SetUp() override {
    TagTest::SetUp();
    target_ = object("T");
    object_ = object("O", target_);
    tag_ = tag_on(object_, target_);
  }
  bool applies(std::int32_t on, float stored, FrameTime time, std::int32_t fps = 30) {
    scene_.set_local_matrix(object_, host::identity_matrix());
    set_pose(tag_, on, stored, {7, 8, 9}, {0.2f, 0.1f, 0.0f});
    scene_.set_time(doc_, time);
    scene_.set_frame_rate(doc_, fps);
    evaluate();
    return world(object_).off.x == 7.0f;
  }
  HostObject* target_ = nullptr;
  HostObject* object_ = nullptr;
  HostNode* tag_ = nullptr;
};

FrameTime at(std::int32_t frame) { return FrameTime{float(frame), 30.0f}; }

TEST_F(PoseTest, TheStoredFrameIsTruncatedTowardZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float stored;
    FrameTime time;
    std::int32_t fps;
    bool applies;
  };
  const Case cases[] = {
      {12.99f, at(12), 30, true},
      {12.99f, at(13), 30, false},
      {-3.7f, at(-3), 30, true},
      {-3.7f, at(-4), 30, false},
      {-0.5f, at(0), 30, true},
      {30.9f, at(30), 30, true},
      {30.9f, at(31), 30, false},
      {-0.9f, at(0), 30, true},
      {-0.9f, at(-1), 30, false},
      // Never a match, not even with a frame that saturates at the range's end.
      {nan, at(0), 30, false},
      {nan, FrameTime{-3e9f, 1.0f}, 1, false},
      {3e9f, FrameTime{3e9f, 1.0f}, 1, false},
      {-3e9f, FrameTime{-3e9f, 1.0f}, 1, false},
      {inf, FrameTime{3e9f, 1.0f}, 1, false},
      {-inf, FrameTime{-3e9f, 1.0f}, 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(applies(1, c.stored, c.time, c.fps), c.applies)
        << "stored " << c.stored << " at " << c.time.numerator << "/" << c.time.denominator;
  }
}

TEST_F(PoseTest, OnlySwitchOneIsOn) {
  for (std::int32_t on : {0, 2, -1, 1}) EXPECT_EQ(applies(on, 15.0f, at(15)), on == 1) << on;
  scene_.parameters(tag_).erase(SWITCH);
  scene_.set_local_matrix(object_, host::identity_matrix());
  evaluate();
  EXPECT_EQ(world(object_).off.x, 0.0f);
}

TEST_F(PoseTest, TheAppliedPoseHasUnitAxesWhateverTheWorldScale) {
  scene_.set_local_matrix(target_, host::placement({0, 0, 0}, {0.5f, 0, 0}, {3, 3, 0.5f}));
  ASSERT_TRUE(applies(1, 2.0f, at(2)));
  Matrix w = world(object_);
  Matrix expected = host::placement({7, 8, 9}, {0.2f, 0.1f, 0.0f}, {1, 1, 1});
  EXPECT_LT(relative_difference(w, expected), 1e-6);
  for (const Vector& axis : {w.v1, w.v2, w.v3}) EXPECT_NEAR(length(axis), 1.0, 1e-6);
  // Written again in every pass at that frame.
  scene_.set_local_matrix(object_, host::identity_matrix());
  evaluate();
  EXPECT_EQ(world(object_).off.z, 9.0f);
}

TEST_F(TagTest, PoseAndMoveInOnePass) {
  HostObject* target = object("T");
  scene_.set_local_matrix(target, host::placement({1, 1, 1}, {1.0f, 0, 0}, {2, 2, 2}));
  HostObject* o = object("O");
  HostNode* t = tag_on(o, target);
  set_pose(t, 1, 30.9f, {-1, 0, 4}, {0.0f, 0.4f, 0.3f});
  go_to(30);
  traced_pass();
  // The calls that reach the object (the subtree test walks up from the target).
  std::vector<std::string> on_object;
  for (const host::TraceCall& call : host_.trace().calls()) {
    for (std::size_t i = 0; i < call.args.size(); ++i) {
      if (call.node(i) == o) {
        on_object.push_back(call.name);
        break;
      }
    }
  }
  EXPECT_THAT(on_object,
              ElementsAre(entry::object_set_world_matrix::name, entry::list_get_up::name,
                          entry::object_get_world_matrix::name, entry::list_remove::name,
                          entry::list_insert_under::name, entry::object_set_world_matrix::name));
  Matrix pose = host::placement({-1, 0, 4}, {0.0f, 0.4f, 0.3f}, {1, 1, 1});
  EXPECT_EQ(scene_.parent(o), target);
  EXPECT_LT(relative_difference(world(o), pose), 1e-6);
  EXPECT_LT(relative_difference(derived_world(o), pose), 1e-5);
}

// --- the capture command ---------------------------------------------------------

TEST_F(TagTest, TheCaptureStoresTheWorldPositionAndAnglesOnly) {
  HostObject* target = object("T");
  scene_.set_local_matrix(target, host::placement({1, 1, 1}, {0.3f, 0, 0}, {1, 1, 1}));
  HostObject* o = object("O", target);
  HostNode* t = tag_on(o, target);
  const Vector angles{0.3f, -0.2f, 0.1f};
  scene_.set_world_matrix(o, host::placement({1, 2, 3}, angles, {1, 1, 1}));
  scene_.parameters(t).set_int(SWITCH, 0);
  scene_.parameters(t).set_real(FRAME, 5.5f);
  evaluate();

  EXPECT_EQ(scene_.press_button(t, CAPTURE), 1);
  Vector p = *params(t).get_vector(POSITION);
  EXPECT_EQ(p.x, 1.0f);
  EXPECT_EQ(p.y, 2.0f);
  EXPECT_EQ(p.z, 3.0f);
  Vector r = *params(t).get_vector(ROTATION);
  EXPECT_NEAR(r.x, angles.x, 1e-6);
  EXPECT_NEAR(r.y, angles.y, 1e-6);
  EXPECT_NEAR(r.z, angles.z, 1e-6);
  EXPECT_EQ(params(t).get_int(SWITCH), 0);
  EXPECT_EQ(params(t).get_real(FRAME), 5.5f);
  EXPECT_EQ(params(t).get_link(TARGET), target);
  EXPECT_EQ(params(t).size(), 5u);
}

TEST_F(TagTest, MessagesThatAreNotTheCaptureWriteNothing) {
  HostObject* o = object("O");
  scene_.set_local_matrix(o, host::placement({1, 2, 3}, {}, {1, 1, 1}));
  HostNode* t = tag_on(o);
  const Vector before{-5, -5, -5};
  scene_.parameters(t).set_vector(POSITION, before);
  scene_.parameters(t).set_vector(ROTATION, before);
  auto untouched = [&] {
    return params(t).get_vector(POSITION)->x == before.x &&
           params(t).get_vector(ROTATION)->x == before.x && params(t).size() == 2;
  };

  // Before any evaluation the tag holds no object.
  EXPECT_EQ(scene_.press_button(t, CAPTURE), 1);
  EXPECT_TRUE(untouched());
  evaluate();

  host_.trace().clear();
  host_.trace().start();
  for (std::int32_t type : {0, 1, 17, 19, -18}) {
    EXPECT_EQ(scene_.message_tag(t, type, host_.make_descid({CAPTURE})), 1) << type;
  }
  EXPECT_TRUE(host_.trace().calls().empty()) << host_.trace().report();
  for (std::int32_t id : {TARGET, FRAME, CAPTURE + 1, 0}) {
    host_.trace().clear();
    EXPECT_EQ(scene_.message_tag(t, MESSAGE_DESCRIPTION_COMMAND, host_.make_descid({id})), 1);
    EXPECT_THAT(host_.trace().names(), ElementsAre(entry::node_get_data::name,
                                                   description_library_entry::descid_level::name))
        << id;
  }
  host_.trace().stop();
  EXPECT_TRUE(untouched());
}

TEST_F(TagTest, ACaptureAfterTheTagMovedAndItsObjectWasDeletedReachesNothingDead) {
  HostObject* a = object("A");
  scene_.set_local_matrix(a, host::placement({1, 0, 0}, {}, {1, 1, 1}));
  HostObject* b = object("B");
  scene_.set_local_matrix(b, host::placement({2, 0, 0}, {}, {1, 1, 1}));
  HostNode* t = tag_on(a);
  evaluate();

  // Delivered as it is, the command takes the object of the last evaluation.
  scene_.move_tag(t, b);
  EXPECT_EQ(scene_.message_tag_as_is(t, MESSAGE_DESCRIPTION_COMMAND, host_.make_descid({CAPTURE})),
            1);
  EXPECT_EQ(params(t).get_vector(POSITION)->x, 1.0f);

  // The host evaluates the edited document first: the command finds B.
  scene_.delete_node(a);
  EXPECT_EQ(scene_.press_button(t, CAPTURE), 1);
  EXPECT_EQ(params(t).get_vector(POSITION)->x, 2.0f);
}

}  // namespace
