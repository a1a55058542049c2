// What the module leaves behind: the default scene is played from load to
// end and the host's findings of the end are read.
#include <algorithm>

#include "run/runner.h"
#include "scene/scene_file.h"
#include "validate/checks/check.h"

namespace tool::checks {
namespace {

// Each check passes only the kinds it is about, so findings of other kinds do not fail it. The
// host is fetched after the run because default_run() leaves its own host in the probe.
void after_default_run(Probe& p, std::initializer_list<host::FindingKind> kinds) {
  const RunResult run = default_run(p);
  host::Host& h = p.h();
  const bool traps = std::find(kinds.begin(), kinds.end(), host::FindingKind::trap) != kinds.end();
  switch (run.ending) {
    case RunEnding::no_module:
      // fail() and skip() throw, so these cases need no break and cannot fall into the next one.
      fail(run.error);
    case RunEnding::refused:
    case RunEnding::bad_scene:
    case RunEnding::bad_frames:
      skip("the default scene did not run: " + run.error);
    case RunEnding::stopped:
      // A stopped run never got through its normal end, so blocks still held would prove nothing;
      // only the trap check goes on to read its findings.
      if (!traps) skip("the run stopped: " + run.error);
      break;
    case RunEnding::played:
      break;
  }
  fail_if_any(findings_of(h, kinds));
}

using K = host::FindingKind;

const Check table[] = {
    {"end.value_objects",
     "after the default scene every string, file name and container the module made is "
     "destroyed",
     [](Probe& p) { after_default_run(p, {K::value_object}); }},
    {"end.memory_blocks",
     "after the default scene every memory block, bitmap and resource is given back",
     [](Probe& p) {
       after_default_run(p, {K::memory, K::bitmap, K::resource});
     }},
    {"end.traps", "the default scene calls no service slot the host lacks",
     [](Probe& p) { after_default_run(p, {K::trap}); }},
};

}  // namespace

std::span<const Check> end_checks() { return table; }

}  // namespace tool::checks
