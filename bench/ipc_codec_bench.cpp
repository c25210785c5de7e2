// Our protocol-buffer codec on zone-sized messages: a zone whose fill holds
// many points is the largest thing the live road decodes byte by byte.
#include "kicad-core/ipc/pb.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

namespace pb = kcore::pb;

std::string ring(int points) {
  std::string line;
  for (int i = 0; i < points; ++i) {
    const double a = 6.283185307179586 * i / points;
    std::string node;
    pb::pb_write_bytes(node, 1, pb::pb_encode_vector2(static_cast<std::int64_t>(1e7 * __builtin_cos(a)),
                                                      static_cast<std::int64_t>(1e7 * __builtin_sin(a))));
    pb::pb_write_bytes(line, 1, node);
  }
  return line;
}

std::string zone(int points) {
  std::string polygon, set, fill, z, kiid;
  pb::pb_write_bytes(polygon, 1, ring(points));
  pb::pb_write_bytes(set, 1, polygon);
  pb::pb_write_varint_field(fill, 1, 3);
  pb::pb_write_bytes(fill, 2, set);
  pb::pb_write_bytes(kiid, 1, "0f9c2a55-7d0e-4c43-9b43-6e2f3a1f0c11");
  pb::pb_write_bytes(z, 1, kiid);
  pb::pb_write_varint_field(z, 2, 1);
  pb::pb_write_bytes(z, 4, set);
  pb::pb_write_bytes(z, 10, fill);
  return z;
}

void BM_DecodeZone(benchmark::State& state) {
  const std::string bytes = zone(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(pb::decode_zone(bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeZone)->Arg(64)->Arg(4096)->Arg(65536);

void BM_RewriteKeepAll(benchmark::State& state) {
  const std::string bytes = zone(static_cast<int>(state.range(0)));
  const pb::Decide keep = [](std::uint32_t, std::uint8_t, pb::Slice) -> pb::Decision { return pb::Keep{}; };
  for (auto _ : state) benchmark::DoNotOptimize(pb::pb_rewrite_message(bytes, keep));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_RewriteKeepAll)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
