/*
 * Drives a real module file through a host session: open maps it, load, start, message and end
 * call its entry point, and close drops the mapping. The fixture module prints its load count and
 * commits a chosen fault per message, and the tests read the results from the host's console,
 * findings and stop message. Session calls return an optional, where an empty one means that the
 * module gave no answer. The later tests cover opening itself: missing files, damaged headers and
 * bare file names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "host/module.h"
#include "scrambled_module.h"

namespace {

using host::Host;
using host::Session;

// Messages of the fixture module that each commit one fault.
constexpr std::int32_t call_unused_slot = 100;
constexpr std::int32_t leak_string = 101;
constexpr std::int32_t leak_block = 102;
constexpr std::int32_t free_string_twice = 103;

// Matches a whole console line, not a part of one.
bool printed(const Host& h, const std::string& line) {
  return std::find(h.console().begin(), h.console().end(), line) != h.console().end();
}

TEST(Lifecycle, DrivesAModuleFromLoadToEnd) {
  Host h;
  Session s(h, SIMULATED_HOST_FIXTURE);
  host::Result<void> opened = s.open();
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(s.load(), 1);
  EXPECT_EQ(s.message(0), 1);
  EXPECT_EQ(s.message(99), -1);
  EXPECT_EQ(s.start(), 1);
  // The fixture has no case for action 5, nor for message 99 above, so both fall through to its
  // -1.
  EXPECT_EQ(s.call(5, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(s.end(), 1);
  // Message 0 and the end print nothing, so these two lines are the whole console, in order.
  EXPECT_EQ(h.console(), (std::vector<std::string>{"load 1", "start"}));
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();
}

TEST(Lifecycle, AReloadStartsWithFreshModuleState) {
  Host h;
  Session s(h, SIMULATED_HOST_FIXTURE);
  ASSERT_TRUE(s.open());
  s.load();
  s.load();  // nested: the module counts
  EXPECT_TRUE(printed(h, "load 2"));
  // Closing must really drop the mapping. Were it kept, the module's counter would carry on and
  // the next load would print "load 3" instead of "load 1".
  s.close();
  ASSERT_TRUE(s.open());
  s.load();
  EXPECT_EQ(h.console().back(), "load 1");

  // A second mapping while the first is still open is a mapping of its own.
  Session other(h, SIMULATED_HOST_FIXTURE);
  ASSERT_TRUE(other.open());
  other.load();
  EXPECT_EQ(h.console().back(), "load 1");
}

// The trapped call has no return value, hence the empty optional, and the module's code after it
// must not run. The message gives the slot's byte offset too: 77 slots of 4 bytes are 308, or
// 0x134.
TEST(Lifecycle, ATrapInTheModuleStopsTheRun) {
  Host h;
  Session s(h, SIMULATED_HOST_FIXTURE);
  ASSERT_TRUE(s.open());
  s.load();
  EXPECT_EQ(s.message(call_unused_slot), std::nullopt);
  EXPECT_TRUE(h.stopped());
  EXPECT_EQ(h.stop_message(), "trap: general services slot 77 (+0x134)");
  EXPECT_FALSE(printed(h, "after the trap"));
  EXPECT_EQ(s.end(), 1);  // the host can still end the module
}

TEST(Lifecycle, EndChecksComeAfterTheBalancingEnd) {
  Host h;
  Session s(h, SIMULATED_HOST_FIXTURE);
  ASSERT_TRUE(s.open());
  s.load();
  // Two loads need two ends. Leaks are judged only when the second end brings the balance to zero,
  // since until then the module may still free what it holds.
  s.load();
  s.message(leak_string);
  s.message(leak_block);
  s.message(free_string_twice);
  // Unlike the leaks, a double free is certain at once, so its finding is there before any end.
  EXPECT_TRUE(h.findings().contains("string destroyed twice (" +
                                    std::string(entry::string_free::name) + ")"));
  s.end();
  EXPECT_FALSE(h.findings().contains("alive at the end"));
  s.end();
  EXPECT_TRUE(h.findings().contains("1 string alive at the end"));
  EXPECT_TRUE(h.findings().contains("memory block not given back: 12 bytes from fixture:7"));
}

TEST(Lifecycle, AMissingModuleFileIsOneClearError) {
  Host h;
  Session s(h, std::string(SIMULATED_HOST_FIXTURE) + ".missing");
  host::Result<void> opened = s.open();
  ASSERT_FALSE(opened);
  const std::string error = opened.error().text();
  EXPECT_NE(error.find(".missing: no such module file"), std::string::npos) << error;
  // With nothing mapped, a load gives an empty optional instead of calling into the module.
  EXPECT_EQ(s.load(), std::nullopt);
}

// Binary mode keeps the bytes exact on every platform. A file that can't be opened gives an empty
// string, which the size check in the caller catches.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A module file whose headers do not hold together never reaches the
// platform's loader (which would map past the end of a file cut short).
TEST(Lifecycle, AnUnsoundModuleFileIsRefusedWithItsReason) {
  namespace fs = std::filesystem;
  const std::string good = file_bytes(SIMULATED_HOST_FIXTURE);
  // The cases below cut and patch this copy at fixed offsets, so it has to be large enough for
  // them.
  ASSERT_GT(good.size(), 4096u);
#if defined(_WIN32)
  const char* foreign_reason = "a Linux library (ELF)";
  // The literal is split because a hex escape takes every hex digit that follows, and the E of ELF
  // is one. The zeros bring the whole to 64 bytes.
  const std::string foreign = "\x7f" + std::string("ELF") + std::string(60, '\0');
  std::string far_header = good;  // e_lfanew far past the end
  // Little-endian bytes of 0x7fffffff, a header offset about 2 GB into a much smaller file. The
  // explicit length 4 keeps the replacement the same size, so nothing after it moves.
  far_header.replace(0x3c, 4, "\xff\xff\xff\x7f", 4);
#else
  const char* foreign_reason = "a Windows library (PE)";
  const std::string foreign = "MZ" + std::string(62, '\0');
  std::string far_header = good;  // e_phoff far past the end
  // The same 0x7fffffff in little-endian order, written over four bytes so that the file keeps its
  // length and only this offset is wrong.
  far_header.replace(28, 4, "\xff\xff\xff\x7f", 4);
#endif
  const struct {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
    {"half", good.substr(0, good.size() / 2), "the file is cut short"},
    {"head", good.substr(0, 100), "the file is cut short"},
    {"far_header", far_header, "the file is cut short"},
    {"text", "hello\n", "not a"},
    {"empty", "", "an empty file"},
    {"foreign", foreign, foreign_reason},
#if defined(_WIN32)
    {"scrambled_tables", support::scrambled(good, support::Scramble::tables),
     "the import directory points outside the file's sections (0x7ffffff0)"},
    {"scrambled_inside", support::scrambled(good, support::Scramble::inside),
     "the import directory's library name points outside the file's sections (0x7ffffff0)"},
#else
    {"scrambled_tables", support::scrambled(good, support::Scramble::tables),
     "the dynamic section's DT_STRTAB points outside the file's segments (0x7ffffff0)"},
    {"scrambled_inside", support::scrambled(good, support::Scramble::inside),
     "a relocation writes outside the file's segments (0x7ffffff0)"},
#endif
  };
  const fs::path dir = fs::path(TOLVANE_BINARY_DIR) / "tests" / "simulated_host" / "unsound";
  fs::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / (std::string(c.name) + ".cdl")).string();
    // The unnamed stream closes at the end of this statement, so the bytes are on disk before the
    // session opens the file.
    std::ofstream(path, std::ios::binary) << c.bytes;
    Host h;
    Session s(h, path);
    host::Result<void> opened = s.open();
    ASSERT_FALSE(opened);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It lets a case give just the opening words of its reason, as "not a" does.
    EXPECT_EQ(opened.error().text().rfind(path + ": " + c.reason, 0), 0u) << opened.error().text();
  }
}

// A bare file name is the file in the current folder, not one the loader
// would look for along its search path.
TEST(Lifecycle, ABareFileNameIsTheFileInTheCurrentFolder) {
  namespace fs = std::filesystem;
  const fs::path fixture(SIMULATED_HOST_FIXTURE);
  const fs::path before = fs::current_path();
  fs::current_path(fixture.parent_path());
  Host h;
  Session s(h, fixture.filename().string());
  host::Result<void> opened = s.open();
  // The current folder belongs to the whole process. It is restored before the assertion, which
  // would otherwise leave the test early with later tests running in the wrong folder.
  fs::current_path(before);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(s.load(), 1);
  s.end();
}

}  // namespace
