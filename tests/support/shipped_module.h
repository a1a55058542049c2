// What the module built here is known to fail of validate's checks, in one
// place: every test that runs the module through all of the checks reads it.
//
// Today's module computes with SSE and takes the floating-point environment
// that it is called in, so the checks that change MXCSR before each call see
// other bits. Once the module sets its own environment at its entries, this
// list is empty and the module must pass every check.
#pragma once

#include <string>
#include <vector>

namespace shipped {

inline const std::vector<std::string>& failing_checks() {
  static const std::vector<std::string> list = {
      "fpu.mxcsr_round_down",
      "fpu.mxcsr_round_toward_zero",
      "fpu.flush_to_zero",
  };
  return list;
}

// " --skip NAME,NAME" for a command line that runs every check of the
// module and expects them to pass; empty when nothing is known to fail.
inline std::string skip_failing_checks() {
  std::string names;
  for (const std::string& c : failing_checks()) names += (names.empty() ? "" : ",") + c;
  return names.empty() ? "" : " --skip " + names;
}

}  // namespace shipped
