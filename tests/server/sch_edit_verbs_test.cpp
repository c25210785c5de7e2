// Sheet edits over real HTTP on copies of KiCad's demo sheets and on a blank
// KiCad 10 sheet, with kicad-cli 10's netlist and ERC as the oracle. One
// server runs kicad-cli through a wrapper that logs each run (so a test can
// count them); a second one has no KiCad at all, for the many cases whose
// oracle needs no ERC.
#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/schematic/designators.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-core/schematic/sch_render.h"
#include "kicad-core/schematic/sheet_edit.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbol_library.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-trelvo/replies.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/run_argv.h"
#include "tests/support/server_process.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using trelvo_test::read_file;
using trelvo_test::write_file;

const fs::path kShim = "/var/cache/kicad-trelvo/bin/kicad-cli";
const fs::path kSymbols = "/usr/share/kicad/symbols";
const fs::path kEcc83 = "/usr/share/kicad/demos/ecc83/ecc83-pp.kicad_sch";

// Every pin's net as the set of "REF.PIN" it shares a net with (itself
// included); power symbols are not in KiCad's netlist.
using Partition = std::map<std::string, std::set<std::string>>;

Partition partition_of(const kcore::KicadNetlist& netlist) {
  Partition out;
  for (const kcore::NetlistNet& net : netlist.nets) {
    std::set<std::string> nodes;
    for (const kcore::NetlistNode& n : net.nodes) nodes.insert(n.ref + "." + n.pin);
    for (const std::string& n : nodes) out[n] = nodes;
  }
  return out;
}

Partition kicad_partition_uncached(const fs::path& sheet) {
  kcore::Result<kcore::KicadNetlist> netlist = kcore::netlist_from_schematic(kShim, sheet);
  EXPECT_TRUE(netlist) << (netlist ? "" : netlist.error().message);
  return netlist ? partition_of(*netlist) : Partition{};
}

// One netlist run per distinct sheet text: several tests start from the same
// unedited demo sheet.
Partition kicad_partition(const fs::path& sheet) {
  static std::map<std::string, Partition> seen;
  const std::string text = read_file(sheet);
  auto it = seen.find(text);
  if (it == seen.end()) it = seen.emplace(text, kicad_partition_uncached(sheet)).first;
  return it->second;
}

// The top-level items of a sheet as text, those with the given uuids (and
// the head kinds given) left out: what an edit must leave byte for byte.
std::vector<std::string> items_outside(const std::string& text, const std::set<std::string>& uuids,
                                       const std::set<std::string>& heads = {}) {
  kcore::Result<kcore::SexprDoc> doc = kcore::parse_sexpr_file(text);
  EXPECT_TRUE(doc);
  std::vector<std::string> out;
  if (!doc) return out;
  for (const kcore::SexprNode& c : kcore::sexpr_children(doc->root)) {
    const auto uuid = kcore::sexpr_child_value(c, "uuid");
    if (uuid && uuids.count(*uuid)) continue;
    const auto head = kcore::sexpr_head(c);
    if (head && heads.count(std::string(*head))) continue;
    std::string t;
    kcore::sexpr_write(c, t);
    out.push_back(std::move(t));
  }
  return out;
}

json with(json args, const char* key, json value) {
  args[key] = std::move(value);
  return args;
}

std::set<std::string> uuid_set(const json& list) {
  std::set<std::string> out;
  for (const json& u : list) out.insert(u.get<std::string>());
  return out;
}

std::multiset<std::string> violation_types(const json& list) {
  std::multiset<std::string> out;
  for (const json& v : list) out.insert(v["type"].get<std::string>());
  return out;
}

// A call that must be refused with its code (and its error, when given).
struct Refusal {
  const char* verb;
  json args;
  const char* code;
  const char* error;
  const char* hint = nullptr;
};

class SchEditVerbs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tools_ = trelvo_test::make_temp_dir("zelk-schedit-tools-");
    erc_log_ = tools_ / "runs.log";
    write_file(erc_log_, "");
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete bare_;
    peer_ = bare_ = nullptr;
    fs::remove_all(tools_);
  }
  // Each server starts when a test first needs it: ctest runs every test in
  // a process of its own, and the peer's KiCad detection costs a kicad-cli run.
  static trelvo_test::ServerProcess* start(trelvo_test::ServerOptions options) {
    options.with_env("ProgramFiles", "/nonexistent-zelk");
    auto* server = new trelvo_test::ServerProcess(options);
    // Use up the first-command slot, so replies follow the usual rule.
    trelvo_test::post_command(server->port(), {{"command", "describe"}});
    return server;
  }
  // The server whose only kicad-cli notes every run, then hands over to
  // KiCad 10's shim.
  static const trelvo_test::ServerProcess* peer() {
    if (peer_ == nullptr) peer_ = start(trelvo_test::ServerOptions().with_env("PATH", logging_cli_folder()));
    return peer_;
  }
  // The folder holding that logging kicad-cli, for a PATH.
  static std::string logging_cli_folder() {
    if (!fs::exists(tools_ / "kicad-cli")) {
      write_file(tools_ / "kicad-cli", "#!/bin/sh\necho \"$*\" >> '" + erc_log_.string() +
                                           "'\nPATH=/usr/sbin:/usr/bin:/sbin:/bin exec " + kShim.string() + " \"$@\"\n");
      fs::permissions(tools_ / "kicad-cli", fs::perms::owner_all);
    }
    return tools_.string();
  }
  // The server that finds no KiCad at all: written edits run no ERC.
  static const trelvo_test::ServerProcess* bare() {
    if (bare_ == nullptr) bare_ = start(trelvo_test::ServerOptions().with_env("PATH", "/nonexistent-zelk"));
    return bare_;
  }
  void SetUp() override {
    if (!fs::exists(kShim) || !fs::exists(kEcc83) || !fs::exists(kSymbols / "74xx.kicad_sym"))
      FAIL() << "KiCad 10 (shim), KiCad 9's demos and symbol libraries are needed: run scripts/install-deps.sh";
  }

  static json call(const trelvo_test::ServerProcess* server, const std::string& verb, const json& args) {
    const trelvo_test::HttpResult r = trelvo_test::post_command(server->port(), {{"command", verb}, {"args", args}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  // kicad-cli runs the peer server made so far whose arguments begin with
  // `prefix`, besides asking its version.
  static std::size_t cli_runs(const std::string& prefix = "") {
    std::size_t n = 0;
    for (const std::string& line : kcore::split_lines(read_file(erc_log_)))
      if (!line.empty() && line.rfind("version", 0) != 0 && line.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  // Its ERC runs; besides them only a built schematic's netlist may appear.
  static std::size_t erc_runs() {
    for (const std::string& line : kcore::split_lines(read_file(erc_log_)))
      if (!line.empty() && line.rfind("version", 0) != 0 && line.rfind("sch erc ", 0) != 0) {
        EXPECT_EQ(line.rfind("sch export netlist ", 0), 0u) << "only ERC and a build's netlist: " << line;
      }
    return cli_runs("sch erc ");
  }

  // Every refusal answers in the system's shape and leaves the sheet and its
  // ".bak" (which holds "older") as they were; `with_file` adds filePath.
  static void expect_refused(const std::vector<Refusal>& cases, const fs::path& sheet, bool with_file) {
    const std::string before = read_file(sheet);
    for (const Refusal& c : cases) {
      SCOPED_TRACE(std::string(c.verb) + " " + c.args.dump());
      const json r = call(bare(), c.verb, with_file ? with(c.args, "filePath", sheet.string()) : c.args);
      EXPECT_EQ(r["success"], false);
      if (c.code) {
        EXPECT_EQ(r["errorCode"], c.code) << r.dump(2);
      } else {
        EXPECT_TRUE(r["errorCode"].is_string()) << r.dump(2);
      }
      if (c.error) {
        EXPECT_EQ(r["error"], c.error);
      }
      EXPECT_TRUE(r["_hint"].is_string());
      if (c.hint) {
        EXPECT_EQ(r["_hint"], c.hint);
      }
      EXPECT_EQ(read_file(sheet), before);
      EXPECT_EQ(read_file(sheet.string() + ".bak"), "older\n");
    }
  }

  // A library file in the test folder holding a few of KiCad's own symbols,
  // and its sym-lib-table row.
  std::string small_library(const std::string& lib, const std::vector<std::string>& parts) const {
    std::string text = "(kicad_symbol_lib\n\t(version 20241209)\n\t(generator \"kicad_symbol_editor\")\n"
                       "\t(generator_version \"9.0\")";
    const std::string source = read_file(kSymbols / (lib + ".kicad_sym"));
    for (const std::string& part : parts) {
      auto symbol = kcore::load_symbol_flattened(source, part);
      EXPECT_TRUE(symbol) << part;
      if (symbol) kcore::sexpr_write(*symbol, text);
    }
    const std::string file = lib + ".kicad_sym";
    write_file(dir_.path / file, text + "\n)\n");
    return "\t(lib (name \"" + lib + "\")(type \"KiCad\")(uri \"${KIPRJMOD}/" + file + "\")(options \"\")(descr \"\"))\n";
  }

  // A blank KiCad 10 sheet beside small libraries holding the few KiCad parts
  // the tests place, and a project table naming them (the KiCad 10 peer sees
  // only the sheet's folder, and KiCad's whole libraries would make each ERC
  // read megabytes).
  fs::path blank_sheet(const std::string& name = "blank.kicad_sch") const {
    write_file(dir_.path / name, kcore::blank_sheet_text().first);
    std::string table = "(sym_lib_table\n\t(version 7)\n";
    for (const auto& [lib, part] : std::initializer_list<std::pair<const char*, const char*>>{
             {"Device", "R"}, {"power", "GND"}, {"Amplifier_Operational", "LM358"}, {"74xx", "74LS00"},
             {"MCU_Microchip_ATtiny", "ATtiny85-20P"}})
      table += small_library(lib, {part});
    write_file(dir_.path / "sym-lib-table", table + ")\n");
    // KiCad reads a project's own library table only beside its project file.
    write_file(dir_.path / (fs::path(name).stem().string() + ".kicad_pro"), "{}\n");
    return dir_.path / name;
  }
  fs::path demo_copy(const fs::path& sheet, const std::string& name = "") const {
    const fs::path to = dir_.path / (name.empty() ? sheet.filename().string() : name);
    fs::copy_file(sheet, to);
    return to;
  }

  trelvo_test::TempDir dir_{"zelk-schedit-"};
  static inline fs::path tools_, erc_log_;
  static inline trelvo_test::ServerProcess* peer_ = nullptr;
  static inline trelvo_test::ServerProcess* bare_ = nullptr;
};

// Library parts placed on a blank KiCad 10 sheet: each write runs one ERC
// pair whose new violations are exactly the parts' open pins and missing
// units, the netlist shows the new pins unconnected, and nothing else in the
// file moves. KiCad 10 finds the De Morgan gate "different from its library"
// because the only libraries here are KiCad 9's (KiCad 9 itself finds the
// same copy identical).
TEST_F(SchEditVerbs, LibraryPartsLandOnABlankKicad10SheetWithTheirOpenPins) {
  const fs::path sheet = blank_sheet();
  struct Case {
    const char* why;
    const char* verb;
    json args;
    std::set<std::string> pins;  // in KiCad's netlist afterwards, each alone
    std::multiset<std::string> erc_added;
  };
  const Case cases[] = {
      {"unit 2 of a multi-unit op-amp",
       "kicad_sch_place_symbol",
       {{"libId", "Amplifier_Operational:LM358"}, {"reference", "U1"}, {"at", {101.6, 76.2}}, {"unit", 2}},
       {"U1.5", "U1.6", "U1.7"},
       {"pin_not_connected", "pin_not_connected", "pin_not_connected", "pin_not_driven", "pin_not_driven",
        "missing_input_pin", "missing_power_pin", "missing_unit"}},
      {"a power symbol numbered #PWR01 and a De Morgan 74xx gate, in one batch",
       "kicad_sch_batch",
       {{"ops",
         {{{"op", "label"}, {"kind", "power"}, {"text", "GND"}, {"at", {127, 101.6}}},
          {{"op", "place_symbol"}, {"libId", "74xx:74LS00"}, {"reference", "U2"}, {"at", {152.4, 76.2}}, {"value", "74LS00"}}}}},
       {"U2.1", "U2.2", "U2.3"},
       {"pin_not_connected", "power_pin_not_driven", "pin_not_connected", "pin_not_connected", "pin_not_connected",
        "pin_not_driven", "pin_not_driven", "missing_input_pin", "missing_power_pin", "missing_unit",
        "lib_symbol_mismatch"}},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string before = read_file(sheet);
    const std::size_t runs = erc_runs();
    const json r = call(peer(), c.verb, with(c.args, "filePath", sheet.string()));
    ASSERT_EQ(r["success"], true) << r.dump(2);
    // The ERC before a write is the one after the last write of the same
    // sheet, so only the first write runs both.
    EXPECT_EQ(erc_runs(), runs + (first ? 2 : 1)) << "one ERC pair per write, the before reused";
    first = false;
    ASSERT_EQ(r["erc"]["ran"], true) << r.dump(2);
    EXPECT_EQ(violation_types(r["erc"]["added"]), c.erc_added) << r["erc"].dump(2);
    EXPECT_TRUE(r["erc"]["resolved"].empty()) << r["erc"].dump(2);
    EXPECT_EQ(read_file(sheet.string() + ".bak"), before);
    std::set<std::string> created{r["uuid"].get<std::string>()};
    if (r.contains("results"))
      for (const json& step : r["results"]) created.insert(step["uuid"].get<std::string>());
    EXPECT_EQ(items_outside(read_file(sheet), created, {"lib_symbols"}), items_outside(before, {}, {"lib_symbols"}));
  }
  const Partition nets = kicad_partition(sheet);
  for (const Case& c : cases)
    for (const std::string& pin : c.pins) {
      ASSERT_TRUE(nets.count(pin)) << pin;
      EXPECT_EQ(nets.at(pin), std::set<std::string>{pin});
    }
  EXPECT_EQ(nets.size(), 6u) << "nothing else is on the sheet's netlist";
  const json parts = call(bare(), "kicad_sch_components", {{"filePath", sheet.string()}});
  ASSERT_EQ(parts["count"], 3) << parts.dump(2);
  EXPECT_EQ(parts["components"][0]["unitCount"], 3);
  EXPECT_EQ(parts["components"][0]["units"][0]["unit"], 2);
  EXPECT_EQ(parts["components"][1]["reference"], "#PWR01");
  EXPECT_EQ(parts["components"][2]["unitCount"], 5);
}

// An ERC result is kept by the bytes of every file it read and the kicad-cli
// that ran: the next edit of the same bytes takes its ERC before from the
// last edit's after, and a sheet or table changed on disk behind the server
// (here by a second server) is checked afresh, never answered from the memo.
TEST_F(SchEditVerbs, ErcIsReusedOnlyForTheVeryBytesItChecked) {
  const fs::path sheet = blank_sheet();
  std::string checked;  // the sheet's bytes after the second edit
  const auto place = [&](const trelvo_test::ServerProcess* server, const std::string& ref, double x) {
    return call(server, "kicad_sch_place_symbol",
                {{"filePath", sheet.string()}, {"libId", "Device:R"}, {"reference", ref}, {"at", {x, 76.2}}});
  };
  struct Step {
    const char* why;
    std::function<void()> outside;  // what changes behind the server first
    std::size_t runs;               // kicad-cli runs of the edit
  };
  const Step steps[] = {
      {"the first edit checks before and after", [] {}, 2},
      {"the next one reuses the last after", [&] {}, 1},
      {"a part placed by another server", [&] { ASSERT_EQ(place(bare(), "R90", 50.8)["success"], true); }, 2},
      {"the sheet put back to bytes already checked", [&] { write_file(sheet, checked); }, 1},
      {"the project's library table rewritten",
       [&] { write_file(dir_.path / "sym-lib-table", read_file(dir_.path / "sym-lib-table") + "\n"); }, 2},
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    step.outside();
    const std::size_t runs = erc_runs(), all = cli_runs();
    ++n;
    const json r = place(peer(), "R" + std::to_string(n), 25.4 * (n + 2));
    ASSERT_EQ(r["success"], true) << r.dump(2);
    if (n == 2) checked = read_file(sheet);
    EXPECT_EQ(erc_runs(), runs + step.runs);
    EXPECT_EQ(cli_runs(), all + step.runs) << "an edit runs nothing but its ERC";
    ASSERT_EQ(r["erc"]["ran"], true) << r.dump(2);
    // Only this edit's resistor is new (KiCad 10 finds it differs from the
    // KiCad 9 library it came from): a stale ERC before would count the
    // outside part's violations as this edit's too.
    EXPECT_EQ(violation_types(r["erc"]["added"]),
              (std::multiset<std::string>{"pin_not_connected", "pin_not_connected", "lib_symbol_mismatch"}))
        << r["erc"].dump(2);
    EXPECT_TRUE(r["erc"]["resolved"].empty()) << r["erc"].dump(2);
  }
}

// The libraries the sheet's parts come from are read by ERC too: one edited
// behind the server (through the project table or KiCad's global one), or
// the global table rewritten, gets a fresh ERC before, so the mismatch it
// makes is not counted as the edit's own; unchanged ones still cost one run
// per edit. The server and KiCad 10 share one settings folder here, so both
// read the same global table.
TEST_F(SchEditVerbs, ErcIsCheckedAfreshWhenALibraryTheSheetUsesChanges) {
  const fs::path home = dir_.path / "home";
  const fs::path global_dir = home / ".config" / "kicad" / "10.0";
  fs::create_directories(global_dir);
  write_file(global_dir / "kicad_common.json", "{}\n");
  const fs::path sheet = dir_.path / "libs.kicad_sch";
  write_file(sheet, kcore::blank_sheet_text().first);
  write_file(dir_.path / "libs.kicad_pro", "{}\n");
  write_file(dir_.path / "sym-lib-table",
             "(sym_lib_table\n\t(version 7)\n" + small_library("Device", {"R"}) + small_library("power", {"GND"}) + ")\n");
  // The op-amp's library is named only by the global table, from a folder of its own.
  small_library("Amplifier_Operational", {"LM358"});
  const fs::path shared = dir_.path / "shared" / "Amplifier_Operational.kicad_sym";
  fs::create_directories(shared.parent_path());
  fs::rename(dir_.path / "Amplifier_Operational.kicad_sym", shared);
  const fs::path global_table = global_dir / "sym-lib-table";
  write_file(global_table, "(sym_lib_table\n\t(version 7)\n\t(lib (name \"Amplifier_Operational\")(type \"KiCad\")(uri \"" +
                               shared.string() + "\")(options \"\")(descr \"\"))\n)\n");
  // A library's drawing moved: every point where its first point lies goes
  // 2.54 mm right, and KiCad then finds the sheet's copy of the part
  // different from its library (it does not compare pin lengths or names).
  const auto redraw = [](const fs::path& library) {
    std::string text = read_file(library);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\(xy (-?[0-9.]+) (-?[0-9.]+)\))"))) << library;
    const std::string point = m[0].str();
    const std::string moved = "(xy " + kcore::format_decimal4(std::stod(m[1].str()) + 2.54) + " " + m[2].str() + ")";
    for (std::size_t at = text.find(point); at != std::string::npos; at = text.find(point, at + moved.size()))
      text.replace(at, point.size(), moved);
    write_file(library, text);
  };
  std::unique_ptr<trelvo_test::ServerProcess> server(start(trelvo_test::ServerOptions()
                                                               .with_env("PATH", logging_cli_folder())
                                                               .with_env("HOME", home.string())
                                                               .with_env("XDG_CONFIG_HOME", (home / ".config").string())
                                                               .with_env("TRELVO_KICAD10_HOME", home.string())));
  std::size_t runs = erc_runs();
  const json first = call(server.get(), "kicad_sch_batch",
                          {{"filePath", sheet.string()},
                           {"ops",
                            {{{"op", "label"}, {"kind", "power"}, {"text", "GND"}, {"at", {127, 101.6}}},
                             {{"op", "place_symbol"}, {"libId", "Amplifier_Operational:LM358"}, {"reference", "U1"},
                              {"at", {101.6, 76.2}}, {"unit", 2}}}}});
  ASSERT_EQ(first["success"], true) << first.dump(2);
  ASSERT_EQ(first["erc"]["ran"], true) << first.dump(2);
  EXPECT_EQ(erc_runs(), runs + 2);
  EXPECT_EQ(violation_types(first["erc"]["added"]).count("lib_symbol_mismatch"), 0u)
      << "both parts match their libraries: " << first["erc"].dump(2);

  struct Step {
    const char* why;
    std::function<void()> outside;  // what changes behind the server first
    std::size_t runs;               // ERC runs of the edit
  };
  const Step steps[] = {
      {"libraries unchanged: the last after is reused", [] {}, 1},
      {"the global table's op-amp library edited", [&] { redraw(shared); }, 2},
      {"libraries unchanged again", [] {}, 1},
      {"the project table's power library edited", [&] { redraw(dir_.path / "power.kicad_sym"); }, 2},
      {"the global table rewritten", [&] { write_file(global_table, read_file(global_table) + "\n"); }, 2},
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    step.outside();
    runs = erc_runs();
    const json r = call(server.get(), "kicad_sch_place_symbol",
                        {{"filePath", sheet.string()}, {"libId", "Device:R"}, {"reference", "R" + std::to_string(++n)},
                         {"at", {25.4 * (n + 5), 76.2}}});
    ASSERT_EQ(r["success"], true) << r.dump(2);
    ASSERT_EQ(r["erc"]["ran"], true) << r.dump(2);
    EXPECT_EQ(erc_runs(), runs + step.runs);
    // Only this edit's resistor is new (KiCad 10 finds it differs from the
    // KiCad 9 library it came from): an ERC before from the memo would count
    // the edited library's mismatch as this edit's too.
    EXPECT_EQ(violation_types(r["erc"]["added"]),
              (std::multiset<std::string>{"pin_not_connected", "pin_not_connected", "lib_symbol_mismatch"}))
        << r["erc"].dump(2);
    EXPECT_TRUE(r["erc"]["resolved"].empty()) << r["erc"].dump(2);
  }
}

// A built schematic's many sheet edits hold their ERC for one check of the
// finished sheet, which the next edit of it reuses; KiCad's netlist is read
// once for the comparison with the nets asked for.
TEST_F(SchEditVerbs, ABuiltSchematicRunsKicadOnceForItsNetlistAndOnceForErc) {
  const fs::path folder = dir_.path / "built";
  fs::create_directories(folder);
  const std::size_t erc = erc_runs(), netlists = cli_runs("sch export netlist "), all = cli_runs();
  const json r = call(peer(), "kicad_build_schematic",
                      {{"schPath", (folder / "divider.kicad_sch").string()},
                       {"libraryPath", (kSymbols / "Device.kicad_sym").string()},
                       {"parts", {{{"ref", "R1"}, {"symbol", "R"}}, {{"ref", "R2"}, {"symbol", "R"}},
                                  {{"ref", "C1"}, {"symbol", "C"}, {"block", "out"}}}},
                       {"nets", {{"IN", {"R1.1"}}, {"MID", {"R1.2", "R2.1", "C1.1"}}, {"GND", {"R2.2", "C1.2"}}}}});
  ASSERT_EQ(r["success"], true) << r.dump(2);
  EXPECT_EQ(r["mismatches"], json::array());
  EXPECT_EQ(erc_runs(), erc + 1);
  EXPECT_EQ(cli_runs("sch export netlist "), netlists + 1);
  EXPECT_EQ(cli_runs(), all + 2) << "nothing else ran";

  // The build's ERC is the ERC before of the first edit after it.
  const json moved = call(peer(), "kicad_sch_move",
                          {{"filePath", (folder / "divider.kicad_sch").string()}, {"reference", "C1"}, {"by", {2.54, 0}}});
  ASSERT_EQ(moved["success"], true) << moved.dump(2);
  ASSERT_EQ(moved["erc"]["ran"], true) << moved.dump(2);
  EXPECT_EQ(erc_runs(), erc + 2);
  EXPECT_EQ(cli_runs(), all + 3);
}

// A dry run costs no kicad-cli and tells the same story as the write; a
// stretched move then keeps KiCad's netlist exactly as it was.
TEST_F(SchEditVerbs, StretchedMoveKeepsTheNetlistAndItsDryRunTellsTheSameStory) {
  const fs::path sheet = demo_copy(kEcc83);
  const std::string before = read_file(sheet);
  const Partition nets_before = kicad_partition(sheet);
  const json args = {{"filePath", sheet.string()}, {"reference", "R1"}, {"by", {2.54, 0}}, {"stretch", true}};
  const std::size_t runs = erc_runs();
  const json dry = call(peer(), "kicad_sch_move", with(args, "dryRun", true));
  ASSERT_EQ(dry["success"], true) << dry.dump(2);
  EXPECT_EQ(dry["dryRun"], true);
  EXPECT_EQ(dry["_next"], json::array());
  EXPECT_EQ(erc_runs(), runs);
  EXPECT_EQ(read_file(sheet), before);
  EXPECT_FALSE(fs::exists(sheet.string() + ".bak"));

  const json r = call(peer(), "kicad_sch_move", args);
  ASSERT_EQ(r["success"], true) << r.dump(2);
  const std::string summary = r["output"].get<std::string>().substr(0, r["output"].get<std::string>().find("; ERC"));
  EXPECT_EQ(dry["output"], "Dry run, nothing written: " + summary);
  EXPECT_EQ(summary, "Moved R1 (1 unit(s)) from (157.48, 85.09) to (160.02, 85.09); 2 wire(s) stretched, 2 added in "
                     "ecc83-pp.kicad_sch");
  for (const char* key : {"from", "to", "delta", "units", "wiresMoved"}) EXPECT_EQ(dry[key], r[key]) << key;
  EXPECT_EQ(r["erc"]["delta"], json({{"errors", 0}, {"warnings", 0}}));
  EXPECT_EQ(kicad_partition(sheet), nets_before);
  std::set<std::string> touched = uuid_set(r["units"]);
  for (const char* key : {"wiresMoved", "wiresAdded"})
    for (const json& u : r[key]) touched.insert(u.get<std::string>());
  for (const json& j : r["junctionsAdded"]) touched.insert(j["uuid"].get<std::string>());
  EXPECT_EQ(items_outside(read_file(sheet), touched), items_outside(before, touched));
}

// A rotation names as detached exactly the pins KiCad's netlist shows newly
// unconnected.
TEST_F(SchEditVerbs, RotationDetachesExactlyThePinsTheNetlistLoses) {
  const fs::path sheet = demo_copy(kEcc83);
  const Partition before = kicad_partition(sheet);
  const json r = call(bare(), "kicad_sch_rotate", {{"filePath", sheet.string()}, {"reference", "R1"}, {"rotation", 90}});
  ASSERT_EQ(r["success"], true) << r.dump(2);
  EXPECT_EQ(r["from"], 180);
  EXPECT_EQ(r["rotation"], 90);
  const Partition after = kicad_partition(sheet);
  std::set<std::string> lost;
  for (const auto& [pin, net] : after)
    if (net.size() == 1 && before.at(pin).size() > 1) lost.insert(pin);
  std::set<std::string> detached;
  for (const json& d : r["detachedPins"]) detached.insert(d["pin"].get<std::string>());
  EXPECT_EQ(detached, lost);
  EXPECT_EQ(detached, (std::set<std::string>{"R1.1", "R1.2"}));
  EXPECT_EQ(r["output"], "Rotated R1 (1 unit(s)) from 180 to 90 degrees in ecc83-pp.kicad_sch; 2 wired pin(s) moved off "
                         "their wires; ERC not run (no kicad-cli)");
}

// A batch is one read, one write and one ERC pair; one whose third op fails
// writes nothing, keeps the old backup and runs no ERC.
TEST_F(SchEditVerbs, BatchIsAllOrNothingWithOneErcPair) {
  const fs::path sheet = demo_copy(kEcc83);
  write_file(sheet.string() + ".bak", "an older backup\n");
  const std::string before = read_file(sheet);
  std::size_t runs = erc_runs();
  const json failed = call(peer(), "kicad_sch_batch",
                           {{"filePath", sheet.string()},
                            {"ops",
                             {{{"op", "set_property"}, {"reference", "R1"}, {"name", "Value"}, {"value", "1k"}},
                              {{"op", "sch_wire"}, {"points", {{10, 10}, {20, 10}}}},
                              {{"op", "move"}, {"reference", "R99"}, {"by", {1, 0}}}}}});
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["errorCode"], "not_found");
  EXPECT_EQ(failed["failedOp"], 2);
  EXPECT_EQ(failed["completedBeforeFailure"], 2);
  EXPECT_EQ(failed["error"], "ops[2] (move) failed: no symbol with reference R99 on this sheet");
  EXPECT_EQ(failed["_hint"], "Nothing was written: the batch is all or nothing. kicad_sch_components lists the "
                             "references on the sheet.");
  EXPECT_EQ(failed.contains("_reportIssues"), !trelvo::is_user_failure(failed)) << failed.dump();
  EXPECT_EQ(read_file(sheet), before);
  EXPECT_EQ(read_file(sheet.string() + ".bak"), "an older backup\n");
  EXPECT_EQ(erc_runs(), runs);

  const json good = call(peer(), "kicad_sch_batch",
                         {{"filePath", sheet.string()},
                          {"ops",
                           {{{"op", "set_property"}, {"reference", "R1"}, {"name", "Value"}, {"value", "1k"}},
                            {{"op", "sch_wire"}, {"points", {{12.7, 12.7}, {25.4, 12.7}}}},
                            {{"op", "kicad_sch_text"}, {"text", "gain stage"}, {"at", {30, 30}}}}}});
  ASSERT_EQ(good["success"], true) << good.dump(2);
  EXPECT_EQ(erc_runs(), runs + 2);
  EXPECT_EQ(good["ops"], 3);
  EXPECT_EQ(good["mutated"], true);
  EXPECT_EQ(good["ercBefore"], good["erc"]["before"]);
  EXPECT_EQ(good["output"].get<std::string>().substr(0, 69),
            "Applied 3 op(s) (set_property, wire, text) in one write to ecc83-pp.k");
  EXPECT_EQ(read_file(sheet.string() + ".bak"), before);
  EXPECT_EQ(violation_types(good["erc"]["added"]), (std::multiset<std::string>{"wire_dangling", "unconnected_wire_endpoint",
                                                                               "unconnected_wire_endpoint"}))
      << good["erc"].dump(2);
}

// A written edit tells the caller to reload an editor only when one holds
// the sheet: KiCad's lock file beside the sheet, or beside its project's
// root sheet for a sub-sheet (the Schematic Editor locks the root it
// opened). The locks name another machine, so no KiCad running here can
// make them look stale.
TEST_F(SchEditVerbs, ReloadAdviceOnlyWhenAnEditorHoldsTheSheet) {
  const fs::path demo = "/usr/share/kicad/demos/complex_hierarchy";
  for (const char* name : {"complex_hierarchy.kicad_sch", "complex_hierarchy.kicad_pro", "ampli_ht.kicad_sch"})
    fs::copy_file(demo / name, dir_.path / name);
  const fs::path ecc = demo_copy(kEcc83), sub = dir_.path / "ampli_ht.kicad_sch";
  const auto lock_beside = [](const fs::path& sheet) {
    write_file(sheet.parent_path() / ("~" + sheet.filename().string() + ".lck"),
               "{\"hostname\":\"another-desk\",\"username\":\"tovi\"}");
  };
  struct Case {
    const char* why;
    fs::path sheet;
    fs::path locked;  // the file KiCad's lock is written beside; empty: none
    bool reload;
  };
  const Case cases[] = {
      {"no editor holds the sheet", ecc, {}, false},
      {"an editor holds the sheet", ecc, ecc, true},
      {"no editor holds the project", sub, {}, false},
      {"an editor holds the sub-sheet's project", sub, dir_.path / "complex_hierarchy.kicad_sch", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (!c.locked.empty()) lock_beside(c.locked);
    const json r = call(bare(), "kicad_sch_label", {{"filePath", c.sheet.string()}, {"text", "X11"}, {"at", {12.7, 12.7}}});
    ASSERT_EQ(r["success"], true) << r.dump(2);
    const std::string hint = r.value("_hint", "");
    EXPECT_EQ(hint.find("Reload the open editor") != std::string::npos, c.reload) << hint;
    EXPECT_EQ(r.contains("reloadHint"), c.reload) << r.dump(2);
    const json next = c.reload ? json{"kicad_close", "kicad_open_schematic", "kicad_run_erc"} : json::array({"kicad_run_erc"});
    EXPECT_EQ(r["_next"], next);
    EXPECT_TRUE(hint.starts_with("Written to disk with a .bak beside it. ERC did not run")) << hint;
  }
}

// The standard's op names write the same file as the native ones.
TEST_F(SchEditVerbs, StandardOpNamesWriteTheSameFileAsNativeOnes) {
  const fs::path a = demo_copy(kEcc83, "a.kicad_sch"), b = demo_copy(kEcc83, "b.kicad_sch");
  const json native = call(bare(), "kicad_sch_batch",
                           {{"filePath", a.string()},
                            {"ops",
                             {{{"op", "rotate"}, {"reference", "R1"}, {"rotation", 90}},
                              {{"op", "move"}, {"reference", "C1"}, {"to", {50.8, 50.8}}},
                              {{"op", "set_property"}, {"reference", "R2"}, {"name", "Value"}, {"value", "4k7"}},
                              {{"op", "delete"}, {"reference", "R3"}}}}});
  const json standard = call(bare(), "kicad_sch_batch",
                             {{"filePath", b.string()},
                              {"ops",
                               {{{"op", "sch_edit"}, {"reference", "R1"}, {"rotation", 90}},
                                {{"op", "kicad_sch_edit"}, {"reference", "C1"}, {"to", {50.8, 50.8}}},
                                {{"op", "sch_edit"}, {"reference", "R2"}, {"name", "Value"}, {"value", "4k7"}},
                                {{"op", "sch_edit"}, {"reference", "R3"}, {"delete", true}}}}});
  ASSERT_EQ(native["success"], true) << native.dump(2);
  ASSERT_EQ(standard["success"], true) << standard.dump(2);
  EXPECT_EQ(native["erc"]["ran"], false);
  EXPECT_EQ(read_file(a), read_file(b));
  EXPECT_EQ(standard["results"][3]["op"], "delete");
}

// kicad_sch_pins reports, for every pin of real demo sheets, the same pins
// KiCad's netlist puts on its net.
TEST_F(SchEditVerbs, PinConnectivityAgreesWithKicadsNetlistOnDemoSheets) {
  for (const char* demo : {"ecc83/ecc83-pp.kicad_sch", "simulation/laser_driver/laser_driver.kicad_sch"}) {
    SCOPED_TRACE(demo);
    const fs::path sheet = demo_copy(fs::path("/usr/share/kicad/demos") / demo);
    const Partition nets = kicad_partition(sheet);
    const json r = call(bare(), "kicad_sch_pins", {{"filePath", sheet.string()}});
    ASSERT_EQ(r["success"], true) << r.dump(2);
    std::size_t checked = 0;
    for (const json& s : r["symbols"]) {
      const std::string ref = s["reference"];
      if (ref.rfind('#', 0) == 0) continue;
      for (const json& p : s["pins"]) {
        const std::string self = ref + "." + p["number"].get<std::string>();
        std::set<std::string> ours{self};
        for (const json& c : p["connectedPins"])
          if (c.get<std::string>().rfind('#', 0) != 0) ours.insert(c.get<std::string>());
        ASSERT_TRUE(nets.count(self)) << self;
        EXPECT_EQ(ours, nets.at(self)) << self;
        ++checked;
      }
    }
    EXPECT_GT(checked, 10u);
  }
}

// A pin on a wire's middle is not on it, and a wire end on another wire's
// middle joins it only at a junction: the pins verb and KiCad agree, before
// and after the junction is added.
TEST_F(SchEditVerbs, MidWirePinsAndTeesJoinOnlyAtJunctions) {
  const fs::path sheet = blank_sheet();
  const json built = call(
      bare(), "kicad_sch_batch",
      {{"filePath", sheet.string()},
       {"ops",
        {{{"op", "place_symbol"}, {"libId", "Device:R"}, {"reference", "R1"}, {"at", {55.88, 54.61}}},
         {{"op", "place_symbol"}, {"libId", "Device:R"}, {"reference", "R2"}, {"at", {50.8, 54.61}}},
         {{"op", "place_symbol"}, {"libId", "Device:R"}, {"reference", "R3"}, {"at", {81.28, 26.67}}},
         {{"op", "wire"}, {"points", {{50.8, 50.8}, {71.12, 50.8}}}, {"junctions", false}},
         {{"op", "wire"}, {"points", {{81.28, 30.48}, {60.96, 30.48}, {60.96, 50.8}}}, {"junctions", false}}}}});
  ASSERT_EQ(built["success"], true) << built.dump(2);
  auto pin_links = [&](const std::string& address) {
    const json r = call(bare(), "kicad_sch_pins", {{"filePath", sheet.string()}});
    for (const json& s : r["symbols"])
      for (const json& p : s["pins"])
        if (s["reference"].get<std::string>() + "." + p["number"].get<std::string>() == address) {
          std::set<std::string> out{address};
          for (const json& c : p["connectedPins"]) out.insert(c.get<std::string>());
          return out;
        }
    ADD_FAILURE() << address << " not listed: " << r.dump();
    return std::set<std::string>{};
  };
  Partition nets = kicad_partition(sheet);
  for (const char* pin : {"R1.1", "R2.1", "R3.2"}) {
    EXPECT_EQ(pin_links(pin), std::set<std::string>{pin}) << pin;
    EXPECT_EQ(nets.at(pin), std::set<std::string>{pin}) << pin;
  }
  const json j = call(bare(), "kicad_sch_junction", {{"filePath", sheet.string()}, {"at", {60.96, 50.8}}});
  ASSERT_EQ(j["success"], true) << j.dump(2);
  EXPECT_EQ(j["notNeeded"], json::array());
  nets = kicad_partition(sheet);
  const std::set<std::string> joined{"R2.1", "R3.2"};
  for (const char* pin : {"R2.1", "R3.2"}) {
    EXPECT_EQ(pin_links(pin), joined) << pin;
    EXPECT_EQ(nets.at(pin), joined) << pin;
  }
  EXPECT_EQ(pin_links("R1.1"), std::set<std::string>{"R1.1"}) << "still on the wire's middle";
  EXPECT_EQ(nets.at("R1.1"), std::set<std::string>{"R1.1"});
}

// A power symbol whose pin lands on a wire's middle would join nothing in
// KiCad: the wire is split there with a junction, through the verb and the
// batch op alike; on a wire's end nothing is cut. kicad-cli 10's ERC and
// netlist judge.
TEST_F(SchEditVerbs, APowerPinOnAWiresMiddleSplitsTheWire) {
  struct Case {
    const char* why;
    bool batch;
    double x, y;
    std::size_t splits;
  };
  const Case cases[] = {
      {"the verb, on the bottom run's middle", false, 63.5, 60.96, 1},
      {"the batch op, on the right leg's middle", true, 76.2, 58.42, 1},
      {"on the corner, two wire ends", false, 50.8, 60.96, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path sheet = blank_sheet("power" + std::to_string(n++) + ".kicad_sch");
    const json built = call(
        bare(), "kicad_sch_batch",
        {{"filePath", sheet.string()},
         {"ops",
          {{{"op", "place_symbol"}, {"libId", "Device:R"}, {"reference", "R1"}, {"at", {50.8, 50.8}}},
           {{"op", "place_symbol"}, {"libId", "Device:R"}, {"reference", "R2"}, {"at", {76.2, 50.8}}},
           {{"op", "wire"}, {"points", {{50.8, 54.61}, {50.8, 60.96}, {76.2, 60.96}, {76.2, 54.61}}}}}}});
    ASSERT_EQ(built["success"], true) << built.dump(2);
    const json label = {{"op", "label"}, {"kind", "power"}, {"text", "GND"}, {"at", {c.x, c.y}}};
    const json r = c.batch ? call(bare(), "kicad_sch_batch", {{"filePath", sheet.string()}, {"ops", {label}}})
                           : call(bare(), "kicad_sch_label", with(label, "filePath", sheet.string()));
    ASSERT_EQ(r["success"], true) << r.dump(2);
    const json items = call(bare(), "kicad_sch_items", {{"filePath", sheet.string()}, {"kinds", {"wires", "junctions"}}});
    EXPECT_EQ(items["counts"], json({{"junctions", c.splits}, {"wires", 3 + c.splits}})) << items.dump(2);
    if (!c.batch) {
      EXPECT_EQ(r.value("wireSplits", json::array()).size(), c.splits) << r.dump(2);
      EXPECT_EQ(r["output"].get<std::string>().find("split there with a junction") != std::string::npos, c.splits > 0)
          << r["output"];
    }

    const fs::path report = dir_.path / "power-erc.json";
    const kplat::ChildRun erc = trelvo_test::run_kicad_cli(
        kShim, {"sch", "erc", "--format", "json", "--severity-all", "--output", report.string(), sheet.string()});
    ASSERT_EQ(erc.exit_code, 0) << erc.stderr_text;
    const json found = json::parse(read_file(report));
    std::vector<std::string> unconnected;
    for (const json& page : found["sheets"])
      for (const json& v : page["violations"])
        if (v["type"] == "pin_not_connected")
          for (const json& item : v["items"]) unconnected.push_back(item["description"].get<std::string>());
    for (const std::string& item : unconnected) EXPECT_EQ(item.find("#PWR"), std::string::npos) << item;
    kcore::Result<kcore::KicadNetlist> netlist = kcore::netlist_from_schematic(kShim, sheet);
    ASSERT_TRUE(netlist) << netlist.error().message;
    const auto gnd = std::find_if(netlist->nets.begin(), netlist->nets.end(),
                                  [](const kcore::NetlistNet& net) { return net.name == "GND"; });
    ASSERT_NE(gnd, netlist->nets.end()) << "no GND net";
    std::set<std::string> pins;
    for (const kcore::NetlistNode& node : gnd->nodes) pins.insert(node.ref + "." + node.pin);
    EXPECT_EQ(pins, (std::set<std::string>{"R1.2", "R2.2"}));
  }
}

// Wiring edits change exactly what they say, seen through KiCad's netlist
// once at the end.
TEST_F(SchEditVerbs, WiringEditsConnectWhatTheyNameAndNothingElse) {
  const fs::path sheet = blank_sheet();
  const std::string f = sheet.string();
  struct Step {
    const char* why;
    const char* verb;
    json args;
    const char* output;  // the summary, or its start
  };
  const Step steps[] = {
      {"three resistors", "kicad_sch_batch",
       {{"ops",
         {{{"op", "place_symbol"}, {"libId", "Device:R"}, {"reference", "R1"}, {"at", {50.8, 50.8}}},
          {{"op", "place_symbol"}, {"libId", "Device:R"}, {"reference", "R2"}, {"at", {76.2, 50.8}}},
          {{"op", "place_symbol"}, {"libId", "Device:R"}, {"reference", "R3"}, {"at", {101.6, 50.8}}}}}},
       "Applied 3 op(s) (place_symbol, place_symbol, place_symbol) in one write to blank.kicad_sch"},
      {"R1.2 to R2.2", "kicad_sch_wire", {{"points", {{50.8, 54.61}, {50.8, 60.96}, {76.2, 60.96}, {76.2, 54.61}}}},
       "Drew 3 wire segment(s) through 4 point(s) in blank.kicad_sch"},
      {"split the middle run", "kicad_sch_split_wire", {{"at", {63.5, 60.96}}},
       "Split wire "},
      {"a label names the net", "kicad_sch_label", {{"text", "MID"}, {"at", {63.5, 60.96}}},
       "Added local label MID at (63.5, 60.96) in blank.kicad_sch"},
      {"R3.1 joins by name", "kicad_sch_label", {{"text", "MID"}, {"at", {101.6, 46.99}}, {"kind", "Local"}},
       "Added local label MID at (101.6, 46.99) in blank.kicad_sch"},
      {"R3.2 is left open on purpose", "kicad_sch_no_connect", {{"pin", "R3.2"}},
       "Added a no-connect flag on R3.2 at (101.6, 54.61) in blank.kicad_sch"},
      {"a stray wire", "kicad_sch_wire", {{"points", {{120, 80}, {130, 80}}}, {"junctions", false}},
       "Drew 1 wire segment(s) through 2 point(s) in blank.kicad_sch"},
      {"and its removal", "kicad_sch_delete_wire", {{"from", {130, 80}}, {"to", {120, 80}}},
       "Deleted 1 wire(s) and pruned 0 junction(s) in blank.kicad_sch"},
      {"R1.1 to R2.1 then moved aside", "kicad_sch_wire", {{"points", {{50.8, 46.99}, {76.2, 46.99}}}},
       "Drew 1 wire segment(s) through 2 point(s) in blank.kicad_sch"},
      {"a note", "kicad_sch_text", {{"text", "line1\nline2"}, {"at", {20, 20}}, {"justify", "Right  Top"}},
       "Added text \"line1\\nline2\" at (20, 20) in blank.kicad_sch"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    const json r = call(bare(), s.verb, with(s.args, "filePath", f));
    ASSERT_EQ(r["success"], true) << r.dump(2);
    EXPECT_EQ(r["output"].get<std::string>().rfind(s.output, 0), 0u) << r["output"];
    EXPECT_EQ(r["erc"]["reason"], trelvo::kNoCliReason);
  }
  const Partition nets = kicad_partition(sheet);
  EXPECT_EQ(nets.at("R1.2"), (std::set<std::string>{"R1.2", "R2.2", "R3.1"}));
  EXPECT_EQ(nets.at("R1.1"), (std::set<std::string>{"R1.1", "R2.1"}));
  EXPECT_EQ(nets.at("R3.2"), std::set<std::string>{"R3.2"});
  const std::string text = read_file(sheet);
  EXPECT_NE(text.find("(text \"line1\\nline2\""), std::string::npos);
  EXPECT_NE(text.find("(justify right top)"), std::string::npos);
  const json items = call(bare(), "kicad_sch_items", {{"filePath", f}, {"kinds", {"wires", "labels", "noConnects"}}});
  EXPECT_EQ(items["counts"], json({{"labels", 2}, {"noConnects", 1}, {"wires", 5}})) << items.dump(2);
  EXPECT_EQ(items["output"], "2 labels, 1 noConnects, 5 wires in blank.kicad_sch");
}

// Bad input gets the documented error and leaves the sheet and its backup
// untouched.
TEST_F(SchEditVerbs, BadInputIsRefusedAndTouchesNothing) {
  const fs::path sheet = demo_copy(kEcc83);
  const std::string f = sheet.string();
  write_file(f + ".bak", "older\n");
  fs::create_directory(dir_.path / "folder.kicad_sch");
  write_file(dir_.path / "broken.kicad_sch", "(kicad_sch (version 20231120)\n");
  write_file(dir_.path / "board.kicad_pcb", "(kicad_pcb)\n");
  expect_refused({
      {"kicad_sch_move", {{"reference", "R1"}, {"by", {1, 0}}}, "missing_arg", "filePath is required"},
      {"kicad_sch_move", {{"filePath", (dir_.path / "board.kicad_pcb").string()}, {"reference", "R1"}},
       "wrong_file_type", nullptr},
      {"kicad_sch_wire", {{"filePath", (dir_.path / "folder.kicad_sch").string()}, {"points", {{0, 0}, {1, 0}}}},
       "file_not_found", nullptr},
      {"kicad_sch_label", {{"filePath", (dir_.path / "broken.kicad_sch").string()}, {"text", "A"}, {"at", {0, 0}}},
       "parse_failed", nullptr},
      {"kicad_sch_label", {{"filePath", f}, {"text", "A"}, {"at", {1, "2"}}}, "bad_arg", "at[1] is not a number"},
      {"kicad_sch_wire", {{"filePath", f}, {"points", {{1, 2}, {1, "2"}}}}, "bad_arg", "points[1] is not [x_mm, y_mm]"},
      {"kicad_sch_move", {{"filePath", f}, {"reference", "R99"}, {"by", {1, 0}}}, "not_found",
       "no symbol with reference R99 on this sheet"},
      // The part and its unit are found before the delta is judged; each refusal keeps its hint.
      {"kicad_sch_move", {{"filePath", f}, {"reference", "R99"}}, "not_found", "no symbol with reference R99 on this sheet",
       "kicad_sch_components lists the references on the sheet."},
      {"kicad_sch_move", {{"filePath", f}, {"reference", "R1"}, {"unit", 3}, {"to", "here"}}, "not_found",
       "R1 has no placed unit 3", "kicad_sch_components lists the placed units."},
      {"kicad_sch_move", {{"filePath", f}, {"reference", "R1"}}, "missing_arg", "to or by is required",
       "Pass to as [x_mm, y_mm] (where the anchor lands) or by as [dx_mm, dy_mm]."},
      {"kicad_sch_move", {{"filePath", f}, {"reference", "R1"}, {"to", {1, "2"}}}, "bad_arg", "to[1] is not a number",
       nullptr},
      // A label edit names its selection, then the labels it finds, before the changes it cannot read.
      {"kicad_sch_edit_label", {{"filePath", f}, {"by", "x"}}, "missing_arg", "uuid, text or net is required",
       "Pick the labels by uuid (kicad_sch_items lists them), by text (+ at), or by net."},
      {"kicad_sch_edit_label", {{"filePath", f}, {"text", "NOPE"}, {"to", {1, "x"}}}, "not_found",
       "no label matches NOPE", "kicad_sch_items {kinds:[\"labels\"]} lists every label with its text, point and uuid."},
      {"kicad_sch_no_connect", {{"filePath", f}, {"pin", "R1.9"}}, "pin_not_found", "R1 has no pin 9 (numbers: 1, 2)"},
      {"kicad_sch_set_property", {{"filePath", f}, {"reference", "R1"}, {"name", "Reference"}, {"value", "R2"}},
       "edit_failed", "reference R2 is already used on this sheet"},
      {"kicad_sch_set_property", {{"filePath", f}, {"reference", "R404"}, {"name", "Reference"}, {"value", "R2"}},
       "edit_failed", "reference R2 is already used on this sheet"},
      // A reference no part of the sheet carries is named as on any sheet.
      {"kicad_sch_set_property", {{"filePath", f}, {"reference", "R404"}, {"name", "Value"}, {"value", "1k"}},
       "edit_failed", "no symbol with reference R404 on this sheet"},
      {"kicad_sch_split_wire", {{"filePath", f}, {"at", {0, 0}}}, "not_on_wire",
       "no wire passes through (0, 0) away from its ends"},
      {"kicad_sch_rotate", {{"filePath", f}, {"reference", "R1"}, {"rotation", 45}}, "bad_arg",
       "rotation must be 0, 90, 180 or 270 (got 45)"},
      {"kicad_sch_items", {{"filePath", f}, {"kinds", {"wires", "Wires"}}}, "bad_arg", "unknown kind Wires"},
      {"kicad_sch_place_symbol", {{"filePath", f}, {"libId", "R"}, {"reference", "R9"}, {"at", {0, 0}}}, "bad_arg",
       "libId R is not Library:Symbol"},
      {"kicad_sch_batch", {{"filePath", f}, {"ops", {{{"op", "kicad_sch_batch"}}}}}, "bad_arg",
       "ops[0] is a batch; batches do not nest"},
  }, sheet, false);
}

// The wiring edits' refusals, word for word with their hints, on a small
// sheet of our own: two wires crossing at (10, 10), three meeting at a
// junction at (50, 50), a flag at (80, 80) and a wire that lost its points.
TEST_F(SchEditVerbs, WiringRefusalsSayWhatWentWrong) {
  const fs::path sheet = dir_.path / "wiring.kicad_sch";
  auto wire = [](const char* a, const char* b, const char* uuid) {
    return std::string("\t(wire (pts (xy ") + a + ") (xy " + b + ")) (stroke (width 0) (type default)) (uuid \"" + uuid +
           "\"))\n";
  };
  write_file(sheet, std::string("(kicad_sch (version 20231120) (generator \"eeschema\") (generator_version \"8.0\")\n"
                                "\t(uuid \"5a1e0000-0000-4000-8000-000000000001\") (paper \"A4\") (lib_symbols)\n"
                                "\t(junction (at 50 50) (diameter 0) (color 0 0 0 0) (uuid \"j1\"))\n"
                                "\t(no_connect (at 80 80) (uuid \"n1\"))\n") +
                        wire("0 10", "20 10", "w1") + wire("10 0", "10 20", "w2") + wire("40 50", "50 50", "w3") +
                        wire("50 50", "60 50", "w4") + wire("50 50", "50 60", "w5") +
                        "\t(wire (stroke (width 0) (type default)) (uuid \"w9\"))\n"
                        "\t(sheet_instances (path \"/\" (page \"1\")))\n)\n");
  write_file(sheet.string() + ".bak", "older\n");
  const char* junctions = "kicad_sch_items {kinds:[\"junctions\"]} lists every junction.";
  const char* flags = "kicad_sch_items {kinds:[\"noConnects\"]} lists every flag.";
  const char* on_wire =
      "kicad_sch_items {kinds:[\"wires\"]} lists every wire with its ends; the point must be strictly between them.";
  const char* wires = "kicad_sch_items {kinds:[\"wires\"]} lists every wire with its ends and uuid.";
  const char* by_uuid = "Nothing was written. kicad_sch_items {kinds:[\"wires\"]} lists the wire uuids.";
  expect_refused({
      {"kicad_sch_junction", json::object(), "missing_arg", "at or points is required",
       "Pass at as [x, y] or points as [[x, y], ...]."},
      {"kicad_sch_junction", {{"at", {50, 50}}}, "already_there", "every point already has a junction",
       "Nothing to add; kicad_sch_items {kinds:[\"junctions\"]} lists them."},
      {"kicad_sch_junction", {{"remove", true}, {"uuid", "w1"}}, "wrong_kind", nullptr, junctions},
      {"kicad_sch_junction", {{"remove", true}, {"at", {1, 1}}}, "not_found", "no junction at (1, 1)", junctions},
      {"kicad_sch_junction", {{"remove", true}}, "missing_arg", "uuid, at or points is required",
       "Name the junctions to remove."},
      {"kicad_sch_no_connect", {{"pin", "R1.9"}}, "not_found", nullptr,
       "Pins are matched by number first, then by name; kicad_sch_pins lists them."},
      {"kicad_sch_no_connect", json::object(), "missing_arg", "pin, pins, at or points is required",
       "Name the pin (U1.12 or U1.PA10) or pass at as [x_mm, y_mm]."},
      {"kicad_sch_no_connect", {{"at", {80, 80}}}, "already_flagged", "every target already has a no-connect flag",
       "Nothing to add; kicad_sch_items {kinds:[\"noConnects\"]} lists the flags."},
      {"kicad_sch_no_connect", {{"remove", true}, {"uuid", "w1"}}, "wrong_kind", nullptr, flags},
      {"kicad_sch_no_connect", {{"remove", true}, {"at", {1, 1}}}, "not_found", "no no-connect flag at (1, 1)", flags},
      {"kicad_sch_no_connect", {{"remove", true}}, "missing_arg", "pin, pins, at, points or uuid is required",
       "Name the flags to remove."},
      {"kicad_sch_split_wire", {{"at", {0, 10}}}, "not_on_wire", "no wire passes through (0, 10) away from its ends",
       on_wire},
      {"kicad_sch_split_wire", {{"at", {5, 10}}, {"uuid", "w2"}}, "not_on_wire",
       "no wire w2 passes through (5, 10) away from its ends", on_wire},
      {"kicad_sch_split_wire", {{"at", {10, 10}}}, "ambiguous", "2 wires pass through (10, 10); pass uuid to pick one",
       on_wire},
      {"kicad_sch_delete_wire", {{"from", {0, 0}}, {"to", {1, 1}}}, "not_found", "no wire runs from (0, 0) to (1, 1)",
       wires},
      {"kicad_sch_delete_wire", {{"at", {1, 1}}}, "not_found", "no wire passes through (1, 1)", wires},
      {"kicad_sch_delete_wire", {{"from", {1, 1}}}, "missing_arg", "uuid, uuids, from+to, or at is required",
       "Name the wires by uuid (kicad_sch_items lists them), by their two ends, or by a point they pass through."},
      {"kicad_sch_delete_wire", {{"uuid", "nope"}}, "not_found", "no item with uuid nope on this sheet", by_uuid},
      {"kicad_sch_delete_wire", {{"uuid", "j1"}}, "wrong_kind", "j1 is a junction, not a wire", by_uuid},
      {"kicad_sch_delete_wire", {{"uuid", "w9"}}, "parse_failed", "wire w9 has no (pts ..)", by_uuid},
      {"kicad_sch_bus", {{"points", {{0, 0}}}}, nullptr, nullptr,
       "Pass points as [[x, y], [x, y], ...] with at least two distinct entries."},
      {"kicad_sch_bus_entry", {{"at", {0, 0}}, {"direction", " Sideways "}}, "bad_arg",
       "direction sideways is not up-right, down-right, up-left or down-left", "Or pass size as [dx, dy]."},
      {"kicad_sch_bus_entry", {{"at", {0, 0}}, {"size", {2.54, 0}}}, nullptr, nullptr, "Nothing was written."},
      {"kicad_sch_move_region", {{"box", {1, 2, 3}}}, "missing_arg", "box is required as [x1, y1, x2, y2]",
       "Two opposite corners in millimetres, sheet coordinates."},
      {"kicad_sch_move_region", {{"box", {0, 0, 1, 1}}}, "missing_arg", "by is required",
       "Pass by as [dx_mm, dy_mm] (or dx and dy)."},
      {"kicad_sch_move_region", {{"box", {100, 100, 110, 112.7}}, {"dx", 1}}, "nothing_in_box",
       "nothing lies inside [100, 100, 110, 112.7]",
       "kicad_sch_components and kicad_sch_items give the coordinates of what is on the sheet."},
      // A batch checks and runs its steps in order: a step that fails on the
      // sheet is named before a later step's unknown op.
      {"kicad_sch_batch", json::object(), "missing_arg", "ops is required",
       "Pass ops as a list of {\"op\": \"sch_place_part\" | \"place_symbol\", ...that verb's arguments}."},
      {"kicad_sch_batch", {{"ops", {{{"at", {0, 0}}}}}}, "bad_arg", "ops[0] has no op",
       "Every op names its operation: {\"op\": \"sch_place_part\", ...}."},
      {"kicad_sch_batch", {{"ops", {{{"op", "junction"}, {"at", {1, 1}}}, {{"op", "bogus"}}}}}, "bad_arg",
       "ops[1]: unknown op bogus", nullptr},
      {"kicad_sch_batch", {{"ops", {{{"op", "junction"}, {"at", {50, 50}}}, {{"op", "bogus"}}}}}, "already_there",
       "ops[0] (junction) failed: every point already has a junction",
       "Nothing was written: the batch is all or nothing. Nothing to add; kicad_sch_items {kinds:[\"junctions\"]} "
       "lists them."},
      {"kicad_sch_batch", {{"ops", {{{"op", "junction"}, {"at", {50, 50}}}, {{"op", "junction"}}}}}, "already_there",
       "ops[0] (junction) failed: every point already has a junction", nullptr},
  }, sheet, true);
  // The sheet is read before an operation looks at its arguments.
  const std::string broken = (dir_.path / "broken.kicad_sch").string();
  write_file(broken, "(kicad_sch (version 20231120)\n");
  expect_refused({
      {"kicad_sch_junction", {{"filePath", broken}, {"at", {1, "2"}}}, "parse_failed", nullptr},
      {"kicad_sch_move_region", {{"filePath", broken}, {"box", {1, 2, 3}}}, "parse_failed", nullptr},
      {"kicad_sch_batch", {{"filePath", broken}, {"ops", {{{"op", "bogus"}}}}}, "parse_failed", nullptr},
      {"kicad_sch_batch", {{"filePath", broken}}, "parse_failed", nullptr},
  }, sheet, false);
}

// Two edits of one sheet at once: both land (the sheet lock serialises
// them), or one is refused as changed on disk; never one lost silently.
TEST_F(SchEditVerbs, ConcurrentEditsOfOneSheetBothLand) {
  const fs::path sheet = demo_copy(kEcc83);
  // One server for both threads: started lazily inside them, each thread
  // could start its own, and the per-sheet lock serialises one process only.
  const trelvo_test::ServerProcess* server = bare();
  json replies[2];
  std::thread a([&] { replies[0] = call(server, "kicad_sch_set_property", {{"filePath", sheet.string()}, {"reference", "R1"}, {"name", "Value"}, {"value", "A"}}); });
  std::thread b([&] { replies[1] = call(server, "kicad_sch_set_property", {{"filePath", sheet.string()}, {"reference", "R2"}, {"name", "Value"}, {"value", "B"}}); });
  a.join();
  b.join();
  const json parts = call(bare(), "kicad_sch_components", {{"filePath", sheet.string()}, {"references", {"R1", "R2"}}});
  for (int i = 0; i < 2; ++i) {
    if (replies[i]["success"] == true) {
      EXPECT_EQ(parts["components"][i]["value"], i == 0 ? "A" : "B") << replies[i].dump(2);
    } else {
      EXPECT_EQ(replies[i]["errorCode"], "file_changed") << replies[i].dump(2);
    }
  }
}

// The sheet's picture changes only around the edited items: kicad-cli 10's
// SVG of the sheet, drawn before and after each edit, differs inside the new
// text's box, then inside the box of a stub and its label.
TEST_F(SchEditVerbs, PictureChangesOnlyAroundTheEdit) {
  const fs::path sheet = demo_copy(kEcc83);
  int shots = 0;
  auto picture = [&]() {
    const fs::path out = dir_.path / ("shot" + std::to_string(shots++));
    fs::create_directory(out);
    const kplat::ChildRun run =
        trelvo_test::run_kicad_cli(kShim, {"sch", "export", "svg", "--output", out.string(), sheet.string()});
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    auto image = kcore::rasterize_svg(read_file(out / "ecc83-pp.svg"), 1188);
    EXPECT_TRUE(image) << (image ? "" : image.error().message);
    return image ? std::move(*image) : kcore::RasterImage{};
  };
  struct Box {
    double x0 = 1e9, y0 = 1e9, x1 = -1, y1 = -1;
  };
  // Where two pictures differ, in millimetres on the sheet.
  auto changed = [](const kcore::RasterImage& before, const kcore::RasterImage& after) {
    Box b;
    EXPECT_EQ(before.width, after.width);
    EXPECT_EQ(before.height, after.height);
    EXPECT_GT(before.pageWidthMm, 0);
    if (before.width != after.width || before.height != after.height) return b;
    const double mm = before.pageWidthMm / before.width;
    for (std::uint32_t y = 0; y < before.height; ++y)
      for (std::uint32_t x = 0; x < before.width; ++x) {
        const std::size_t at = (static_cast<std::size_t>(y) * before.width + x) * 4;
        // Items drawn in another order blend their edges a little differently.
        int most = 0;
        for (std::size_t k = 0; k < 4; ++k) most = std::max(most, std::abs(before.pixels[at + k] - after.pixels[at + k]));
        if (most < 96) continue;
        b.x0 = std::min(b.x0, x * mm), b.y0 = std::min(b.y0, y * mm), b.x1 = std::max(b.x1, x * mm),
        b.y1 = std::max(b.y1, y * mm);
      }
    return b;
  };
  kcore::RasterImage before = picture();
  const json r = call(bare(), "kicad_sch_text", {{"filePath", sheet.string()}, {"text", "GAIN STAGE"}, {"at", {30.48, 30.48}}});
  ASSERT_EQ(r["success"], true) << r.dump(2);
  kcore::RasterImage after = picture();
  Box text = changed(before, after);
  ASSERT_GE(text.x1, 0) << "the text shows";
  // Ten letters of 1.27 mm, left-bottom justified at (30.48, 30.48), with a margin of 2 mm.
  EXPECT_GE(text.x0, 30.48 - 2);
  EXPECT_LE(text.x1, 30.48 + 10 * 1.27 + 2);
  EXPECT_GE(text.y0, 30.48 - 1.27 - 2);
  EXPECT_LE(text.y1, 30.48 + 2);

  // A 5.08 mm stub off R1's pin 1 with a four-letter label at its end.
  const json stub = call(bare(), "kicad_sch_connect_to_net",
                         {{"filePath", sheet.string()}, {"pins", "R1.1"}, {"net", "TEST"}, {"length", 5.08}});
  ASSERT_EQ(stub["success"], true) << stub.dump(2);
  before = std::move(after);
  after = picture();
  const Box wired = changed(before, after);
  ASSERT_GE(wired.x1, 0) << "the stub and label show";
  const json from = stub["connected"][0]["from"], end = stub["connected"][0]["end"];
  const double reach = 4 * 1.27 + 2;  // the label's text, and a margin
  EXPECT_GE(wired.x0, std::min(from[0].get<double>(), end[0].get<double>()) - reach);
  EXPECT_LE(wired.x1, std::max(from[0].get<double>(), end[0].get<double>()) + reach);
  EXPECT_GE(wired.y0, std::min(from[1].get<double>(), end[1].get<double>()) - reach);
  EXPECT_LE(wired.y1, std::max(from[1].get<double>(), end[1].get<double>()) + reach);
}


// The net each pin is on in KiCad's netlist, by name.
std::map<std::string, std::string> kicad_pin_nets(const fs::path& sheet) {
  kcore::Result<kcore::KicadNetlist> netlist = kcore::netlist_from_schematic(kShim, sheet);
  EXPECT_TRUE(netlist) << (netlist ? "" : netlist.error().message);
  std::map<std::string, std::string> out;
  if (netlist)
    for (const kcore::NetlistNet& net : netlist->nets)
      for (const kcore::NetlistNode& n : net.nodes) out[n.ref + "." + n.pin] = net.name;
  return out;
}

// A power symbol takes the definition the sheet already uses for its net
// (ecc83-pp's own ecc83-pp:GND), by both verbs that place one; without one,
// a library file given names its lib id by its stem, as the project's table
// does. kicad-cli 10's ERC finds no new library issue either way.
TEST_F(SchEditVerbs, PowerSymbolsUseTheSheetsOwnDefinitionOfTheirNet) {
  // The demo as its project: its table names its own library.
  const fs::path project = dir_.path / "ecc83";
  fs::create_directories(project);
  for (const char* name : {"ecc83-pp.kicad_sch", "ecc83-pp.kicad_pro", "ecc83-pp.kicad_sym", "sym-lib-table"})
    fs::copy_file(kEcc83.parent_path() / name, project / name);
  const fs::path ecc = project / "ecc83-pp.kicad_sch", blank = blank_sheet("rails.kicad_sch");
  // KiCad's +5V in a project library whose nickname is its file's stem.
  std::string lib = "(kicad_symbol_lib (version 20241209) (generator \"kicad_symbol_editor\")";
  auto five = kcore::load_symbol_flattened(read_file(kSymbols / "power.kicad_sym"), "+5V");
  ASSERT_TRUE(five);
  kcore::sexpr_write(*five, lib);
  write_file(dir_.path / "rails.kicad_sym", lib + ")\n");
  std::string table = read_file(dir_.path / "sym-lib-table");
  table.insert(table.rfind(')'),
               "\t(lib (name \"rails\")(type \"KiCad\")(uri \"${KIPRJMOD}/rails.kicad_sym\")(options \"\")(descr \"\"))\n");
  write_file(dir_.path / "sym-lib-table", table);
  ASSERT_EQ(call(bare(), "kicad_sch_place_symbol",
                 {{"filePath", blank.string()}, {"libId", "Device:R"}, {"reference", "R1"}, {"at", {101.6, 76.2}}})["success"],
            true);
  struct Case {
    const char* why;
    const char* verb;
    fs::path sheet;
    json args;
    const char* libId;
  };
  const Case cases[] = {
      {"a stub to the sheet's own GND", "kicad_sch_connect_to_net", ecc,
       {{"pins", {"R4.2"}}, {"net", "GND"}, {"kind", "power"}}, "ecc83-pp:GND"},
      {"a power label of the sheet's own GND", "kicad_sch_label", ecc,
       {{"text", "GND"}, {"kind", "power"}, {"at", {50.8, 50.8}}}, "ecc83-pp:GND"},
      {"a stub to +5V read from a library file", "kicad_sch_connect_to_net", blank,
       {{"pins", {"R1.1"}}, {"net", "+5V"}, {"kind", "power"}, {"libraryPath", (dir_.path / "rails.kicad_sym").string()}},
       "rails:+5V"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const json r = call(peer(), c.verb, with(c.args, "filePath", c.sheet.string()));
    ASSERT_EQ(r["success"], true) << r.dump(2);
    EXPECT_EQ(r["libId"], c.libId);
    ASSERT_EQ(r["erc"]["ran"], true) << r.dump(2);
    EXPECT_EQ(violation_types(r["erc"]["added"]).count("lib_symbol_issues"), 0u) << r["erc"].dump(2);
    EXPECT_NE(read_file(c.sheet).find("(lib_id \"" + std::string(c.libId) + "\")"), std::string::npos);
  }
  EXPECT_EQ(read_file(ecc).find("(lib_id \"power:"), std::string::npos) << "no definition of a library the project lacks";
}

// Parts from KiCad's own libraries (a two-unit op-amp, a resistor, an MCU
// with named pins, power:GND) wired by pin address over HTTP: every write
// runs one ERC pair whose resolved violations are the open pins it wired,
// KiCad's netlist then shows the intended nets, and nothing else in the file
// moves.
TEST_F(SchEditVerbs, PinsWiredByAddressLandOnTheNetsTheyName) {
  const fs::path sheet = blank_sheet();
  const std::string f = sheet.string();
  const json built = call(bare(), "kicad_sch_batch",
                          {{"filePath", f},
                           {"ops",
                            {{{"op", "place_symbol"}, {"libId", "Amplifier_Operational:LM358"}, {"reference", "U1"},
                              {"at", {101.6, 76.2}}},
                             {{"op", "place_symbol"}, {"libId", "Device:R"}, {"reference", "R1"}, {"at", {139.7, 76.2}}},
                             {{"op", "place_symbol"}, {"libId", "MCU_Microchip_ATtiny:ATtiny85-20P"}, {"reference", "U2"},
                              {"at", {50.8, 127}}},
                             {{"op", "bus"}, {"points", {{88.9, 101.6}, {88.9, 139.7}}}}}}});
  ASSERT_EQ(built["success"], true) << built.dump(2);
  struct Step {
    const char* why;
    const char* verb;
    json args;
    const char* output;
    std::size_t resolved_open_pins;  // pin_not_connected the edit resolves
    std::multiset<std::string> added = {};
  };
  const Step steps[] = {
      {"an L route from the op-amp's output to R1", "kicad_sch_connect_pins", {{"from", "U1.1"}, {"to", "R1.1"}},
       "Wired 1 pin pair(s) (0 junction(s) added) in blank.kicad_sch", 2},
      {"R1 and the MCU's GND pin to a power symbol each", "kicad_sch_connect_to_net",
       {{"pins", {"R1.2", "U2.GND"}}, {"net", "GND"}, {"kind", "power"}},
       "Connected 2 pin(s) to GND (power symbol) in blank.kicad_sch", 2,
       {"power_pin_not_driven"}},  // GND has no driver on this sheet
      {"a named MCU pin and the op-amp's input to one label", "kicad_sch_connect_to_net",
       {{"pins", {"U2.PB2", "U1.3"}}, {"net", "SIG"}},
       "Connected 2 pin(s) to SIG (label) in blank.kicad_sch", 2},
      {"two MCU pins fanned onto the bus", "kicad_sch_connect_to_bus",
       {{"pins", {"U2.PB1", "U2.5"}}, {"prefix", "D"}, {"busLabel", "D[0..1]"}},
       "Fanned 2 pin(s) onto the bus with member labels D0, D1 in blank.kicad_sch", 2,
       {"isolated_pin_label", "isolated_pin_label"}},  // each member has one pin here
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    const std::string before = read_file(sheet);
    const json r = call(peer(), s.verb, with(s.args, "filePath", f));
    ASSERT_EQ(r["success"], true) << r.dump(2);
    EXPECT_EQ(r["output"].get<std::string>().rfind(s.output, 0), 0u) << r["output"];
    ASSERT_EQ(r["erc"]["ran"], true) << r.dump(2);
    const std::multiset<std::string> resolved = violation_types(r["erc"]["resolved"]);
    EXPECT_EQ(resolved.count("pin_not_connected"), s.resolved_open_pins) << r["erc"].dump(2);
    EXPECT_EQ(violation_types(r["erc"]["added"]), s.added) << r["erc"].dump(2);
    // Everything the edit made, by uuid; all else stays byte for byte.
    std::set<std::string> made;
    std::function<void(const json&)> gather = [&](const json& v) {
      if (v.is_object()) {
        for (const auto& [k, x] : v.items())
          if ((k == "uuid" || k == "wire" || k == "label" || k == "entry" || k == "busLabel") && x.is_string())
            made.insert(x.get<std::string>());
          else
            gather(x);
      } else if (v.is_array()) {
        for (const json& x : v) gather(x);
        for (const json& x : v)
          if (x.is_string()) made.insert(x.get<std::string>());
      }
    };
    gather(r);
    EXPECT_EQ(items_outside(read_file(sheet), made, {"lib_symbols"}), items_outside(before, {}, {"lib_symbols"}));
  }
  const std::map<std::string, std::string> nets = kicad_pin_nets(sheet);
  auto net_of = [&](const char* pin) { return nets.count(pin) ? nets.at(pin) : std::string("(absent)"); };
  EXPECT_EQ(net_of("U1.1"), net_of("R1.1"));
  EXPECT_EQ(net_of("R1.2"), "GND");
  EXPECT_EQ(net_of("U2.4"), "GND") << "GND is the ATtiny85's pin 4";
  EXPECT_EQ(net_of("U2.7"), "/SIG") << "PB2 is pin 7";
  EXPECT_EQ(net_of("U1.3"), "/SIG");
  EXPECT_EQ(net_of("U2.6"), "/D0") << "PB1 is pin 6";
  EXPECT_EQ(net_of("U2.5"), "/D1");
}


// Where routes, stubs and bus hops go, read back from the pins verb; and bad
// input gets its error and leaves the sheet and its backup as they were.
TEST_F(SchEditVerbs, ConnectionGeometryFollowsThePinsAndBadInputTouchesNothing) {
  const fs::path sheet = blank_sheet();
  const std::string f = sheet.string();
  const json built = call(bare(), "kicad_sch_batch",
                          {{"filePath", f},
                           {"ops",
                            {{{"op", "place_symbol"}, {"libId", "Device:R"}, {"reference", "R1"}, {"at", {50.8, 50.8}}},
                             {{"op", "place_symbol"}, {"libId", "Device:R"}, {"reference", "R2"}, {"at", {76.2, 63.5}},
                              {"rotation", 90}},
                             {{"op", "place_symbol"}, {"libId", "Device:R"}, {"reference", "R3"}, {"at", {127, 50.8}}},
                             {{"op", "bus"}, {"points", {{101.6, 46.99}, {101.6, 76.2}}}},
                             {{"op", "bus"}, {"points", {{152.4, 25.4}, {165.1, 38.1}}}}}}});
  ASSERT_EQ(built["success"], true) << built.dump(2);
  const std::string vertical = built["results"][3]["uuid"], diagonal = built["results"][4]["uuid"];
  std::map<std::string, json> pins;  // address -> {at, direction}
  const json listed = call(bare(), "kicad_sch_pins", {{"filePath", f}, {"connections", false}});
  ASSERT_EQ(listed["success"], true) << listed.dump(2);
  for (const json& sym : listed["symbols"])
    for (const json& p : sym["pins"]) pins[sym["reference"].get<std::string>() + "." + p["number"].get<std::string>()] = p;
  ASSERT_TRUE(pins.count("R1.2") && pins.count("R2.1") && pins.count("R2.2")) << listed.dump(2);
  ASSERT_EQ(pins.at("R1.2")["direction"], "down");
  ASSERT_EQ(pins.at("R2.1")["direction"], "left");
  const json r1_2 = pins.at("R1.2")["at"], r2_1 = pins.at("R2.1")["at"];

  write_file(f + ".bak", "older\n");
  expect_refused({
      {"kicad_sch_connect_pins", {{"from", "R1.9"}, {"to", "R2.1"}}, "pin_not_found", "R1 has no pin 9 (numbers: 1, 2)"},
      {"kicad_sch_connect_pins", {{"pairs", {{"R1.1", "R2.1"}, {"R1.2"}}}}, "bad_arg",
       "pairs[1] is not [\"Ref.Pin\", \"Ref.Pin\"]"},
      {"kicad_sch_connect_pins", {{"from", "R1.1"}, {"to", "R1.1"}}, "same_point",
       "R1.1 and R1.1 already share the point (50.8, 46.99)"},
      {"kicad_sch_connect_pins", {{"to", "R1.1"}}, "missing_arg", "from is required"},
      {"kicad_sch_connect_to_net", {{"pins", "R1.1"}, {"net", "X"}, {"kind", "Bus"}}, "bad_arg",
       "kind bus is not local, global, hierarchical, power or wire"},
      {"kicad_sch_connect_to_net", {{"pins", "R1.1"}, {"net", "X"}, {"length", 0}}, "bad_arg", "length must be positive"},
      {"kicad_sch_connect_to_net", {{"pins", "R1.1"}}, "missing_arg", "net is required"},
      {"kicad_sch_connect_to_net", {{"net", "X"}}, "missing_arg", "pin or pins is required"},
      {"kicad_sch_connect_to_net", {{"pins", {"R1.1", "R7.1"}}, {"net", "X"}}, "not_found", nullptr},
      // The advice names what the verb takes: a net and libraryPath, no libId.
      {"kicad_sch_connect_to_net", {{"pins", "R1.1"}, {"net", "NOSUCH"}, {"kind", "power"}}, "symbol_not_found", nullptr,
       "A power symbol takes the definition the sheet already places for its net; without one it is the symbol named "
       "as the net in the library power of the project's sym-lib-table or the global one (kicad_zelk_library_status "
       "shows the global table). Pass libraryPath, a .kicad_sym holding that symbol, to read it from a file."},
      {"kicad_sch_connect_to_bus", {{"pins", "R1.1"}, {"prefix", "D"}}, "missing_arg",
       "bus is required (2 bus segments on the sheet)"},
      {"kicad_sch_connect_to_bus", {{"pins", "R1.1"}, {"prefix", "D"}, {"bus", diagonal}}, "bad_bus",
       "the bus segment is diagonal"},
      {"kicad_sch_connect_to_bus", {{"pins", "R1.1"}, {"prefix", "D"}, {"bus", "nope"}}, "not_found", "no bus segment nope"},
      {"kicad_sch_connect_to_bus", {{"pins", {"R1.1", "R1.2"}}, {"members", {"D0"}}, {"bus", vertical}}, "bad_arg",
       "1 members for 2 pins", "Give one member name per pin, in the same order."},
      {"kicad_sch_connect_to_bus", {{"pins", "R1.1"}, {"prefix", "D"}, {"bus", vertical}, {"entry", "Sideways"}}, "bad_arg",
       "entry sideways is not up, down, left or right", "up or down for a vertical bus, left or right for a horizontal one."},
      {"kicad_sch_connect_to_bus", {{"pins", "R1.1"}, {"bus", vertical}}, "missing_arg", "members or prefix is required",
       "Name the member nets: members [\"D0\", \"D1\"] in pin order, or prefix \"D\" (+ start)."},
      // The bus is found before the members and the lean are judged.
      {"kicad_sch_connect_to_bus", {{"pins", "R1.1"}, {"bus", "nope"}}, "not_found", "no bus segment nope"},
      {"kicad_sch_connect_to_bus", {{"pins", {"R1.1", "R1.2"}}, {"members", {"D0"}}}, "missing_arg",
       "bus is required (2 bus segments on the sheet)"},
      {"kicad_sch_connect_to_bus", {{"pins", "R1.1"}, {"prefix", "D"}, {"bus", diagonal}, {"entry", "Sideways"}}, "bad_bus",
       "the bus segment is diagonal"},
      // R3 sits level with the bus's top end: an entry leaning up would leave it.
      {"kicad_sch_connect_to_bus", {{"pins", {"R1.2", "R3.1"}}, {"prefix", "D"}, {"bus", vertical}, {"entry", "up"}}, "entry_off_bus",
       nullptr},
  }, sheet, true);

  // R1.2 faces down and R2.1 left: no `first` starts along R1.2's own axis.
  for (const char* first : {"", "h"}) {
    SCOPED_TRACE(first);
    json args = {{"filePath", f}, {"from", "R1.2"}, {"to", "R2.1"}, {"dryRun", true}};
    if (*first) args["first"] = first;
    const json r = call(bare(), "kicad_sch_connect_pins", args);
    ASSERT_EQ(r["success"], true) << r.dump(2);
    const json corner = *first ? json::array({r2_1[0], r1_2[1]}) : json::array({r1_2[0], r2_1[1]});
    EXPECT_EQ(r["routes"][0]["points"], json::array({r1_2, corner, r2_1}));
    EXPECT_EQ(r["routes"][0]["alreadyConnected"], false);
  }
  // A waypoint splits the route into two legs; the second starts on the axis
  // the first ended on.
  const json via = call(bare(), "kicad_sch_connect_pins",
                        {{"filePath", f}, {"from", "R1.2"}, {"to", "R2.1"}, {"via", {{60.96, 58.42}}}, {"dryRun", true}});
  ASSERT_EQ(via["success"], true) << via.dump(2);
  EXPECT_EQ(via["routes"][0]["points"],
            json::array({r1_2, {50.8, 58.42}, {60.96, 58.42}, {r2_1[0], 58.42}, r2_1}));

  // Power symbols turn so their bodies continue along each stub; R1.1 was
  // wired before its stub, R1.2 was not.
  const json wire = call(bare(), "kicad_sch_wire", {{"filePath", f}, {"points", {pins.at("R1.1")["at"], {45.72, 46.99}}}});
  ASSERT_EQ(wire["success"], true) << wire.dump(2);
  const json gnd = call(bare(), "kicad_sch_connect_to_net",
                        {{"filePath", f}, {"pins", {"R1.2", "R1.1"}}, {"net", "GND"}, {"kind", "Power"}, {"length", 5.08}});
  ASSERT_EQ(gnd["success"], true) << gnd.dump(2);
  EXPECT_EQ(gnd["connected"][0]["end"], json::array({50.8, 54.61 + 5.08}));
  EXPECT_EQ(gnd["connected"][0]["powerReference"], "#PWR01");
  EXPECT_EQ(gnd["connected"][1]["powerReference"], "#PWR02");
  EXPECT_EQ(gnd["connected"][0]["alreadyWired"], false);
  EXPECT_EQ(gnd["connected"][1]["alreadyWired"], true);
  const json parts = call(bare(), "kicad_sch_components", {{"filePath", f}, {"references", {"#PWR01", "#PWR02"}}});
  EXPECT_EQ(parts["components"][0]["units"][0]["rotation"], 0) << "body below a stub going down";
  EXPECT_EQ(parts["components"][1]["units"][0]["rotation"], 180) << "body above a stub going up";
  // Labels read away from the body; a stub alone has no label.
  const json labels = call(bare(), "kicad_sch_connect_to_net", {{"filePath", f}, {"pins", "R2.1"}, {"net", "IN"}, {"kind", "global"}});
  ASSERT_EQ(labels["success"], true) << labels.dump(2);
  EXPECT_EQ(labels["output"].get<std::string>().rfind("Connected 1 pin(s) to IN (global_label) in blank.kicad_sch", 0), 0u);
  const json items = call(bare(), "kicad_sch_items", {{"filePath", f}, {"kinds", {"labels"}}});
  ASSERT_EQ(items["labels"].size(), 1u) << items.dump(2);
  EXPECT_EQ(items["labels"][0]["rotation"], 180) << items.dump(2);
  EXPECT_EQ(items["labels"][0]["shape"], "bidirectional");
  const json stub = call(bare(), "kicad_sch_connect_to_net", {{"filePath", f}, {"pins", "R3.2"}, {"kind", "wire"}});
  ASSERT_EQ(stub["success"], true) << stub.dump(2);
  EXPECT_EQ(stub["net"], "");
  EXPECT_EQ(stub["connected"][0]["label"], "");
  EXPECT_EQ(stub["uuid"], stub["connected"][0]["wire"]);

  // The bus hop of a pin left of a vertical bus: the wire stops 2.54 mm short
  // and the entry leans up by default.
  const json fan = call(bare(), "kicad_sch_connect_to_bus",
                        {{"filePath", f}, {"pins", "R2.2"}, {"members", "A0"}, {"bus", vertical}});
  ASSERT_EQ(fan["success"], true) << fan.dump(2);
  const json r2_2 = pins.at("R2.2")["at"];
  EXPECT_EQ(fan["connected"][0]["entryFrom"], json::array({99.06, r2_2[1]}));
  EXPECT_EQ(fan["connected"][0]["entryTo"], json::array({101.6, r2_2[1].get<double>() - 2.54}));
}


// The root sheet of complex_hierarchy with every reference blanked (KiCad
// annotated the demo) and a two-unit op-amp added twice over, annotated over
// HTTP: ERC then finds nothing unannotated or doubled, the netlist carries
// the plan's references, a number the other sheet holds only in its instance
// records is skipped, and two units of one part share a reference.
TEST_F(SchEditVerbs, AnnotationNumbersFreeAcrossTheProject) {
  const fs::path demo = "/usr/share/kicad/demos/complex_hierarchy";
  for (const char* name : {"complex_hierarchy.kicad_sch", "complex_hierarchy.kicad_pro", "complex_hierarchy.kicad_sym",
                           "sym-lib-table", "ampli_ht.kicad_sch"})
    fs::copy_file(demo / name, dir_.path / name);
  const fs::path root = dir_.path / "complex_hierarchy.kicad_sch";
  const std::string original = read_file(root);
  const std::regex numbered("(\\(property \"Reference\" \"|\\(reference \")(#?[A-Z]+)[0-9]+\"");
  write_file(root, std::regex_replace(original, numbered, "$1$2?\""));
  std::string other = read_file(dir_.path / "ampli_ht.kicad_sch");
  other.replace(other.find("(reference \"C301\")"), 18, "(reference \"C2\")");
  write_file(dir_.path / "ampli_ht.kicad_sch", other);
  auto opamp = kcore::load_symbol_flattened(read_file(kSymbols / "Amplifier_Operational.kicad_sym"), "LM358");
  ASSERT_TRUE(opamp);
  std::string lib = "(kicad_symbol_lib (version 20241209) (generator \"kicad_symbol_editor\")";
  kcore::sexpr_write(*opamp, lib);
  write_file(dir_.path / "opamp.kicad_sym", lib + ")\n");
  const std::string libfile = (dir_.path / "opamp.kicad_sym").string();
  json ops = json::array();
  const double xs[] = {25.4, 38.1, 50.8};
  const int units[] = {2, 1, 1};  // the third opens a second part
  for (int i = 0; i < 3; ++i)
    ops.push_back({{"op", "place_symbol"}, {"libId", "Amplifier_Operational:LM358"}, {"reference", "U?"},
                   {"unit", units[i]}, {"at", {xs[i], 190.5}}, {"libraryPath", libfile}});
  const json placed = call(bare(), "kicad_sch_batch", {{"filePath", root.string()}, {"ops", ops}});
  ASSERT_EQ(placed["success"], true) << placed.dump(2);

  // KiCad annotated the demo by y, then x (with numbers from 101 on the
  // first sheet): the x order differs from it, the y order must agree.
  const json dry = call(bare(), "kicad_sch_annotate", {{"filePath", root.string()}, {"dryRun", true}});
  ASSERT_EQ(dry["success"], true) << dry.dump(2);
  EXPECT_EQ(dry["order"], "x");
  const json r = call(bare(), "kicad_sch_annotate", {{"filePath", root.string()}, {"order", " Y "}});
  ASSERT_EQ(r["success"], true) << r.dump(2);
  EXPECT_NE(dry["plan"], r["plan"]);
  EXPECT_EQ(r["output"], "Annotated 30 unit(s) as 29 reference(s) in complex_hierarchy.kicad_sch; ERC not run (no kicad-cli)");
  EXPECT_EQ(r["sheetsScanned"], json::array({root.string(), (dir_.path / "ampli_ht.kicad_sch").string()}));
  EXPECT_EQ(r["order"], "y");
  std::map<std::string, std::string> to_by_uuid;
  std::set<std::string> part_refs;
  for (const json& e : r["plan"]) {
    to_by_uuid[e["uuid"]] = e["to"];
    if (e["to"].get<std::string>()[0] != '#') part_refs.insert(e["to"]);
    EXPECT_NE(e["to"], "C2") << "C2 is held by ampli_ht's second instance";
  }
  EXPECT_EQ(r["annotated"], r["plan"].size());
  EXPECT_EQ(r["annotated"], 30);
  // The op-amps by x: unit 2 and unit 1 share a number; the last one cannot.
  std::vector<std::string> opamps;
  for (const json& step : placed["results"]) opamps.push_back(to_by_uuid.at(step["uuid"]));
  EXPECT_EQ(opamps[0], opamps[1]);
  EXPECT_NE(opamps[1], opamps[2]);
  // Power symbols get two digits.
  EXPECT_TRUE(std::any_of(r["plan"].begin(), r["plan"].end(), [](const json& e) { return e["to"] == "#PWR01"; }));

  // Prefix by prefix, the numbers run in the order KiCad's do.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> by_prefix;  // old, new
  for (const json& e : r["plan"]) {
    const std::string uuid = e["uuid"];
    const std::size_t at = original.find("(uuid \"" + uuid + "\")");
    if (at == std::string::npos) continue;  // one of the op-amps
    const std::size_t ref = original.find("(property \"Reference\" \"", at);
    const std::size_t from = ref + 23;
    by_prefix[kcore::split_reference_number(e["to"].get<std::string>()).prefix].push_back(
        {original.substr(from, original.find('"', from) - from), e["to"]});
  }
  for (const char* prefix : {"C", "P", "U", "#PWR", "#U"}) {
    SCOPED_TRACE(prefix);
    auto pairs = by_prefix[prefix];
    ASSERT_FALSE(pairs.empty());
    auto number = [](const std::string& ref) { return kcore::split_reference_number(ref).number.value_or(0); };
    std::sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) { return number(a.first) < number(b.first); });
    for (std::size_t i = 1; i < pairs.size(); ++i) EXPECT_LT(number(pairs[i - 1].second), number(pairs[i].second));
  }

  const kcore::ErcRun erc = kcore::run_sheet_erc(kShim, root);
  ASSERT_TRUE(erc.ran) << erc.reason.value_or("");
  for (const json& v : *erc.violations) {
    EXPECT_NE(v["type"], "unannotated") << v.dump();
    EXPECT_NE(v["type"], "duplicate_reference") << v.dump();
  }
  kcore::Result<kcore::KicadNetlist> netlist = kcore::netlist_from_schematic(kShim, root);
  ASSERT_TRUE(netlist) << netlist.error().message;
  std::set<std::string> root_refs;
  for (const kcore::NetlistComponent& c : netlist->components)
    if (c.sheetpath == "/") root_refs.insert(c.ref);
  EXPECT_EQ(root_refs, part_refs);
}


// The ecc83 demo's project copied whole (its own library and table), with
// small libraries of KiCad's symbols added to the table.
fs::path ecc83_project(const fs::path& dir,
                       const std::function<std::string(const std::string&, const std::vector<std::string>&)>& library) {
  const fs::path demo = kEcc83.parent_path();
  for (const char* name : {"ecc83-pp.kicad_sch", "ecc83-pp.kicad_pro", "ecc83-pp.kicad_sym"})
    fs::copy_file(demo / name, dir / name);
  std::string table = read_file(demo / "sym-lib-table");
  table.insert(table.rfind(')'), library("Device", {"R_Small"}) + library("Connector_Generic", {"Conn_01x01"}));
  write_file(dir / "sym-lib-table", table);
  return dir / "ecc83-pp.kicad_sch";
}

// A part pointed at another library symbol keeps its nets where the pins
// match (moved pins wired back), the netlist names the new symbol, and the
// refusals (a pin that would dangle, a unit the new symbol lacks) write
// nothing.
TEST_F(SchEditVerbs, ReplacedSymbolKeepsItsNetsAndRefusesWhatWouldDangle) {
  const fs::path sheet = ecc83_project(dir_.path, [&](const std::string& l, const std::vector<std::string>& p) {
    return small_library(l, p);
  });
  const std::string f = sheet.string();
  write_file(f + ".bak", "older\n");
  const std::string before = read_file(sheet);
  constexpr const char* kReplace = "kicad_sch_replace_symbol";
  expect_refused({
      {kReplace, {{"reference", "R1"}, {"libId", "Connector_Generic:Conn_01x01"}}, "pins_lost",
       "Connector_Generic:Conn_01x01 has no pin 2 that R1 carries now; wires on those pins would dangle (pass force:true "
       "to replace anyway)"},
      {kReplace, {{"reference", "U1"}, {"libId", "Device:R_Small"}, {"force", true}}, "unit_missing",
       "U1 places unit 2 but Device:R_Small has 1 unit(s)"},
      {kReplace, {{"reference", "R77"}, {"libId", "Device:R_Small"}}, "not_found", "no symbol with reference R77 on this sheet"},
      {kReplace, {{"reference", "R1"}, {"libId", "R_Small"}}, "bad_arg", "libId R_Small is not Library:Symbol"},
      {kReplace, {{"reference", "R1"}, {"libId", "Device:NoSuchPart"}}, "symbol_not_found", nullptr},
      {kReplace, {{"libId", "Device:R_Small"}}, "missing_arg", "reference is required"},
  }, sheet, true);
  const Partition nets_before = kicad_partition(sheet);
  const json r = call(peer(), "kicad_sch_replace_symbol",
                      {{"filePath", f}, {"reference", "R1"}, {"libId", "Device:R_Small"}, {"joinMoved", true}});
  ASSERT_EQ(r["success"], true) << r.dump(2);
  EXPECT_EQ(r["oldLibId"], "ecc83-pp:R");
  EXPECT_EQ(r["pinsAdded"], json::array());
  EXPECT_EQ(r["pinsRemoved"], json::array());
  EXPECT_EQ(r["libSymbolAdded"], true);
  EXPECT_EQ(r["oldEntryPruned"], false) << "R2 to R4 still use it";
  EXPECT_EQ(r["pinsJoined"].size(), 2u) << "R_Small's pins are closer to its middle";
  ASSERT_EQ(r["erc"]["ran"], true);
  // Only R1's own warnings change, as they now name R_Small.
  EXPECT_EQ(violation_types(r["erc"]["added"]), violation_types(r["erc"]["resolved"])) << r["erc"].dump(2);
  for (const json& v : r["erc"]["added"]) EXPECT_EQ(v["items"], json::array({"Symbol R1 [R_Small]"}));
  std::set<std::string> touched = uuid_set(r["units"]);
  for (const json& j : r["pinsJoined"]) touched.insert(j["wire"].get<std::string>());
  EXPECT_EQ(items_outside(read_file(sheet), touched, {"lib_symbols"}), items_outside(before, touched, {"lib_symbols"}));
  kcore::Result<kcore::KicadNetlist> netlist = kcore::netlist_from_schematic(kShim, sheet);
  ASSERT_TRUE(netlist);
  EXPECT_EQ(partition_of(*netlist), nets_before);
  for (const kcore::NetlistComponent& c : netlist->components)
    if (c.ref == "R1") { EXPECT_EQ(c.libsource, "Device:R_Small"); }
}


// The demo's library draws R wider than the copies the sheet embeds: KiCad 10
// warns lib_symbol_mismatch; the update clears exactly those warnings and the
// netlist stays as it was. Resetting fields then answers per unit.
TEST_F(SchEditVerbs, UpdateFromLibraryClearsTheMismatchAndKeepsTheNetlist) {
  const fs::path sheet = ecc83_project(dir_.path, [&](const std::string& l, const std::vector<std::string>& p) {
    return small_library(l, p);
  });
  const std::string f = sheet.string();
  const fs::path lib = dir_.path / "ecc83-pp.kicad_sym";
  std::string text = read_file(lib);
  const std::size_t r = text.find("(symbol \"R\"");
  ASSERT_NE(r, std::string::npos);
  const std::size_t start = text.find("(start -1.016 -2.54)", r);
  ASSERT_NE(start, std::string::npos);
  text.replace(start, 20, "(start -1.27 -2.54)");
  text.replace(text.find("(end 1.016 2.54)", start), 16, "(end 1.27 2.54)");
  write_file(lib, text);
  const Partition nets_before = kicad_partition(sheet);

  const json missing = call(bare(), "kicad_sch_update_from_library", {{"filePath", f}, {"libIds", {"ecc83-pp:R", "Device:R"}}});
  EXPECT_EQ(missing["errorCode"], "not_found") << missing.dump(2);
  EXPECT_EQ(missing["error"], "Device:R is not embedded in this sheet's lib_symbols");

  const json u = call(peer(), "kicad_sch_update_from_library", {{"filePath", f}});
  ASSERT_EQ(u["success"], true) << u.dump(2);
  ASSERT_EQ(u["changed"].size(), 1u) << u.dump(2);
  EXPECT_EQ(u["changed"][0], json({{"libId", "ecc83-pp:R"}, {"pinsAdded", json::array()}, {"pinsRemoved", json::array()}}));
  EXPECT_EQ(u["notFound"], json::array());
  EXPECT_EQ(u["refused"], json::array());
  EXPECT_EQ(u["output"].get<std::string>().rfind("1 of 8 library symbol(s) updated (7 unchanged, 0 not found, 0 refused) in "
                                                 "ecc83-pp.kicad_sch", 0), 0u) << u["output"];
  ASSERT_EQ(u["erc"]["ran"], true);
  EXPECT_EQ(u["erc"]["added"], json::array()) << u["erc"].dump(2);
  EXPECT_EQ(violation_types(u["erc"]["resolved"]), std::multiset<std::string>({"lib_symbol_mismatch", "lib_symbol_mismatch", "lib_symbol_mismatch", "lib_symbol_mismatch"}))
      << u["erc"].dump(2);
  EXPECT_EQ(kicad_partition(sheet), nets_before);
  // Asked again, the library and the sheet agree.
  const json again = call(bare(), "kicad_sch_update_from_library", {{"filePath", f}, {"libId", "ecc83-pp:R"}});
  EXPECT_EQ(again["unchanged"], json::array({"ecc83-pp:R"})) << again.dump(2);

  const json reset = call(bare(), "kicad_sch_reset_fields", {{"filePath", f}, {"references", {"U1", "R1"}}});
  ASSERT_EQ(reset["success"], true) << reset.dump(2);
  EXPECT_EQ(reset["symbols"],
            json::parse(R"([{"reference":"U1","reset":["1:Reference","1:Value","2:Reference","2:Value","3:Reference","3:Value"]},
                            {"reference":"R1","reset":["1:Reference","1:Value"]}])"));
  const json none = call(bare(), "kicad_sch_reset_fields", {{"filePath", f}});
  EXPECT_EQ(none["error"], "reference is required");
  EXPECT_EQ(kicad_partition(sheet), nets_before) << "KiCad still loads the sheet";
}


// A server whose composite steps not built yet answer from a script: the
// test hooks read the stand-in replies from a file, and log every scripted
// call there.
struct CompositeServer {
  fs::path standins, log;
  std::unique_ptr<trelvo_test::ServerProcess> server;
  CompositeServer(const fs::path& dir, const json& scripted, const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
    standins = dir / "standins.json";
    log = dir / "steps.log";
    write_file(standins, scripted.dump());
    trelvo_test::ServerOptions options;
    for (const auto& [k, v] : env) options.with_env(k, v);
    server = std::make_unique<trelvo_test::ServerProcess>(options
                                                              .with_env("PATH", path)
                                                              .with_env("ProgramFiles", "/nonexistent-zelk")
                                                              .with_env("ZELK_TEST_HOOKS", "1")
                                                              .with_env("ZELK_TEST_STEP_STANDINS", standins.string())
                                                              .with_env("ZELK_TEST_STEP_LOG", log.string()));
  }
  json call(const std::string& verb, const json& args) const {
    const trelvo_test::HttpResult r = trelvo_test::post_command(server->port(), {{"command", verb}, {"args", args}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  std::vector<json> calls() const {
    std::vector<json> out;
    if (!fs::exists(log)) return out;
    for (const std::string& line : kcore::split_lines(read_file(log)))
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
};

// One channel of the multichannel demo replicated onto two others: the moves
// equal KiCad 9's own Move and Rotate of each source footprint about the
// target anchor (one anchor turned a quarter, so the rotation shows), to the
// nanometre, and the move step gets the board's revision.
TEST_F(SchEditVerbs, ReplicatedLayoutMatchesKicadsOwnMoveAndRotate) {
  const std::string python = "/usr/bin/python3";
  ASSERT_TRUE(fs::exists(python)) << "/usr/bin/python3 with KiCad 9's pcbnew module is needed";
  const std::string script = R"PY(
import json, sys, pcbnew
b = pcbnew.LoadBoard(sys.argv[1])
source, targets = json.loads(sys.argv[2]), json.loads(sys.argv[3])
b.FindFootprintByReference(targets[1][0]).SetOrientationDegrees(0)
mm = lambda v: v / 1e6
state = [{"ref": f.GetReference(), "x": mm(f.GetPosition().x), "y": mm(f.GetPosition().y),
          "rotation": f.GetOrientationDegrees(), "side": f.GetLayerName()} for f in b.GetFootprints()]
expected = []
a = b.FindFootprintByReference(source[0])
for t in targets:
    anchor = b.FindFootprintByReference(t[0])
    d = anchor.GetOrientationDegrees() - a.GetOrientationDegrees()
    for s_ref, t_ref in zip(source[1:], t[1:]):
        s = b.FindFootprintByReference(s_ref)
        f = pcbnew.FOOTPRINT(s)
        f.Move(anchor.GetPosition() - a.GetPosition())
        f.Rotate(anchor.GetPosition(), pcbnew.EDA_ANGLE(d, pcbnew.DEGREES_T))
        expected.append({"ref": t_ref, "x": mm(f.GetPosition().x), "y": mm(f.GetPosition().y),
                         "rotation": f.GetOrientationDegrees()})
print(json.dumps({"state": state, "expected": expected}))
)PY";
  const json source = {"IC2", "C5", "C6", "C7", "C8", "C9", "C10", "C11", "C12", "C13"};
  const json targets = {{"IC3", "C14", "C15", "C16", "C17", "C18", "C19", "C20", "C21", "C22"},
                        {"IC4", "C23", "C24", "C25", "C26", "C27", "C28", "C29", "C30", "C31"}};
  const fs::path board = "/usr/share/kicad/demos/multichannel/multichannel_mixer.kicad_pcb";
  const trelvo_test::ArgvResult run = trelvo_test::run_argv({python, "-c", script, board.string(), source.dump(), targets.dump()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json kicad = json::parse(run.out);
  const CompositeServer server(dir_.path,
                               {{"kicad_placement_state", {{"success", true}, {"revision", "rev-1"}, {"footprints", kicad["state"]}}},
                                {"kicad_move_footprint", {{"success", true}, {"dryRun", true}, {"output", "checked"}}}},
                               "/nonexistent-zelk");
  const json r = server.call("kicad_replicate_layout", {{"filePath", board.string()},
                                                        {"source", source},
                                                        {"targets", targets},
                                                        {"dryRun", true}});
  ASSERT_EQ(r["success"], true) << r.dump(2);
  EXPECT_EQ(r["anchor"], "IC2");
  ASSERT_EQ(r["moves"].size(), kicad["expected"].size());
  for (std::size_t i = 0; i < r["moves"].size(); ++i) {
    const json& ours = r["moves"][i];
    const json& theirs = kicad["expected"][i];
    SCOPED_TRACE(theirs.dump());
    EXPECT_EQ(ours["ref"], theirs["ref"]);
    EXPECT_NEAR(ours["x"].get<double>(), theirs["x"].get<double>(), 1e-6);
    EXPECT_NEAR(ours["y"].get<double>(), theirs["y"].get<double>(), 1e-6);
    const double turn = std::fmod(ours["rotation"].get<double>() - theirs["rotation"].get<double>() + 720, 360);
    EXPECT_NEAR(std::min(turn, 360 - turn), 0, 1e-9);
  }
  const std::vector<json> calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["verb"], "kicad_move_footprint");
  EXPECT_EQ(calls[1]["args"]["expectedRevision"], "rev-1");
  EXPECT_EQ(calls[1]["args"]["dryRun"], true);
  EXPECT_EQ(calls[1]["args"]["refs"], r["moves"]);

  struct Bad {
    json args;
    const char* code;
    const char* error;
  };
  const Bad bad[] = {
      {{{"source", {"IC2"}}, {"targets", targets}}, "missing_arg",
       "source (2 or more refs) and targets ([[refs], ...]) are required"},
      {{{"source", source}, {"targets", json::array({json::array({"IC3", 5})})}}, "bad_args", "target [] has 0 parts; source has 10"},
      {{{"source", source}, {"targets", targets}, {"anchor", "R1"}}, "bad_args", "anchor R1 is not in source"},
      {{{"source", source}, {"targets", targets}}, "missing_arg", "filePath is required"},
      {{{"source", {"IC2", "C5"}}, {"targets", json::array({json::array({"IC3", "C99"})})}, {"filePath", board.string()}}, "part_not_found",
       "C99 is not on the board"},
      {{{"source", {"IC2", "C5"}}, {"targets", json::array({json::array({"IC3", "C15"})})}, {"filePath", board.string()}},
       "side_change_not_supported", "C15 is on B.Cu but its source C5 is on F.Cu"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.args.dump());
    const json b = server.call("kicad_replicate_layout", c.args);
    EXPECT_EQ(b["errorCode"], c.code) << b.dump(2);
    EXPECT_EQ(b["error"], c.error);
  }
  EXPECT_EQ(server.calls().size(), 4u) << "the two board reads; nothing moved";
}


// The read-only composites on KiCad 9's own installation and demo: the sheet
// read whole agrees with the components verb, the compile counts equal
// kicad-cli's own ERC report by type, the installed libraries are KiCad 9's
// real tables, differential pairs are listed and defined through the net
// class step, and a step not built yet makes the composite say so.
TEST_F(SchEditVerbs, CompositesAgreeWithTheirStepsAndKicad) {
  const fs::path sheet = ecc83_project(dir_.path, [&](const std::string& l, const std::vector<std::string>& p) {
    return small_library(l, p);
  });
  // A profile holding KiCad 9's global tables as its first start writes them.
  const fs::path home = dir_.path / "home", config = home / ".config";
  fs::create_directories(config / "kicad" / "9.0");
  for (const char* table : {"sym-lib-table", "fp-lib-table"})
    fs::copy_file(fs::path("/usr/share/kicad/template") / table, config / "kicad" / "9.0" / table);
  const std::vector<std::pair<std::string, std::string>> profile = {{"HOME", home.string()},
                                                                    {"XDG_CONFIG_HOME", config.string()}};
  const json classes = {{"success", true},
                        {"classes", {{{"name", "USB"}, {"nets", {"/U1D+", "/U1D-"}}},
                                     {{"name", "A"}, {"nets", {"/D+"}}},
                                     {{"name", "B"}, {"nets", {"/D-"}}}}}};
  const json scripted = {{"kicad_netlist", {{"success", true}, {"nets", {{"GND", 1}, {"VCC", 2}}}, {"parts", {1, 2, 3}}}},
                         {"kicad_netclasses", classes}};
  const CompositeServer server(dir_.path, scripted, "/usr/bin:/bin", profile);

  const json parts = server.call("kicad_sch_components", {{"filePath", sheet.string()}});
  const json whole = server.call("kicad_read_sheet_file", {{"path", sheet.string()}, {"params", true}});
  ASSERT_EQ(whole["success"], true) << whole.dump(2);
  EXPECT_EQ(whole["format"], "kicad_sch 20250114");
  std::vector<std::string> ours, theirs;
  for (const json& e : whole["components"]) {
    ours.push_back(e["designator"].get<std::string>() + "/" + e["uniqueId"].get<std::string>() + "/" + e["partId"].dump());
    EXPECT_NEAR(e["xMil"].get<double>(), e["xMm"].get<double>() / 0.0254, 0.005);
    for (const json& p : e["pins"]) EXPECT_FALSE(p.contains("unit")) << "pins carry only their own keys";
  }
  for (const json& c : parts["components"])
    for (const json& u : c["units"])
      theirs.push_back(c["reference"].get<std::string>() + "/" + u["uuid"].get<std::string>() + "/" + u["unit"].dump());
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(whole["count"], theirs.size());
  // U1's second unit lists only its own triode's pins.
  for (const json& e : whole["components"])
    if (e["designator"] == "U1" && e["partId"] == 2) {
      std::set<std::string> numbers;
      for (const json& p : e["pins"]) numbers.insert(p["number"].get<std::string>());
      EXPECT_EQ(numbers, (std::set<std::string>{"1", "2", "3"})) << e.dump(2);
      EXPECT_EQ(e["sourceLibrary"], "ecc83-pp");
      EXPECT_EQ(e["libReference"], "ECC83");
    }

  const json compiled = server.call("kicad_compile", {{"filePath", sheet.string()}, {"limit", 3}});
  ASSERT_EQ(compiled["success"], true) << compiled.dump(2);
  const fs::path report = dir_.path / "erc.json";
  const trelvo_test::ArgvResult erc =
      trelvo_test::run_argv({"/usr/bin/kicad-cli", "sch", "erc", "--format", "json", "--severity-all", "--output",
                             report.string(), sheet.string()},
                            {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + config.string()});
  ASSERT_TRUE(fs::exists(report)) << erc.err;
  std::map<std::string, int> by_type;
  int total = 0;
  const json kicad_report = json::parse(read_file(report));
  for (const json& s : kicad_report["sheets"])
    for (const json& v : s["violations"]) ++by_type[v["type"].get<std::string>()], ++total;
  EXPECT_EQ(compiled["byClass"], json(by_type));
  EXPECT_EQ(compiled["counts"]["total"], total);
  EXPECT_EQ(compiled["messages"].size(), std::min(total, 3));
  EXPECT_EQ(compiled["truncated"], total > 3);
  EXPECT_EQ(compiled["nets"], 2);
  EXPECT_EQ(compiled["parts"], 3);

  const json libraries = server.call("kicad_list_installed_libraries", {{"kind", "symbol"}});
  ASSERT_EQ(libraries["success"], true) << libraries.dump(2);
  std::size_t real = 0;
  for (const json& row : libraries["libraries"]) {
    EXPECT_EQ(row["kind"], "symbol");
    if (row["path"].get<std::string>().rfind("/usr/share/kicad/symbols/", 0) == 0) {
      EXPECT_EQ(row["exists"], true) << row.dump();
      ++real;
    }
  }
  EXPECT_GT(real, 100u) << libraries.dump(2);
  EXPECT_EQ(server.call("kicad_list_installed_libraries", {{"kind", "Symbol"}})["errorCode"], "bad_args");

  const std::string hub = "/usr/share/kicad/demos/stickhub/StickHub.kicad_pcb";
  const json listed = server.call("kicad_diff_pairs", {{"filePath", hub}});
  ASSERT_EQ(listed["success"], true) << listed.dump(2);
  EXPECT_EQ(listed["output"], "8 differential pair(s)");
  EXPECT_EQ(listed["pairs"][0], json({{"name", "/D"}, {"pos", "/D+"}, {"neg", "/D-"}, {"netclass", nullptr},
                                      {"netclasses", {"A", "B"}}}));
  EXPECT_EQ(listed["pairs"][1]["netclass"], "USB");
  const std::size_t before = server.calls().size();
  const json odd = server.call("kicad_diff_pairs", {{"filePath", hub}, {"name", "X"}, {"pos", "/U2D+"}, {"neg", "/U3D-"}});
  EXPECT_EQ(odd["errorCode"], "not_a_kicad_pair") << odd.dump(2);
  const json swapped = server.call("kicad_diff_pairs", {{"filePath", hub}, {"name", "X"}, {"pos", "/U2D-"}, {"neg", "/U2D+"}});
  EXPECT_EQ(swapped["errorCode"], "not_a_kicad_pair") << swapped.dump(2);
  EXPECT_EQ(server.call("kicad_diff_pairs", {{"filePath", hub}, {"name", "X"}, {"pos", "/U2D+"}, {"neg", "NOPE"}})["error"],
            "NOPE is not a net on this board");
  EXPECT_EQ(server.calls().size(), before + 3) << "only the class reads: nothing written";
  const json define = {{"filePath", hub}, {"name", "USB2"}, {"pos", "/U2D+"}, {"neg", "/U2D-"}, {"widthMm", 0.2}};
  const json dry = server.call("kicad_diff_pairs", with(define, "dryRun", true));
  ASSERT_EQ(dry["success"], true) << dry.dump(2);
  EXPECT_EQ(server.calls().size(), before + 4) << "a dry run stops before the class step";
  const json defined = server.call("kicad_diff_pairs", define);
  ASSERT_EQ(defined["success"], true) << defined.dump(2);
  EXPECT_EQ(defined["pair"], json({{"name", "USB2"}, {"pos", "/U2D+"}, {"neg", "/U2D-"}}));
  const json written = server.calls().back();
  const json expected = {{"filePath", hub},
                         {"set", {{"name", "USB2"}, {"diffPairWidth", 0.2}}},
                         {"assign", {{"netclass", "USB2"}, {"patterns", {"/U2D+", "/U2D-"}}}},
                         {"dryRun", false}};
  EXPECT_EQ(written["args"], expected);
  EXPECT_EQ(dry["wouldRun"]["args"], with(expected, "dryRun", true));
  EXPECT_EQ(dry["pair"], defined["pair"]);

  // The netlist step unscripted: kicad_netlist asks KiCad itself.
  write_file(server.standins, json{{"kicad_netclasses", classes}}.dump());
  const json half = server.call("kicad_compile", {{"filePath", sheet.string()}});
  EXPECT_EQ(half["success"], true) << half.dump(2);
  EXPECT_EQ(half["netlistError"], nullptr);
  EXPECT_TRUE(half["nets"].is_number_unsigned() && half["nets"].get<std::uint64_t>() > 0) << half["nets"];
}

}  // namespace
