// The fab and interop families over real HTTP against the real server, with
// real kicad-cli runs (KiCad 10 through the shim, KiCad 9 natively) on copies
// of KiCad's demo boards, and an independent reader for every file they
// write: gerbv, xmllint, ezdxf, unzip, Python's zipfile, OpenCascade's Draw
// and KiCad 9's pcbnew.
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/held_kicad_cli.h"
#include "tests/support/http_client.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/occt_draw.h"
#include "tests/support/run_argv.h"
#include "tests/support/server_process.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

using nlohmann::json;
namespace fs = std::filesystem;
using trelvo_test::ArgvResult;
using trelvo_test::run_argv;
using trelvo_test::ServerOptions;
using trelvo_test::ServerProcess;

namespace {

const std::string kFabShimPath = "/var/cache/kicad-trelvo/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const std::string kFabKicad9Path = "/usr/sbin:/usr/bin:/sbin:/bin";

// Every file below `dir` (names relative, "/"), in name order.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().lexically_relative(dir).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// Rows of a CSV after its header, without blank lines.
std::vector<std::string> csv_rows(const fs::path& file) {
  std::vector<std::string> rows;
  std::ifstream in(file);
  std::string line;
  for (bool header = true; std::getline(in, line); header = false)
    if (!header && !line.empty()) rows.push_back(line);
  return rows;
}

std::string zip_check_script() {
  return "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None, 'bad CRC'\n"
         "print('\\n'.join(i.filename for i in z.infolist()))";
}

class FabVerbs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = trelvo_test::make_temp_dir("zelk-fabverbs-");
    ServerOptions k10, k9;
    k10.with_env("PATH", kFabShimPath);
    k9.with_env("PATH", kFabKicad9Path);
    k10_ = new ServerProcess(k10);
    k9_ = new ServerProcess(k9);
    // Use up each server's first-command slot so replies follow the usual rule.
    for (ServerProcess* s : {k10_, k9_}) trelvo_test::post_command(s->port(), {{"command", "describe"}});
  }
  static void TearDownTestSuite() {
    delete k10_;
    delete k9_;
    k10_ = k9_ = nullptr;
    fs::remove_all(tmp_);
  }
  void SetUp() override {
    if (!fs::exists(trelvo_test::kCli10) || !fs::exists(trelvo_test::kCli9) ||
        !fs::exists(trelvo_test::kDemos10 / "ecc83/ecc83-pp.kicad_pcb"))
      FAIL() << "KiCad 10 (shim), KiCad 9 and both demo sets are needed: run scripts/install-deps.sh";
  }
  static json call(const ServerProcess& server, const std::string& verb, const json& args) {
    return trelvo_test::post_command(server.port(), {{"command", verb}, {"args", args}}).json();
  }
  // A demo board with its project copied into a folder of its own.
  static fs::path copy_demo(const fs::path& board, const std::string& folder) {
    const fs::path dir = tmp_ / folder;
    fs::create_directories(dir);
    for (const char* ext : {".kicad_pcb", ".kicad_pro"}) {
      fs::path from = board;
      from.replace_extension(ext);
      if (fs::exists(from)) fs::copy_file(from, dir / (board.stem().string() + ext), fs::copy_options::overwrite_existing);
    }
    return dir / board.filename();
  }
  static inline fs::path tmp_;
  static inline ServerProcess* k10_ = nullptr;
  static inline ServerProcess* k9_ = nullptr;
};

}  // namespace

TEST_F(FabVerbs, ExchangeExportsAreReadByIndependentReaders) {
  struct Case {
    const char* name;
    fs::path demo;
    ServerProcess** server;
  };
  for (const Case& c : {Case{"kicad9_board_kicad10_cli", trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_pcb", &k10_},
                        Case{"kicad9_board_kicad9_cli", trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_pcb", &k9_},
                        Case{"kicad10_board_kicad10_cli", trelvo_test::kDemos10 / "stickhub/StickHub.kicad_pcb", &k10_}}) {
    SCOPED_TRACE(c.name);
    const fs::path board = copy_demo(c.demo, std::string("x-") + c.name);
    const fs::path dir = board.parent_path();
    const std::string stem = board.stem().string();
    const ServerProcess& server = **c.server;

    const json dxf = call(server, "kicad_export_dxf", {{"filePath", board.string()}, {"layers", json::array({"Edge.Cuts", " ", 7, "F.Cu"})}});
    ASSERT_EQ(dxf["success"], true) << dxf.dump(1);
    ASSERT_EQ(dxf["data"]["files"].size(), 2u);
    for (const json& f : dxf["data"]["files"]) {
      const ArgvResult audit = run_argv({"/usr/bin/python3", "-c",
                                         "import sys, ezdxf\nd = ezdxf.readfile(sys.argv[1])\na = d.audit()\n"
                                         "print(len(a.errors), len(d.modelspace()))",
                                         (dir / "dxf_output" / f["name"].get<std::string>()).string()});
      EXPECT_EQ(audit.exit_code, 0) << audit.err;
      EXPECT_TRUE(audit.out.starts_with("0 ")) << f << audit.out;
    }
    // A second run into the same folder lists only what it wrote.
    const json again = call(server, "kicad_export_dxf", {{"filePath", board.string()}, {"layers", "Edge.Cuts"}});
    ASSERT_EQ(again["success"], true);
    ASSERT_EQ(again["data"]["files"].size(), 1u);
    EXPECT_EQ(again["data"]["files"][0]["name"], stem + "-Edge_Cuts.dxf");

    const json ipc = call(server, "kicad_export_ipc2581", {{"filePath", board.string()}, {"version", "c"}, {"precision", 12}});
    ASSERT_EQ(ipc["success"], true) << ipc.dump(1);
    EXPECT_EQ(ipc["data"]["output_path"], (dir / "ipc2581_output" / (stem + "-ipc2581.xml")).string());
    const ArgvResult xml = run_argv({"/usr/bin/xmllint", "--noout", ipc["data"]["output_path"].get<std::string>()});
    EXPECT_EQ(xml.exit_code, 0) << xml.err;

    const json gencad = call(server, "kicad_export_gencad", {{"boardPath", board.string()}, {"uniquePins", true}});
    ASSERT_EQ(gencad["success"], true) << gencad.dump(1);
    EXPECT_TRUE(trelvo_test::read_file(dir / "gencad_output" / (stem + ".cad")).starts_with("$HEADER"));

    const json d356 = call(server, "kicad_export_ipc356", {{"filePath", board.string()}});
    ASSERT_EQ(d356["success"], true) << d356.dump(1);
    EXPECT_NE(trelvo_test::read_file(dir / "ipcd356_output" / (stem + ".d356")).find("\n317"), std::string::npos);

    const json odb = call(server, "kicad_export_odb", {{"filePath", board.string()}});
    ASSERT_EQ(odb["success"], true) << odb.dump(1);
    const ArgvResult unzip = run_argv({"/usr/bin/unzip", "-t", (dir / "odb_output" / (stem + "-odb.zip")).string()});
    EXPECT_EQ(unzip.exit_code, 0) << unzip.out;
    // Without compression the folder is the output, with its whole size.
    const json folder = call(server, "kicad_export_odb", {{"filePath", board.string()}, {"compression", "none"}});
    ASSERT_EQ(folder["success"], true) << folder.dump(1);
    ASSERT_EQ(folder["data"]["files"].size(), 1u);
    EXPECT_EQ(folder["data"]["files"][0]["name"], stem + "-odb");
    EXPECT_GT(folder["data"]["files"][0]["bytes"].get<std::uint64_t>(), 1000u);
    EXPECT_TRUE(fs::is_directory(dir / "odb_output" / (stem + "-odb") / "steps"));
  }
}

TEST_F(FabVerbs, ExchangeArgumentsAreCheckedBeforeKicadCliRuns) {
  const fs::path board = copy_demo(trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_pcb", "args");
  const fs::path sheet = board.parent_path() / "notes.kicad_pcb.bak";
  trelvo_test::write_file(sheet, "x");
  // Its extension with a Kelvin sign, which lower-cases to k: a board all the same.
  const fs::path kelvin = board.parent_path() / "k.\xE2\x84\xAAICAD_PCB";
  fs::copy_file(board, kelvin);
  struct Case {
    const char* verb;
    json args;
    const char* code;
    std::string error;
  };
  const std::string b = board.string();
  const std::vector<Case> cases = {
      {"kicad_export_gencad", {{"filePath", b}, {"units", "cm"}}, "bad_arg", "units must be mm or in"},
      {"kicad_export_dxf", {{"filePath", b}, {"layers", " , "}}, "missing_arg", "layers is required for DXF"},
      {"kicad_export_ipc2581", {{"filePath", b}, {"version", "D"}}, "bad_arg", "version must be B or C"},
      {"kicad_export_odb", {{"filePath", b}, {"compression", "ZIP"}}, "bad_arg", "compression must be zip, tgz or none"},
      {"kicad_export_ipc356", {{"filePath", "   "}}, "missing_arg", "No filePath specified"},
      {"kicad_export_ipc356", {{"filePath", sheet.string()}}, "not_a_board", "not a board file: " + sheet.string()},
      {"kicad_export_gencad", {{"filePath", kelvin.string()}, {"units", "cm"}}, "bad_arg", "units must be mm or in"},
      {"kicad_export_ipc356", {{"filePath", b + "x.kicad_pcb"}}, "file_not_found", "PCB file not found: " + b + "x.kicad_pcb"},
      {"kicad_export_fab_package", {{"filePath", b}, {"fab", "PCBWay"}}, "bad_arg", "fab must be generic or jlcpcb (got pcbway)"},
      {"kicad_export_fab_package", {{"filePath", b}, {"fab", " jlcpcb "}}, "bad_arg", "fab must be generic or jlcpcb (got  jlcpcb )"},
  };
  for (const Case& c : cases) {
    const json r = call(*k10_, c.verb, c.args);
    EXPECT_EQ(r["success"], false) << c.verb << c.args;
    EXPECT_EQ(r["errorCode"], c.code) << c.verb << c.args;
    EXPECT_EQ(r["error"], c.error) << c.verb;
    EXPECT_EQ(r.contains("_reportIssues"), !trelvo::is_user_failure(r)) << r.dump();
  }
  // No argument failure made an output folder.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(board.parent_path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"ecc83-pp.kicad_pcb", "ecc83-pp.kicad_pro", "k.\xE2\x84\xAAICAD_PCB",
                                            "notes.kicad_pcb.bak"}));
}

TEST_F(FabVerbs, FabPackageMatchesKicadCliOwnExports) {
  struct Case {
    const char* name;
    fs::path demo;
    const char* fab;
    ServerProcess** server;
    fs::path cli;
  };
  for (const Case& c : {Case{"kicad9_generic", trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_pcb", "generic", &k10_, trelvo_test::kCli10},
                        Case{"kicad9_board_kicad9_cli", trelvo_test::kDemos9 / "ecc83/ecc83-pp_v2.kicad_pcb", "jlcpcb", &k9_,
                             trelvo_test::kCli9},
                        Case{"kicad10_jlcpcb", trelvo_test::kDemos10 / "stickhub/StickHub.kicad_pcb", "JLCPCB", &k10_, trelvo_test::kCli10}}) {
    SCOPED_TRACE(c.name);
    const fs::path board = copy_demo(c.demo, std::string("pkg-") + c.name);
    const fs::path dir = board.parent_path();
    const std::string stem = board.stem().string();
    const std::string fab = c.fab == std::string("generic") ? "generic" : "jlcpcb";
    const json r = call(**c.server, "kicad_export_fab_package", {{"filePath", board.string()}, {"fab", c.fab}});
    ASSERT_EQ(r["success"], true) << r.dump(1);
    const fs::path out = dir / ("fab_" + fab);
    const fs::path zip = out / (stem + "-" + fab + ".zip");
    EXPECT_EQ(r["data"]["zip"], zip.string());
    EXPECT_EQ(r["cpl"]["success"], true);

    // kicad-cli's own Gerbers and drill files of the same board.
    const fs::path own = dir / "own";
    fs::create_directories(own);
    ASSERT_EQ(trelvo_test::run_kicad_cli(c.cli, {"pcb", "export", "gerbers", "--output", own.string() + "/", board.string()}).exit_code, 0);
    ASSERT_EQ(trelvo_test::run_kicad_cli(c.cli, {"pcb", "export", "drill", "--output", own.string() + "/", "--format", "excellon",
                                                               "--excellon-separate-th", board.string()}).exit_code, 0);
    std::set<std::string> own_layers, our_layers;
    for (const std::string& f : files_below(own))
      if (!f.ends_with(".gbrjob")) own_layers.insert(f);
    for (const std::string& f : files_below(out / "gerbers"))
      if (!f.ends_with(".gbrjob") && f.find("drl_map") == std::string::npos) our_layers.insert(f);
    EXPECT_EQ(our_layers, own_layers);
    // gerbv reads back the copper, mask, outline and drill files as it reads
    // kicad-cli's own, and every layer has the apertures kicad-cli's own file has
    // (gerbv aborts on a layer with nothing drawn, theirs alike).
    std::size_t loaded = 0;
    for (const std::string& f : our_layers) {
      const fs::path ours = out / "gerbers" / f;
      const bool needed = f.find("_Cu") != std::string::npos || f.find("_cu") != std::string::npos ||
                          f.find("Edge_Cuts") != std::string::npos || f.find("_Mask") != std::string::npos ||
                          f.ends_with(".drl");
      if (needed) {
        const ArgvResult mine = run_argv({"/usr/bin/gerbv", "-x", "rs274x", "-o", (dir / "rt.gbr").string(), ours.string()}, {}, 60);
        const ArgvResult theirs = run_argv({"/usr/bin/gerbv", "-x", "rs274x", "-o", (dir / "rt.gbr").string(), (own / f).string()}, {}, 60);
        EXPECT_EQ(mine.exit_code, 0) << f << mine.err.substr(0, 400);
        EXPECT_EQ(theirs.exit_code, 0) << f;
        loaded += mine.exit_code == 0;
      }
      if (f.ends_with(".drl")) continue;
      auto apertures = [](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find("%ADD", at)) != std::string::npos; ++at) ++n;
        return n;
      };
      EXPECT_EQ(apertures(trelvo_test::read_file(ours)), apertures(trelvo_test::read_file(own / f))) << f;
    }
    EXPECT_GE(loaded, 5u);

    // The archive: every member's CRC, README last, each folder in name order.
    const ArgvResult unzip = run_argv({"/usr/bin/unzip", "-t", zip.string()});
    EXPECT_EQ(unzip.exit_code, 0) << unzip.out;
    const ArgvResult py = run_argv({"/usr/bin/python3", "-c", zip_check_script(), zip.string()});
    ASSERT_EQ(py.exit_code, 0) << py.err;
    std::vector<std::string> expected;
    for (const char* folder : {"gerbers", "bom", "assembly"})
      for (const std::string& f : files_below(out / folder)) expected.push_back(std::string(folder) + "/" + f);
    expected.push_back("README.txt");
    std::vector<std::string> members;
    for (const json& m : r["data"]["files"]) members.push_back(m["name"]);
    EXPECT_EQ(members, expected);
    std::string listed;
    for (const std::string& m : expected) listed += m + "\n";
    EXPECT_EQ(py.out, listed);

    // One placement row per placed footprint, at kicad-cli's own positions.
    const fs::path own_pos = dir / "own-pos.csv";
    ASSERT_EQ(trelvo_test::run_kicad_cli(c.cli, {"pcb", "export", "pos", "--output", own_pos.string(), "--format", "csv",
                                                               "--units", "mm", "--exclude-dnp", board.string()}).exit_code, 0);
    EXPECT_EQ(csv_rows(out / "assembly" / (stem + "-pos.csv")), csv_rows(own_pos));
    EXPECT_EQ(r["cpl"]["parts"], csv_rows(own_pos).size());
    const std::string bom = trelvo_test::read_file(out / "bom" / (stem + (fab == "jlcpcb" ? "_BOM_JLCPCB.csv" : "_BOM.csv")));
    EXPECT_TRUE(bom.starts_with(fab == "jlcpcb" ? "Comment,Designator,Footprint,LCSC Part #\n"
                                                : "Item,Qty,Reference(s),Value,Footprint,Manufacturer,MPN,LCSC,DNP\n"));
    if (fab == "jlcpcb") {
      EXPECT_TRUE(fs::exists(out / "assembly" / (stem + "_CPL_JLCPCB.csv")));
    }
    const std::string readme = trelvo_test::read_file(out / "README.txt");
    EXPECT_TRUE(readme.starts_with("Fabrication package for " + stem + "\n"));
    EXPECT_NE(readme.find("  Copper layers: " + r["board"]["layers"].dump() + "\n"), std::string::npos) << readme;
    const std::size_t rows = csv_rows(out / "bom" / (stem + (fab == "jlcpcb" ? "_BOM_JLCPCB.csv" : "_BOM.csv"))).size();
    if (fab == "generic") {
      EXPECT_EQ(r["bomLines"], rows);
    } else {
      EXPECT_LE(rows, r["bomLines"].get<std::size_t>());
    }
  }
}

TEST_F(FabVerbs, FabPackageRunsKeepWhatTheUserPutBeside) {
  const fs::path board = copy_demo(trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_pcb", "keep");
  const fs::path out = board.parent_path() / "mine";
  // A dry run plans without writing anything.
  const json dry = call(*k10_, "kicad_export_fab_package", {{"filePath", board.string()}, {"outputDir", out.string()}, {"dryRun", true}});
  ASSERT_EQ(dry["success"], true) << dry.dump(1);
  EXPECT_EQ(dry["planned"].size(), 4u);
  EXPECT_EQ(dry["zip"], (out / "ecc83-pp-generic.zip").string());
  EXPECT_FALSE(fs::exists(out));
  const json dry_bare = call(*k10_, "kicad_export_fab_package", {{"filePath", board.string()}, {"assembly", false}, {"dryRun", true}});
  EXPECT_EQ(dry_bare["planned"].size(), 2u);

  fs::create_directories(out / "gerbers");
  trelvo_test::write_file(out / "notes.txt", "mine");
  trelvo_test::write_file(out / "gerbers" / "panel-notes.txt", "also mine");
  const json first = call(*k10_, "kicad_export_fab_package", {{"filePath", board.string()}, {"outputDir", out.string()}});
  ASSERT_EQ(first["success"], true) << first.dump(1);
  EXPECT_TRUE(fs::exists(out / "bom" / "ecc83-pp_BOM.csv"));
  const json second = call(*k10_, "kicad_export_fab_package",
                           {{"filePath", board.string()}, {"outputDir", out.string()}, {"fab", "jlcpcb"}, {"assembly", false}});
  ASSERT_EQ(second["success"], true) << second.dump(1);
  EXPECT_EQ(trelvo_test::read_file(out / "notes.txt"), "mine");
  EXPECT_EQ(trelvo_test::read_file(out / "gerbers" / "panel-notes.txt"), "also mine");
  // What the first run listed is gone; the user's files were never archived.
  EXPECT_FALSE(fs::exists(out / "bom" / "ecc83-pp_BOM.csv"));
  EXPECT_FALSE(fs::exists(out / "ecc83-pp-generic.zip"));
  EXPECT_TRUE(second["cpl"].is_null());
  for (const json& m : second["data"]["files"]) {
    EXPECT_NE(m["name"], "gerbers/panel-notes.txt");
    EXPECT_FALSE(m["name"].get<std::string>().starts_with("bom/"));
  }
  EXPECT_EQ(run_argv({"/usr/bin/unzip", "-t", (out / "ecc83-pp-jlcpcb.zip").string()}).exit_code, 0);
}

TEST_F(FabVerbs, FabPackageRefusesBadBoardsWithoutWritingAnything) {
  const fs::path dir = tmp_ / "bad";
  fs::create_directories(dir);
  const fs::path sch = dir / "sheet.kicad_pcb";
  fs::copy_file(trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_sch", sch);
  // The demo with one Edge.Cuts line taken out: the outline no longer closes.
  std::string text = trelvo_test::read_file(trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_pcb");
  const std::size_t edge = text.find("(layer \"Edge.Cuts\")");
  ASSERT_NE(edge, std::string::npos);
  const std::size_t start = text.rfind("(gr_line", edge), end = text.find("(gr_", edge);
  ASSERT_TRUE(start != std::string::npos && end != std::string::npos);
  text.erase(start, end - start);
  const fs::path open = dir / "open.kicad_pcb";
  trelvo_test::write_file(open, text);
  struct Case {
    fs::path board;
    const char* code;
  };
  for (const Case& c : {Case{sch, "board_unparsable"}, Case{open, "outline_open"}, Case{dir / "none.kicad_pcb", "file_not_found"}}) {
    const json r = call(*k10_, "kicad_export_fab_package", {{"filePath", c.board.string()}});
    EXPECT_EQ(r["errorCode"], c.code) << r.dump(1);
    EXPECT_EQ(r.contains("_reportIssues"), !trelvo::is_user_failure(r)) << r.dump();
  }
  const json plan = call(*k10_, "kicad_export_fab_package", {{"filePath", open.string()}, {"dryRun", true}});
  EXPECT_EQ(plan["board"]["outlineClosed"], false);
  EXPECT_EQ(plan["warnings"].size(), 1u);
  EXPECT_EQ(files_below(dir), (std::vector<std::string>{"open.kicad_pcb", "sheet.kicad_pcb"}));
}

TEST_F(FabVerbs, BoardFactsAgreeWithPcbnew) {
  std::vector<fs::path> boards;
  for (const char* demo : {"ecc83/ecc83-pp.kicad_pcb", "pic_programmer/pic_programmer.kicad_pcb", "stickhub/StickHub.kicad_pcb",
                           "microwave/microwave.kicad_pcb"})
    boards.push_back(trelvo_test::kDemos9 / demo);
  std::vector<std::string> argv = {"/usr/bin/python3", (trelvo_test::source_dir() / "tests/support/board_facts_pcbnew.py").string()};
  for (const fs::path& b : boards) argv.push_back(b.string());
  const ArgvResult py = run_argv(argv, {}, 300);
  ASSERT_EQ(py.exit_code, 0) << py.err;
  // pcbnew may print warnings first: the answer is the last line.
  const std::size_t line = py.out.rfind("\n{");
  const json want = json::parse(py.out.substr(line == std::string::npos ? 0 : line + 1));
  for (const fs::path& b : boards) {
    SCOPED_TRACE(b.string());
    const json r = call(*k9_, "kicad_export_fab_package", {{"filePath", b.string()}, {"dryRun", true}});
    ASSERT_EQ(r["success"], true) << r.dump(1);
    const json& f = r["board"];
    const json& w = want[b.string()];
    EXPECT_NEAR(f["widthMm"].get<double>(), w["widthMm"].get<double>(), 0.002);
    EXPECT_NEAR(f["heightMm"].get<double>(), w["heightMm"].get<double>(), 0.002);
    EXPECT_EQ(f["layers"], w["layers"]);
    EXPECT_NEAR(f["thicknessMm"].get<double>(), w["thicknessMm"].get<double>(), 1e-9);
    EXPECT_EQ(f["minTrackMm"], w["minTrackMm"]);
    EXPECT_EQ(f["minDrillMm"], w["minDrillMm"]);
    EXPECT_EQ(f["holes"], w["holes"]);
    EXPECT_EQ(f["totalParts"], w["sides"]["top"].get<int>() + w["sides"]["bottom"].get<int>());
    json sides = json::array();
    for (const char* s : {"bottom", "top"})
      if (w["sides"][s].get<int>() > 0) sides.push_back(s);
    EXPECT_EQ(f["assemblySides"], sides);
    EXPECT_EQ(f["outlineClosed"], true);
  }
}

TEST_F(FabVerbs, ThreeDExportsLoadInOpenCascade) {
  const fs::path board = copy_demo(trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_pcb", "3d");
  const fs::path dir = board.parent_path();
  const json step = call(*k10_, "kicad_export_3d", {{"filePath", board.string()}, {"format", "STP"}, {"components", false}});
  ASSERT_EQ(step["success"], true) << step.dump(1);
  EXPECT_EQ(step["path"], (dir / "3d_output" / "ecc83-pp.step").string());
  const json brep = call(*k10_, "kicad_export_3d", {{"filePath", board.string()}, {"format", "brep"}, {"components", false},
                                                     {"outputPath", (dir / "b.brep").string()}});
  ASSERT_EQ(brep["success"], true) << brep.dump(1);
  const trelvo_test::OcctDraw draw;
  const std::string out = draw.run("testreadstep " + (dir / "3d_output/ecc83-pp.step").string() + " st\nputs \"[nbshapes st]\"\nrestore " +
                                   (dir / "b.brep").string() + " br\nputs \"[nbshapes br]\"");
  std::size_t solids = 0;
  for (std::size_t at = 0; (at = out.find("SOLID", at)) != std::string::npos; at += 5) {
    const std::size_t colon = out.find(':', at);
    solids += colon != std::string::npos && std::stoul(out.substr(colon + 1, 8)) > 0;
  }
  EXPECT_EQ(solids, 2u) << out;

  const json glb = call(*k10_, "kicad_export_3d", {{"filePath", board.string()}, {"format", "GLTF"}, {"web", true}});
  ASSERT_EQ(glb["success"], true) << glb.dump(1);
  EXPECT_EQ(glb["format"], "glb");
  EXPECT_EQ(glb["webOptimized"], false);
  EXPECT_EQ(glb["webRequested"], true);
  EXPECT_TRUE(trelvo_test::read_file(glb["path"].get<std::string>()).starts_with("glTF"));

  // The 3D PDF (KiCad 10 only) opens in poppler.
  const json pdf = call(*k10_, "kicad_export_3d", {{"filePath", board.string()}, {"format", "pdf3d"}, {"components", false}});
  ASSERT_EQ(pdf["success"], true) << pdf.dump(1);
  EXPECT_EQ(pdf["path"], (dir / "3d_output" / "ecc83-pp.pdf").string());
  const ArgvResult info = run_argv({"/usr/bin/pdfinfo", pdf["path"].get<std::string>()});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  EXPECT_NE(info.out.find("Pages:"), std::string::npos);

  struct Refusal {
    json args;
    const char* code;
    const char* instead;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {{{"format", "obj"}}, "not_supported", "stl or glb (both meshes kicad-cli writes; convert from them)"},
           {{{"format", "fbx2"}}, "not_supported", nullptr},
           {{{"format", "vrml"}, {"silkscreen", true}}, "bad_args", nullptr},
           {{{"format", "wrl"}, {"components", false}}, "bad_args", nullptr}}) {
    json args = c.args;
    args["filePath"] = board.string();
    const json r = call(*k10_, "kicad_export_3d", args);
    EXPECT_EQ(r["errorCode"], c.code) << r.dump(1);
    if (c.instead) {
      EXPECT_EQ(r["instead"], c.instead);
    } else {
      EXPECT_FALSE(r.contains("instead"));
    }
    if (std::string(c.code) == "not_supported") {
      EXPECT_EQ(r["formats"].size(), 10u);
    }
  }
  // Formats only KiCad 10 writes are refused by a KiCad 9 by its version, not by kicad-cli's usage text.
  const json u3d = call(*k9_, "kicad_export_3d", {{"filePath", board.string()}, {"format", "u3d"}});
  EXPECT_EQ(u3d["errorCode"], "not_supported") << u3d.dump(1);
  EXPECT_NE(u3d["error"].get<std::string>().find("9.0.8"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "3d_output" / "ecc83-pp.u3d"));
}

TEST_F(FabVerbs, ImportDesignMakesANewProjectAndNeverTouchesTheSource) {
  const fs::path dir = tmp_ / "import";
  fs::create_directories(dir);
  const fs::path brd = dir / "divider.brd";
  fs::copy_file(trelvo_test::fixtures_dir() / "eagle/divider.brd", brd);
  const std::string before = trelvo_test::read_file(brd);
  trelvo_test::write_file(dir / "divider.sch", "<eagle/>");
  trelvo_test::write_file(dir / "lonely.SchDoc", "x");

  // The schematic points at the board of the same name beside it.
  const json r = call(*k10_, "kicad_import_design", {{"format", "EAGLE"}, {"filePath", (dir / "divider.sch").string()}});
  ASSERT_EQ(r["success"], true) << r.dump(1);
  EXPECT_EQ(r["source"], brd.string());
  EXPECT_EQ(r["board"], (dir / "divider-kicad/divider.kicad_pcb").string());
  EXPECT_EQ(r["parts"], 2);
  EXPECT_EQ(r["nets"], 3);
  EXPECT_EQ(r["schematicImported"], false);
  EXPECT_TRUE(json::parse(trelvo_test::read_file(dir / "divider-kicad/divider.kicad_pro")).is_object());
  // The imported board opens in KiCad: its own DRC reads it.
  const ArgvResult drc = trelvo_test::run_argv({trelvo_test::kCli10.string(), "pcb", "drc", "--output", (dir / "drc.json").string(),
                                                "--format", "json", r["board"].get<std::string>()});
  EXPECT_EQ(drc.exit_code, 0) << drc.err;

  const json again = call(*k10_, "kicad_import_design", {{"format", "eagle"}, {"filePath", brd.string()}});
  EXPECT_EQ(again["errorCode"], "project_exists");
  const json replaced = call(*k10_, "kicad_import_design", {{"format", "auto"}, {"filePath", brd.string()}, {"overwrite", true}});
  EXPECT_EQ(replaced["success"], true) << replaced.dump(1);

  const fs::path junk = dir / "junk.brd";
  trelvo_test::write_file(junk, "this is not a board from any tool");
  const json failed = call(*k10_, "kicad_import_design", {{"format", "eagle"}, {"filePath", junk.string()}});
  EXPECT_EQ(failed["errorCode"], "import_failed") << failed.dump(1);
  EXPECT_TRUE(files_below(dir / "junk-kicad").empty());

  struct Case {
    json args;
    const char* code;
  };
  for (const Case& c : std::vector<Case>{{{{"format", "orcad"}, {"filePath", brd.string()}}, "not_supported"},
                                         {{{"format", "altium"}, {"filePath", (dir / "lonely.SchDoc").string()}}, "no_board"},
                                         {{{"filePath", brd.string()}}, "missing_arg"},
                                         {{{"format", "eagle"}, {"filePath", dir.string()}}, "file_not_found"},
                                         {{{"format", "eagle"}, {"filePath", brd.string()}, {"name", "a/b"}}, "bad_args"}}) {
    const json e = call(*k10_, "kicad_import_design", c.args);
    EXPECT_EQ(e["errorCode"], c.code) << e.dump(1);
  }
  const json native = call(*k10_, "kicad_import_design", {{"format", "KiCad"}, {"filePath", brd.string()}});
  EXPECT_EQ(native["imported"], false);
  EXPECT_EQ(native["design"], (dir / "divider.kicad_pro").string());
  // KiCad 9's kicad-cli has no importer: refused by its version.
  const json k9 = call(*k9_, "kicad_import_design", {{"format", "eagle"}, {"filePath", brd.string()}, {"name", "nine"}});
  EXPECT_EQ(k9["errorCode"], "not_supported") << k9.dump(1);
  EXPECT_EQ(trelvo_test::read_file(brd), before);
}

// The Gerber, drill and position exports run side by side (a kicad-cli in
// front of KiCad 10's holds each export until all three have started), and
// each may fail: every failure is told as when the runs went one after the
// other, and a package that stops at its Gerbers leaves no drill or position
// file behind.
TEST_F(FabVerbs, FabPackageExportsRunSideBySideAndEachFailureIsTold) {
  const trelvo_test::HeldKicadCli cli(tmp_ / "beside-bin", "pcb export", 3);
  ServerOptions options;
  options.with_env("PATH", cli.bin().string() + ":/usr/bin:/bin");
  ServerProcess server(options);
  const fs::path board = copy_demo(trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_pcb", "beside");
  struct Case {
    const char* refuse;
    const char* code;     // the reply's errorCode; null for a package
    const char* told;     // where the refusal shows: in the error, or a note
    bool position_file;   // assembly/ holds the position file afterwards
  };
  const Case cases[] = {{"", nullptr, nullptr, true},
                        {"pos", nullptr, "CPL export failed: Position export failed: refused pos", false},
                        {"drill", nullptr, "Drill export reported: drill export failed: refused drill", true},
                        {"gerbers", "cli_failed", "refused gerbers", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("refused: ") + c.refuse);
    cli.refuse(std::string(c.refuse) + "\n");
    const fs::path out = board.parent_path() / (std::string("out-") + c.refuse);
    const json r = call(server, "kicad_export_fab_package", {{"filePath", board.string()}, {"outputDir", out.string()}});
    EXPECT_EQ(cli.held(), 3) << "the Gerber, drill and position exports went through the held kicad-cli";
    EXPECT_EQ(cli.alone(), "") << "an export ran alone";
    EXPECT_EQ(fs::exists(out / "assembly" / "ecc83-pp-pos.csv"), c.position_file) << r.dump(1).substr(0, 2000);
    if (c.code) {
      EXPECT_EQ(r["errorCode"], c.code) << r.dump(1).substr(0, 2000);
      EXPECT_NE(r.value("error", "").find(c.told), std::string::npos) << r.dump(1).substr(0, 2000);
      EXPECT_EQ(files_below(out / "assembly"), std::vector<std::string>{});
      EXPECT_EQ(files_below(out / "gerbers"), std::vector<std::string>{}) << "nor a drill file";
      continue;
    }
    ASSERT_EQ(r["success"], true) << r.dump(1).substr(0, 2000);
    EXPECT_TRUE(fs::exists(out / "bom" / "ecc83-pp_BOM.csv"));
    EXPECT_EQ(r["cpl"]["success"], c.position_file);
    std::vector<std::string> failures;  // the notes of a run that failed (the BOM's gaps are told too)
    for (const json& n : r["notes"])
      if (n.get<std::string>().find("failed") != std::string::npos) failures.push_back(n.get<std::string>());
    EXPECT_EQ(failures, c.told ? std::vector<std::string>{c.told} : std::vector<std::string>{}) << r["notes"].dump(1);
  }
}
