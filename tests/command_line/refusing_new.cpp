// Built into a copy of tolvane-bench for the tests: in the program's child
// processes, with TOLVANE_TEST_REFUSE_NEW=N in the environment, the Nth
// allocation through operator new throws std::bad_alloc, as a bench that
// runs out of memory in its own code does, wherever that may be.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fstream>
#include <string>
#endif

namespace {

std::atomic<long> left{-1};

// The hidden argument that starts each child of the program.
bool is_child_process() {
#if defined(_WIN32)
  const wchar_t* line = GetCommandLineW();
  return line && std::wcsstr(line, L" --child ") != nullptr;
#else
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return line.find(std::string("\0--child\0", 9)) != std::string::npos;
#endif
}

struct Arm {
  Arm() {
    const char* count = std::getenv("TOLVANE_TEST_REFUSE_NEW");
    if (count && is_child_process()) left = std::atol(count);
  }
} const arm;

void* allocate(std::size_t size) {
  if (left.load() >= 0 && left.fetch_sub(1) == 0) throw std::bad_alloc();
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
