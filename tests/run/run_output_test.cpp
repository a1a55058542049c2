#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>

#include "host/scene.h"
#include "output/columns.h"
#include "output/json_output.h"
#include "output/output_file.h"
#include "output/report_html.h"
#include "output/text_sink.h"
#include "run/run_record.h"
#include "run/runner.h"
#include "scene/placement.h"

namespace {

using tool::RunEvent;
using tool::RunEventType;
using tool::RunRecord;

constexpr double pi = std::numbers::pi;

Matrix translation(float x, float y, float z) {
  return {{x, y, z}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
}

// Two frames of three objects; "<b>&" is picked up by "arm" at frame 1.
RunRecord small_record() {
  RunRecord r;
  r.scene = "small.json";
  r.fps = 24;
  r.object_names = {"base", "<b>&", "arm"};
  const Matrix turned = host::placement({5, 0, -2}, {static_cast<float>(pi / 2), 0, 0}, {1, 1, 1});
  // Frame 0 lists its objects out of scene order on purpose.
  r.frames.resize(2);
  r.frames[0].frame = 0;
  r.add(r.frames[0], "arm", "base", turned);
  r.add(r.frames[0], "<b>&", std::nullopt, translation(1, 2, 3));
  r.add(r.frames[0], "base", std::nullopt, translation(0, 0, 0));
  r.frames[1].frame = 1;
  r.add(r.frames[1], "base", std::nullopt, translation(0, 0, 0));
  r.add(r.frames[1], "<b>&", "arm", translation(1, 2, 3.0000005f));
  r.add(r.frames[1], "arm", "base", turned);
  RunEvent captured{
      .type = RunEventType::pose_captured, .frame = 0, .object = "<b>&", .tag = "grip"};
  captured.position = {1, 2, 3};
  captured.rotation = {0.1f, 0, 0};
  r.events.push_back(captured);
  RunEvent change{
      .type = RunEventType::parent_changed, .frame = 1, .object = "<b>&", .new_parent = "arm"};
  change.before = translation(1, 2, 3);
  change.after = translation(1, 2, 3.0000005f);
  r.events.push_back(change);
  RunEvent applied{.type = RunEventType::pose_applied, .frame = 1, .object = "<b>&", .tag = "grip"};
  applied.after = translation(1, 2, 3.0000005f);
  r.events.push_back(applied);
  return r;
}

TEST(Placement, AnglesComeBackFromTheMatrix) {
  struct Case {
    Vector hpb_degrees;
    Vector scale;
    Vector expected_degrees;
  } cases[] = {
      {{0, 0, 0}, {1, 1, 1}, {0, 0, 0}},
      {{30, 20, 10}, {1, 1, 1}, {30, 20, 10}},
      {{300, -80, 200}, {2, 0.5f, 3}, {300, -80, 200}},  // axis lengths do not matter
      {{-90, 45, -10}, {1, 1, 1}, {270, 45, 350}},       // wrapped into one turn
      {{40, 90, 10}, {1, 1, 1}, {0, 90, 50}},            // straight up: the turn goes into bank
      {{40, -90, 10}, {1, 1, 1}, {0, -90, 330}},
  };
  for (const Case& c : cases) {
    const float d = static_cast<float>(pi / 180);
    const Vector hpb{c.hpb_degrees.x * d, c.hpb_degrees.y * d, c.hpb_degrees.z * d};
    const tool::Angles a = tool::matrix_angles(host::placement({1, 2, 3}, hpb, c.scale));
    EXPECT_NEAR(a.h / d, c.expected_degrees.x, 1e-3) << c.hpb_degrees.x;
    EXPECT_NEAR(a.p / d, c.expected_degrees.y, 1e-3) << c.hpb_degrees.x;
    EXPECT_NEAR(a.b / d, c.expected_degrees.z, 1e-3) << c.hpb_degrees.x;
  }
}

// The kept angles follow every change of an axis, and only the offset may
// differ between two matrices that share them.
TEST(Placement, LatestAnglesAreThoseOfTheMatrixAsked) {
  const Matrix turned = host::placement({1, 2, 3}, {0.5f, 0.2f, 0.1f}, {1, 1, 1});
  Matrix moved = turned;  // the same axes elsewhere
  moved.off = {7, 8, 9};
  const Matrix banked = host::placement({1, 2, 3}, {0.5f, 0.2f, 0.9f}, {1, 1, 1});
  Matrix signed_zero = host::placement({0, 0, 0}, {0, 0, 0}, {1, 1, 1});
  signed_zero.v1.y = -0.0f;
  tool::LatestAngles latest;
  const Matrix* const asked[] = {&turned, &moved, &banked, &turned, &signed_zero, &turned};
  for (const Matrix* m : asked) {
    const tool::Angles expected = tool::matrix_angles(*m);
    const tool::Angles& a = latest.of(*m);
    EXPECT_EQ(a.h, expected.h);
    EXPECT_EQ(a.p, expected.p);
    EXPECT_EQ(a.b, expected.b);
  }
}

TEST(Placement, HeadingTurnsXTowardZ) {
  const Matrix m = host::placement({0, 0, 0}, {static_cast<float>(pi / 2), 0, 0}, {2, 1, 1});
  EXPECT_NEAR(m.v1.x, 0, 1e-6);
  EXPECT_NEAR(m.v1.z, 2, 1e-6);  // scaled x axis
  EXPECT_NEAR(m.v3.x, -1, 1e-6);
}

TEST(Placement, JumpIsTheLargestComponentDifference) {
  const Matrix a = translation(1, 2, 3);
  EXPECT_EQ(tool::placement_jump(a, a), 0.0);
  Matrix b = a;
  b.off.y = 2.5f;
  b.v2.z = -0.75f;  // an axis counts like the offset
  EXPECT_EQ(tool::placement_jump(a, b), 0.75);
  EXPECT_EQ(tool::placement_jump(b, a), 0.75);
}

// The jump as printed: rounding of the 32-bit matrices reads 0, a move is
// shown to the precision of the component that moved.
TEST(Placement, MeasuredJumpIsRoundedToThePrecisionOfTheMatrix) {
  const float below_one = std::nextafter(0.75f, 1.0f);  // one unit in the last place, 5.96e-8
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    Matrix before, after;
    const char* text;
  };
  Matrix axis_ulp = translation(0, 0, 0), axis_moved = translation(10000, 0, 0);
  axis_ulp.v1 = {0.75f, 0.6f, 0};
  Matrix axis_ulp_after = axis_ulp;
  axis_ulp_after.v1.x = below_one;
  Matrix axis_moved_after = axis_moved;
  axis_moved_after.v2.y = 1.0f - 0x1p-10f;
  Matrix nan_after = translation(1, 2, 3), inf_after = translation(1, 2, 3);
  nan_after.v3.z = std::nanf("");
  inf_after.off.x = inf;
  const Case cases[] = {
      {"the same matrix", translation(1, 2, 3), translation(1, 2, 3), "0"},
      {"one unit in the last place of an axis", axis_ulp, axis_ulp_after, "0"},
      {"four units at an offset of 3", translation(1, 2, 3), translation(1, 2, 3 + 4 * 0x1p-22f),
       "0"},
      {"five units at an offset of 3", translation(1, 2, 3), translation(1, 2, 3 + 5 * 0x1p-22f),
       "0.0000012"},
      {"an offset's move", translation(1, 2, 1.5f), translation(1, 2, 2), "0.5"},
      {"a far offset's rounding", translation(10000, 0, 0), translation(10000.004f, 0, 0), "0"},
      {"an axis turned beside a far offset", axis_moved, axis_moved_after, "0.0009766"},
      {"a component that became NaN", translation(1, 2, 3), nan_after, "nan"},
      {"an offset that became infinite", translation(1, 2, 3), inf_after, "inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool::jump_text(tool::measured_jump(c.before, c.after)), c.text) << c.what;
  }
}

TEST(RunRecord, ParentChangeLineNamesBothParentsAndTheJump) {
  RunEvent e{
      .type = RunEventType::parent_changed, .frame = 20, .object = "box", .new_parent = "carrier"};
  e.before = e.after = translation(1, 2, 3);
  EXPECT_EQ(tool::parent_change_line(e), "frame 20  box: none -> carrier (tag), jump 0");
  e.old_parent = "carrier";
  e.new_parent.reset();
  e.source = tool::ChangeSource::user;
  e.after.off.x = 1.5f;
  EXPECT_EQ(tool::parent_change_line(e), "frame 20  box: carrier -> none (user), jump 0.5");
}

TEST(RunRecord, FrameTableInSceneOrderWithTheEventsOnTheirRows) {
  const std::string table = tool::frame_table(small_record());
  const std::string expected =
      " frame  object  parent          x          y          z        H        P        B  events\n"
      "     0  base    none        0.000      0.000      0.000     0.00     0.00     0.00\n"
      "     0  <b>&    none        1.000      2.000      3.000     0.00     0.00     0.00  pose "
      "captured\n"
      "     0  arm     base        5.000      0.000     -2.000    90.00     0.00     0.00\n"
      "     1  base    none        0.000      0.000      0.000     0.00     0.00     0.00\n"
      "     1  <b>&    arm         1.000      2.000      3.000     0.00     0.00     0.00  none -> "
      "arm, "
      "jump 0; pose put back\n"
      "     1  arm     base        5.000      0.000     -2.000    90.00     0.00     0.00\n";
  EXPECT_EQ(table, expected);
}

TEST(Columns, DisplayWidthCountsScreenColumnsNotBytes) {
  const struct {
    const char* text;
    std::size_t width;
  } cases[] = {
      {"", 0},
      {"box", 3},
      {"W\u00fcrfel", 6},   // two bytes for one character
      {"\u7bb1\u5b50", 4},  // wide characters: two columns each
      {"\U0001F4E6", 2},    // an emoji, four bytes
      {"e\u0301", 1},       // a combining accent takes no column
      {"a\xff", 2},         // a byte that is no UTF-8: one column
      {"\xe2\x82", 2},      // a cut sequence: one column a byte
      {"\xc0\xaf", 2},      // an overlong form is not a character
      {"\xed\xa0\x80", 3},  // nor is a surrogate
      {"a\tb\u7bb1c", 6},   // ASCII, controls too, one column a byte around a wide one
  };
  for (const auto& c : cases) EXPECT_EQ(tool::display_width(c.text), c.width) << c.text;
  EXPECT_EQ(tool::padded("\u7bb1", 4), "\u7bb1  ");
  EXPECT_EQ(tool::padded("W\u00fc", 4, tool::Align::right), "  W\u00fc");
  EXPECT_EQ(tool::padded("toolong", 3), "toolong");
}

// The writers' text goes out in pieces of at most piece_size, in order, a
// text longer than a piece on its own; after the first failed write nothing
// more is written and finish gives that failure.
TEST(TextSink, WritesBoundedPiecesInOrderAndStopsAtTheFirstFailure) {
  std::vector<std::string> pieces;
  tool::TextSink sink([&](std::string_view piece) -> host::Result<void> {
    pieces.emplace_back(piece);
    return {};
  });
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    const std::string line = "row " + std::to_string(i) + "\n";
    sink << line;
    expected += line;
  }
  const std::string big(tool::TextSink::piece_size * 2 + 3, 'x');
  sink << big << 'z';
  expected += big + "z";
  ASSERT_TRUE(sink.finish());
  std::string joined;
  for (const std::string& p : pieces) {
    if (p != big) {
      EXPECT_LE(p.size(), tool::TextSink::piece_size);
    }
    joined += p;
  }
  EXPECT_EQ(joined, expected);
  EXPECT_GT(pieces.size(), 3u);

  // The second write fails.
  pieces.clear();
  tool::TextSink failing([&](std::string_view piece) -> host::Result<void> {
    if (!pieces.empty()) return host::Error{"out", 0, "cannot write: disk full"};
    pieces.emplace_back(piece);
    return {};
  });
  for (int i = 0; i < 3; ++i) failing << std::string(tool::TextSink::piece_size - 1, 'a');
  const host::Result<void> done = failing.finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "out: cannot write: disk full");
  EXPECT_EQ(pieces.size(), 1u);
}

TEST(RunRecord, FrameTableColumnsStayStraightWithUtf8Names) {
  RunRecord r;
  r.object_names = {"W\u00fcrfel", "\u7bb1", "box"};
  r.frames.resize(1);
  r.add(r.frames[0], "W\u00fcrfel", "Tr\u00e4ger", translation(1, 2, 3));
  r.add(r.frames[0], "\u7bb1", std::nullopt, translation(4, 5, 6));
  r.add(r.frames[0], "box", "\u7bb1", translation(7, 8, 9));
  std::istringstream lines(tool::frame_table(r));
  std::string header, row;
  std::getline(lines, header);
  ASSERT_TRUE(header.ends_with("  events"));
  const std::size_t width = tool::display_width(header) - std::string("  events").size();
  int rows = 0;
  while (std::getline(lines, row)) {
    ++rows;
    EXPECT_EQ(tool::display_width(row), width) << row;
    // The x column ends at the same screen column as its heading.
    const std::size_t x_end = tool::display_width(header.substr(0, header.find(" x") + 2));
    const std::size_t one = row.find("1.000"), four = row.find("4.000"), seven = row.find("7.000");
    const std::size_t at = std::min({one, four, seven});
    EXPECT_EQ(tool::display_width(row.substr(0, at + 5)), x_end) << row;
  }
  EXPECT_EQ(rows, 3);
}

TEST(JsonOutput, SchemaReadsBack) {
  RunRecord r = small_record();
  r.frames[1].objects[0].world = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
  r.frames[1].objects[2].world.off.x = 0.1f;
  r.frames[1].objects[2].world.v1.y = std::nanf("");
  const std::string text = tool::run_json(r);
  const nlohmann::json j = nlohmann::json::parse(text);

  EXPECT_EQ(j["format"], "tolvane-bench-run");
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["scene"], "small.json");
  EXPECT_EQ(j["fps"], 24);
  EXPECT_EQ(j["matrix"], nlohmann::json({"off.x", "off.y", "off.z", "v1.x", "v1.y", "v1.z", "v2.x",
                                         "v2.y", "v2.z", "v3.x", "v3.y", "v3.z"}));
  EXPECT_EQ(j["objects"], nlohmann::json({"base", "<b>&", "arm"}));

  ASSERT_EQ(j["frames"].size(), 2u);
  const nlohmann::json& f0 = j["frames"][0];
  EXPECT_EQ(f0["frame"], 0);
  std::vector<std::string> order;
  for (const auto& o : f0["objects"]) order.push_back(o["name"]);
  EXPECT_EQ(order, (std::vector<std::string>{"base", "<b>&", "arm"}));
  EXPECT_TRUE(f0["objects"][0]["parent"].is_null());
  EXPECT_EQ(f0["objects"][2]["parent"], "base");

  const nlohmann::json& f1 = j["frames"][1]["objects"];
  EXPECT_EQ(f1[0]["world"], nlohmann::json({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(f1[1]["world"][2].get<float>(), 3.0000005f);  // the float, exactly
  EXPECT_TRUE(f1[2]["world"][4].is_null());
  // The shortest text of the 32-bit value, not of its double.
  EXPECT_NE(text.find("\"world\": [0.1, "), std::string::npos);

  ASSERT_EQ(j["events"].size(), 3u);
  const nlohmann::json& captured = j["events"][0];
  EXPECT_EQ(captured["type"], "pose_captured");
  EXPECT_EQ(captured["tag"], "grip");
  EXPECT_EQ(captured["position"], nlohmann::json({1, 2, 3}));
  EXPECT_EQ(captured["rotation"][0].get<float>(), 0.1f);
  const nlohmann::json& change = j["events"][1];
  EXPECT_EQ(change["type"], "parent_changed");
  EXPECT_EQ(change["frame"], 1);
  EXPECT_EQ(change["object"], "<b>&");
  EXPECT_TRUE(change["from"].is_null());
  EXPECT_EQ(change["to"], "arm");
  EXPECT_EQ(change["by"], "tag");
  EXPECT_EQ(change["jump"].get<double>(), double{3.0000005f} - 3.0);
  EXPECT_EQ(change["after"][2].get<float>(), 3.0000005f);
  EXPECT_EQ(j["events"][2]["type"], "pose_applied");
  EXPECT_EQ(j["events"][2]["world"].size(), 12u);
}

TEST(JsonOutput, EmptyRunIsValid) {
  const nlohmann::json j = nlohmann::json::parse(tool::run_json(RunRecord{}));
  EXPECT_TRUE(j["frames"].empty());
  EXPECT_TRUE(j["events"].empty());
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(OutputFile, WritesWholeFilesAndLeavesNothingOnFailure) {
  const std::string dir = std::string(TOLVANE_BINARY_DIR) + "/tests/run/output";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/run.json";
  ASSERT_TRUE(tool::write_file(path, "first"));
  ASSERT_TRUE(tool::write_file(path, "second"));  // replaces
  EXPECT_EQ(read_text(path), "second");
  EXPECT_FALSE(std::filesystem::exists(path + ".partial"));

  const std::string missing = dir + "/no-such-dir/run.json";
  const host::Result<void> written = tool::write_file(missing, "x");
  ASSERT_FALSE(written);
  const std::string error = written.error().text();
  EXPECT_EQ(error.rfind(missing + ": cannot write: ", 0), 0u) << error;
}

// Every element opened is closed, in order (void elements aside).
void expect_balanced_tags(const std::string& html) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::vector<std::string> open;
  for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    std::size_t i = at + 1;
    const bool closing = i < html.size() && html[i] == '/';
    if (closing) ++i;
    if (i >= html.size() || !letter(html[i])) continue;
    const std::size_t name_start = i;
    while (i < html.size() && (letter(html[i]) || digit(html[i]))) ++i;
    const std::string name = html.substr(name_start, i - name_start);
    const std::size_t end = html.find('>', i);
    if (end == std::string::npos) break;
    if (html[end - 1] == '/' || name == "meta") continue;
    if (closing) {
      ASSERT_FALSE(open.empty()) << "</" << name << "> closes nothing";
      ASSERT_EQ(open.back(), name) << "</" << name << "> closes <" << open.back() << ">";
      open.pop_back();
    } else {
      open.push_back(name);
    }
  }
  EXPECT_TRUE(open.empty()) << "<" << open.back() << "> is never closed";
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ReportHtml, SelfContainedViewsTimelineAndTables) {
  const std::string html = tool::report_html(small_record());
  expect_balanced_tags(html);
  EXPECT_EQ(count(html, "<svg class=\"plot\""), 2u);
  EXPECT_NE(html.find("Top view (x right, z up)"), std::string::npos);
  EXPECT_EQ(count(html, "<svg class=\"timeline\""), 1u);
  // Each event is marked in both views and on the timeline; the change and
  // the pose of frame 1 share one place, so one glyph with a count.
  EXPECT_EQ(count(html, "<g class=\"marker\" data-events=\"0\" data-frame=\"0\""), 3u);
  EXPECT_EQ(count(html, "<g class=\"marker\" data-events=\"1 2\" data-frame=\"1\""), 3u);
  // The views number the groups as the list of events does.
  EXPECT_EQ(count(html, "<text class=\"event-number\""), 4u);
  EXPECT_NE(html.find(">#2-3</text>"), std::string::npos);
  EXPECT_EQ(count(html, "<text class=\"count\""), 3u + 1u);  // and the legend's
  EXPECT_EQ(count(html, "<script"), 2u);                     // the record and the scrubber, inline
  // The change table carries the jump: two units in the last place read as kept.
  EXPECT_NE(html.find("<td class=\"n kept\">0</td>"), std::string::npos);
  // Nothing is fetched from elsewhere.
  EXPECT_EQ(html.find("src="), std::string::npos);
  EXPECT_EQ(html.find("href="), std::string::npos);
  EXPECT_EQ(html.find("url("), std::string::npos);
}

TEST(ReportHtml, TheUprightViewIsTheOneTheMotionSpreadsIn) {
  struct Case {
    Vector step;  // of "<b>&" from frame 0 to 1
    const char* view;
  };
  const Case cases[] = {{{40, 1, 0}, "Front view (x right, y up)"},
                        {{0, 1, 40}, "Side view (z right, y up)"}};
  for (const Case& c : cases) {
    RunRecord r = small_record();
    r.frames[1].objects[1].world = translation(c.step.x, c.step.y, c.step.z);
    EXPECT_NE(tool::report_html(r).find(c.view), std::string::npos) << c.view;
  }
}

TEST(ReportHtml, TheEmbeddedRecordCannotEndItsScript) {
  RunRecord r = small_record();
  r.object_names[0] = "</script><b>";  // the rows name it by its place
  const std::string html = tool::report_html(r);
  EXPECT_EQ(count(html, "</script>"), 2u);
  expect_balanced_tags(html);
}

TEST(ReportHtml, NamesAreEscaped) {
  const std::string html = tool::report_html(small_record());
  EXPECT_EQ(html.find("<b>&"), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;&amp;"), std::string::npos);
  EXPECT_EQ(tool::html_escape("a\"b'c"), "a&quot;b&#39;c");
}

TEST(ReportHtml, JumpsBeyondFloatPrecisionStandOut) {
  RunRecord r = small_record();
  EXPECT_EQ(count(tool::report_html(r), "class=\"n moved\""), 0u);
  r.events[1].after.off.x = 1.5f;
  EXPECT_EQ(count(tool::report_html(r), "class=\"n moved\""), 1u);
}

// The colours of a page's objects, in the order of its legend.
std::vector<std::string> colours(const std::string& html) {
  std::vector<std::string> out;
  const std::string key = "<span class=\"swatch\" style=\"background:";
  for (std::size_t at = html.find(key); at != std::string::npos; at = html.find(key, at + 1)) {
    const std::size_t from = at + key.size();
    out.push_back(html.substr(from, html.find('"', from) - from));
  }
  out.pop_back();  // the top level's
  return out;
}

// A run of `n` objects standing still over `frames` frames.
RunRecord still_objects(std::size_t n, std::int32_t frames) {
  RunRecord r;
  r.scene = "many.json";
  for (std::size_t i = 0; i < n; ++i) r.object_names.push_back("o" + std::to_string(i));
  for (std::int32_t f = 0; f < frames; ++f) {
    tool::FrameRecord frame{f, {}};
    for (std::size_t i = 0; i < n; ++i)
      frame.objects.push_back({std::uint32_t(i), UINT32_MAX, translation(float(i), 0, 0)});
    r.frames.push_back(std::move(frame));
  }
  return r;
}

TEST(ReportHtml, EveryObjectHasItsOwnColour) {
  for (std::size_t n : {1u, 2u, 9u, 40u}) {
    std::vector<std::string> c = colours(tool::report_html(still_objects(n, 2)));
    ASSERT_EQ(c.size(), n);
    std::sort(c.begin(), c.end());
    EXPECT_EQ(std::unique(c.begin(), c.end()), c.end()) << n << " objects share a colour";
  }
}

TEST(ReportHtml, FindingsAndNotesStandAtTheirFrameAndObject) {
  RunRecord r = small_record();
  // A move that lost the world placement: 3 units off in x, the largest
  // component before it 4.
  r.events[1].before = translation(1, 2, 4);
  r.events[1].after = translation(4, 2, 4);
  r.log.findings = {"the tag on \"<b>&\" changed its world matrix across the move (by 0.75)",
                    "a finding at the end"};
  r.log.finding_frames = {1};
  r.log.notes = {"frame 0: press_button (small.json:9) did not happen: object \"arm\" was deleted"};
  const std::string html = tool::report_html(r);
  expect_balanced_tags(html);
  EXPECT_NE(html.find("<li class=\"remark finding\" id=\"remark-0\" data-frame=\"1\" "
                      "data-object=\"&lt;b&gt;&amp;\">"),
            std::string::npos);
  EXPECT_NE(html.find("<li class=\"remark finding\" id=\"remark-1\"><span class=\"kind\">finding"
                      "</span> <span class=\"when\">not at a frame</span>"),
            std::string::npos);
  EXPECT_NE(html.find("<li class=\"remark note\" id=\"remark-2\" data-frame=\"0\" "
                      "data-object=\"arm\">"),
            std::string::npos);
  // The finding's relative figure beside the move's jump in world units.
  EXPECT_NE(html.find("in world units: 3; divided by 4 it is 0.75."), std::string::npos);
  // One marker on the timeline's lane per frame with findings or notes.
  EXPECT_EQ(count(html, "<g class=\"remark-mark\" data-frame=\"1\" data-remarks=\"0\">"), 1u);
  EXPECT_EQ(count(html, "<g class=\"remark-mark\" data-frame=\"0\" data-remarks=\"2\">"), 1u);
}

TEST(ReportHtml, ALargeRunIsDrawnInPartAndKeepsEveryEvent) {
  const std::size_t n = tool::report_drawn_objects + 300;
  RunRecord r = still_objects(n, 3);
  for (std::size_t i = 0; i < n; i += 2) {
    RunEvent e{.type = RunEventType::object_deleted, .frame = 2, .object = r.object_names[i]};
    r.events.push_back(e);
  }
  const std::string last = r.object_names[n - 1];
  r.log.notes = {"frame 1: a note on \"" + last + "\""};
  const std::string html = tool::report_html(r);
  expect_balanced_tags(html);
  EXPECT_EQ(count(html, "<g class=\"row\""), tool::report_drawn_objects);
  EXPECT_NE(html.find("this page draws " + std::to_string(tool::report_drawn_objects) + " of its " +
                      std::to_string(n) + " objects"),
            std::string::npos);
  // The object a note names is drawn, though it has no event.
  EXPECT_NE(html.find("<g class=\"row\" data-object=\"" + last + "\">"), std::string::npos);
  // The embedded record: every event, the drawn objects' frames only.
  EXPECT_EQ(count(html, "\"type\": \"object_deleted\""), r.events.size());
  EXPECT_EQ(count(html, "{\"name\": \"" + last + "\""), 3u);
  EXPECT_EQ(count(html, "{\"name\": \"o1\""), 0u);
}

// Positions at the ends of float's range, or none, still make a page (the
// sanitized build stops on any overflow in placing markers and labels).
TEST(ReportHtml, PositionsBeyondAnyViewMakeAPage) {
  RunRecord r = small_record();
  const float huge = std::numeric_limits<float>::max();
  r.frames[0].objects[0].world = translation(huge, -huge, 0);
  r.frames[1].objects[1].world = translation(std::numeric_limits<float>::quiet_NaN(), 0, 0);
  r.events[0].position = {huge, huge, -huge};
  r.events[1].after = translation(std::numeric_limits<float>::infinity(), 0, 0);
  expect_balanced_tags(tool::report_html(r));
}

TEST(ReportHtml, DefaultSceneRun) {
  host::Host h;
  const tool::RunResult run = tool::run_scene(h, TOLVANE_MODULE_FILE, tool::default_scene_text(),
                                              tool::default_scene_name, {});
  ASSERT_EQ(run.ending, tool::RunEnding::played) << run.error;
  const RunRecord& r = run.record;
  ASSERT_EQ(r.frames.size(), 91u);
  // The pick-up keeps the box where it is, then it moves with the carrier.
  auto change = std::find_if(r.events.begin(), r.events.end(), [](const RunEvent& e) {
    return e.type == RunEventType::parent_changed;
  });
  ASSERT_NE(change, r.events.end());
  const RunEvent& pick_up = *change;
  EXPECT_EQ(pick_up.frame, 20);
  EXPECT_LT(pick_up.jump(), 1e-4);
  const std::string html = tool::report_html(r);
  expect_balanced_tags(html);
  EXPECT_NE(html.find("carrier, frames 20 to 90"), std::string::npos);
}

}  // namespace
