// A program of the bench's own code that fails in a child process as a
// bench with a fault of its own would: "overflow" writes past a heap block
// of its own, "undefined" overflows a signed integer. The line its parent
// prints must blame the bench, not a module.
#include <climits>
#include <string>
#include <vector>

#include "commands/child_process.h"
#include "commands/isolation.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = tool::program_arguments(argc, argv);
  if (std::optional<int> status = tool::child_entry(args)) return *status;
  return tool::protected_life(60, [&] {
    if (!args.empty() && args[0] == "overflow") {
      std::vector<char> block(8);
      char* volatile at = block.data();
      at[8] = 1;
    }
    if (!args.empty() && args[0] == "undefined") {
      volatile int big = INT_MAX;
      volatile int past = big + 1;
      return past == 0 ? 3 : 0;
    }
    return 0;
  });
}
