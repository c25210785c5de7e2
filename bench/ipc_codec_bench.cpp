// Our protocol-buffer codec on zone-sized messages: a zone whose fill holds
// many points is the largest thing the live road decodes byte by byte.
#include "kicad-core/ipc/pb.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/failures.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/native_items.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "tests/support/live_editor.h"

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

// Building every footprint of a large demo board as native messages from its
// text, against the editor's own GetItems of those footprints, in one run:
// the live road may build footprints itself only while that costs a small
// part of what KiCad takes to hand them over. The board is the largest KiCad
// 10 demo unless ZELK_BENCH_DEMO names "folder/board.kicad_pcb".
struct EditorPeer {
  std::unique_ptr<trelvo_test::LiveEditor> editor;
  std::string text;
  kcore::ipc::IpcSession session;
};

EditorPeer& editor_peer() {
  static EditorPeer peer = [] {
    trelvo_test::LiveEditorOptions options;
    std::string demo = "jetson-agx-thor-baseboard/jetson-agx-thor-baseboard.kicad_pcb";
    if (const char* env = std::getenv("ZELK_BENCH_DEMO")) demo = env;
    options.demo_folder = demo.substr(0, demo.find('/'));
    options.board_file = demo.substr(demo.find('/') + 1);
    options.ready_timeout = std::chrono::seconds(600);
    EditorPeer p;
    p.editor = std::make_unique<trelvo_test::LiveEditor>(options);
    kcore::LiveTarget target;
    target.filePath = p.editor->board_path().string();
    target.socketPath = p.editor->socket_address();
    target.callTimeout = std::chrono::milliseconds(600000);
    auto session = kcore::ipc::open_live_board(target, {});
    if (!session) throw std::runtime_error(session.error().message);
    p.session = std::move(*session);
    p.text = *kcore::ipc::ipc_result(kcore::ipc::save_document_to_string(*p.session.client, p.session.document));
    return p;
  }();
  return peer;
}

void BM_EditorGetItemsFootprints(benchmark::State& state) {
  EditorPeer& peer = editor_peer();
  std::size_t count = 0;
  for (auto _ : state) {
    auto items = kcore::ipc::get_items(*peer.session.client, peer.session.document, {kcore::ipc::kKotPcbFootprint});
    if (!kcore::ipc::ipc_ok(items)) state.SkipWithError("GetItems failed");
    else count = std::get<0>(items).size();
  }
  state.counters["footprints"] = static_cast<double>(count);
}
BENCHMARK(BM_EditorGetItemsFootprints)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FootprintsToNativeAndEncode(benchmark::State& state) {
  EditorPeer& peer = editor_peer();
  auto doc = kcore::parse_sexpr_file(peer.text);
  if (!doc) {
    state.SkipWithError("the board does not parse");
    return;
  }
  std::size_t built = 0, refused = 0;
  for (auto _ : state) {
    built = refused = 0;
    for (const kcore::SexprNode& child : kcore::sexpr_children(doc->root)) {
      if (!kcore::sexpr_head_is(child, "footprint")) continue;
      auto native = kcore::ipc::footprint_to_native(child);
      if (native.index() == 1) {
        ++refused;
        continue;
      }
      benchmark::DoNotOptimize(kcore::ipc::encode_any(
          {kcore::ipc::any_type_url("kiapi.board.types.FootprintInstance"), std::get<0>(std::move(native))}));
      ++built;
    }
  }
  state.counters["footprints"] = static_cast<double>(built);
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_FootprintsToNativeAndEncode)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
