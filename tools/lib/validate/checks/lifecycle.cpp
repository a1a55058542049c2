// The module's life as the host drives it: load, message 1, start, end, and
// the answers to the actions it does not serve.
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "abi/module_entry.h"
#include "host/findings.h"
#include "host/paths.h"
#include "validate/checks/check.h"

namespace tool::checks {
namespace {

// Probe::start() already fails on any step that does not answer success, so what is left to test
// here is what those steps did: console, registration and, after the end, the resources.
void order(Probe& p) {
  p.start();
  const std::vector<std::string>& console = p.h().console();
  if (!is_banner(console)) {
    fail("start printed " + std::to_string(console.size()) +
         " console lines, not the four of the banner");
  }
  // tag_id() gives 0 when the host took no tag type.
  if (!p.tag_id()) {
    fail("start registered no tag type");
  }
  p.expect("end", p.session().end(), RESULT_OK);
  if (p.h().live_resources() != 0) fail("the end left the module's resources loaded");
}

// Loads are counted: two loads, then two ends, with the host's count of live resources read after
// each end to see which one released them.
void nesting(Probe& p) {
  host::Session& s = p.session();
  p.open();
  p.expect_load("the first load", s.load());
  p.expect("the second load", s.load(), RESULT_OK);
  p.expect("message 1", s.message(MODULE_MESSAGE_LOAD_RESOURCES), RESULT_OK);
  p.expect("start", s.start(), RESULT_OK);
  // With a count of 0 here, both ends would be followed by 0 and the check could not tell an early
  // release from a correct one.
  if (p.h().live_resources() == 0) {
    skip("the module holds no resources after message 1, so its ends look alike");
  }
  p.expect("the first end", s.end(), RESULT_OK);
  if (p.h().live_resources() == 0) fail("the first of two ends released the module's resources");
  // Message 0 is sent while one load is still open, so it also shows that the module still answers
  // after the first end.
  p.expect("message 0 between the ends", s.message(MODULE_MESSAGE_NONE), RESULT_OK);
  p.expect("the second end", s.end(), RESULT_OK);
  if (p.h().live_resources() != 0) fail("the second end left the resources loaded");
}

void refused_versions(Probe& p) {
  struct Case {
    std::int32_t version;
    std::int32_t load;
  };
  // 7499 and 7500 sit on the two sides of the limit, so a comparison that is off by one shows; 0
  // is the far low value.
  for (const Case c :
       {Case{7499, RESULT_REFUSED}, Case{0, RESULT_REFUSED}, Case{7500, RESULT_OK}}) {
    // A new host and session for each version: the host reports one version for its whole life,
    // and an earlier case's loads must not count in this one.
    p.fresh(c.version);
    p.open();
    const std::string what = "the load from a host of version " + std::to_string(c.version);
    if (c.load == RESULT_OK) {
      p.expect_load(what, p.session().load());
    } else {
      p.expect(what, p.session().load(), c.load);
    }
    // A refused load still counts: its end balances it.
    p.expect("the end after it", p.session().end(), RESULT_OK);
  }
}

// The null path has to go through the raw call(), with the services pointer given by hand. The
// load is refused, yet it counts, which the next load and the two ends show.
void refused_paths(Probe& p) {
  p.open();
  host::Session& s = p.session();
  void* services = const_cast<HostServices*>(p.h().services());
  p.expect("a load without a path", s.call(ACTION_LOAD, services, nullptr, nullptr),
           RESULT_REFUSED);
  // Refused, the module counts as loaded: the next load is a repeated one.
  std::string path = p.module();
  // path is a local copy because the call takes a writable pointer. RESULT_OK is wanted since this
  // is the second load by the module's count, although the first was refused.
  p.expect("the load after it", s.call(ACTION_LOAD, services, nullptr, path.data()), RESULT_OK);
  // Two ends for two loads, the refused one included.
  for (int i = 0; i < 2; ++i) {
    p.expect("an end", s.call(ACTION_END, nullptr, nullptr, nullptr), RESULT_OK);
  }
}

// Without message 1 the start must still answer success and print its banner; the only difference
// from a normal start is that the host sees no registration.
void start_before_message(Probe& p) {
  p.open();
  p.expect_load("load", p.session().load());
  p.expect("a start before message 1", p.session().start(), RESULT_OK);
  if (!p.h().registrations().empty()) {
    fail("a start before message 1 registered " + p.h().registrations().front().name);
  }
  if (!is_banner(p.h().console())) {
    fail("a start before message 1 printed " + std::to_string(p.h().console().size()) +
         " console lines, not the four of the banner");
  }
  p.expect("end", p.session().end(), RESULT_OK);
}

// The same codes are sent twice, to a module that is mapped but not loaded and then to a loaded
// one, so an answer that depends on the load shows up as a mismatch in one of the passes.
void action_codes(Probe& p) {
  p.open();
  struct Case {
    std::int32_t action;
    std::int32_t result;
  };
  // Only ACTION_FOUR has an answer of its own. The others lie around the served codes and below
  // zero, and must all give RESULT_FAILED.
  const Case cases[] = {{ACTION_FOUR, RESULT_ACTION_FOUR},
                        {0, RESULT_FAILED},
                        {5, RESULT_FAILED},
                        {7, RESULT_FAILED},
                        {-1, RESULT_FAILED}};
  auto all = [&](const char* when) {
    for (const Case& c : cases) {
      p.expect("action " + std::to_string(c.action) + " " + when,
               p.session().call(c.action, nullptr, nullptr, nullptr), c.result);
    }
  };
  all("before the load");
  p.expect_load("load", p.session().load());
  all("after the load");
  p.expect("end", p.session().end(), RESULT_OK);
}

// Messages other than 0 and 1 are no module's to serve: each is answered
// with failure and changes nothing, whatever its data, before and after
// the start.
void unhandled_messages(Probe& p) {
  p.open();
  host::Session& s = p.session();
  using limits = std::numeric_limits<std::int32_t>;
  // Seven ids, each sent with and without data, make 14 messages a pass and 28 in the check. The
  // two limits catch an id that is used as an index or narrowed.
  const std::int32_t ids[] = {2, 3, -1, 100, 1000, limits::max(), limits::min()};
  std::int32_t word = 1;
  void* const data[] = {nullptr, &word};
  auto all = [&](const char* when) {
    for (const std::int32_t id : ids) {
      for (void* d : data) {
        const std::string what =
            "message " + std::to_string(id) + (d ? " with data" : "") + " " + when;
        host::Trace& trace = p.h().trace();
        // The trace runs around one message at a time, and the mark is taken after it starts, so
        // any growth of the list comes from this message alone.
        trace.start();
        const std::size_t mark = trace.calls().size();
        p.expect(what, s.message(id, d), RESULT_FAILED);
        if (trace.calls().size() != mark) {
          // calls()[mark] is the first call the message made, which names the culprit in the
          // failure.
          fail(what + " called " + trace.calls()[mark].text() +
               ": a message the module does not serve changes nothing");
        }
        trace.stop();
      }
    }
  };
  p.expect_load("load", s.load());
  all("before message 1");
  p.expect("message 1", s.message(MODULE_MESSAGE_LOAD_RESOURCES), RESULT_OK);
  p.expect("start", s.start(), RESULT_OK);
  all("after start");
  p.expect("end", s.end(), RESULT_OK);
}

// Message 1 loads the resources at most once: later messages 1 answer as
// the first did and ask the host for no other load, whether the first load
// gave the resources or failed.
void repeated_message(Probe& p) {
  // Findings of both rounds are collected, so a fault in the round that succeeds does not hide one
  // in the round with the refused load.
  std::vector<std::string> wrong;
  for (const bool refused : {false, true}) {
    host::Host& h = p.fresh();
    // The refusal is set before the module is opened, so it is in force when the first message 1
    // asks for the resources.
    if (refused) h.refuse(host::Refusal::resource_load);
    p.open();
    host::Session& s = p.session();
    const std::string when =
        refused ? " with " + host::named<entry::resource_load>(" failing") : std::string();
    p.expect_load("load", s.load());
    const std::optional<std::int32_t> first = s.message(MODULE_MESSAGE_LOAD_RESOURCES);
    // The first answer is dereferenced below as the measure for the later ones, so a stop has to
    // end the check here.
    if (!first) fail("message 1" + when + " stopped: " + h.stop_message());
    const std::int32_t wanted = refused ? RESULT_FAILED : RESULT_OK;
    if (auto e = p.mismatch("the first message 1" + when, first, wanted)) wrong.push_back(*e);
    for (const char* which : {"the second message 1", "the third message 1"}) {
      // Later answers are compared with the first one, not with `wanted`. If the first gives 0
      // instead of 1 and the others also give 0, only the first is reported.
      if (auto e = p.mismatch(std::string(which) + when, s.message(MODULE_MESSAGE_LOAD_RESOURCES),
                              *first)) {
        wrong.push_back(*e + ", as the first");
      }
    }
    // One call is wanted in both rounds: a refused load counts as a call too, and the module must
    // not try it again.
    if (const int loads = h.calls(host::Refusal::resource_load); loads != 1) {
      wrong.push_back("three messages 1" + when + " called " +
                      host::named<entry::resource_load>(" " + std::to_string(loads) +
                                                        " times: the resources are loaded once"));
    }
    p.expect("end" + when, s.end(), RESULT_OK);
  }
  fail_if_any(wrong);
}

// A path of exactly `length` characters that names the module file, with
// "./" (and once "res/../", for an odd count) before the file name; nothing
// when the module's own path leaves no room or the file system does not
// take the result.
std::optional<std::string> padded_module_path(const std::string& full, std::size_t length) {
  // Example with the 10 characters of "/m/tag.dll": for length 20 the room is 10, filled by five
  // "./". For length 21 it is 11: "res/../" takes 7 and two "./" the other 4.
  const std::size_t cut = full.find_last_of("/\\");
  if (cut == std::string::npos) return std::nullopt;
  const char separator = full[cut];
  const std::string base = full.substr(0, cut + 1), file = full.substr(cut + 1);
  // This test keeps the unsigned subtraction below from wrapping. An exact fit passes with room 0
  // and comes back without padding.
  if (base.size() + file.size() > length) return std::nullopt;
  std::size_t room = length - base.size() - file.size();
  std::string pad;
  if (room % 2) {
    // "./" adds two characters at a time, so an odd room needs one piece of odd length. "res/../"
    // has 7, so a room of 1, 3 or 5 cannot be filled.
    if (room < 7) return std::nullopt;
    pad = std::string("res") + separator + ".." + separator;
    room -= 7;
  }
  for (; room; room -= 2) pad += std::string(".") + separator;
  std::string path = base + pad + file;
  std::error_code ec;
  // The error_code form reports a path the system rejects as false instead of throwing. It also
  // covers a missing "res" directory where the system resolves that step.
  if (!std::filesystem::is_regular_file(host::file_path(path), ec)) return std::nullopt;
  return path;
}

// Loads with paths of 1023, 1024 and 1025 characters, each in a buffer with
// guard bytes after its NUL: the module reads the text and writes none of it.
void path_capacity(Probe& p) {
  constexpr std::size_t guard_size = 16;
  constexpr char guard = '\xA5';
  std::vector<std::string> wrong;
  // The capacity includes the NUL: 1023 characters and the NUL fill it exactly, 1024 is the first
  // length that does not fit, and 1025 is one beyond.
  for (const std::size_t length :
       {std::size_t(MODULE_PATH_CAPACITY) - 1, std::size_t(MODULE_PATH_CAPACITY),
        std::size_t(MODULE_PATH_CAPACITY) + 1}) {
    p.fresh();
    p.open();
    const std::optional<std::string> real = padded_module_path(p.session().full_path(), length);
    // When no real path of this length can be made, a made-up one of "/" and length - 1 times "x"
    // still tests the answer and the writes. The resource test below is then left out, as nothing
    // lies beside such a path.
    std::string text = real ? *real : "/" + std::string(length - 1, 'x');
    std::vector<char> given(text.begin(), text.end());
    // Layout of the buffer: the text at bytes 0 to length - 1, the NUL at `length`, then 16 guard
    // bytes. For 1023 characters the guard starts at byte 1024.
    given.push_back('\0');
    given.insert(given.end(), guard_size, guard);
    const std::vector<char> before = given;
    const std::string what = "the load with a path of " + std::to_string(length) + " characters";
    const std::optional<std::int32_t> loaded = p.session().load(p.h().services(), given.data());
    if (!loaded) fail(what + " stopped: " + p.h().stop_message());
    // The whole buffer is compared with its copy, and the loop stops at the first changed byte, so
    // each length gives at most one line of this kind.
    for (std::size_t i = 0; i < given.size(); ++i) {
      if (given[i] == before[i]) continue;
      if (i < length) {
        wrong.push_back(what + " wrote into the text it was given, at byte " + std::to_string(i));
      } else if (i == length) {
        wrong.push_back(what + " overwrote the NUL that ends the text it was given");
      } else {
        // Byte 1024 can only be reported here in the round of 1023 characters. In the round of
        // 1024 it is the NUL, and in that of 1025 it is still text.
        wrong.push_back(
            what + " wrote past the end of the text it was given, at byte " + std::to_string(i) +
            (i == std::size_t(MODULE_PATH_CAPACITY)
                 ? ", one past the module path's " + std::to_string(MODULE_PATH_CAPACITY) + " bytes"
                 : std::string()));
      }
      break;
    }
    if (length < std::size_t(MODULE_PATH_CAPACITY)) {
      if (auto e = p.mismatch(what, loaded, RESULT_OK)) {
        wrong.push_back(*e + ": the path and its NUL fit the module path's " +
                        std::to_string(MODULE_PATH_CAPACITY) + " bytes");
      } else if (real) {
        // The whole path kept: the resources beside the module are found.
        const std::optional<std::int32_t> message =
            p.session().message(MODULE_MESSAGE_LOAD_RESOURCES);
        // Answering 1 does not prove that the path was kept whole. The resources are looked up
        // beside the module, so a path cut by even one character shows here as a failed message or
        // a count of 0.
        if (!message || *message != RESULT_OK || p.h().live_resources() == 0) {
          wrong.push_back("after " + what +
                          ", message 1 found no resources beside the module: "
                          "the module did not keep the whole path");
        }
      }
    } else if (loaded && *loaded != RESULT_OK && *loaded != RESULT_REFUSED) {
      // A path that does not fit leaves the module a choice, cutting or refusing, so both answers
      // pass and only a third one is reported.
      wrong.push_back(what + " gave " + std::to_string(*loaded) +
                      ", not 1 (the path cut) or -3 (refused): the path does not fit the "
                      "module path's " +
                      std::to_string(MODULE_PATH_CAPACITY) + " bytes");
    }
    // The end is wanted to succeed even when the load was refused, because a refused load counts
    // as well.
    if (auto e = p.mismatch("the end after " + what, p.session().end(), RESULT_OK)) {
      wrong.push_back(*e);
    }
  }
  fail_if_any(wrong);
}

// A second load hands over another table and another path; the module keeps
// the first of each. Every slot of the second table stops the run.
void repeated_load(Probe& p) {
  p.open();
  host::Session& s = p.session();
  host::Host& h = p.h();
  p.expect_load("the first load", s.load());
  const std::string& full = s.full_path();
  const std::size_t cut = full.find_last_of("/\\");
  const char separator = cut == std::string::npos ? '/' : full[cut];
  // The second path keeps the directory and the file name but goes through two made-up
  // directories: "/m/tag.dll" becomes "/m/elsewhere/nothing/tag.dll". A module that took it over
  // would look for its resources in the wrong place.
  const std::string other = (cut == std::string::npos ? std::string() : full.substr(0, cut + 1)) +
                            "elsewhere" + separator + "nothing" + separator +
                            (cut == std::string::npos ? full : full.substr(cut + 1));
  p.expect("a second load, with another table and path",
           s.load(h.repeated_load_services(), other.c_str()), RESULT_OK);
  // A stop and a wrong answer are told apart: a call through the second table shows up as a stop,
  // with the host's message saying why.
  auto step = [&](const char* what, const std::optional<std::int32_t>& result) {
    if (!result) fail(std::string(what) + " after a second load stopped: " + h.stop_message());
    if (*result != RESULT_OK) {
      fail(std::string(what) + " after a second load gave " + std::to_string(*result) + ", not 1");
    }
  };
  step("message 1", s.message(MODULE_MESSAGE_LOAD_RESOURCES));
  if (h.live_resources() == 0) {
    fail(
        "after a second load, message 1 loaded no resources: the module must keep the path of "
        "its first load");
  }
  step("start", s.start());
  play_one_tag(p, "after a second load");
  // Both loads succeeded, so two ends are needed before the module is done.
  step("the first end", s.end());
  step("the second end", s.end());
  // Read after the last end, so that findings from the ends themselves count as well.
  fail_if_any(findings_of(h, {host::FindingKind::contract, host::FindingKind::trap}));
}

// No entry gives a time limit, so each has the default of 20 seconds for all its rounds together.
const Check table[] = {
    {"lifecycle.order",
     "load, message 1, start and end succeed; start prints the banner and registers the tag; "
     "the end releases the resources",
     order},
    {"lifecycle.nesting",
     "two loads need two ends: only the last end releases the resources; message 0 succeeds",
     nesting},
    {"lifecycle.refused_versions",
     "hosts below version 7500 are refused with -3, version 7500 is taken", refused_versions},
    {"lifecycle.refused_paths",
     "a first load without a module path is refused with -3 and still counts as a load",
     refused_paths},
    {"lifecycle.start_before_message",
     "a start before message 1 registers nothing, prints the banner and succeeds",
     start_before_message},
    {"lifecycle.action_codes",
     "action 4 answers 2 and unknown actions -1, before and after the load", action_codes},
    {"lifecycle.unhandled_messages",
     "messages other than 0 and 1 answer -1 and make no host call, whatever their data, before "
     "and after the start",
     unhandled_messages},
    {"lifecycle.repeated_message",
     "message 1 loads the resources once: later messages 1 answer as the first and make no "
     "other load, whether the first load succeeded or failed",
     repeated_message},
    {"lifecycle.path_capacity",
     "a path of 1023 characters is taken whole; one of 1024 or 1025 is cut or refused with -3; "
     "no load writes into the path text or past it",
     path_capacity},
    {"lifecycle.repeated_load",
     "a second load with another service table and path changes neither: every later call goes "
     "through the first load's table, resources come from its path",
     repeated_load},
};

}  // namespace

std::span<const Check> lifecycle_checks() { return table; }

}  // namespace tool::checks
