// The core verbs over real HTTP against the real server, with real kicad-cli
// runs (KiCad 10 through the shim, KiCad 9 natively) on copies of KiCad's
// demo projects, and a second tool checking every file they write.
#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-platform/files.h"
#include "kicad-platform/process.h"
#include "tests/support/files.h"
#include "tests/support/refusal_case.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
namespace fs = std::filesystem;
using trelvo_test::ServerOptions;
using trelvo_test::ServerProcess;

namespace {

using trelvo_test::read_file;

const std::string kShimBin = "/var/cache/kicad-trelvo/bin";
const std::string kKicad10Path = kShimBin + ":/usr/sbin:/usr/bin:/sbin:/bin";
const std::string kKicad9Path = "/usr/sbin:/usr/bin:/sbin:/bin";

void need_kicad() {
  if (!fs::exists(kShimBin + "/kicad-cli") || !fs::exists("/usr/bin/kicad-cli") ||
      !fs::exists("/usr/share/kicad/demos/ecc83/ecc83-pp.kicad_pcb"))
    FAIL() << "KiCad 10 (shim), KiCad 9 and kicad-demos are needed: run scripts/install-deps.sh";
}

kplat::ChildRun tool(const std::string& program, std::vector<std::string> args) {
  kplat::ChildSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.time_limit = std::chrono::seconds(60);
  return kplat::run_child(spec);
}

std::unique_ptr<ServerProcess> start(const std::string& path_value, bool hide_prefixes = false) {
  ServerOptions options;
  options.with_env("PATH", path_value);
  if (hide_prefixes) options.with_env("ProgramFiles", "/nonexistent-zelk");
  return std::make_unique<ServerProcess>(options);
}

json call(const ServerProcess& server, const std::string& verb, const json& args = json::object()) {
  return trelvo_test::post_command(server.port(), {{"command", verb}, {"args", args}}).json();
}

class KicadCliVerbs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = trelvo_test::make_temp_dir("zelk-cliverbs-");
    for (const char* ext : {".kicad_pcb", ".kicad_sch", ".kicad_pro"})
      fs::copy_file(std::string("/usr/share/kicad/demos/ecc83/ecc83-pp") + ext, tmp_ / (std::string("ecc83-pp") + ext));
    k10_ = start(kKicad10Path).release();
  }
  static void TearDownTestSuite() {
    delete k10_;
    k10_ = nullptr;
    fs::remove_all(tmp_);
  }
  void SetUp() override { need_kicad(); }
  static fs::path board() { return tmp_ / "ecc83-pp.kicad_pcb"; }
  static fs::path sheet() { return tmp_ / "ecc83-pp.kicad_sch"; }

  static inline fs::path tmp_;
  static inline ServerProcess* k10_ = nullptr;
};

// kicad-cli's own report for the same input, by running it directly.
json direct_report(const std::string& cli, const std::vector<std::string>& args, const fs::path& out) {
  std::vector<std::string> all = args;
  all.insert(all.end() - 1, {"--output", out.string()});
  const kplat::ChildRun r = tool(cli, all);
  EXPECT_TRUE(fs::exists(out)) << r.stderr_text;
  return json::parse(read_file(out));
}

std::map<std::string, int> report_types(const json& report) {
  std::map<std::string, int> out;
  for (const json& v : report.value("violations", json::array())) ++out[v["type"].get<std::string>()];
  for (const json& v : report.value("unconnected_items", json::array())) (void)v, ++out["unconnected_items"];
  for (const json& s : report.value("sheets", json::array()))
    for (const json& v : s["violations"]) ++out[v["type"].get<std::string>()];
  return out;
}

}  // namespace

TEST_F(KicadCliVerbs, ReadinessAndVersionsListKicad10ThenKicad9) {
  const json ready = call(*k10_, "kicad_readiness");
  EXPECT_EQ(ready["success"], true);
  EXPECT_EQ(ready["ready"], true);
  EXPECT_EQ(ready["kicadVersion"], "10.0.6");
  ASSERT_GE(ready["installs"].size(), 2u);
  EXPECT_EQ(ready["installs"][0]["cliVersion"], "10.0.6");
  EXPECT_EQ(ready["installs"][0]["kicadCli"], kShimBin + "/kicad-cli");
  EXPECT_EQ(ready["installs"][1]["cliVersion"], "9.0.8");
  EXPECT_EQ(ready["installs"][1]["kicadCli"], "/usr/bin/kicad-cli");
  // The server's private home: KiCad's Linux settings folder for 10.0.
  const std::string config = ready["configDir"];
  const std::string tail = "/.config/kicad/10.0";
  EXPECT_TRUE(config.size() > tail.size() && config.substr(config.size() - tail.size()) == tail) << config;
  EXPECT_FALSE(ready.contains("errorCode"));

  const json versions = call(*k10_, "kicad_list_versions");
  EXPECT_EQ(versions["count"], ready["installs"].size());
  EXPECT_EQ(versions["primary"], ready["installs"][0]);
  const json status = call(*k10_, "kicad_status");
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["install"]["cliVersion"], "10.0.6");
  EXPECT_EQ(status["_hint"], "KiCad found. Headless verbs (run_drc, run_erc) are ready.");
  const json diag = call(*k10_, "kicad_diagnostics");
  EXPECT_EQ(diag["env"]["PATH"], kKicad10Path);
  EXPECT_EQ(diag["env"]["ZELK_DIRECT_API_URL"], nullptr);
  EXPECT_EQ(diag["kicad"]["installs"], ready["installs"]);
  EXPECT_EQ(diag["exe"], trelvo_test::server_exe().string());
}

TEST_F(KicadCliVerbs, WithoutKicadEveryVerbSaysSoAndReadinessStillSucceeds) {
  auto none = start("/nonexistent-zelk", true);
  const json ready = call(*none, "kicad_readiness");
  EXPECT_EQ(ready["success"], true);
  EXPECT_EQ(ready["errorCode"], "not_installed");
  EXPECT_EQ(ready["ready"], false);
  EXPECT_EQ(ready["configDir"], nullptr);
  EXPECT_TRUE(ready["alternatives"].is_array());
  EXPECT_EQ(call(*none, "kicad_list_versions")["primary"], nullptr);
  struct Case {
    const char* verb;
    json args;
    const char* code;
    const char* error = nullptr;  // the words, where each family has its own
    const char* hint = nullptr;
  };
  const std::string imported = (tmp_ / "imported").string();
  const Case cases[] = {
      {"kicad_export_dxf", {{"filePath", board().string()}, {"layers", "Edge.Cuts"}}, "not_installed",
       "KiCad (kicad-cli) not installed on this machine",
       "This verb runs kicad-cli. Install KiCad on the desktop (kicad_upgrade), or see alternatives."},
      {"kicad_export_3d", {{"filePath", board().string()}, {"format", "glb"}}, "not_installed",
       "KiCad (kicad-cli) is not installed", "Install KiCad 10 (kicad_upgrade)."},
      {"kicad_import_design", {{"filePath", board().string()}, {"format", "auto"}, {"outputDir", imported}},
       "not_installed", "KiCad (kicad-cli) is not installed", "Install KiCad 10 (kicad_upgrade)."},
      {"kicad_export_spice", {{"schPath", sheet().string()}}, "not_installed", "KiCad not installed",
       "The netlist comes from kicad-cli."},
      {"kicad_run_drc", {{"filePath", board().string()}}, "not_installed"},
      {"kicad_run_drc", {{"filePath", board().string()}, {"backend", "service"}}, "backend_not_implemented"},
      {"kicad_run_erc", {{"boardPath", sheet().string()}}, "missing_arg"},
      {"kicad_export_gerber", {{"filePath", tmp_.string()}}, "file_not_found"},
      {"kicad_export_pos", {{"filePath", board().string()}}, "not_installed"},
      {"kicad_render_board", {{"filePath", board().string()}}, "not_installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    const json reply = call(*none, c.verb, c.args);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump();
    if (c.error) {
      EXPECT_EQ(reply["error"], c.error);
      EXPECT_EQ(reply["_hint"], c.hint);
      EXPECT_TRUE(reply["alternatives"].is_array()) << reply.dump();
    }
  }
  EXPECT_EQ(call(*none, "kicad_run_erc", {{"boardPath", "/x"}})["_hint"],
            "Pass filePath: the absolute path of the .kicad_sch file.");
  EXPECT_EQ(call(*none, "kicad_export_bom_csv")["_hint"], "Pass filePath: the absolute path of the .kicad_sch.");
}

// Both KiCads, DRC and ERC at once on the same demo: each count equals
// kicad-cli's own report, matched by violation type.
TEST_F(KicadCliVerbs, DrcAndErcMatchKicadsOwnReportsOnBothVersions) {
  auto k9 = start(kKicad9Path);
  struct Case {
    ServerProcess* server;
    const char* verb;
    std::string cli;
    std::vector<std::string> args;
    const char* version;
  };
  const std::string pcb = board().string(), sch = sheet().string();
  const std::vector<std::string> drc = {"pcb", "drc", "--format", "json", "--severity-all", "--all-track-errors", pcb};
  const std::vector<std::string> erc = {"sch", "erc", "--format", "json", "--severity-all", sch};
  const Case cases[] = {{k10_, "kicad_run_drc", kShimBin + "/kicad-cli", drc, "10.0.6"},
                        {k9.get(), "kicad_run_drc", "/usr/bin/kicad-cli", drc, "9.0.8"},
                        {k10_, "kicad_run_erc", kShimBin + "/kicad-cli", erc, "10.0.6"},
                        {k9.get(), "kicad_run_erc", "/usr/bin/kicad-cli", erc, "9.0.8"}};
  std::vector<std::future<json>> replies;
  for (const Case& c : cases)
    replies.push_back(std::async(std::launch::async, [&c, pcb, sch] {
      return call(*c.server, c.verb, {{"filePath", std::string(c.verb) == "kicad_run_drc" ? pcb : sch}});
    }));
  std::vector<std::future<json>> owns;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    owns.push_back(std::async(std::launch::async, [&cases, i] {
      return direct_report(cases[i].cli, cases[i].args, tmp_ / ("own-" + std::to_string(i) + ".json"));
    }));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.verb) + " " + c.version);
    const json reply = replies[i].get();
    ASSERT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(reply["cliVersion"], c.version);
    EXPECT_EQ(reply["summary"]["kicadVersion"], c.version);
    const json own = owns[i].get();
    std::map<std::string, int> ours;
    for (const json& v : reply["data"]["violations"]) ++ours[v["type"].get<std::string>()];
    EXPECT_EQ(ours, report_types(own));
    EXPECT_EQ(reply["data"]["summary"]["total"], reply["data"]["violations"].size());
    const std::string output = reply["output"];
    EXPECT_EQ(output.rfind(std::string(c.verb) == "kicad_run_drc" ? "DRC complete: " : "ERC complete: ", 0), 0u);
    if (std::string(c.verb) == "kicad_run_erc") {
      // Hundredths of a millimetre in the report, millimetres in the reply.
      const json& first_own = own["sheets"][0]["violations"][0]["items"][0]["pos"];
      bool found = false;
      for (const json& v : reply["data"]["violations"])
        for (const json& item : v["items"])
          found = found || (std::abs(item["pos"]["x"].get<double>() - first_own["x"].get<double>() * 100) < 1e-6 &&
                            std::abs(item["pos"]["y"].get<double>() - first_own["y"].get<double>() * 100) < 1e-6);
      EXPECT_TRUE(found);
    }
  }
  // KiCad 9 has no --refill-zones: the DRC still runs, and says so.
  const json refill = call(*k9, "kicad_run_drc", {{"filePath", pcb}, {"refillZones", true}});
  EXPECT_EQ(refill["success"], true) << refill.dump();
  EXPECT_TRUE(refill.contains("refillZonesSkipped"));
  // KiCad 10 refills before it checks; the board file itself is not saved.
  const std::string before = read_file(board());
  const json refilled = call(*k10_, "kicad_run_drc", {{"filePath", pcb}, {"refillZones", true}});
  EXPECT_EQ(refilled["success"], true) << refilled.dump();
  EXPECT_FALSE(refilled.contains("refillZonesSkipped"));
  EXPECT_EQ(read_file(board()), before);
}

// A sub-sheet is checked as KiCad checks it, in its hierarchy: the reply
// holds kicad-cli 10's findings of the root's ERC on that sheet's pages (every
// use of a sheet used twice), names the root, and a sheet with no project
// beside it says it was checked alone.
TEST_F(KicadCliVerbs, ASubSheetsErcIsItsRootsFindingsOnItsPages) {
  const fs::path demos = "/usr/share/kicad/demos";
  for (const char* project : {"pic_programmer", "complex_hierarchy"})
    trelvo_test::copy_project(demos / project, tmp_ / project);
  fs::create_directory(tmp_ / "alone");
  fs::copy_file(demos / "pic_programmer" / "pic_sockets.kicad_sch", tmp_ / "alone" / "pic_sockets.kicad_sch");
  struct Case {
    const char* why;
    fs::path sheet;
    std::optional<fs::path> root;        // none: no project beside it
    std::vector<std::string> pages;      // kept from the root's report; none: the whole report
  };
  const Case cases[] = {
      {"a sub-sheet", tmp_ / "pic_programmer" / "pic_sockets.kicad_sch",
       tmp_ / "pic_programmer" / "pic_programmer.kicad_sch", {"/pic_sockets/"}},
      {"a sheet used twice", tmp_ / "complex_hierarchy" / "ampli_ht.kicad_sch",
       tmp_ / "complex_hierarchy" / "complex_hierarchy.kicad_sch", {"/ampli_ht_vertical/", "/ampli_ht_horizontal/"}},
      {"the root itself", tmp_ / "pic_programmer" / "pic_programmer.kicad_sch",
       tmp_ / "pic_programmer" / "pic_programmer.kicad_sch", {}},
      {"a sheet without a project", tmp_ / "alone" / "pic_sockets.kicad_sch", std::nullopt, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    json reply = call(*k10_, "kicad_run_erc", {{"filePath", c.sheet.string()}});
    ASSERT_EQ(reply["success"], true) << reply.dump();
    const fs::path checked = c.root.value_or(c.sheet);
    json own = direct_report(kShimBin + "/kicad-cli",
                             {"sch", "erc", "--format", "json", "--severity-all", checked.string()},
                             tmp_ / ("own-scope-" + std::to_string(n++) + ".json"));
    if (!c.pages.empty()) {
      json kept = json::array();
      for (const json& page : own["sheets"])
        if (std::find(c.pages.begin(), c.pages.end(), page["path"].get<std::string>()) != c.pages.end())
          kept.push_back(page);
      ASSERT_EQ(kept.size(), c.pages.size()) << own["sheets"].dump();
      own["sheets"] = kept;
    }
    std::map<std::string, int> ours;
    for (const json& v : reply["data"]["violations"]) ++ours[v["type"].get<std::string>()];
    EXPECT_EQ(ours, report_types(own));
    EXPECT_EQ(reply["root"], c.root ? json(c.root->string()) : json(nullptr));
    EXPECT_EQ(reply["scope"], c.root ? "project" : "sheet");
    if (c.pages.empty()) {
      EXPECT_FALSE(reply.contains("sheetPaths"));
    } else {
      EXPECT_EQ(reply["sheetPaths"], json(c.pages));
      EXPECT_NE(reply["output"].get<std::string>().find("was checked in its project from the root " +
                                                        c.root->filename().string()),
                std::string::npos)
          << reply["output"];
    }
    if (c.root) {
      EXPECT_FALSE(reply.contains("scopeNote"));
    } else {
      EXPECT_EQ(reply["scopeNote"], "no .kicad_pro beside pic_sockets.kicad_sch: ERC checked this sheet alone, outside "
                                    "any project");
      EXPECT_EQ(reply["_hint"].get<std::string>().rfind(reply["scopeNote"].get<std::string>(), 0), 0u);
    }
  }
}

TEST_F(KicadCliVerbs, ExportsWriteFilesThatOtherToolsAccept) {
  const fs::path out = tmp_ / "exports";
  fs::create_directories(out / "gerbers");
  std::ofstream(out / "gerbers" / "old-run.gbr") << "stale";
  const std::string pcb = board().string();
  std::vector<std::future<json>> runs;
  const std::vector<std::pair<std::string, json>> calls = {
      {"kicad_export_gerber", {{"filePath", pcb}, {"outputDir", (out / "gerbers").string()}}},
      {"kicad_export_pdf", {{"filePath", pcb}, {"outputDir", (out / "pdf").string()}}},
      {"kicad_export_svg",
       {{"filePath", pcb}, {"outputDir", (out / "svg").string()}, {"pageSize", "board"}, {"background", "#fff; x"}}},
      {"kicad_export_step", {{"filePath", pcb}, {"outputDir", (out / "step").string()}}},
      {"kicad_export_bom_csv", {{"filePath", sheet().string()}, {"outputDir", (out / "bom").string()}}},
      {"kicad_export_pos", {{"filePath", pcb}, {"outputDir", (out / "pos").string()}, {"fab", "JLCPCB"}}},
  };
  for (const auto& [verb, args] : calls)
    runs.push_back(std::async(std::launch::async, [&, verb = verb, args = args] { return call(*k10_, verb, args); }));
  std::map<std::string, json> reply;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    reply[calls[i].first] = runs[i].get();
    ASSERT_EQ(reply[calls[i].first]["success"], true) << calls[i].first << ": " << reply[calls[i].first].dump();
  }

  // Gerbers and drill files: RS-274X and Excellon structure; earlier files not reported.
  const json& g = reply["kicad_export_gerber"];
  EXPECT_EQ(g["drillError"], nullptr);
  ASSERT_FALSE(g["drillFiles"].empty());
  int gerbers = 0;
  for (const json& name : g["data"]["files"]) {
    const std::string n = name;
    EXPECT_NE(n, "old-run.gbr");
    const std::string text = read_file(out / "gerbers" / n);
    if (n.size() > 4 && n.substr(n.size() - 4) == ".drl") {
      EXPECT_NE(text.find("M48"), std::string::npos) << n;
      EXPECT_NE(text.find("M30"), std::string::npos) << n;
    } else if (n.find(".g") != std::string::npos && n.find(".gbrjob") == std::string::npos) {
      ++gerbers;
      EXPECT_TRUE(std::regex_search(text, std::regex("%FSLAX\\d\\dY\\d\\d\\*%"))) << n;
      EXPECT_NE(text.find("M02*"), std::string::npos) << n;
    }
  }
  EXPECT_GE(gerbers, 5);
  for (const json& d : g["drillFiles"])
    EXPECT_NE(std::find(g["data"]["files"].begin(), g["data"]["files"].end(), d), g["data"]["files"].end());

  const std::string pdf = reply["kicad_export_pdf"]["data"]["output_path"];
  const kplat::ChildRun info = tool("/usr/bin/pdfinfo", {pdf});
  EXPECT_EQ(info.exit_code, 0) << info.stderr_text;
  EXPECT_NE(info.stdout_text.find("Pages:"), std::string::npos);

  const std::string svg = reply["kicad_export_svg"]["data"]["output_path"];
  EXPECT_NE(read_file(svg).find("fill=\"#fff x\"/>"), std::string::npos);
  const kplat::ChildRun rsvg = tool("/usr/bin/rsvg-convert", {"-o", (out / "svg.png").string(), svg});
  EXPECT_EQ(rsvg.exit_code, 0) << rsvg.stderr_text;

  const std::string step = read_file(reply["kicad_export_step"]["data"]["output_path"].get<std::string>());
  EXPECT_EQ(step.rfind("ISO-10303-21;", 0), 0u);
  EXPECT_NE(step.find("MANIFOLD_SOLID_BREP"), std::string::npos);

  const std::string bom = read_file(reply["kicad_export_bom_csv"]["data"]["output_path"].get<std::string>());
  EXPECT_NE(bom.find("\"C1\""), std::string::npos);

  // One row per placed footprint (those excluded from position files aside).
  const std::string board_text = read_file(board());
  int placed = 0;
  const std::regex attr(R"(\(attr [^)]*\))");
  for (std::sregex_iterator it(board_text.begin(), board_text.end(), attr), end;
       it != end; ++it)
    placed += it->str().find("exclude_from_pos_files") == std::string::npos && it->str().find("dnp") == std::string::npos;
  const json& pos = reply["kicad_export_pos"];
  EXPECT_EQ(pos["data"]["parts"], placed);
  ASSERT_EQ(pos["data"]["files"].size(), 2u);
  const std::string cpl = read_file(pos["data"]["files"][1].get<std::string>());
  EXPECT_EQ(cpl.rfind("Designator,Mid X,Mid Y,Layer,Rotation\n", 0), 0u);
  EXPECT_EQ(std::count(cpl.begin(), cpl.end(), '\n'), placed + 1);
  EXPECT_NE(cpl.find("\nC1,141.605000mm,-99.695000mm,Top,90\n"), std::string::npos) << cpl;
}

// The JLCPCB rewrite never fails the verb, but a caller who asked for it is
// told when it could not be written, and nothing half-written is left.
TEST_F(KicadCliVerbs, PositionExportSaysWhenTheJlcpcbFileIsMissing) {
  const fs::path out = tmp_ / "pos-blocked";
  const fs::path blocker = out / (board().stem().string() + "_CPL_JLCPCB.csv");
  fs::create_directories(blocker);  // a folder where the file would go
  const json reply = call(*k10_, "kicad_export_pos",
                          {{"filePath", board().string()}, {"outputDir", out.string()}, {"fab", "jlcpcb"}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["data"]["files"].size(), 1u) << reply.dump();
  const std::string warning = reply["data"].value("warning", "");
  EXPECT_EQ(warning.rfind("The JLCPCB file " + blocker.string() + " was not written: ", 0), 0u) << warning;
  EXPECT_TRUE(fs::is_directory(blocker));
  for (const auto& entry : fs::directory_iterator(out))
    EXPECT_EQ(entry.path().string().find(".zelk-tmp"), std::string::npos) << entry.path();
}

// The core kicad-cli verbs' refusals, word for word, in the order their
// checks run (the file, KiCad, then the values).
TEST_F(KicadCliVerbs, RefusalsAreWordedAsWritten) {
  const fs::path folder_board = tmp_ / "folder.kicad_pcb";
  fs::create_directories(folder_board);
  std::string unused;
  const std::optional<std::string> why = kplat::read_file(folder_board, unused);
  ASSERT_TRUE(why) << "a folder does not read as a file";
  const std::string pcb = board().string();
  using Case = trelvo_test::RefusalCase;
  const Case cases[] = {
      {"kicad_render_board", json::object(), "missing_arg", "No filePath specified",
       "Pass filePath: the absolute path of the .kicad_pcb."},
      {"kicad_render_board", {{"filePath", "/nope/b.kicad_pcb"}}, "file_not_found",
       "PCB file not found: /nope/b.kicad_pcb", "Use the desktop's absolute path."},
      {"kicad_render_board", {{"filePath", pcb}, {"side", "up"}, {"format", "gif"}}, "bad_arg",
       "side must be top|bottom|left|right|front|back", "Use one of the documented sides."},
      {"kicad_render_board", {{"filePath", pcb}, {"format", "gif"}}, "bad_arg",
       "format png|jpg, quality basic|high, background default|transparent|opaque", "Use the documented values."},
      // The system's own reason why the board could not be read.
      {"kicad_render_board", {{"filePath", folder_board.string()}, {"refs", {"C1"}}, {"outputDir", (tmp_ / "r").string()}},
       "file_unreadable", folder_board.string() + ": " + *why, "The board file must be readable."},
      {"kicad_export_pos", {{"filePath", pcb}, {"units", "MM"}, {"fab", "x"}}, "bad_arg",
       "side must be both|front|back, format csv|ascii|gerber, units mm|in", "Use the documented values."},
      {"kicad_export_pos", {{"filePath", pcb}, {"fab", "pcbway"}}, "bad_arg", "fab supports only \"jlcpcb\" today",
       "Omit fab for KiCad's own format."},
      {"kicad_export_pos", {{"filePath", pcb}, {"fab", "JLCPCB"}, {"format", "ascii"}}, "bad_arg",
       "fab:\"jlcpcb\" needs format:\"csv\"", "Drop format or set it to csv."},
      {"kicad_run_drc", {{"filePath", "/nope/b.kicad_pcb"}, {"backend", "service"}}, "file_not_found",
       "PCB file not found: /nope/b.kicad_pcb",
       "Check the path; the bridge runs on the desktop, so use the desktop's path, not the container's."},
      {"kicad_run_drc", {{"filePath", pcb}, {"backend", "service"}}, "backend_not_implemented",
       "backend service lands with phase 1b", "Use backend local for now, or run kicad-orlin from the container directly."},
      // A blank filePath is passed over: the schematic path decides the exporter.
      {"kicad_export_svg", {{"filePath", "  "}, {"schematicPath", "/nope/s.kicad_sch"}}, "file_not_found",
       "Schematic file not found: /nope/s.kicad_sch", "Use the desktop's absolute path."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.args.dump());
    const json reply = call(*k10_, c.verb, c.args);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump();
    EXPECT_EQ(reply["error"], c.error);
    EXPECT_EQ(reply["_hint"], c.hint);
  }
}

TEST_F(KicadCliVerbs, RenderGivesAPngOfTheAskedSizeFramedOnParts) {
  const json reply = call(*k10_, "kicad_render_board",
                          {{"filePath", board().string()}, {"width", 320}, {"height", 200}, {"refs", {"c1"}},
                           {"outputDir", (tmp_ / "render").string()}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const std::string png = reply["data"]["output_path"];
  EXPECT_EQ(png, (tmp_ / "render" / "ecc83-pp-top.png").string());
  const std::string bytes = read_file(png);
  ASSERT_GE(bytes.size(), 24u);
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
  };
  EXPECT_EQ(be32(16), 320u);
  EXPECT_EQ(be32(20), 200u);
  EXPECT_EQ(reply["data"]["framed"]["refs"], json::array({"c1"}));
  EXPECT_GE(reply["data"]["framed"]["zoom"].get<double>(), 1.0);
  EXPECT_EQ(reply["data"]["bytes"], bytes.size());

  const json missing = call(*k10_, "kicad_render_board", {{"filePath", board().string()}, {"refs", {"C1", "X9"}}});
  EXPECT_EQ(missing["errorCode"], "part_not_found");
  EXPECT_EQ(missing["error"], "not on the board (or no pads): X9");
  EXPECT_EQ(call(*k10_, "kicad_render_board", {{"filePath", board().string()}, {"side", "Top"}})["errorCode"], "bad_arg");
}

TEST_F(KicadCliVerbs, DescribeListsEveryRecordWithAliasesAndStandardTexts) {
  const json d = call(*k10_, "kicad_describe");
  ASSERT_EQ(d["success"], true);
  EXPECT_EQ(d["verbCount"], d["verbs"].size());
  EXPECT_EQ(d["verbs"].size(), 361u);
  std::map<std::string, json> by_name;
  for (const json& v : d["verbs"]) by_name[v["name"]] = v;
  EXPECT_EQ(by_name["kicad_repour"]["aliasOf"], "kicad_refill_zones");
  EXPECT_TRUE(by_name["kicad_sch_edit"].contains("kicadInput"));
  EXPECT_EQ(by_name["kicad_sch_edit"]["summary"].get<std::string>().rfind("Change placed parts (the standard's sch_edit)", 0), 0u);
  // The four sheet tools take the standard's arguments (mil, y up), not their
  // native verb's: their hints say what they run as, and in which units.
  for (const char* tool : {"kicad_sch_place_part", "kicad_sch_connect", "kicad_sch_edit", "kicad_sch_swap_part"}) {
    SCOPED_TRACE(tool);
    const std::string hint = by_name[tool]["hint"];
    EXPECT_EQ(hint.find("same arguments"), std::string::npos) << hint;
    EXPECT_EQ(hint.rfind("The standard's sch_", 0), 0u) << hint;
    EXPECT_NE(hint.find("runs as that verb unchanged"), std::string::npos) << hint;
  }
  EXPECT_EQ(by_name["kicad_sch_place_part"]["hint"].get<std::string>().rfind(
                "The standard's sch_place_part, run as kicad_sch_place_symbol: x and y are mil from the grid point at "
                "the sheet's lower-left corner, y up",
                0),
            0u);
  EXPECT_TRUE(by_name["kicad_render_board"].contains("standardShape"));
  EXPECT_FALSE(by_name["kicad_run_drc"].contains("standardShape"));
  EXPECT_EQ(by_name["kicad_run_drc"]["longRunning"], true);
  EXPECT_EQ(by_name["kicad_describe"]["longRunning"], false);
}
