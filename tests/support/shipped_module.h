// What the module built here is known to fail of validate's checks, in one
// place: every test that runs the module through all of the checks reads it.
//
// The list is empty: the module sets its own floating-point environment at
// its entries, so it passes the fpu checks as well as every other. A check
// that the module is known to fail for a while goes here, and the tests
// then require that it fails.
#pragma once

#include <string>
#include <vector>

namespace shipped {

inline const std::vector<std::string>& failing_checks() {
  static const std::vector<std::string> list;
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
