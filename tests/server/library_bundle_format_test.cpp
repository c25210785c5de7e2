// A library bundle in KiCad 10's format (kicad-cli 10's own `sym upgrade` and
// `fp upgrade` of KiCad 9's resistor) installed with KiCad 9 as the server's
// only KiCad: the plan and the install agree, kicad-cli 9 plots the installed
// symbol and footprint by nickname, and a bundle holding what KiCad 9 cannot
// hold is refused by both with nothing written.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/lib_tables.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/kicad10_parts.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/run_argv.h"
#include "tests/support/server_process.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const char* const kBundleFmtFootprint = trelvo_test::kKicad10PartsFootprint;

// Python's zipfile: each member "name=source file".
const char* const kBundleFmtZip =
    "import sys, zipfile\n"
    "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
    "    for m in sys.argv[2:]:\n"
    "        name, src = m.split('=', 1)\n"
    "        z.write(src, name)\n";

std::vector<std::string> bundle_fmt_step_ids(const json& steps) {
  std::vector<std::string> out;
  for (const json& s : steps) out.push_back(s.value("id", ""));
  return out;
}

class LibraryBundleFormat : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = trelvo_test::make_temp_dir("zelk-bundle-format-");
    fs::create_directories(root_ / "tmp");
    upgraded_ = trelvo_test::make_kicad10_resistor(src(), root_, "Vendor:R_0603_1608Metric");
    server_ = new trelvo_test::ServerProcess(trelvo_test::ServerOptions{}
                                                 .with_env("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
                                                 .with_env("XDG_CONFIG_HOME", (root_ / "home" / ".config").string())
                                                 .with_env("XDG_DATA_HOME", (root_ / "home" / ".local/share").string())
                                                 .with_env("TMPDIR", (root_ / "tmp").string())
                                                 .without_env("APPDATA"));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    fs::remove_all(root_);
  }
  void SetUp() override {
    ASSERT_TRUE(fs::exists(trelvo_test::kCli9)) << "KiCad 9's kicad-cli is needed: run scripts/install-deps.sh";
    ASSERT_TRUE(upgraded_) << "kicad-cli 10 (the shim) could not write the KiCad 10 parts";
  }
  static fs::path src() { return root_ / "src"; }
  static json call(const json& args) {
    return trelvo_test::post_command(server_->port(), {{"command", "kicad_install_library_bundle"}, {"args", args}})
        .json();
  }
  // A vendor's bundle of `symbols` and the one footprint file `footprint`.
  static fs::path zip(const std::string& name, const fs::path& symbols, const fs::path& footprint) {
    const fs::path out = root_ / "zips" / (name + ".zip");
    fs::create_directories(out.parent_path());
    const trelvo_test::ArgvResult made = trelvo_test::run_argv(
        {"python3", "-c", kBundleFmtZip, out.string(), "Vendor.kicad_sym=" + symbols.string(),
         "Vendor.pretty/" + std::string(kBundleFmtFootprint) + ".kicad_mod=" + footprint.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return out;
  }
  static fs::path by_nickname(const char* table, const std::string& nickname) {
    const kcore::Result<kcore::LibTable> parsed =
        kcore::parse_lib_table(root_ / "home" / ".config" / "kicad" / "9.0" / table);
    if (!parsed) return {};
    const kcore::LibTableRow* row = kcore::lib_table_find(parsed->rows, nickname);
    return row ? fs::path(row->uri) : fs::path();
  }
  // The library tables, the installed libraries and the staging folders
  // (kicad-cli's own settings files are left out).
  static std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> files;
    for (const char* table : {"sym-lib-table", "fp-lib-table"}) {
      const fs::path path = root_ / "home" / ".config" / "kicad" / "9.0" / table;
      files[table] = fs::exists(path) ? trelvo_test::read_file(path) : "<none>";
    }
    const fs::path data = root_ / "home" / ".local" / "share" / "kicad" / "9.0";
    for (const fs::path& folder : {data / "symbols", data / "footprints", data / "3dmodels", root_ / "tmp"})
      if (fs::exists(folder))
        for (const auto& entry : fs::recursive_directory_iterator(folder))
          if (entry.path().string().find("org.kicad") == std::string::npos) files[entry.path().string()] = "<here>";
    return files;
  }
  static bool plots9(const std::vector<std::string>& what, const fs::path& library, std::string* log) {
    static int n = 0;
    const fs::path out = root_ / ("plot" + std::to_string(++n));
    const trelvo_test::ArgvResult run = trelvo_test::plot_with_kicad9(what, library, out, root_);
    *log = run.out + run.err;
    std::size_t svgs = 0;
    for (const auto& entry : fs::directory_iterator(out)) svgs += entry.path().extension() == ".svg";
    return run.exit_code == 0 && svgs > 0;
  }
  static inline fs::path root_;
  static inline bool upgraded_ = false;
  static inline trelvo_test::ServerProcess* server_ = nullptr;
};

TEST_F(LibraryBundleFormat, KicadNineInstallsAKicadTenBundleAndRefusesWhatItCannotHold) {
  const fs::path sym10 = src() / "R10.kicad_sym";
  const fs::path fp10 = src() / "R10.pretty" / (std::string(kBundleFmtFootprint) + ".kicad_mod");
  ASSERT_NE(trelvo_test::read_file(sym10).find("(in_pos_files yes)"), std::string::npos) << "not KiCad 10's format";
  std::string pins = trelvo_test::read_file(sym10);
  const std::string pins_no = "(duplicate_pin_numbers_are_jumpers no)";
  ASSERT_NE(pins.find(pins_no), std::string::npos);
  pins.replace(pins.find(pins_no), pins_no.size(), "(duplicate_pin_numbers_are_jumpers yes)");
  trelvo_test::write_file(src() / "Jumpers.kicad_sym", pins);
  std::string pads = trelvo_test::read_file(fp10);
  const std::size_t pad_at = pads.find("(duplicate_pad_numbers_are_jumpers no)");
  ASSERT_NE(pad_at, std::string::npos);
  pads.insert(pad_at, "(jumper_pad_groups (\"1\" \"2\"))\n\t");
  trelvo_test::write_file(src() / "Jumpers.kicad_mod", pads);

  // Refused by the plan and by the install alike, at the step that holds it, with nothing written.
  struct Refused {
    const char* name;
    fs::path symbols, footprint;
    const char* step;
  };
  const Refused refused[] = {{"PinJumpers", src() / "Jumpers.kicad_sym", fp10, "symbols"},
                             {"PadJumpers", sym10, src() / "Jumpers.kicad_mod", "footprints"}};
  const auto before = snapshot();
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    const fs::path z = zip(c.name, c.symbols, c.footprint);
    for (const bool plan : {true, false}) {
      SCOPED_TRACE(plan ? "planOnly" : "install");
      json args = {{"zipPath", z.string()}};
      if (plan) args["planOnly"] = true;
      const json reply = call(args);
      EXPECT_EQ(reply.value("errorCode", ""), "kicad9_cannot_express") << reply.dump();
      EXPECT_EQ(reply.value("step", ""), c.step) << reply.dump();
      EXPECT_FALSE(reply.value("_hint", "").empty());
      if (!plan) {
        EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
      }
      const json detail = reply.value("detail", json::object());
      EXPECT_NE(detail.value("constructs", json()).dump().find("jumper"), std::string::npos) << reply.dump();
      EXPECT_EQ(detail.value("_hint", ""),
                "Remove those items in KiCad 10's editor (or set them to KiCad 9's behaviour) and install again, or "
                "make KiCad 10 the primary KiCad.");
    }
  }
  EXPECT_EQ(snapshot(), before);

  // The KiCad 10 bundle: the plan names the steps the install then does.
  const fs::path z = zip("Ten", sym10, fp10);
  const json plan = call({{"zipPath", z.string()}, {"planOnly", true}});
  ASSERT_TRUE(plan.value("success", false)) << plan.dump();
  EXPECT_EQ(plan["plan"]["expectedEvidence"],
            (json{{{"part", "R"}, {"footprint", "Vendor:R_0603_1608Metric"}, {"slots", {"symbol", "footprint"}}}}));
  EXPECT_EQ(snapshot(), before);
  const json done = call({{"zipPath", z.string()}});
  ASSERT_TRUE(done.value("success", false)) << done.dump();
  EXPECT_EQ(done["kicadParser"]["ok"], true) << done.dump();
  EXPECT_EQ(bundle_fmt_step_ids(done["data"]["steps"]), bundle_fmt_step_ids(plan["plan"]["steps"]));
  EXPECT_EQ(done["data"].value("symbols", 0), 1);
  EXPECT_EQ(done["data"].value("footprints", 0), 1);

  // kicad-cli 9 plots both from the libraries the tables name.
  const fs::path sym_file = by_nickname("sym-lib-table", "Ten");
  const fs::path pretty = by_nickname("fp-lib-table", "Ten");
  ASSERT_FALSE(sym_file.empty());
  ASSERT_FALSE(pretty.empty());
  EXPECT_EQ(trelvo_test::read_file(sym_file).find("(in_pos_files"), std::string::npos);
  std::string log;
  EXPECT_TRUE(plots9({"sym", "export", "svg", "--symbol", "R"}, sym_file, &log)) << log;
  EXPECT_TRUE(plots9({"fp", "export", "svg", "--footprint", kBundleFmtFootprint}, pretty, &log)) << log;
}

}  // namespace
