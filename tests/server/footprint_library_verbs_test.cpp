// Footprint library files edited over real HTTP on loopback: created,
// edited in place, described, copied, renamed, removed, plated and given a
// body. KiCad judges every result: kicad-cli 10 plots the written files,
// KiCad 9's pcbnew reads them back, and the stock libraries are the inputs.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/pcbnew_python.h"
#include "tests/support/run_argv.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace fp_library_verbs_test {

const fs::path kStockFp = "/usr/share/kicad/footprints";
const std::string kCli10 = "/var/cache/kicad-trelvo/bin/kicad-cli";
const std::string kCli9 = "/usr/bin/kicad-cli";

// A private KiCad home: its global fp-lib-table names one stock library.
struct FpLibHome {
  static const fs::path& root() {
    static const fs::path dir = trelvo_test::make_temp_dir("fp-lib-home-");
    return dir;
  }
  static trelvo_test::ServerOptions options() {
    const fs::path config = root() / "config" / "kicad";
    for (const char* version : {"9.0", "10.0"}) {
      fs::create_directories(config / version);
      trelvo_test::write_file(config / version / "fp-lib-table",
                              "(fp_lib_table\n  (version 7)\n  (lib (name \"Package_SO\")(type \"KiCad\")(uri \"" +
                                  (kStockFp / "Package_SO.pretty").string() + "\")(options \"\")(descr \"\"))\n)\n");
    }
    return trelvo_test::ServerOptions{}
        .with_env("XDG_CONFIG_HOME", (root() / "config").string())
        .with_env("USERPROFILE", (root() / "profile").string())
        .without_env("APPDATA");
  }
  static constexpr bool kWarmUp = true;
};

class FootprintLibraryVerbs : public trelvo_test::SharedServerTest<FpLibHome> {
 protected:
  static json call(const std::string& verb, const json& args) { return command({{"command", verb}, {"args", args}}); }
  // Arguments as raw JSON text: numbers such as 1e999 that a json value cannot carry.
  static json call_text(const std::string& verb, const std::string& args) {
    const trelvo_test::HttpResult r =
        trelvo_test::post_command_text(port(), R"({"command":")" + verb + R"(","args":)" + args + "}");
    return json::parse(r.body, nullptr, false);
  }
};

// kicad-cli plots the footprint: KiCad itself loaded the file.
void expect_plots(const std::string& cli, const fs::path& library, const std::string& name) {
  trelvo_test::TempDir out("fp-plot-");
  const trelvo_test::ArgvResult r =
      trelvo_test::run_argv({cli, "fp", "export", "svg", "--fp", name, "-o", out.path.string(), library.string()});
  EXPECT_EQ(r.exit_code, 0) << cli << " on " << library << "/" << name << ": " << r.out << r.err;
  EXPECT_TRUE(fs::exists(out.path / (name + ".svg"))) << cli << " wrote no plot of " << name << ": " << r.out << r.err;
}

// KiCad 9's pcbnew on a set of "FOLDER::NAME" or whole "FOLDER" arguments.
json pcbnew_read(const std::vector<std::string>& targets, trelvo_test::KicadPeer peer = trelvo_test::KicadPeer::Kicad9) {
  const fs::path script = trelvo_test::source_dir() / "tests/support/footprints_pcbnew.py";
  const trelvo_test::ArgvResult r = trelvo_test::run_pcbnew_script(peer, script, targets);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.exit_code == 0 ? json::parse(r.out) : json::object();
}

// The text of the (pad "N" …) item, from "(pad" to its closing parenthesis.
std::string pad_item(const std::string& text, const std::string& number) {
  const std::size_t at = text.find("(pad \"" + number + "\"");
  return at == std::string::npos ? "" : trelvo_test::list_text_at(text, at);
}

std::string without(std::string text, const std::string& piece) {
  if (piece.empty()) return text;
  const std::size_t at = text.find(piece);
  if (at != std::string::npos) text.erase(at, piece.size());
  return text;
}

fs::path copy_stock(const fs::path& scratch, const std::string& library, const std::string& name, const std::string& into) {
  const fs::path folder = scratch / (into + ".pretty");
  fs::create_directories(folder);
  fs::copy_file(kStockFp / (library + ".pretty") / (name + ".kicad_mod"), folder / (name + ".kicad_mod"),
                fs::copy_options::overwrite_existing);
  return folder / (name + ".kicad_mod");
}

const json kSot23Pads = json::parse(R"([
  {"number":"1","size":[0.9,0.8],"at":[-1.1,-0.95]},
  {"number":"2","size":[0.9,0.8],"at":[-1.1,0.95]},
  {"number":"3","size":[0.9,0.8],"at":[1.1,0]}])");

TEST_F(FootprintLibraryVerbs, CreateWritesTheWorkedBoxesAndKicadPlotsAndReadsThem) {
  trelvo_test::TempDir scratch("fp-create-");
  const fs::path lib = scratch.path / "Mine.pretty";
  const json args = {{"libraryPath", lib.string()}, {"name", "SOT-23_Mine"}, {"pads", kSot23Pads},
                     {"bodySize", {1.3, 2.9}}};
  json dry = args;
  dry["dryRun"] = true;
  const json planned = call("kicad_fp_create", dry);
  ASSERT_EQ(planned["success"], true) << planned.dump();
  EXPECT_FALSE(fs::exists(lib)) << "a dry run creates nothing";
  EXPECT_EQ(planned["summary"]["courtyard"], json::parse(R"({"min":[-2.31,-1.73],"max":[1.93,1.73]})"));
  EXPECT_EQ(planned["summary"]["attr"], "smd");
  const std::string text = planned["text"];
  for (const char* piece : {"(fp_rect\n\t\t(start -1.81 -1.61)\n\t\t(end 1.81 1.61)\n\t\t(stroke\n\t\t\t(width 0.12)",
                            "(fp_circle\n\t\t(center -2.11 -0.95)\n\t\t(end -2.01 -0.95)",
                            "(fp_rect\n\t\t(start -0.65 -1.45)\n\t\t(end 0.65 1.45)\n\t\t(stroke\n\t\t\t(width 0.1)",
                            "(fp_rect\n\t\t(start -2.31 -1.73)\n\t\t(end 1.93 1.73)\n\t\t(stroke\n\t\t\t(width 0.05)",
                            "(property \"Reference\" \"REF**\"\n\t\t(at 0 -2.53 0)", "(property \"Value\" \"SOT-23_Mine\"\n\t\t(at 0 2.53 0)",
                            "(attr smd)", "(version 20260206)"})
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
  EXPECT_TRUE(text.starts_with("(footprint \"SOT-23_Mine\"\n\t(version")) << text.substr(0, 60);
  EXPECT_TRUE(text.ends_with("\n)\n"));

  const json written = call("kicad_fp_create", args);
  ASSERT_EQ(written["success"], true) << written.dump();
  EXPECT_EQ(written["summary"]["courtyard"], planned["summary"]["courtyard"]) << "the dry run's summary is the real one";
  EXPECT_EQ(written["summary"]["pads"], planned["summary"]["pads"]);
  EXPECT_EQ(written["backup"], nullptr);
  expect_plots(kCli10, lib, "SOT-23_Mine");

  // A through-hole part on the back, with a model: KiCad 10 plots it too.
  const json tht = call("kicad_fp_create", {{"libraryPath", lib.string()}, {"name", "TH2"}, {"side", "back"},
                                            {"pads", {{{"number", 1}, {"type", "thru_hole"}, {"shape", "rect"}, {"size", 1.7}, {"drill", 1.0}, {"at", {0, 0}}},
                                                      {{"number", 2}, {"type", "thru_hole"}, {"size", 1.7}, {"drill", {0.8, 1.2}}, {"at", {2.54, 0}}}}},
                                            {"model", {{"path", "${KICAD9_3DMODEL_DIR}/x.step"}, {"offset", {{"x", 1}}}}}});
  ASSERT_EQ(tht["success"], true) << tht.dump();
  EXPECT_EQ(tht["summary"]["attr"], "through_hole");
  expect_plots(kCli10, lib, "TH2");

  // Replacing needs overwrite and keeps the old file as the backup.
  const std::string before = trelvo_test::read_file(lib / "SOT-23_Mine.kicad_mod");
  EXPECT_EQ(call("kicad_fp_create", args)["errorCode"], "footprint_exists");
  json again = args;
  again["overwrite"] = true;
  const json replaced = call("kicad_fp_create", again);
  ASSERT_EQ(replaced["success"], true) << replaced.dump();
  EXPECT_EQ(trelvo_test::read_file(lib / "SOT-23_Mine.kicad_mod.zelk-bak"), before);
}

TEST_F(FootprintLibraryVerbs, BadInputIsRefusedAndLeavesFileAndBackupAlone) {
  trelvo_test::TempDir scratch("fp-refuse-");
  const fs::path lib = scratch.path / "Mine.pretty";
  fs::create_directories(lib);
  fs::copy_file(kStockFp / "Package_SO.pretty/SOIC-8_3.9x4.9mm_P1.27mm.kicad_mod", lib / "SOIC.kicad_mod");
  trelvo_test::write_file(lib / "SOIC.kicad_mod.zelk-bak", "older backup");
  trelvo_test::write_file(scratch.path / "x.kicad_mod", "outside");
  trelvo_test::write_file(scratch.path / "Flat.pretty", "a file, not a folder");
  const std::string original = trelvo_test::read_file(lib / "SOIC.kicad_mod");
  struct Case {
    std::string verb;
    json args;
    std::string code;
  };
  const std::string l = lib.string();
  const std::vector<Case> cases = {
      {"kicad_fp_create", {{"libraryPath", l}, {"name", "../x"}, {"pads", kSot23Pads}, {"overwrite", true}}, "bad_arg"},
      {"kicad_fp_create", {{"libraryPath", l}, {"name", "a/b"}, {"pads", kSot23Pads}}, "bad_arg"},
      {"kicad_fp_create", {{"libraryPath", l}, {"name", "C:x"}, {"pads", kSot23Pads}}, "bad_arg"},
      {"kicad_fp_create", {{"libraryPath", (scratch.path / "Flat.pretty").string()}, {"name", "N"}, {"pads", kSot23Pads}}, "write_failed"},
      {"kicad_fp_edit", {{"libraryPath", l}, {"name", "../x"}, {"metadata", {{"description", "d"}}}}, "bad_arg"},
      {"kicad_fp_edit", {{"libId", "NoSuchLib:SOIC"}, {"metadata", {{"description", "d"}}}}, "library_not_registered"},
      {"kicad_fp_edit", {{"libId", "NoColon"}}, "bad_arg"},
      {"kicad_fp_edit", {{"libraryPath", (scratch.path / "Flat.pretty").string()}, {"name", "N"}, {"metadata", {{"tags", "t"}}}}, "file_not_found"},
      {"kicad_copy_footprint", {{"libraryPath", l}, {"from", "SOIC"}, {"to", "../x"}, {"overwrite", true}}, "bad_arg"},
      {"kicad_xcopy_footprint", {{"fromLib", l}, {"toLib", l}, {"from", "SOIC"}, {"to", "C:x"}}, "bad_arg"},
      {"kicad_rename_footprint", {{"libraryPath", l}, {"from", "SOIC"}, {"to", "a/b"}}, "bad_arg"},
      {"kicad_remove_footprint", {{"libraryPath", l}, {"footprintName", "../x"}}, "bad_arg"},
      {"kicad_add_body", {{"libraryPath", l}, {"footprintName", "../x"}, {"step", "a.step"}}, "bad_arg"},
      {"kicad_rename_footprint", {{"libraryPath", l}, {"from", "SOIC"}, {"to", "SOIC"}}, "footprint_exists"},
      {"kicad_copy_footprint", {{"libraryPath", l}, {"from", "SOIC"}}, "bad_arg"},
      {"kicad_fp_create", {{"libraryPath", l + "/"}, {"name", "N"}, {"pads", kSot23Pads}}, "bad_arg"},
  };
  // NaN cannot be written in JSON and a number too large for a double is
  // refused at the door; the pad reader's own refusal is shown in the core tests.
  const std::string lq = json(l).dump();
  json nan_create = call_text("kicad_fp_create", R"({"libraryPath":)" + lq +
                                                           R"(,"name":"N","pads":[{"number":1,"size":[1e999,1]}]})");
  EXPECT_EQ(nan_create["success"], false) << nan_create.dump();
  json nan_edit = call_text("kicad_fp_edit", R"({"libraryPath":)" + lq +
                                                       R"(,"name":"SOIC","pads":[{"number":"1","at":[-1e999,0]}]})");
  EXPECT_EQ(nan_edit["success"], false) << nan_edit.dump();
  for (const Case& c : cases) {
    const json r = call(c.verb, c.args);
    EXPECT_EQ(r["success"], false) << c.verb << " " << c.args.dump() << " -> " << r.dump();
    EXPECT_EQ(r.value("errorCode", ""), c.code) << c.verb << " " << c.args.dump() << " -> " << r.dump();
    EXPECT_TRUE(r.contains("_hint")) << r.dump();
  }
  const json unknown = call("kicad_fp_info", {{"libId", "NoSuchLib:X"}});
  EXPECT_EQ(unknown["registeredLibraries"], json::array({"Package_SO"})) << unknown.dump();
  EXPECT_EQ(trelvo_test::read_file(lib / "SOIC.kicad_mod"), original);
  EXPECT_EQ(trelvo_test::read_file(lib / "SOIC.kicad_mod.zelk-bak"), "older backup");
  EXPECT_EQ(trelvo_test::read_file(scratch.path / "x.kicad_mod"), "outside");
  EXPECT_EQ(trelvo_test::read_file(scratch.path / "Flat.pretty"), "a file, not a folder");
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(lib)) entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"SOIC.kicad_mod", "SOIC.kicad_mod.zelk-bak"}));
}

// A pad size that rounds to 0 nm would be written (size 0 0), and KiCad 10
// then loads no footprint of the library: refused, creating or editing;
// 1 nm, the smallest length KiCad holds, is written and plots.
TEST_F(FootprintLibraryVerbs, SizesBelowOneNanometreAreRefusedAndTheLibraryStillLoads) {
  trelvo_test::TempDir scratch("fp-tiny-");
  const fs::path lib = scratch.path / "Mine.pretty";
  const std::string l = lib.string();
  ASSERT_EQ(call("kicad_fp_create", {{"libraryPath", l}, {"name", "Base"}, {"pads", kSot23Pads}})["success"], true);
  const std::string original = trelvo_test::read_file(lib / "Base.kicad_mod");
  // 5e-7 is stored just below the half and written 0: judged by the number written, it is refused too.
  const json tiny[] = {json::array({1e-12, 1e-12}), 4e-7, 5e-324, json::array({1, 4e-7}), json::array({4.9e-7, 1}),
                       json::array({5e-7, 5e-7}), json::array({4.99e-7, 4.99e-7}), json::array({1, 5e-7})};
  for (const json& size : tiny) {
    SCOPED_TRACE(size.dump());
    const json made = call("kicad_create_footprint",
                           {{"libraryPath", l}, {"name", "Tiny"}, {"pads", {{{"number", "1"}, {"size", size}}}}});
    EXPECT_EQ(made["success"], false) << made.dump(1);
    EXPECT_NE(made.value("error", "").find("is below KiCad nanometre precision"), std::string::npos) << made.dump(1);
    const json edited = call("kicad_fp_edit", {{"libraryPath", l}, {"name", "Base"},
                                               {"pads", {{{"number", "1"}, {"set", {{"size", size}}}}}}});
    EXPECT_EQ(edited["success"], false) << edited.dump(1);
    EXPECT_NE(edited.value("error", "").find("is below KiCad nanometre precision"), std::string::npos) << edited.dump(1);
    const json added = call("kicad_fp_edit", {{"libraryPath", l}, {"name", "Base"},
                                              {"addPads", {{{"number", "9"}, {"size", size}}}}});
    EXPECT_EQ(added["success"], false) << added.dump(1);
  }
  EXPECT_FALSE(fs::exists(lib / "Tiny.kicad_mod"));
  EXPECT_EQ(trelvo_test::read_file(lib / "Base.kicad_mod"), original);
  const json edge = call("kicad_fp_create", {{"libraryPath", l}, {"name", "Nano"},
                                             {"pads", {{{"number", "1"}, {"size", {1e-6, 1e-6}}}}}});
  ASSERT_EQ(edge["success"], true) << edge.dump(1);
  EXPECT_NE(trelvo_test::read_file(lib / "Nano.kicad_mod").find("(size 0.000001 0.000001)"), std::string::npos);
  // Just past the half: written as one nanometre on every road, and KiCad 10 loads it.
  const json past = {5.0000000001e-7, 5.0000000001e-7};
  ASSERT_EQ(call("kicad_create_footprint", {{"libraryPath", l}, {"name", "Half"},
                                            {"pads", {{{"number", "1"}, {"size", past}}}}})["success"], true);
  EXPECT_NE(trelvo_test::read_file(lib / "Half.kicad_mod").find("(size 0.000001 0.000001)"), std::string::npos);
  ASSERT_EQ(call("kicad_fp_edit", {{"libraryPath", l}, {"name", "Base"},
                                   {"pads", {{{"number", "1"}, {"set", {{"size", past}}}}}}})["success"], true);
  ASSERT_EQ(call("kicad_fp_edit", {{"libraryPath", l}, {"name", "Base"},
                                   {"addPads", {{{"number", "9"}, {"size", past}, {"at", {3, 3}}}}}})["success"], true);
  EXPECT_NE(pad_item(trelvo_test::read_file(lib / "Base.kicad_mod"), "1").find("(size 0.000001 0.000001)"), std::string::npos);
  EXPECT_NE(pad_item(trelvo_test::read_file(lib / "Base.kicad_mod"), "9").find("(size 0.000001 0.000001)"), std::string::npos);
  expect_plots(kCli10, lib, "Base");
  expect_plots(kCli10, lib, "Half");
}

struct EditCase {
  std::string library, name;
  json edit;
  // The pad the edit rebuilds, or empty; the text it adds must be found.
  std::string rebuilt_pad;
  std::string added;
  // What pcbnew must read: pad number to [x, y, w, h], or absent.
  std::map<std::string, std::vector<double>> pads;
  std::vector<std::string> gone;
};

TEST_F(FootprintLibraryVerbs, EditsChangeOnlyTheEditedItemsAndKicadReadsThemBack) {
  const std::string smd = "R_0603_1608Metric", tht = "DIP-8_W7.62mm", qfn = "QFN-16-1EP_3x3mm_P0.5mm_EP1.7x1.7mm";
  using Pads = std::map<std::string, std::vector<double>>;
  const std::vector<EditCase> cases = {
      {"Resistor_SMD", smd, json::parse(R"({"pads":[{"number":"1","set":{"at":[-0.9,0.1],"size":[0.9,1.0]}}]})"), "1", "",
       Pads{{"1", {-0.9, 0.1, 0.9, 1.0}}}, {}},
      {"Package_DIP", tht, json::parse(R"({"pads":[{"number":8,"delete":true}]})"), "", "", Pads{{"1", {0, 0, 1.6, 1.6}}},
       {"8"}},
      {"Package_DFN_QFN", qfn, json::parse(R"({"addPads":[{"number":"18","size":[0.3,0.3],"at":[0,1.2]}]})"), "",
       "(pad \"18\" smd roundrect", Pads{{"18", {0, 1.2, 0.3, 0.3}}}, {}},
      {"Package_DFN_QFN", qfn, json::parse(R"({"pads":[{"number":"17","newNumber":"EP","size":[1.6,1.6]}]})"), "17", "",
       Pads{{"EP", {0, 0, 1.6, 1.6}}}, {"17"}},
      {"Package_DIP", tht,
       json::parse(R"({"graphics":{"layer":"F.Fab","shapes":[{"type":"circle","center":[0,0],"radius":0.5}]}})"), "",
       "(fp_circle\n\t\t(center 0 0)\n\t\t(end 0.5 0)", Pads{}, {}},
      {"Resistor_SMD", smd, json::parse(R"({"metadata":{"description":"edited"}})"), "", "", Pads{}, {}},
      {"Package_DFN_QFN", qfn, json::parse(R"({"models":[{"path":"${KIPRJMOD}/q.step"}]})"), "", "", Pads{}, {}},
  };
  trelvo_test::TempDir scratch("fp-edit-");
  std::vector<std::string> targets;
  std::vector<std::pair<fs::path, const EditCase*>> edited;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const EditCase& c = cases[i];
    SCOPED_TRACE(c.name + " " + c.edit.dump());
    const fs::path folder = scratch.path / ("E" + std::to_string(i) + ".pretty");
    fs::create_directories(folder);
    const fs::path file = folder / (c.name + ".kicad_mod");
    fs::copy_file(kStockFp / (c.library + ".pretty") / (c.name + ".kicad_mod"), file);
    const std::string before = trelvo_test::read_file(file);
    json args = c.edit;
    args["filePath"] = file.string();
    args["dryRun"] = true;
    const json dry = call("kicad_fp_edit", args);
    ASSERT_EQ(dry["success"], true) << dry.dump();
    EXPECT_EQ(trelvo_test::read_file(file), before) << "a dry run writes nothing";
    EXPECT_FALSE(fs::exists(file.string() + ".zelk-bak"));
    args.erase("dryRun");
    const json r = call("kicad_fp_edit", args);
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["changes"], dry["changes"]) << "the dry run plans what the run does";
    EXPECT_EQ(trelvo_test::read_file(file.string() + ".zelk-bak"), before);
    const std::string after = trelvo_test::read_file(file);
    // Outside the edited item, not one byte moved.
    std::string old_rest = before, new_rest = after;
    if (!c.rebuilt_pad.empty()) {
      old_rest = without(before, pad_item(before, c.rebuilt_pad));
      const std::string renumbered = c.edit["pads"][0].value("newNumber", c.rebuilt_pad);
      new_rest = without(after, pad_item(after, renumbered));
    } else if (c.edit.contains("pads")) {  // a deletion
      const std::string item = pad_item(before, c.gone.front());
      const std::size_t at = before.find(item);
      old_rest = before.substr(0, at - 2) + before.substr(at + item.size());  // its "\n\t" goes too
    } else if (!c.added.empty()) {
      const std::size_t at = after.find(c.added);
      ASSERT_NE(at, std::string::npos) << after;
      const std::string item = trelvo_test::list_text_at(after, at);
      new_rest = after.substr(0, at - 2) + after.substr(at + item.size());
    } else if (c.edit.contains("metadata")) {
      EXPECT_NE(after.find("(descr \"edited\")"), std::string::npos);
      const std::size_t a = before.find("(descr "), b = after.find("(descr ");
      old_rest = without(before, trelvo_test::list_text_at(before, a));
      new_rest = without(after, trelvo_test::list_text_at(after, b));
      const std::size_t pa = old_rest.find("(property \"Description\""), pb = new_rest.find("(property \"Description\"");
      if (pa != std::string::npos) {
        old_rest = without(old_rest, trelvo_test::list_text_at(old_rest, pa));
        new_rest = without(new_rest, trelvo_test::list_text_at(new_rest, pb));
      }
    } else if (c.edit.contains("models")) {
      const std::size_t a = before.find("\n\t(model "), b = after.find("\n\t(model ");
      ASSERT_NE(b, std::string::npos);
      old_rest = before.substr(0, a) + before.substr(a + 1 + trelvo_test::list_text_at(before, a + 2).size() + 1);
      new_rest = after.substr(0, b) + after.substr(b + 1 + trelvo_test::list_text_at(after, b + 2).size() + 1);
    }
    EXPECT_EQ(new_rest, old_rest) << "bytes outside the edited item changed";
    targets.push_back(folder.string() + "::" + c.name);
    edited.emplace_back(folder, &c);
    expect_plots(kCli10, folder, c.name);
    // A KiCad 9 file stays one: a delete, an addition and a model change.
    if (i == 1 || i == 2 || i == 6) expect_plots(kCli9, folder, c.name);
  }
  json read = pcbnew_read(targets);
  for (const auto& [folder, c] : edited) {
    const json& fp = read[folder.string() + "::" + c->name];
    ASSERT_TRUE(fp.is_object()) << "pcbnew could not load " << c->name;
    for (const auto& [number, want] : c->pads) {
      const auto pad = std::find_if(fp["pads"].begin(), fp["pads"].end(), [&](const json& p) { return p["number"] == number; });
      ASSERT_NE(pad, fp["pads"].end()) << c->name << " has no pad " << number;
      EXPECT_NEAR((*pad)["x"].get<double>(), want[0], 1e-6) << number;
      EXPECT_NEAR((*pad)["y"].get<double>(), want[1], 1e-6) << number;
      EXPECT_NEAR((*pad)["w"].get<double>(), want[2], 1e-6) << number;
      EXPECT_NEAR((*pad)["h"].get<double>(), want[3], 1e-6) << number;
    }
    for (const std::string& number : c->gone) {
      for (const json& p : fp["pads"]) {
        EXPECT_NE(p["number"], number) << c->name;
      }
    }
    if (c->edit.contains("models")) {
      EXPECT_EQ(fp["models"], json::array({"${KIPRJMOD}/q.step"}));
    }
  }
}

// The file's layer names as KiCad 9's pcbnew names them.
std::string canonical_layer(const std::string& name) {
  static const std::map<std::string, std::string> kNames = {
      {"F.SilkS", "F.Silkscreen"}, {"B.SilkS", "B.Silkscreen"}, {"F.CrtYd", "F.Courtyard"}, {"B.CrtYd", "B.Courtyard"},
      {"Dwgs.User", "User.Drawings"}, {"Cmts.User", "User.Comments"}, {"Eco1.User", "User.Eco1"}, {"Eco2.User", "User.Eco2"},
      {"F.Adhes", "F.Adhesive"}, {"B.Adhes", "B.Adhesive"}};
  const auto it = kNames.find(name);
  return it == kNames.end() ? name : it->second;
}

TEST_F(FootprintLibraryVerbs, InfoAgreesWithPcbnewOnThreeStockLibraries) {
  const std::vector<std::string> libraries = {"Resistor_SMD", "Diode_SMD", "Package_DIP"};
  std::vector<std::string> folders;
  for (const std::string& l : libraries) folders.push_back((kStockFp / (l + ".pretty")).string());
  json read = pcbnew_read(folders);
  std::size_t compared = 0;
  for (const auto& [key, fp] : read.items()) {
    const std::size_t split = key.find("::");
    const json info = call("kicad_fp_info", {{"libraryPath", key.substr(0, split)}, {"name", key.substr(split + 2)}});
    ASSERT_EQ(info["success"], true) << key << info.dump();
    EXPECT_EQ(info["padCount"], fp["padCount"]) << key;
    std::vector<std::string> attrs = info["attributes"];
    std::vector<std::string> theirs = fp["attributes"];
    std::sort(attrs.begin(), attrs.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(attrs, theirs) << key;
    std::set<std::string> graphic_layers;
    for (const auto& [kind, count] : info["graphics"].items()) graphic_layers.insert(canonical_layer(kind.substr(0, kind.find(' '))));
    std::set<std::string> pcbnew_layers(fp["graphicLayers"].begin(), fp["graphicLayers"].end());
    EXPECT_EQ(graphic_layers, pcbnew_layers) << key;
    // Each pad's own layers, "*.Cu" standing for every copper layer.
    for (std::size_t i = 0; i < fp["pads"].size(); ++i) {
      std::set<std::string> ours;
      for (const json& layer : info["pads"][i]["layers"]) ours.insert(layer.get<std::string>());
      for (const json& layer : fp["pads"][i]["layers"]) {
        const std::string name = layer;
        const std::string wild = std::string("*.") + name.substr(name.find('.') + 1);
        const bool copper = name.ends_with(".Cu");
        EXPECT_TRUE(ours.count(canonical_layer(name)) || ours.count(name) || (copper && ours.count("*.Cu")) ||
                    ours.count(wild) || ours.count("F&B.Cu"))
            << key << " pad " << i << " layer " << name;
      }
    }
    ++compared;
  }
  EXPECT_GT(compared, 300u);
  // A library id resolves through the global fp-lib-table.
  const json by_id = call("kicad_fp_info", {{"libId", "Package_SO:SOIC-8_3.9x4.9mm_P1.27mm"}});
  ASSERT_EQ(by_id["success"], true) << by_id.dump();
  EXPECT_EQ(by_id["output"], "SOIC-8_3.9x4.9mm_P1.27mm: 8 pad(s), 1 model(s)");
  EXPECT_EQ(by_id["path"], (kStockFp / "Package_SO.pretty/SOIC-8_3.9x4.9mm_P1.27mm.kicad_mod").string());
}

TEST_F(FootprintLibraryVerbs, CopyRenameAndRemoveKeepTheFileWholeAndItsName) {
  trelvo_test::TempDir scratch("fp-files-");
  const fs::path lib = scratch.path / "Mine.pretty";
  fs::create_directories(lib);
  const std::string stock = "SOIC-8_3.9x4.9mm_P1.27mm";
  const fs::path other = scratch.path / "deep" / "Other.pretty";
  const json x = call("kicad_xcopy_footprint", {{"fromLib", (kStockFp / "Package_SO.pretty").string()},
                                                {"toLib", other.string()}, {"from", stock}, {"dryRun", true}});
  ASSERT_EQ(x["success"], true) << x.dump();
  EXPECT_FALSE(fs::exists(other)) << "a dry run creates nothing";
  const json xc = call("kicad_xcopy_footprint", {{"fromLib", (kStockFp / "Package_SO.pretty").string()},
                                                 {"toLib", lib.string()}, {"from", stock}, {"to", "SO8 \"quoted\""}});
  ASSERT_EQ(xc["success"], false) << "a double quote is no file name";
  const json c1 = call("kicad_xcopy_footprint", {{"fromLib", (kStockFp / "Package_SO.pretty").string()},
                                                 {"toLib", lib.string()}, {"from", stock}, {"to", "SO8"}});
  ASSERT_EQ(c1["success"], true) << c1.dump();
  const std::string original = trelvo_test::read_file(kStockFp / "Package_SO.pretty" / (stock + ".kicad_mod"));
  const std::string copied = trelvo_test::read_file(lib / "SO8.kicad_mod");
  std::string expected = original;
  expected.replace(expected.find("\"" + stock + "\""), stock.size() + 2, "\"SO8\"");
  EXPECT_EQ(copied, expected) << "only the name inside changed";
  expect_plots(kCli10, lib, "SO8");

  const json c2 = call("kicad_copy_footprint", {{"libraryPath", lib.string()}, {"from", "SO8"}, {"to", "SO8_B"}});
  ASSERT_EQ(c2["success"], true) << c2.dump();
  const json rn = call("kicad_rename_footprint", {{"libraryPath", lib.string()}, {"from", "SO8_B"}, {"to", "SO8_C"}});
  ASSERT_EQ(rn["success"], true) << rn.dump();
  EXPECT_FALSE(fs::exists(lib / "SO8_B.kicad_mod"));
  EXPECT_EQ(rn["backup"], (lib / "SO8_B.kicad_mod.zelk-bak").string());
  EXPECT_NE(trelvo_test::read_file(lib / "SO8_C.kicad_mod").find("(footprint \"SO8_C\""), std::string::npos);
  expect_plots(kCli10, lib, "SO8_C");
  EXPECT_EQ(call("kicad_rename_footprint", {{"libraryPath", lib.string()}, {"from", "SO8"}, {"to", "SO8_C"}})["errorCode"],
            "footprint_exists")
      << "renaming onto an existing footprint is refused";

  const json dry = call("kicad_remove_footprint", {{"libraryPath", lib.string()}, {"name", "SO8_C"}, {"dryRun", true}});
  ASSERT_EQ(dry["success"], true);
  EXPECT_TRUE(fs::exists(lib / "SO8_C.kicad_mod"));
  const std::string doomed = trelvo_test::read_file(lib / "SO8_C.kicad_mod");
  const json rm = call("kicad_remove_footprint", {{"libraryPath", lib.string()}, {"footprintName", "SO8_C"}});
  ASSERT_EQ(rm["success"], true) << rm.dump();
  EXPECT_FALSE(fs::exists(lib / "SO8_C.kicad_mod"));
  EXPECT_EQ(trelvo_test::read_file(lib / "SO8_C.kicad_mod.zelk-bak"), doomed);
}

TEST_F(FootprintLibraryVerbs, PlatingMakesDrilledPadsThroughHolesPcbnewReadsSo) {
  trelvo_test::TempDir scratch("fp-plate-");
  const fs::path lib = scratch.path / "Vias.pretty";
  fs::create_directories(lib);
  const json made = call("kicad_fp_create",
                         {{"libraryPath", lib.string()}, {"name", "QFN_vias"},
                          {"pads", {{{"number", "1"}, {"size", {0.3, 0.8}}, {"at", {-1, 0}}},
                                    {{"number", "EP"}, {"size", 0.6}, {"drill", 0.3}, {"at", {0, 0}}},
                                    {{"number", "2"}, {"type", "thru_hole"}, {"size", 1.6}, {"drill", 0.8}, {"at", {2, 0}}, {"layers", {"F.Cu", "F.Mask"}}},
                                    {{"number", "MH1"}, {"type", "np_thru_hole"}, {"size", 2}, {"drill", 2}, {"at", {4, 0}}}}}});
  ASSERT_EQ(made["success"], true) << made.dump();
  const std::string before = trelvo_test::read_file(lib / "QFN_vias.kicad_mod");
  const json dry = call("kicad_plate_vias", {{"libraryPath", lib.string()}, {"dryRun", true}});
  ASSERT_EQ(dry["success"], true) << dry.dump();
  EXPECT_EQ(trelvo_test::read_file(lib / "QFN_vias.kicad_mod"), before);
  const json r = call("kicad_plate_vias", {{"libraryPath", lib.string()}});
  ASSERT_EQ(r["success"], true) << r.dump();
  for (const char* key : {"fixed", "fixedPads", "holes", "plated", "unplated"}) EXPECT_EQ(r[key], dry[key]) << key;
  EXPECT_EQ(r["fixed"], "QFN_vias:EP;QFN_vias:2");
  EXPECT_EQ(r["holes"], 3);
  EXPECT_EQ(r["unplated"], json::array({"QFN_vias:MH1"}));
  EXPECT_EQ(trelvo_test::read_file(lib / "QFN_vias.kicad_mod.bak"), before);
  // Written in KiCad 10's format: KiCad 10's pcbnew reads it.
  json read = pcbnew_read({lib.string() + "::QFN_vias"}, trelvo_test::KicadPeer::Kicad10);
  const json& fp = read[lib.string() + "::QFN_vias"];
  ASSERT_TRUE(fp.is_object());
  for (const json& pad : fp["pads"]) {
    if (pad["number"] != "EP" && pad["number"] != "2") continue;
    EXPECT_EQ(pad["type"], "thru_hole") << pad.dump();
    const std::set<std::string> layers(pad["layers"].begin(), pad["layers"].end());
    for (const char* layer : {"F.Cu", "B.Cu", "In1.Cu", "In30.Cu", "F.Mask", "B.Mask"}) EXPECT_TRUE(layers.count(layer)) << pad.dump();
  }
  const json again = call("kicad_plate_vias", {{"libraryPath", lib.string()}});
  EXPECT_EQ(again["plated"], 0) << "a second run plates nothing";
}

TEST_F(FootprintLibraryVerbs, BodiesReplaceEarlierOnesUnlessKept) {
  trelvo_test::TempDir scratch("fp-body-");
  const fs::path file = copy_stock(scratch.path, "Package_SO", "SOIC-8_3.9x4.9mm_P1.27mm", "One");
  const std::string lib = file.parent_path().string();
  const json dry = call("kicad_add_body", {{"libraryPath", lib}, {"step", "/m/a.step"}, {"keepExisting", true}, {"dryRun", true}});
  ASSERT_EQ(dry["success"], true) << dry.dump();
  EXPECT_EQ(dry["bodiesNow"], 2);
  const json kept = call("kicad_add_body", {{"libraryPath", lib}, {"step", "/m/a.step"}, {"keepExisting", true}});
  ASSERT_EQ(kept["success"], true) << kept.dump();
  EXPECT_EQ(kept["bodiesBefore"], 1);
  EXPECT_EQ(kept["bodiesNow"], 2);
  const json replaced = call("kicad_add_body", {{"libraryPath", lib}, {"model", "${KIPRJMOD}/b.step"}, {"offset", {0, 0, 1}}});
  ASSERT_EQ(replaced["success"], true) << replaced.dump();
  EXPECT_EQ(replaced["replacedBodies"], 2);
  EXPECT_EQ(replaced["bodiesNow"], 1);
  EXPECT_EQ(replaced["footprint"], "SOIC-8_3.9x4.9mm_P1.27mm");
  json read = pcbnew_read({lib + "::SOIC-8_3.9x4.9mm_P1.27mm"});
  EXPECT_EQ(read[lib + "::SOIC-8_3.9x4.9mm_P1.27mm"]["models"], json::array({"${KIPRJMOD}/b.step"}));
  fs::copy_file(file, file.parent_path() / "Two.kicad_mod");
  EXPECT_EQ(call("kicad_add_body", {{"libraryPath", lib}, {"step", "/m/a.step"}})["errorCode"], "name_required");
}

TEST_F(FootprintLibraryVerbs, LandPatternSoic8MatchesTheStockPadsAndItsBoxComesOnlyOnSuccess) {
  trelvo_test::TempDir scratch("fp-land-");
  const fs::path lib = scratch.path / "Mine.pretty";
  const json args = {{"name", "SOIC-8_Mine"}, {"pins", 8}, {"pitch", 1.27}, {"span", 4.95}, {"padLength", 1.95},
                     {"padWidth", 0.6}, {"body", {{"w", 3.9}, {"l", 4.9}, {"height", 1.75}}}, {"libraryPath", lib.string()}};
  const fs::path wrl = scratch.path / "Mine.3dshapes" / "SOIC-8_Mine.wrl";
  json dry = args;
  dry.erase("libraryPath");
  dry["dryRun"] = true;
  const json planned = call("kicad_footprint_from_land_pattern", dry);
  ASSERT_EQ(planned["success"], true) << planned.dump();
  EXPECT_EQ(planned["summary"]["pads"], 8);
  EXPECT_EQ(planned["summary"]["padTable"][0], json::parse(R"(["1",-2.475,1.905,1.95,0.6])")) << "the engine's frame, y up";
  EXPECT_FALSE(fs::exists(scratch.path / "Mine.pretty")) << "a dry run writes nothing";
  // A refused call (a pad the writer refuses) leaves no box behind.
  fs::create_directories(lib);
  trelvo_test::write_file(lib / "SOIC-8_Mine.kicad_mod", "(footprint \"SOIC-8_Mine\")\n");
  const json refused = call("kicad_footprint_from_land_pattern", args);
  EXPECT_EQ(refused["errorCode"], "footprint_exists") << refused.dump();
  EXPECT_FALSE(fs::exists(wrl));
  fs::remove(lib / "SOIC-8_Mine.kicad_mod");

  const json r = call("kicad_footprint_from_land_pattern", args);
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["summary"], planned["summary"]);
  EXPECT_EQ(r["body3d"]["success"], true);
  EXPECT_NE(trelvo_test::read_file(wrl).find("geometry Box { size 1.535433 1.929134 0.688976 }"), std::string::npos);
  expect_plots(kCli10, lib, "SOIC-8_Mine");
  const std::string stock_key = (kStockFp / "Package_SO.pretty").string() + "::SOIC-8_3.9x4.9mm_P1.27mm";
  const std::string ours_key = lib.string() + "::SOIC-8_Mine";
  // KiCad 10's format: read back with our own reader against pcbnew's stock.
  json read = pcbnew_read({stock_key});
  const json info = call("kicad_fp_info", {{"filePath", (lib / "SOIC-8_Mine.kicad_mod").string()}});
  ASSERT_EQ(info["padCount"], 8);
  const json& stock = read[stock_key]["pads"];
  for (std::size_t i = 0; i < 8; ++i) {
    const json& ours = info["pads"][i];
    EXPECT_EQ(ours["number"], stock[i]["number"]);
    EXPECT_NEAR(ours["at"][0].get<double>(), stock[i]["x"].get<double>(), 0.0005 + 1e-9);
    EXPECT_NEAR(ours["at"][1].get<double>(), stock[i]["y"].get<double>(), 0.0005 + 1e-9);
    EXPECT_NEAR(ours["size"][0].get<double>(), stock[i]["w"].get<double>(), 0.001);
    EXPECT_NEAR(ours["size"][1].get<double>(), stock[i]["h"].get<double>(), 0.001);
  }
  (void)ours_key;
}

// A created footprint placed on a board through the project's fp-lib-table:
// KiCad's DRC finds it in the library and finds it equal to the library's.
TEST_F(FootprintLibraryVerbs, ACreatedFootprintOnABoardMatchesItsLibraryInKicadsDrc) {
  trelvo_test::TempDir scratch("fp-drc-");
  const fs::path project = scratch.path;
  const std::string header = trelvo_test::read_file(trelvo_test::source_dir() / "tests/fixtures/pcb/arc_outline_corners.kicad_pcb");
  const std::string board_text = header.substr(0, header.find("\t(net 0 \"\")")) +
                                 "\t(net 0 \"\")\n\t(gr_rect (start 100 80) (end 140 110) (stroke (width 0.1) (type solid)) "
                                 "(fill no) (layer \"Edge.Cuts\") (uuid \"22222222-2222-4222-8222-222222222222\"))\n)\n";
  const fs::path board = project / "scratch.kicad_pcb";
  trelvo_test::write_file(board, board_text);
  trelvo_test::write_file(project / "scratch.kicad_pro", "{}\n");
  trelvo_test::write_file(project / "fp-lib-table",
                          "(fp_lib_table\n  (version 7)\n  (lib (name \"Mine\")(type \"KiCad\")(uri \"${KIPRJMOD}/Mine.pretty\")"
                          "(options \"\")(descr \"\"))\n)\n");
  const json made = call("kicad_fp_create", {{"libraryPath", (project / "Mine.pretty").string()}, {"name", "SOT-23_Mine"},
                                             {"pads", kSot23Pads}, {"bodySize", {1.3, 2.9}}});
  ASSERT_EQ(made["success"], true) << made.dump();
  const json placed = call("kicad_add_footprint", {{"filePath", board.string()}, {"libraryId", "Mine:SOT-23_Mine"},
                                                   {"x", 120}, {"y", 95}, {"reference", "U1"}, {"source", "file"}});
  ASSERT_EQ(placed["success"], true) << placed.dump();
  auto library_findings = [&] {
    const fs::path report = project / "drc.json";
    fs::remove(report);
    const trelvo_test::ArgvResult r = trelvo_test::run_argv(
        {kCli10, "pcb", "drc", "--format", "json", "--severity-all", "-o", report.string(), board.string()}, {}, 240);
    EXPECT_TRUE(fs::exists(report)) << r.out << r.err;
    std::vector<std::string> found;
    const json drc = json::parse(trelvo_test::read_file(report), nullptr, false);
    if (!drc.is_object()) return found;
    for (const json& v : drc.value("violations", json::array())) {
      const std::string type = v.value("type", "");
      if (type == "lib_footprint_issues" || type == "lib_footprint_mismatch") found.push_back(type);
    }
    return found;
  };
  EXPECT_EQ(library_findings(), std::vector<std::string>{});
  // The check is live: once the library's copy changes, KiCad reports it.
  ASSERT_EQ(call("kicad_fp_edit", {{"libraryPath", (project / "Mine.pretty").string()}, {"name", "SOT-23_Mine"},
                                   {"pads", {{{"number", "1"}, {"size", {1.2, 0.8}}}}}})["success"],
            true);
  EXPECT_EQ(library_findings(), std::vector<std::string>{"lib_footprint_mismatch"});
  EXPECT_NE(trelvo_test::read_file(board).find("(footprint \"Mine:SOT-23_Mine\""), std::string::npos);
}

// With only KiCad 9 installed, new footprints are written in KiCad 9's format.
struct Kicad9OnlyHome {
  static trelvo_test::ServerOptions options() {
    static const fs::path root = trelvo_test::make_temp_dir("fp-k9-home-");
    return trelvo_test::ServerOptions{}
        .with_env("PATH", "/usr/bin:/bin")
        .with_env("XDG_CONFIG_HOME", (root / "config").string())
        .with_env("USERPROFILE", (root / "profile").string())
        .without_env("APPDATA");
  }
  static constexpr bool kWarmUp = true;
};

class FootprintLibraryKicad9 : public trelvo_test::SharedServerTest<Kicad9OnlyHome> {};

TEST_F(FootprintLibraryKicad9, CreatedFootprintsPlotInKicad9) {
  trelvo_test::TempDir scratch("fp-k9-");
  const fs::path lib = scratch.path / "Mine.pretty";
  const json r = command({{"command", "kicad_fp_create"},
                          {"args", {{"libraryPath", lib.string()}, {"name", "SOT-23_Mine"}, {"pads", kSot23Pads},
                                    {"bodySize", {1.3, 2.9}}, {"model", {{"path", "x.step"}}}}}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["summary"]["info"]["version"], "20241229");
  expect_plots(kCli9, lib, "SOT-23_Mine");
}

}  // namespace fp_library_verbs_test
