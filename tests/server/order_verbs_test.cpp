// The order family over real HTTP: kicad_bom and kicad_assembly_check on
// copies of KiCad's demo projects, with kicad-cli's own BOM and position
// exports (KiCad 10 through the shim, KiCad 9 natively) as the oracle and
// Python's csv module as the reader of every file written.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/run_argv.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"
#include "kicad-trelvo/road/request_road.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct OrderServer {
  static trelvo_test::ServerOptions options() {
    trelvo_test::ServerOptions o;
    o.with_env("PATH", "/var/cache/kicad-trelvo/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    return o;
  }
  static constexpr bool kWarmUp = true;
};

// Every CSV file named, as rows of cells read by Python's csv module, and
// whether Python's RFC 4180 writer gives back the same bytes (quotes exactly
// where needed, CR LF after every row): {path: {rows, exact}}.
json order_read_csvs(const std::vector<fs::path>& files) {
  std::vector<std::string> argv = {"python3", "-c",
                                   "import csv, io, json, sys\n"
                                   "out = {}\n"
                                   "for p in sys.argv[1:]:\n"
                                   "    raw = open(p, 'rb').read()\n"
                                   "    rows = list(csv.reader(open(p, newline='', encoding='utf-8'), strict=True))\n"
                                   "    again = io.StringIO(newline='')\n"
                                   "    csv.writer(again, lineterminator='\\r\\n').writerows(rows)\n"
                                   "    out[p] = {'rows': rows, 'exact': again.getvalue().encode('utf-8') == raw}\n"
                                   "print(json.dumps(out))\n"};
  for (const fs::path& f : files) argv.push_back(f.string());
  const trelvo_test::ArgvResult r = trelvo_test::run_argv(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.exit_code == 0 ? json::parse(r.out) : json::object();
}

std::vector<std::string> order_split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// KiCad's lock files ("~*.lck") in the folder, sorted.
std::vector<std::string> lock_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("~") && name.ends_with(".lck")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// "ref ref ref" (sorted bytewise) to quantity, for comparing groupings.
using Grouping = std::map<std::string, int>;

std::string order_group_key(std::vector<std::string> refs) {
  std::sort(refs.begin(), refs.end());
  std::string key;
  for (const std::string& r : refs) key += (key.empty() ? "" : " ") + r;
  return key;
}

// kicad-cli's BOM of the schematic grouped by value and footprint, DNP left
// out: an order's grouping when no part carries a part number.
Grouping kicad_bom_grouping(const fs::path& cli, const fs::path& sch, const fs::path& out) {
  const kplat::ChildRun run = trelvo_test::run_kicad_cli(
      cli, {"sch", "export", "bom", "--fields", "Reference,Value,Footprint,${QUANTITY}", "--labels",
            "Refs,Value,Footprint,Qty", "--group-by", "Value,Footprint", "--ref-range-delimiter", "",
            "--exclude-dnp", "-o", out.string(), sch.string()});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  Grouping g;
  const json rows = order_read_csvs({out})[out.string()]["rows"];
  for (std::size_t i = 1; i < rows.size(); ++i)
    g[order_group_key(order_split(rows[i][0].get<std::string>(), ','))] = std::stoi(rows[i][3].get<std::string>());
  return g;
}

Grouping reply_grouping(const json& lines) {
  Grouping g;
  for (const json& l : lines) g[order_group_key(l["designators"].get<std::vector<std::string>>())] = l["quantity"];
  return g;
}

struct PosRow {
  double x, y, rot;
  std::string side;
};
// kicad-cli's placement file, both sides, millimetres: ref to its row.
std::map<std::string, PosRow> kicad_positions(const fs::path& cli, const fs::path& pcb, const fs::path& out) {
  const kplat::ChildRun run = trelvo_test::run_kicad_cli(
      cli, {"pcb", "export", "pos", "--format", "csv", "--units", "mm", "--side", "both", "-o", out.string(), pcb.string()});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  std::map<std::string, PosRow> m;
  const json rows = order_read_csvs({out})[out.string()]["rows"];
  for (std::size_t i = 1; i < rows.size(); ++i)
    m[rows[i][0]] = {std::stod(rows[i][3].get<std::string>()), std::stod(rows[i][4].get<std::string>()),
                     std::stod(rows[i][5].get<std::string>()), rows[i][6]};
  return m;
}

double mm_cell(const std::string& cell) { return std::stod(cell.substr(0, cell.size() - 2)); }

std::string order_slurp_edit(const fs::path& file, const std::string& from, const std::string& to,
                             std::size_t before = std::string::npos) {
  std::string text = trelvo_test::read_file(file);
  const std::size_t at = before == std::string::npos ? text.find(from) : text.rfind(from, before);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  trelvo_test::write_file(file, text);
  return text;
}

// The footprint list of the board text whose Reference is `ref`.
std::pair<std::size_t, std::string> footprint_block(const std::string& board, const std::string& ref) {
  const std::size_t prop = board.find("(property \"Reference\" \"" + ref + "\"");
  const std::size_t open = board.rfind("(footprint ", prop);
  return {open, trelvo_test::list_text_at(board, open)};
}

class OrderVerbs : public trelvo_test::SharedServerTest<OrderServer> {
 protected:
  void SetUp() override {
    if (!fs::exists(trelvo_test::kCli10) || !fs::exists(trelvo_test::kCli9) ||
        !fs::exists(trelvo_test::kDemos10 / "ecc83/ecc83-pp.kicad_pcb") ||
        !fs::exists(trelvo_test::kDemos9 / "ecc83/ecc83-pp.kicad_pcb"))
      FAIL() << "KiCad 10 (shim), KiCad 9 and both demo sets are needed: run scripts/install-deps.sh";
  }
  trelvo_test::TempDir tmp_{"zelk-order-"};

  fs::path copy_demo(const fs::path& demos, const std::string& folder) {
    const fs::path to = tmp_.path / (demos == trelvo_test::kDemos9 ? "k9-" : "k10-") += folder;
    trelvo_test::copy_project(demos / folder, to);
    return to;
  }
};

}  // namespace

TEST_F(OrderVerbs, DemoLinesAndPlacementsMatchKicadCli) {
  struct Demo {
    fs::path demos;
    std::string folder, stem;
    fs::path cli;
    std::size_t min_bottom;  // parts kicad-cli places on the bottom, at least
    bool same_groups;        // no part numbers: the groups are kicad-cli's value and footprint groups
    bool positions;          // compare the placement file with kicad-cli's
  };
  const Demo demos[] = {{trelvo_test::kDemos10, "pic_programmer", "pic_programmer", trelvo_test::kCli10, 0, true, false},
                        {trelvo_test::kDemos10, "stickhub", "StickHub", trelvo_test::kCli10, 40, false, true},
                        {trelvo_test::kDemos9, "ecc83", "ecc83-pp", trelvo_test::kCli9, 0, true, true}};
  for (const Demo& d : demos) {
    SCOPED_TRACE(d.folder);
    const fs::path dir = copy_demo(d.demos, d.folder);
    const fs::path pcb = dir / (d.stem + ".kicad_pcb");
    const json reply = call("kicad_bom", {{"filePath", pcb.string()}, {"source", "file"}, {"boards", 3}});
    ASSERT_EQ(reply["success"], true) << reply.dump();
    // The reply comes once kicad-cli has made its exit: its lock on the
    // project is gone by then.
    EXPECT_EQ(lock_files(dir), std::vector<std::string>{});
    EXPECT_EQ(reply["partsFrom"], (dir / (d.stem + ".kicad_sch")).generic_string());
    EXPECT_EQ(reply["boards"], 3);
    EXPECT_EQ(reply["files"].size(), 6u);
    // StickHub's footprints carry part numbers the sheet lacks, so its lines
    // group by them (its placement is what it is here for).
    if (d.same_groups) {
      EXPECT_EQ(reply_grouping(reply["lines"]),
                kicad_bom_grouping(d.cli, dir / (d.stem + ".kicad_sch"), dir / "kicad-bom.csv"));
    }
    // StickHub's boards give one MPN to 0402 capacitors and resistors alike:
    // the line names both footprints.
    if (d.folder == "stickhub") {
      EXPECT_TRUE(std::any_of(reply["checks"]["inconsistent"].begin(), reply["checks"]["inconsistent"].end(),
                              [](const json& r) { return r["field"] == "footprint"; }));
    }
    // pic_programmer's connectors and jumper are kept out of the BOM on the sheet.
    if (d.folder == "pic_programmer") {
      EXPECT_EQ(reply["checks"]["excludedKinds"].size(), 7u);
    }

    if (!d.positions) continue;
    // JLCPCB's CPL takes KiCad's placement as seen from the top: y up, x not
    // mirrored on the bottom, the footprint's own rotation brought into [0, 360).
    const std::map<std::string, PosRow> pos = kicad_positions(d.cli, pcb, dir / "kicad-pos.csv");
    const json cpl = order_read_csvs({dir / "BOM/cpl-jlcpcb.csv"})[(dir / "BOM/cpl-jlcpcb.csv").string()];
    EXPECT_EQ(cpl["exact"], true);
    ASSERT_GT(cpl["rows"].size(), 1u);
    EXPECT_EQ(cpl["rows"][0], json({"Designator", "Mid X", "Mid Y", "Layer", "Rotation"}));
    std::size_t bottom = 0;
    for (std::size_t i = 1; i < cpl["rows"].size(); ++i) {
      const json& row = cpl["rows"][i];
      const std::string ref = row[0];
      ASSERT_TRUE(pos.contains(ref)) << ref;
      const PosRow& k = pos.at(ref);
      EXPECT_NEAR(mm_cell(row[1]), k.x, 0.00006) << ref;
      EXPECT_NEAR(mm_cell(row[2]), k.y, 0.00006) << ref;
      EXPECT_EQ(row[3], k.side == "bottom" ? "Bottom" : "Top") << ref;
      const double turn = std::fmod(std::fmod(k.rot, 360) + 360, 360);
      EXPECT_NEAR(std::stod(row[4].get<std::string>()), turn, 0.0006) << ref;
      bottom += k.side == "bottom";
    }
    EXPECT_GE(bottom, d.min_bottom);
  }
}

// A KiCad on the desktop holding the project keeps its lock: the bill is
// answered all the same, and the lock is left as it was.
TEST_F(OrderVerbs, AProjectOpenInKicadIsBilledAndKeepsItsLock) {
  const fs::path dir = copy_demo(trelvo_test::kDemos10, "ecc83");
  const fs::path lock = dir / "~ecc83-pp.kicad_pro.lck";
  const std::string held = R"({"hostname":"desk","username":"alice"})";
  trelvo_test::write_file(lock, held);
  const json reply = call("kicad_bom", {{"filePath", (dir / "ecc83-pp.kicad_pcb").string()}, {"source", "file"}, {"write", false}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_FALSE(reply["lines"].empty());
  EXPECT_EQ(lock_files(dir), std::vector<std::string>{"~ecc83-pp.kicad_pro.lck"});
  EXPECT_EQ(trelvo_test::read_file(lock), held);
}

TEST_F(OrderVerbs, DnpAndMismatchListsOnAnEditedDemo) {
  const fs::path dir = copy_demo(trelvo_test::kDemos10, "ecc83");
  const fs::path sch = dir / "ecc83-pp.kicad_sch", pcb = dir / "ecc83-pp.kicad_pcb";
  // R1 becomes DNP in the schematic; the board loses C2 and gains a stray R99.
  const std::string sheet = trelvo_test::read_file(sch);
  order_slurp_edit(sch, "(dnp no)", "(dnp yes)", sheet.find("(property \"Reference\" \"R1\""));
  std::string board = trelvo_test::read_file(pcb);
  const auto [c2_at, c2] = footprint_block(board, "C2");
  board.erase(c2_at, c2.size());
  std::string r99 = footprint_block(board, "R4").second;
  r99.replace(r99.find("\"R4\""), 4, "\"R99\"");
  board.insert(board.rfind(')'), r99 + "\n");
  trelvo_test::write_file(pcb, board);

  const json reply = call("kicad_bom", {{"filePath", pcb.string()}, {"source", "file"}, {"write", false}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["files"], json::array());
  EXPECT_FALSE(fs::exists(dir / "BOM"));
  EXPECT_EQ(reply["checks"]["dnp"], json({"R1"}));
  EXPECT_EQ(reply["checks"]["sheetNotOnBoard"], json({"C2"}));
  EXPECT_EQ(reply["checks"]["boardNotOnSheet"], json({"R99"}));
  EXPECT_EQ(reply_grouping(reply["lines"]), kicad_bom_grouping(trelvo_test::kCli10, sch, dir / "kicad-bom.csv"));
  EXPECT_EQ(reply["output"], std::to_string(reply["lines"].size()) + " line(s), " +
                                 std::to_string(reply["fittedParts"].get<int>()) + " fitted part(s)");

  // Without the schematic the board's footprints are the parts.
  fs::remove(sch);
  const json fallback = call("kicad_bom", {{"projectPath", (dir / "ecc83-pp.kicad_pro").string()}, {"source", "file"}});
  ASSERT_EQ(fallback["success"], true) << fallback.dump();
  EXPECT_EQ(fallback["partsFrom"], "the board's footprints (no schematic beside it)");
  EXPECT_EQ(fallback["checks"]["sheetNotOnBoard"], json::array());
  EXPECT_EQ(fallback["checks"]["boardNotOnSheet"], json::array());
  std::set<std::string> refs;
  for (const json& l : fallback["lines"])
    for (const json& r : l["designators"]) refs.insert(r);
  EXPECT_TRUE(refs.contains("R99") && refs.contains("R1") && !refs.contains("C2"));
  EXPECT_EQ(fallback["files"].size(), 6u);
}

TEST_F(OrderVerbs, EveryCsvReadsBackAsBomJson) {
  const fs::path dir = copy_demo(trelvo_test::kDemos10, "ecc83");
  const fs::path pcb = dir / "ecc83-pp.kicad_pcb", sch = dir / "ecc83-pp.kicad_sch";
  // A value that needs quoting (comma, quote, line break) on the sheet, and
  // board fields of which one looks like a formula.
  std::string sheet = trelvo_test::read_file(sch);
  const std::size_t r2 = sheet.find("(property \"Value\" \"", sheet.find("(property \"Reference\" \"R2\"")) + 19;
  sheet.replace(r2, sheet.find('"', r2) - r2, "a,b \\\"q\\\"\\nnext");
  trelvo_test::write_file(sch, sheet);
  std::string board = trelvo_test::read_file(pcb);
  const auto [r3_at, r3] = footprint_block(board, "R3");
  std::string edited = r3;
  edited.insert(edited.find("(property \"Value\" \""),
                "(property \"MPN\" \"@SUM(A1)\") (property \"Mouser Part #\" \"71-CRCW,0603\") "
                "(property \"Manufacturer\" \"Vishay\") ");
  board.replace(r3_at, r3.size(), edited);
  trelvo_test::write_file(pcb, board);

  const json reply = call("kicad_bom", {{"filePath", pcb.string()}, {"source", "file"}, {"boards", 2}, {"outputDir", (dir / "out").string()}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const fs::path out = dir / "out";
  const json bom_json = json::parse(trelvo_test::read_file(out / "bom.json"));
  EXPECT_EQ(bom_json["lines"], reply["lines"]);
  EXPECT_EQ(bom_json["boards"], 2);
  std::vector<fs::path> csvs;
  for (const char* name : {"bom.csv", "bom-jlcpcb.csv", "cpl-jlcpcb.csv", "bom-mouser.csv", "bom-digikey.csv"})
    csvs.push_back(out / name);
  const json read = order_read_csvs(csvs);
  for (const fs::path& f : csvs) EXPECT_EQ(read[f.string()]["exact"], true) << f;

  auto joined = [](const json& line) {
    std::string s;
    for (const json& r : line["designators"]) s += (s.empty() ? "" : ",") + r.get<std::string>();
    return s;
  };
  json want_bom = json::array({{"Line", "Quantity", "Designators", "Value", "Comment", "Description", "Footprint",
                                "Package", "MPN", "Manufacturer", "Mouser Part #", "DigiKey Part #", "LCSC Part #"}});
  json want_jlc = json::array({{"Comment", "Designator", "Footprint", "LCSC Part #"}});
  json want_mouser = json::array(
      {{"Mouser Part Number", "Manufacturer Part Number", "Manufacturer", "Quantity", "Customer Reference"}});
  int n = 0;
  bool quoted_value = false;
  for (const json& l : bom_json["lines"]) {
    json row = {std::to_string(++n), std::to_string(l["quantity"].get<int>()), joined(l)};
    for (const char* k : {"value", "comment", "description", "footprint", "package", "mpn", "manufacturer", "mouser",
                          "digikey", "lcsc"})
      row.push_back(l[k]);
    want_bom.push_back(row);
    const std::string fp = l["footprint"];
    want_jlc.push_back({l["value"], joined(l), fp.substr(fp.rfind(':') + 1), l["lcsc"]});
    if (l["mouser"] != "" || l["mpn"] != "")
      want_mouser.push_back({l["mouser"], l["mpn"], l["manufacturer"], std::to_string(2 * l["quantity"].get<int>()),
                             joined(l)});
    quoted_value = quoted_value || l["value"] == "a,b \"q\"\nnext";
  }
  EXPECT_TRUE(quoted_value);
  EXPECT_EQ(read[csvs[0].string()]["rows"], want_bom);
  EXPECT_EQ(read[csvs[1].string()]["rows"], want_jlc);
  EXPECT_EQ(read[csvs[3].string()]["rows"], want_mouser);
  EXPECT_EQ(want_mouser.size(), 2u);
  // The formula-looking MPN stays as written, unquoted.
  EXPECT_NE(trelvo_test::read_file(out / "bom-mouser.csv").find("\"71-CRCW,0603\",@SUM(A1),Vishay,2,R3\r\n"),
            std::string::npos);
}

TEST_F(OrderVerbs, BadInputAnswersClearlyAndWritesNothing) {
  const fs::path dir = tmp_.path / "bad";
  fs::create_directories(dir);
  trelvo_test::write_file(dir / "plain.txt", "x");
  trelvo_test::write_file(dir / "damaged.kicad_pcb", "(kicad_pcb (version 20240108) (footprint\n");
  trelvo_test::write_file(dir / "bare.kicad_pcb", "(kicad_pcb (version 20240108) (generator \"pcbnew\"))\n");
  fs::copy_file(trelvo_test::kDemos10 / "ecc83/ecc83-pp.kicad_pcb", dir / "board.kicad_pcb");
  // A sheet whose head passes for a schematic: kicad-cli runs and refuses it.
  const std::string sheet = trelvo_test::read_file(trelvo_test::kDemos10 / "ecc83/ecc83-pp.kicad_sch");
  trelvo_test::write_file(dir / "cut.kicad_sch", sheet.substr(0, sheet.size() / 2));
  struct Bad {
    const char* verb;
    json args;
    const char* code;
  };
  const std::string d = dir.generic_string();
  const Bad cases[] = {
      {"kicad_bom", json::object(), "missing_arg"},
      {"kicad_assembly_check", {{"filePath", "  "}}, "missing_arg"},
      {"kicad_bom", {{"filePath", d + "/missing.kicad_pcb"}}, "board_not_found"},
      {"kicad_bom", {{"projectPath", d + "/none.kicad_pro"}}, "board_not_found"},
      {"kicad_bom", {{"filePath", d + "/board.kicad_pcb"}, {"outputDir", d + "/plain.txt"}}, "output_dir"},
      {"kicad_bom", {{"filePath", d + "/board.kicad_pcb"}, {"schematicPath", d + "/gone.kicad_sch"}},
       "schematic_not_found"},
      // The board is read before the schematic: a damaged board is named
      // first, even beside a schematic that is not there either.
      {"kicad_bom", {{"filePath", d + "/damaged.kicad_pcb"}, {"schematicPath", d + "/gone.kicad_sch"}},
       "board_unparsable"},
      // So it is while kicad-cli's export of a damaged sheet runs beside the
      // board's read and fails too.
      {"kicad_bom", {{"filePath", d + "/damaged.kicad_pcb"}, {"schematicPath", d + "/cut.kicad_sch"}},
       "board_unparsable"},
      {"kicad_assembly_check", {{"filePath", d + "/damaged.kicad_pcb"}, {"schematicPath", d + "/gone.kicad_sch"}},
       "board_unparsable"},
      {"kicad_assembly_check", {{"filePath", d + "/board.kicad_pcb"}, {"tier", "cheapest"}}, "bad_args"},
      {"kicad_assembly_check", {{"filePath", d + "/bare.kicad_pcb"}}, "no_outline"},
      {"kicad_assembly_check", {{"filePath", d + "/board.kicad_pcb"}, {"panelMm", {1e308, 100}}}, "bad_args"},
  };
  for (const Bad& c : cases) {
    const json reply = call(c.verb, c.args);
    EXPECT_EQ(reply["success"], false) << c.args.dump();
    EXPECT_EQ(reply["errorCode"], c.code) << reply.dump();
    EXPECT_TRUE(reply.contains("_hint")) << reply.dump();
    EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
  }
  // The sheet alone damaged: kicad-cli's refusal is the answer.
  const json refused = call("kicad_bom", {{"filePath", d + "/board.kicad_pcb"}, {"schematicPath", d + "/cut.kicad_sch"}});
  EXPECT_EQ(refused["errorCode"], "cli_failed") << refused.dump();
  EXPECT_FALSE(fs::exists(dir / "BOM"));

  // A file that cannot be replaced stops the run; the reply names what was written.
  fs::create_directories(dir / "out" / "bom-jlcpcb.csv");
  const json stopped = call("kicad_bom", {{"filePath", d + "/board.kicad_pcb"}, {"outputDir", d + "/out"}});
  EXPECT_EQ(stopped["errorCode"], "write_failed") << stopped.dump();
  EXPECT_EQ(stopped["filesWritten"], json({d + "/out/bom.csv"}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "out")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"bom-jlcpcb.csv", "bom.csv"}));
}

TEST_F(OrderVerbs, AssemblyTiersOfADemoBoardAndItsPanel) {
  const fs::path dir = copy_demo(trelvo_test::kDemos10, "stickhub");
  const fs::path pcb = dir / "StickHub.kicad_pcb";
  const json with_sheet = call("kicad_assembly_check", {{"filePath", pcb.string()}, {"source", "file"}, {"tier", "economic"}});
  ASSERT_EQ(with_sheet["success"], true) << with_sheet.dump();
  EXPECT_TRUE(with_sheet["linesWithoutLcsc"].is_array());
  EXPECT_FALSE(with_sheet["linesWithoutLcsc"].empty());
  EXPECT_EQ(with_sheet["tierOk"], false);
  EXPECT_EQ(with_sheet["boardMm"], json({16.5, 40.0}));
  EXPECT_GT(with_sheet["board"]["bottomSideParts"].size(), 40u);

  fs::remove(dir / "StickHub.kicad_sch");
  struct Panel {
    json panel;
    json board_mm;
    json service;
  };
  const Panel panels[] = {{json(), {16.5, 40.0}, nullptr},
                          {{100, 100}, {100.0, 100.0}, "standard"},
                          {{100}, {16.5, 40.0}, nullptr},
                          {{300, 100}, {300.0, 100.0}, nullptr}};
  for (const Panel& p : panels) {
    json args = {{"filePath", pcb.string()}, {"source", "file"}};
    if (!p.panel.is_null()) args["panelMm"] = p.panel;
    const json reply = call("kicad_assembly_check", args);
    ASSERT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(reply["boardMm"], p.board_mm) << p.panel;
    EXPECT_EQ(reply["service"], p.service) << p.panel << reply["standard"].dump();
    EXPECT_EQ(reply["linesWithoutLcsc"], json({{"note", "no schematic beside the board: LCSC numbers not checked"}}));
    EXPECT_EQ(reply["economic"]["ok"], false);  // parts on both sides
  }

  // Parts on a footprint named for a package under 0402 are listed with the
  // footprint as the board names it, library and all.
  std::string text = trelvo_test::read_file(pcb);
  for (std::size_t at = 0; (at = text.find("\"footprints:2012_C\"", at)) != std::string::npos;)
    text.replace(at, 19, "\"footprints:C_0201_0603Metric\"");
  trelvo_test::write_file(pcb, text);
  const json tiny = call("kicad_assembly_check", {{"filePath", pcb.string()}, {"source", "file"}});
  ASSERT_EQ(tiny["success"], true) << tiny.dump();
  const json& listed = tiny["board"]["tinyFootprints"];
  ASSERT_EQ(listed.size(), 8u) << listed.dump();
  for (const json& t : listed) EXPECT_EQ(t["footprint"], "footprints:C_0201_0603Metric") << t.dump();
}

namespace {

// The netlist exports a kicad-cli logging each run before running KiCad 10's has logged.
std::size_t order_netlist_exports(const fs::path& log) {
  if (!fs::exists(log)) return 0;
  const std::string text = trelvo_test::read_file(log);
  std::size_t n = 0;
  for (std::size_t at = text.find("sch export netlist"); at != std::string::npos;
       at = text.find("sch export netlist", at + 1))
    ++n;
  return n;
}

}  // namespace

// kicad_bom reads the schematic's netlist once while the design's files
// stand: the second call runs no export, a changed sheet is exported again.
TEST(OrderBomNetlist, TheSecondCallOnTheSameFilesRunsNoExport) {
  ASSERT_TRUE(fs::exists(trelvo_test::kCli10)) << "run scripts/install-deps.sh";
  trelvo_test::TempDir tmp("zelk-order-kept-");
  const fs::path bin = tmp.path / "bin", log = tmp.path / "cli.log";
  fs::create_directories(bin);
  trelvo_test::write_file(bin / "kicad-cli", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec '" +
                                                 trelvo_test::kCli10.string() + "' \"$@\"\n");
  fs::permissions(bin / "kicad-cli", fs::perms::owner_all);
  const fs::path dir = tmp.path / "ecc83";
  trelvo_test::copy_project(trelvo_test::kDemos10 / "ecc83", dir);
  const fs::path sch = dir / "ecc83-pp.kicad_sch", pcb = dir / "ecc83-pp.kicad_pcb";
  trelvo_test::ServerProcess server(trelvo_test::ServerOptions().with_env(
      "PATH", bin.string() + ":/var/cache/kicad-trelvo/bin:/usr/sbin:/usr/bin:/sbin:/bin"));
  const auto bom = [&] {
    const trelvo_test::HttpResult r = trelvo_test::post_command(
        server.port(), {{"command", "kicad_bom"}, {"args", {{"filePath", pcb.string()}, {"source", "file"}, {"write", false}}}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  };
  struct Step {
    const char* why;
    bool change_sheet;
    std::size_t exports;
  };
  const Step steps[] = {{"the first call", false, 1},
                        {"the same files", false, 0},
                        {"the sheet changed", true, 1},
                        {"the same files again", false, 0}};
  json first;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    if (step.change_sheet) trelvo_test::write_file(sch, trelvo_test::read_file(sch) + "\n");
    const std::size_t before = order_netlist_exports(log);
    const json reply = bom();
    ASSERT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(order_netlist_exports(log) - before, step.exports);
    if (first.is_null()) first = reply["lines"];
    EXPECT_EQ(reply["lines"], first) << "a kept netlist gives the lines a fresh one does";
  }
}
