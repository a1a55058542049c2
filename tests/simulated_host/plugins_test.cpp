/*
 * Checks how the simulated host answers plug-in lookups and registrations. The DescriptionLibrary
 * tests follow a module's path: find the plug-in by id and kind, query it for its table, then take
 * entries out of the table by offset. The Registration tests pass a name and a record to
 * host_register_plugin and compare its 1 or 0 with what registered(), registrations() and
 * findings() then show. Strings made with make_string are released with string_free after the call
 * that takes them.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "abi/module_entry.h"
#include "abi/registration.h"
#include "calls.h"
#include "description/Ttolvane.h"

namespace {

using host::DescriptionLibraryConfig;
using host::Host;
using Presence = DescriptionLibraryConfig::Presence;

// What the module's library lookup sees: the table, or null.
const LibraryTable* query_description_library(std::int32_t* result = nullptr) {
  HostPlugin* plugin = call<entry::host_find_plugin>(DESCRIPTION_LIBRARY_ID, PLUGIN_KIND_LIBRARY);
  if (!plugin) return nullptr;
  // The query fills two more values that no test looks at; they are passed because the call takes
  // their addresses.
  std::int32_t first = 0, second = 0;
  const LibraryTable* table = nullptr;
  std::int32_t ok = call<entry::host_plugin_query>(plugin, &first, &second, &table);
  if (result) *result = ok;
  // A failed query and a successful one that yields a null table both return null here. Callers
  // that must tell them apart pass result, which receives the raw answer of the query.
  return ok ? table : nullptr;
}

TEST(DescriptionLibrary, IsFoundAsALibraryWithBothEntries) {
  Host h;
  // The kind is part of the lookup key: the same id asked for as a tag finds nothing.
  EXPECT_EQ(call<entry::host_find_plugin>(DESCRIPTION_LIBRARY_ID, PLUGIN_KIND_TAG), nullptr);
  const LibraryTable* table = query_description_library();
  ASSERT_NE(table, nullptr);
  EXPECT_GE(table->size, 0x70);
  EXPECT_NE(library_entry(table, description_library_entry::register_description::offset), nullptr);
  EXPECT_NE(library_entry(table, description_library_entry::descid_level::offset), nullptr);
}

TEST(DescriptionLibrary, ConfigurationsReachTheModulesLookup) {
  {
    Host h;
    h.set_description_library({Presence::absent, 0xFC, {}});
    EXPECT_EQ(call<entry::host_find_plugin>(DESCRIPTION_LIBRARY_ID, PLUGIN_KIND_LIBRARY), nullptr);
  }
  {
    Host h;
    h.set_description_library({Presence::query_fails, 0xFC, {}});
    // Starts at -1 so that the expected 0 must have been written by the query. The null_table case
    // below starts at 0 and expects something else for the same reason.
    std::int32_t ok = -1;
    EXPECT_EQ(query_description_library(&ok), nullptr);
    EXPECT_EQ(ok, 0);
  }
  {
    Host h;
    h.set_description_library({Presence::null_table, 0xFC, {}});
    std::int32_t ok = 0;
    EXPECT_EQ(query_description_library(&ok), nullptr);
    EXPECT_NE(ok, 0);
  }
  {
    Host h;
    // The table is fetched before the configuration changes, so the comparison below shows that
    // reconfiguring rewrites the table in place instead of making another one.
    const LibraryTable* before = query_description_library();
    h.set_description_library({Presence::installed, 8, {0x70}});
    const LibraryTable* table = query_description_library();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table, before);  // the address a module cached stays valid
    EXPECT_EQ(table->size, 8);
    EXPECT_NE(library_entry(table, 0x08), nullptr);
    EXPECT_EQ(library_entry(table, 0x70), nullptr);
  }
}

TEST(DescriptionLibrary, OtherEntriesAreTraps) {
  Host h;
  auto fn = reinterpret_cast<void(TOLVANE_CDECL*)()>(description_entry(0x0C));
  // Calling the entry stops inside guard(), which hands back the stop's message; the offset in
  // that message identifies the entry that was called.
  EXPECT_EQ(h.guard([&] { fn(); }).message, "trap: description library +0x0c");
}

TEST(DescriptionLibrary, LevelsOfADescriptionId) {
  Host h;
  auto level = reinterpret_cast<description_library_entry::descid_level::type>(
      description_entry(description_library_entry::descid_level::offset));
  HostDescId* id = h.make_descid({1005, 3});
  EXPECT_EQ(level(id, 0)->id, 1005);
  EXPECT_EQ(level(id, 1)->id, 3);
  // Checked between the valid and the invalid reads, so the two findings expected below can only
  // come from the reads that follow.
  EXPECT_TRUE(h.findings().empty());
  // The id has levels 0 and 1, so 2 is one past the end. The answer is still a level that can be
  // dereferenced, with id 0, and the misuse is recorded as a finding; the unknown id below is
  // answered the same way.
  EXPECT_EQ(level(id, 2)->id, 0);
  int local = 0;
  EXPECT_EQ(level(reinterpret_cast<HostDescId*>(&local), 0)->id, 0);
  EXPECT_TRUE(h.findings().contains(std::string(description_library_entry::descid_level::name) +
                                    " 2 of a description id with 2 levels"));
  EXPECT_TRUE(h.findings().contains(std::string(description_library_entry::descid_level::name) +
                                    " of an unknown description id"));
}

// Serves as a recognisable address: the test stores it in operation_5 and later compares the
// pointer in the host's copy.
std::int32_t TOLVANE_MEMBER_CALL no_message(TagInstance*, HostNode*, std::int32_t, void*) {
  return 1;
}
// Registration asks for a non-null allocator, and that is all this provides. No tag is created in
// these tests, so its null result is never used as an instance.
TagInstance* TOLVANE_CDECL no_instance() { return nullptr; }

TEST(Registration, TheHostCopiesNameAndRecordDuringTheCall) {
  Host h;
  StringStorage name;
  make_string(name, "Tolvane");
  TagRegistrationRecord record;
  std::memset(&record, 0, sizeof record);
  record.info = 9;
  record.alloc = &no_instance;
  record.operation_5 = &no_message;
  EXPECT_EQ(
      call<entry::host_register_plugin>(INTERFACE_VERSION, PLUGIN_KIND_TAG, Ttolvane, &name,
                                        static_cast<void*>(&record), TAG_REGISTRATION_RECORD_SIZE),
      1);
  // Overwrites the record and releases the name before anything is read back. Had the host kept
  // pointers instead of copies, info would no longer be 9 and the name would refer to released
  // storage.
  std::memset(&record, 0xEE, sizeof record);
  call<entry::string_free>(&name);

  const host::Registration* r = h.registered(Ttolvane);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->name, "Tolvane");
  EXPECT_EQ(r->interface_version, 8500);
  ASSERT_NE(r->tag_record(), nullptr);
  EXPECT_EQ(r->tag_record()->info, 9);
  EXPECT_EQ(r->tag_record()->operation_5, &no_message);
  EXPECT_NE(call<entry::host_find_plugin>(Ttolvane, PLUGIN_KIND_TAG), nullptr);
}

// A null finding in the table marks a registration that must be taken; otherwise the text is the
// reason expected in the finding.
TEST(Registration, WhatDoesNotFitIsRefusedWithAFinding) {
  TagRegistrationRecord record{};
  record.alloc = &no_instance;
  TagRegistrationRecord no_alloc{};
  struct Case {
    const char* name;
    std::int32_t version, kind;
    const char* text;
    TagRegistrationRecord* record;
    std::int32_t size;
    const char* finding;
  };
  // The rows sit on the edges: version 7500 is taken and 7499 refused, 288 bytes are taken and 287
  // refused. The other refused rows change one thing against the accepted first row.
  const Case cases[] = {
      {"oldest version", 7500, PLUGIN_KIND_TAG, "T", &record, 288, nullptr},
      {"too old", 7499, PLUGIN_KIND_TAG, "T", &record, 288, "interface version 7499 below 7500"},
      // The host's own version is no limit.
      {"newer than the host", 8501, PLUGIN_KIND_TAG, "T", &record, 288, nullptr},
      {"unknown kind", 8500, 5, "T", &record, 288, "kind 5 is not taken"},
      {"library kind", 8500, PLUGIN_KIND_LIBRARY, "T", &record, 288, "kind 28 is not taken"},
      {"short record", 8500, PLUGIN_KIND_TAG, "T", &record, 287, "a tag record of 287 bytes"},
      {"no record", 8500, PLUGIN_KIND_TAG, "T", nullptr, 288, "no record"},
      {"empty name", 8500, PLUGIN_KIND_TAG, "", &record, 288, "an empty name"},
      {"no allocator", 8500, PLUGIN_KIND_TAG, "T", &no_alloc, 288, "a tag without an allocator"},
  };
  for (const Case& c : cases) {
    Host h;
    StringStorage name;
    make_string(name, c.text);
    std::int32_t result = call<entry::host_register_plugin>(c.version, c.kind, 7, &name,
                                                            static_cast<void*>(c.record), c.size);
    call<entry::string_free>(&name);
    if (!c.finding) {
      EXPECT_EQ(result, 1) << c.name << ": " << h.findings().report();
      continue;
    }
    EXPECT_EQ(result, 0) << c.name;
    EXPECT_EQ(h.registered(7), nullptr) << c.name;
    // The finding is the service name, the id and the reason joined, as in "of id 7: no record"
    // after the name. The id is fixed at 7 for all rows.
    EXPECT_TRUE(h.findings().contains(
        std::string(std::string(entry::host_register_plugin::name) + " of id 7: ") + c.finding))
        << c.name << ": " << h.findings().report();
  }
}

TEST(Registration, AHostOfTheOldestVersionTakesTheModulesInterfaceVersion) {
  // The host is older than the version the module passes. Registration still succeeds, because the
  // host's version sets no upper limit.
  Host h(7500);
  StringStorage name;
  make_string(name, "T");
  TagRegistrationRecord record{};
  record.alloc = &no_instance;
  EXPECT_EQ(call<entry::host_register_plugin>(INTERFACE_VERSION, PLUGIN_KIND_TAG, 2, &name,
                                              static_cast<void*>(&record), 288),
            1);
  call<entry::string_free>(&name);
  EXPECT_NE(h.registered(2), nullptr);
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();
}

TEST(Registration, ARepeatedIdRegistersAgainAndARefusingHostGivesZero) {
  Host h;
  StringStorage name;
  make_string(name, "T");
  TagRegistrationRecord record{};
  record.alloc = &no_instance;
  // Reuses one name and one record for all ids, so the string is released at the end of the test,
  // after the last call.
  auto reg = [&](std::int32_t id) {
    return call<entry::host_register_plugin>(INTERFACE_VERSION, PLUGIN_KIND_TAG, id, &name,
                                             static_cast<void*>(&record), 288);
  };
  EXPECT_EQ(reg(2), 1);
  EXPECT_FALSE(h.registrations().back().repeated);
  // Each start registers again: noted, taken, and the latest one counts.
  EXPECT_EQ(reg(2), 1);
  EXPECT_TRUE(h.registrations().back().repeated);
  // The same id now has two entries in the list, and the lookup must return the later one itself,
  // not a copy of it.
  EXPECT_EQ(h.registered(2), &h.registrations().back());
  EXPECT_TRUE(h.findings().empty()) << h.findings().report();
  h.refuse(host::Refusal::register_plugin);
  EXPECT_EQ(reg(3), 0);
  // The refused attempt is listed as well: two entries for id 2 plus one for id 3. The lookup by
  // id skips it, as the next line shows.
  EXPECT_EQ(h.registrations().size(), 3u);
  EXPECT_EQ(h.registered(3), nullptr);
  call<entry::string_free>(&name);
}

}  // namespace
