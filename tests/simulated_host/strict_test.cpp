// The host's strictness: every answer the boundary allows, and a finding for
// every fixed argument that a call gets wrong.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include "calls.h"
#include "host/host.h"
#include "host/scene.h"

namespace {

using host::Host;
using host::named;

// The cases ignore the Host& they are given, because call<> is handed no host. The Things built
// just before a case runs supplies the findings that are read afterwards.
struct FixedCase {
  std::string name;
  std::function<void(Host&)> call;
  std::string finding;  // empty: the call is right and draws none
};

// A module-made container, string, bitmap and a document to call with.
struct Things {
  // Declared first because the initialisers below use it in turn: the document, an object in it, a
  // tag on the object, then the tag's container. Reordering the members would read some of them
  // before they are set. The host is also destroyed last.
  Host h;
  HostDocument* doc = h.scene().new_document();
  HostObject* object = h.scene().new_object(doc, "A");
  HostNode* tag = h.scene().new_plain_tag(object, "T");
  // Points at the tag's own container, so the tests read and write through it but never free it.
  ContainerStorage* params = call<entry::node_get_data>(tag);
};

TEST(FixedArguments, AWrongValueIsNamedWithTheCallTheArgumentAndTheValue) {
  // The offset comes first, then the three axes, so this is the identity.
  const Matrix m{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // Init and free are right in every case, which leaves string_set_text as the one possible source
  // of a finding. Count 3 is the true length of "abc" and is still reported, as the boundary
  // expects -1.
  auto with_string = [](std::int32_t count, std::int32_t fourth) {
    StringStorage s;
    call<entry::string_init>(&s);
    call<entry::string_set_text>(&s, "abc", count, fourth);
    call<entry::string_free>(&s);
  };
  // Runs use between init and free, so a case can borrow a live container. Passing nullptr makes
  // an empty std::function, which has to be tested before the call because calling an empty one
  // throws.
  auto with_container = [](std::int32_t id, std::function<void(ContainerStorage*)> use) {
    ContainerStorage c;
    call<entry::container_init>(&c, id);
    if (use) use(&c);
    call<entry::container_free>(&c);
  };
  // The result of the load is dropped: these cases judge the two fixed arguments, not whether the
  // file could be read.
  auto load = [](std::int32_t third, std::int32_t fourth) {
    HostBitmap* b = call<entry::bitmap_alloc>();
    FilenameStorage f;
    make_filename(f, "/nowhere/none.tif");
    call<entry::bitmap_load>(b, &f, third, fourth);
    call<entry::filename_free>(&f);
    call<entry::bitmap_free>(b);
  };
  const FixedCase cases[] = {
      {named<entry::string_set_text>(" right"), [&](Host&) { with_string(-1, 0); }, ""},
      {named<entry::string_set_text>(" count 3"), [&](Host&) { with_string(3, 0); },
       named<entry::string_set_text>(" with count 3, not -1")},
      {named<entry::string_set_text>(" count 0"), [&](Host&) { with_string(0, 0); },
       named<entry::string_set_text>(" with count 0, not -1")},
      {named<entry::string_set_text>(" fourth 1"), [&](Host&) { with_string(-1, 1); },
       named<entry::string_set_text>(" with fourth argument 1, not 0")},
      {named<entry::container_init>(" right"), [&](Host&) { with_container(-1, nullptr); }, ""},
      {named<entry::container_init>(" id 0"), [&](Host&) { with_container(0, nullptr); },
       named<entry::container_init>(" with id 0, not -1")},
      {named<entry::bitmap_load>(" right"), [&](Host&) { load(-1, 0); }, ""},
      {named<entry::bitmap_load>(" third 0"), [&](Host&) { load(0, 0); },
       named<entry::bitmap_load>(" with third argument 0, not -1")},
      {named<entry::bitmap_load>(" fourth -1"), [&](Host&) { load(-1, -1); },
       named<entry::bitmap_load>(" with fourth argument -1, not 0")},
  };
  for (const FixedCase& c : cases) {
    // Findings pile up in a host, so the exact count below needs a new one for each case.
    Things t;
    c.call(t.h);
    if (!c.finding.empty()) {
      EXPECT_TRUE(t.h.findings().contains(c.finding)) << c.name << ": " << t.h.findings().report();
      // One wrong argument draws one finding, and the cleanup calls that follow it add none.
      EXPECT_EQ(t.h.findings().all().size(), 1u) << c.name << ": " << t.h.findings().report();
    } else {
      EXPECT_TRUE(t.h.findings().empty()) << c.name << ": " << t.h.findings().report();
    }
  }

  // The scene's calls, each with its fixed argument right and then wrong.
  struct SceneCase {
    std::string name;
    // Takes the fixed argument as a parameter, so the same call runs with the right value and then
    // with the wrong one.
    std::function<void(Things&, std::int32_t)> call;
    std::int32_t right, wrong;
    std::string finding;
  };
  const SceneCase scene_cases[] = {
      {entry::object_set_world_matrix::name,
       [&](Things& t, std::int32_t flag) {
         call<entry::object_set_world_matrix>(t.object, &m, flag);
       },
       1, 0, named<entry::object_set_world_matrix>(" with flag 0, not 1")},
      {entry::container_get_link::name,
       [](Things& t, std::int32_t kind) {
         // No link was stored under id 1000. With the right kind, asking for one that is absent
         // must still draw no finding.
         call<entry::container_get_link>(t.params, 1000, t.doc, kind);
       },
       0, 1, named<entry::container_get_link>(" with kind 1, not 0")},
      {entry::document_get_data::name,
       [&](Things& t, std::int32_t second) {
         // The borrowed container is set up with id -1, so its own init cannot add a finding to
         // the one under test.
         with_container(
             -1, [&](ContainerStorage* c) { call<entry::document_get_data>(t.doc, second, c); });
       },
       0, 1, named<entry::document_get_data>(" with second argument 1, not 0")},
  };
  for (const SceneCase& c : scene_cases) {
    Things t;
    // The right call has to come first: both calls share one host, and a finding from the wrong
    // one would stay and spoil the check for none.
    c.call(t, c.right);
    EXPECT_TRUE(t.h.findings().empty()) << c.name << ": " << t.h.findings().report();
    c.call(t, c.wrong);
    EXPECT_TRUE(t.h.findings().contains(c.finding)) << c.name << ": " << t.h.findings().report();
  }
}

TEST(Reads, ValuesComeAtHostAddressesAndTheResultStorageHoldsNoneOfThem) {
  Things t;
  host::Container& p = t.h.scene().parameters(t.tag);
  p.set_time(1, FrameTime{3.0f, 30.0f});
  p.set_vector(2, Vector{1.0f, 2.0f, 3.0f});
  // The offset is 7, 8, 9. The object has no parent, so its world matrix is expected to carry the
  // same offset and off.z reads 9.
  const Matrix placed{{7, 8, 9}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  t.h.scene().set_local_matrix(t.object, placed);

  // The storage starts as zeros, so finding it neither zero nor the value afterwards shows that
  // the host wrote something else there. A caller must therefore use the returned pointer and not
  // its own storage.
  FrameTime time_storage{};
  const FrameTime* time = call<entry::container_get_time>(&time_storage, t.params, 1);
  Vector vector_storage{};
  const Vector* vector = call<entry::container_get_vector>(&vector_storage, t.params, 2);
  Matrix matrix_storage{};
  const Matrix* matrix = call<entry::object_get_world_matrix>(&matrix_storage, t.object);

  ASSERT_NE(time, nullptr);
  ASSERT_NE(vector, nullptr);
  ASSERT_NE(matrix, nullptr);
  EXPECT_NE(time, &time_storage);
  EXPECT_NE(vector, &vector_storage);
  EXPECT_NE(matrix, &matrix_storage);
  EXPECT_EQ(time->numerator, 3.0f);
  EXPECT_EQ(time->denominator, 30.0f);
  EXPECT_EQ(vector->y, 2.0f);
  EXPECT_EQ(matrix->off.z, 9.0f);
  // What a module finds in its own storage is neither the value nor zero.
  EXPECT_NE(time_storage.numerator, 3.0f);
  EXPECT_NE(time_storage.numerator, 0.0f);
  EXPECT_NE(vector_storage.y, 2.0f);
  EXPECT_NE(vector_storage.y, 0.0f);
  EXPECT_NE(matrix_storage.off.z, 9.0f);
  EXPECT_NE(matrix_storage.off.z, 0.0f);
  // Two reads in a row keep the first value where it was.
  const Vector* again = call<entry::container_get_vector>(&vector_storage, t.params, 2);
  // The second read uses the same storage and id yet comes at another address, so the pointer from
  // the first read still shows 2.
  EXPECT_NE(again, vector);
  EXPECT_EQ(vector->y, 2.0f);
  EXPECT_TRUE(t.h.findings().empty()) << t.h.findings().report();
}

TEST(Answers, OddPositionsAnswerPresentIdsWithAnythingButMinusOne) {
  Things t;
  host::Container& p = t.h.scene().parameters(t.tag);
  // The ids take positions 0, 1 and 2, so 1001 is found at 1. The stored values are all 0, which
  // shows that the answer depends on the id being present and not on its value.
  for (std::int32_t id : {1000, 1001, 1002}) p.set_int(id, 0);
  EXPECT_EQ(call<entry::container_find>(t.params, 1001), 1);  // the usual: its position

  // From here a present id may answer with a negative number such as -2 or INT_MIN. A caller can
  // tell presence only by comparing with -1; a test for >= 0 would miss ids that are there.
  t.h.set_odd_answers({.find_positions = true});
  std::set<std::int32_t> answers;
  for (int i = 0; i < 10; ++i) {
    // i % 3 cycles through the three present ids, while the absent 999 has to answer -1 on every
    // round.
    answers.insert(call<entry::container_find>(t.params, 1000 + i % 3));
    EXPECT_EQ(call<entry::container_find>(t.params, 999), -1);
  }
  EXPECT_FALSE(answers.count(-1));
  EXPECT_TRUE(answers.count(-2));
  EXPECT_TRUE(answers.count(INT_MIN));
  // Three ids giving at least four different answers means that some id did not answer the same
  // way twice.
  EXPECT_GE(answers.size(), 4u);
}

TEST(Answers, ARefusedBitmapLoadGivesTheFailureAnswerAskedFor) {
  for (std::int32_t failure : {0, 2, -1}) {
    Host h;
    // Sets what a failed load returns; the refusal on the next line is what makes the load fail.
    // The answers tried include 2 and -1, so a nonzero result does not by itself mean success.
    h.set_odd_answers({.bitmap_load_failure = failure});
    h.refuse(host::Refusal::bitmap_load);
    HostBitmap* b = call<entry::bitmap_alloc>();
    FilenameStorage f;
    // The joined path is a temporary that lives until the end of this statement, so its c_str()
    // must not be kept any longer.
    make_filename(f, (std::string(TOLVANE_SOURCE_DIR) + "/plugin/res/tolvane.tif").c_str());
    EXPECT_EQ(call<entry::bitmap_load>(b, &f, -1, 0), failure);
    call<entry::filename_free>(&f);
    call<entry::bitmap_free>(b);
    EXPECT_TRUE(h.findings().empty()) << h.findings().report();
  }
}

TEST(Refusals, OneCallOfAServiceIsRefusedByItsCount) {
  Host h;
  // Calls are counted from 1 for each service separately. The second allocation gets null and the
  // third works again. The refused call is counted too, so calls() gives 3, while filename_alloc
  // stays at 0.
  h.refuse_call(host::Refusal::host_alloc, 2);
  void* first = call<entry::host_alloc>(4u, 1, "t");
  void* second = call<entry::host_alloc>(4u, 2, "t");
  void* third = call<entry::host_alloc>(4u, 3, "t");
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(h.calls(host::Refusal::host_alloc), 3);
  EXPECT_EQ(h.calls(host::Refusal::filename_alloc), 0);
  // A value outside the services is refused, not read past the table.
  EXPECT_THROW(h.refuse_call(host::Refusal::count, 1), std::out_of_range);
  EXPECT_THROW(h.calls(host::Refusal(host::refusal_count + 7)), std::out_of_range);
  call<entry::host_free>(first);
  call<entry::host_free>(third);

  // The services that fault injection refuses answer as a failure.
  FilenameStorage f;
  make_filename(f, "/work/tolvane.cdl");
  h.refuse_call(host::Refusal::filename_directory, 1);
  // A refused directory call hands out no heap file name, so f is the only one to give back.
  EXPECT_EQ(call<entry::filename_directory>(&f), nullptr);
  call<entry::filename_free>(&f);
  h.refuse(host::Refusal::find_plugin);
  EXPECT_EQ(call<entry::host_find_plugin>(DESCRIPTION_LIBRARY_ID, PLUGIN_KIND_LIBRARY), nullptr);
  // The lookup is allowed again before the query is refused, so each of the two nulls comes from a
  // single refusal.
  h.allow(host::Refusal::find_plugin);
  h.refuse(host::Refusal::plugin_query);
  EXPECT_EQ(description_entry(description_library_entry::register_description::offset), nullptr);
  // A refusal is the host's doing and not a mistake of the caller, so none of those above may
  // leave a finding.
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();
}

TEST(Refusals, ARefusedLinkIsNull) {
  Things t;
  t.h.scene().parameters(t.tag).set_link(1000, t.object);
  // The refusal passes over the stored link without removing it, so the third read returns the
  // object again.
  t.h.refuse_call(host::Refusal::container_get_link, 2);
  EXPECT_EQ(call<entry::container_get_link>(t.params, 1000, t.doc, 0), t.object);
  EXPECT_EQ(call<entry::container_get_link>(t.params, 1000, t.doc, 0), nullptr);
  EXPECT_EQ(call<entry::container_get_link>(t.params, 1000, t.doc, 0), t.object);
}

TEST(Filenames, EachHeapFileNameIsGivenBackItsOwnWay) {
  struct Case {
    const char* name;
    bool directory;  // a filename_directory result, else a block from filename_alloc
    bool free_first;
    std::string finding;  // empty: none
  };
  // The two kinds mirror each other: what is right for a block is wrong for a directory result,
  // and the other way round.
  const Case cases[] = {
      {"block: free, then delete", false, true, ""},
      {"block: delete alone", false, false,
       named<entry::filename_delete>(" of a file name not destroyed first with ") +
           entry::filename_free::name},
      {"directory: delete alone", true, false, ""},
      {"directory: free, then delete", true, true,
       named<entry::filename_free>(" of a ") + entry::filename_directory::name + " result, which " +
           entry::filename_delete::name + " alone gives back"},
  };
  for (const Case& c : cases) {
    Host h;
    FilenameStorage f;
    make_filename(f, "/work/tolvane.cdl");
    FilenameStorage* heap = nullptr;
    if (c.directory) {
      // Comes back ready for use, so it gets no init, and the delete alone ends it.
      heap = call<entry::filename_directory>(&f);
    } else {
      heap = call<entry::filename_alloc>(28u, 59, "c4d_resource");
      // The block is raw memory until init makes a file name in it, so the copy has to come after.
      call<entry::filename_init>(heap);
      call<entry::filename_copy>(&f, heap);
    }
    ASSERT_NE(heap, nullptr) << c.name;
    if (c.free_first) call<entry::filename_free>(heap);
    call<entry::filename_delete>(heap);
    call<entry::filename_free>(&f);
    // Runs before the findings are read, so the counts below include whatever it adds.
    h.check_end();
    if (!c.finding.empty()) {
      EXPECT_TRUE(h.findings().contains(c.finding)) << c.name << ": " << h.findings().report();
      EXPECT_EQ(h.findings().all().size(), 1u) << c.name << ": " << h.findings().report();
    } else {
      EXPECT_TRUE(h.findings().empty()) << c.name << ": " << h.findings().report();
    }
  }
}

}  // namespace
