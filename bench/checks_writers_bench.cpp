// Throughput of the checks engine's writers on generated inputs.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "zelk-eda-checks/engine.h"

namespace {

using nlohmann::json;

json grid_board(int parts) {
  json b;
  b["outline"] = {{0, 0}, {200, 0}, {200, 200}, {0, 200}};
  b["components"] = json::array();
  b["pads"] = json::array();
  b["tracks"] = json::array();
  for (int i = 0; i < parts; ++i) {
    const double x = 5 + (i % 40) * 4.5, y = 5 + (i / 40) * 4.5;
    const std::string ref = "R" + std::to_string(i + 1);
    b["components"].push_back({{"ref", ref}, {"pattern", "R_0603"}, {"value", "10k"}, {"x", x}, {"y", y}});
    for (int p = 0; p < 2; ++p)
      b["pads"].push_back({{"ref", ref}, {"name", std::to_string(p + 1)}, {"x", x - 0.8 + 1.6 * p}, {"y", y},
                           {"sizeX", 0.9}, {"sizeY", 0.95}, {"shape", "roundrect"}, {"layer", "F.Cu"},
                           {"net", "N" + std::to_string((i + p) % 50)}});
    b["tracks"].push_back({{"start", {{"x", x}, {"y", y}}}, {"end", {{"x", x + 4.5}, {"y", y}}}, {"width", 0.25},
                           {"layer", "F.Cu"}, {"net", "N" + std::to_string(i % 50)}});
  }
  return b;
}

void BM_GenerateBodyQfp(benchmark::State& state) {
  const json input = {{"args", {{"family", "qfp"}, {"dimensionsMm", {{"pins", state.range(0)}}}, {"marking", "STM32"}}}};
  for (auto _ : state) benchmark::DoNotOptimize(edachecks::engine::run("generate_body", input));
}
BENCHMARK(BM_GenerateBodyQfp)->Arg(32)->Arg(144)->Unit(benchmark::kMillisecond);

void BM_ExportWriters(benchmark::State& state, const char* tool, json args) {
  const json input = {{"board", grid_board(static_cast<int>(state.range(0)))}, {"args", args}};
  for (auto _ : state) benchmark::DoNotOptimize(edachecks::engine::run(tool, input));
}
BENCHMARK_CAPTURE(BM_ExportWriters, gencad, "export_gencad", json::object())->Arg(400)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExportWriters, ipc2581, "export_ipc2581", json{{"date", "2026-01-01"}})->Arg(400)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExportWriters, dxf, "export_dxf", json{{"layers", {"F.Cu"}}})->Arg(400)->Unit(benchmark::kMillisecond);

void BM_ImportSvgRings(benchmark::State& state) {
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100mm\" viewBox=\"0 0 100 100\">";
  for (int i = 0; i < state.range(0); ++i) {
    const int x = (i % 10) * 10 + 5, y = (i / 10) * 10 + 5;
    svg += "<path fill-rule=\"evenodd\" d=\"M" + std::to_string(x - 4) + " " + std::to_string(y) + " A4 4 0 1 0 " +
           std::to_string(x + 4) + " " + std::to_string(y) + " A4 4 0 1 0 " + std::to_string(x - 4) + " " +
           std::to_string(y) + "Z M" + std::to_string(x - 2) + " " + std::to_string(y) + " A2 2 0 1 0 " +
           std::to_string(x + 2) + " " + std::to_string(y) + " A2 2 0 1 0 " + std::to_string(x - 2) + " " +
           std::to_string(y) + "Z\"/>";
  }
  svg += "</svg>";
  const json input = {{"svg", svg}, {"args", {{"at", {0, 0}}}}};
  for (auto _ : state) benchmark::DoNotOptimize(edachecks::engine::run("import_svg", input));
}
BENCHMARK(BM_ImportSvgRings)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
