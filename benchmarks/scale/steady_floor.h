// The floor of a steady evaluation pass: the calls that one steady
// evaluation makes, each through a table of function pointers, with nothing
// around them but a bounds check of every handle and the read it asks for.
// The real pass (a Host, its service table and the module) is measured
// against it.
#pragma once

#include <cstdint>
#include <string>

namespace steady_floor {

class Pass {
 public:
  explicit Pass(std::int64_t tags);
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  ~Pass();

  // One steady pass: every tag's evaluation, in order.
  void run();
  // What went wrong in the passes so far, or empty: a handle out of bounds,
  // an evaluation that did not find its object under its target.
  std::string fault() const;

 private:
  std::int64_t tags_;
  std::int64_t passes_ = 0;
};

}  // namespace steady_floor
