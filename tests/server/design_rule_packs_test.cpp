// The fabricators' rule packs over real HTTP against the real server: the
// index on a loopback HTTPS site (its own CA, named in the server's
// settings), a pack staged beside a copy of a KiCad 10 demo board and KiCad's
// DRC run with it, and refusals that leave the board's rules file as it was.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "tests/support/https_site.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

void put_rule_pack_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string rule_pack_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The canary fires on the demo board: R1's courtyard is closer than 30 mm to
// every other part.
const std::string kFabPack =
    "(version 1)\n(rule \"canary\"\n\t(condition \"A.Reference == 'R1'\")\n"
    "\t(constraint courtyard_clearance (min 30mm)))\n(rule \"Fab min track\"\n\t(constraint track_width (min 0.1mm)))\n";
const std::string kOwnRules = "(version 1)\n(rule \"mine\"\n\t(constraint track_width (min 0.2mm)))\n";

class DesignRulePackVerbs : public trelvo_test::SharedServerTest<> {
 protected:
  static void SetUpTestSuite() {
    trelvo_test::SharedServerTest<>::SetUpTestSuite();
    https_ = new trelvo_test::HttpsTestSite();
    if (!https_->error().empty()) return;
    const fs::path d = https_->dir();
    put_rule_pack_file(d / "jlc2.kicad_dru", kFabPack);
    put_rule_pack_file(d / "broken.kicad_dru", "(version 1)\n(rule \"w\" (constraint track_width (min 5)))\n");
    const json index = {
        {"vendors",
         {{{"vendor", "JLCPCB"}, {"vendorSlug", "jlcpcb"}, {"process", "Standard"}, {"layerCount", 2},
           {"files", {{"kicadDru", "jlc2.kicad_dru"}, {"kicadDruSha256", kcore::sha256_hex(kFabPack)},
                      {"kicadBoardSetup", "jlc2-setup"}}}},
          {{"vendor", "JLCPCB"}, {"vendorSlug", "jlcpcb"}, {"process", "Standard"}, {"layerCount", 4},
           {"files", {{"kicadDru", "jlc2.kicad_dru"}, {"kicadDruSha256", std::string(64, '0')}}}},
          {{"vendor", "Broken Fab"}, {"vendorSlug", "broken"}, {"layerCount", 2},
           {"files", {{"kicadDru", "broken.kicad_dru"}}}},
          {{"vendor", "Zelk Brevix"}, {"vendorSlug", "zelk-brevix"}, {"process", "Standard"}, {"layerCount", 2},
           {"files", json::object()}}}}};
    put_rule_pack_file(d / "index.json", index.dump());
    put_rule_pack_file(server_->home() / ".zelk" / "kicad-trelvo-settings.json",
                       json{{"designRulesSite", https_->base() + "/static"},
                            {"designRulesCaFile", https_->cert().string()}}
                           .dump());
  }
  static void TearDownTestSuite() {
    delete https_;
    https_ = nullptr;
    trelvo_test::SharedServerTest<>::TearDownTestSuite();
  }
  void SetUp() override { ASSERT_TRUE(https_->error().empty()) << https_->error(); }

  // A copy of the KiCad 10 amplifier demo board with its own rules file.
  fs::path board() const {
    const fs::path b = dir_.path / "amp.kicad_pcb";
    fs::copy_file(trelvo_test::kDemos10 / "ecc83" / "ecc83-pp.kicad_pcb", b);
    put_rule_pack_file(dir_.path / "amp.kicad_dru", kOwnRules);
    return b;
  }
  std::size_t backups() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_.path)) n += e.path().filename().string().starts_with("amp.kicad_dru.bak-");
    return n;
  }

  trelvo_test::TempDir dir_{"rule-pack-verbs-"};
  static inline trelvo_test::HttpsTestSite* https_ = nullptr;
};

}  // namespace

TEST_F(DesignRulePackVerbs, ListGivesEveryRowOrAFabsRowsWithTheirPages) {
  const json all = call("kicad_list_design_rules", json::object());
  ASSERT_TRUE(all.value("success", false)) << all.dump();
  ASSERT_EQ(all["count"], 4);
  EXPECT_EQ(all["rules"][0]["slug"], "zelk-brevix") << "the baseline fab comes first";
  EXPECT_EQ(all["rules"][0]["house"], true);
  EXPECT_TRUE(all["rules"][0]["kicadDruUrl"].is_null());
  EXPECT_EQ(all["indexUrl"], https_->base() + "/static/zelk/pcb-design-rules/render/rules/index.json");

  struct Case {
    const char* fab;
    std::size_t rows;
  };
  for (const Case c : {Case{"JLC-PCB", 2}, Case{"jlc", 2}, Case{"nobody", 0}}) {
    SCOPED_TRACE(c.fab);
    const json some = call("kicad_list_design_rules", {{"fab", c.fab}});
    ASSERT_TRUE(some.value("success", false)) << some.dump();
    ASSERT_EQ(some["count"], c.rows);
    if (c.rows == 0) continue;
    const json& row = some["rules"][0];
    EXPECT_EQ(row["fab"], "JLCPCB");
    EXPECT_EQ(row["layers"], 2);
    EXPECT_EQ(row["house"], false);
    EXPECT_EQ(row["kicadDruUrl"], https_->base() + "/static/zelk/pcb-design-rules/render/jlc2.kicad_dru");
    EXPECT_EQ(row["boardSetupUrl"], https_->base() + "/static/zelk/pcb-design-rules/render/jlc2-setup");
  }
}

// The layer count comes from the board (two copper layers); the old rules
// file is kept as a timestamped copy; DRC with the new file shows the canary.
TEST_F(DesignRulePackVerbs, SetStagesTheFabsPackWithABackupAndRunsDrcWithIt) {
  const fs::path b = board();
  const json reply = call("kicad_set_design_rules", {{"filePath", b.string()}, {"fab", "JLCPCB"}});
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  EXPECT_EQ(reply["druPath"], (dir_.path / "amp.kicad_dru").string());
  EXPECT_EQ(rule_pack_file_text(dir_.path / "amp.kicad_dru"), kFabPack);
  ASSERT_TRUE(reply["backup"].is_string()) << reply.dump();
  EXPECT_EQ(rule_pack_file_text(reply["backup"].get<std::string>()), kOwnRules);
  EXPECT_EQ(reply["source"]["kind"], "wiki");
  EXPECT_EQ(reply["source"]["layers"], 2);
  EXPECT_EQ(reply["ruleCount"], 2);
  EXPECT_EQ(reply["rules"], json::array({"canary", "Fab min track"}));

  ASSERT_TRUE(reply["drc"].value("success", false)) << reply["drc"].dump();
  ASSERT_FALSE(reply["fabRuleViolations"].empty()) << "the canary must fire: " << reply.dump();
  bool canary = false;
  for (const json& v : reply["fabRuleViolations"])
    canary |= v["description"].get<std::string>().find("(rule 'canary'") != std::string::npos;
  EXPECT_TRUE(canary) << reply["fabRuleViolations"].dump();
  // Exactly the violations that cite one of the pack's rules are the fab's.
  std::size_t citing = 0;
  for (const json& v : reply["drc"]["data"]["violations"]) {
    const std::string d = v.value("description", "");
    const bool cites_pack = d.find("(rule 'canary'") != std::string::npos ||
                            d.find("(rule 'Fab min track'") != std::string::npos;
    EXPECT_EQ(cites_pack, d.find("(rule '") != std::string::npos) << d;
    citing += cites_pack;
  }
  EXPECT_EQ(citing, std::min<std::size_t>(reply["fabRuleViolations"].size(), 40));
  EXPECT_EQ(reply["drcSummary"]["total"].get<std::size_t>(),
            reply["fabRuleViolations"].size() + reply["otherViolations"].get<std::size_t>());
  EXPECT_NE(reply["_hint"].get<std::string>().find("cite the fab's rules"), std::string::npos);
}

// Every refusal leaves the board's own rules file byte for byte and makes no
// backup.
TEST_F(DesignRulePackVerbs, RefusalsLeaveTheRulesFileAsItWas) {
  const fs::path b = board();
  struct Case {
    const char* what;
    json args;
    const char* code;  // "" for the replies that carry none
    const char* error;
    const char* hint = nullptr;  // checked when given
  };
  const Case cases[] = {
      {"a pack KiCad would not read", {{"fab", "broken"}}, "dru_invalid", ""},
      {"keepExisting", {{"fab", "jlcpcb"}, {"keepExisting", true}}, "dru_exists", "amp.kicad_dru already exists"},
      // keepExisting is a safety flag: false replaces the file, so a value
      // that is no boolean (0 and null once read as false) is refused.
      {"keepExisting as a text", {{"fab", "jlcpcb"}, {"keepExisting", "yes"}}, "bad_args", "keepExisting must be true or false"},
      {"keepExisting as 0", {{"fab", "jlcpcb"}, {"keepExisting", 0}}, "bad_args", "keepExisting must be true or false"},
      {"keepExisting as null", {{"fab", "jlcpcb"}, {"keepExisting", nullptr}}, "bad_args", "keepExisting must be true or false"},
      {"a hash that differs", {{"fab", "jlcpcb"}, {"layers", "4"}}, "hash_mismatch", ""},
      {"no row for the layers", {{"fab", "jlcpcb"}, {"layers", 6}}, "no_rules_for_layers", "JLCPCB has no 6-layer",
       "Pick one of `available`, or pass druPath with your own file."},
      {"an unknown fab", {{"fab", "nobody"}}, "fab_not_found", "No fab matches 'nobody'",
       "Use one of knownFabs (kicad_list_design_rules shows names, processes and layer counts)."},
      {"a missing local file", {{"druPath", (dir_.path / "none.kicad_dru").string()}}, "dru_not_found", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json args = c.args;
    args["boardPath"] = b.string();
    args["runDrc"] = false;
    const json reply = call("kicad_set_design_rules", args);
    EXPECT_EQ(reply["success"], false) << reply.dump();
    EXPECT_EQ(reply.value("errorCode", ""), c.code) << reply.dump();
    EXPECT_NE(reply.value("error", "").find(c.error), std::string::npos) << reply.dump();
    if (c.hint) { EXPECT_EQ(reply.value("_hint", ""), c.hint) << reply.dump(); }
    EXPECT_EQ(rule_pack_file_text(dir_.path / "amp.kicad_dru"), kOwnRules);
    EXPECT_EQ(backups(), 0u);
  }

  for (const json& args : {json::object(), json{{"boardPath", (dir_.path / "amp.kicad_dru").string()}},
                           json{{"boardPath", (dir_.path / "gone.kicad_pcb").string()}}}) {
    SCOPED_TRACE(args.dump());
    const json reply = call("kicad_set_design_rules", args);
    EXPECT_EQ(reply["success"], false) << reply.dump();
    EXPECT_FALSE(reply.contains("errorCode")) << reply.dump();
    EXPECT_TRUE(reply["_hint"].is_string());
  }
  EXPECT_EQ(rule_pack_file_text(dir_.path / "amp.kicad_dru"), kOwnRules);
}

// An installation whose kicad-cli is gone from its folder runs no DRC: the
// staged rules stand and the reply says KiCad is not installed, in the words
// of a machine without KiCad.
TEST(DesignRulePackCli, AnInstallationWithoutItsCliRunsNoDrc) {
  trelvo_test::TempDir dir{"rule-pack-cli-"};
  const fs::path bin = dir.path / "bin";
  fs::create_directories(bin);
  fs::create_symlink(trelvo_test::kCli10, bin / "kicad-cli");
  trelvo_test::ServerProcess server(trelvo_test::ServerOptions{}.with_env("PATH", bin.string() + ":/usr/bin:/bin"));
  auto call = [&](const std::string& verb, const json& args) {
    return json::parse(trelvo_test::post_command(server.port(), {{"command", verb}, {"args", args}}).body, nullptr, false);
  };
  // The server finds the installation, then its kicad-cli goes away.
  const json versions = call("kicad_list_versions", json::object());
  ASSERT_EQ(versions["success"], true) << versions.dump();
  fs::remove(bin / "kicad-cli");

  const fs::path board = dir.path / "amp.kicad_pcb";
  fs::copy_file(trelvo_test::kDemos10 / "ecc83" / "ecc83-pp.kicad_pcb", board);
  put_rule_pack_file(dir.path / "fab.kicad_dru", kOwnRules);
  const json reply = call("kicad_set_design_rules",
                          {{"boardPath", board.string()}, {"druPath", (dir.path / "fab.kicad_dru").string()}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["drc"]["error"], "KiCad not installed") << reply.dump();
  EXPECT_EQ(reply["drc"]["_hint"], "Ask the user to install KiCad from https://www.kicad.org/download/.");
  EXPECT_EQ(reply["_hint"], "Rules staged as amp.kicad_dru, but DRC did not run: KiCad not installed");
}
