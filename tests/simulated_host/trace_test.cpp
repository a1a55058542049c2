/*
 * Checks what the host's trace records about calls across the service boundary and how a record
 * prints. Between start and stop, calls made through call<>, library entries and raw slots become
 * TraceCall records with table, slot, arguments and result, and an evaluated pass adds a frame
 * marker. start_only narrows the records to chosen entries. The last two tests compare CallWords,
 * a block the host fills with the latest call once watch_calls is given its address, with the text
 * of the newest trace record.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <variant>

#include "calls.h"
#include "host/scene.h"

namespace {

using host::Host;

// Makes four service calls: string_init, string_set_text, host_print and string_free. The tests
// below rely on that order, which puts host_print at index 2 of a trace started just before.
void print(const char* text) {
  StringStorage s;
  make_string(s, text);
  call<entry::host_print>(&s);
  call<entry::string_free>(&s);
}

TEST(Trace, RecordsNothingWhileOff) {
  Host h;
  print("quiet");
  EXPECT_TRUE(h.trace().calls().empty());
  // The text still reaches the console, so the trace is a record beside the service and not a part
  // of it.
  EXPECT_EQ(h.console(), std::vector<std::string>{"quiet"});
}

// Arguments are recorded as they stand when the call is made. That is why string_set_text prints
// its string as "" although the call then sets it to "hello".
TEST(Trace, RecordsEachCallWithTableSlotNameArgumentsAndResult) {
  Host h;
  h.trace().start();
  print("hello");
  void* block = call<entry::host_alloc>(12u, 27, "source/Tolvane");
  // Stops before the second print, so the trace holds five calls: four from the first print and
  // the allocation.
  h.trace().stop();
  print("not recorded");

  EXPECT_EQ(h.trace().names(),
            (std::vector<std::string>{entry::string_init::name, entry::string_set_text::name,
                                      entry::host_print::name, entry::string_free::name,
                                      entry::host_alloc::name}));
  const host::TraceCall& printed = h.trace().calls()[2];
  EXPECT_TRUE(printed.is<entry::host_print>());
  EXPECT_FALSE(printed.is<entry::string_free>());
  EXPECT_EQ(printed.table, std::uint32_t(SubTable::general));
  EXPECT_EQ(printed.table_name(), "general services");
  EXPECT_EQ(printed.slot, 2);
  ASSERT_EQ(printed.args.size(), 1u);
  EXPECT_EQ(printed.string(0), "hello");
  EXPECT_TRUE(printed.returned);
  // host_print returns no value, which the record keeps as monostate while returned is still true.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(printed.result));

  const host::TraceCall alloc = h.trace().of<entry::host_alloc>().at(0);
  EXPECT_EQ(alloc.integer(0), 12);
  EXPECT_EQ(alloc.integer(1), 27);
  EXPECT_EQ(alloc.string(2), "source/Tolvane");
  ASSERT_TRUE(alloc.returned);
  EXPECT_EQ(std::get<host::TraceAddress>(alloc.result).value, block);
  call<entry::host_free>(block);

  // Printed only on request, as the call was written.
  EXPECT_EQ(h.trace().calls()[1].text(),
            host::named<entry::string_set_text>("(\"\", \"hello\", -1, 0)"));
  EXPECT_EQ(alloc.text(), host::named<entry::host_alloc>("(12, 27, \"source/Tolvane\")"));
}

TEST(Trace, NamesNodesAndRecordsTrapsAndLibraryCalls) {
  Host h;
  HostDocument* doc = h.scene().new_document();
  HostObject* a = h.scene().new_object(doc, "Cube");
  HostObject* b = h.scene().new_object(doc, "Ball", a);
  h.trace().start();
  // The Cube has nothing above it, so the recorded result is a null node. The Ball was created
  // under it, so its record gives a.
  call<entry::list_get_up>(a);
  call<entry::list_get_up>(b);
  auto level = reinterpret_cast<description_library_entry::descid_level::type>(
      description_entry(description_library_entry::descid_level::offset));
  level(h.make_descid({1005}), 0);
  auto unused = reinterpret_cast<void(TOLVANE_CDECL*)()>(h.services()->object[1]);
  // The slot traps, so the guard is needed for the test to go on. The trap is the last thing
  // recorded, which is why back() finds it below.
  h.guard([&] { unused(); });

  const std::vector<host::TraceCall> up = h.trace().of<entry::list_get_up>();
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[0].node(0), a);
  const host::TraceNode* cube = up[0].arg<host::TraceNode>(0);
  ASSERT_NE(cube, nullptr);
  EXPECT_TRUE(cube->known && cube->alive && cube->object);
  EXPECT_EQ(cube->name, "Cube");
  EXPECT_EQ(up[0].text(), host::named<entry::list_get_up>("(object \"Cube\")"));
  EXPECT_EQ(std::get<host::TraceNode>(up[0].result).handle, nullptr);  // at the top
  EXPECT_EQ(std::get<host::TraceNode>(up[1].result).handle, a);

  ASSERT_EQ(h.trace().count<description_library_entry::descid_level>(), 1);
  const host::TraceCall lib = h.trace().of<description_library_entry::descid_level>()[0];
  EXPECT_EQ(lib.table, host::trace_library_table);
  EXPECT_EQ(lib.table_name(), "description library");
  EXPECT_EQ(lib.slot, 0x70);

  ASSERT_EQ(h.trace().traps(), 1);
  const host::TraceCall& trap = h.trace().calls().back();
  EXPECT_EQ(trap.kind, host::TraceCall::Kind::trap);
  EXPECT_EQ(trap.table_name(), "object services");
  EXPECT_EQ(trap.slot, 1);
  EXPECT_FALSE(trap.returned);
}

// A pass at a whole frame is marked with that frame in all its digits,
// even where the document's time cannot carry it.
TEST(Trace, AFrameMarkerNamesTheWholeFrame) {
  Host h;
  HostDocument* doc = h.scene().new_document();
  h.scene().set_frame_rate(doc, 24);
  // A float carries 24 significant bits, and near this value its steps are 128 apart. As a float,
  // 2147483641 would become 2147483648, so the marker cannot have been rebuilt from such a time.
  h.scene().set_frame(doc, 2147483641);
  h.trace().start();
  ASSERT_TRUE(h.scene().evaluate(doc).completed());
  const std::vector<host::TraceCall>& calls = h.trace().calls();
  // The document has no nodes, so the marker is the sole record of the pass.
  ASSERT_EQ(calls.size(), 1u) << h.trace().report();
  EXPECT_EQ(calls[0].frame, 2147483641.0);
  EXPECT_EQ(calls[0].text(), "frame 2147483641");
}

TEST(Trace, KeepsOnlyTheEntriesAskedForAndMarksEachPass) {
  Host h;
  HostDocument* doc = h.scene().new_document();
  HostObject* a = h.scene().new_object(doc, "Cube");
  h.scene().set_frame_rate(doc, 25);
  // 2/1 seconds at 25 frames per second is frame 50, the number the marker must show.
  h.scene().set_time(doc, FrameTime{2.0f, 1.0f});
  // The filter drops the calls made by print but keeps frame markers. names() lists service calls
  // alone, so it leaves the marker out.
  h.trace().start_only<entry::list_get_up>();
  print("left out");
  ASSERT_TRUE(h.scene().evaluate(doc).completed());
  call<entry::list_get_up>(a);

  const std::vector<host::TraceCall>& calls = h.trace().calls();
  ASSERT_EQ(calls.size(), 2u) << h.trace().report();
  EXPECT_EQ(calls[0].kind, host::TraceCall::Kind::frame);
  EXPECT_EQ(calls[0].frame, 50.0);
  EXPECT_EQ(calls[0].text(), "frame 50");
  EXPECT_TRUE(calls[1].is<entry::list_get_up>());
  EXPECT_EQ(h.trace().names(), std::vector<std::string>{entry::list_get_up::name});

  // start() keeps everything again.
  h.trace().clear();
  // Lifts the filter set by start_only; without this host_print would still be dropped.
  h.trace().start();
  print("kept");
  EXPECT_EQ(h.trace().count<entry::host_print>(), 1);
}

// The crash watcher's raw words read back as the trace prints the same
// call, for every kind of argument, trace or not.
TEST(Trace, TheWatchedWordsOfACallReadAsItsTraceText) {
  Host h;
  host::CallWords words{};
  EXPECT_EQ(words.text(), "");
  HostDocument* doc = h.scene().new_document();
  HostDocument* gone = h.scene().new_document();
  HostObject* a = h.scene().new_object(doc, "Cube");
  HostObject* b = h.scene().new_object(doc, "Ball", a);
  HostNode* tag = h.scene().new_plain_tag(a, "Tag");
  // b and gone are deleted before the watch starts, so their handles can later stand for a dead
  // object and a dead document.
  h.scene().delete_node(b);
  h.scene().delete_document(gone);
  h.watch_calls(&words);
  h.trace().start();
  // Both sides hold the newest call, so this has to run right after the call it names, with no
  // other service call between.
  auto same = [&](const char* what) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(h.trace().calls().empty());
    EXPECT_EQ(words.text(), h.trace().calls().back().text());
  };
  StringStorage s;
  call<entry::string_init>(&s);
  same("result storage");
  call<entry::string_set_text>(&s, "hello", -1, 0);
  same("a C string and integers");
  call<entry::string_set_text>(&s, nullptr, -1, 0);
  same("a null C string");
  // Puts a text back after the null one, so the print that follows has a filled string to show.
  call<entry::string_set_text>(&s, "hello", -1, 0);
  call<entry::host_print>(&s);
  same("a live host string");
  call<entry::string_free>(&s);
  // The string was freed on the line above. The call is made to see how a dead string is written,
  // and this test does not look at the findings.
  call<entry::string_length>(&s);
  same("a dead host string");
  void* block = call<entry::host_alloc>(12u, 27, "source/Tolvane");
  same("an unsigned size");
  call<entry::host_free>(block);
  // Fractions, a negative number and a negative zero check that both texts format floats alike.
  Matrix m{{1.5f, -2.0f, 3.25f}, {1, 0, 0}, {0, 1, 0}, {0, 0, -0.0f}};
  call<entry::object_set_world_matrix>(a, &m, 1);
  same("an object and a matrix");
  call<entry::object_set_world_matrix>(a, nullptr, 1);
  same("a null matrix");
  Matrix got;
  call<entry::object_get_world_matrix>(&got, a);
  same("matrix result storage");
  call<entry::list_get_up>(b);
  same("a dead object");
  // The host never gave out this address, so it can be written as an unknown node only.
  call<entry::list_get_up>(reinterpret_cast<HostNode*>(std::uintptr_t{0x1234}));
  same("an unknown node");
  call<entry::node_get_data>(tag);
  same("a tag");
  ContainerStorage data;
  call<entry::container_init>(&data, -1);
  call<entry::document_get_data>(doc, 0, &data);
  same("a document");
  call<entry::document_get_data>(gone, 0, &data);
  same("a dead document");
  const Vector v{0.1f, 1e20f, -3.0f};
  call<entry::container_set_vector>(&data, 7, &v);
  same("a vector");
  call<entry::container_free>(&data);
  auto level = reinterpret_cast<description_library_entry::descid_level::type>(
      description_entry(description_library_entry::descid_level::offset));
  level(h.make_descid({1005}), 0);
  same("a library entry");
  auto unused = reinterpret_cast<void(TOLVANE_CDECL*)()>(h.services()->object[1]);
  h.guard([&] { unused(); });
  same("a trap");

  // Without the trace the words are written all the same.
  h.trace().stop();
  call<entry::list_get_up>(a);
  // The trace is off and has no record of this call, so the words are compared with a fixed text
  // instead of through same().
  EXPECT_EQ(words.text(), host::named<entry::list_get_up>("(object \"Cube\")"));
  // words is declared after h and so is destroyed before it. Detaching here keeps the host from
  // holding the address of a block that is gone.
  h.watch_calls(nullptr);
}

// A text longer than a line reads as the trace's text cut where the line
// ends; storage of any bytes reads as a bounded line.
TEST(Trace, TheWatchedWordsAreBoundedByALine) {
  Host h;
  host::CallWords words{};
  h.watch_calls(&words);
  h.trace().start();
  const std::string long_text(3000, 'x');
  StringStorage s;
  make_string(s, long_text.c_str());
  call<entry::host_print>(&s);
  // Both texts are taken before string_free, which would replace the watched words with its own
  // call.
  const std::string whole = h.trace().calls().back().text();
  // If the whole text fitted in a line, the comparison below would not test the cut.
  ASSERT_GT(whole.size(), host::CallWords::line_capacity);
  EXPECT_EQ(words.text(), whole.substr(0, host::CallWords::line_capacity));
  call<entry::string_free>(&s);
  h.watch_calls(nullptr);

  // Fills the whole block, any counts and lengths in it included, so text() has to keep to the
  // line capacity whatever the words say. The watch is already off and no longer writes here.
  std::memset(static_cast<void*>(&words), 0xA5, sizeof words);
  EXPECT_LE(words.text().size(), host::CallWords::line_capacity);
}

}  // namespace
