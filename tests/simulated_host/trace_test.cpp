#include <gtest/gtest.h>

#include <variant>

#include "calls.h"
#include "host/scene.h"

namespace {

using host::Host;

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
  EXPECT_EQ(h.console(), std::vector<std::string>{"quiet"});
}

TEST(Trace, RecordsEachCallWithTableSlotNameArgumentsAndResult) {
  Host h;
  h.trace().start();
  print("hello");
  void* block = call<entry::host_alloc>(12u, 27, "source/Tolvane");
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
  call<entry::list_get_up>(a);
  call<entry::list_get_up>(b);
  auto level = reinterpret_cast<description_library_entry::descid_level::type>(
      description_entry(description_library_entry::descid_level::offset));
  level(h.make_descid({1005}), 0);
  auto unused = reinterpret_cast<void(TOLVANE_CDECL*)()>(h.services()->object[1]);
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
  h.scene().set_frame(doc, 2147483641);
  h.trace().start();
  ASSERT_TRUE(h.scene().evaluate(doc).completed());
  const std::vector<host::TraceCall>& calls = h.trace().calls();
  ASSERT_EQ(calls.size(), 1u) << h.trace().report();
  EXPECT_EQ(calls[0].frame, 2147483641.0);
  EXPECT_EQ(calls[0].text(), "frame 2147483641");
}

TEST(Trace, KeepsOnlyTheEntriesAskedForAndMarksEachPass) {
  Host h;
  HostDocument* doc = h.scene().new_document();
  HostObject* a = h.scene().new_object(doc, "Cube");
  h.scene().set_frame_rate(doc, 25);
  h.scene().set_time(doc, FrameTime{2.0f, 1.0f});
  h.trace().start_only<entry::list_get_up>();
  // A listener sees every call, kept or not.
  std::vector<std::string> seen;
  h.trace().listen([](const host::TraceCall& c,
                      void* to) { static_cast<std::vector<std::string>*>(to)->push_back(c.name); },
                   &seen);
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
  EXPECT_EQ(seen, (std::vector<std::string>{entry::string_init::name, entry::string_set_text::name,
                                            entry::host_print::name, entry::string_free::name,
                                            "frame", entry::list_get_up::name}));
  h.trace().listen(nullptr, nullptr);

  // start() keeps everything again.
  h.trace().clear();
  h.trace().start();
  print("kept");
  EXPECT_EQ(h.trace().count<entry::host_print>(), 1);
}

}  // namespace
