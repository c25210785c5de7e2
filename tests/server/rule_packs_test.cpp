// Fabricators' rule packs against a loopback HTTPS site with its own test
// certificate: the index and a fab record read, fabs matched by name and by
// the layer count of the board, a pack installed with its backup and applied
// by kicad-cli 10's DRC (its canary fires), and every refusal leaving the
// board's rules file as it was.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/project/rule_packs.h"
#include "kicad-trelvo/families/libraries/rule_pack_install.h"
#include "tests/support/files.h"
#include "tests/support/https_site.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A pack whose canary fires on the demo board: R1's courtyard is closer than
// 30 mm to every other part.
const std::string kPackText =
    "(version 1)\n(rule \"canary\"\n\t(condition \"A.Reference == 'R1'\")\n"
    "\t(constraint courtyard_clearance (min 30mm)))\n(rule \"Fab min track\"\n\t(constraint track_width (min 0.127mm)))\n";

class RulePacks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new trelvo_test::HttpsTestSite();
    if (!site_->error().empty()) return;
    const fs::path d = site_->dir();
    trelvo_test::write_file(d / "pack2.kicad_dru", kPackText);
    trelvo_test::write_file(d / "pack4.kicad_dru", kPackText);
    trelvo_test::write_file(d / "broken.kicad_dru", "(version 1)\n(rule \"w\" (constraint track_width (min 5)))\n");
    trelvo_test::write_file(d / "error.html", "<!DOCTYPE html><html><body>Not found</body></html>");
    const json index = {
        {"vendors",
         {{{"vendor", "PCB-Way"}, {"vendorSlug", "pcbway"}, {"process", "Standard"}, {"layerCount", 2},
           {"files", {{"kicadDru", "pack2.kicad_dru"}, {"kicadDruSha256", kcore::sha256_hex(kPackText)}}}},
          {{"vendor", "PCB-Way"}, {"vendorSlug", "pcbway"}, {"process", "Advanced"}, {"layerCount", 4},
           {"files", {{"kicadDru", "pack4.kicad_dru"}, {"kicadDruSha256", std::string(64, '0')}}}},
          {{"vendor", "Broken Fab"}, {"vendorSlug", "broken"}, {"layerCount", 2}, {"files", {{"kicadDru", "broken.kicad_dru"}}}},
          {{"vendor", "Html Fab"}, {"vendorSlug", "html"}, {"layerCount", 2}, {"files", {{"kicadDru", "error.html"}}}},
          {{"vendor", "No File"}, {"vendorSlug", "nofile"}, {"layerCount", 2}, {"files", json::object()}},
          {{"vendor", "Zelk Brevix"}, {"vendorSlug", "zelk-brevix"}, {"layerCount", 2},
           {"files", {{"kicadDru", "pack2.kicad_dru"}}}}}}};
    trelvo_test::write_file(d / "index.json", index.dump());
    trelvo_test::write_file(d / "pcbway.json", json{{"vendor", "PCB-Way"}, {"records", json::array({{{"minTrackMm", 0.1}}})}}.dump());
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(site_->error().empty()) << site_->error(); }

  static kcore::RulePackSite site() {
    return {.root = site_->base() + "/static", .ca_file = site_->cert(), .limit = std::chrono::seconds(20)};
  }
  // A copy of the demo board; its rules file, when given, beside it.
  fs::path board(const std::string& rules = "") const {
    const fs::path b = dir_.path / "amp.kicad_pcb";
    if (!fs::exists(b)) fs::copy_file(trelvo_test::kDemos9 / "ecc83" / "ecc83-pp.kicad_pcb", b);
    if (!rules.empty()) trelvo_test::write_file(dir_.path / "amp.kicad_dru", rules);
    return b;
  }
  static kcore::InstallRulesRequest fab(std::string name, json layers = nullptr) {
    kcore::InstallRulesRequest r;
    r.fab = std::move(name);
    r.layers = std::make_shared<const json>(std::move(layers));
    return r;
  }

  trelvo_test::TempDir dir_{"rule-packs-"};
  static inline trelvo_test::HttpsTestSite* site_ = nullptr;
};

TEST_F(RulePacks, IndexAndRecordAreReadAndFabsMatchByNameAndLayers) {
  auto records = kcore::fetch_rules_index(site());
  ASSERT_TRUE(records) << records.error().message;
  ASSERT_EQ(records->size(), 6u);
  EXPECT_EQ((*records)[0]["vendorSlug"], "zelk-brevix") << "the baseline fab comes first";
  auto record = kcore::fetch_fab_record(site(), "pcbway");
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ((*record)["vendor"], "PCB-Way");

  struct Case {
    const char* fab;
    std::size_t found;
  };
  for (const Case c : {Case{"PCB Way", 2}, Case{"pcbway", 2}, Case{"way", 2}, Case{"---", 0}, Case{"nobody", 0}}) {
    SCOPED_TRACE(c.fab);
    EXPECT_EQ(kcore::match_vendor_rules(*records, c.fab).size(), c.found);
  }

  // The layer table of a board, only in its first 20,000 characters.
  const std::string four = "(kicad_pcb (version 20241229)\n(layers (0 \"F.Cu\" signal) (4 \"In1.Cu\" signal) "
                           "(6 \"In2.Cu\" power) (2 \"B.Cu\" signal) (25 \"Edge.Cuts\" user))\n)\n";
  trelvo_test::write_file(dir_.path / "four.kicad_pcb", four);
  EXPECT_EQ(kcore::board_copper_layer_count(dir_.path / "four.kicad_pcb"), 4);
  trelvo_test::write_file(dir_.path / "late.kicad_pcb", "(kicad_pcb\n" + std::string(20000, ' ') + four.substr(11));
  EXPECT_EQ(kcore::board_copper_layer_count(dir_.path / "late.kicad_pcb"), 2);
  EXPECT_EQ(kcore::board_copper_layer_count(board()), 2);
}

TEST_F(RulePacks, AnInstalledPackIsBackedUpAndAppliedByKicad) {
  ASSERT_TRUE(fs::exists(trelvo_test::kCli10)) << "the KiCad 10 shim is missing: run scripts/install-deps.sh";
  const std::string old = "(version 1)\n(rule \"old\" (constraint clearance (min 0.1mm)))\n";
  const fs::path b = board(old);
  // Layers from the board (2): the Standard record, its pinned digest matching.
  const json done = trelvo::libraries_family::install_design_rules(b, fab("PCB Way"), site());
  ASSERT_EQ(done["success"], true) << done.dump(1);
  EXPECT_EQ(done["rules"], json::array({"canary", "Fab min track"}));
  EXPECT_EQ(done["source"]["process"], "Standard");
  EXPECT_EQ(done["source"]["layers"], 2);
  const fs::path rules = dir_.path / "amp.kicad_dru";
  EXPECT_EQ(trelvo_test::read_file(rules), kPackText);
  const std::string backup = done["backupPath"];
  EXPECT_EQ(backup.rfind(rules.string() + ".bak-", 0), 0u) << backup;
  EXPECT_EQ(trelvo_test::read_file(backup), old);

  const fs::path report = dir_.path / "drc.json";
  const kplat::ChildRun run = trelvo_test::run_kicad_cli(
      trelvo_test::kCli10, {"pcb", "drc", "--format", "json", "--severity-all", "-o", report.string(), b.string()});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const json drc = json::parse(trelvo_test::read_file(report));
  const auto fired = std::count_if(drc["violations"].begin(), drc["violations"].end(), [](const json& v) {
    return v.value("description", "").find("(rule 'canary'") != std::string::npos;
  });
  EXPECT_GT(fired, 0) << "KiCad did not apply the installed pack";

  // A local file installs the same way, and keepExisting refuses to replace.
  trelvo_test::write_file(dir_.path / "mine.kicad_dru", kPackText);
  kcore::InstallRulesRequest local;
  local.druPath = dir_.path / "mine.kicad_dru";
  local.keepExisting = true;
  EXPECT_EQ(trelvo::libraries_family::install_design_rules(b, local, site())["errorCode"], "dru_exists");
}

TEST_F(RulePacks, RefusalsWriteNothing) {
  const std::string old = "(version 1)\n(rule \"old\" (constraint clearance (min 0.1mm)))\n";
  const fs::path b = board(old);
  kcore::RulePackSite untrusted = site();
  untrusted.ca_file.reset();
  kcore::RulePackSite small = site();
  small.most_bytes = 100;
  kcore::RulePackSite plain = site();
  plain.root.replace(0, 5, "http");
  struct Case {
    const char* what;
    kcore::InstallRulesRequest request;
    kcore::RulePackSite where;
    const char* code;
  };
  const Case cases[] = {
      {"an untrusted certificate", fab("pcbway"), untrusted, "fetch_failed"},
      {"a plain-HTTP address", fab("pcbway"), plain, "fetch_failed"},
      {"a body over the cap", fab("pcbway"), small, "fetch_failed"},
      {"a pinned digest that differs", fab("pcbway", 4), site(), "hash_mismatch"},
      {"a pack the reader rejects", fab("broken"), site(), "dru_invalid"},
      {"an error page", fab("html"), site(), "not_a_kicad_dru"},
      {"no file in the record", fab("nofile"), site(), "no_rules_file"},
      {"no record for the layers", fab("pcbway", "6"), site(), "no_rules_for_layers"},
      {"layers that are no integer", fab("pcbway", "four"), site(), "invalid_value"},
      {"layers true", fab("pcbway", true), site(), "invalid_value"},
      {"an unknown fab", fab("---"), site(), "fab_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json failed = trelvo::libraries_family::install_design_rules(b, c.request, c.where);
    EXPECT_EQ(failed["success"], false);
    EXPECT_EQ(failed.value("errorCode", ""), c.code) << failed.dump(1);
    EXPECT_EQ(trelvo_test::read_file(dir_.path / "amp.kicad_dru"), old);
  }
  const json layers = trelvo::libraries_family::install_design_rules(b, fab("pcbway", true), site());
  EXPECT_EQ(layers["error"], "layers must be an integer, got true");
  const json html = trelvo::libraries_family::install_design_rules(b, fab("html"), site());
  EXPECT_EQ(html["head"], "<!DOCTYPE html><html><body>Not found</body></html>");
  const json none = trelvo::libraries_family::install_design_rules(b, fab("pcbway", 6), site());
  EXPECT_EQ(none["available"], json::parse(R"([{"process":"Standard","layers":2},{"process":"Advanced","layers":4}])"));
  EXPECT_EQ(none["error"], "PCB-Way has no 6-layer rules on the page");
  for (const auto& e : fs::directory_iterator(dir_.path))
    EXPECT_EQ(e.path().filename().string().find(".bak-"), std::string::npos) << e.path();

  // A body over 50 MiB, and an answer slower than the limit, straight from the page fetch.
  const auto big = kcore::fetch_rules_page(site_->base() + "/file?size=52428801", site());
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message.find("larger than 52428800"), std::string::npos) << big.error().message;
  kcore::RulePackSite quick = site();
  quick.limit = std::chrono::seconds(1);
  const auto slow = kcore::fetch_rules_page(site_->base() + "/slowhead", quick);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code, "fetch_failed");
}

}  // namespace
