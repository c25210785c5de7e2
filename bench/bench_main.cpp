// unity: own translation unit
// The one program of the micro benchmarks (bench/*_bench.cpp that register
// Google Benchmark functions): each file was a program of its own, and each
// compiled the same JSON and benchmark templates again. A filter that names a
// file (--benchmark_filter=board_edit_bench) runs that file's benchmarks.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/bench_files.h"

namespace {

struct BenchFile {
  std::string_view name;        // the file's name without .cpp
  std::string_view benchmarks;  // its benchmark functions, as alternatives
};

constexpr BenchFile kBenchFiles[] = {
#include "bench_files.inc"
};

}  // namespace

namespace bench {
std::filesystem::path server_exe() { return TRELVO_SERVER_EXE; }
}  // namespace bench

int main(int argc, char** argv) {
  const std::string_view flag = "--benchmark_filter=";
  std::vector<std::string> args(argv, argv + argc);
  for (std::string& arg : args) {
    if (!arg.starts_with(flag)) continue;
    const std::string_view value = std::string_view(arg).substr(flag.size());
    for (const BenchFile& file : kBenchFiles) {
      if (value == file.name) {
        std::string filter(flag);
        filter.append("^(").append(file.benchmarks).append(")(/|$)");
        arg = std::move(filter);
        break;
      }
    }
  }
  std::vector<char*> argp;
  for (std::string& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, argp.data());
  if (benchmark::ReportUnrecognizedArguments(n, argp.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
