/*
 * Tests how the host reads a module's resource folder: symbol headers, string tables and
 * descriptions. Reading takes two steps: load_resource_directory reads the symbols and the string
 * table, and load_description then reads one description's header, elements and labels by name.
 * Most tests start from a small well-formed folder written afresh on disk, change a file and look
 * at the result of the step that reads it. That folder is the only state the steps of a test
 * share.
 */
#include "host/resource_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "description/Ttolvane.h"

namespace fs = std::filesystem;
using host::DescriptionType;
using host::ResourceError;

namespace {

const fs::path plugin_folder = fs::path(TOLVANE_SOURCE_DIR) / "plugin";

// Creates missing parent folders and replaces a file that is already there. The stream closes
// within the statement, so the next load sees the whole text.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A small module folder whose files are all well formed, with a description
// "Tfix"; a test overwrites one file to break it.
class ResourceFolder : public ::testing::Test {
 protected:
  // Named after the running test, so that tests run side by side do not share a folder, and
  // emptied first, so that nothing is left of an earlier run. Tests with a list of cases call it
  // again to get the sound files back.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tolvane_res_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    put("res/c4d_symbols.h",
        "#ifndef SYMBOLS_H\n#define SYMBOLS_H\nenum\n{\n"
        "  IDS_NAME = 0, // the name\n  _DUMMY_ELEMENT_\n};\n#endif\n");
    put("res/strings_us/c4d_strings.str", "STRINGTABLE\n{\n  IDS_NAME \"Fix\";\n}\n");
    // FIX_REAL has no value and counts on from FIX_LINK, which makes it 1001.
    put("res/description/Tfix.h", "enum\n{\n  Tfix = 5000,\n  FIX_LINK = 1000,\n  FIX_REAL\n};\n");
    put("res/description/Tfix.res",
        "CONTAINER Tfix\n"                               // 1
        "{\n"                                            // 2
        "  NAME Tfix; INCLUDE Tbase;\n"                  // 3
        "  GROUP ID_TAGPROPERTIES\n"                     // 4
        "  {\n"                                          // 5
        "    /* objects\n       only */\n"               // 6-7
        "    LINK FIX_LINK { ACCEPT { Obase; } }\n"      // 8
        "    REAL FIX_REAL { UNIT METER; MIN -1.5; }\n"  // 9
        "  }\n"                                          // 10
        "}\n");                                          // 11
    put("res/strings_us/description/Tfix.str",
        "STRINGTABLE Tfix\n{\n  Tfix \"Fix\";\n  FIX_LINK \"A \\\"link\\\" \\u00e9 "
        "\\uD83D\\uDE00\";\n"
        "  FIX_REAL \"Real\";\n}\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void put(const std::string& relative, const std::string& text) {
    write_file(dir_ / relative, text);
  }

  fs::path dir_;
};

TEST(ShippedResources, StringTableAndTolvaneDescription) {
  auto loaded = host::load_resource_directory(plugin_folder);
  ASSERT_TRUE(loaded) << loaded.error().text();
  // The id 0 is the one the tag modules ask for as the name they register under.
  ASSERT_NE(loaded->string(0), nullptr);
  EXPECT_EQ(*loaded->string(0), "Tolvane");

  auto description = loaded->load_description("Ttolvane");
  ASSERT_TRUE(description) << description.error().text();
  const host::Description& d = *description;
  EXPECT_EQ(d.name, "Ttolvane");
  EXPECT_EQ(d.label, "Tolvane");
  EXPECT_EQ(d.includes, std::vector<std::string>{"Tbase"});

  struct Want {
    std::int32_t id;
    const char* symbol;
    DescriptionType type;
    const char* unit;
  };
  // The ids come from the same header that the module is compiled with, so a header and a .res
  // file that drift apart fail here.
  const Want wanted[] = {
      {PARAM_TARGET, "PARAM_TARGET", DescriptionType::link, ""},
      {PARAM_POSE_SWITCH, "PARAM_POSE_SWITCH", DescriptionType::long_integer, ""},
      {PARAM_POSE_POSITION, "PARAM_POSE_POSITION", DescriptionType::vector, "METER"},
      {PARAM_POSE_ROTATION, "PARAM_POSE_ROTATION", DescriptionType::vector, "DEGREE"},
      {PARAM_POSE_FRAME, "PARAM_POSE_FRAME", DescriptionType::real, ""},
      {PARAM_CAPTURE_POSE, "PARAM_CAPTURE_POSE", DescriptionType::button, ""},
  };
  // With the count equal and every wanted id found below, there is no room for an element that is
  // not in the list.
  ASSERT_EQ(d.elements.size(), std::size(wanted));
  for (const Want& w : wanted) {
    const host::DescriptionElement* e = d.find(w.id);
    ASSERT_NE(e, nullptr) << w.symbol;
    EXPECT_EQ(e->symbol, w.symbol);
    EXPECT_EQ(e->type, w.type) << w.symbol;
    EXPECT_EQ(e->unit, w.unit) << w.symbol;
    EXPECT_FALSE(e->label.empty()) << w.symbol;
    EXPECT_EQ(e->group, "ID_TAGPROPERTIES") << w.symbol;
  }
  // The loop above has already stopped the test if this element were missing.
  EXPECT_EQ(d.find(PARAM_TARGET)->accept, std::vector<std::string>{"Obase"});

  std::vector<host::ExpectedElement> expected;
  // Built from the list just checked, so check_description has to find nothing to report.
  for (const Want& w : wanted) expected.push_back({w.id, w.type});
  EXPECT_EQ(host::check_description(d, expected), std::vector<std::string>{});
}

// Of the elements, 1000 agrees, 1001 has another type, 1002 is missing and 1009 is not expected at
// all. Two lines come back, in the order of the expected list; the extra element is no difference.
TEST(CheckDescription, ReportsMissingAndMistypedElementsOnly) {
  host::Description d;
  d.name = "Tx";
  d.elements.push_back({1000, "A", DescriptionType::long_integer, "", "", {}, "", {}, 1});
  d.elements.push_back({1001, "B", DescriptionType::real, "", "", {}, "", {}, 2});
  d.elements.push_back({1009, "EXTRA", DescriptionType::boolean, "", "", {}, "", {}, 3});
  auto differences = host::check_description(d, {{1000, DescriptionType::long_integer},
                                                 {1001, DescriptionType::vector},
                                                 {1002, DescriptionType::button}});
  EXPECT_EQ(differences, (std::vector<std::string>{
                             "Tx: element 1001 B is REAL, expected VECTOR",
                             "Tx: no element with id 1002 (expected BUTTON)",
                         }));
}

TEST(SymbolHeader, ExplicitImplicitReferencedAndNegativeIds) {
  auto parsed = host::parse_symbol_header(
      "#pragma once\n"
      "enum Named { A = 0x10, B, C = -2, D, };\n"
      "enum { E = B, F };\n",
      "h.h");
  ASSERT_TRUE(parsed) << parsed.error().text();
  std::map<std::string, std::int32_t> expected = {{"A", 16}, {"B", 17}, {"C", -2},
                                                  {"D", -1}, {"E", 17}, {"F", 18}};
  EXPECT_EQ(*parsed, expected);
}

TEST_F(ResourceFolder, WellFormedFolderParses) {
  auto loaded = host::load_resource_directory(dir_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->strings(), (std::map<std::int32_t, std::string>{{0, "Fix"}}));
  // An id without a string gives null, not an empty string.
  EXPECT_EQ(loaded->string(1), nullptr);

  auto description = loaded->load_description("Tfix");
  ASSERT_TRUE(description) << description.error().text();
  const host::Description& d = *description;
  EXPECT_EQ(d.id, 5000);
  ASSERT_EQ(d.elements.size(), 2u);
  EXPECT_EQ(d.elements[0].label, "A \"link\" \xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(d.elements[0].line, 8);
  const host::DescriptionElement& real = d.elements[1];
  EXPECT_EQ(real.id, 1001);
  EXPECT_EQ(real.type, DescriptionType::real);
  ASSERT_EQ(real.options.size(), 2u);
  // Options keep the order of the file, UNIT before MIN, and the values stay text with their sign.
  EXPECT_EQ(real.options[1].name, "MIN");
  EXPECT_EQ(real.options[1].values, std::vector<std::string>{"-1.5"});
}

// Loading a description or the string table again reads the files again: a
// file changed between two loads gives the new text, and the old text once
// more when it comes back, also when each file changes alone.
TEST_F(ResourceFolder, ALoadAfterAChangeGivesTheChangedDescription) {
  auto loaded = host::load_resource_directory(dir_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  // Joins the label and the id of the second element, FIX_REAL, so that one comparison shows a
  // change in the labels file as well as one in the header. A failed load is reported here and
  // gives an empty text.
  auto label = [&] {
    auto d = loaded->load_description("Tfix");
    EXPECT_TRUE(d) << d.error().text();
    return d ? d->elements.at(1).label + "/" + std::to_string(d->elements.at(1).id) : "";
  };
  EXPECT_EQ(label(), "Real/1001");
  EXPECT_EQ(label(), "Real/1001");
  const std::string str =
      "STRINGTABLE Tfix\n{\n  Tfix \"Fix\";\n  FIX_LINK \"L\";\n"
      "  FIX_REAL \"Other\";\n}\n";
  // Only the labels change, so the id must stay 1001.
  put("res/strings_us/description/Tfix.str", str);
  EXPECT_EQ(label(), "Other/1001");
  // Only the header changes now: the id moves to 7 and the label, found by symbol, stays.
  put("res/description/Tfix.h",
      "enum\n{\n  Tfix = 5000,\n  FIX_LINK = 1000,\n  FIX_REAL = 7\n};\n");
  EXPECT_EQ(label(), "Other/7");
  put("res/description/Tfix.h", "enum\n{\n  Tfix = 5000,\n  FIX_LINK = 1000,\n  FIX_REAL\n};\n");
  EXPECT_EQ(label(), "Other/1001");
  // A container without elements is valid, even though the labels file still has texts for symbols
  // it no longer uses.
  put("res/description/Tfix.res", "CONTAINER Tfix\n{\n}\n");
  auto empty = loaded->load_description("Tfix");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->elements.empty());

  put("res/strings_us/c4d_strings.str", "STRINGTABLE\n{\n  IDS_NAME \"Changed\";\n}\n");
  // The string table belongs to the directory load, so this change is looked for in a new load,
  // not in `loaded`.
  auto reloaded = host::load_resource_directory(dir_);
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  EXPECT_EQ(reloaded->strings(), (std::map<std::int32_t, std::string>{{0, "Changed"}}));
  // The strings are keyed by the number of their symbol, so a new value in the header moves the
  // same text from 0 to 3.
  put("res/c4d_symbols.h", "enum\n{\n  IDS_NAME = 3\n};\n");
  reloaded = host::load_resource_directory(dir_);
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  EXPECT_EQ(reloaded->strings(), (std::map<std::int32_t, std::string>{{3, "Changed"}}));
}

// One file to overwrite in the sound folder and the error expected for it. The line counts from 1
// in the file that the error names, which need not be the one overwritten.
struct BrokenCase {
  const char* name;
  const char* file;  // relative to the module folder
  const char* text;
  int line;
  const char* message_part;
  const char* error_file = nullptr;  // where the fault shows; null: the file itself
};

const BrokenCase broken_cases[] = {
    {"unterminated string", "res/strings_us/c4d_strings.str",
     "STRINGTABLE\n{\n  IDS_NAME \"Fix;\n}\n", 3, "unterminated string"},
    {"unknown string symbol", "res/strings_us/c4d_strings.str",
     "STRINGTABLE\n{\n  IDS_NAME \"Fix\";\n  IDS_OTHER \"x\";\n}\n", 4, "IDS_OTHER"},
    {"missing comma in enum", "res/c4d_symbols.h", "enum\n{\n  IDS_NAME = 0\n  _DUMMY_\n};\n", 3,
     "missing ','"},
    {"directive", "res/c4d_symbols.h", "#include \"x.h\"\nenum { IDS_NAME };\n", 1, "#include"},
    {"missing semicolon", "res/strings_us/description/Tfix.str",
     "STRINGTABLE Tfix\n{\n  Tfix \"Fix\";\n  FIX_LINK \"Link\"\n  FIX_REAL \"Real\";\n}\n", 4,
     "missing ';'"},
    {"bad escape", "res/strings_us/description/Tfix.str",
     "STRINGTABLE Tfix\n{\n  Tfix \"F\\qx\";\n}\n", 3, "escape"},
    {"lone high surrogate", "res/strings_us/c4d_strings.str",
     "STRINGTABLE\n{\n  IDS_NAME \"a\\uD800b\";\n}\n", 3, "'\\uD800' is a high surrogate"},
    {"high surrogate before another escape", "res/strings_us/c4d_strings.str",
     "STRINGTABLE\n{\n  IDS_NAME \"\\uDBFF\\u0041\";\n}\n", 3, "without a low one"},
    {"lone low surrogate", "res/strings_us/c4d_strings.str",
     "STRINGTABLE\n{\n  IDS_NAME \"\\uDC00\";\n}\n", 3, "'\\uDC00' is a low surrogate"},
    {"unknown element symbol", "res/description/Tfix.res",
     "CONTAINER Tfix\n{\n  REAL FIX_REAL { }\n  LONG FIX_NOPE { }\n}\n", 4, "FIX_NOPE"},
    {"unknown group symbol", "res/description/Tfix.res",
     "CONTAINER Tfix\n{\n  GROUP ID_TAGPROPERTIES { }\n}\n", 3, "ID_TAGPROPERTIES"},
    {"unknown element type", "res/description/Tfix.res",
     "CONTAINER Tfix\n{\n  LNK FIX_LINK { }\n}\n", 3, "LNK"},
    {"element brace missing", "res/description/Tfix.res",
     "CONTAINER Tfix\n{\n  LINK FIX_LINK { ACCEPT { Obase; }\n  REAL FIX_REAL { }\n}\n", 3,
     "LINK FIX_LINK is not closed"},
    {"container brace missing", "res/description/Tfix.res",
     "CONTAINER Tfix\n{\n  LINK FIX_LINK { }\n", 2, "CONTAINER Tfix is not closed"},
    {"option semicolon missing", "res/description/Tfix.res",
     "CONTAINER Tfix\n{\n  REAL FIX_REAL\n  {\n    UNIT METER\n  }\n}\n", 5, "missing ';'"},
    {"unknown unit", "res/description/Tfix.res",
     "CONTAINER Tfix\n{\n  REAL FIX_REAL { UNIT FEET; }\n}\n", 3, "UNIT"},
    {"stray closing brace", "res/description/Tfix.res", "CONTAINER Tfix\n{\n}\n}\n", 4,
     "after the closing"},
    {"unterminated comment", "res/description/Tfix.res", "CONTAINER Tfix\n/* no end\n{\n}\n", 2,
     "unterminated comment"},
    {"duplicate id", "res/description/Tfix.h", "enum { Tfix = 1, FIX_LINK = 7, FIX_REAL = 7 };\n",
     9, "FIX_REAL has the id 7 of FIX_LINK", "res/description/Tfix.res"},
    {"label missing", "res/strings_us/description/Tfix.str",
     "STRINGTABLE Tfix\n{\n  Tfix \"Fix\";\n  FIX_LINK \"Link\";\n}\n", 9,
     "no label for 'FIX_REAL'", "res/description/Tfix.res"},
};

TEST_F(ResourceFolder, MalformedFileIsOneErrorWithFileAndLine) {
  for (const BrokenCase& c : broken_cases) {
    SCOPED_TRACE(c.name);
    // The case before left its broken file behind, so the whole folder is written again and
    // exactly one file is wrong at a time.
    SetUp();
    put(c.file, c.text);
    fs::path error_file = dir_ / (c.error_file ? c.error_file : c.file);

    // Symbols and strings fail in the first step and the description's own files in the second, so
    // the error is taken from whichever step stops.
    std::optional<ResourceError> error;
    auto loaded = host::load_resource_directory(dir_);
    if (!loaded) {
      error = loaded.error();
    } else {
      auto description = loaded->load_description("Tfix");
      // An assertion ends the whole test, not just this case; the trace above then names the case
      // it stopped at.
      ASSERT_FALSE(description) << "the broken file was accepted";
      error = description.error();
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, ResourceError::Kind::malformed);
    EXPECT_EQ(fs::path(error->file), error_file);
    EXPECT_EQ(error->line, c.line) << error->text();
    EXPECT_NE(error->message.find(c.message_part), std::string::npos) << error->text();
    // The text is put together as file:line: message, a form that the separate fields must agree
    // with.
    EXPECT_EQ(error->text(), error->file + ":" + std::to_string(c.line) + ": " + error->message);
  }
}

// GROUPs nested `depth` deep around the fixture's elements, one GROUP a line
// from line 3.
std::string nested_groups(int depth) {
  std::string text = "CONTAINER Tfix\n{\n";
  for (int i = 0; i < depth; ++i) text += "GROUP {\n";
  text += "LINK FIX_LINK { } REAL FIX_REAL { }\n";
  for (int i = 0; i < depth; ++i) text += "}\n";
  return text + "}\n";
}

// Inputs an adversary would write: each is refused at its bound with one
// error, without running out of stack or memory on the way.
TEST_F(ResourceFolder, HostileFilesAreRefusedAtTheirBounds) {
  // Runs both steps as the test above does and gives the first error, or nothing when the folder
  // loads completely.
  auto loads = [&]() -> std::optional<ResourceError> {
    auto loaded = host::load_resource_directory(dir_);
    if (!loaded) return loaded.error();
    auto description = loaded->load_description("Tfix");
    if (!description) return description.error();
    return std::nullopt;
  };

  // Exactly the limit has to load. Together with the case one deeper, this fixes the bound from
  // both sides.
  put("res/description/Tfix.res", nested_groups(host::max_group_depth));
  std::optional<ResourceError> at_limit = loads();
  // The text after << is only evaluated when the check fails, and then there is an error to ask.
  EXPECT_FALSE(at_limit) << "GROUPs at the depth limit are refused: " << at_limit->text();

  struct {
    const char* name;
    const char* file;
    std::string text;
    int line;
    const char* message_part;
  } const cases[] = {
      {"GROUPs one deeper than the limit", "res/description/Tfix.res",
       nested_groups(host::max_group_depth + 1), 3 + host::max_group_depth,
       "GROUPs nested more than"},
      {"2000 nested GROUPs", "res/description/Tfix.res", nested_groups(2000),
       3 + host::max_group_depth, "GROUPs nested more than"},
      {"a '{' more than the tokens a file may have", "res/strings_us/c4d_strings.str",
       std::string(host::max_resource_tokens + 1, '{'), 1, "tokens"},
      {"a description's labels over the size limit", "res/strings_us/description/Tfix.str",
       std::string(host::max_resource_file_bytes + 1, '{'), 0, "bytes"},
      {"a symbol header over the size limit", "res/c4d_symbols.h",
       std::string(host::max_resource_file_bytes + 1, ' '), 0, "bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also takes away the deeply nested .res file written above, so that each case meets a sound
    // folder.
    SetUp();
    put(c.file, c.text);
    std::optional<ResourceError> error = loads();
    ASSERT_TRUE(error.has_value()) << "the hostile file was accepted";
    EXPECT_EQ(error->kind, ResourceError::Kind::malformed);
    EXPECT_EQ(fs::path(error->file), dir_ / c.file);
    EXPECT_EQ(error->line, c.line) << error->text();
    EXPECT_NE(error->message.find(c.message_part), std::string::npos) << error->text();
  }

  // The same bounds hold for texts parsed without a file.
  auto big = host::parse_symbol_header(std::string(host::max_resource_file_bytes + 1, ' '), "h");
  // Here too the size is what must be refused: a header of spaces alone has no wrong token to
  // complain about.
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message.find("bytes"), std::string::npos) << big.error().text();
}

// Goes from the outside in: no folder, a folder without res, a description that is not there, then
// single files taken away. The first two are the kind no_directory, the others missing_file.
TEST_F(ResourceFolder, AbsentFoldersAndFiles) {
  auto nowhere = host::load_resource_directory(dir_ / "nowhere");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind, ResourceError::Kind::no_directory);

  fs::create_directories(dir_ / "empty");
  auto no_res = host::load_resource_directory(dir_ / "empty");
  ASSERT_FALSE(no_res);
  EXPECT_EQ(no_res.error().kind, ResourceError::Kind::no_directory);

  auto loaded = host::load_resource_directory(dir_);
  ASSERT_TRUE(loaded);
  // A name with a path in it and an empty name get the same kind of error as an unknown
  // description.
  for (const char* name : {"Tnone", "../res/description/Tfix", ""}) {
    auto description = loaded->load_description(name);
    ASSERT_FALSE(description) << name;
    EXPECT_EQ(description.error().kind, ResourceError::Kind::missing_file) << name;
  }
  // `loaded` was read while this file was still there. The labels are opened only by
  // load_description, so the loss shows there, and the error has to name the labels and not the
  // .res file.
  fs::remove(dir_ / "res/strings_us/description/Tfix.str");
  auto without_labels = loaded->load_description("Tfix");
  ASSERT_FALSE(without_labels);
  EXPECT_EQ(without_labels.error().kind, ResourceError::Kind::missing_file);
  EXPECT_EQ(fs::path(without_labels.error().file), dir_ / "res/strings_us/description/Tfix.str");

  // The symbols are needed by the first step, so now the directory load itself fails. The labels
  // file is still gone at this point, but the error must name the symbol header.
  fs::remove(dir_ / "res/c4d_symbols.h");
  auto no_symbols = host::load_resource_directory(dir_);
  ASSERT_FALSE(no_symbols);
  EXPECT_EQ(no_symbols.error().kind, ResourceError::Kind::missing_file);
  EXPECT_EQ(fs::path(no_symbols.error().file), dir_ / "res/c4d_symbols.h");
}

}  // namespace
