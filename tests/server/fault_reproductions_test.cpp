// Faults found by trying the server as a careful user and as an attacker,
// one table of reproductions per group (data and files, archives,
// concurrency), each row failing without its fix, over real HTTP on copies
// of KiCad's demo projects. A refusal leaves every file byte-identical with
// no backup; a success is loaded by kicad-cli 10 (and 9 for a file in a
// version it reads). The archive rows also read the server's peak resident
// memory from /proc.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "tests/support/peak_memory.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/run_argv.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"
#include "tests/support/zlib_oracle.h"
#include "kicad-trelvo/road/request_road.h"

namespace trelvo_test {
namespace fault_reproductions {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kDemos9 = "/usr/share/kicad/demos";
// The advice to any KiCad file a text would make too long for KiCad.
constexpr const char* kFileLineHint =
    "Shorten the text: every text written into a KiCad file (a title, a comment, a field, a name) must keep its line "
    "within KiCad's limit. Keep long notes in a document instead.";

void require_kicad() {
  ASSERT_TRUE(fs::exists(kKicad10)) << "kicad-cli 10 shim missing at " << kKicad10 << " (scripts/install-deps.sh)";
  ASSERT_TRUE(fs::exists(kKicad9)) << "kicad-cli 9 missing at " << kKicad9;
  ASSERT_TRUE(fs::exists(kDemos9 / "pic_programmer")) << "KiCad 9's demos are missing (kicad-demos)";
}

// Every file and link under a folder: its relative path and its bytes (a
// link: where it points; a file over 16 MiB: its size and time, so a sparse
// 3 GB file is not read). Two equal maps: nothing was written there.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    if (rel == ".zelk" || rel.starts_with(".zelk/")) continue;  // the server's own timing log
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file() && it->file_size() > (16u << 20))
      out[rel] = "size " + std::to_string(it->file_size()) + " time " +
                 std::to_string(it->last_write_time().time_since_epoch().count());
    else if (it->is_regular_file()) out[rel] = read_file(it->path());
    else if (it->is_directory()) out[rel + "/"] = "";
  }
  return out;
}

// The paths whose presence or bytes differ between two trees.
std::string tree_changes(const std::map<std::string, std::string>& before,
                         const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [name, bytes] : after) {
    const auto it = before.find(name);
    if (it == before.end()) out += "+" + name + " ";
    else if (it->second != bytes) out += "~" + name + " ";
  }
  for (const auto& [name, bytes] : before)
    if (!after.count(name)) out += "-" + name + " ";
  return out;
}

bool board_loads(const char* cli, const fs::path& board) {
  const ArgvResult r = run_argv({cli, "pcb", "export", "pos", "-o", (board.parent_path() / "loads.pos").string(),
                                 board.string()});
  fs::remove(board.parent_path() / "loads.pos");
  return r.exit_code == 0;
}

// The components of kicad-cli's XML netlist of a root sheet; -1 when it fails.
int netlist_components(const char* cli, const fs::path& root) {
  const fs::path out = root.parent_path() / "check.net.xml";
  const ArgvResult r = run_argv({cli, "sch", "export", "netlist", "--format", "kicadxml", "-o", out.string(),
                                 root.string()});
  if (r.exit_code != 0) return -1;
  const std::string xml = read_file(out);
  fs::remove(out);
  int n = 0;
  for (std::size_t at = xml.find("<comp ref="); at != std::string::npos; at = xml.find("<comp ref=", at + 1)) ++n;
  return n;
}

// The references the netlist gives, sorted.
std::vector<std::string> netlist_references(const char* cli, const fs::path& root) {
  const fs::path out = root.parent_path() / "refs.net.xml";
  const ArgvResult r = run_argv({cli, "sch", "export", "netlist", "--format", "kicadxml", "-o", out.string(),
                                 root.string()});
  std::vector<std::string> refs;
  if (r.exit_code != 0) return refs;
  const std::string xml = read_file(out);
  fs::remove(out);
  static const std::regex kRef("<comp ref=\"([^\"]+)\"");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), kRef); it != std::sregex_iterator(); ++it)
    refs.push_back((*it)[1].str());
  std::sort(refs.begin(), refs.end());
  return refs;
}

struct Reproduction {
  const char* name;
  // Prepares the row's own folder; the command to send.
  std::function<json(const fs::path& dir)> setup;
  std::function<void(const fs::path& dir, json reply)> check;
};

// ---------------------------------------------------------------- data and files

using DataAndFileReproductions = SharedServerTest<>;

fs::path copy_demo_file(const fs::path& dir, const std::string& demo) {
  const fs::path source = kDemos9 / demo;
  fs::copy_file(source, dir / source.filename());
  return dir / source.filename();
}

json import_svg(const fs::path& board, const std::string& svg, double x, double y, double width) {
  return {{"command", "kicad_import_svg"},
          {"args", {{"filePath", board.string()}, {"svg", svg}, {"x", x}, {"y", y}, {"width", width}}}};
}

// A reference whose number is blanked to "?", in the Reference field and in
// every instance record, as a user clearing a sheet's annotation leaves it.
std::string blank_references(const std::string& sheet) {
  static const std::regex kField(R"((\(property "Reference" "[^"0-9]*)[0-9]+")");
  static const std::regex kRecord(R"((\(reference "[^"0-9]*)[0-9]+")");
  return std::regex_replace(std::regex_replace(sheet, kField, "$1?\""), kRecord, "$1?\"");
}

TEST_F(DataAndFileReproductions, EachRowIsMended) {
  require_kicad();
  const std::string pic = "pic_programmer/pic_programmer.kicad_pcb";
  std::map<std::string, std::string> before;
  const Reproduction rows[] = {
      {"an arc of radius 1e300 is refused as unreadable, not written as (xy NaN NaN) and called verified",
       [&](const fs::path& dir) {
         const fs::path board = copy_demo_file(dir, pic);
         before = tree_of(dir);
         return import_svg(board,
                           "<svg xmlns=\"http://www.w3.org/2000/svg\"><path d=\"M1 1 A1e300 1e300 0 1 0 2 2 z\"/></svg>",
                           100, 100, 5);
       },
       [&](const fs::path& dir, json reply) {
         EXPECT_EQ(reply["errorCode"], "svg_unreadable") << reply.dump().substr(0, 600);
         EXPECT_NE(reply.value("error", "").find("not finite"), std::string::npos) << reply["error"];
         EXPECT_EQ(tree_changes(before, tree_of(dir)), "") << "the board is byte-identical and no backup was written";
       }},
      {"artwork that would reach beyond the board range is refused",
       [&](const fs::path& dir) {
         const fs::path board = copy_demo_file(dir, pic);
         before = tree_of(dir);
         return import_svg(board, "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"10\" height=\"10\"/></svg>",
                           1999, 100, 5);
       },
       [&](const fs::path& dir, json reply) {
         EXPECT_EQ(reply["errorCode"], "invalid_args") << reply.dump().substr(0, 600);
         EXPECT_EQ(tree_changes(before, tree_of(dir)), "");
       }},
      {"a plain square is imported, verified, and KiCad 9 and 10 load the board",
       [&](const fs::path& dir) {
         return import_svg(copy_demo_file(dir, pic),
                           "<svg xmlns=\"http://www.w3.org/2000/svg\"><path d=\"M0 0 H10 V10 H0 z\"/></svg>", 100,
                           100, 5);
       },
       [&](const fs::path& dir, json reply) {
         EXPECT_EQ(reply["success"], true) << reply.dump().substr(0, 600);
         EXPECT_EQ(reply["verified"], true);
         EXPECT_TRUE(board_loads(kKicad10, dir / "pic_programmer.kicad_pcb"));
         EXPECT_TRUE(board_loads(kKicad9, dir / "pic_programmer.kicad_pcb"));
       }},
      {"a FIFO named as svgPath is refused at once instead of holding a worker",
       [&](const fs::path& dir) {
         const fs::path board = copy_demo_file(dir, pic);
         EXPECT_EQ(::mkfifo((dir / "logo.svg").c_str(), 0600), 0);
         before = tree_of(dir);
         return json{{"command", "kicad_import_svg"},
                     {"args", {{"filePath", board.string()}, {"svgPath", (dir / "logo.svg").string()},
                               {"x", 100}, {"y", 100}, {"width", 5}}}};
       },
       [&](const fs::path& dir, json reply) {
         EXPECT_EQ(reply["errorCode"], "svg_not_found") << reply.dump().substr(0, 600);
         EXPECT_NE(reply.value("error", "").find("not a regular file (a FIFO)"), std::string::npos) << reply["error"];
         EXPECT_EQ(tree_changes(before, tree_of(dir)), "");
       }},
      {"a part comment of 17,000,000 characters is refused before a board KiCad 10 cannot load is written",
       [&](const fs::path& dir) {
         before = tree_of(dir);
         return json{{"command", "kicad_build_board"},
                     {"args",
                      {{"pcbPath", (dir / "built.kicad_pcb").string()},
                       {"outline", {{"rect", {0, 0, 20, 10}}}},
                       {"libraryPath", "/usr/share/kicad/footprints/Resistor_SMD.pretty"},
                       {"parts",
                        {{{"ref", "R1"}, {"footprint", "R_0603_1608Metric"}, {"x", 5}, {"y", 5},
                          {"comment", std::string(17000000, 'c')}}}}}}};
       },
       [&](const fs::path& dir, json reply) {
         EXPECT_EQ(reply["errorCode"], "text_too_long") << reply.dump().substr(0, 600);
         EXPECT_EQ(reply["maxLineBytes"], 16000000);
         EXPECT_EQ(reply["_hint"], kFileLineHint);
         EXPECT_EQ(tree_changes(before, tree_of(dir)), "");
       }},
      {"a project title of 17,000,000 characters is refused, in a dry run too, and nothing is made",
       [&](const fs::path& dir) {
         before = tree_of(dir);
         json dry = command(
             {{"command", "kicad_project_create"},
              {"args", {{"parentDir", dir.string()}, {"name", "long"}, {"title", std::string(17000000, 't')},
                        {"dryRun", true}}}});
         EXPECT_EQ(dry["errorCode"], "text_too_long") << dry.dump().substr(0, 600);
         EXPECT_EQ(dry["_hint"], kFileLineHint);
         return json{{"command", "kicad_project_create"},
                     {"args", {{"parentDir", dir.string()}, {"name", "long"}, {"title", std::string(17000000, 't')}}}};
       },
       [&](const fs::path& dir, json reply) {
         EXPECT_EQ(reply["errorCode"], "text_too_long") << reply.dump().substr(0, 600);
         EXPECT_EQ(tree_changes(before, tree_of(dir)), "");
       }},
      {"a long title that fits is written and KiCad 10 loads the board and the sheet",
       [&](const fs::path& dir) {
         return json{{"command", "kicad_project_create"},
                     {"args", {{"parentDir", dir.string()}, {"name", "fits"}, {"title", std::string(100000, 't')}}}};
       },
       [&](const fs::path& dir, json reply) {
         EXPECT_EQ(reply["success"], true) << reply.dump().substr(0, 600);
         EXPECT_TRUE(board_loads(kKicad10, dir / "fits" / "fits.kicad_pcb"));
         EXPECT_GE(netlist_components(kKicad10, dir / "fits" / "fits.kicad_sch"), 0);
       }},
  };
  for (const Reproduction& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp("reproduction-");
    before.clear();
    std::optional<trelvo_test::FifoReleaser> release;
    const json request = row.setup(tmp.path);
    if (fs::is_fifo(tmp.path / "logo.svg")) release.emplace(tmp.path / "logo.svg", std::chrono::seconds(5));
    row.check(tmp.path, command(request));
  }
}

// A sheet used twice keeps two parts per symbol: annotating it numbers each
// use on its own, as KiCad's annotator does, and kicad-cli 10's netlist
// keeps every component.
TEST_F(DataAndFileReproductions, AnnotatingASheetUsedTwiceNumbersEachUse) {
  require_kicad();
  TempDir tmp("annotate-twice-");
  trelvo_test::copy_project(kDemos9 / "complex_hierarchy", tmp.path / "p");
  const fs::path root = tmp.path / "p" / "complex_hierarchy.kicad_sch";
  const fs::path sheet = tmp.path / "p" / "ampli_ht.kicad_sch";
  const int demo_components = netlist_components(kKicad10, root);
  ASSERT_GT(demo_components, 0);
  const std::string blanked = blank_references(read_file(sheet));
  ASSERT_NE(blanked, read_file(sheet));
  write_file(sheet, blanked);

  json reply = command({{"command", "kicad_sch_annotate"}, {"args", {{"filePath", sheet.string()}}}});
  ASSERT_EQ(reply["success"], true) << reply.dump().substr(0, 800);
  const std::vector<std::string> refs = netlist_references(kKicad10, root);
  EXPECT_EQ(static_cast<int>(refs.size()), demo_components) << "a reference given to both uses merges two parts";
  EXPECT_EQ(std::adjacent_find(refs.begin(), refs.end()), refs.end()) << "no reference twice";
  for (const std::string& r : refs) EXPECT_EQ(r.find('?'), std::string::npos) << r;
  EXPECT_EQ(netlist_components(kKicad9, root), demo_components) << "KiCad 9 reads the annotated sheet too";
}

// A sheet edit holds the revision its caller read: a stale one or one that is
// no text is refused with the sheet untouched; the current one writes, and
// the reply gives the revision to pass next.
TEST_F(DataAndFileReproductions, SheetEditsHoldTheirExpectedRevision) {
  require_kicad();
  TempDir tmp("sheet-revision-");
  const fs::path sheet = tmp.path / "pic_programmer.kicad_sch";
  fs::copy_file(kDemos9 / "pic_programmer/pic_programmer.kicad_sch", sheet);
  const std::string current = kcore::sha256_hex(read_file(sheet));
  auto set_value = [&](const json& revision) {
    json args = {{"filePath", sheet.string()}, {"reference", "R1"}, {"name", "Value"}, {"value", "4k7"}};
    if (!revision.is_null()) args["expectedRevision"] = revision;
    return command({{"command", "kicad_sch_set_property"}, {"args", args}});
  };
  struct Row {
    const char* name;
    json revision;
    const char* code;
  };
  const Row refused[] = {
      {"a revision of sixteen zeros", "0000000000000000", "stale_sheet"},
      {"a revision of another sheet", std::string(64, 'a'), "stale_sheet"},
      {"the number 5", 5, "bad_args"},
      {"a list", json::array({current}), "bad_args"},
  };
  for (const Row& r : refused) {
    SCOPED_TRACE(r.name);
    const auto before = tree_of(tmp.path);
    const json reply = set_value(r.revision);
    EXPECT_EQ(reply["success"], false) << reply.dump().substr(0, 600);
    EXPECT_EQ(reply["errorCode"], r.code) << reply.dump().substr(0, 600);
    EXPECT_EQ(reply.contains("_reportIssues"), !trelvo::is_user_failure(reply)) << reply.dump();
    if (std::string(r.code) == "stale_sheet") {
      EXPECT_EQ(reply["currentRevision"], current);
      EXPECT_EQ(reply["mutated"], false);
    }
    EXPECT_EQ(tree_changes(before, tree_of(tmp.path)), "") << "the sheet is byte-identical and no backup was written";
  }
  const json written = set_value(current);
  ASSERT_EQ(written["success"], true) << written.dump().substr(0, 600);
  EXPECT_EQ(written["revision"], kcore::sha256_hex(read_file(sheet)));
  EXPECT_NE(read_file(sheet).find("\"4k7\""), std::string::npos);
  EXPECT_GT(netlist_components(kKicad10, sheet), 0) << "KiCad 10 loads the edited sheet";
  EXPECT_GT(netlist_components(kKicad9, sheet), 0) << "KiCad 9 loads the edited sheet";
  // The revision it answered holds for the next edit; the old one no longer does.
  EXPECT_EQ(set_value(written["revision"])["success"], true);
  EXPECT_EQ(set_value(current)["errorCode"], "stale_sheet");
}

// Arguments out of range are refused with bad_args, not swapped for a
// default or read against the server's own folder, and nothing is written.
TEST_F(DataAndFileReproductions, ArgumentsOutOfRangeAreRefused) {
  require_kicad();
  TempDir tmp("inputs-");
  const fs::path board = copy_demo_file(tmp.path, "pic_programmer/pic_programmer.kicad_pcb");
  const fs::path not_project = tmp.path / "notes.txt";
  write_file(not_project, "not a project\n");
  const std::string square = "<svg xmlns=\"http://www.w3.org/2000/svg\"><path d=\"M0 0 H10 V10 H0 z\"/></svg>";
  auto svg_with = [&](const json& tolerance) {
    json r = import_svg(board, square, 100, 100, 5);
    r["args"]["toleranceMm"] = tolerance;
    return r;
  };
  auto create_with = [&](const std::string& parent, const json& layers) {
    json args = {{"parentDir", parent}, {"name", "made"}};
    if (!layers.is_null()) args["layers"] = layers;
    return json{{"command", "kicad_project_create"}, {"args", args}};
  };
  struct Row {
    const char* name;
    json request;
    const char* code;
  };
  const Row rows[] = {
      {"an SVG tolerance of -1", svg_with(-1), "bad_args"},
      {"an SVG tolerance of 0", svg_with(0), "bad_args"},
      {"an SVG tolerance as text", svg_with("0.1"), "bad_args"},
      {"a relative parentDir", create_with("relative-parent-x3", nullptr), "bad_args"},
      {"layers -2", create_with(tmp.path.string(), -2), "bad_arg"},
      {"layers as the text \"4\"", create_with(tmp.path.string(), "4"), "bad_arg"},
      {"layers 1e9", create_with(tmp.path.string(), 1e9), "bad_arg"},
      {"layers 3", create_with(tmp.path.string(), 3), "bad_arg"},
      {"a mounting hole in the frame \"upside\"",
       json{{"command", "kicad_add_mounting_hole"},
            {"args", {{"filePath", board.string()}, {"x", 110}, {"y", 60}, {"drill", 3.2}, {"frame", "upside"}}}},
       "bad_args"},
      {"KiCad launched with a text file as its project",
       json{{"command", "kicad_launch"}, {"args", {{"project", not_project.string()}}}}, "bad_args"},
      {"KiCad launched with a board as its project",
       json{{"command", "kicad_launch"}, {"args", {{"project", board.string()}}}}, "bad_args"},
      {"KiCad launched with a word that reads as an option",
       json{{"command", "kicad_launch"}, {"args", {{"project", "--help"}}}}, "bad_args"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto before = tree_of(tmp.path);
    const json reply = command(r.request);
    EXPECT_EQ(reply["success"], false) << reply.dump().substr(0, 600);
    EXPECT_EQ(reply["errorCode"], r.code) << reply.dump().substr(0, 600);
    EXPECT_FALSE(reply.contains("_reportIssues"));
    EXPECT_EQ(tree_changes(before, tree_of(tmp.path)), "") << "nothing written and no backup";
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative-parent-x3"));

  // The values that fit still work: KiCad 10 loads the four-layer board (a
  // new board is in KiCad 10's format, which KiCad 9 does not read).
  const json made = command(create_with(tmp.path.string(), 4));
  ASSERT_EQ(made["success"], true) << made.dump().substr(0, 600);
  EXPECT_EQ(made["data"]["copperLayers"], 4);
  EXPECT_TRUE(board_loads(kKicad10, tmp.path / "made" / "made.kicad_pcb"));
  const json fine = command(svg_with(0.05));
  EXPECT_EQ(fine["success"], true) << fine.dump().substr(0, 600);
  // The standard frame (y up) is turned into KiCad's, not ignored.
  const json hole = command({{"command", "kicad_add_mounting_hole"},
                             {"args", {{"filePath", board.string()}, {"x", 111}, {"y", -61}, {"drill", 3.2},
                                       {"frame", "standard"}, {"validate", false}}}});
  ASSERT_EQ(hole["success"], true) << hole.dump().substr(0, 600);
  EXPECT_NE(read_file(board).find("(at 111 61)"), std::string::npos) << "the hole stands at KiCad's y 61";
  EXPECT_TRUE(board_loads(kKicad10, board));
  EXPECT_TRUE(board_loads(kKicad9, board));
}

// ---------------------------------------------------------------- concurrency

using ConcurrencyReproductions = SharedServerTest<>;

// Eight renames of one project at once: one wins, the others are refused,
// and the folder holds one whole project under the winning name.
TEST_F(ConcurrencyReproductions, ConcurrentRenamesOfOneProjectLeaveOneProject) {
  require_kicad();
  TempDir tmp("rename-race-");
  json made = command({{"command", "kicad_project_create"},
                             {"args", {{"parentDir", tmp.path.string()}, {"name", "fresh"}}}});
  ASSERT_EQ(made["success"], true) << made.dump();
  const fs::path dir = tmp.path / "fresh";
  std::vector<json> replies(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      const HttpResult r = post_command(
          port(), {{"command", "kicad_project_rename"},
                   {"args", {{"projectPath", (dir / "fresh.kicad_pro").string()}, {"newName", "r" + std::to_string(i)}}}});
      replies[i] = r.json();
    });
  for (std::thread& t : threads) t.join();
  std::vector<std::string> winners;
  for (int i = 0; i < 8; ++i) {
    if (replies[i]["success"] == true) {
      winners.push_back("r" + std::to_string(i));
      continue;
    }
    EXPECT_EQ(replies[i]["errorCode"], "project_not_found") << replies[i].dump();
  }
  ASSERT_EQ(winners.size(), 1u) << "exactly one rename wins";
  std::vector<std::string> projects;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".kicad_pro") projects.push_back(e.path().stem().string());
  EXPECT_EQ(projects, winners) << "no project was copied twice";
  std::size_t boards = 0;
  for (const auto& e : fs::directory_iterator(dir)) boards += e.path().extension() == ".kicad_pcb";
  EXPECT_EQ(boards, 1u);
  EXPECT_TRUE(board_loads(kKicad10, dir / (winners.front() + ".kicad_pcb")));
  EXPECT_GE(netlist_components(kKicad10, dir / (winners.front() + ".kicad_sch")), 0);
}

// ---------------------------------------------------------------- archives

// The server of the archive rows: its allocations are capped well above
// what any row may take, so a fault shows as a failed row, not as a
// machine out of memory.
struct CappedServer {
  static ServerOptions options() { return ServerOptions().with_data_limit(1ull << 30); }
  static constexpr bool kWarmUp = true;
};
using ArchiveReproductions = SharedServerTest<CappedServer>;

using trelvo_test::peak_resident_bytes;
using trelvo_test::reset_peak_resident;

struct ZipItem {
  std::string name;
  std::string data;                       // stored as given (method 0) unless `deflated`
  std::optional<std::string> deflated = std::nullopt;    // a raw DEFLATE stream
  std::optional<std::uint32_t> declared = std::nullopt;  // the uncompressed size the headers claim
  std::optional<std::uint32_t> crc = std::nullopt;       // the CRC-32 the headers claim, else the data's
};

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint32_t crc_of_text(const std::string& s) {
  return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::string raw_deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A raw DEFLATE stream of `bytes` zeros (1 GiB of zeros is about 1 MB). A
// full flush after one 1 MiB block leaves the compressor with no history, so
// that block's bytes stand for every whole block after it; only the tail is
// compressed again. Deflating 1.5 GiB of zeros outright took seconds.
std::string zeros_stream(std::uint64_t bytes) {
  constexpr std::uint64_t kBlock = 1 << 20;
  const std::string block(kBlock, '\0');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string buf(1 << 16, '\0');
  auto pass = [&](std::uint64_t n, int flush) {
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0 || z.avail_in > 0);
    return out;
  };
  const std::uint64_t whole = bytes / kBlock;
  std::string out;
  if (whole > 0) {
    const std::string unit = pass(kBlock, Z_FULL_FLUSH);
    out.reserve(unit.size() * whole + 64);
    for (std::uint64_t i = 0; i < whole; ++i) out += unit;
  }
  out += pass(bytes % kBlock, Z_FINISH);
  deflateEnd(&z);
  return out;
}

// A ZIP of the items, each with its own local header; `point_at_first`
// names every entry after the first with the first one's header (the
// overlap that names one stream many times).
std::string zip_of(const std::vector<ZipItem>& items, bool point_at_first = false) {
  std::string body, dir;
  std::vector<std::uint32_t> offsets, crcs;
  for (const ZipItem& it : items) {
    const bool deflated = it.deflated.has_value();
    const std::string& data = deflated ? *it.deflated : it.data;
    const std::uint32_t usize = it.declared.value_or(static_cast<std::uint32_t>(it.data.size()));
    const std::uint32_t crc = it.crc ? *it.crc : deflated ? trelvo_test::zlib_crc32_of_deflated(data, usize) : crc_of_text(it.data);
    crcs.push_back(crc);
    const auto offset = static_cast<std::uint32_t>(body.size());
    offsets.push_back(offset);
    if (point_at_first && offsets.size() > 1) continue;
    put_le(body, 0x04034b50, 4);
    put_le(body, 20, 2); put_le(body, 0, 2); put_le(body, deflated ? 8 : 0, 2); put_le(body, 0, 4);
    put_le(body, crc, 4); put_le(body, data.size(), 4); put_le(body, usize, 4);
    put_le(body, it.name.size(), 2); put_le(body, 0, 2);
    body += it.name + data;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ZipItem& it = items[i];
    const bool deflated = it.deflated.has_value();
    const std::string& data = deflated ? *it.deflated : it.data;
    const std::uint32_t usize = it.declared.value_or(static_cast<std::uint32_t>(it.data.size()));
    put_le(dir, 0x02014b50, 4);
    put_le(dir, 20, 2); put_le(dir, 20, 2); put_le(dir, 0, 2); put_le(dir, deflated ? 8 : 0, 2); put_le(dir, 0, 4);
    put_le(dir, crcs[i], 4); put_le(dir, data.size(), 4); put_le(dir, usize, 4);
    put_le(dir, it.name.size(), 2); put_le(dir, 0, 2); put_le(dir, 0, 2); put_le(dir, 0, 2); put_le(dir, 0, 2);
    put_le(dir, 0, 4); put_le(dir, point_at_first ? offsets.front() : offsets[i], 4);
    dir += it.name;
  }
  const std::size_t dir_at = body.size();
  body += dir;
  put_le(body, 0x06054b50, 4);
  put_le(body, 0, 2); put_le(body, 0, 2); put_le(body, items.size(), 2); put_le(body, items.size(), 2);
  put_le(body, dir.size(), 4); put_le(body, dir_at, 4); put_le(body, 0, 2);
  return body;
}

std::string metadata_of(const std::string& id) {
  return json{{"identifier", id},
              {"name", id},
              {"type", "plugin"},
              {"versions", {{{"version", "1.0.0"}, {"status", "stable"}, {"kicad_version", "6.0"}}}}}
      .dump();
}

json install(const fs::path& zip) { return {{"command", "kicad_pcm_install"}, {"args", {{"zipPath", zip.string()}}}}; }

TEST_F(ArchiveReproductions, EachRowIsMendedWithinMemoryAndWritesNothingItRefuses) {
  require_kicad();
  const fs::path home = server_->home();
  TempDir work("archive-rows-");

  // A package that installs: a footprint library beside a plugin, into a
  // package folder that already holds a file of the user's. Its reply names
  // the add-on folder the other rows plant things in.
  const std::string footprint = read_file("/usr/share/kicad/footprints/Resistor_SMD.pretty/R_0603_1608Metric.kicad_mod");
  ASSERT_FALSE(footprint.empty());
  const fs::path good = work.path / "good.zip";
  write_file(good, zip_of({{"metadata.json", metadata_of("com.rt.good")},
                           {"plugins/a.py", "print('a')\n"},
                           {"footprints/Lib.pretty/R.kicad_mod", "", raw_deflate(footprint),
                            static_cast<std::uint32_t>(footprint.size())}}));
  json reply = command(install(good));
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  fs::path third;
  for (const json& f : reply["files"]) {
    const std::string p = f.get<std::string>();
    if (p.ends_with("/plugins/com_rt_good/a.py")) third = p.substr(0, p.size() - std::string("/plugins/com_rt_good/a.py").size());
  }
  ASSERT_FALSE(third.empty()) << reply["files"];
  const fs::path installed_fp = third / "footprints" / "com_rt_good" / "Lib.pretty" / "R.kicad_mod";
  EXPECT_EQ(read_file(installed_fp), footprint);
  const ArgvResult loads = run_argv({kKicad10, "fp", "export", "svg", "-o", (work.path / "svg").string(),
                                     installed_fp.parent_path().string()});
  EXPECT_EQ(loads.exit_code, 0) << loads.out << loads.err;
  reply = command({{"command", "kicad_pcm_uninstall"}, {"args", {{"identifier", "com.rt.good"}}}});
  ASSERT_EQ(reply["success"], true) << reply.dump();

  // Into a package folder that holds a file of the user's and an older copy
  // of one of the package's files: the package's file replaces its older
  // copy, the user's file stays.
  fs::create_directories(third / "plugins" / "com_rt_keep");
  write_file(third / "plugins" / "com_rt_keep" / "user_own_file.txt", "mine");
  write_file(third / "plugins" / "com_rt_keep" / "a.py", "old");
  write_file(work.path / "keep.zip", zip_of({{"metadata.json", metadata_of("com.rt.keep")}, {"plugins/a.py", "new"}}));
  reply = command(install(work.path / "keep.zip"));
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(read_file(third / "plugins" / "com_rt_keep" / "a.py"), "new");
  EXPECT_EQ(read_file(third / "plugins" / "com_rt_keep" / "user_own_file.txt"), "mine");
  for (const auto& e : fs::directory_iterator(third))
    EXPECT_EQ(e.path().filename().string().find(".zelk-pcm-"), std::string::npos) << "the staging folder is gone";
  reply = command({{"command", "kicad_pcm_uninstall"}, {"args", {{"identifier", "com.rt.keep"}}}});
  ASSERT_EQ(reply["success"], true) << reply.dump();

  // A large entry within the cap is streamed to its file, never held whole.
  const fs::path large = work.path / "large.zip";
  write_file(large, zip_of({{"metadata.json", metadata_of("com.rt.large")},
                            {"plugins/zeros.bin", "", zeros_stream(350ull << 20), 350u << 20}}));
  reset_peak_resident(server_->pid());
  reply = command(install(large));
  ASSERT_EQ(reply["success"], true) << reply.dump(1);
  EXPECT_EQ(fs::file_size(third / "plugins" / "com_rt_large" / "zeros.bin"), 350u << 20);
  const std::uint64_t streamed_peak = peak_resident_bytes(server_->pid());
  if (trelvo_test::kResidentBoundsHold) {
    EXPECT_LT(streamed_peak, 300ull << 20) << "a 350 MiB entry is streamed, not held";
  }
  reply = command({{"command", "kicad_pcm_uninstall"}, {"args", {{"identifier", "com.rt.large"}}}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  fs::remove(large);

  const std::string zeros_1g = zeros_stream(1ull << 30);
  const std::string zeros_200m = zeros_stream(200ull << 20);
  ASSERT_LT(zeros_1g.size(), 2u << 20);
  struct ArchiveRow {
    const char* name;
    std::function<json()> setup;
    const char* code;
    const char* message_part;
  };
  const ArchiveRow rows[] = {
      {"the zero device as zipPath is refused unread",
       [&] { return install("/dev/zero"); }, "bad_archive", "not a regular file (a character device)"},
      {"the zero device behind a .zip name, installed through the extensions verb",
       [&] {
         fs::create_symlink("/dev/zero", work.path / "zero.zip");
         return json{{"command", "kicad_extensions"},
                     {"args", {{"action", "install"}, {"source", (work.path / "zero.zip").string()}}}};
       },
       "bad_archive", "not a regular file (a character device)"},
      {"a 3 GB file is refused by its size before a byte is read",
       [&] {
         std::ofstream(work.path / "huge.zip").close();
         fs::resize_file(work.path / "huge.zip", 3ull << 30);  // sparse: no disk is used
         return install(work.path / "huge.zip");
       },
       "bad_archive", "over the 536870912-byte cap for an archive"},
      {"three entries naming one stream of 1 GiB zeros",
       [&] {
         write_file(work.path / "overlap.zip",
                    zip_of({{"plugins/a.py", "", zeros_1g, 1u << 30},
                            {"plugins/b.py", "", zeros_1g, 1u << 30},
                            {"metadata.json", "", zeros_1g, 1u << 30}},
                           /*point_at_first=*/true));
         return install(work.path / "overlap.zip");
       },
       "bad_archive", "does not match the central directory"},
      {"an entry that claims 1,000 bytes and inflates to 1 GiB is stopped at its claim, streamed or not",
       [&] {
         write_file(work.path / "liar.zip", zip_of({{"metadata.json", metadata_of("com.rt.liar")},
                                                    {"plugins/a.py", "", zeros_1g, 1000}}));
         return install(work.path / "liar.zip");
       },
       "bad_archive", "inflated size exceeds the declared size"},
      {"entries that are each small but together over the cap",
       [&] {
         write_file(work.path / "sum.zip", zip_of({{"metadata.json", metadata_of("com.rt.sum")},
                                                   {"plugins/a.bin", "", zeros_200m, 200u << 20},
                                                   {"plugins/b.bin", "", zeros_200m, 200u << 20},
                                                   {"plugins/c.bin", "", zeros_200m, 200u << 20}}));
         return install(work.path / "sum.zip");
       },
       "bad_archive", "bytes, over the 536870912 cap"},
      {"an entry whose bytes are not those its CRC-32 was taken of",
       [&] {
         write_file(work.path / "crc.zip", zip_of({{"metadata.json", metadata_of("com.rt.crc")},
                                                   {"plugins/a.py", "print('b')\n", std::nullopt, std::nullopt,
                                                    crc_of_text("print('a')\n")}}));
         return install(work.path / "crc.zip");
       },
       "bad_archive", "plugins/a.py: the data's CRC-32 is 0x"},
      {"one name twice",
       [&] {
         write_file(work.path / "twice.zip", zip_of({{"metadata.json", metadata_of("com.rt.twice")},
                                                     {"plugins/a.py", "print(1)\n"},
                                                     {"plugins/a.py", "print(2)\n"}}));
         return install(work.path / "twice.zip");
       },
       "bad_archive", "duplicate entry name plugins/a.py"},
      {"a failed install keeps the user's own files in the package folder",
       [&] {
         fs::create_directories(third / "plugins" / "com_rt_pre" / "b.py");
         write_file(third / "plugins" / "com_rt_pre" / "user_own_file.txt", "mine");
         write_file(work.path / "pre.zip", zip_of({{"metadata.json", metadata_of("com.rt.pre")},
                                                   {"plugins/a.py", "print('a')\n"},
                                                   {"plugins/b.py", "print('b')\n"}}));
         return install(work.path / "pre.zip");
       },
       "write_failed", "a folder of that name is in the way"},
      {"a link planted at the package folder is never written through",
       [&] {
         fs::create_directories(work.path / "outside");
         write_file(work.path / "outside" / "a.py", "precious");
         fs::create_directories(third / "plugins");
         fs::create_symlink(work.path / "outside", third / "plugins" / "com_rt_link");
         write_file(work.path / "link.zip", zip_of({{"metadata.json", metadata_of("com.rt.link")},
                                                    {"plugins/a.py", "print('evil')\n"}}));
         return install(work.path / "link.zip");
       },
       "write_failed", "is a link"},
  };
  std::uint64_t worst = 0;
  for (const ArchiveRow& row : rows) {
    SCOPED_TRACE(row.name);
    const json request = row.setup();
    reset_peak_resident(server_->pid());
    const auto home_before = tree_of(home);
    const auto work_before = tree_of(work.path);
    json r = command(request);
    EXPECT_EQ(r["success"], false) << r.dump().substr(0, 600);
    EXPECT_EQ(r["errorCode"], row.code) << r.dump().substr(0, 600);
    EXPECT_NE(r.value("error", "").find(row.message_part), std::string::npos) << r["error"];
    EXPECT_EQ(tree_changes(home_before, tree_of(home)), "") << "nothing is written in the server's home";
    EXPECT_EQ(tree_changes(work_before, tree_of(work.path)), "");
    const std::uint64_t peak = peak_resident_bytes(server_->pid());
    worst = std::max(worst, peak);
    if (trelvo_test::kResidentBoundsHold) { EXPECT_LT(peak, 300ull << 20) << "the server's peak resident memory"; }
  }
  std::printf("the server's peak resident memory: %.1f MB unpacking 350 MiB, at most %.1f MB in a refused row\n",
              static_cast<double>(streamed_peak) / (1 << 20), static_cast<double>(worst) / (1 << 20));
  EXPECT_EQ(read_file(work.path / "outside" / "a.py"), "precious");
  EXPECT_EQ(read_file(third / "plugins" / "com_rt_pre" / "user_own_file.txt"), "mine");
}

// ---------------------------------------------------------------- inputs

// A token that shows nothing guards nothing: the server refuses to start off
// loopback with one, however it is spelled.
TEST(InputReproductions, ATokenOfInvisibleCharactersIsRefusedAtStart) {
  struct Row {
    const char* name;
    std::string token;
    bool starts;
  };
  const Row rows[] = {
      {"a zero-width space", "\u200b", false},
      {"a no-break space and a byte-order mark", "\u00a0\ufeff", false},
      {"joiners and a word joiner", "\u200c\u200d\u2060", false},
      {"an ideographic space and a tab", "\u3000\t", false},
      {"a token with a zero-width space inside", "s3cret\u200b", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerOptions options = ServerOptions().with_env("ZELK_BIND_HOST", "0.0.0.0").with_env("ZELK_SERVER_TOKEN", row.token);
    if (row.starts) {
      ServerProcess server(options);
      EXPECT_NE(server.banner().find("listening on 0.0.0.0:"), std::string::npos);
      continue;
    }
    ServerProcess refused(options.no_banner());
    ASSERT_NE(refused.wait_exit(std::chrono::seconds(10)).value_or(0), 0);
    const auto lines = refused.stderr_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("ZELK_SERVER_TOKEN is empty or only white space and invisible characters"),
              std::string::npos)
        << lines.front();
  }
}

}  // namespace fault_reproductions
}  // namespace trelvo_test
