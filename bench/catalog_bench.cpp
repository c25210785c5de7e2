// Verb lookups happen on every request: the first record, the last static
// one, an alias at the very end and a miss that walks all 361 entries.
#include <benchmark/benchmark.h>

#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/road/families.h"

namespace {

void BM_FindVerb(benchmark::State& state, const char* name) {
  for (auto _ : state) benchmark::DoNotOptimize(trelvo::find_verb(name));
}
BENCHMARK_CAPTURE(BM_FindVerb, first, "kicad_describe");
BENCHMARK_CAPTURE(BM_FindVerb, last_static, "kicad_install_receipt");
BENCHMARK_CAPTURE(BM_FindVerb, last_alias, "kicad_sch_edit");
BENCHMARK_CAPTURE(BM_FindVerb, miss, "kicad_no_such_verb");

void BM_VerbCatalogueView(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(trelvo::verb_catalogue());
}
BENCHMARK(BM_VerbCatalogueView);

void BM_ResolveAliasMiss(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(trelvo::resolve_alias("kicad_route_net"));
}
BENCHMARK(BM_ResolveAliasMiss);

}  // namespace
