#include <benchmark/benchmark.h>

#include <string>

static void BM_Placeholder(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::string("x"));
}
BENCHMARK(BM_Placeholder);
