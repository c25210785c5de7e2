// The design-for-manufacture scan held against KiCad's own DRC (kicad-cli 10)
// on demo boards, with a profile equal to each board's own constraints: every
// item KiCad flags under a type we mirror is flagged by us too.
#include "kicad-core/fab/dfm_check.h"

#include <cmath>
#include <fstream>
#include <future>
#include <iostream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/fab/fab_board.h"
#include "kicad-core/fab/fab_scans.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/placement_boards.h"
#include "tests/support/test_paths.h"

using nlohmann::json;

namespace {

namespace fs = std::filesystem;

std::string oracle_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The board's Board Setup minimums; the spacing limit is the largest
// clearance any of its net classes asks for, so we judge at least every gap
// KiCad judges.
kcore::FabProfile own_profile(const fs::path& board) {
  const json pro = json::parse(oracle_read(fs::path(board).replace_extension(".kicad_pro")));
  const json& rules = pro["board"]["design_settings"]["rules"];
  kcore::FabProfile p;
  p.name = "own";
  p.layerCounts = {2, 4, 6};
  p.minTrackMm = rules.value("min_track_width", 0.0);
  p.minSpaceMm = rules.value("min_clearance", 0.0);
  for (const json& c : pro["net_settings"]["classes"]) p.minSpaceMm = std::max(p.minSpaceMm, c.value("clearance", 0.0));
  p.minDrillMm = rules.value("min_through_hole_diameter", 0.0);
  p.minAnnularMm = rules.value("min_via_annular_width", 0.0);
  p.minEdgeClearanceMm = rules.value("min_copper_edge_clearance", 0.0);
  return p;
}

// KiCad's name of a copper item in our labels' words: "track on F.Cu (N)",
// "via (N)", "pad U5.12 (N)"; empty for what the fab board does not hold
// (zones, teardrops, texts).
std::string our_label(const std::string& kicad) {
  static const std::regex track(R"(^(?:Track|Arc) \[(.*)\] on (\S+), length)");
  static const std::regex via(R"(^(?:\w+ )?[Vv]ia \[(.*)\] on )");
  static const std::regex pad(R"(^(?:\w+ )?[Pp]ad (\S+) \[(.*)\] of (\S+))");
  std::smatch m;
  if (std::regex_search(kicad, m, track)) return "track on " + m[2].str() + " (" + m[1].str() + ")";
  if (std::regex_search(kicad, m, via)) return "via (" + m[1].str() + ")";
  if (std::regex_search(kicad, m, pad)) return "pad " + m[3].str() + "." + m[1].str() + " (" + m[2].str() + ")";
  return "";
}

const json* finding_of(const json& result, const std::string& check) {
  for (const json& f : result["findings"])
    if (f["check"] == check) return &f;
  return nullptr;
}

bool near_at(const json& at, const json& pos) {
  return std::hypot(at["x"].get<double>() - pos["x"].get<double>(), at["y"].get<double>() - pos["y"].get<double>()) <= 0.05;
}

struct OracleCase {
  fs::path board;
  std::map<std::string, int> expected;  // KiCad's counts of the mirrored types
};

double kicad_actual(const std::string& description) {
  static const std::regex actual(R"(actual ([-0-9.e+]+) mm)");
  std::smatch m;
  return std::regex_search(description, m, actual) ? std::stod(m[1].str()) : 0;
}

std::string owner_of(const std::string& label) {
  if (!label.starts_with("pad ")) return "";
  return label.substr(4, label.find('.') - 4);
}

bool has_pair(const std::vector<kcore::FabGap>& gaps, const std::string& a, const std::string& b, double below) {
  for (const kcore::FabGap& g : gaps)
    if (((g.a == a && g.b == b) || (g.a == b && g.b == a)) && g.gap < below) return true;
  return false;
}

// Every KiCad violation of a mirrored type against our findings. The
// exceptions, each counted and shown: zones, teardrops and texts are not in
// the fab board; copper without a net never makes a gap; pads of one
// footprint are never compared; a rectangle's corner is rounded off in its
// capsule (the pair is then found within 0.25 mm of KiCad's actual gap);
// KiCad 10 gives a ring of 0 to pads stacked on one hole; silkscreen texts
// are not strokes.
std::map<std::string, int> expect_superset(const json& report, const json& ours, const kcore::FabBoard& board,
                                           double min_space, const std::string& name) {
  std::map<std::string, int> missed, excepted;
  const std::vector<kcore::FabGap> wide = *kcore::min_space_scan(board, min_space + 0.25);
  std::vector<json> stacked;
  for (const json& v : report["violations"])
    if (v["type"] == "holes_co_located") stacked.push_back(v["items"][0]["pos"]);
  for (const json& v : report["violations"]) {
    const std::string type = v["type"];
    const json& items = v["items"];
    if (type == "clearance") {
      const std::string a = our_label(items[0]["description"]), b = our_label(items[1]["description"]);
      if (a.empty() || b.empty()) {
        ++excepted["not in the fab board"];
        continue;
      }
      if (a.find("()") != std::string::npos || b.find("()") != std::string::npos) {
        ++excepted["copper without a net"];
        continue;
      }
      if (!owner_of(a).empty() && owner_of(a) == owner_of(b)) {
        ++excepted["pads of one footprint"];
        continue;
      }
      const json* f = finding_of(ours, "min_space");
      bool found = false;
      for (const json& item : f ? (*f)["items"] : json::array()) {
        const json& between = item["between"];
        found |= (between[0] == a && between[1] == b) || (between[0] == b && between[1] == a);
      }
      if (found) continue;
      if (has_pair(wide, a, b, kicad_actual(v["description"]) + 0.25)) ++excepted["capsule corner"];
      else ++missed["clearance " + a + " / " + b];
    } else if (type == "copper_edge_clearance") {
      std::string copper;
      for (const json& it : items)
        if (const std::string l = our_label(it["description"]); !l.empty()) copper = l;
      if (copper.empty()) {
        ++excepted["not in the fab board"];
        continue;
      }
      const json* f = finding_of(ours, "edge_clearance");
      bool found = false;
      for (const json& item : f ? (*f)["items"] : json::array()) found |= item["item"] == copper;
      if (!found) ++missed["edge " + copper];
    } else if (type == "silk_over_copper") {
      std::string pad;
      bool text = false;
      for (const json& it : items) {
        const std::string d = it["description"];
        text |= d.find(" field of ") != std::string::npos || d.starts_with("Text");
        if (const std::string l = our_label(d); l.starts_with("pad ")) pad = l.substr(4, l.find(' ', 4) - 4);
      }
      if (text) {
        ++excepted["silkscreen text"];
        continue;
      }
      const json* f = finding_of(ours, "silk_over_pads");
      bool found = false;
      for (const json& item : f ? (*f)["items"] : json::array()) found |= item["pad"] == pad;
      if (!found) ++missed["silk over " + pad];
    } else if (type == "drill_out_of_range" || type == "annular_width") {
      const json* f = finding_of(ours, type == "annular_width" ? "annular_ring" : "min_drill");
      bool found = false;
      for (const json& item : f ? (*f)["items"] : json::array()) found |= near_at(item["at"], items[0]["pos"]);
      if (found) continue;
      const bool on_stack = std::any_of(stacked.begin(), stacked.end(), [&](const json& p) { return near_at(p, items[0]["pos"]); });
      if (type == "annular_width" && on_stack) ++excepted["pads stacked on one hole"];
      else ++missed[type + " " + items[0]["description"].get<std::string>()];
    }
  }
  EXPECT_TRUE(missed.empty()) << name << " misses " << json(missed).dump(1);
  return excepted;
}

}  // namespace

TEST(DfmAgainstKicad, OwnConstraintsFindEveryItemKicadFlags) {
  const std::vector<OracleCase> cases = {
      {trelvo_test::kDemos10 / "royalblue54L_feather/RoyalBlue54L-Feather.kicad_pcb",
       {{"clearance", 13}, {"copper_edge_clearance", 28}, {"drill_out_of_range", 183}, {"annular_width", 2}}},
      {trelvo_test::kDemos10 / "multichannel/multichannel_mixer.kicad_pcb", {{"clearance", 12}, {"silk_over_copper", 4}}},
      {trelvo_test::kDemos9 / "custom_pads_test/custom_pads_test.kicad_pcb", {{"clearance", 4}}},
      {trelvo_test::kDemos10 / "complex_hierarchy/complex_hierarchy.kicad_pcb", {}},
  };
  trelvo_test::TempDir tmp("dfm-oracle-");
  std::vector<std::future<json>> reports;
  std::vector<fs::path> copies;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    copies.push_back(trelvo_test::copy_demo_board(cases[i].board, tmp.path / std::to_string(i)));
    reports.push_back(std::async(std::launch::async, [p = copies.back()] { return trelvo_test::kicad_drc(p); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json report = reports[i].get();
    const std::string name = cases[i].board.filename().string();
    const std::map<std::string, int> counts = trelvo_test::drc_counts(report);
    for (const auto& [type, n] : cases[i].expected) EXPECT_EQ(counts.count(type) ? counts.at(type) : 0, n) << name << " " << type;

    auto board = kcore::read_fab_board(oracle_read(copies[i]));
    ASSERT_TRUE(board) << name;
    const kcore::FabProfile profile = own_profile(copies[i]);
    kcore::DrcOutcome drc{kcore::DrcOutcome::Kind::Report, "", &report};
    auto ours = kcore::dfm_check(*board, profile, 100000, false, drc);
    ASSERT_TRUE(ours) << name << ": " << ours.error().message;
    const auto excepted = expect_superset(report, *ours, *board, profile.minSpaceMm, name);
    std::cout << name << ": exceptions " << json(excepted).dump() << "\n";
    if (cases[i].expected.empty()) {
      // A clean board: every check silent, save the 3D-model notice.
      for (const json& f : (*ours)["findings"]) EXPECT_EQ(f["check"], "3d_models") << name << " " << f.dump();
      EXPECT_TRUE((*ours)["pass"].get<bool>()) << name;
    }
  }
}

// kicad-cli 9 on a KiCad 9 demo: its own counts, and still none of the items it
// flags missed by us.
TEST(DfmAgainstKicad, KicadNineCountsOnAKicadNineDemo) {
  ASSERT_TRUE(fs::exists(trelvo_test::kCli9)) << "kicad-cli 9 is missing (install kicad)";
  trelvo_test::TempDir tmp("dfm-oracle9-");
  const fs::path copy = trelvo_test::copy_demo_board(trelvo_test::kDemos9 / "custom_pads_test/custom_pads_test.kicad_pcb", tmp.path);
  const fs::path out = tmp.path / "drc9.json";
  const kplat::ChildRun run = trelvo_test::run_kicad_cli(
      trelvo_test::kCli9, {"pcb", "drc", "--format", "json", "--severity-all", "-o", out.string(), copy.string()});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text << run.stdout_text;
  const json report = json::parse(oracle_read(out));
  ASSERT_TRUE(report.value("kicad_version", "").starts_with("9.")) << report.value("kicad_version", "");
  const std::map<std::string, int> counts = trelvo_test::drc_counts(report);
  EXPECT_EQ(counts.count("clearance") ? counts.at("clearance") : 0, 3) << json(counts).dump();

  auto board = kcore::read_fab_board(oracle_read(copy));
  ASSERT_TRUE(board);
  const kcore::FabProfile profile = own_profile(copy);
  kcore::DrcOutcome drc{kcore::DrcOutcome::Kind::Report, "", &report};
  auto ours = kcore::dfm_check(*board, profile, 100000, false, drc);
  ASSERT_TRUE(ours) << ours.error().message;
  expect_superset(report, *ours, *board, profile.minSpaceMm, "custom_pads_test (kicad-cli 9)");
}
