// One call into a module entry shaped like the evaluation (thiscall, the
// instance and six words), made directly and through the call gate, with
// and without the host's bookkeeping of what the call broke.
#include <benchmark/benchmark.h>

#include "host/call_gate.h"
#include "host/host.h"

namespace {

__attribute__((noinline)) std::int32_t TOLVANE_MEMBER_CALL entry(TagInstance* self, Word a, Word b,
                                                                 Word c, Word, Word, Word) {
  benchmark::DoNotOptimize(self);
  return static_cast<std::int32_t>(a + b + c);
}

const TagOperation& evaluation() { return TAG_OPERATIONS[TAG_OPERATION_EVALUATE - 1]; }

void direct(benchmark::State& state) {
  auto call = entry;
  benchmark::DoNotOptimize(call);
  for (auto _ : state) benchmark::DoNotOptimize(call(nullptr, 1, 2, 3, 0, 0, 0));
}

void through_gate(benchmark::State& state) {
  const Word words[] = {1, 2, 3, 0, 0, 0};
  const host::ModuleEntrySite& site = host::tag_operation_site(evaluation().number);
  for (auto _ : state) {
    benchmark::DoNotOptimize(host::call_through_gate(site, reinterpret_cast<const void*>(entry),
                                                     nullptr, words, host::windows_thread_default));
  }
}

void through_host(benchmark::State& state) {
  host::Host h;
  TagRegistrationRecord record{};
  record.operation_15 =
      reinterpret_cast<tag_entry::operation_15>(reinterpret_cast<void (*)()>(entry));
  const Word words[] = {1, 2, 3, 0, 0, 0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(h.call_tag_operation(record, evaluation(), nullptr, words));
  }
  if (!h.findings().empty()) state.SkipWithError("the entry broke its convention");
}

BENCHMARK(direct);
BENCHMARK(through_gate);
BENCHMARK(through_host);

}  // namespace

BENCHMARK_MAIN();
