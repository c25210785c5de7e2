#include <zlib.h>

#include <random>

#include <benchmark/benchmark.h>

#include "kicad-core/base/archive.h"

namespace {

// A board-like text: repetitive with some noise, like the files archives carry.
kcore::Bytes sample(std::size_t n) {
  std::mt19937 rng(5);
  kcore::Bytes b(n);
  const char* line = "  (segment (start 101.6 50.8) (end 104.14 50.8) (width 0.25) (layer F.Cu))\n";
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(line[i % 77] + (rng() % 40 == 0));
  return b;
}

kcore::Bytes deflate_raw(const kcore::Bytes& data) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  kcore::Bytes out(deflateBound(&s, data.size()));
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

void BM_InflateBoardText(benchmark::State& state) {
  const kcore::Bytes data = sample(static_cast<std::size_t>(state.range(0)));
  const kcore::Bytes z = deflate_raw(data);
  for (auto _ : state) {
    auto out = kcore::inflate_raw(z, data.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_InflateBoardText)->Arg(1 << 20)->Arg(16 << 20);

}  // namespace
