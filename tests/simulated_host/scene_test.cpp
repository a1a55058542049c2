/*
 * Tests the simulated scene: object and tag hierarchy, world matrices, animation, evaluation
 * passes and the journal of changes. Doc bundles a host, its scene and one document; TagScene adds
 * two objects and a tag type whose callbacks write into the global calls. Tests change the scene
 * either through call<entry::...>, as a module does, or through Scene methods, which act for the
 * user or the bench. Module misuse leaves a finding, while the Scene misuse tried here throws
 * std::invalid_argument. An evaluation pass applies animation first and then calls the tags'
 * evaluate entries.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "abi/module_entry.h"
#include "abi/registration.h"
#include "calls.h"
#include "description/Ttolvane.h"
#include "host/scene.h"

namespace {

using host::Host;
using host::relative_difference;

Matrix translation(float x, float y, float z) {
  Matrix m = host::identity_matrix();
  m.off = {x, y, z};
  return m;
}

// Reads through the module's service rather than Scene::world_matrix, so the tests also cover the
// path a module takes. The service returns a pointer to the matrix, which is copied out here.
Matrix world(HostObject* o) {
  Matrix result;
  return *call<entry::object_get_world_matrix>(&result, o);
}

// The order of the members matters: scene refers into h, and doc is made by scene. Members are
// initialised in this order, so the host exists before either of the others is used.
struct Doc {
  Host h;
  host::Scene& scene = h.scene();
  HostDocument* doc = scene.new_document();
};

TEST(Hierarchy, ParentQueryRemoveAndInsertUnder) {
  Doc d;
  HostObject* a = d.scene.new_object(d.doc, "A");
  HostObject* b = d.scene.new_object(d.doc, "B");
  HostObject* c = d.scene.new_object(d.doc, "C", b);
  EXPECT_EQ(call<entry::list_get_up>(c), b);
  EXPECT_EQ(call<entry::list_get_up>(a), nullptr);

  call<entry::list_remove>(a);
  // Between removal and insertion an object belongs to no document, though it stays alive and its
  // handle stays valid.
  EXPECT_EQ(d.scene.document_of(a), nullptr);
  call<entry::list_insert_under>(a, b);
  EXPECT_EQ(call<entry::list_get_up>(a), b);
  EXPECT_EQ(d.scene.children(b), (std::vector<HostObject*>{a, c}));  // first child
  EXPECT_EQ(d.scene.top_level(d.doc), std::vector<HostObject*>{b});
  EXPECT_EQ(d.scene.document_of(a), d.doc);
  EXPECT_TRUE(d.h.findings().empty()) << d.h.findings().report();
}

TEST(Hierarchy, SiblingsKeepTheirOrderThroughRemovalsAndInsertions) {
  Doc d;
  HostObject* p = d.scene.new_object(d.doc, "P");
  std::vector<HostObject*> c;
  for (const char* name : {"c0", "c1", "c2", "c3", "c4"})
    c.push_back(d.scene.new_object(d.doc, name, p));
  // First, middle and last out: the rest keep their order.
  for (int i : {0, 2, 4}) call<entry::list_remove>(c[i]);
  EXPECT_EQ(d.scene.children(p), (std::vector<HostObject*>{c[1], c[3]}));
  EXPECT_EQ(d.scene.document_of(c[2]), nullptr);
  // The tag's insertion comes first, a user's move last.
  call<entry::list_insert_under>(c[2], p);
  // The parent holds c1, c3 at the start. Inserting c2, c4 and c0 in turn, each as first child,
  // gives c0, c4, c2, c1, c3. The user's moves then take c0 to the end of the top level and back
  // to the end of the children: c4, c2, c1, c3, c0.
  call<entry::list_insert_under>(c[4], p);
  call<entry::list_insert_under>(c[0], p);
  d.scene.user_move(c[0], nullptr);
  EXPECT_EQ(d.scene.top_level(d.doc), (std::vector<HostObject*>{p, c[0]}));
  d.scene.user_move(c[0], p);
  EXPECT_EQ(d.scene.children(p), (std::vector<HostObject*>{c[4], c[2], c[1], c[3], c[0]}));
  d.scene.delete_node(c[1]);
  EXPECT_EQ(d.scene.children(p), (std::vector<HostObject*>{c[4], c[2], c[3], c[0]}));
  EXPECT_EQ(d.scene.top_level(d.doc), std::vector<HostObject*>{p});
  // Index 1 is left out because c[1] was deleted above.
  for (int i : {0, 2, 3, 4}) EXPECT_EQ(d.scene.document_of(c[i]), d.doc);

  // Tags keep theirs the same way.
  HostNode* t0 = d.scene.new_plain_tag(c[0], "t0");
  HostNode* t1 = d.scene.new_plain_tag(c[0], "t1");
  HostNode* t2 = d.scene.new_plain_tag(c[0], "t2");
  d.scene.move_tag(t1, c[3]);
  EXPECT_EQ(d.scene.tags(c[0]), (std::vector<HostNode*>{t0, t2}));
  // A moved tag goes to the end even on the object it came from: t0, t1, t2 turns into t0, t2, t1.
  d.scene.move_tag(t1, c[0]);
  EXPECT_EQ(d.scene.tags(c[0]), (std::vector<HostNode*>{t0, t2, t1}));
  EXPECT_EQ(d.scene.document_of(t1), d.doc);
  // Depth first, in sibling order: the first of two objects of one name.
  HostObject* deep = d.scene.new_object(d.doc, "twin", c[4]);
  d.scene.new_object(d.doc, "twin", c[2]);
  // The children of p are now c4, c2, c3, c0, so the search reaches the twin under c4 before the
  // one under c2.
  EXPECT_EQ(d.scene.find_object(d.doc, "twin"), deep);
  EXPECT_TRUE(d.h.findings().empty()) << d.h.findings().report();
}

TEST(Hierarchy, ADeepChainNeedsNoDeepStack) {
  Doc d;
  // Walking this chain with one stack frame per object would risk running out of stack. Reading a
  // world matrix, searching by name, evaluating and deleting all have to cope with this depth.
  constexpr int depth = 200000;
  HostObject* root = d.scene.new_object(d.doc, "0");
  HostObject* last = root;
  for (int i = 1; i < depth; ++i) last = d.scene.new_object(d.doc, std::to_string(i), last);
  for (HostObject* o = last; o; o = d.scene.parent(o))
    d.scene.set_local_matrix(o, translation(1, 0, 0));
  // Each of the 200000 objects shifts x by 1, so the sum is the depth. Whole numbers of this size
  // are exact in a float, which allows a plain comparison.
  EXPECT_EQ(world(last).off.x, float(depth));
  // The root's shift goes from 1 to 5, so the far end must read depth + 4. The world matrix read
  // just before is out of date now, and the change at the top has to reach the last object.
  d.scene.set_local_matrix(root, translation(5, 0, 0));
  EXPECT_EQ(world(last).off.x, float(depth + 4));
  EXPECT_EQ(d.scene.find_object(d.doc, std::to_string(depth - 1)), last);
  EXPECT_TRUE(d.scene.evaluate(d.doc).completed());
  d.scene.delete_node(root);
  EXPECT_FALSE(d.scene.alive(last));
  EXPECT_TRUE(d.h.findings().empty()) << d.h.findings().report();
}

// World matrices and documents are kept between reads; whatever the order
// of changes and reads, a read gives what the parents give now.
TEST(Hierarchy, WorldMatricesAndDocumentsFollowEveryChangeInAnyOrder) {
  Doc d;
  std::vector<HostObject*> objects;
  for (int i = 0; i < 8; ++i) objects.push_back(d.scene.new_object(d.doc, std::to_string(i)));
  // Works out the expected world matrix without the scene's kept values. The chain runs from the
  // object up to its topmost parent, so the product starts with the last element and goes
  // backwards: for o under p under g it is g times p times o.
  auto from_locals = [&](HostObject* o) {
    std::vector<HostObject*> chain;
    for (; o; o = d.scene.parent(o)) chain.push_back(o);
    Matrix m = d.scene.local_matrix(chain.back());
    for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it)
      m = host::multiply(m, d.scene.local_matrix(*it));
    return m;
  };
  // A fixed seed replaces a random source, so that a failure can be repeated. The multiplication
  // wraps around at 32 bits, which is well defined for an unsigned type.
  std::uint32_t seed = 12345;
  auto next = [&](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after a short cycle, so the lowest eight are dropped
    // before the remainder is taken. The result lies in 0 to n - 1.
    return (seed >> 8) % n;
  };
  auto placement = [&] {
    // Offsets are whole numbers from -10 to 9, the first two angles are at most 3 and 1.5, and the
    // scale stays 1. Without scaling, errors do not grow much along a chain, which helps the
    // tolerance used below.
    return host::placement({float(next(20)) - 10, float(next(20)) - 10, float(next(20)) - 10},
                           {float(next(7)) * 0.5f, float(next(7)) * 0.25f, 0}, {1, 1, 1});
  };
  // In the document when the top of its chain of parents is at its top level.
  auto in_document = [&](HostObject* o) -> HostDocument* {
    while (d.scene.parent(o)) o = d.scene.parent(o);
    const std::vector<HostObject*> top = d.scene.top_level(d.doc);
    return std::find(top.begin(), top.end(), o) != top.end() ? d.doc : nullptr;
  };
  // Tells whether n is root or lies somewhere below it. The walk starts at n itself, so an object
  // counts as below itself, which also covers the case where both picks are the same object.
  auto below = [&](HostObject* n, HostObject* root) {
    for (; n; n = d.scene.parent(n)) {
      if (n == root) return true;
    }
    return false;
  };
  for (int step = 0; step < 3000; ++step) {
    HostObject* o = objects[next(8)];
    HostObject* other = objects[next(8)];
    switch (next(5)) {
      case 0:
        d.scene.set_local_matrix(o, placement());
        break;
      case 1: {
        Matrix m = placement();
        call<entry::object_set_world_matrix>(o, &m, 1);
        break;
      }
      case 2:
        call<entry::list_remove>(o);
        // Inserting an object into its own subtree would leave a finding and fail the last check,
        // so such pairs are skipped. Otherwise one in four removals leaves the object outside the
        // document, and later steps may hang others under it. That gives detached chains, for
        // which document_of must be null.
        if (!below(other, o) && next(4) != 0) call<entry::list_insert_under>(o, other);
        break;
      case 3:
        // The user's move is tried only on objects that are in the document at that moment.
        if (d.scene.document_of(o)) d.scene.user_move(o, nullptr);
        break;
      // About one step in five reads; the rest change something. Several changes can therefore
      // pile up between two reads of the same object, and a kept value that was not marked as out
      // of date would show here.
      default:
        ASSERT_LT(relative_difference(world(o), from_locals(o)), 1e-4) << "step " << step;
        ASSERT_EQ(d.scene.document_of(o), in_document(o)) << "step " << step;
    }
  }
  EXPECT_TRUE(d.h.findings().empty()) << d.h.findings().report();
}

TEST(Hierarchy, AnyPointerIsSafeAsANodeHandle) {
  Doc d;
  // Enough objects for several blocks of records.
  std::vector<HostObject*> objects;
  for (int i = 0; i < 1000; ++i) objects.push_back(d.scene.new_object(d.doc, std::to_string(i)));
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(d.scene.name(objects[i]), std::to_string(i));
  int local = 0;
  auto* first = reinterpret_cast<char*>(objects.front());
  auto* last = reinterpret_cast<char*>(objects.back());
  // The size of a record: two objects made one after the other lie side by side.
  const std::ptrdiff_t stride = reinterpret_cast<char*>(objects[1]) - first;
  // The addresses cover different ways to miss a record: tiny and huge values, the stack, places
  // inside or just before a record, and places past the last record made, one stride and 64
  // strides on.
  const std::uintptr_t bogus[] = {1,
                                  4,
                                  0xFFFFFFFCu,
                                  reinterpret_cast<std::uintptr_t>(&local),
                                  reinterpret_cast<std::uintptr_t>(first + 1),
                                  reinterpret_cast<std::uintptr_t>(first + 4),
                                  reinterpret_cast<std::uintptr_t>(first - 4),
                                  reinterpret_cast<std::uintptr_t>(last + 4),
                                  reinterpret_cast<std::uintptr_t>(last + stride),
                                  reinterpret_cast<std::uintptr_t>(last + 64 * stride)};
  for (std::uintptr_t address : bogus) {
    SCOPED_TRACE(address);
    auto* node = reinterpret_cast<HostNode*>(address);
    // An unknown handle is answered with null and a finding. The alive() query below gives false
    // without adding a finding, which the count after the loop depends on.
    EXPECT_EQ(call<entry::list_get_up>(node), nullptr);
    EXPECT_FALSE(d.scene.alive(node));
  }
  // One finding per address is expected. The host counts repeats of the same text in one entry, so
  // the texts have to differ from address to address.
  ASSERT_EQ(d.h.findings().all().size(), std::size(bogus)) << d.h.findings().report();
  for (const host::Finding& f : d.h.findings().all()) {
    EXPECT_THAT(f.text, ::testing::StartsWith(std::string(entry::list_get_up::name) +
                                              " with an unknown node"));
  }
}

TEST(Hierarchy, InsertionsOutsideTheRulesAreNamed) {
  Doc d;
  HostObject* a = d.scene.new_object(d.doc, "A");
  HostObject* b = d.scene.new_object(d.doc, "B", a);
  // Taking A out keeps B as its child, so inserting A under B would close a loop. The host names
  // this and leaves A without a parent.
  call<entry::list_remove>(a);
  call<entry::list_insert_under>(a, b);
  EXPECT_TRUE(d.h.findings().contains(std::string(entry::list_insert_under::name) +
                                      " of object \"A\" into its own subtree"));
  EXPECT_EQ(d.scene.parent(a), nullptr);

  HostObject* c = d.scene.new_object(d.doc, "C");
  HostObject* e = d.scene.new_object(d.doc, "E");
  call<entry::list_insert_under>(c, e);
  EXPECT_TRUE(d.h.findings().contains(std::string(entry::list_insert_under::name) +
                                      " of object \"C\" still in the hierarchy"));
  // Unlike the loop above, this misuse is named and still carried out: C ends up under E.
  EXPECT_EQ(d.scene.parent(c), e);
}

TEST(Hierarchy, WorldMatricesFollowTheParentAndReadBackExactlyWhenSet) {
  Doc d;
  HostObject* parent = d.scene.new_object(d.doc, "P");
  HostObject* child = d.scene.new_object(d.doc, "C", parent);
  d.scene.set_local_matrix(parent, translation(1, 2, 3));
  d.scene.set_local_matrix(child, translation(1, 0, 0));
  EXPECT_EQ(world(child).off.x, 2.0f);
  EXPECT_EQ(world(child).off.z, 3.0f);

  // Keeping the world matrix across a move, as the tag does.
  HostObject* target = d.scene.new_object(d.doc, "T");
  d.scene.set_local_matrix(target, translation(0.1f, 0.2f, 0.3f));
  // The child's world offset here is (2, 2, 3). Removal and insertion alone would change it, so
  // the matrix is saved first and set again under the new parent.
  Matrix saved = world(child);
  call<entry::list_remove>(child);
  call<entry::list_insert_under>(child, target);
  call<entry::object_set_world_matrix>(child, &saved, 1);
  Matrix after = world(child);
  // Compared bit by bit: what was set must be read back unchanged. Multiplying the target's matrix
  // with a computed local one could differ in the last digits.
  EXPECT_EQ(std::memcmp(&after, &saved, sizeof saved), 0);
  // The local offset is the world offset less the target's: 2 - 0.1 = 1.9.
  EXPECT_FLOAT_EQ(d.scene.local_matrix(child).off.x, 1.9f);

  // Once the parent changes, the exact matrix set earlier no longer holds and the world matrix
  // must come from the local one again: 10 + 1.9 = 11.9.
  d.scene.set_local_matrix(target, translation(10, 0, 0));
  EXPECT_FLOAT_EQ(world(child).off.x, 11.9f);
}

TEST(Hierarchy, DeadNodesAreReportedNotReached) {
  Doc d;
  HostObject* a = d.scene.new_object(d.doc, "A");
  HostObject* b = d.scene.new_object(d.doc, "B", a);
  HostNode* tag = d.scene.new_plain_tag(b, "T");
  // Deleting A takes its child B and the tag on B with it. Their handles are still recognised
  // afterwards, so the findings can give kind, name and the service that was called, where a
  // foreign pointer is merely unknown.
  d.scene.delete_node(a);
  EXPECT_FALSE(d.scene.alive(b));
  EXPECT_EQ(call<entry::list_get_up>(b), nullptr);
  EXPECT_EQ(call<entry::node_get_data>(tag), nullptr);
  call<entry::list_remove>(a);
  EXPECT_TRUE(d.h.findings().contains("dead object \"B\" reached (" +
                                      std::string(entry::list_get_up::name) + ")"));
  EXPECT_TRUE(d.h.findings().contains("dead tag \"T\" reached (" +
                                      std::string(entry::node_get_data::name) + ")"));
  EXPECT_TRUE(d.h.findings().contains("dead object \"A\" reached (" +
                                      std::string(entry::list_remove::name) + ")"));
  int local = 0;
  call<entry::list_get_up>(reinterpret_cast<HostNode*>(&local));
  EXPECT_TRUE(
      d.h.findings().contains(std::string(entry::list_get_up::name) + " with an unknown node"));
}

TEST(Hierarchy, ASetWorldMatrixSurvivesAShearedScaledParent) {
  Doc d;
  HostObject* parent = d.scene.new_object(d.doc, "P");
  HostObject* child = d.scene.new_object(d.doc, "C", parent);
  Matrix sheared = host::placement({4, -2, 7}, {0.7f, -0.3f, 1.1f}, {2.0f, 0.5f, 3.0f});
  sheared.v2.x += 0.8f;  // y axis leans towards x
  d.scene.set_local_matrix(parent, sheared);
  Matrix wanted = host::placement({1, 2, 3}, {-0.4f, 0.2f, 2.5f}, {1, 1, 1});
  // Reading the world matrix back would not be enough, since a set matrix may be returned as it
  // was given. The check therefore multiplies the sheared parent with the stored local matrix,
  // which shows that the parent was inverted correctly.
  d.scene.set_world_matrix(child, wanted);
  // The world matrix as the host computes it again from the stored local one.
  EXPECT_LT(relative_difference(host::multiply(sheared, d.scene.local_matrix(child)), wanted),
            1e-5);
  // A separate check of the inverse, so that a failure above can be traced either to the inversion
  // or to the way the local matrix is derived.
  EXPECT_LT(
      relative_difference(host::multiply(host::inverse(sheared), sheared), host::identity_matrix()),
      1e-6);
}

TEST(Hierarchy, AUserMoveKeepsTheWorldPlacement) {
  Doc d;
  HostObject* a = d.scene.new_object(d.doc, "A");
  HostObject* b = d.scene.new_object(d.doc, "B", a);
  HostObject* c = d.scene.new_object(d.doc, "C");
  d.scene.set_local_matrix(a, host::placement({1, 0, 0}, {0.5f, 0, 0}, {2, 2, 2}));
  d.scene.set_local_matrix(c, host::placement({0, 5, 0}, {0, 0.3f, 0}, {1, 3, 1}));
  d.scene.set_local_matrix(b, translation(1, 1, 1));
  Matrix before = d.scene.world_matrix(b);

  // The parents have different rotations and scales, and C's scale is uneven, so keeping the
  // placement takes the full inverse of the new parent and not just a difference of offsets.
  d.scene.user_move(b, c);
  EXPECT_EQ(d.scene.parent(b), c);
  EXPECT_LT(
      relative_difference(host::multiply(d.scene.world_matrix(c), d.scene.local_matrix(b)), before),
      1e-5);
  d.scene.user_move(b, nullptr);
  // The user's move appends, so B comes after A and C. At the top level there is no parent matrix,
  // which makes the local matrix equal to the old world matrix.
  EXPECT_EQ(d.scene.top_level(d.doc), (std::vector<HostObject*>{a, c, b}));
  EXPECT_LT(relative_difference(d.scene.local_matrix(b), before), 1e-5);

  // Puts B back under A first, so that moving A under B really is a move into its own subtree.
  d.scene.user_move(b, a);
  EXPECT_THROW(d.scene.user_move(a, b), std::invalid_argument);  // into its own subtree
  HostDocument* other = d.scene.new_document();
  // The target belongs to a second document; moves between documents are refused. Both refusals
  // throw and leave no finding, as the next check shows.
  EXPECT_THROW(d.scene.user_move(a, d.scene.new_object(other, "X")), std::invalid_argument);
  EXPECT_TRUE(d.h.findings().empty()) << d.h.findings().report();
}

TEST(Animation, LinearKeysHoldOutsideAndApplyAtThePassesFrame) {
  Doc d;
  host::Animation anim;
  anim.position_keys = {{0, {0, 0, 0}}, {10, {10, -20, 0}}};
  anim.rotation_keys = {{10, {0, 0, 0}}, {20, {1.0f, 0, 0}}};
  anim.scale = {2, 2, 2};
  // (frame, offset x, heading): before the first key, between keys, after the last
  struct Case {
    double frame;
    float x;
    double heading;
  };
  // Position and rotation have separate key ranges. At frame 5 the position is halfway to (10,
  // -20, 0), so (5, -10, 0), and the heading still holds its first key, 0. At frame 15 the
  // position already holds its last key while the heading is halfway, 0.5. At 40 both hold their
  // last keys.
  for (Case c : {Case{-5, 0, 0}, Case{5, 5, 0}, Case{15, 10, 0.5}, Case{40, 10, 1.0}}) {
    Matrix expected = host::placement({c.x, -2 * c.x, 0}, {float(c.heading), 0, 0}, {2, 2, 2});
    EXPECT_LT(relative_difference(anim.local_at(c.frame), expected), 1e-6) << c.frame;
  }

  HostObject* a = d.scene.new_object(d.doc, "A");
  d.scene.set_animation(a, anim);
  d.scene.set_frame_rate(d.doc, 30);
  // A time is a fraction of a second: 1/6 of a second at 30 frames per second is frame 5.
  d.scene.set_time(d.doc, FrameTime{1.0f, 6.0f});  // frame 5
  EXPECT_DOUBLE_EQ(d.scene.current_frame(d.doc), 5.0);
  EXPECT_EQ(world(a).off.x, 0.0f);  // keys apply in a pass, not before
  EXPECT_TRUE(d.scene.evaluate(d.doc).completed());
  EXPECT_FLOAT_EQ(world(a).off.x, 5.0f);
  d.scene.clear_animation(a);
  d.scene.set_time(d.doc, FrameTime{2.0f, 3.0f});
  d.scene.evaluate(d.doc);
  // The new time is frame 20, where the animation would give x = 10. With the animation cleared,
  // the pass leaves the object where the last keys put it.
  EXPECT_FLOAT_EQ(world(a).off.x, 5.0f);
}

// A tag type of the test's own, registered as a module registers one.
struct Calls {
  // One entry per evaluation, in call order; its size also numbers the evaluation under way for
  // trap_at.
  std::vector<std::pair<HostNode*, HostObject*>> evaluated;
  std::vector<TagInstance*> destroyed;
  HostObject* move_under = nullptr;  // the first evaluation moves its object here
  std::size_t trap_at = 0;           // this evaluation (from 1) calls a slot without a service
  float target_x = 0;                // and reads this of the target's world matrix
  // "evaluate A" and "message 18 1005" (type, level 0 of a command's id)
  std::vector<std::string> log;
  std::vector<const void*> command_ids;  // the data of each command message
};
// The callbacks below are plain functions without a context argument, so they find their record
// here. TagScene points it at its own member, and the callbacks dereference it without a check, so
// they may run only while a TagScene is in place.
Calls* calls = nullptr;
// Tag instances are never looked into by these callbacks; the addresses of these integers stand
// for them. They are handed out in a ring of four, so a test with more than four tags at once
// would see the same instance twice.
int instances[4];
int next_instance = 0;

TagInstance* TOLVANE_CDECL test_alloc() {
  return reinterpret_cast<TagInstance*>(&instances[next_instance++ % 4]);
}
// Just records the pointer. The instances are static storage, so there is nothing to release.
void TOLVANE_CDECL test_destroy(TagInstance* i) { calls->destroyed.push_back(i); }
std::int32_t TOLVANE_MEMBER_CALL test_evaluate(TagInstance*, HostNode* tag, HostDocument*,
                                               HostObject* object, Word, Word, Word) {
  calls->evaluated.emplace_back(tag, object);
  // Logged before anything that may stop the call, so a stopped evaluation still appears in the
  // log.
  calls->log.push_back("evaluate " + host::Host::active()->scene().name(object));
  // The current evaluation is already in the list, so its size is the number counted from 1. With
  // trap_at at 0 the comparison never holds.
  if (calls->evaluated.size() == calls->trap_at) {
    const Slot* general = nullptr;
    // Reads the pointer stored 4 bytes into the services block, which leads to the general slots.
    // Slot 77 lies at 77 * 4 = 308 bytes, the +0x134 in the expected stop message.
    __builtin_memcpy(&general, reinterpret_cast<const char*>(host::Host::active()->services()) + 4,
                     sizeof general);
    reinterpret_cast<void(TOLVANE_CDECL*)()>(general[77])();
  }
  if (HostObject* target = calls->move_under) {
    // Cleared before the move, so later evaluations leave the hierarchy alone. The target's matrix
    // is read first, while it still shows what the pass had done up to this call.
    calls->move_under = nullptr;
    calls->target_x = world(target).off.x;
    call<entry::list_remove>(object);
    call<entry::list_insert_under>(object, target);
  }
  return 0;
}

std::int32_t TOLVANE_MEMBER_CALL test_message(TagInstance*, HostNode*, std::int32_t type,
                                              void* data) {
  std::string entry = "message " + std::to_string(type);
  if (type == MESSAGE_DESCRIPTION_COMMAND) {
    // Fetches the reader from the description library by offset, as a module would, and notes
    // level 0 of the id. The data pointer is kept in command_ids only so that tests can compare
    // addresses and try a late read.
    auto level = reinterpret_cast<description_library_entry::descid_level::type>(
        description_entry(description_library_entry::descid_level::offset));
    entry += " " + std::to_string(level(static_cast<HostDescId*>(data), 0)->id);
    calls->command_ids.push_back(data);
  }
  calls->log.push_back(entry);
  return 1;
}

// Needs an active host. The value-initialised record leaves the operations not set here null, and
// the name can be released right away because the host copies it during the call.
void register_test_tag(std::int32_t id) {
  StringStorage name;
  make_string(name, "Test tag");
  TagRegistrationRecord record{};
  record.alloc = &test_alloc;
  record.destroy = &test_destroy;
  record.operation_5 = &test_message;
  record.operation_15 = &test_evaluate;
  call<entry::host_register_plugin>(INTERFACE_VERSION, PLUGIN_KIND_TAG, id, &name,
                                    static_cast<void*>(&record), TAG_REGISTRATION_RECORD_SIZE);
  call<entry::string_free>(&name);
}

// A document with objects A and B and the test tag type registered.
struct TagScene : Doc {
  // The base Doc is constructed first, so a host is active, and the members c, a and b are
  // initialised before this body runs. The objects therefore exist before the tag type is
  // registered.
  TagScene() {
    calls = &c;
    register_test_tag(Ttolvane);
  }
  ~TagScene() { calls = nullptr; }
  Calls c;
  HostObject* a = scene.new_object(doc, "A");
  HostObject* b = scene.new_object(doc, "B");
};

TEST(Tags, AnEvaluationPassTakesItsPairsAtTheStart) {
  TagScene d;
  Calls& c = d.c;
  HostObject *a = d.a, *b = d.b;
  HostNode* ta = d.scene.new_tag(a, Ttolvane);
  HostNode* tb = d.scene.new_tag(b, Ttolvane);
  ASSERT_NE(ta, nullptr);
  EXPECT_EQ(d.scene.name(ta), "Test tag");
  EXPECT_EQ(d.scene.new_tag(a, 42), nullptr);  // no such plug-in

  c.move_under = b;  // A's tag moves A under B, after which B comes first
  EXPECT_TRUE(d.scene.evaluate(d.doc).completed());
  // A's evaluation puts A under B, which changes the tree order during the pass. Both tags are
  // still evaluated once and in the order found at the start.
  EXPECT_EQ(c.evaluated, (std::vector<std::pair<HostNode*, HostObject*>>{{ta, a}, {tb, b}}));
  EXPECT_EQ(d.scene.parent(a), b);

  TagInstance* instance = d.scene.instance(ta);
  d.scene.delete_node(ta);
  EXPECT_EQ(c.destroyed, std::vector<TagInstance*>{instance});
  // Destroys the instance of the remaining tag, which brings the count to two: one from the
  // deletion, one from here. The tag node stays, but its instance is null afterwards.
  d.scene.release_instances();
  EXPECT_EQ(c.destroyed.size(), 2u);
  EXPECT_EQ(d.scene.instance(tb), nullptr);
  EXPECT_TRUE(d.h.findings().empty()) << d.h.findings().report();
}

// A stop in an evaluation ends the pass there: the evaluations before it
// returned and the journal says so, what the bench changes afterwards is
// the bench's own, and the next pass evaluates every tag again.
TEST(Tags, AStopInAnEvaluationEndsThePassThere) {
  TagScene d;
  Calls& c = d.c;
  HostObject* x = d.scene.new_object(d.doc, "C");
  for (HostObject* o : {d.a, d.b, x}) d.scene.new_tag(o, Ttolvane);
  host::Journal& journal = d.scene.journal();
  journal.start();

  // The second evaluation, B's, stops. A's has returned by then, and C's tag is not reached, so
  // neither the log nor the journal has a third entry.
  c.trap_at = 2;
  const host::Outcome stopped = d.scene.evaluate(d.doc);
  EXPECT_TRUE(stopped.stopped);
  EXPECT_EQ(stopped.message, "trap: general services slot 77 (+0x134)");
  EXPECT_EQ(c.log, (std::vector<std::string>{"evaluate A", "evaluate B"}));
  ASSERT_EQ(journal.calls().size(), 2u);
  EXPECT_TRUE(journal.calls()[0].returned);
  EXPECT_FALSE(journal.calls()[1].returned);

  d.scene.user_move(x, d.a);
  ASSERT_FALSE(journal.changes().empty());
  // The stopped evaluation never returned, yet a change made afterwards must not be attributed to
  // it. Its cause is the bench, and call 0 means no evaluation call.
  EXPECT_EQ(journal.changes().back().cause.kind, host::CauseKind::bench);
  EXPECT_EQ(journal.changes().back().cause.call, 0u);

  c.trap_at = 0;
  c.log.clear();
  EXPECT_TRUE(d.scene.evaluate(d.doc).completed());
  // C was moved under A in between, so depth first it now comes before B.
  EXPECT_EQ(c.log, (std::vector<std::string>{"evaluate A", "evaluate C", "evaluate B"}));
  // The two calls of the stopped pass stay in the journal and the three of the complete pass
  // follow them, so the loop starts at index 2.
  ASSERT_EQ(journal.calls().size(), 5u);
  for (std::size_t i = 2; i < 5; ++i) EXPECT_TRUE(journal.calls()[i].returned) << i;
}

// Evaluation entries in assembly that answer 0 and pop their six words as
// they must, but change one callee-saved register each.
#if defined(_WIN32)
#define SCENE_TEST_HIDDEN(name) ""
#else
// Keeps the symbol local to the linked binary on ELF targets. The directive does not exist for
// Windows object files, hence the empty variant.
#define SCENE_TEST_HIDDEN(name) ".hidden " name "\n"
#endif
// The declaration's assembler name and the label must match, so both are built with the same
// prefix. Clearing eax makes the result 0. The instance comes in a register and the other six
// arguments on the stack, so the callee pops 6 * 4 = 24 bytes. The chosen register is overwritten
// and deliberately not restored, which is why this cannot be written as an ordinary function.
#define SCENE_TEST_CLOBBERING(name, reg)                                                   \
  extern "C" std::int32_t TOLVANE_MEMBER_CALL name(TagInstance*, HostNode*, HostDocument*, \
                                                   HostObject*, Word, Word,                \
                                                   Word) __asm__("scene_test_" #name);     \
  asm(".text\n"                                                                            \
      ".globl scene_test_" #name                                                           \
      "\n" SCENE_TEST_HIDDEN("scene_test_" #name) "scene_test_" #name                      \
                                                  ":\n"                                    \
                                                  "  xorl %eax, %eax\n"                    \
                                                  "  movl $0x0BADF00D, %" #reg             \
                                                  "\n"                                     \
                                                  "  ret $24\n")
SCENE_TEST_CLOBBERING(evaluate_changing_ebx, ebx);
SCENE_TEST_CLOBBERING(evaluate_changing_esi, esi);
SCENE_TEST_CLOBBERING(evaluate_changing_edi, edi);
SCENE_TEST_CLOBBERING(evaluate_changing_ebp, ebp);

// A pass checks every call it makes: a tag type whose evaluation keeps
// the convention, then one whose evaluation changes a register, in one
// pass and the next. Each broken call is named with the register, the
// calls that keep it are not, and the host's last gate result is the
// pass's last call.
TEST(Tags, APassNamesEachEvaluationThatChangesARegister) {
  using Evaluate = std::int32_t(TOLVANE_MEMBER_CALL*)(TagInstance*, HostNode*, HostDocument*,
                                                      HostObject*, Word, Word, Word);
  // Each row pairs an entry with the register it overwrites and the bit expected in
  // changed_registers: 1, 2, 4 and 8, one bit per register.
  const struct {
    Evaluate evaluate;
    const char* name;
    std::uint32_t bit;
  } cases[] = {{evaluate_changing_ebx, "ebx", 1},
               {evaluate_changing_esi, "esi", 2},
               {evaluate_changing_edi, "edi", 4},
               {evaluate_changing_ebp, "ebp", 8}};
  for (const auto& k : cases) {
    TagScene d;
    // Differs from Ttolvane so that both types can be registered with the same host, one on A and
    // one on B.
    constexpr std::int32_t breaking_id = 1000001;
    StringStorage name;
    make_string(name, "Breaking tag");
    TagRegistrationRecord record{};
    record.alloc = &test_alloc;
    record.destroy = &test_destroy;
    record.operation_15 = k.evaluate;
    call<entry::host_register_plugin>(INTERFACE_VERSION, PLUGIN_KIND_TAG, breaking_id, &name,
                                      static_cast<void*>(&record), TAG_REGISTRATION_RECORD_SIZE);
    call<entry::string_free>(&name);
    d.scene.new_tag(d.a, Ttolvane);
    ASSERT_NE(d.scene.new_tag(d.b, breaking_id), nullptr) << k.name;

    ASSERT_TRUE(d.scene.evaluate(d.doc).completed()) << k.name;
    ASSERT_TRUE(d.scene.evaluate(d.doc).completed()) << k.name;
    // Only the well-behaved type writes to the log, once per pass; the assembly entries leave no
    // trace there. Two entries therefore mean that A's tag ran in both passes.
    EXPECT_EQ(d.c.log, (std::vector<std::string>{"evaluate A", "evaluate A"})) << k.name;
    const std::vector<host::Finding>& found = d.h.findings().all();
    // Two broken calls give one finding with a count of 2, and the well-behaved calls add none.
    ASSERT_EQ(found.size(), 1u) << d.h.findings().report();
    EXPECT_EQ(found[0].text, "the evaluation entry +0xA4 (thiscall, 6 arguments) changed " +
                                 std::string(k.name) + ", which a call must give back");
    EXPECT_EQ(found[0].count, 2) << k.name;
    EXPECT_EQ(d.h.last_gate_result().changed_registers, k.bit) << k.name;
    // B's tag comes last in the pass, so this result belongs to the assembly entry. It pops its
    // six words correctly, and the changed register is its sole departure from the convention.
    EXPECT_EQ(d.h.last_gate_result().popped, 24) << k.name;
  }
}

// The module's own resources give the test tag its description.
void register_test_description(std::int32_t id) {
  // The path is turned into the host's file-name form, used for one load and released at once.
  // Name and resources are released as soon as the registration is done, so the description must
  // not depend on them later. The function returns void because ASSERT_EQ leaves it with a plain
  // return.
  FilenameStorage dir;
  make_filename(dir, (std::string(TOLVANE_SOURCE_DIR) + "/plugin").c_str());
  HostResource* resources = call<entry::resource_load>(&dir);
  call<entry::filename_free>(&dir);
  StringStorage name;
  make_string(name, "Ttolvane");
  auto register_description =
      reinterpret_cast<description_library_entry::register_description::type>(
          description_entry(description_library_entry::register_description::offset));
  ASSERT_EQ(register_description(id, &name, resources), 1);
  call<entry::string_free>(&name);
  call<entry::resource_free>(resources);
}

TEST(Tags, AMessageToATagOfAnEditedDocumentComesAfterItsEvaluation) {
  TagScene d;
  Calls& c = d.c;
  HostObject *a = d.a, *b = d.b;
  register_test_description(Ttolvane);
  HostObject* spare = d.scene.new_object(d.doc, "S");
  HostNode* tag = d.scene.new_tag(a, Ttolvane);
  // Empties the log, runs the given action and returns what it caused, so each check sees the
  // entries of its own message and nothing earlier.
  auto message = [&](auto&& send) {
    c.log.clear();
    send();
    return c.log;
  };
  using Log = std::vector<std::string>;
  const std::string pressed = "message 18 " + std::to_string(PARAM_CAPTURE_POSE);
  // The expected 1 is what test_message returns, passed back through press_button.
  auto press = [&] { EXPECT_EQ(d.scene.press_button(tag, PARAM_CAPTURE_POSE), 1); };

  // Never evaluated: delivered as it is, though its parameters were set.
  d.scene.parameters(tag).set_int(PARAM_POSE_SWITCH, 1);
  EXPECT_EQ(message(press), Log{pressed});
  d.scene.evaluate(d.doc);
  // A pass brings the document up to date, so the press that follows is delivered without another
  // evaluation.
  EXPECT_FALSE(d.scene.edited(d.doc));
  EXPECT_EQ(message(press), Log{pressed});

  struct Edit {
    const char* what;
    std::function<void()> edit;
    Log log;
  };
  // The edits build on each other and must keep this order. The user's move leaves the tag on A,
  // the next edit moves it to B, and from then on the expected log names B. The spare object is
  // deleted last and has no tag of its own.
  std::vector<Edit> edits = {
      {"parameter", [&] { d.scene.parameters(tag).set_int(PARAM_POSE_SWITCH, 0); }, {"evaluate A"}},
      {"time",
       [&] {
         d.scene.set_time(d.doc, FrameTime{1.0f, 1.0f});
       },
       {"evaluate A"}},
      {"user move", [&] { d.scene.user_move(a, b); }, {"evaluate A"}},
      {"tag moved", [&] { d.scene.move_tag(tag, b); }, {"evaluate B"}},
      {"deletion", [&] { d.scene.delete_node(spare); }, {"evaluate B"}},
  };
  for (Edit& e : edits) {
    e.edit();
    EXPECT_TRUE(d.scene.edited(d.doc)) << e.what;
    // The message comes after the evaluation it set off. That evaluation also clears the edited
    // state, so the next edit starts from an up-to-date document.
    e.log.push_back(pressed);
    EXPECT_EQ(message(press), e.log) << e.what;
  }
  EXPECT_EQ(d.scene.tag_object(tag), b);
  EXPECT_EQ(d.scene.tags(a), std::vector<HostNode*>{});

  // Reads change nothing; the raw delivery never evaluates.
  const host::Scene& view = d.scene;
  EXPECT_EQ(view.parameters(tag).get_int(PARAM_POSE_SWITCH), 0);
  // The read through the const scene just before did not mark the document as edited, so this
  // message arrives without an evaluation in front of it.
  EXPECT_EQ(message([&] { d.scene.message_tag(tag, 7, nullptr); }), Log{"message 7"});
  d.scene.set_time(d.doc, FrameTime{2.0f, 1.0f});
  // The time change has left the document edited, yet this form of delivery sends the message
  // straight away. The log would otherwise start with "evaluate B".
  EXPECT_EQ(message([&] { d.scene.message_tag_as_is(tag, 7, nullptr); }), Log{"message 7"});

  EXPECT_THROW(d.scene.press_button(tag, PARAM_POSE_FRAME),
               std::invalid_argument);  // a real, no button
  HostDocument* other = d.scene.new_document();
  EXPECT_THROW(d.scene.move_tag(tag, d.scene.new_object(other, "X")), std::invalid_argument);
  EXPECT_TRUE(d.h.findings().empty()) << d.h.findings().report();
}

TEST(Tags, APressEndsItsDescriptionIdAndTheRecordsStayFew) {
  TagScene d;
  Calls& c = d.c;
  register_test_description(Ttolvane);
  HostNode* tag = d.scene.new_tag(d.a, Ttolvane);
  const std::size_t quarantine = host::Host::descid_quarantine;
  // Many times the quarantine length, so records have to be reused again and again for their
  // number to stay low.
  const std::size_t presses = 20 * quarantine;
  for (std::size_t i = 0; i < presses; ++i) ASSERT_EQ(d.scene.press_button(tag, 1005), 1);
  ASSERT_EQ(c.command_ids.size(), presses);
  EXPECT_EQ(d.h.live_descids(), 0u);
  // At most the ended ids still held back plus the one in use during a press.
  EXPECT_LE(d.h.descid_records(), quarantine + 1);
  // A released id is not handed out again before `quarantine` others end.
  for (std::size_t i = 0; i + quarantine < presses; ++i) {
    // Compares each id with the ones handed out in the next `quarantine` presses. The outer loop
    // ends early enough that j stays below presses.
    for (std::size_t j = i + 1; j <= i + quarantine; ++j) {
      ASSERT_NE(c.command_ids[i], c.command_ids[j]) << i << " " << j;
    }
  }
  EXPECT_TRUE(d.h.findings().empty()) << d.h.findings().report();
  // A module that keeps the id and reads it after its message is named.
  auto level = reinterpret_cast<description_library_entry::descid_level::type>(
      description_entry(description_library_entry::descid_level::offset));
  // The pointer is still recognised as an ended id, so the read gives a level with id 0 and a
  // finding of its own instead of another message's data.
  EXPECT_EQ(level(static_cast<const HostDescId*>(c.command_ids.back()), 0)->id, 0);
  EXPECT_TRUE(d.h.findings().contains("descid_level of a description id whose message is over"))
      << d.h.findings().report();
  EXPECT_EQ(d.h.descid_levels(c.command_ids.back()), std::vector<std::int32_t>{});
  // The scope of a hand-made id.
  {
    // The id lives as long as this object: it is counted as live inside the block and ended by the
    // destructor, which brings the count back to 0.
    const host::DescIdScope id(d.h, {1005, 2});
    EXPECT_EQ(d.h.descid_levels(id.get()), (std::vector<std::int32_t>{1005, 2}));
    EXPECT_EQ(d.h.live_descids(), 1u);
  }
  EXPECT_EQ(d.h.live_descids(), 0u);
}

TEST(Tags, APassAnimatesBeforeItEvaluates) {
  TagScene d;
  Calls& c = d.c;
  HostObject *a = d.a, *b = d.b;
  host::Animation anim;
  anim.position_keys = {{0, {0, 0, 0}}, {30, {30, 0, 0}}};
  d.scene.set_animation(b, anim);
  d.scene.set_time(d.doc, FrameTime{0.5f, 1.0f});  // frame 15 at 30 per second
  d.scene.new_tag(a, Ttolvane);
  c.move_under = b;
  d.scene.evaluate(d.doc);
  // The keys run from 0 to 30 over 30 frames, so frame 15 gives 15. A's tag reads this from B,
  // which comes later in the tree. Had the pass animated and evaluated object by object, the value
  // would still be 0.
  EXPECT_EQ(c.target_x, 15.0f);
}

}  // namespace

namespace {

// Each change names the edit under way, a reader's clear in the middle of
// it included, and a change by a service names that host call as the trace
// numbers it.
TEST(Journal, ChangesNameTheEditUnderWayAndTheModulesTheirHostCall) {
  Host h;
  host::Scene& s = h.scene();
  HostDocument* doc = s.new_document();
  HostObject* a = s.new_object(doc, "A");
  HostObject* b = s.new_object(doc, "B");
  HostNode* tag = s.new_plain_tag(a, "Tag");
  host::Journal& journal = s.journal();
  journal.start();
  {
    // The edit is under way until the end of this block; changes made after it carry no edit name.
    const host::NamedEdit edit(journal, [] { return "re-parent"; });
    s.user_move(b, a);
    // Drops the entries of the move but not the edit in progress. The parameter change below thus
    // becomes the first entry and must still carry the name.
    journal.clear();
    s.edit_parameter(tag, 7).set_int(7, 1);
    // Started only now, so the trace holds exactly the one service call made inside the guard and
    // its number can be compared with the journal's.
    h.trace().start();
    const Matrix m = translation(1, 2, 3);
    ASSERT_FALSE(h.guard([&] { call<entry::object_set_world_matrix>(b, &m, 1); }).stopped);
  }
  s.user_move(b, nullptr);

  const std::vector<host::Change>& changes = journal.changes();
  // One parameter change, one placement by the service, and at least one entry from the move made
  // after the edit.
  ASSERT_GE(changes.size(), 3u);
  EXPECT_EQ(changes[0].kind, host::ChangeKind::parameter);
  EXPECT_EQ(changes[0].node, tag);
  EXPECT_EQ(changes[0].parameter, 7);
  EXPECT_EQ(changes[0].cause.kind, host::CauseKind::bench);
  EXPECT_EQ(journal.edit_name(changes[0].cause.edit), "re-parent");

  const host::ChangeCause& set = changes[1].cause;
  EXPECT_EQ(changes[1].kind, host::ChangeKind::placement);
  EXPECT_EQ(set.kind, host::CauseKind::module);
  EXPECT_STREQ(set.service, entry::object_set_world_matrix::name);
  ASSERT_EQ(h.trace().calls().size(), 1u);
  EXPECT_EQ(set.host_call, h.trace().calls()[0].number);
  // For changes by a service the call number is not 0, so it can be told from a cause without a
  // host call.
  EXPECT_NE(set.host_call, 0u);
  EXPECT_EQ(journal.edit_name(set.edit), "re-parent");

  // The move after the edit (its parents and the placement that keeps its
  // world matrix) names none.
  for (std::size_t i = 2; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].cause.edit, 0u);
    EXPECT_EQ(journal.edit_name(changes[i].cause.edit), "");
  }
}

}  // namespace
