// Edits made through the span tree and the lossless tree leave files that
// KiCad 10's kicad-cli loads and exports, with the edit visible to KiCad
// and every byte outside the edited item unchanged. The token tree reads the
// edited text back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-core/sexpr/token_tree.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"
#include "tests/support/run_argv.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;

namespace {

using trelvo_test::read_file;
using trelvo_test::write_file;

using trelvo_test::kDemos10;
using trelvo_test::kDemos9;

// kicad-cli 10 from PATH (the test environment puts the KiCad 10 shim first).
std::string kicad_cli_10() {
  const std::string cli = trelvo_test::find_program("kicad-cli");
  if (cli.empty()) return "";
  const auto v = trelvo_test::run_argv({cli, "version"}, {}, 60);
  return v.exit_code == 0 && v.out.rfind("10.", 0) == 0 ? cli : "";
}

struct FootprintEdit {
  double x, y;
  std::string value;
};

// The first footprint with a Reference property, found with the span tree.
const kcore::SpanNode* first_footprint(const kcore::SpanNode& root) {
  for (const kcore::SpanNode& c : root.children())
    if (c.is_list() && kcore::span_head_is("footprint", c.children()) &&
        kcore::span_reference(c.children()))
      return &c;
  return nullptr;
}

// Moves the footprint and changes its Value through TextEdits on the spans.
std::string edit_with_spans(const std::string& board, const FootprintEdit& e, kcore::ByteSpan& item) {
  auto root = kcore::parse_span_tree(board);
  EXPECT_TRUE(root);
  const kcore::SpanNode* fp = first_footprint(*root);
  EXPECT_NE(fp, nullptr);
  item = {fp->start, fp->end};
  const kcore::SpanNode* at = kcore::span_find_child(fp->children(), "at");
  std::vector<kcore::TextEdit> edits = {
      {at->children()[1].start, at->children()[1].end, kcore::fmt_mm(e.x)},
      {at->children()[2].start, at->children()[2].end, kcore::fmt_mm(e.y)},
  };
  for (const kcore::SpanNode* p : kcore::span_children_named(fp->children(), "property"))
    if (kcore::span_text_at(p->children(), 1) == "Value")
      edits.push_back({p->children()[2].start, p->children()[2].end, kcore::sexpr_quote_simple(e.value)});
  EXPECT_EQ(edits.size(), 3u);
  auto out = kcore::apply_text_edits(board, std::move(edits));
  EXPECT_TRUE(out);
  return out ? *out : board;
}

// The same edit through the lossless tree.
std::string edit_with_lossless(const std::string& board, const FootprintEdit& e, kcore::ByteSpan& item) {
  auto root = kcore::parse_span_tree(board);
  const kcore::SpanNode* span_fp = first_footprint(*root);
  item = {span_fp->start, span_fp->end};
  auto doc = kcore::parse_sexpr_file(board);
  EXPECT_TRUE(doc);
  for (kcore::SexprNode& fp : kcore::root_children_mut(*doc)) {
    if (!kcore::sexpr_head_is(fp, "footprint")) continue;
    kcore::SexprNode* at = kcore::sexpr_find_child(fp, "at");
    kcore::sexpr_set_child(*at, 0, kcore::sexpr_atom(kcore::fmt_mm(e.x)));
    kcore::sexpr_set_child(*at, 1, kcore::sexpr_atom(kcore::fmt_mm(e.y)));
    for (kcore::SexprNode& p : fp.children)
      if (kcore::sexpr_head_is(p, "property") && kcore::sexpr_arg(p, 0) == "Value")
        kcore::sexpr_set_child(p, 1, kcore::sexpr_quoted(e.value));
    break;
  }
  return kcore::sexpr_to_text(*doc);
}

// Every byte before and after the item is unchanged.
void expect_change_inside(const std::string& before, const std::string& after, kcore::ByteSpan item) {
  std::size_t head = 0;
  while (head < before.size() && head < after.size() && before[head] == after[head]) ++head;
  std::size_t tail = 0;
  while (tail < before.size() && tail < after.size() &&
         before[before.size() - 1 - tail] == after[after.size() - 1 - tail])
    ++tail;
  EXPECT_GE(head, item.first) << "a byte before the edited footprint changed";
  EXPECT_GE(tail, before.size() - item.second) << "a byte after the edited footprint changed";
}

}  // namespace

struct BoardCase {
  fs::path board;
  bool spans;
  const char* why;
};

// ctest names a case by how GoogleTest prints it: a short stable word, not the
// struct's bytes (which hold addresses and change from build to build).
void PrintTo(const BoardCase& c, std::ostream* os) {
  *os << (c.spans ? "spans:" : "tree:") << c.board.filename().string();
}

class EditedBoard : public ::testing::TestWithParam<BoardCase> {};

INSTANTIATE_TEST_SUITE_P(
    SexprKiCadEdits, EditedBoard,
    ::testing::Values(
        BoardCase{kDemos9 / "pic_programmer/pic_programmer.kicad_pcb", true, "KiCad 9 board, span edits"},
        BoardCase{kDemos9 / "pic_programmer/pic_programmer.kicad_pcb", false, "KiCad 9 board, lossless tree"},
        BoardCase{kDemos10 / "ecc83/ecc83-pp.kicad_pcb", true, "KiCad 10 board, span edits"},
        BoardCase{kDemos10 / "ecc83/ecc83-pp.kicad_pcb", false, "KiCad 10 board, lossless tree"}),
    [](const ::testing::TestParamInfo<BoardCase>& info) { return "case" + std::to_string(info.index); });

TEST_P(EditedBoard, LoadsInKiCad10WithTheEditVisible) {
  const std::string cli = kicad_cli_10();
  ASSERT_FALSE(cli.empty()) << "kicad-cli 10 not found first on PATH (/var/cache/kicad-trelvo/bin)";
  ASSERT_TRUE(fs::exists(kDemos10)) << kDemos10 << " is missing: run scripts/install-deps.sh";
  {
    const BoardCase& c = GetParam();
    SCOPED_TRACE(c.why);
    trelvo_test::TempDir tmp("zelk-sexpr-edit-");
    const std::string original = read_file(c.board);
    ASSERT_FALSE(original.empty()) << c.board;
    const FootprintEdit edit{123.4567, 78.25, c.spans ? "4k7 \"span\"" : "10n \"tree\""};
    kcore::ByteSpan item;
    const std::string edited = c.spans ? edit_with_spans(original, edit, item)
                                       : edit_with_lossless(original, edit, item);
    expect_change_inside(original, edited, item);

    // The token tree reads the edit back.
    const kcore::TokenDoc doc = kcore::parse_token_tree(edited);
    const kcore::TokenTree fp = kcore::token_tree_find(doc.root(), "footprint");
    EXPECT_EQ(kcore::token_tree_point(kcore::token_tree_find(fp, "at")),
              std::make_pair(123.4567, 78.25));
    std::string reference;
    for (kcore::TokenTree p : kcore::token_tree_children_named(fp, "property")) {
      const auto key = kcore::token_tree_atom_at(p, 1);
      if (key == "Value") {
        EXPECT_EQ(kcore::token_tree_atom_at(p, 2), edit.value);
      } else if (key == "Reference") {
        reference = *kcore::token_tree_atom_at(p, 2);
      }
    }

    const fs::path board = tmp.path / c.board.filename();
    write_file(board, edited);
    const auto svg = trelvo_test::run_argv(
        {cli, "pcb", "export", "svg", "--layers", "F.Cu,Edge.Cuts", "-o",
         (tmp.path / "out.svg").string(), board.string()}, {}, 280);
    EXPECT_EQ(svg.exit_code, 0) << svg.out << svg.err;
    EXPECT_GT(fs::exists(tmp.path / "out.svg") ? fs::file_size(tmp.path / "out.svg") : 0u, 1000u);

    // KiCad sees the moved footprint and its new value.
    const auto pos = trelvo_test::run_argv(
        {cli, "pcb", "export", "pos", "--format", "csv", "--units", "mm", "-o",
         (tmp.path / "out.csv").string(), board.string()}, {}, 120);
    ASSERT_EQ(pos.exit_code, 0) << pos.out << pos.err;
    const std::string csv = read_file(tmp.path / "out.csv");
    EXPECT_NE(csv.find("\"" + reference + "\","), std::string::npos) << csv.substr(0, 300);
    EXPECT_NE(csv.find("123.456700,-78.250000"), std::string::npos) << csv.substr(0, 300);
  }
}

class EditedSchematic : public ::testing::TestWithParam<fs::path> {};

INSTANTIATE_TEST_SUITE_P(SexprKiCadEdits, EditedSchematic,
                         ::testing::Values(kDemos9 / "ecc83/ecc83-pp.kicad_sch",
                                           kDemos10 / "ecc83/ecc83-pp.kicad_sch"),
                         [](const ::testing::TestParamInfo<fs::path>& info) {
                           return info.index == 0 ? std::string("kicad9") : std::string("kicad10");
                         });

TEST_P(EditedSchematic, LoadsInKiCad10WithTheEditVisible) {
  const std::string cli = kicad_cli_10();
  ASSERT_FALSE(cli.empty()) << "kicad-cli 10 not found first on PATH (/var/cache/kicad-trelvo/bin)";
  {
    const fs::path& demo = GetParam();
    SCOPED_TRACE(demo.string());
    trelvo_test::TempDir tmp("zelk-sexpr-edit-");
    const std::string original = read_file(demo);
    auto doc = kcore::parse_sexpr_file(original);
    ASSERT_TRUE(doc) << demo;
    bool changed = false;
    for (kcore::SexprNode& item : kcore::root_children_mut(*doc)) {
      if (!kcore::sexpr_head_is(item, "symbol")) continue;
      for (kcore::SexprNode& p : item.children)
        if (kcore::sexpr_head_is(p, "property") && kcore::sexpr_arg(p, 0) == "Value") {
          kcore::sexpr_set_child(p, 1, kcore::sexpr_quoted("EDITED-VALUE"));
          changed = true;
        }
      if (changed) break;
    }
    ASSERT_TRUE(changed);
    const std::string edited = kcore::sexpr_to_text(*doc);
    EXPECT_NE(edited.find("\"EDITED-VALUE\""), std::string::npos);
    auto spans = kcore::parse_span_tree(original);
    ASSERT_TRUE(spans);
    for (const kcore::SpanNode& item : spans->children())
      if (item.is_list() && kcore::span_head_is("symbol", item.children())) {
        expect_change_inside(original, edited, {item.start, item.end});
        break;
      }
    const fs::path sch = tmp.path / demo.filename();
    write_file(sch, edited);
    // Symbols resolve through the project's own library cache; copy its neighbours.
    for (const auto& entry : fs::directory_iterator(demo.parent_path()))
      if (entry.is_regular_file() && entry.path() != demo)
        fs::copy_file(entry.path(), tmp.path / entry.path().filename(), fs::copy_options::skip_existing);
    const fs::path out = tmp.path / "svg";
    fs::create_directories(out);
    const auto run = trelvo_test::run_argv({cli, "sch", "export", "svg", "-o", out.string(), sch.string()}, {}, 280);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    std::size_t svgs = 0;
    for (const auto& entry : fs::directory_iterator(out)) svgs += entry.path().extension() == ".svg";
    EXPECT_GE(svgs, 1u);
    // The netlist KiCad writes carries the new value.
    const auto net = trelvo_test::run_argv(
        {cli, "sch", "export", "netlist", "-o", (tmp.path / "out.net").string(), sch.string()}, {}, 120);
    EXPECT_EQ(net.exit_code, 0) << net.out << net.err;
    EXPECT_NE(read_file(tmp.path / "out.net").find("EDITED-VALUE"), std::string::npos);
  }
}
