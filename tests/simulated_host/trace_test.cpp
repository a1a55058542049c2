#include <gtest/gtest.h>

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

TEST(Trace, RecordsEachCallWithTableSlotNameAndArguments) {
  Host h;
  h.trace().start();
  print("hello");
  call<entry::host_alloc>(12u, 27, "source/Tolvane");
  h.trace().stop();
  print("not recorded");

  EXPECT_EQ(h.trace().names(),
            (std::vector<std::string>{"string_init", "string_set_text", "host_print", "string_free",
                                      "host_alloc"}));
  const host::TraceCall& printed = h.trace().calls()[2];
  EXPECT_EQ(printed.table, "general services");
  EXPECT_EQ(printed.slot, 2);
  EXPECT_EQ(printed.args, std::vector<std::string>{"\"hello\""});
  EXPECT_EQ(h.trace().calls()[1].text(), "string_set_text(\"\", \"hello\", -1, 0)");
  EXPECT_EQ(h.trace().of("host_alloc").at(0).text(), "host_alloc(12, 27, \"source/Tolvane\")");
}

TEST(Trace, NamesNodesAndRecordsTrapsAndLibraryCalls) {
  Host h;
  HostDocument* doc = h.scene().new_document();
  HostObject* a = h.scene().new_object(doc, "Cube");
  h.trace().start();
  call<entry::list_get_up>(a);
  auto level = reinterpret_cast<description_library_entry::descid_level::type>(
      description_entry(description_library_entry::descid_level::offset));
  level(h.make_descid({1005}), 0);
  auto unused = reinterpret_cast<void(TOLVANE_CDECL*)()>(h.services()->object[1]);
  h.guard([&] { unused(); });

  ASSERT_EQ(h.trace().count("list_get_up"), 1);
  EXPECT_EQ(h.trace().of("list_get_up")[0].args, std::vector<std::string>{"object \"Cube\""});
  ASSERT_EQ(h.trace().count("descid_level"), 1);
  EXPECT_EQ(h.trace().of("descid_level")[0].table, "description library");
  EXPECT_EQ(h.trace().of("descid_level")[0].slot, 0x70);
  ASSERT_EQ(h.trace().count("trap"), 1);
  EXPECT_EQ(h.trace().of("trap")[0].table, "object services");
}

}  // namespace
