// The table behind the host's handles, directly: its lookup, in constant
// time, takes exactly the addresses of the records it gave out.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "registries.h"

namespace {

// 28 bytes, not a power of two, so the lookup must divide.
struct Record {
  std::uint32_t words[7];
};

TEST(HandleTable, FindsEveryRecordAndNoOtherAddress) {
  host::detail::HandleTable<Record, 4> table;  // small chunks: a page each
  std::vector<Record*> records;
  // Other blocks of the heap between the chunks share pages with them.
  std::vector<std::unique_ptr<char[]>> others;
  for (int i = 0; i < 3000; ++i) {
    records.push_back(&table.add());
    if (i % 100 == 0) others.push_back(std::make_unique<char[]>(40));
  }
  ASSERT_EQ(table.size(), records.size());
  for (Record* r : records) {
    ASSERT_EQ(table.find(r), r);
    const char* bytes = reinterpret_cast<const char*>(r);
    ASSERT_EQ(table.find(bytes + 1), nullptr);
    ASSERT_EQ(table.find(bytes + sizeof(Record) - 4), nullptr);
  }
  for (const auto& o : others) EXPECT_EQ(table.find(o.get()), nullptr);
  EXPECT_EQ(table.find(records.back() + 1), nullptr);  // past the last record made
  int on_the_stack = 0;
  EXPECT_EQ(table.find(&on_the_stack), nullptr);
  EXPECT_EQ(table.find(nullptr), nullptr);
  EXPECT_EQ(table.find(reinterpret_cast<const void*>(std::uintptr_t(-4))), nullptr);
}

}  // namespace
