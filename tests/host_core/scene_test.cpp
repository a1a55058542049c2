/*
 * Drives the host's scene through the entry points a module calls, then checks the resulting
 * hierarchy and the findings the host recorded. Each test starts from its own Doc, so findings and
 * nodes do not carry over. Misuse is expected to leave a named finding, while correct use leaves
 * none. The tag test registers callbacks that log into a Calls record through a shared pointer,
 * which has to be set before a pass or a deletion runs them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "abi/module_entry.h"
#include "abi/registration.h"
#include "calls.h"
#include "host/scene.h"

namespace {

using host::Host;

Matrix translation(float x, float y, float z) {
  Matrix m = host::identity_matrix();
  m.off = {x, y, z};
  return m;
}

Matrix world(HostObject* o) {
  Matrix result;
  return *call<entry::object_get_world_matrix>(&result, o);
}

// Members initialise in declaration order: scene refers into h, and doc is created through scene,
// so reordering them would use a member before it exists.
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
  EXPECT_EQ(d.scene.document_of(a), nullptr);
  call<entry::list_insert_under>(a, b);
  EXPECT_EQ(call<entry::list_get_up>(a), b);
  EXPECT_EQ(d.scene.children(b), (std::vector<HostObject*>{a, c}));  // first child
  EXPECT_EQ(d.scene.top_level(d.doc), std::vector<HostObject*>{b});
  EXPECT_EQ(d.scene.document_of(a), d.doc);
  EXPECT_TRUE(d.h.findings().empty()) << d.h.findings().report();
}

TEST(Hierarchy, InsertionsOutsideTheRulesAreNamed) {
  Doc d;
  HostObject* a = d.scene.new_object(d.doc, "A");
  HostObject* b = d.scene.new_object(d.doc, "B", a);
  call<entry::list_remove>(a);
  // B stayed A's child when A was removed, so this insertion would close a cycle. It is refused,
  // and A remains without a parent.
  call<entry::list_insert_under>(a, b);
  EXPECT_TRUE(d.h.findings().contains("list_insert_under of object \"A\" into its own subtree"));
  EXPECT_EQ(d.scene.parent(a), nullptr);

  HostObject* c = d.scene.new_object(d.doc, "C");
  HostObject* e = d.scene.new_object(d.doc, "E");
  // C was never removed first. Unlike the cycle above, this is reported but still carried out.
  call<entry::list_insert_under>(c, e);
  EXPECT_TRUE(d.h.findings().contains("list_insert_under of object \"C\" still in the hierarchy"));
  EXPECT_EQ(d.scene.parent(c), e);
}

TEST(Hierarchy, WorldMatricesFollowTheParentAndReadBackExactlyWhenSet) {
  Doc d;
  HostObject* parent = d.scene.new_object(d.doc, "P");
  HostObject* child = d.scene.new_object(d.doc, "C", parent);
  d.scene.set_local_matrix(parent, translation(1, 2, 3));
  d.scene.set_local_matrix(child, translation(1, 0, 0));
  // Translations add along the chain: 1 + 1 gives x = 2, while z = 3 comes from the parent alone.
  EXPECT_EQ(world(child).off.x, 2.0f);
  EXPECT_EQ(world(child).off.z, 3.0f);

  // Keeping the world matrix across a move, as the tag does.
  HostObject* target = d.scene.new_object(d.doc, "T");
  d.scene.set_local_matrix(target, translation(0.1f, 0.2f, 0.3f));
  Matrix saved = world(child);
  call<entry::list_remove>(child);
  call<entry::list_insert_under>(child, target);
  call<entry::object_set_world_matrix>(child, &saved, 1);
  Matrix after = world(child);
  // Compared as bytes, since recomputing the world matrix from a rounded local one could differ in
  // the last place. The local x becomes 2 - 0.1 = 1.9.
  EXPECT_EQ(std::memcmp(&after, &saved, sizeof saved), 0);
  EXPECT_FLOAT_EQ(d.scene.local_matrix(child).off.x, 1.9f);

  // Once the parent moves, the world matrix follows it again: 10 + 1.9 = 11.9.
  d.scene.set_local_matrix(target, translation(10, 0, 0));
  EXPECT_FLOAT_EQ(world(child).off.x, 11.9f);
}

TEST(Hierarchy, DeadNodesAreReportedNotReached) {
  Doc d;
  HostObject* a = d.scene.new_object(d.doc, "A");
  HostObject* b = d.scene.new_object(d.doc, "B", a);
  HostNode* tag = d.scene.new_plain_tag(b, "T");
  // Deleting A also kills its child B and the tag on B. Calls on them return null and leave a
  // finding.
  d.scene.delete_node(a);
  EXPECT_FALSE(d.scene.alive(b));
  EXPECT_EQ(call<entry::list_get_up>(b), nullptr);
  EXPECT_EQ(call<entry::node_get_data>(tag), nullptr);
  call<entry::list_remove>(a);
  EXPECT_TRUE(d.h.findings().contains("dead object \"B\" reached (list_get_up)"));
  EXPECT_TRUE(d.h.findings().contains("dead tag \"T\" reached (node_get_data)"));
  EXPECT_TRUE(d.h.findings().contains("dead object \"A\" reached (list_remove)"));
  // The address of a local stands for a node the scene never created.
  int local = 0;
  call<entry::list_get_up>(reinterpret_cast<HostNode*>(&local));
  EXPECT_TRUE(d.h.findings().contains("list_get_up with an unknown node"));
}

// A tag type of the test's own, registered as a module registers one.
struct Calls {
  std::vector<std::pair<HostNode*, HostObject*>> evaluated;
  std::vector<TagInstance*> destroyed;
  HostObject* move_under = nullptr;  // the first evaluation moves its object here
};
// The callbacks receive no pointer to the test's record, so they reach it through this one.
Calls* calls = nullptr;
int instances[4];
int next_instance = 0;

// Instances serve purely as distinct addresses. Four slots are reused in turn, so a fifth live
// instance would share an address with the first.
TagInstance* TOLVANE_CDECL test_alloc() {
  return reinterpret_cast<TagInstance*>(&instances[next_instance++ % 4]);
}
void TOLVANE_CDECL test_destroy(TagInstance* i) { calls->destroyed.push_back(i); }
std::int32_t TOLVANE_MEMBER_CALL test_evaluate(TagInstance*, HostNode* tag, HostDocument*,
                                               HostObject* object, Word, Word, Word) {
  calls->evaluated.emplace_back(tag, object);
  if (HostObject* target = calls->move_under) {
    // Cleared before the move so that it happens once; otherwise B's own evaluation would try to
    // insert B under itself.
    calls->move_under = nullptr;
    call<entry::list_remove>(object);
    call<entry::list_insert_under>(object, target);
  }
  return 0;
}

void register_test_tag(std::int32_t id) {
  StringStorage name;
  make_string(name, "Test tag");
  TagRegistrationRecord record{};
  record.alloc = &test_alloc;
  record.destroy = &test_destroy;
  record.operation_15 = &test_evaluate;
  call<entry::host_register_plugin>(INTERFACE_VERSION, PLUGIN_KIND_TAG, id, &name,
                                    static_cast<void*>(&record), TAG_REGISTRATION_RECORD_SIZE);
  call<entry::string_free>(&name);
}

TEST(Tags, AnEvaluationPassTakesItsPairsAtTheStart) {
  Doc d;
  Calls c;
  calls = &c;
  register_test_tag(1016883);
  HostObject* a = d.scene.new_object(d.doc, "A");
  HostObject* b = d.scene.new_object(d.doc, "B");
  HostNode* ta = d.scene.new_tag(a, 1016883);
  HostNode* tb = d.scene.new_tag(b, 1016883);
  ASSERT_NE(ta, nullptr);
  EXPECT_EQ(d.scene.name(ta), "Test tag");
  EXPECT_EQ(d.scene.new_tag(a, 42), nullptr);  // no such plug-in

  c.move_under = b;  // A's tag moves A under B, after which B comes first
  EXPECT_TRUE(d.scene.evaluate(d.doc).completed());
  // A hierarchy walk after the move would meet B first, yet the recorded order is still A, B.
  EXPECT_EQ(c.evaluated, (std::vector<std::pair<HostNode*, HostObject*>>{{ta, a}, {tb, b}}));
  EXPECT_EQ(d.scene.parent(a), b);

  // Read before the deletion, because afterwards it is needed to check what the destroy callback
  // received.
  TagInstance* instance = d.scene.instance(ta);
  d.scene.delete_node(ta);
  EXPECT_EQ(c.destroyed, std::vector<TagInstance*>{instance});
  d.scene.release_instances();
  // One came from deleting ta, the other from releasing tb's instance.
  EXPECT_EQ(c.destroyed.size(), 2u);
  EXPECT_EQ(d.scene.instance(tb), nullptr);
  EXPECT_TRUE(d.h.findings().empty()) << d.h.findings().report();
  // The record is a local of this test, so the pointer must not outlive it. Instances are released
  // earlier because test_destroy writes through it.
  calls = nullptr;
}

}  // namespace
