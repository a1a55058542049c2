// The module's life as the host drives it: load, message 1, start, end, and
// the answers to the actions it does not serve.
#include <limits>

#include "abi/module_entry.h"
#include "validate/checks/check.h"

namespace tool::checks {
namespace {

void order(Probe& p) {
  p.start();
  const std::vector<std::string>& console = p.h().console();
  if (!is_banner(console)) {
    fail("start printed " + std::to_string(console.size()) +
         " console lines, not the four of the banner");
  }
  if (!p.tag_id()) {
    fail("start registered no tag type");
  }
  p.expect("end", p.session().end(), RESULT_OK);
  if (p.h().live_resources() != 0) fail("the end left the module's resources loaded");
}

void nesting(Probe& p) {
  host::Session& s = p.session();
  p.open();
  p.expect("the first load", s.load(), RESULT_OK);
  p.expect("the second load", s.load(), RESULT_OK);
  p.expect("message 1", s.message(MODULE_MESSAGE_LOAD_RESOURCES), RESULT_OK);
  p.expect("start", s.start(), RESULT_OK);
  if (p.h().live_resources() == 0) {
    skip("the module holds no resources after message 1, so its ends look alike");
  }
  p.expect("the first end", s.end(), RESULT_OK);
  if (p.h().live_resources() == 0) fail("the first of two ends released the module's resources");
  p.expect("message 0 between the ends", s.message(MODULE_MESSAGE_NONE), RESULT_OK);
  p.expect("the second end", s.end(), RESULT_OK);
  if (p.h().live_resources() != 0) fail("the second end left the resources loaded");
}

void refused_versions(Probe& p) {
  struct Case {
    std::int32_t version;
    std::int32_t load;
  };
  for (const Case c :
       {Case{7499, RESULT_REFUSED}, Case{0, RESULT_REFUSED}, Case{7500, RESULT_OK}}) {
    p.fresh(c.version);
    p.open();
    p.expect("the load from a host of version " + std::to_string(c.version), p.session().load(),
             c.load);
    // A refused load still counts: its end balances it.
    p.expect("the end after it", p.session().end(), RESULT_OK);
  }
}

void refused_paths(Probe& p) {
  p.open();
  host::Session& s = p.session();
  void* services = const_cast<HostServices*>(p.h().services());
  p.expect("a load without a path", s.call(ACTION_LOAD, services, nullptr, nullptr),
           RESULT_REFUSED);
  // Refused, the module counts as loaded: the next load is a repeated one.
  std::string path = p.module();
  p.expect("the load after it", s.call(ACTION_LOAD, services, nullptr, path.data()), RESULT_OK);
  for (int i = 0; i < 2; ++i) {
    p.expect("an end", s.call(ACTION_END, nullptr, nullptr, nullptr), RESULT_OK);
  }
}

void start_before_message(Probe& p) {
  p.open();
  p.expect("load", p.session().load(), RESULT_OK);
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

void action_codes(Probe& p) {
  p.open();
  struct Case {
    std::int32_t action;
    std::int32_t result;
  };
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
  p.expect("load", p.session().load(), RESULT_OK);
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
  const std::int32_t ids[] = {2, 3, -1, 100, 1000, limits::max(), limits::min()};
  std::int32_t word = 1;
  void* const data[] = {nullptr, &word};
  auto all = [&](const char* when) {
    for (const std::int32_t id : ids) {
      for (void* d : data) {
        const std::string what =
            "message " + std::to_string(id) + (d ? " with data" : "") + " " + when;
        host::Trace& trace = p.h().trace();
        trace.start();
        const std::size_t mark = trace.calls().size();
        p.expect(what, s.message(id, d), RESULT_FAILED);
        if (trace.calls().size() != mark) {
          fail(what + " called " + trace.calls()[mark].text() +
               ": a message the module does not serve changes nothing");
        }
        trace.stop();
      }
    }
  };
  p.expect("load", s.load(), RESULT_OK);
  all("before message 1");
  p.expect("message 1", s.message(MODULE_MESSAGE_LOAD_RESOURCES), RESULT_OK);
  p.expect("start", s.start(), RESULT_OK);
  all("after start");
  p.expect("end", s.end(), RESULT_OK);
}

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
};

}  // namespace

std::span<const Check> lifecycle_checks() { return table; }

}  // namespace tool::checks
