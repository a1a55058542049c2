// Tolvane's start, end and message hooks.
#include "TolvaneTag.h"
#include "c4d_general.h"
#include "c4d_main.h"
#include "c4d_resource.h"
#include "c4d_string.h"

namespace {

constexpr const char* BANNER_RULE = "||----------------------------------------";
constexpr const char* BANNER_TITLE = "||  Tolvane v";
constexpr const char* BANNER_VERSION = "1.0";
constexpr const char* BANNER_CREDIT =
    "||  Tolvane tag: keeps an object where it is while making it a child of its target";

// Each line lives just long enough to be printed.
void print_text(const char* text) {
  HostString line(text);
  print(line);
}

}  // namespace

// A 0 from the registration ends the start before anything is printed. The 1 it gives for an empty
// name passes, so the banner then appears although no tag was registered.
std::int32_t plugin_start() {
  if (register_tolvane_tag() == 0) return 0;
  HostString version(BANNER_VERSION);
  print_text(BANNER_RULE);
  {
    // The inner scope destroys `title` and `line` before the credit is printed; `version` lives
    // until the function returns.
    HostString title(BANNER_TITLE);
    HostString line = concat_strings(title, version);
    print(line);
  }
  print_text(BANNER_CREDIT);
  print_text(BANNER_RULE);
  return 1;
}

void plugin_end() {}

// The load message answers with the outcome of the first init, however often it arrives.
std::int32_t plugin_message(std::int32_t id, void*) {
  switch (id) {
    case MODULE_MESSAGE_NONE:
      return 1;
    case MODULE_MESSAGE_LOAD_RESOURCES:
      return module_resource.init();
    default:
      return 0;
  }
}
