// A module file for the bench's own tests: it answers the actions as a
// module would and, on chosen messages, commits one fault each.
#include <cstdint>

#include "abi/host_services.h"
#include "abi/module_entry.h"

namespace {

// Set by the first load and used by everything below, so no message or start may come before a
// load.
const HostServices* services = nullptr;
// Nested loads count up and each end counts down.
int loads = 0;  // module-wide: a fresh mapping starts at 0

// The string is freed once printed, so printing adds nothing to what is alive at the end.
void print(const char* text) {
  StringStorage s;
  entry_of<entry::string_init>(services)(&s);
  entry_of<entry::string_set_text>(services)(&s, text, -1, 0);
  entry_of<entry::host_print>(services)(&s);
  entry_of<entry::string_free>(services)(&s);
}

// Messages that each commit one fault.
enum : std::int32_t {
  CALL_UNUSED_SLOT = 100,  // general services slot 77
  LEAK_STRING = 101,
  LEAK_BLOCK = 102,
  FREE_STRING_TWICE = 103,
};

std::int32_t message(std::int32_t id) {
  switch (id) {
    case 0:
      return 1;
    case CALL_UNUSED_SLOT: {
      auto unused = reinterpret_cast<void(TOLVANE_CDECL*)()>(services->general[77]);
      // The print after this call is a marker: its line reaches the console only if the call
      // returns.
      unused();
      print("after the trap");
      return 1;
    }
    case LEAK_STRING: {
      // Static, so the storage outlives this call while its string is still alive.
      static StringStorage leaked;
      entry_of<entry::string_init>(services)(&leaked);
      entry_of<entry::string_set_text>(services)(&leaked, "leaked", -1, 0);
      return 1;
    }
    case LEAK_BLOCK:
      // The result is dropped, so nothing can give the block back. The end report names it as 12
      // bytes from fixture:7.
      entry_of<entry::host_alloc>(services)(12, 7, "fixture");
      return 1;
    case FREE_STRING_TWICE: {
      StringStorage s;
      entry_of<entry::string_init>(services)(&s);
      entry_of<entry::string_set_text>(services)(&s, "twice", -1, 0);
      entry_of<entry::string_free>(services)(&s);
      entry_of<entry::string_free>(services)(&s);
      return 1;
    }
  }
  return -1;
}

}  // namespace

extern "C" TOLVANE_EXPORT std::int32_t TOLVANE_CDECL c4d_main(std::int32_t action, void* p1,
                                                              void* p2, void* p3) {
  (void)p2;
  (void)p3;
  switch (action) {
    case ACTION_LOAD: {
      // Only the outermost load takes the table; a nested one just counts.
      if (++loads == 1) services = static_cast<const HostServices*>(p1);
      char text[] = "load 0";
      // Index 5 is the digit: the second nested load prints "load 2", and a tenth would wrap to 0.
      text[5] = char('0' + loads % 10);
      print(text);
      return 1;
    }
    case ACTION_START:
      print("start");
      return 1;
    case ACTION_END:
      --loads;
      return 1;
    case ACTION_MESSAGE:
      // The message id travels in the pointer argument itself; nothing is dereferenced.
      return message(static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(p1)));
  }
  return -1;
}
