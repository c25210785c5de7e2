// Design variants read from the project and the sheets, the per-path edits,
// and KiCad 10's own BOM of an edited demo; the Monte Carlo random step.
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sch_random.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/variants.h"
#include "kicad-core/schematic/sheet_writes.h"
#include "tests/core/sch_test_helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace sch_test;
using nlohmann::json;

// A placed symbol with one instance path per (reference, extra children).
std::string variant_symbol(const std::vector<std::pair<std::string, std::string>>& paths) {
  std::string out = "(symbol (lib_id \"Device:R\") (at 0 0 0) (uuid \"s\") (instances (project \"p\"";
  for (const auto& [ref, extra] : paths) out += " (path \"/r/x\" (reference \"" + ref + "\") (unit 1) " + extra + ")";
  return out + ")))";
}

kcore::LoadedSheetFile variant_file(const std::string& body) {
  auto sheet = kcore::parse_schematic("(kicad_sch (version 20250114) (uuid \"r\") " + body + ")");
  EXPECT_TRUE(sheet) << sheet.error().message;
  return {"x.kicad_sch", std::move(*sheet)};
}

TEST(SchVariants, CollectOrdersProjectThenSheetNamesAndFoldsEntries) {
  const json project = json::parse(R"({"schematic": {"variants": [
      {"name": "Lite", "description": "no extras"}, {"name": "Full"}, {"description": "nameless"}]}})");
  std::vector<kcore::LoadedSheetFile> files;
  files.push_back(variant_file(
      variant_symbol({{"R5", "(variant (name \"Lite\") (dnp yes))"},
                      {"R105", "(variant (name \"Lite\") (dnp yes) (in_bom no))"},
                      {"R5", "(variant (name \"Lite\") (dnp yes))"}}) +
      variant_symbol({{"R7", "(variant (name \"Full\") (field (name \"Value\") (value \"10k\")) "
                             "(field (name \"Value\") (value \"22k\")) (dnp no))"},
                      {"R8", "(variant (name \"Proto\") (on_board maybe)) (variant (dnp yes))"}})));
  const auto variants = kcore::collect_variants(project, files);
  ASSERT_EQ(variants.size(), 3u);
  EXPECT_EQ(variants[0].name, "Lite");
  EXPECT_EQ(variants[0].description, "no extras");
  EXPECT_EQ(variants[0].notFitted, (std::vector<std::string>{"R105", "R5"})) << "byte order, each once";
  ASSERT_EQ(variants[0].flags.size(), 1u);
  EXPECT_EQ(variants[0].flags[0].inBom, false);
  EXPECT_FALSE(variants[0].flags[0].onBoard.has_value());
  EXPECT_TRUE(variants[1].notFitted.empty()) << "(dnp no) fits the part";
  ASSERT_EQ(variants[1].alternates.size(), 1u);
  EXPECT_EQ(variants[1].alternates[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"Value", "22k"}}));
  EXPECT_EQ(variants[2].name, "Proto");
  EXPECT_FALSE(variants[2].inProject);
  EXPECT_EQ(variants[2].flags.at(0).onBoard, false) << "only the exact text yes is true";

  const json shown = kcore::variants_json(variants);
  EXPECT_EQ(shown[0]["flags"][0], json::parse(R"({"designator": "R105", "inBom": false, "onBoard": null,
                                                  "inPosFiles": null, "excludeFromSim": null})"));
  EXPECT_TRUE(kcore::collect_variants(json::parse(R"({"schematic": {"variants": 3}})"), {}).empty());
}

TEST(SchVariants, PathEditsMarkUnsetAndDrop) {
  auto file = variant_file(variant_symbol({{"R1", "(variant (name \"Lite\") (dnp no))"},
                                           {"R2", ""},
                                           {"R1", "(variant (name \"Full\") (in_bom no))"}}));
  kcore::SexprNode& root = file.sheet.doc.root;
  std::size_t marked = 0;
  kcore::for_each_symbol_instance(root, [&](kcore::SexprNode& p) { kcore::mark_not_fitted(p, "R1", "Lite", marked); });
  EXPECT_EQ(marked, 2u) << "one per path of R1";
  const std::string once = kcore::sexpr_to_text(file.sheet.doc);
  EXPECT_EQ(once.find("(dnp no)"), std::string::npos) << once;
  std::size_t removed = 0;
  kcore::for_each_symbol_instance(root, [&](kcore::SexprNode& p) { kcore::unset_variant_for_part(p, "R1", "Lite", removed); });
  EXPECT_EQ(removed, 2u);
  marked = 0;
  kcore::for_each_symbol_instance(root, [&](kcore::SexprNode& p) { kcore::mark_not_fitted(p, "R1", "Lite", marked); });
  const std::vector<kcore::LoadedSheetFile> files = {file};
  const auto lite = kcore::collect_variants(json::object(), files);
  ASSERT_EQ(lite.size(), 2u);
  EXPECT_EQ(lite[1].name, "Lite");
  EXPECT_EQ(lite[1].notFitted, std::vector<std::string>{"R1"});
  std::size_t dropped = 0;
  kcore::for_each_symbol_instance(root, [&](kcore::SexprNode& p) { kcore::drop_variant(p, "Full", dropped); });
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(kcore::project_variants_without(json::parse(R"([{"name":"Lite"},{"name":"Full"},{"x":1}])"), "Lite"),
            json::parse(R"([{"name":"Full"},{"x":1}])"));
}

// KiCad 10 reads what mark_not_fitted writes: the part is DNP in its variant's
// BOM only, and only on the instance path that was marked.
TEST(SchVariants, KicadBomShowsTheMarkedPartDnpInThatVariantOnly) {
  SCH_REQUIRE_PEER(kCli10);
  SCH_REQUIRE_PEER(kDemos10 / "complex_hierarchy");
  trelvo_test::TempDir t("zelk-sch-variants-");
  const fs::path dir = copy_demo(kDemos10 / "complex_hierarchy", t.path);
  const fs::path root = dir / "complex_hierarchy.kicad_sch";
  const fs::path child = dir / "ampli_ht.kicad_sch";  // used twice: C201 and C301 are one symbol
  std::size_t marked = 0;
  auto edited = kcore::edit_schematic_file(child, [&](kcore::SchematicSheet& s) {
    kcore::for_each_symbol_instance(s.doc.root, [&](kcore::SexprNode& p) { kcore::mark_not_fitted(p, "C201", "Lite", marked); });
    return kcore::ok_status();
  });
  ASSERT_TRUE(edited) << edited.error().message;
  EXPECT_EQ(marked, 1u);
  const fs::path pro = dir / "complex_hierarchy.kicad_pro";
  json project = json::parse(read_file(pro));
  project["schematic"]["variants"] = json::parse(R"([{"name": "Lite", "description": "no C201"}, {"name": "Full"}])");
  write_file(pro, project.dump(2));

  auto tree = kcore::load_sheet_tree(root);
  ASSERT_TRUE(tree) << tree.error().message;
  const auto variants = kcore::collect_variants(project, tree->files);
  ASSERT_EQ(variants.size(), 2u);
  EXPECT_EQ(variants[0].notFitted, std::vector<std::string>{"C201"});

  // DNP column per reference, for each variant (none: KiCad's default).
  auto dnp_of = [&](const std::string& variant) {
    const fs::path out = t.path / ("bom-" + (variant.empty() ? std::string("default") : variant) + ".csv");
    std::vector<std::string> args = {"sch", "export", "bom", "--fields", "Reference,DNP", "--labels", "Ref,DNP",
                                     "--ref-range-delimiter", "", "-o", out.string()};
    if (!variant.empty()) args.insert(args.begin() + 3, {"--variant", variant});
    args.push_back(root.string());
    const auto run = run_kicad_cli(kCli10, args);
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    std::map<std::string, std::string> dnp;
    std::istringstream lines(read_file(out));
    std::string line;
    while (std::getline(lines, line)) {
      const auto comma = line.find("\",\"");
      if (comma == std::string::npos || line.size() < 2) continue;
      dnp[line.substr(1, comma - 1)] = line.substr(comma + 3, line.size() - comma - 4);
    }
    dnp.erase("Ref");  // the header row
    return dnp;
  };
  const auto lite = dnp_of("Lite"), full = dnp_of("Full"), plain = dnp_of("");
  ASSERT_TRUE(lite.count("C201")) << "KiCad's BOM lists every part";
  EXPECT_EQ(lite.at("C201"), "DNP");
  EXPECT_EQ(lite.at("C301"), "") << "the other use of the same symbol stays fitted";
  EXPECT_EQ(full.at("C201"), "");
  EXPECT_EQ(plain.at("C201"), "");
  std::size_t dnp_count = 0;
  for (const auto& [ref, flag] : lite) dnp_count += flag == "DNP";
  EXPECT_EQ(dnp_count, 1u);
}

// ---- the Monte Carlo random step ----

TEST(SchRandomStep, SplitMix64FromStateZero) {
  std::uint64_t state = 0;
  const double want[] = {0.8833108082136426, 0.43152799704850997, 0.026433771592597743};
  const std::uint64_t outputs[] = {0xE220A8397B1DCDAFull, 0x6E789E6AA1B965F4ull, 0x06C45D188009454Full};
  for (int i = 0; i < 3; ++i) {
    const double u = kcore::splitmix64_unit(state);
    EXPECT_EQ(u, want[i]) << "step " << i;
    EXPECT_EQ(u, static_cast<double>(outputs[i] >> 11) * 0x1.0p-53);
  }
  EXPECT_EQ(state, 3 * 0x9E3779B97F4A7C15ull) << "three increments, wrapped";
  // The largest output maps below 1: a state whose next output is all ones
  // is hard to find, so check the conversion's bound directly.
  EXPECT_LT(static_cast<double>(~0ull >> 11) * 0x1.0p-53, 1.0);
  std::uint64_t s = 12345;
  for (int i = 0; i < 100000; ++i) {
    const double u = kcore::splitmix64_unit(s);
    ASSERT_TRUE(u >= 0.0 && u < 1.0) << u;
  }
}

}  // namespace
