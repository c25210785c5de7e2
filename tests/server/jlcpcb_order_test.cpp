// The JLCPCB order over real HTTP with KiCad 10's kicad-cli through the shim,
// on copies of a demo board: the archive read back by unzip and each Gerber
// by gerbv, a board under JLCPCB's limits, and a step that cannot write.
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/run_argv.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct OrderServer {
  static trelvo_test::ServerOptions options() {
    return trelvo_test::ServerOptions{}.with_env("PATH", "/var/cache/kicad-trelvo/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  }
  static constexpr bool kWarmUp = true;
};

class JlcpcbOrder : public trelvo_test::SharedServerTest<OrderServer> {
 protected:
  static void SetUpTestSuite() {
    SharedServerTest::SetUpTestSuite();
    tmp_ = trelvo_test::make_temp_dir("zelk-jlcorder-");
  }
  static void TearDownTestSuite() {
    fs::remove_all(tmp_);
    SharedServerTest::TearDownTestSuite();
  }
  void SetUp() override {
    if (!fs::exists(trelvo_test::kCli10) || !fs::exists(kDemo)) FAIL() << "KiCad 10 (shim) and its demos are needed: run scripts/install-deps.sh";
  }
  // The ecc83 demo board alone (no schematic, so the BOM comes from the
  // footprints), every footprint given an LCSC number, and `edit` applied.
  static fs::path orderable_board(const std::string& folder, void (*edit)(std::string&) = nullptr) {
    std::string text = trelvo_test::read_file(kDemo);
    const std::string lcsc = "(property \"LCSC\" \"C25804\" (at 0 0 0) (layer \"F.Fab\") (hide yes) (effects (font (size 1 1))))\n\t\t";
    for (std::size_t at = 0; (at = text.find("(property \"Reference\"", at)) != std::string::npos; at += lcsc.size() + 10)
      text.insert(at, lcsc);
    if (edit) edit(text);
    const fs::path board = tmp_ / folder / "ecc83-pp.kicad_pcb";
    fs::create_directories(board.parent_path());
    trelvo_test::write_file(board, text);
    return board;
  }
  static inline const fs::path kDemo = trelvo_test::kDemos10 / "ecc83/ecc83-pp.kicad_pcb";
  static inline fs::path tmp_;
};

// The first track 0.1 mm wide: under JLCPCB's 0.127 mm.
void thin_first_track(std::string& text) {
  const std::size_t seg = text.find("(segment");
  const std::size_t width = text.find("(width ", seg);
  text.replace(width, text.find(')', width) - width, "(width 0.1");
}

TEST_F(JlcpcbOrder, CleanBoardIsReadyAndItsArchiveReadsBack) {
  const fs::path board = orderable_board("clean");
  const fs::path folder = board.parent_path() / "JLCPCB order ecc83-pp";
  fs::create_directories(folder);
  trelvo_test::write_file(folder / "left-from-before.txt", "x");  // the default folder is the order's own

  const json r = call("kicad_jlcpcb_order", {{"projectPath", fs::path(board).replace_extension(".kicad_pro").string()}});
  ASSERT_EQ(r["success"], true) << r.dump(1);
  EXPECT_EQ(r["issues"], json::array()) << r["issues"];
  EXPECT_EQ(r["ready"], true);
  EXPECT_EQ(r["output"], "0 issue(s); ready to order");
  EXPECT_TRUE(r["_hint"].get<std::string>().starts_with("Upload gerberZip.path on JLCPCB's order page"));
  EXPECT_EQ(r["folder"], folder.generic_string());
  EXPECT_FALSE(fs::exists(folder / "left-from-before.txt"));
  EXPECT_EQ(r["assemblyService"], "economic");
  EXPECT_EQ(r["bomFiles"].size(), 6u);
  const json& form = r["orderForm"];
  EXPECT_EQ(form["layers"], 2);
  EXPECT_EQ(form["thicknessMm"], 1.6);
  EXPECT_EQ(form["outerCopperOz"], 1.0);
  EXPECT_EQ(form["dimensionsMm"], r["orderForm"]["dimensionsMm"]);
  EXPECT_TRUE(form["minHoleMm"].is_number());
  EXPECT_EQ(r["fab"]["name"], "JLCPCB");

  // The archive: unzip's own test, its entries are the Gerber folder's files,
  // and each drawn layer loads in gerbv.
  const fs::path zip = r["gerberZip"]["path"].get<std::string>();
  EXPECT_EQ(zip, folder / "ecc83-pp-gerbers.zip");
  const trelvo_test::ArgvResult tested = trelvo_test::run_argv({"/usr/bin/unzip", "-t", zip.string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.out;
  std::vector<std::string> in_folder;
  for (const auto& e : fs::directory_iterator(folder / "gerbers")) in_folder.push_back(e.path().filename().string());
  std::sort(in_folder.begin(), in_folder.end());
  EXPECT_EQ(r["gerberZip"]["files"], json(in_folder));
  const fs::path unpacked = tmp_ / "clean-unpacked";
  ASSERT_EQ(trelvo_test::run_argv({"/usr/bin/unzip", "-q", zip.string(), "-d", unpacked.string()}).exit_code, 0);
  std::size_t loaded = 0;
  for (const std::string& name : in_folder) {
    const std::string text = trelvo_test::read_file(unpacked / name);
    EXPECT_EQ(text, trelvo_test::read_file(folder / "gerbers" / name)) << name;
    // gerbv refuses a layer with nothing drawn; KiCad writes such layers too.
    const bool drawn = text.find("D01*") != std::string::npos || text.find("D03*") != std::string::npos ||
                       (name.ends_with(".drl") && text.find("\nT1") != std::string::npos);
    if (!drawn) continue;
    const trelvo_test::ArgvResult g = trelvo_test::run_argv(
        {"/usr/bin/gerbv", "-x", "rs274x", "-o", (tmp_ / "gerbv-out.gbr").string(), (unpacked / name).string()}, {}, 60);
    EXPECT_EQ(g.exit_code, 0) << name << g.err.substr(0, 300);
    loaded += g.exit_code == 0;
  }
  EXPECT_GE(loaded, 6u);  // both coppers, both masks, the outline and a drill file at least
}

TEST_F(JlcpcbOrder, ProblemsBecomeIssuesAndEveryOtherStepStillRuns) {
  const fs::path board = orderable_board("thin", thin_first_track);
  // A named order folder where a file of the user's own stands at gerbers:
  // the Gerber step cannot write, and nothing of the user's is removed.
  const fs::path out = board.parent_path() / "order";
  fs::create_directories(out);
  trelvo_test::write_file(out / "gerbers", "the user's own file");
  trelvo_test::write_file(out / "notes.txt", "mine");

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const json r = call("kicad_jlcpcb_order", {{"filePath", board.string()}, {"outputDir", out.string()}, {"boards", 10}});
    ASSERT_EQ(r["success"], true) << r.dump(1);
    EXPECT_EQ(r["ready"], false);
    EXPECT_EQ(r["gerberZip"], nullptr);
    std::vector<std::string> from;
    for (const json& i : r["issues"]) from.push_back(i["from"]);
    ASSERT_FALSE(r["issues"].empty());
    const json& fab = r["issues"][0];
    EXPECT_EQ(fab["from"], "fab_check");
    EXPECT_NE(fab["what"].get<std::string>().find(" is 0.1 mm, JLCPCB's limit 0.127 mm"), std::string::npos) << fab;
    EXPECT_TRUE(fab["at"].is_array() || fab["at"].is_object()) << fab;
    ASSERT_EQ(std::count(from.begin(), from.end(), "gerbers"), 1) << r["issues"];
    for (const json& i : r["issues"])
      if (i["from"] == "gerbers") { EXPECT_TRUE(i["what"].get<std::string>().starts_with("not exported: ")) << i; }
    // The steps after the failed one ran: BOM files written, a tier found.
    EXPECT_EQ(r["bomFiles"].size(), 6u);
    EXPECT_TRUE(fs::exists(out / "cpl-jlcpcb.csv"));
    EXPECT_EQ(r["assemblyService"], "economic");
    EXPECT_EQ(r["output"], std::to_string(r["issues"].size()) + " issue(s); not ready yet");
    EXPECT_EQ(trelvo_test::read_file(out / "gerbers"), "the user's own file");
    EXPECT_EQ(trelvo_test::read_file(out / "notes.txt"), "mine");
  }
  // The board argument: missing, and a board that is not there.
  EXPECT_EQ(call("kicad_jlcpcb_order", json::object())["errorCode"], "missing_arg");
  const json missing = call("kicad_jlcpcb_order", {{"filePath", (tmp_ / "nothing.kicad_pcb").string()}});
  EXPECT_EQ(missing["errorCode"], "board_not_found");
  EXPECT_EQ(missing["error"], "no board at " + (tmp_ / "nothing.kicad_pcb").generic_string());
}

}  // namespace
