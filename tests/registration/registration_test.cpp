// Registration and the module's whole life, through the module file: load,
// message 1, start with its banner and its one registration, a tag driven
// through the record, end. Failure rows break the host's answers or a copy
// of the plug-in folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "abi/registration.h"
#include "description/Ttolvane.h"
#include "folder_copy.h"
#include "host/host.h"
#include "host/module.h"
#include "host/scene.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::int32_t TAG_ID = Ttolvane;
// Both ends of the banner use this line: two bars followed by forty dashes, 42 characters in all.
const std::string rule = "||" + std::string(40, '-');

using support::FolderCopy;

// The match covers the whole console: exactly these four lines in this order, so one extra print
// by the module fails it. The tag's description is a single line here, joined from two adjacent
// literals.
void expect_banner(const std::vector<std::string>& console) {
  EXPECT_THAT(console,
              ElementsAre(rule, "||  Tolvane v1.0",
                          "||  Tolvane tag: keeps an object where it is while making it a child "
                          "of its target",
                          rule));
}

// Copies the four bytes instead of casting the pointer, because a byte vector's contents may be
// read at any offset without regard to the alignment of a uint32_t. The word comes out in the
// machine's own byte order. Nothing checks the range: offset + 4 must not exceed the size, so 284
// is the last usable offset in a 288-byte record.
std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint32_t w;
  std::memcpy(&w, bytes.data() + offset, 4);
  return w;
}

TEST(Lifecycle, TheModulesWholeLifeThroughItsFile) {
  host::Host h;
  host::Session s(h, TOLVANE_MODULE_FILE);
  host::Result<void> opened = s.open();
  ASSERT_TRUE(opened) << opened.error().text();
  // Recording begins before load so that the bitmap, description and registration calls made up to
  // the end of start are all in the trace examined below.
  h.trace().start();
  ASSERT_EQ(s.load(), 1);
  ASSERT_EQ(s.message(1), 1);
  ASSERT_EQ(s.start(), 1) << h.findings().report();
  expect_banner(h.console());

  const host::Registration* r = h.registered(TAG_ID);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->interface_version, 8500);
  EXPECT_EQ(r->kind, PLUGIN_KIND_TAG);
  EXPECT_EQ(r->name, "Tolvane");
  // Fatal on a mismatch, since the word loop below reads the record by offset without a range
  // check.
  ASSERT_EQ(r->record.size(), 288u);
  ASSERT_TRUE(r->icon.has_value());
  EXPECT_GT(r->icon->width, 0);
  // Four bytes per pixel. Casting the width first makes the whole product a size_t; a 32 by 32
  // icon would need 4096 bytes.
  EXPECT_EQ(r->icon->rgba.size(), std::size_t(r->icon->width) * r->icon->height * 4);
  EXPECT_THAT(h.check_description(TAG_ID, {{PARAM_TARGET, host::DescriptionType::link},
                                           {PARAM_POSE_SWITCH, host::DescriptionType::long_integer},
                                           {PARAM_POSE_POSITION, host::DescriptionType::vector},
                                           {PARAM_POSE_ROTATION, host::DescriptionType::vector},
                                           {PARAM_POSE_FRAME, host::DescriptionType::real},
                                           {PARAM_CAPTURE_POSE, host::DescriptionType::button}}),
              ::testing::IsEmpty());

  // The record, byte by byte: the icon is the bitmap the module gave back.
  const std::vector<std::uint8_t>& bytes = r->record;
  // Exactly one call is required before the next line takes element 0 of the list.
  ASSERT_EQ(h.trace().count<entry::bitmap_free>(), 1);
  const void* bitmap = h.trace().of<entry::bitmap_free>()[0].address(0);
  EXPECT_NE(bitmap, nullptr);
  // Each word of the record falls into one of four cases: the info value, the icon pointer, an
  // entry that must be set, or a word that must be zero. A field newly filled in by the module
  // therefore fails here until it gets a case of its own.
  for (std::uint32_t at = 0; at < TAG_REGISTRATION_RECORD_SIZE; at += 4) {
    const std::uint32_t w = word_at(bytes, at);
    const bool entry = tag_record_entry_at(at);
    if (at == offsetof(TagRegistrationRecord, info)) {
      EXPECT_EQ(w, 9u);
    } else if (at == offsetof(TagRegistrationRecord, icon)) {
      // The bitmap has already been given back at this point, so only its address is compared and
      // nothing is read through it. The address is cut to 32 bits to match the width of the word.
      EXPECT_EQ(w, std::uint32_t(reinterpret_cast<std::uintptr_t>(bitmap)));
    } else if (entry) {
      EXPECT_NE(w, 0u) << "+0x" << std::hex << at;
    } else {
      EXPECT_EQ(w, 0u) << "+0x" << std::hex << at;
    }
  }
  // Icon and description first, the registration, then the bitmap back.
  std::vector<std::string> order;
  // Other host calls may come between these five and are dropped; what remains must match in order
  // and number, so a second load or a second free fails as well.
  for (const std::string& name : h.trace().names()) {
    if (name == entry::bitmap_alloc::name || name == entry::bitmap_load::name ||
        name == description_library_entry::register_description::name ||
        name == entry::host_register_plugin::name || name == entry::bitmap_free::name) {
      order.push_back(name);
    }
  }
  EXPECT_THAT(order, ElementsAre(entry::bitmap_alloc::name, entry::bitmap_load::name,
                                 description_library_entry::register_description::name,
                                 entry::host_register_plugin::name, entry::bitmap_free::name));

  // A tag through the record: made, evaluated, its button pressed, deleted.
  host::Scene& scene = h.scene();
  HostDocument* doc = scene.new_document();
  HostObject* target = scene.new_object(doc, "T");
  HostObject* o = scene.new_object(doc, "O");
  // This position is what the captured pose is checked against further down.
  scene.set_local_matrix(o, host::placement({1, 2, 3}, {}, {1, 1, 1}));
  // Drops the registration's calls, so that the single host_alloc counted below is the one made
  // for the new tag.
  h.trace().clear();
  HostNode* tag = scene.new_tag(o, TAG_ID);
  TagInstance* instance = scene.instance(tag);
  ASSERT_NE(instance, nullptr);
  ASSERT_EQ(h.trace().count<entry::host_alloc>(), 1);
  const host::TraceCall alloc = h.trace().of<entry::host_alloc>()[0];
  // The number of arguments is settled before the next two lines read them by index.
  ASSERT_EQ(alloc.args.size(), 3u);
  EXPECT_EQ(alloc.integer(1), 27);
  EXPECT_EQ(alloc.string(2), "source/Tolvane");
  scene.parameters(tag).set_link(PARAM_TARGET, target);
  ASSERT_TRUE(scene.evaluate(doc).completed());
  EXPECT_EQ(scene.parent(o), target);
  EXPECT_EQ(scene.press_button(tag, PARAM_CAPTURE_POSE), 1);
  // O was placed at (1, 2, 3) and T was not moved after its creation, so the captured y is 2, a
  // value that float holds exactly and that can be compared without a tolerance.
  EXPECT_EQ(std::as_const(scene).parameters(tag).get_vector(PARAM_POSE_POSITION)->y, 2.0f);

  // The default operations: their constants, whatever the words, no host call.
  const TagRegistrationRecord* rec = r->tag_record();
  // Cleared once, before all three rounds, so the check for an empty trace after the loops covers
  // every default operation with every word.
  h.trace().clear();
  // Zero, all bits set and a mixed pattern: a default that handed back one of its arguments
  // instead of its constant could not give the same result in all three rounds.
  for (Word w : {Word(0), Word(-1), Word(0x12345678)}) {
    const std::vector<Word> words(TAG_OPERATION_COUNT, w);
    for (const TagOperation& op : TAG_OPERATIONS) {
      // These two are not defaults and would take the made-up words for real arguments.
      if (op.number == TAG_OPERATION_MESSAGE || op.number == TAG_OPERATION_EVALUATE) continue;
      SCOPED_TRACE(op.number);
      std::int32_t result = 0;
      // The result is assigned inside the guarded call, so a call that does not complete leaves it
      // at 0 for the comparison below.
      EXPECT_TRUE(h.guard([&] {
                     result = call_tag_operation(*rec, op, instance, words.data());
                   }).completed());
      if (op.has_result) {
        EXPECT_EQ(result, op.default_result);
      }
    }
  }
  EXPECT_TRUE(h.trace().calls().empty()) << h.trace().report();

  scene.delete_node(tag);
  // The trace was just found empty, so this list is everything the deletion asked of the host: one
  // host_free, matching the one host_alloc from the tag's creation.
  EXPECT_EQ(h.trace().names(), std::vector<std::string>{entry::host_free::name});
  EXPECT_EQ(s.end(), 1);
  // The session is still open here, so the module's blocks must be gone by the end message and may
  // not wait for the unmapping.
  EXPECT_TRUE(h.live_blocks().empty());
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();
}

// The banner's version text is made once before the first line and goes
// after the last; each line's text lives around its own print.
TEST(Lifecycle, TheBannersStringsAreMadeAroundTheirPrints) {
  host::Host h;
  host::Session s(h, TOLVANE_MODULE_FILE);
  host::Result<void> opened = s.open();
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_EQ(s.load(), 1);
  ASSERT_EQ(s.message(1), 1);
  // Started only after message 1, which leaves the calls of load and of resource loading out of
  // the trace.
  h.trace().start();
  ASSERT_EQ(s.start(), 1) << h.findings().report();
  // From the version text on: the texts set and the prints, in order.
  std::vector<std::string> steps;
  // Nothing is kept until the text "1.0" is set. From then on each text set and each print is
  // added, so a text set or print out of turn changes the list. Calls of other kinds yield no text
  // and fall through both branches.
  for (const host::TraceCall& c : h.trace().calls()) {
    const std::optional<std::string> text =
        c.is<entry::string_set_text>() ? c.string(1) : std::nullopt;
    if (text && (*text == "1.0" || !steps.empty())) {
      steps.push_back(*text);
    } else if (c.is<entry::host_print>() && !steps.empty()) {
      steps.push_back("print");
    }
  }
  // The version line is set as "||  Tolvane v" without its number, because "1.0" is a string of
  // its own made earlier; the console shows them joined. The wildcard stands for the description
  // line, whose wording expect_banner checks.
  EXPECT_THAT(steps, ElementsAre("1.0", "||----------------------------------------", "print",
                                 "||  Tolvane v", "print", ::testing::_, "print",
                                 "||----------------------------------------", "print"));
  EXPECT_EQ(s.end(), 1);
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();
}

// --- what start does when something is missing ------------------------------------

TEST(Registration, EveryFailureRegistersNothingAndGivesTheBitmapBackOnce) {
  using Presence = host::DescriptionLibraryConfig::Presence;
  // The defaults describe a start that takes one bitmap, fails before the description and answers
  // 0. A row names only what differs from that.
  struct Row {
    const char* name;
    std::function<void(host::Host&, const FolderCopy&)> breakage;
    bool message_1 = true;
    std::int32_t started = 0;
    int bitmaps = 1;  // bitmap_alloc calls; bitmap_free is called as often
    bool null_bitmap = false;
    int descriptions = 0;   // register_description calls
    int registrations = 0;  // host_register_plugin calls
    // Null here, as in failed_load, means that none may be reported, and the loop checks that too.
    const char* finding = nullptr;
    const char* failed_load = nullptr;  // the service of the one failed load
  };
  auto none = [](host::Host&, const FolderCopy&) {};
  // The counts show how far start got, as bitmaps, descriptions and registrations: 0/0/0 when
  // there are no resources, 1/0/0 when the bitmap, the icon or the library entry fails, 1/1/0 when
  // the description is not registered, and 1/1/1 when the host turns the plug-in down.
  const Row rows[] = {
      {.name = "start before message 1",
       .breakage = none,
       .message_1 = false,
       .started = 1,
       .bitmaps = 0},
      {.name = "resources not loaded",
       .breakage = [](host::Host& h, const FolderCopy&) { h.refuse(host::Refusal::resource_load); },
       .started = 1,
       .bitmaps = 0,
       .failed_load = entry::resource_load::name},
      {.name = "no bitmap",
       .breakage = [](host::Host& h, const FolderCopy&) { h.refuse(host::Refusal::bitmap_alloc); },
       .null_bitmap = true},
      {.name = "icon missing",
       .breakage = [](host::Host&, const FolderCopy& f) { f.remove("tolvane.tif"); },
       .failed_load = entry::bitmap_load::name},
      {.name = "icon unreadable",
       .breakage = [](host::Host&,
                      const FolderCopy& f) { f.write("tolvane.tif", "II*, not an image"); },
       .failed_load = entry::bitmap_load::name},
      {.name = "no description library",
       .breakage =
           [](host::Host& h, const FolderCopy&) {
             h.set_description_library({Presence::absent, 0xFC, {}});
           }},
      {.name = "library without the register entry",
       .breakage =
           [](host::Host& h, const FolderCopy&) {
             // The library is present this time, yet the outcome must equal that of the row above:
             // no description call, no registration, and the bitmap given back.
             h.set_description_library({Presence::installed, 0xFC, {0x08}});
           }},
      {.name = "description file missing",
       .breakage = [](host::Host&, const FolderCopy& f) { f.remove("description/Ttolvane.res"); },
       .descriptions = 1,
       .finding = "description Ttolvane not registered",
       .failed_load = description_library_entry::register_description::name},
      {.name = "host refuses",
       .breakage = [](host::Host& h,
                      const FolderCopy&) { h.refuse(host::Refusal::register_plugin); },
       .descriptions = 1,
       .registrations = 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared before the host and the session, so it is destroyed last: the session runs the
    // module from this folder.
    FolderCopy folder;
    host::Host h;
    host::Session s(h, folder.module());
    host::Result<void> opened = s.open();
    ASSERT_TRUE(opened) << opened.error().text();
    // Applied after the module file is opened and before load, so the breakage meets the module's
    // own calls and not the opening.
    row.breakage(h, folder);
    h.trace().start();
    ASSERT_EQ(s.load(), 1);
    if (row.message_1) s.message(1);
    EXPECT_EQ(s.start(), row.started);
    // The banner goes with start's answer and not with a registration: without resources start
    // answers 1 and prints it although no tag is registered.
    if (row.started) {
      expect_banner(h.console());
    } else {
      EXPECT_TRUE(h.console().empty());
    }
    EXPECT_EQ(h.registered(TAG_ID), nullptr);
    EXPECT_EQ(h.trace().count<entry::bitmap_alloc>(), row.bitmaps);
    // Fatal, because element 0 is read next whenever a bitmap is expected.
    ASSERT_EQ(h.trace().count<entry::bitmap_free>(), row.bitmaps);
    if (row.bitmaps) {
      // With bitmap_alloc refused, the call still counts as one and the module hands null to
      // bitmap_free. In the other rows that take a bitmap, the address must not be null.
      EXPECT_EQ(h.trace().of<entry::bitmap_free>()[0].address(0) == nullptr, row.null_bitmap);
    }
    EXPECT_EQ(h.trace().count<description_library_entry::register_description>(), row.descriptions);
    EXPECT_EQ(h.trace().count<entry::host_register_plugin>(), row.registrations);
    EXPECT_EQ(s.end(), 1);
    // Findings and failed loads are separate lists. A missing icon gives a failed load and no
    // finding, while a missing description file gives one of each.
    if (row.finding) {
      ASSERT_EQ(h.findings().all().size(), 1u) << h.findings().report();
      EXPECT_THAT(h.findings().all()[0].text, HasSubstr(row.finding));
    } else {
      EXPECT_TRUE(h.findings().empty()) << h.findings().report();
    }
    const std::vector<std::string> failed = h.failed_loads().lines();
    if (row.failed_load) {
      ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(failed);
      EXPECT_THAT(failed[0], ::testing::StartsWith(std::string(row.failed_load) + ": "));
    } else {
      EXPECT_THAT(failed, ::testing::IsEmpty());
    }
  }
}

// The first two rows damage files that message 1 depends on: it answers -1, and start still
// answers 1. The last two damage the description, which comes to light only at start: message 1
// answers 1 and start answers 0.
TEST(Registration, AMalformedResourceFileIsOneFindingWithItsLineAndNothingIsRegistered) {
  struct Row {
    const char* name;
    const char* file;
    const char* from;
    const char* to;
    std::int32_t message_1;  // what the host receives for message 1
    std::int32_t started;
    // The line number is that of the edited text in the plug-in's resource file, so adding or
    // removing lines above it there means changing it here.
    const char* where;  // file name and line in the finding
  };
  const Row rows[] = {
      {"string table", "strings_us/c4d_strings.str", "\"Tolvane\";", "Tolvane;", -1, 1,
       "c4d_strings.str:4:"},
      {"string ids", "c4d_symbols.h", "IDS_TOLVANE = 0,", "IDS_TOLVANE = ,", -1, 1,
       "c4d_symbols.h:4:"},
      {"element of an unknown type", "description/Ttolvane.res", "LONG PARAM_POSE_SWITCH",
       "INTEGER PARAM_POSE_SWITCH", 1, 0, "Ttolvane.res:14:"},
      {"label missing", "strings_us/description/Ttolvane.str", "PARAM_POSE_FRAME", "PARAM_UNKNOWN",
       1, 0, "Ttolvane.str:10:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FolderCopy folder;
    folder.replace(row.file, row.from, row.to);
    host::Host h;
    host::Session s(h, folder.module());
    ASSERT_TRUE(s.open());
    ASSERT_EQ(s.load(), 1);
    EXPECT_EQ(s.message(1), row.message_1);
    EXPECT_EQ(s.start(), row.started);
    EXPECT_EQ(h.registered(TAG_ID), nullptr);
    EXPECT_EQ(s.end(), 1);
    ASSERT_EQ(h.findings().all().size(), 1u) << h.findings().report();
    EXPECT_THAT(h.findings().all()[0].text, HasSubstr(row.where));
    EXPECT_EQ(h.findings().all()[0].count, 1);
    // The load that failed says the same.
    const std::vector<std::string> failed = h.failed_loads().lines();
    ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(failed);
    EXPECT_THAT(failed[0], HasSubstr(row.where));
  }
}

// --- the resource holder ---------------------------------------------------------

TEST(ResourceHolder, LoadsOnceAndAfterItsReleaseAsksTheHostNoMore) {
  host::Host h;
  // Held by pointer so that the session can be ended in the middle of the test while the host and
  // its trace live on.
  auto s = std::make_unique<host::Session>(h, TOLVANE_MODULE_FILE);
  ASSERT_TRUE(s->open());
  h.trace().start();
  s->load();
  EXPECT_EQ(s->message(1), 1);
  // The second message 1 succeeds from what is already loaded; the count below stays at 1.
  EXPECT_EQ(s->message(1), 1);
  EXPECT_EQ(h.trace().count<entry::resource_load>(), 1);
  EXPECT_EQ(s->start(), 1);
  EXPECT_EQ(s->end(), 1);
  EXPECT_EQ(h.trace().count<entry::resource_free>(), 1);
  EXPECT_EQ(h.live_resources(), 0);

  // Released: a further message 1 fails without the host, though the holder
  // takes a new copy of its directory, which the unmapping gives back.
  h.trace().clear();
  EXPECT_EQ(s->message(1), -1);
  EXPECT_EQ(h.trace().count<entry::resource_load>(), 0);
  EXPECT_EQ(h.trace().count<entry::filename_alloc>(), 1);
  h.trace().clear();
  // Destroying the session unmaps the module. The one filename_delete pairs with the
  // filename_alloc counted above, and no resource_free follows, because end has already released
  // the resource.
  s.reset();
  EXPECT_EQ(h.trace().count<entry::filename_delete>(), 1);
  EXPECT_EQ(h.trace().count<entry::resource_free>(), 0);
  EXPECT_TRUE(h.live_blocks().empty());
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();
}

TEST(ResourceHolder, TheReleaseAtUnmappingAfterTheEndsFreesNothing) {
  host::Host h;
  auto s = std::make_unique<host::Session>(h, TOLVANE_MODULE_FILE);
  ASSERT_TRUE(s->open());
  s->load();
  s->message(1);
  s->end();
  // Recording begins only after end, so any call in the trace would come from the unmapping
  // itself.
  h.trace().start();
  s.reset();
  EXPECT_TRUE(h.trace().calls().empty()) << h.trace().report();
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();
}

}  // namespace
