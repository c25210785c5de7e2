// What every library install shares: the name rule, the two facts read out
// of footprint text, the rewrites of model references, the .kicad_mod
// listing, the source/target guard and the staged folder swap.
#include "kicad-core/kicad_env/library_install.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;

namespace {

TEST(LibraryInstallNames, TheSharedRuleRefusesNamesThatLeaveTheirFolder) {
  struct Case {
    std::string name;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"R_0603_1608Metric", true}, {"My Parts", true}, {"LED+5mm,x", true}, {"a.b.c", true},
      {"", false},                 {"../../x", false}, {"..", false},       {"a..b", false},
      {"dir/name", false},         {"dir\\name", false}, {"C:name", false}, {"tab\there", false},
      {std::string("nul\0x", 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!kcore::install_name_problem(c.name).has_value(), c.usable);
  }
}

TEST(LibraryInstallText, FirstFootprintNameSkipsListsWithoutAUsableName) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"(footprint \"R_0603\" (layer \"F.Cu\"))", "R_0603"},
      {"(footprint\n\t\"BMI423\"\n)", "BMI423"},
      {"(footprint \"\" (x)) (footprint \"Second\")", "Second"},
      {"(footprint R_0603 (x)) (footprint \"Quoted\")", "Quoted"},
      {"(footprint\"NoBlank\") (footprint \"Later\")", "Later"},
      {"(footprint \"../../x\")", "../../x"},  // found as written: the name rule judges it
      {"(module \"Old\")", std::nullopt},
      {"", std::nullopt},
      {"(footprint \"unterminated", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(kcore::first_footprint_name(text), expected);
  }
}

TEST(LibraryInstallText, ModelReferencesAreQuotedPathsWithTheirOffsets) {
  const std::string text =
      "(footprint \"X\"\n  (model \"${KICAD9_3DMODEL_DIR}/R.3dshapes/R_0603.step\"\n    (offset (xyz 0 0 0)))\n"
      "  (models \"not/one.step\")\n  (model\"glued.step\")\n  (model unquoted.step)\n  (model\n\t\"C:\\\\m\\\\X.step\")\n)";
  const std::vector<kcore::ModelReference> refs = kcore::model_references(text);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].path, "${KICAD9_3DMODEL_DIR}/R.3dshapes/R_0603.step");
  EXPECT_EQ(text[refs[0].quote], '"');
  EXPECT_EQ(text.substr(refs[0].quote + 1, refs[0].path.size()), refs[0].path);
  EXPECT_EQ(refs[1].path, "C:\\\\m\\\\X.step");
}

const std::string kTwoModels =
    "(footprint \"R\"\n  (layer \"F.Cu\")\n  (model \"a/old.step\"\n    (offset (xyz 1 2 3))\n    (scale (xyz 1 1 1))\n"
    "    (rotate (xyz 0 0 90))\n  )\n  (model \"${KICAD9_3DMODEL_DIR}/keep.wrl\")\n)\n";

TEST(LibraryInstallText, ModelRewritesKeepEverythingTheyDoNotReplace) {
  // The first reference alone is pointed at the new model; its lists stay.
  const std::string pointed = kcore::point_first_model_at(kTwoModels, "/m/new.step");
  EXPECT_NE(pointed.find("(model \"/m/new.step\"\n    (offset (xyz 1 2 3))"), std::string::npos) << pointed;
  EXPECT_NE(pointed.find("(rotate (xyz 0 0 90))"), std::string::npos);
  EXPECT_NE(pointed.find("${KICAD9_3DMODEL_DIR}/keep.wrl"), std::string::npos);
  EXPECT_EQ(pointed.find("a/old.step"), std::string::npos);

  // Without a reference a model list is added inside the footprint.
  const std::string added = kcore::point_first_model_at("(footprint \"R\"\n  (layer \"F.Cu\")\n)\n", "/m/new.step");
  EXPECT_EQ(added,
            "(footprint \"R\"\n  (layer \"F.Cu\")\n  (model \"/m/new.step\"\n    (offset (xyz 0 0 0))\n"
            "    (scale (xyz 1 1 1))\n    (rotate (xyz 0 0 0))\n  )\n)\n");

  // Replacing every model leaves exactly one, as the last child.
  const std::string replaced = kcore::replace_models_with(kTwoModels, "/m/only.step");
  EXPECT_EQ(kcore::model_references(replaced).size(), 1u);
  EXPECT_EQ(kcore::model_references(replaced)[0].path, "/m/only.step");
  EXPECT_NE(replaced.find("(layer \"F.Cu\")\n  (model \"/m/only.step\""), std::string::npos) << replaced;
  EXPECT_EQ(replaced.substr(replaced.size() - 7), "\n  )\n)\n");

  // References are matched by file name, whatever their folder or slashes.
  std::size_t count = 0;
  const std::string repointed = kcore::repoint_model_references(
      "(footprint \"R\" (model \"C:\\models\\old.step\") (model \"${KICAD9_3DMODEL_DIR}/keep.wrl\") (model \"x/old.step\"))",
      {{"old.step", "/u/3dmodels/L.3dshapes/old.step"}}, count);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(repointed,
            "(footprint \"R\" (model \"/u/3dmodels/L.3dshapes/old.step\") (model \"${KICAD9_3DMODEL_DIR}/keep.wrl\") "
            "(model \"/u/3dmodels/L.3dshapes/old.step\"))");
}

TEST(LibraryInstallFolders, ListingGuardAndStagedSwap) {
  trelvo_test::TempDir tmp("zelk-install-folders-");
  const fs::path lib = tmp.path / "L.pretty";
  fs::create_directories(lib / "sub.kicad_mod");
  for (const char* name : {"b.kicad_mod", "A.KICAD_MOD", "c.kicad_mod.bak"}) trelvo_test::write_file(lib / name, "(footprint \"x\")");
  trelvo_test::write_file(lib / "sub.kicad_mod" / "deep.kicad_mod", "x");
  const std::vector<fs::path> mods = kcore::list_kicad_mod_files(lib);
  ASSERT_EQ(mods.size(), 2u);
  EXPECT_EQ(mods[0].filename(), "A.KICAD_MOD");
  EXPECT_EQ(mods[1].filename(), "b.kicad_mod");
  EXPECT_TRUE(kcore::list_kicad_mod_files(tmp.path / "missing").empty());

  // The guard: the same folder, one inside the other (also through "..").
  EXPECT_EQ(kcore::check_source_is_not_target(lib, lib).error().code, "source_is_target");
  EXPECT_FALSE(kcore::check_source_is_not_target(lib, tmp.path / "x" / ".." / "L.pretty"));
  EXPECT_FALSE(kcore::check_source_is_not_target(lib / "b.kicad_mod", lib));
  EXPECT_FALSE(kcore::check_source_is_not_target(tmp.path, lib));
  EXPECT_TRUE(kcore::check_source_is_not_target(lib, tmp.path / "L2.pretty"));

  // A staged copy replaces the folder in one step and keeps the old one.
  const fs::path target = tmp.path / "installed" / "L.pretty";
  fs::create_directories(target);
  trelvo_test::write_file(target / "old.kicad_mod", "old");
  {
    kcore::Result<kcore::StagedFolder> staged = kcore::StagedFolder::open(target);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(kcore::copy_dir_recursive(lib, staged->dir()));
    ASSERT_TRUE(staged->commit());
  }
  EXPECT_TRUE(fs::exists(target / "b.kicad_mod"));
  EXPECT_TRUE(fs::exists(target / "sub.kicad_mod" / "deep.kicad_mod"));
  EXPECT_FALSE(fs::exists(target / "old.kicad_mod"));
  EXPECT_EQ(trelvo_test::read_file(tmp.path / "installed" / "L.pretty.zelk-bak" / "old.kicad_mod"), "old");

  // A copy that fails leaves the installed folder whole and no staging behind.
  {
    kcore::Result<kcore::StagedFolder> staged = kcore::StagedFolder::open(target);
    ASSERT_TRUE(staged);
    EXPECT_EQ(kcore::copy_dir_recursive(tmp.path / "missing", staged->dir()).error().code, "copy_failed");
  }
  EXPECT_TRUE(fs::exists(target / "b.kicad_mod"));
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(tmp.path / "installed")) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // the library and its backup
}

}  // namespace
