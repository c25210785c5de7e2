// The libraries family's listings and the maker's library status over real
// HTTP on loopback, in a private KiCad home: KiCad's own libraries (the Debian
// ones) registered in the global tables, kicad-cli as the judge of each
// symbol library, and every refusal checked to leave the files alone.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path kStockSymbols = "/usr/share/kicad/symbols";
const fs::path kStockFootprints = "/usr/share/kicad/footprints";

// The suite's private profile: KiCad's settings under XDG_CONFIG_HOME, its
// documents under USERPROFILE/Documents/KiCad.
struct LibraryHome {
  static const fs::path& root() {
    static const fs::path dir = trelvo_test::make_temp_dir("lib-listing-home-");
    return dir;
  }
  static fs::path config_home() { return root() / "config"; }
  static fs::path profile() { return root() / "profile"; }
  static trelvo_test::ServerOptions options() {
    return trelvo_test::ServerOptions{}
        .with_env("XDG_CONFIG_HOME", config_home().string())
        .with_env("USERPROFILE", profile().string())
        .without_env("APPDATA");
  }
  static constexpr bool kWarmUp = true;
};

class LibraryVerbs : public trelvo_test::SharedServerTest<LibraryHome> {
 protected:
  static void SetUpTestSuite() {
    trelvo_test::SharedServerTest<LibraryHome>::SetUpTestSuite();
    const kcore::KicadDetection detection = kcore::cached_kicad_install();
    ASSERT_FALSE(detection.installs.empty()) << "no kicad-cli found: put /var/cache/kicad-trelvo/bin on PATH";
    trelvo_test::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", LibraryHome::config_home().string())
        .set("USERPROFILE", LibraryHome::profile().string())
        .unset("APPDATA");
    paths_ = new kcore::KicadPaths(kcore::kicad_path_context(detection.installs.front()));
  }
  static void TearDownTestSuite() {
    delete paths_;
    paths_ = nullptr;
    trelvo_test::SharedServerTest<LibraryHome>::TearDownTestSuite();
  }
  // Each test starts from a home with no KiCad settings or documents.
  void SetUp() override {
    ASSERT_NE(paths_, nullptr);
    ASSERT_TRUE(paths_->configDir && paths_->documentsDir);
    trelvo_test::remove_tree(LibraryHome::config_home());
    trelvo_test::remove_tree(LibraryHome::profile());
    fs::create_directories(*paths_->configDir);
    fs::create_directories(*paths_->documentsDir);
  }
  static fs::path config() { return *paths_->configDir; }
  static fs::path documents() { return *paths_->documentsDir; }
  static fs::path sym_table() { return config() / "sym-lib-table"; }
  static fs::path fp_table() { return config() / "fp-lib-table"; }

  static json call(const std::string& verb, const json& args = json::object()) {
    return command({{"command", verb}, {"args", args}});
  }
  static std::string row(const std::string& name, const std::string& uri) {
    return "  (lib (name \"" + name + "\")(type \"KiCad\")(uri \"" + uri + "\")(options \"\")(descr \"\"))\n";
  }
  static void write_table(const fs::path& table, const std::string& kind, const std::string& rows) {
    trelvo_test::write_file(table, "(" + kind + "\n  (version 7)\n" + rows + ")\n");
  }

  static inline kcore::KicadPaths* paths_ = nullptr;
};

// A symbol library of KiCad's own.
std::string stock_symbols(const std::string& name) { return (kStockSymbols / (name + ".kicad_sym")).string(); }

// One whole symbol, as KiCad writes it.
std::string plain_symbol(const std::string& name) {
  return "  (symbol \"" + name +
         "\" (in_bom yes) (on_board yes)\n"
         "    (property \"Reference\" \"U\" (at 0 0 0) (effects (font (size 1.27 1.27))))\n"
         "    (property \"Value\" \"" + name + "\" (at 0 2.54 0) (effects (font (size 1.27 1.27))))\n"
         "    (symbol \"" + name + "_1_1\" (rectangle (start -2.54 2.54) (end 2.54 -2.54)\n"
         "      (stroke (width 0.254) (type default)) (fill (type background))))\n"
         "  )\n";
}

void put_library_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  trelvo_test::write_file(path, text);
}

std::string library_of(const std::vector<std::string>& names, const std::string& extra = "") {
  std::string text = "(kicad_symbol_lib\n  (version 20231120)\n  (generator \"kicad_symbol_editor\")\n";
  for (const std::string& n : names) text += plain_symbol(n);
  return text + extra + ")\n";
}

TEST_F(LibraryVerbs, ListSymbolsSetsKicadsInventoryBesideOurs) {
  write_table(sym_table(), "sym_lib_table",
              row("Fiber_Optic", stock_symbols("Fiber_Optic")) + row("Nowhere", "${NO_SUCH_VARIABLE}/x.kicad_sym"));
  const std::string before = trelvo_test::read_file(sym_table());

  // A registered stock library: our names and KiCad's agree, so the default hint.
  const json fiber = call("kicad_list_symbols", {{"libraryName", "Fiber_Optic"}});
  ASSERT_EQ(fiber["success"], true) << fiber.dump();
  EXPECT_EQ(fiber["libraryPath"], stock_symbols("Fiber_Optic"));
  EXPECT_EQ(fiber["resolvedVia"], "sym-lib-table row 'Fiber_Optic' (" + stock_symbols("Fiber_Optic") + ")");
  EXPECT_EQ(fiber["symbolCount"], 2);
  EXPECT_EQ(fiber["kicadParser"]["ok"], true);
  EXPECT_EQ(fiber["kicadParser"]["symbols"], fiber["symbols"]);
  EXPECT_EQ(fiber["kicadParser"]["units"], 2);
  EXPECT_EQ(fiber["_hint"],
            "Use one of `symbols` as symbolName for kicad_show_library; the file name is often an MPN and not the "
            "symbol name (wiki #62).");
  EXPECT_FALSE(fiber.contains("_reportIssues"));

  // libraryPath wins over libraryName, which the reply still names.
  const json direct = call("kicad_list_symbols",
                           {{"libraryName", "Device"}, {"libraryPath", "  " + stock_symbols("Sensor_Voltage") + " "}});
  ASSERT_EQ(direct["success"], true) << direct.dump();
  EXPECT_EQ(direct["libraryName"], "Device");
  EXPECT_EQ(direct["resolvedVia"], "libraryPath argument");
  EXPECT_EQ(direct["symbolCount"], 1);

  struct Refusal {
    json args;
    std::string code;
    std::string error;
  };
  const Refusal refusals[] = {
      {{{"libraryName", "fiber_optic"}}, "library_not_registered", "No 'fiber_optic' row in sym-lib-table"},
      {{{"library", "Fiber_Optic:AFBR-1624Z"}}, "library_not_registered",
       "No 'Fiber_Optic:AFBR-1624Z' row in sym-lib-table"},
      {{{"libraryName", "Nowhere"}}, "library_file_missing", "Library file not found: None"},
      {{{"libraryPath", kStockSymbols.string()}}, "library_file_missing",
       "Library file not found: " + kStockSymbols.string()},
  };
  for (const Refusal& r : refusals) {
    const json reply = call("kicad_list_symbols", r.args);
    EXPECT_EQ(reply["success"], false) << r.args.dump();
    EXPECT_EQ(reply["errorCode"], r.code) << reply.dump();
    EXPECT_EQ(reply["error"], r.error) << reply.dump();
    EXPECT_TRUE(reply["_hint"].is_string()) << reply.dump();
    EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
  }
  EXPECT_EQ(trelvo_test::read_file(sym_table()), before);

  // 75 rows and an unknown nickname: the first 60 names only.
  std::string rows;
  for (int i = 0; i < 75; ++i) rows += row("L" + std::to_string(i), "/x/L" + std::to_string(i) + ".kicad_sym");
  write_table(sym_table(), "sym_lib_table", rows);
  const json many = call("kicad_list_symbols", {{"libraryName", "Device"}});
  EXPECT_EQ(many["errorCode"], "library_not_registered");
  ASSERT_EQ(many["registeredLibraries"].size(), 60u) << many.dump();
  EXPECT_EQ(many["registeredLibraries"][59], "L59");

  // A table that does not parse is named, and stays as it was.
  put_library_file(sym_table(), "(sym_lib_table (lib (name \"A\")(uri \"/a\")");
  const json broken = call("kicad_list_symbols", {{"libraryName", "A"}});
  EXPECT_EQ(broken["success"], false);
  EXPECT_EQ(broken["errorCode"], "lib_table_unreadable");
  EXPECT_EQ(broken["error"].get<std::string>().rfind("Could not read sym-lib-table: " + sym_table().string() +
                                                         ": Cannot parse lib table: unbalanced s-expression",
                                                     0),
            0u)
      << broken.dump();
  EXPECT_EQ(trelvo_test::read_file(sym_table()), "(sym_lib_table (lib (name \"A\")(uri \"/a\")");
}

TEST_F(LibraryVerbs, ListSymbolsSaysWhenKicadRefusesWhatOurReaderLists) {
  // A derived symbol whose parent is gone: our reader lists both names, KiCad
  // refuses the whole file.
  const fs::path orphan = documents() / "orphan.kicad_sym";
  put_library_file(orphan, library_of({"Base"}, "  (symbol \"Child\" (extends \"Gone\"))\n"));
  const json reply = call("kicad_list_symbols", {{"libraryPath", orphan.string()}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["symbols"], json::array({"Base", "Child"}));
  EXPECT_EQ(reply["kicadParser"]["available"], true);
  EXPECT_EQ(reply["kicadParser"]["ok"], false) << reply.dump();
  EXPECT_NE(reply["kicadParser"]["exitCode"], 0);
  const std::string hint = reply["_hint"];
  EXPECT_EQ(hint.rfind("KiCad REFUSES this library ('", 0), 0u) << hint;
  EXPECT_NE(hint.find("regardless of the 2 name(s) above. kicad_zelk_library_heal {\"mode\":\"prune\"}"),
            std::string::npos)
      << hint;

  // "zelk" in any letter case is the maker's library, made or not.
  for (const char* name : {"zelk", "ZELK"}) {
    const json zelk = call("kicad_list_symbols", {{"libraryName", name}});
    EXPECT_EQ(zelk["errorCode"], "library_file_missing") << zelk.dump();
    EXPECT_EQ(zelk["error"], "Library file not found: " + (documents() / "symbols" / "Zelk.kicad_sym").string());
    EXPECT_EQ(zelk["resolvedVia"], "sym-lib-table row 'Zelk' (the file KiCad reads)");
  }
  EXPECT_FALSE(fs::exists(sym_table()));
}

TEST_F(LibraryVerbs, ZelkStatusMakesAndRegistersTheLibraryOnceThenWritesNothing) {
  const json first = call("kicad_zelk_library_status");
  ASSERT_EQ(first["success"], true) << first.dump();
  EXPECT_EQ(first["created"], true);
  EXPECT_EQ(first["exists"], false);
  EXPECT_EQ(first["registered"], false);
  EXPECT_EQ(first["split"], false);
  const fs::path library = documents() / "symbols" / "Zelk.kicad_sym";
  EXPECT_EQ(first["registeredPath"], library.string());
  EXPECT_EQ(first["registeredSymbols"], 0);
  EXPECT_EQ(first["kicadParser"]["ok"], true) << first.dump();
  EXPECT_FALSE(first.contains("_hint")) << first.dump();

  const std::string table = trelvo_test::read_file(sym_table());
  EXPECT_NE(table.find("(lib (name \"Zelk\")(type \"KiCad\")(uri \"" + library.string() +
                       "\")(options \"\")(descr \"Zelk Bridge - custom symbols\"))"),
            std::string::npos)
      << table;
  const std::string text = trelvo_test::read_file(library);
  const std::string backup = trelvo_test::read_file(sym_table().string() + ".zelk-bak");
  const auto table_time = fs::last_write_time(sym_table());
  const auto library_time = fs::last_write_time(library);

  const json again = call("kicad_zelk_library_status");
  EXPECT_EQ(again["created"], false);
  EXPECT_EQ(again["exists"], true);
  EXPECT_EQ(again["registered"], true);
  EXPECT_EQ(trelvo_test::read_file(sym_table()), table);
  EXPECT_EQ(trelvo_test::read_file(library), text);
  EXPECT_EQ(fs::last_write_time(sym_table()), table_time);
  EXPECT_EQ(fs::last_write_time(library), library_time);
  EXPECT_EQ(trelvo_test::read_file(sym_table().string() + ".zelk-bak"), backup);

  // The library is what kicad_list_symbols reads for "Zelk".
  const json listed = call("kicad_list_symbols");
  ASSERT_EQ(listed["success"], true) << listed.dump();
  EXPECT_EQ(listed["libraryName"], "Zelk");
  EXPECT_EQ(listed["symbolCount"], 0);
}

TEST_F(LibraryVerbs, ZelkStatusReportsASplitAndKicadsRefusal) {
  // The table's row names a second file; the default file holds A, B and c,
  // the registered one a and C.
  const fs::path registered = documents() / "elsewhere" / "Zelk.kicad_sym";
  const fs::path fallback = documents() / "symbols" / "Zelk.kicad_sym";
  put_library_file(registered, library_of({"a", "C"}));
  put_library_file(fallback, library_of({"A", "B", "c"}));
  write_table(sym_table(), "sym_lib_table", row("Zelk", registered.string()));
  const std::string table = trelvo_test::read_file(sym_table());

  const json split = call("kicad_zelk_library_status");
  ASSERT_EQ(split["success"], true) << split.dump();
  EXPECT_EQ(split["created"], false);
  EXPECT_EQ(split["registered"], true);
  EXPECT_EQ(split["split"], true);
  EXPECT_EQ(split["registeredPath"], registered.string());
  EXPECT_EQ(split["bridgeDefaultPath"], fallback.string());
  EXPECT_EQ(split["registeredSymbols"], 2);
  EXPECT_EQ(split["bridgeDefaultSymbols"], 3);
  EXPECT_EQ(split["orphanMissingFromRegistered"], 1);
  EXPECT_EQ(split["orphanMissingSample"], json::array({"B"}));
  EXPECT_EQ(split["orphanedLibrary"], fallback.string());
  EXPECT_EQ(split["kicadParser"]["ok"], true) << split.dump();
  EXPECT_EQ(split["_hint"].get<std::string>().rfind("SPLIT: the registered Zelk library", 0), 0u) << split.dump();
  EXPECT_EQ(trelvo_test::read_file(sym_table()), table);

  // KiCad refusing the registered file outranks the split.
  put_library_file(registered, library_of({"a"}, "  (symbol \"D\" (extends \"Gone\"))\n"));
  const json refused = call("kicad_zelk_library_status");
  EXPECT_EQ(refused["split"], true);
  EXPECT_EQ(refused["kicadParser"]["ok"], false) << refused.dump();
  const std::string hint = refused["_hint"];
  EXPECT_EQ(hint.rfind("KICAD REFUSES THIS LIBRARY: kicad-cli says '", 0), 0u) << hint;
  EXPECT_NE(hint.find("(registeredSymbols=2)"), std::string::npos) << hint;

  // A folder where the registered file should be: an error inside the
  // reply, and nothing written.
  fs::remove(registered);
  fs::create_directories(registered);
  const json folder = call("kicad_zelk_library_status");
  EXPECT_EQ(folder["success"], true) << folder.dump();
  EXPECT_TRUE(folder["error"].is_string()) << folder.dump();
  EXPECT_EQ(folder["created"], false);
  EXPECT_TRUE(fs::is_directory(registered));
  EXPECT_EQ(trelvo_test::read_file(sym_table()), table);
}

TEST_F(LibraryVerbs, ListFootprintsTakesTheTableAndUnregisteredFoldersByFileStem) {
  write_table(fp_table(), "fp_lib_table",
              row("Crystal", (kStockFootprints / "Crystal.pretty").string()) +
                  row("Mine", (documents() / "footprints" / "Mine.pretty").string()));
  // Mine is registered and in the user folder: listed once, from the table.
  // Loose is in the user folder only; its file stem is not the name inside.
  put_library_file(documents() / "footprints" / "Mine.pretty" / "M1.kicad_mod", "(footprint \"M1\")\n");
  put_library_file(documents() / "footprints" / "Loose.pretty" / "stem_name.kicad_mod",
                          "(footprint \"Declared_Inside\")\n");
  put_library_file(documents() / "footprints" / "Loose.pretty" / "notes.txt", "x\n");

  const json all = call("kicad_list_footprints");
  ASSERT_EQ(all["success"], true) << all.dump();
  EXPECT_EQ(all["libraryCount"], 3);
  const json& libs = all["libraries"];
  EXPECT_EQ(libs["Loose"]["footprints"], json::array({"stem_name"}));
  EXPECT_EQ(libs["Loose"]["path"], (documents() / "footprints" / "Loose.pretty").string());
  EXPECT_EQ(libs["Mine"]["count"], 1);
  const std::size_t crystals = libs["Crystal"]["count"];
  EXPECT_GT(crystals, 10u);
  EXPECT_EQ(all["footprintCount"], crystals + 2);

  // One library by nickname, letter case ignored; none is still a success.
  const json one = call("kicad_list_footprints", {{"libraryName", " loose "}});
  EXPECT_EQ(one["libraryCount"], 1) << one.dump();
  EXPECT_TRUE(one["libraries"].contains("Loose"));
  const json none = call("kicad_list_footprints", {{"library", "Nope"}});
  EXPECT_EQ(none["success"], true);
  EXPECT_EQ(none["libraryCount"], 0);
  EXPECT_EQ(none["footprintCount"], 0);
  EXPECT_EQ(none["libraries"], json::object());
  EXPECT_EQ(none["_hint"].get<std::string>().rfind("No library named 'Nope' in this KiCad's fp-lib-table", 0), 0u);
}

// No KiCad at all: the listing of symbols says so, the status still answers,
// and the footprint listing has no user folder to read.
TEST(LibraryVerbsWithoutKicad, AnswerInTheirOwnShape) {
  const trelvo_test::TempDir empty("lib-listing-no-kicad-");
  trelvo_test::ServerProcess server(trelvo_test::ServerOptions{}
                                        .with_env("PATH", empty.path.string())
                                        .with_env("ProgramFiles", empty.path.string())
                                        .without_env("ProgramFiles(x86)"));
  auto call = [&](const std::string& verb) {
    const trelvo_test::HttpResult r = trelvo_test::post_command(server.port(), {{"command", verb}, {"args", json::object()}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  };
  (void)call("describe");  // the first command's reply carries extra advice

  const json symbols = call("kicad_list_symbols");
  EXPECT_EQ(symbols["success"], false);
  EXPECT_EQ(symbols["errorCode"], "not_installed");
  EXPECT_EQ(symbols["error"], "KiCad not installed");
  EXPECT_EQ(symbols["_hint"].get<std::string>().rfind("Report to the user and ask them to install KiCad from ", 0), 0u);
  EXPECT_TRUE(symbols["alternatives"].is_array());
  EXPECT_EQ(symbols.contains("_reportIssues"), !trelvo::is_user_failure(symbols)) << symbols.dump();

  const json status = call("kicad_zelk_library_status");
  EXPECT_EQ(status["success"], true) << status.dump();
  EXPECT_EQ(status["error"], "KiCad not installed");
  EXPECT_EQ(status["created"], false);
  EXPECT_EQ(status["split"], false);
  EXPECT_FALSE(status.contains("kicadParser"));

  const json footprints = call("kicad_list_footprints");
  EXPECT_EQ(footprints["success"], false);
  EXPECT_EQ(footprints["error"], "KiCad user directory not found");
  EXPECT_EQ(footprints["_hint"], "Launch KiCad once so it creates Documents/KiCad/<ver>/.");
  EXPECT_FALSE(footprints.contains("_reportIssues")) << footprints.dump();
}

}  // namespace
