// The board report over real HTTP: eleven real steps (KiCad 10's DRC, ERC
// and render through the shim) on a copy of a demo project, the page read
// back by Python's html.parser, a board without a schematic, and a board no
// step can read.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/run_argv.h"
#include "tests/support/shared_server.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct ReportServer {
  static trelvo_test::ServerOptions options() {
    return trelvo_test::ServerOptions{}.with_env("PATH", "/var/cache/kicad-trelvo/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  }
  static constexpr bool kWarmUp = true;
};

// Reads the page as a browser's parser would and answers what it found:
// tags left open or closed out of turn, scripts, addresses outside the page,
// the section titles in order, and the picture's decoded size.
constexpr const char* kPageAudit = R"PY(
import sys, json, base64, struct, zlib
from html.parser import HTMLParser
VOID = {"meta", "img", "br", "hr", "link", "input"}
class Audit(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack, self.faults, self.scripts, self.outside, self.titles, self.pngs = [], [], 0, [], [], []
        self.in_h2 = False
    def handle_starttag(self, tag, attrs):
        if tag == "script": self.scripts += 1
        for k, v in attrs:
            if k in ("src", "href", "action") and v and not v.startswith("data:"): self.outside.append(v)
            if k.startswith("on"): self.faults.append("handler " + k)
            if tag == "img" and k == "src" and v.startswith("data:image/png;base64,"):
                png = base64.b64decode(v.split(",", 1)[1], validate=True)
                assert png[:8] == b"\x89PNG\r\n\x1a\n"
                w, h = struct.unpack(">II", png[16:24])
                pos, idat = 8, b""
                while pos < len(png):
                    n, kind = struct.unpack(">I4s", png[pos:pos + 8]); pos += 8
                    if kind == b"IDAT": idat += png[pos:pos + n]
                    pos += n + 4
                zlib.decompress(idat)
                self.pngs.append([w, h])
        if tag not in VOID: self.stack.append(tag)
        self.in_h2 = tag == "h2"
    def handle_endtag(self, tag):
        if not self.stack or self.stack[-1] != tag: self.faults.append("unexpected </%s>" % tag); return
        self.stack.pop()
        self.in_h2 = False
    def handle_data(self, data):
        if self.in_h2: self.titles.append(data)
a = Audit(); a.feed(open(sys.argv[1], encoding="utf-8").read()); a.close()
print(json.dumps({"open": a.stack, "faults": a.faults, "scripts": a.scripts, "outside": a.outside,
                  "titles": a.titles, "pngs": a.pngs}))
)PY";

json audit_page(const fs::path& page) {
  const trelvo_test::ArgvResult r = trelvo_test::run_argv({"/usr/bin/python3", "-c", kPageAudit, page.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return json::parse(r.out, nullptr, false);
}

class BoardReportVerb : public trelvo_test::SharedServerTest<ReportServer> {
 protected:
  static void SetUpTestSuite() {
    SharedServerTest::SetUpTestSuite();
    tmp_ = trelvo_test::make_temp_dir("zelk-boardreport-");
  }
  static void TearDownTestSuite() {
    fs::remove_all(tmp_);
    SharedServerTest::TearDownTestSuite();
  }
  void SetUp() override {
    if (!fs::exists(trelvo_test::kCli10) || !fs::exists(trelvo_test::kDemos10 / "ecc83/ecc83-pp.kicad_pcb"))
      FAIL() << "KiCad 10 (shim) and its demos are needed: run scripts/install-deps.sh";
  }
  static inline fs::path tmp_;
};

TEST_F(BoardReportVerb, ElevenStepsOnADemoProjectMakeOneSafePage) {
  const fs::path dir = tmp_ / "ecc83";
  trelvo_test::copy_project(trelvo_test::kDemos10 / "ecc83", dir);
  const fs::path board = dir / "ecc83-pp.kicad_pcb";
  // A part value that is markup: the board no longer matches its schematic,
  // and the value must reach the page as text.
  std::string text = trelvo_test::read_file(board);
  const std::size_t r1 = text.find("(property \"Reference\" \"R1\"");
  const std::size_t value = text.find("(property \"Value\" \"", r1) + std::string("(property \"Value\" \"").size();
  text.replace(value, text.find('"', value) - value, "<script>alert(1)</script>");
  trelvo_test::write_file(board, text);
  const std::string before = trelvo_test::read_file(board);

  const json r = call("kicad_board_report", {{"projectPath", (dir / "ecc83-pp.kicad_pro").string()}});
  ASSERT_EQ(r["success"], true) << r.dump(1);
  const fs::path page = dir / "ecc83-pp report.html";
  EXPECT_EQ(r["report"], page.generic_string());
  EXPECT_EQ(r["picture"], true);
  const std::vector<std::string> titles = {"Design rules (KiCad DRC)", "Schematic (KiCad ERC)", "Board against the schematic",
                                           "Symbols against footprints", "Fab limits", "Return paths", "Copper balance",
                                           "Impedance widths", "3D heights", "Lengths and pair skew", "Part orientation"};
  ASSERT_EQ(r["sections"].size(), titles.size());
  std::uint64_t pass = 0, bad = 0;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    const json& s = r["sections"][i];
    EXPECT_EQ(s["title"], titles[i]);
    // Every step is built and ran for real on this project.
    EXPECT_FALSE(s["summary"].get<std::string>().starts_with("not run")) << s;
    pass += s["ok"] == true;
    bad += s["ok"] == false;
  }
  EXPECT_EQ(r["pass"], pass);
  EXPECT_EQ(r["needsWork"], bad);
  EXPECT_EQ(r["info"], titles.size() - pass - bad);
  EXPECT_EQ(r["output"], std::to_string(pass) + " pass, " + std::to_string(bad) + " need work: " + page.generic_string());
  EXPECT_EQ(r["sections"][2]["ok"], false);  // the edited value is a change to bring over
  EXPECT_EQ(r["sections"][4]["summary"], "\"jlcpcb\": 0 feature(s) outside its limits");
  EXPECT_EQ(trelvo_test::read_file(board), before);  // no step wrote the board

  const json audit = audit_page(page);
  EXPECT_EQ(audit["open"], json::array());
  EXPECT_EQ(audit["faults"], json::array());
  EXPECT_EQ(audit["scripts"], 0);
  EXPECT_EQ(audit["outside"], json::array());
  EXPECT_EQ(audit["titles"], json(titles));
  EXPECT_EQ(audit["pngs"], json::array({{1400, 900}}));
  const std::string html = trelvo_test::read_file(page);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // No scratch folder of the picture is left behind in the server's TMPDIR.
  for (const auto& e : fs::directory_iterator(server_->tmp_dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with("zelk-kicad-report-") &&
                 fs::is_empty(e.path()) == false && fs::exists(e.path() / "ecc83-pp-top.png"))
        << e.path();

}

TEST_F(BoardReportVerb, BoardsWithoutSchematicOrThatNoStepReads) {
  // A demo board alone: the three schematic steps are left out.
  const fs::path board = tmp_ / "alone" / "ecc83-pp_v2.kicad_pcb";
  fs::create_directories(board.parent_path());
  fs::copy_file(trelvo_test::kDemos10 / "ecc83/ecc83-pp_v2.kicad_pcb", board);
  const fs::path out = tmp_ / "alone" / "page.html";
  json r = call("kicad_board_report", {{"pcbPath", board.string()}, {"out", out.string()}, {"picture", false}, {"fab", "generic"}});
  ASSERT_EQ(r["success"], true) << r.dump(1);
  ASSERT_EQ(r["sections"].size(), 8u);
  EXPECT_EQ(r["sections"][0]["title"], "Design rules (KiCad DRC)");
  EXPECT_EQ(r["sections"][1]["title"], "Fab limits");
  EXPECT_EQ(r["sections"][1]["summary"].get<std::string>().substr(0, 10), "\"generic\":");
  EXPECT_EQ(audit_page(out)["faults"], json::array());

  // A file no step can read: every section says it did not run, the page is still written.
  const fs::path junk = tmp_ / "junk" / "junk.kicad_pcb";
  fs::create_directories(junk.parent_path());
  trelvo_test::write_file(junk, "not a board at all");
  r = call("kicad_board_report", {{"filePath", junk.string()}, {"fab", "pcbway"}});
  ASSERT_EQ(r["success"], true) << r.dump(1);
  EXPECT_EQ(r["info"], 8);
  EXPECT_EQ(r["picture"], false);
  for (const json& s : r["sections"]) {
    EXPECT_EQ(s["ok"], nullptr);
    EXPECT_TRUE(s["summary"].get<std::string>().starts_with("not run: ")) << s;
  }
  // A second run keeps the first page as its backup.
  const fs::path junk_page = junk.parent_path() / "junk report.html";
  const std::string first_page = trelvo_test::read_file(junk_page);
  ASSERT_EQ(call("kicad_board_report", {{"filePath", junk.string()}, {"fab", "pcbway"}, {"picture", false}})["success"], true);
  EXPECT_EQ(trelvo_test::read_file(junk_page.string() + ".zelk-bak"), first_page);
  EXPECT_EQ(audit_page(junk_page)["faults"], json::array());
  // A fab without built-in limits is never looked up anywhere.
  EXPECT_EQ(r["sections"][1]["summary"],
            "not run: no built-in limits for fab pcbway: pass generic, jlcpcb or the fab's capability record as fab");

  struct Refusal {
    json args;
    const char* code;
    std::string error;
  };
  const Refusal refusals[] = {
      {json::object(), "missing_arg", "filePath or projectPath is required"},
      {{{"projectPath", (tmp_ / "none.kicad_pro").string()}}, "board_not_found",
       "no board at " + (tmp_ / "none.kicad_pcb").generic_string()},
      {{{"filePath", junk.string()}, {"out", (tmp_ / "no-such-folder" / "r.html").string()}, {"picture", false}}, "write_failed",
       "could not write " + (tmp_ / "no-such-folder" / "r.html").generic_string() + ": "},
  };
  for (const Refusal& c : refusals) {
    r = call("kicad_board_report", c.args);
    EXPECT_EQ(r["errorCode"], c.code) << r.dump(1);
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(c.error)) << r["error"];
  }
}

}  // namespace
