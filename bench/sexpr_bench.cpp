// Throughput of the lossless tree (parse, write-back) and the token tree
// (parse), and reading numbers, on KiCad's largest demo board and a mid-size one, and the memory
// the token tree holds. `--once=FILE` instead times one fresh-process parse
// and write-back (what a cold start costs) for bench/kicad_load_compare.sh.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>
#include <unistd.h>

#include "bench/bench_files.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/token_tree.h"

namespace {

const char kLarge[] = "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_pcb";
const char kMid[] = "/usr/share/kicad/demos/kit-dev-coldfire-xilinx_5213/kit-dev-coldfire-xilinx_5213.kicad_pcb";

const std::string& board(const char* path) {
  static std::string large, mid;
  std::string& slot = std::strcmp(path, kLarge) == 0 ? large : mid;
  if (slot.empty()) slot = bench::read_file(path);
  return slot;
}

// Resident memory of the process in bytes.
std::size_t rss_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void BM_LosslessParse(benchmark::State& state, const char* path) {
  const std::string& text = board(path);
  if (text.empty()) return state.SkipWithError("board missing");
  for (auto _ : state) {
    auto doc = kcore::parse_sexpr_file(text);
    if (!doc) return state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc->root.children.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_LosslessWrite(benchmark::State& state, const char* path) {
  const std::string& text = board(path);
  if (text.empty()) return state.SkipWithError("board missing");
  auto doc = kcore::parse_sexpr_file(text);
  if (!doc) return state.SkipWithError("parse failed");
  std::string out;
  for (auto _ : state) {
    out.clear();  // a server writes into a buffer it keeps
    kcore::sexpr_write(doc->root, out);
    out.append(doc->trailing.view());
    benchmark::DoNotOptimize(out.data());
  }
  if (out != text) state.SkipWithError("write-back differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_LosslessRoundTrip(benchmark::State& state, const char* path) {
  const std::string& text = board(path);
  if (text.empty()) return state.SkipWithError("board missing");
  for (auto _ : state) {
    auto doc = kcore::parse_sexpr_file(text);
    if (!doc) return state.SkipWithError("parse failed");
    std::string out = kcore::sexpr_to_text(*doc);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The reader hands its file buffer to the tree (no copy), as board readers do.
void BM_TokenParse(benchmark::State& state, const char* path) {
  const std::string& text = board(path);
  if (text.empty()) return state.SkipWithError("board missing");
  std::size_t tree_bytes = 0, rss_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = text;
    const std::size_t before = rss_bytes();
    state.ResumeTiming();
    kcore::TokenDoc doc = kcore::parse_token_tree(std::move(copy));
    benchmark::DoNotOptimize(doc.root().size());
    state.PauseTiming();
    tree_bytes = doc.memory_bytes();
    const std::size_t after = rss_bytes();
    rss_growth = after > before ? after - before : 0;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // Memory the tree holds (its node array and the text it adopted) and the
  // resident growth while parsing, both relative to the file size.
  state.counters["tree_x_file"] = static_cast<double>(tree_bytes) / static_cast<double>(text.size());
  state.counters["rss_growth_x_file"] =
      static_cast<double>(rss_growth) / static_cast<double>(text.size());
}

// Every atom of the board read as a number, as the board readers read
// coordinates and sizes (words that are no number included).
void BM_NumberText(benchmark::State& state, const char* path) {
  const std::string& text = board(path);
  if (text.empty()) return state.SkipWithError("board missing");
  const kcore::TokenDoc doc = kcore::parse_token_tree_in_place(text);
  std::vector<std::string_view> atoms;
  std::vector<kcore::TokenTree> todo{doc.root()};
  while (!todo.empty()) {
    const kcore::TokenTree t = todo.back();
    todo.pop_back();
    if (t.is_atom()) atoms.push_back(t.text());
    for (kcore::TokenTree c : t.children()) todo.push_back(c);
  }
  std::size_t numbers = 0;
  for (auto _ : state) {
    double sum = 0;
    numbers = 0;
    for (std::string_view a : atoms)
      if (const auto v = kcore::parse_number_text(a)) sum += *v, ++numbers;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * atoms.size()));
  state.counters["numbers"] = static_cast<double>(numbers);
}

BENCHMARK_CAPTURE(BM_LosslessParse, mid, kMid)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LosslessWrite, mid, kMid)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LosslessRoundTrip, mid, kMid)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TokenParse, mid, kMid)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LosslessParse, vme_wren, kLarge)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_LosslessWrite, vme_wren, kLarge)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_LosslessRoundTrip, vme_wren, kLarge)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_TokenParse, vme_wren, kLarge)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_NumberText, vme_wren, kLarge)->Unit(benchmark::kMillisecond)->MinTime(2);

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One parse and write-back in this fresh process, then the same warm (the
// memory of the first run reused); one line of key=value pairs.
int run_once(const char* path) {
  const std::string text = bench::read_file(path);
  if (text.empty()) {
    std::cerr << "cannot read " << path << "\n";
    return 1;
  }
  double cold = 0, warm = 1e300, token_cold = 0;
  for (int round = 0; round < 4; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    auto doc = kcore::parse_sexpr_file(text);
    if (!doc) {
      std::cerr << doc.error().message << "\n";
      return 1;
    }
    const std::string out = kcore::sexpr_to_text(*doc);
    const double ms = ms_since(t0);
    if (out != text) {
      std::cerr << "write-back differs\n";
      return 1;
    }
    if (round == 0) cold = ms;
    else warm = std::min(warm, ms);
  }
  {
    std::string copy = text;
    const std::size_t before = rss_bytes();
    const auto t0 = std::chrono::steady_clock::now();
    kcore::TokenDoc doc = kcore::parse_token_tree(std::move(copy));
    token_cold = ms_since(t0);
    std::printf("bytes=%zu lossless_cold_ms=%.1f lossless_warm_ms=%.1f token_ms=%.1f "
                "token_tree_x_file=%.2f token_rss_growth_x_file=%.2f\n",
                text.size(), cold, warm, token_cold,
                static_cast<double>(doc.memory_bytes()) / static_cast<double>(text.size()),
                static_cast<double>(rss_bytes() - before) / static_cast<double>(text.size()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strncmp(argv[1], "--once=", 7) == 0) return run_once(argv[1] + 7);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
