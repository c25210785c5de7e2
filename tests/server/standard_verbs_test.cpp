// The standard family's board reads: where the board came from (a fake editor
// for every live failure, the real PCB editor for a live read, the view
// verbs), and what the reads answer on KiCad's demo boards checked against
// kicad-cli's netlist and KiCad 9's pcbnew.
#include <array>
#include <chrono>
#include <sstream>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/live_road.h"
#include "kicad-core/board_model/models3d.h"
#include "kicad-core/board_model/pours.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/kiapi.h"
#include "kicad-core/ipc/live_service.h"
#include "kicad-core/ipc/pb.h"
#include "kicad-core/ipc/selection.h"
#include "kicad-core/ipc/view.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/road/families.h"
#include "tests/support/occt_draw.h"
#include "tests/support/fake_kicad.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/live_editor.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"
#include "zelk-eda-checks/engine.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace ipc = kcore::ipc;
using trelvo_test::FakeKicad;

json standard(std::string_view verb, const json& args) {
  std::optional<json> reply = trelvo::run_row(verb, args);
  EXPECT_TRUE(reply.has_value()) << verb;
  return reply.value_or(json());
}

constexpr std::string_view kFellBack =
    "Read from the file (no PCB editor serves this board with the IPC API on; see live): unsaved edits are not in it. ";
constexpr std::string_view kFromFile = "Read from the file: unsaved edits in an open editor are not in it. ";

// A live road that always fails with one code: for a failure no editor (real
// or fake) produces on demand.
class FailingLiveRoad : public kcore::LiveBoardService {
 public:
  explicit FailingLiveRoad(std::string code) : code_(std::move(code)) {}
  kcore::Result<kcore::LiveBoard> resolve_live_board(const kcore::LiveTarget&) override {
    return kcore::core_error(code_, "scripted " + code_);
  }

 private:
  std::string code_;
};

class BoardSourceTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ipc::install_ipc_live_road();
    board_ = tmp_.path / "demo.kicad_pcb";
    trelvo_test::write_file(board_, trelvo_test::fake_board_text());
  }
  void TearDown() override { ipc::install_ipc_live_road(); }
  trelvo_test::TempDir tmp_{"board-source-"};
  fs::path board_;
};

TEST_F(BoardSourceTable, FallsBackOnlyWhenNoEditorServesTheBoard) {
  struct Case {
    const char* why;
    std::function<void(FakeKicad&, json& args)> setup;  // scripts the fake and the arguments
    std::string code;   // the live failure
    bool fallsBack;
  };
  const std::string path = board_.string();
  const fs::path lock = tmp_.path / ("~" + board_.filename().string() + ".lck");
  const fs::path settings = tmp_.path / "settings";
  fs::create_directories(settings);
  trelvo_test::write_file(settings / "kicad_common.json", R"({"api": {"enable_server": false}})");
  const std::vector<Case> cases = {
      {"no socket at all", [&](FakeKicad&, json& a) { a["socketPath"] = "ipc://" + (tmp_.path / "none.sock").string(); },
       "ipc_unavailable", true},
      {"no socket, and KiCad's API switch is off",
       [&](FakeKicad&, json& a) {
         a["socketPath"] = "ipc://" + (tmp_.path / "none.sock").string();
         ipc::set_live_kicad_dirs_provider([settings] { return ipc::LiveKicadDirs{std::nullopt, settings}; });
       },
       "api_server_off", true},
      {"the editor has no board open",
       [&](FakeKicad& f, json&) {
         f.on("kiapi.common.commands.GetVersion",
              trelvo_test::fake_ok("kiapi.common.commands.GetVersionResponse",
                                   trelvo_test::fake_version_value(10, 0, 6, "10.0.6")));
         f.on("kiapi.common.commands.GetOpenDocuments",
              trelvo_test::fake_ok("kiapi.common.commands.GetOpenDocumentsResponse",
                                   trelvo_test::fake_open_documents_value({})));
       },
       "no_board_open", true},
      {"the editor has another board open",
       [&](FakeKicad& f, json&) { f.serve_board((tmp_.path / "other.kicad_pcb").string(), "(kicad_pcb)"); },
       "board_mismatch", true},
      {"the socket's owner has no PCB frame (KiCad answers unhandled)", [](FakeKicad&, json&) {}, "no_pcb_frame", true},
      {"KiCad 9 serves the board",
       [&](FakeKicad& f, json&) { f.serve_board(path, trelvo_test::fake_board_text(), 9, 0, 8); }, "unsupported_kicad",
       true},
      {"the API feature is off",
       [&](FakeKicad&, json&) { kcore::set_live_board_service(std::make_shared<FailingLiveRoad>("ipc_feature_off")); },
       "ipc_feature_off", true},
      // An editor that does not answer cannot say which boards it holds:
      // KiCad's lock file beside the board decides.
      {"KiCad does not answer, and no lock file stands beside the board",
       [&](FakeKicad& f, json&) {
         trelvo_test::FakeReply silent;
         silent.silent = true;
         f.on("kiapi.common.commands.GetVersion", silent);
       },
       "editor_not_ready", true},
      {"KiCad does not answer, and its lock file stands beside the board",
       [&](FakeKicad& f, json&) {
         trelvo_test::FakeReply silent;
         silent.silent = true;
         f.on("kiapi.common.commands.GetVersion", silent);
         trelvo_test::write_file(lock, R"({"hostname":"elsewhere","username":"someone"})");
       },
       "ipc_timeout", false},
      {"a socket that is no ipc:// address", [&](FakeKicad&, json& a) { a["socketPath"] = "tcp://127.0.0.1:1"; },
       "invalid_socket", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FakeKicad fake;
    json args = {{"filePath", path}, {"socketPath", fake.socket_address()}, {"ipcTimeoutMs", 1000}};
    c.setup(fake, args);
    const json reply = standard("kicad_list_nets", args);
    ipc::install_ipc_live_road();
    std::error_code ec;
    fs::remove(lock, ec);
    if (c.fallsBack) {
      ASSERT_EQ(reply["success"], true) << reply.dump();
      EXPECT_EQ(reply["source"], "file");
      EXPECT_EQ(reply["file"], path);
      ASSERT_TRUE(reply["live"].is_object()) << reply.dump();
      EXPECT_EQ(reply["live"].size(), 2u) << "only errorCode and error travel: " << reply["live"].dump();
      EXPECT_EQ(reply["live"]["errorCode"], c.code);
      EXPECT_TRUE(reply["live"]["error"].is_string());
      EXPECT_FALSE(reply.contains("kicadVersion"));
      EXPECT_EQ(reply["_hint"].get<std::string>().rfind(kFellBack, 0), 0u) << reply["_hint"];
    } else {
      EXPECT_EQ(reply["success"], false) << reply.dump();
      EXPECT_EQ(reply["errorCode"], c.code) << reply.dump();
      EXPECT_FALSE(reply.contains("live"));
    }
  }
}

TEST_F(BoardSourceTable, RefusesBeforeKicadOrTheDiskIsTouched) {
  struct Case {
    const char* why;
    json args;  // filePath and socketPath are added unless given
    std::string code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a relative filePath under auto", {{"filePath", "boards/demo.kicad_pcb"}}, "invalid_board_path",
       "filePath must be an absolute .kicad_pcb path"},
      {"a frame of the wrong case", {{"frame", "KICAD"}}, "bad_args",
       "frame must be \"standard\" (y up) or \"kicad\" (y down), not \"KICAD\""},
      {"a source of the wrong case", {{"source", "Live"}}, "bad_args", "source must be auto, live or file"},
      {"an empty source", {{"source", ""}}, "bad_args", "source must be auto, live or file"},
      {"an empty filePath read from the file", {{"filePath", ""}, {"source", "file"}}, "board_not_found",
       "could not read : No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FakeKicad fake;
    fake.serve_board(board_.string(), trelvo_test::fake_board_text());
    json args = {{"filePath", board_.string()}, {"socketPath", fake.socket_address()}, {"ipcTimeoutMs", 1000}};
    for (const auto& [k, v] : c.args.items()) args[k] = v;
    const json reply = standard("kicad_board_summary", args);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump();
    EXPECT_EQ(reply["error"], c.error);
    EXPECT_TRUE(reply["_hint"].is_string());
    EXPECT_EQ(fake.requests().size(), 0u) << "KiCad was asked";
  }
}

TEST_F(BoardSourceTable, LiveFileAndForcedFileReadsNameTheirSource) {
  FakeKicad fake;
  fake.serve_board(board_.string(), trelvo_test::fake_board_text());
  const json base = {{"socketPath", fake.socket_address()}, {"ipcTimeoutMs", 2000}};

  // Live without filePath: the one open board.
  const json live = standard("kicad_board_summary", base);
  ASSERT_EQ(live["success"], true) << live.dump();
  EXPECT_EQ(live["source"], "live-editor");
  EXPECT_EQ(live["kicadVersion"], "10.0.6");
  EXPECT_EQ(live["file"], board_.string());
  EXPECT_FALSE(live.contains("live"));
  EXPECT_EQ(live["_hint"].get<std::string>().rfind("mm, the standard's y-up frame.", 0), 0u) << live["_hint"];
  // The revision is the one kicad_routing_state gives for the same text.
  EXPECT_EQ(live["revision"], *kcore::standard_revision_of_text(trelvo_test::fake_board_text()));

  const std::size_t asked = fake.requests().size();
  json file_args = base;
  file_args["filePath"] = board_.string();
  file_args["source"] = "file";
  file_args["frame"] = "kicad";
  const json file = standard("kicad_board_summary", file_args);
  ASSERT_EQ(file["success"], true) << file.dump();
  EXPECT_EQ(fake.requests().size(), asked) << "source file never asks KiCad";
  EXPECT_EQ(file["source"], "file");
  EXPECT_FALSE(file.contains("live"));
  EXPECT_EQ(file["_hint"], std::string(kFromFile) +
                               "mm, KiCad's y-down frame. kicad_routing_state {model:\"standard\"} is the whole board "
                               "in one read.");
  EXPECT_EQ(file["revision"], live["revision"]);

  // Two boards open and no filePath: the file road has nothing to read.
  FakeKicad two;
  two.serve_board(board_.string(), trelvo_test::fake_board_text());
  two.on("kiapi.common.commands.GetOpenDocuments",
         trelvo_test::fake_ok("kiapi.common.commands.GetOpenDocumentsResponse",
                              trelvo_test::fake_open_documents_value({board_.string(), "/x/other.kicad_pcb"})));
  const json none = standard("kicad_list_nets", {{"socketPath", two.socket_address()}, {"ipcTimeoutMs", 1000}});
  EXPECT_EQ(none["errorCode"], "bad_args");
  EXPECT_EQ(none["error"], "filePath is required to read the board from its file");
  EXPECT_EQ(none["live"]["errorCode"], "board_mismatch");
}

// ---- reads on KiCad's demo boards ----

struct DemoBoard {
  trelvo_test::TempDir tmp{"std-reads-"};
  fs::path board, schematic;
  DemoBoard(const fs::path& demos, const std::string& folder, const std::string& pcb, const std::string& sch) {
    if (!fs::exists(demos / folder / pcb)) throw std::runtime_error("KiCad's demo is missing: " + (demos / folder / pcb).string());
    trelvo_test::copy_project(demos / folder, tmp.path / folder);
    board = tmp.path / folder / pcb;
    schematic = tmp.path / folder / sch;
  }
};

json file_read(std::string_view verb, const fs::path& board, json extra = json::object()) {
  json args = {{"filePath", board.string()}, {"source", "file"}};
  for (const auto& [k, v] : extra.items()) args[k] = v;
  return standard(verb, args);
}

// Every pad with a net that the schematic's netlist knows is on the net that
// kicad-cli exports for it, and every net's pad count is the netlist's.
void expect_nets_match_kicad_netlist(const fs::path& cli, const DemoBoard& demo) {
  const std::map<std::string, std::string> nodes =
      trelvo_test::kicad_netlist_nodes(cli, demo.schematic);
  ASSERT_FALSE(nodes.empty());
  const json conn = file_read("kicad_net_connections", demo.board, {{"limit", 100000}});
  ASSERT_EQ(conn["success"], true) << conn.dump().substr(0, 400);
  std::size_t compared = 0;
  std::map<std::string, std::size_t> pads_per_net;
  for (const json& pad : conn["data"]["pads"]) {
    const std::string owner = pad["pad"].get<std::string>();
    auto it = nodes.find(owner);
    if (it == nodes.end() || pad["net"].get<std::string>().empty()) continue;
    EXPECT_EQ(pad["net"], it->second) << owner;
    ++compared;
  }
  EXPECT_GT(compared, 20u);
  std::map<std::string, std::size_t> netlist_counts;
  for (const auto& [node, net] : nodes) ++netlist_counts[net];
  const json nets = file_read("kicad_list_nets", demo.board);
  for (const json& n : nets["nets"]) {
    auto it = netlist_counts.find(n["name"].get<std::string>());
    if (it == netlist_counts.end()) continue;
    EXPECT_GE(n["pads"].get<std::size_t>(), it->second) << n["name"] << ": the netlist's pins all have pads";
  }
}

TEST(StandardReadsOnDemos, NetsAndPadsAgreeWithKicadCliNetlist) {
  {
    SCOPED_TRACE("KiCad 9 ecc83");
    DemoBoard demo(trelvo_test::kDemos9, "ecc83", "ecc83-pp.kicad_pcb", "ecc83-pp.kicad_sch");
    expect_nets_match_kicad_netlist(trelvo_test::kCli9, demo);
  }
  {
    SCOPED_TRACE("KiCad 10 ecc83");
    DemoBoard demo(trelvo_test::kDemos10, "ecc83", "ecc83-pp.kicad_pcb", "ecc83-pp.kicad_sch");
    expect_nets_match_kicad_netlist(trelvo_test::kCli10, demo);
  }
}

// KiCad 9's own reading of the board's physical build, once. Its Python has
// no binding for the stack-up's layers, so the totals stand for them.
constexpr const char* kPcbnewStackup = R"PY(
import json, sys, pcbnew
b = pcbnew.LoadBoard(sys.argv[1])
print(json.dumps({"copperLayers": b.GetCopperLayerCount(),
                  "thicknessUm": b.GetDesignSettings().GetBoardThickness() / 1000.0}))
)PY";

TEST(StandardReadsOnDemos, StackupExtentsAndFramesAgreeWithPcbnewAndEachOther) {
  DemoBoard demo(trelvo_test::kDemos9, "ecc83", "ecc83-pp.kicad_pcb", "ecc83-pp.kicad_sch");
  const trelvo_test::ArgvResult py = trelvo_test::run_argv({"/usr/bin/python3", "-c", kPcbnewStackup, demo.board.string()});
  ASSERT_EQ(py.exit_code, 0) << "KiCad 9's pcbnew Python is needed: " << py.err;
  const json kicad = json::parse(py.out);
  const json stack = file_read("kicad_layer_stack", demo.board);
  ASSERT_EQ(stack["success"], true) << stack.dump();
  EXPECT_EQ(stack["fromDefaults"], false);
  EXPECT_EQ(stack["copperLayers"], kicad["copperLayers"]);
  EXPECT_EQ(stack["layers"].size(), kicad["copperLayers"].get<std::size_t>());
  // Copper, the dielectric below each copper layer and the masks add up to KiCad's board thickness.
  double sum = 0;
  for (const json& l : stack["layers"]) sum += l["copperUm"].get<double>() + l.value("dielectricUm", 0.0);
  for (const char* side : {"top", "bottom"})
    if (stack["masks"].contains(side)) sum += stack["masks"][side].value("um", 0.0);
  EXPECT_NEAR(sum, kicad["thicknessUm"].get<double>(), 1e-6) << stack.dump();
  EXPECT_NEAR(stack["totalUm"].get<double>(), kicad["thicknessUm"].get<double>(), 1e-6) << stack.dump();

  // The frames mirror each other; the revision does not depend on the frame or the verb.
  const json up = file_read("kicad_board_summary", demo.board);
  const json down = file_read("kicad_board_summary", demo.board, {{"frame", "kicad"}});
  const json& eu = up["summary"]["extents"];
  const json& ed = down["summary"]["extents"];
  ASSERT_TRUE(eu.is_object()) << up.dump().substr(0, 500);
  EXPECT_EQ(eu["x0"], ed["x0"]);
  EXPECT_EQ(eu["x1"], ed["x1"]);
  EXPECT_DOUBLE_EQ(eu["y0"].get<double>(), -ed["y1"].get<double>());
  EXPECT_DOUBLE_EQ(eu["y1"].get<double>(), -ed["y0"].get<double>());
  EXPECT_EQ(eu["widthMm"], ed["widthMm"]);
  EXPECT_EQ(eu["frame"], "standard (y up)");
  EXPECT_EQ(ed["frame"], "kicad (y down)");
  // The outline lies inside everything placed.
  const json& outline = down["summary"]["outline"];
  if (outline.is_object() && outline["x0"].is_number()) {
    EXPECT_LE(ed["x0"].get<double>(), outline["x0"].get<double>() + 1e-6);
    EXPECT_GE(ed["x1"].get<double>(), outline["x1"].get<double>() - 1e-6);
  }
  const std::string revision = *kcore::standard_revision_of_text(trelvo_test::read_file(demo.board));
  for (const char* verb : {"kicad_list_nets", "kicad_copper_layers", "kicad_list_designators"})
    EXPECT_EQ(file_read(verb, demo.board)["revision"], revision) << verb;
  EXPECT_EQ(up["revision"], revision);
  EXPECT_EQ(down["revision"], revision);
}

// The pour verb answers the pour reader's copper through the board source:
// geometry only unless exactly false, the frame honoured, its own sentence.
TEST(StandardReadsOnDemos, PourStateAnswersThePouredCopper) {
  DemoBoard demo(trelvo_test::kDemos9, "pic_programmer", "pic_programmer.kicad_pcb", "pic_programmer.kicad_sch");
  const kcore::Result<json> own = kcore::pour_state(trelvo_test::read_file(demo.board), false, false);
  ASSERT_TRUE(own) << own.error().message;
  const json full = file_read("kicad_pour_state", demo.board);
  ASSERT_EQ(full["success"], true) << full.dump().substr(0, 500);
  EXPECT_EQ(full["source"], "file");
  EXPECT_EQ(full["filledAreaByLayerMm2"], (*own)["filledAreaByLayerMm2"]);
  ASSERT_FALSE(full["zones"].empty());
  double filled = 0;
  for (const auto& [layer, area] : full["filledAreaByLayerMm2"].items()) filled += area.get<double>();
  EXPECT_GT(filled, 100.0) << "the demo's pours hold copper";
  EXPECT_TRUE(full["zones"][0].contains("outline"));
  EXPECT_NE(full["_hint"].get<std::string>().find("filledMm2 is the copper KiCad poured (holes cut). unfilled zones "
                                                  "poured nothing: refill (KiCad: B) before trusting the numbers."),
            std::string::npos)
      << full["_hint"];
  EXPECT_FALSE(file_read("kicad_pour_state", demo.board, {{"geometry", false}})["zones"][0].contains("outline"));
  EXPECT_TRUE(file_read("kicad_pour_state", demo.board, {{"geometry", 0}})["zones"][0].contains("outline"));
  // KiCad's frame mirrors the standard one.
  const json down = file_read("kicad_pour_state", demo.board, {{"frame", "kicad"}});
  const json& a = full["zones"][0]["outline"][0];
  const json& b = down["zones"][0]["outline"][0];
  ASSERT_TRUE(a.is_array() || a.is_object()) << a.dump();
  const double ay = a.is_array() ? a[1].get<double>() : a["y"].get<double>();
  const double by = b.is_array() ? b[1].get<double>() : b["y"].get<double>();
  EXPECT_DOUBLE_EQ(ay, -by);
}

TEST(StandardReadsOnDemos, BadInputAnswersTheReadersError) {
  trelvo_test::TempDir tmp{"std-bad-"};
  const fs::path not_board = tmp.path / "x.kicad_pcb";
  trelvo_test::write_file(not_board, "(kicad_sch (version 1))");
  const fs::path demo = trelvo_test::kDemos9 / "ecc83" / "ecc83-pp.kicad_pcb";
  struct Case {
    const char* why;
    std::string verb;
    json args;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"a missing file", "kicad_list_nets", {{"filePath", (tmp.path / "none.kicad_pcb").string()}}, "board_not_found"},
      {"a schematic read as a board (layers)", "kicad_layers", {{"filePath", not_board.string()}}, "board_unparsable"},
      {"a schematic read as a board (bodies)", "kicad_bodies", {{"filePath", not_board.string()}}, "board_unparsable"},
      {"a schematic read as a board (pours)", "kicad_pour_state", {{"filePath", not_board.string()}}, "board_unparsable"},
      {"an unknown net", "kicad_net_connections", {{"filePath", demo.string()}, {"net", "NO_SUCH_NET"}}, "unknown_net"},
      {"an unknown designator", "kicad_component_data", {{"filePath", demo.string()}, {"designator", "Q99"}},
       "designator_not_found"},
      {"no designator", "kicad_component_pins", {{"filePath", demo.string()}}, "bad_args"},
      {"a stack-up with a bad frame", "kicad_layer_stack", {{"filePath", demo.string()}, {"frame", "up"}}, "bad_args"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    json args = c.args;
    args["source"] = "file";
    const json reply = standard(c.verb, args);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply.value("errorCode", json()), c.code) << reply.dump().substr(0, 300);
    EXPECT_TRUE(reply.value("_hint", json()).is_string());
  }
  EXPECT_EQ(trelvo_test::read_file(not_board), "(kicad_sch (version 1))");
}

// ---- the real PCB editor ----

json editor_args(const trelvo_test::LiveEditor& editor) {
  return {{"filePath", editor.board_path().string()}, {"socketPath", editor.socket_address()}, {"ipcTimeoutMs", 20000}};
}

json without_provenance(json reply) {
  for (const char* k : {"source", "file", "kicadVersion", "live", "_hint"}) reply.erase(k);
  return reply;
}

TEST(StandardOnTheRealEditor, LiveReadsLayersAndZoom) {
  ipc::install_ipc_live_road();
  trelvo_test::LiveEditor& editor = trelvo_test::shared_live_editor(trelvo_test::KicadPeer::Kicad10);
  const json args = editor_args(editor);
  const kcore::LiveTarget target = trelvo::live_target_arg(args);

  // auto reads the editor's board; after a save the file says the same.
  {
    auto session = ipc::open_live_board(target, {});
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_TRUE(ipc::ipc_ok(ipc::save_document(*session->client, session->document)));
  }
  const json live = standard("kicad_board_summary", args);
  ASSERT_EQ(live["success"], true) << live.dump().substr(0, 400);
  EXPECT_EQ(live["source"], "live-editor");
  EXPECT_EQ(live["kicadVersion"].get<std::string>().rfind("10.", 0), 0u) << live["kicadVersion"];
  json file_args = args;
  file_args["source"] = "file";
  const json file = standard("kicad_board_summary", file_args);
  EXPECT_EQ(without_provenance(live), without_provenance(file));

  // Hiding a layer reads back hidden, through kicad_layers and GetVisibleLayers.
  json hide = args;
  hide["layer"] = "F.SilkS";
  hide["displayed"] = false;
  const json hidden = standard("kicad_set_layer_visibility", hide);
  ASSERT_EQ(hidden["success"], true) << hidden.dump();
  EXPECT_EQ(hidden["data"]["displayed"], false);
  const json layers = standard("kicad_layers", args);
  ASSERT_EQ(layers["success"], true) << layers.dump().substr(0, 300);
  EXPECT_EQ(layers["_hint"], "displayed is what the PCB editor shows now.");
  std::optional<json> silk;
  for (const json& l : layers["layers"])
    if (l["name"] == "F.SilkS") silk = l;
  ASSERT_TRUE(silk.has_value());
  EXPECT_EQ((*silk)["displayed"], false);
  auto shown = ipc::visible_layer_names_live(target, {});
  ASSERT_TRUE(shown);
  EXPECT_EQ(std::count(shown->begin(), shown->end(), "F.SilkS"), 0);
  EXPECT_GT(std::count(shown->begin(), shown->end(), "F.Cu"), 0);
  // Hiding it again changes nothing; showing it by id brings it back.
  const json again = standard("kicad_set_layer_visibility", hide);
  EXPECT_EQ(again["changed"], false);
  EXPECT_EQ(again["data"]["was"], false);
  json show = args;
  show["layerId"] = (*silk)["id"];
  const json back = standard("kicad_set_layer_visibility", show);
  ASSERT_EQ(back["success"], true) << back.dump();
  EXPECT_EQ(back["data"]["name"], "F.SilkS");
  EXPECT_EQ(back["data"]["layerId"], (*silk)["id"]);
  EXPECT_EQ(back["changed"], true);
  json unknown = args;
  unknown["layer"] = "F.Silkscreen2";
  EXPECT_EQ(standard("kicad_set_layer_visibility", unknown)["errorCode"], "unknown_layer");

  // Zoom: the selection is cleared unless keepSelection.
  const json designators = standard("kicad_list_designators", args);
  ASSERT_FALSE(designators["designators"].empty());
  const std::string ref = designators["designators"][0];
  json zoom = args;
  zoom["ref"] = ref;
  const json framed = standard("kicad_zoom_to", zoom);
  ASSERT_EQ(framed["success"], true) << framed.dump();
  EXPECT_EQ(framed["action"], "common.Control.zoomFitSelection");
  EXPECT_EQ(framed["framed"], json({{"refs", ref}}));
  EXPECT_EQ(framed["selectionKept"], false);
  auto selection = ipc::get_selection_live(target, {});
  ASSERT_TRUE(selection);
  EXPECT_TRUE(selection->empty());
  zoom["keepSelection"] = true;
  const json kept = standard("kicad_zoom_to", zoom);
  EXPECT_EQ(kept["selectionKept"], true);
  selection = ipc::get_selection_live(target, {});
  ASSERT_TRUE(selection);
  EXPECT_FALSE(selection->empty());
  const json whole = standard("kicad_zoom_to", args);
  EXPECT_EQ(whole["action"], "common.Control.zoomFitScreen");
  EXPECT_EQ(whole["framed"], "board");
  json rect = args;
  rect["rect"] = json::array({0, 0, 1, 1});
  EXPECT_EQ(standard("kicad_zoom_to", rect)["errorCode"], "not_supported");
}

}  // namespace

// ---- 3D bodies against OpenCascade ----

namespace bodies_test {

using trelvo_test::OcctDraw;

// "BOX x0 y0 z0 x1 y1 z1" lines of Draw's output.
std::vector<std::array<double, 6>> boxes_of(const std::string& out) {
  std::vector<std::array<double, 6>> boxes;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find("BOX ");
    if (at == std::string::npos) continue;
    std::istringstream nums(line.substr(at + 4));
    std::array<double, 6> b{};
    for (double& v : b) nums >> v;
    boxes.push_back(b);
  }
  return boxes;
}

std::string footprint(const std::string& ref, double x, double y, double rot, const std::string& models,
                      const std::string& layer = "F.Cu") {
  return "  (footprint \"T:" + ref + "\" (layer \"" + layer + "\") (at " + std::to_string(x) + " " + std::to_string(y) + " " +
         std::to_string(rot) + ")\n    (property \"Reference\" \"" + ref + "\" (at 0 0 0) (layer \"F.SilkS\"))\n" + models +
         "  )\n";
}

std::string model(const std::string& path, std::array<double, 3> offset = {0, 0, 0}, std::array<double, 3> rotate = {0, 0, 0},
                  bool hidden = false) {
  auto xyz = [](std::array<double, 3> v) {
    return "(xyz " + std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]) + ")";
  };
  return "    (model \"" + path + "\"" + (hidden ? " (hide yes)" : "") + " (offset " + xyz(offset) + ") (scale (xyz 1 1 1)) (rotate " +
         xyz(rotate) + "))\n";
}

}  // namespace bodies_test

TEST(StandardBodies, BoxesMatchOpenCascadeOnGeneratedBodies) {
  using namespace bodies_test;
  const OcctDraw draw;
  trelvo_test::TempDir tmp{"bodies-"};
  fs::create_directories(tmp.path / "models");
  const std::vector<std::string> families = {"chip", "ecap", "melf", "soic"};
  for (const std::string& f : families) {
    const json r = edachecks::engine::run("generate_body", {{"args", {{"family", f}}}});
    ASSERT_EQ(r["success"], true) << r.dump();
    trelvo_test::write_file(tmp.path / "models" / (f + ".step"), r["text"].get<std::string>());
  }
  // OpenCascade's boxes: each file as written, and the ecap turned and moved
  // as U3 below places it (model -90 about z, offset, footprint +90, at (40, -20) y up).
  std::string script;
  for (const std::string& f : families)
    script += "testreadstep " + (tmp.path / "models" / (f + ".step")).string() + " " + f + "\nputs \"BOX [bounding -optimal " + f + "]\"\n";
  script += "trotate ecap 0 0 0 0 0 1 -90\nttranslate ecap 1 2 0.5\ntrotate ecap 0 0 0 0 0 1 90\nttranslate ecap 40 -20 0\n";
  script += "puts \"BOX [bounding -optimal ecap]\"\n";
  const std::vector<std::array<double, 6>> occ = boxes_of(draw.run(script));
  ASSERT_EQ(occ.size(), families.size() + 1);

  const fs::path board = tmp.path / "b.kicad_pcb";
  trelvo_test::write_file(tmp.path / "models" / "broken.step", "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\nENDSEC;\n");
  std::string text = "(kicad_pcb (version 20241229) (generator \"pcbnew\")\n";
  for (std::size_t i = 0; i < families.size(); ++i)
    text += footprint("B" + std::to_string(i + 1), 10.0 * static_cast<double>(i), 0, 0,
                      model("${KIPRJMOD}/models/" + families[i] + ".wrl"));  // .wrl named, .step shipped
  text += footprint("U3", 40, 20, 90, model("${KIPRJMOD}/models/ecap.step", {1, 2, 0.5}, {0, 0, 90}));
  text += footprint("U4", 0, 0, 45, model("models/chip.step"));
  text += footprint("U5", 0, 0, 0, model("models/chip.step", {0, 0, 0}, {0, 0, 0}, true) + model("models/soic.step"));
  text += footprint("N1", 0, 0, 0, model("${NO_SUCH_VARIABLE_P1}/x.step"));
  text += footprint("N2", 0, 0, 0, model("models/missing.step"));
  text += footprint("N3", 0, 0, 0, model("models/broken.step"));
  text += footprint("N4", 0, 0, 0, model("kicad-embed://x.step"));
  text += footprint("N5", 0, 0, 0, "");
  text += ")\n";
  trelvo_test::write_file(board, text);

  const json reply = file_read("kicad_bodies", board);
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["parts"], 12);
  std::map<std::string, json> by_ref;
  for (const json& b : reply["bodies"]) by_ref.emplace(b["ref"].get<std::string>(), b);
  for (std::size_t i = 0; i < families.size(); ++i) {
    SCOPED_TRACE(families[i]);
    const json& b = by_ref["B" + std::to_string(i + 1)];
    const auto& o = occ[i];
    const double x = 10.0 * static_cast<double>(i);
    EXPECT_NEAR(b["x0"].get<double>(), x + o[0], 1e-3);
    EXPECT_NEAR(b["x1"].get<double>(), x + o[3], 1e-3);
    EXPECT_NEAR(b["y0"].get<double>(), o[1], 1e-3);
    EXPECT_NEAR(b["y1"].get<double>(), o[4], 1e-3);
    EXPECT_NEAR(b["z0"].get<double>(), o[2], 1e-3);
    EXPECT_NEAR(b["z1"].get<double>(), o[5], 1e-3);
    EXPECT_TRUE(b["file"].get<std::string>().ends_with(families[i] + ".step")) << b["file"];
  }
  {
    SCOPED_TRACE("a turned and moved model on a turned part");
    const json& b = by_ref["U3"];
    const auto& o = occ.back();
    EXPECT_NEAR(b["x0"].get<double>(), o[0], 1e-3);
    EXPECT_NEAR(b["y0"].get<double>(), o[1], 1e-3);
    EXPECT_NEAR(b["x1"].get<double>(), o[3], 1e-3);
    EXPECT_NEAR(b["y1"].get<double>(), o[4], 1e-3);
    EXPECT_NEAR(b["z1"].get<double>(), o[5], 1e-3);
    EXPECT_FALSE(b.contains("corners"));
  }
  EXPECT_EQ(by_ref["U4"]["corners"].size(), 4u);
  EXPECT_EQ(by_ref.count("U5"), 1u) << "the hidden model gives no body";
  std::map<std::string, std::string> why;
  for (const json& n : reply["noBody"]) why[n["ref"]] = n["why"];
  EXPECT_EQ(why["N1"], "a path variable in ${NO_SUCH_VARIABLE_P1}/x.step is not set (KiCad: Preferences > Configure Paths)");
  EXPECT_EQ(why["N2"], "model file not found: models/missing.step");
  EXPECT_FALSE(why["N3"].empty());
  // A model file above the size limit is refused, never read whole.
  const kcore::Result<kcore::Box3> big = kcore::step_body_box(tmp.path / "models" / "chip.step", 100);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message.find("too large"), std::string::npos) << big.error().message;
  EXPECT_EQ(why["N4"], "an embedded model (kicad-embed://) is not read yet");
  EXPECT_EQ(why["N5"], "no 3D model");

  // The kicad frame flips y; refs filter ignoring case keeps parts counted.
  const json down = file_read("kicad_bodies", board, {{"frame", "kicad"}, {"refs", {"u3"}}});
  ASSERT_EQ(down["bodies"].size(), 1u);
  EXPECT_DOUBLE_EQ(down["bodies"][0]["y0"].get<double>(), -by_ref["U3"]["y1"].get<double>());
  EXPECT_EQ(down["parts"], 12);
  EXPECT_EQ(down["noBody"].size(), 0u);
}

TEST(StandardBodies, NormalizeMovesModelsOntoTheirPadsOnce) {
  trelvo_test::TempDir tmp{"normalize-"};
  const fs::path lib = tmp.path / "Test.pretty";
  fs::create_directories(lib / "models");
  const json chip = edachecks::engine::run("generate_body", {{"args", {{"family", "chip"}}}});
  trelvo_test::write_file(lib / "models" / "chip.step", chip["text"].get<std::string>());
  auto fp = [](const std::string& name, const std::string& pads, const std::string& offset) {
    return "(footprint \"" + name + "\" (version 20241229) (generator \"pcbnew\") (layer \"F.Cu\")\n" + pads +
           "  (model \"${KIPRJMOD}/models/chip.step\"\n    (offset (xyz " + offset +
           "))\n    (scale (xyz 1 1 1))\n    (rotate (xyz 0 0 0))\n  )\n)\n";
  };
  const std::string pads = "  (pad \"1\" smd rect (at -0.75 0) (size 0.8 0.9) (layers \"F.Cu\"))\n"
                           "  (pad \"2\" smd rect (at 0.75 0) (size 0.8 0.9) (layers \"F.Cu\"))\n";
  trelvo_test::write_file(lib / "Off.kicad_mod", fp("Off", pads, "3 0 0"));
  trelvo_test::write_file(lib / "Near.kicad_mod", fp("Near", pads, "0.12 0 0"));
  trelvo_test::write_file(lib / "NoPads.kicad_mod", fp("NoPads", "", "0 0 0"));
  const std::string off_before = trelvo_test::read_file(lib / "Off.kicad_mod");

  const json dry = standard("kicad_normalize_bodies", {{"libraryPath", lib.string()}, {"dryRun", true}});
  ASSERT_EQ(dry["success"], true) << dry.dump();
  EXPECT_EQ(dry["files"], json::array());
  EXPECT_TRUE(dry["output"].get<std::string>().ends_with(" (dry run: nothing written)"));
  EXPECT_EQ(trelvo_test::read_file(lib / "Off.kicad_mod"), off_before);
  EXPECT_FALSE(fs::exists(lib / "Off.kicad_mod.bak"));

  const json done = standard("kicad_normalize_bodies", {{"libraryPath", lib.string()}});
  ASSERT_EQ(done["success"], true) << done.dump();
  ASSERT_EQ(done["moved"].size(), 1u) << done.dump();
  EXPECT_EQ(done["moved"][0]["footprint"], "Off");
  EXPECT_EQ(done["moved"][0]["shiftMm"], 3.0);
  EXPECT_EQ(done["moved"][0]["offsetAfter"], json({0.0, 0.0, 0.0}));
  EXPECT_EQ(done["output"], "1 model(s) moved onto their pads in 3 footprint(s)");
  std::map<std::string, std::string> kept;
  for (const json& k : done["kept"]) kept[k["footprint"]] = k["why"];
  EXPECT_EQ(kept["Near"], "its body is 0.120 mm from the pads' centre (within 2 mm)");
  EXPECT_EQ(kept["NoPads"], "the footprint has no pads to centre on");
  EXPECT_EQ(trelvo_test::read_file(lib / "Off.kicad_mod.bak"), off_before);
  const std::string off_after = trelvo_test::read_file(lib / "Off.kicad_mod");
  EXPECT_NE(off_after.find("(offset (xyz 0 0 0))"), std::string::npos) << off_after;

  // A second run changes nothing and keeps the first backup.
  const json again = standard("kicad_normalize_bodies", {{"libraryPath", lib.string()}});
  EXPECT_EQ(again["moved"].size(), 0u);
  EXPECT_EQ(trelvo_test::read_file(lib / "Off.kicad_mod"), off_after);
  EXPECT_EQ(trelvo_test::read_file(lib / "Off.kicad_mod.bak"), off_before);
  for (const auto& [args, code] : std::vector<std::pair<json, std::string>>{
           {json::object(), "missing_arg"},
           {{{"libraryPath", (tmp.path / "none.pretty").string()}}, "file_not_found"},
           {{{"libraryPath", lib.string()}, {"footprintName", "Nope"}}, "footprint_not_found"}})
    EXPECT_EQ(standard("kicad_normalize_bodies", args)["errorCode"], code) << args.dump();
}

TEST_F(BoardSourceTable, ViewVerbsNameEveryFailure) {
  FakeKicad fake;
  fake.serve_board(board_.string(), trelvo_test::fake_board_text());
  std::string refused;
  kcore::pb::pb_write_varint_field(refused, 1, 2);  // RAS_INVALID: an interactive tool holds the editor
  fake.on("kiapi.common.commands.RunAction", trelvo_test::fake_ok("kiapi.common.commands.RunActionResponse", refused));
  const json args = {{"filePath", board_.string()}, {"socketPath", fake.socket_address()}, {"ipcTimeoutMs", 1000}};
  const json zoom = standard("kicad_zoom_to", args);
  EXPECT_EQ(zoom["success"], false);
  EXPECT_EQ(zoom["errorCode"], "action_failed");
  EXPECT_EQ(zoom["actionStatus"], "Invalid");
  EXPECT_EQ(zoom["error"], "KiCad answered Invalid to common.Control.zoomFitScreen");
  EXPECT_EQ(fake.count("kiapi.common.commands.ClearSelection"), 0u) << "nothing was selected, so nothing is cleared";
  for (const char* verb : {"kicad_set_layer_visibility", "kicad_zoom_to"}) {
    SCOPED_TRACE(verb);
    json layer = args;
    if (std::string_view(verb) == "kicad_set_layer_visibility") layer["layer"] = 5;  // a number is no layer name
    const json reply = standard(verb, std::string_view(verb) == "kicad_zoom_to" ? json{{"rect", {0, 0, 1, 1}}, {"filePath", board_.string()}} : layer);
    EXPECT_TRUE(reply["errorCode"].is_string()) << reply.dump();
    EXPECT_TRUE(reply["error"].is_string());
    EXPECT_TRUE(reply["_hint"].is_string());
  }
  EXPECT_EQ(standard("kicad_set_layer_visibility", args)["errorCode"], "missing_arg");
}
