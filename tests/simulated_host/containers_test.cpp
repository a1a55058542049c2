/*
 * Checks the host's parameter containers from two ends: the scene side sets or reads values
 * directly, while the service entries do the same through the pointer a module would hold. A tag's
 * container belongs to the host and is only borrowed through the node. A container that a test
 * declares itself has to go through init, use and free in that order. Tests that provoke no fault
 * finish by requiring empty findings, so a call that returns the right value but gets reported
 * still fails.
 */
#include <gtest/gtest.h>

#include "calls.h"
#include "host/scene.h"

namespace {

using host::Host;

// A tag's parameter container as the module reaches it.
struct TagContainer {
  // The host comes first because the members below are initialised from it in declaration order,
  // and the last one calls through the active host. Moving it down would use the scene before it
  // exists.
  Host h;
  HostDocument* doc = h.scene().new_document();
  HostObject* object = h.scene().new_object(doc, "A");
  HostNode* tag = h.scene().new_plain_tag(object, "T");
  host::Container& params = h.scene().parameters(tag);
  ContainerStorage* c = call<entry::node_get_data>(tag);
};

// Values go in through the scene's typed setters and come out through the module's getters. Exact
// float comparison is meant here: 30.9f must come back with the same bits, not through a
// conversion that rounds.
TEST(Containers, TypedEntriesReadBackExactly) {
  TagContainer t;
  ASSERT_NE(t.c, nullptr);
  t.params.set_int(1001, 1);
  t.params.set_long(1010, -7);
  t.params.set_real(1004, 30.9f);
  t.params.set_time(1011, FrameTime{0.7f, 3.0f});
  t.params.set_vector(1002, Vector{1.0f, 2.0f, 3.0f});

  for (std::int32_t id : {1001, 1002, 1004, 1010, 1011}) {
    EXPECT_NE(call<entry::container_find>(t.c, id), -1) << id;
  }
  // The id 1003 lies between stored ids but was not set, so -1 means absent and not merely past
  // the end.
  EXPECT_EQ(call<entry::container_find>(t.c, 1003), -1);
  EXPECT_EQ(call<entry::container_get_int>(t.c, 1001), 1);
  EXPECT_EQ(call<entry::container_get_long>(t.c, 1010), -7);
  EXPECT_EQ(call<entry::container_get_int>(t.c, 1010), -7);  // either integer getter
  EXPECT_EQ(call<entry::container_get_real>(t.c, 1004), 30.9f);

  // The starting 9.0 values differ from the stored 0.7 and 3.0, so a getter that left the output
  // untouched could not pass by accident.
  FrameTime time{9.0f, 9.0f};
  const FrameTime* got_time = call<entry::container_get_time>(&time, t.c, 1011);
  EXPECT_EQ(got_time->numerator, 0.7f);
  EXPECT_EQ(got_time->denominator, 3.0f);
  Vector v{};
  const Vector* got = call<entry::container_get_vector>(&v, t.c, 1002);
  EXPECT_EQ(got->x, 1.0f);
  EXPECT_EQ(got->y, 2.0f);
  EXPECT_EQ(got->z, 3.0f);
  EXPECT_TRUE(t.h.findings().empty()) << t.h.findings().report();
}

// A getter that finds nothing, or a value of another kind, still returns zero. The finding is what
// tells that zero from a stored one, and its text names the entry, the id and, for a mismatch, the
// kind held.
TEST(Containers, GettersOfAbsentOrOtherKindsAreNamed) {
  TagContainer t;
  t.params.set_int(1001, 5);
  EXPECT_EQ(call<entry::container_get_int>(t.c, 1000), 0);
  EXPECT_EQ(call<entry::container_get_real>(t.c, 1001), 0.0f);
  EXPECT_TRUE(
      t.h.findings().contains(std::string(entry::container_get_int::name) + " of absent id 1000"));
  EXPECT_TRUE(t.h.findings().contains(std::string(entry::container_get_real::name) +
                                      " of id 1001, which holds an integer"));
}

// The first set adds id 1002 and the second replaces it: y reads 5 rather than 2, and the size
// stays 1. After the free the host no longer knows the storage's address, so the lookup gives null
// and the end check has nothing left to report.
TEST(Containers, SetVectorStoresWhetherOrNotPresent) {
  Host h;
  ContainerStorage c;
  call<entry::container_init>(&c, -1);
  Vector first{1, 2, 3}, second{4, 5, 6};
  call<entry::container_set_vector>(&c, 1002, &first);
  call<entry::container_set_vector>(&c, 1002, &second);
  Vector v{};
  EXPECT_EQ(call<entry::container_get_vector>(&v, &c, 1002)->y, 5.0f);
  ASSERT_NE(h.container(&c), nullptr);
  EXPECT_EQ(h.container(&c)->size(), 1u);
  call<entry::container_free>(&c);
  EXPECT_EQ(h.container(&c), nullptr);
  h.check_end();
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();
}

// The pointer from the node is the live container, not a copy, so a vector set through it shows in
// params. Freeing it is recorded as a fault and otherwise ignored: the vector is still there
// afterwards.
TEST(Containers, TheNodesContainerIsTheHostsAndWritesReachTheNode) {
  TagContainer t;
  Vector v{1, 2, 3};
  call<entry::container_set_vector>(t.c, 1003, &v);
  EXPECT_EQ(t.params.get_vector(1003)->z, 3.0f);
  call<entry::container_free>(t.c);
  EXPECT_TRUE(t.h.findings().contains("host-owned container destroyed by the module"));
  EXPECT_TRUE(t.params.get_vector(1003).has_value());
}

// A link resolves only against the document passed in. Unset links, targets in another document
// and deleted targets all give null without a finding, so a module has to test the result for
// null.
TEST(Containers, LinksResolveToLiveNodesOfTheGivenDocument) {
  TagContainer t;
  HostObject* target = t.h.scene().new_object(t.doc, "B");
  HostDocument* other = t.h.scene().new_document();
  HostObject* elsewhere = t.h.scene().new_object(other, "C");

  EXPECT_EQ(call<entry::container_get_link>(t.c, 1000, t.doc, 0), nullptr);  // no link
  t.params.set_link(1000, target);
  EXPECT_EQ(call<entry::container_get_link>(t.c, 1000, t.doc, 0), target);
  EXPECT_EQ(call<entry::container_get_link>(t.c, 1000, other, 0), nullptr);
  t.params.set_link(1000, elsewhere);
  EXPECT_EQ(call<entry::container_get_link>(t.c, 1000, t.doc, 0), nullptr);
  // Kind 0 asks for any node: a link to a tag gives the tag.
  t.params.set_link(1000, t.tag);
  EXPECT_EQ(call<entry::container_get_link>(t.c, 1000, t.doc, 0), static_cast<void*>(t.tag));
  t.params.set_link(1000, target);
  // The link itself is left in the container; only its target goes. Resolving must notice that the
  // node is dead instead of handing back the stored pointer.
  t.h.scene().delete_node(target);
  EXPECT_EQ(call<entry::container_get_link>(t.c, 1000, t.doc, 0), nullptr);
  EXPECT_TRUE(t.h.findings().empty()) << t.h.findings().report();
}

TEST(Containers, DocumentDataFillsTheModulesContainer) {
  Host h;
  HostDocument* doc = h.scene().new_document();
  h.scene().set_time(doc, FrameTime{0.7f, 1.0f});
  h.scene().set_frame_rate(doc, 10);
  ContainerStorage c;
  call<entry::container_init>(&c, -1);
  call<entry::document_get_data>(doc, 0, &c);
  FrameTime time;
  EXPECT_EQ(call<entry::container_get_time>(&time, &c, entry::DOCUMENT_DATA_TIME)->numerator, 0.7f);
  EXPECT_EQ(call<entry::container_get_long>(&c, entry::DOCUMENT_DATA_FRAME_RATE), 10);
  call<entry::container_free>(&c);

  // With the time erased, a refilled container lacks the id altogether and find gives -1, rather
  // than holding a zero time.
  h.scene().document_data(doc).erase(entry::DOCUMENT_DATA_TIME);
  // The storage was freed above, so it needs a new init before it can be filled again.
  call<entry::container_init>(&c, -1);
  call<entry::document_get_data>(doc, 0, &c);
  EXPECT_EQ(call<entry::container_find>(&c, entry::DOCUMENT_DATA_TIME), -1);
  call<entry::container_free>(&c);
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();
}

// The module's container holds the document's data as it was when filled:
// later changes on either side reach neither the other nor a second copy.
TEST(Containers, DocumentDataIsTheModulesOwnCopy) {
  Host h;
  HostDocument* doc = h.scene().new_document();
  h.scene().set_frame_rate(doc, 10);
  ContainerStorage first, second;
  for (ContainerStorage* c : {&first, &second}) {
    call<entry::container_init>(c, -1);
    call<entry::document_get_data>(doc, 0, c);
  }
  // Both copies were taken at rate 10. The document now moves to 25 and only the first copy gains
  // id 7, so any sharing among the three would show in one of the checks below.
  h.scene().set_frame_rate(doc, 25);
  const Vector v{1.0f, 2.0f, 3.0f};
  EXPECT_EQ(call<entry::container_set_vector>(&first, 7, &v), 1);

  EXPECT_EQ(call<entry::container_get_long>(&first, entry::DOCUMENT_DATA_FRAME_RATE), 10);
  EXPECT_EQ(call<entry::container_get_long>(&second, entry::DOCUMENT_DATA_FRAME_RATE), 10);
  EXPECT_EQ(call<entry::container_find>(&second, 7), -1);
  EXPECT_FALSE(h.scene().document_data(doc).find(7));
  EXPECT_EQ(h.scene().document_data(doc).get_int(entry::DOCUMENT_DATA_FRAME_RATE), 25);
  call<entry::container_free>(&first);
  call<entry::container_free>(&second);
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();
}

// Positions count the ids below, in a few entries and in many, whatever
// the order they were set in.
TEST(Containers, FindGivesThePositionAmongTheIds) {
  for (const int count : {3, 40}) {
    TagContainer t;
    // Ids go in from highest to lowest, for count 3 as 104, 102, 100, so a position that followed
    // insertion order would come out reversed.
    for (int i = count; i-- > 0;) t.params.set_int(100 + 2 * i, i);
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(call<entry::container_find>(t.c, 100 + 2 * i), i) << count;
      // Odd ids fall in the gaps, and the last one lies past the highest id; neither may be taken
      // for a neighbour.
      EXPECT_EQ(call<entry::container_find>(t.c, 101 + 2 * i), -1) << count;
    }
    EXPECT_EQ(call<entry::container_find>(t.c, 99), -1);
    // Removing the lowest id moves the rest down by one: 102 goes from position 1 to 0. A position
    // is therefore valid only until the container changes.
    t.params.erase(100);
    EXPECT_EQ(call<entry::container_find>(t.c, 102), 0);
    EXPECT_TRUE(t.h.findings().empty()) << t.h.findings().report();
  }
}

}  // namespace
