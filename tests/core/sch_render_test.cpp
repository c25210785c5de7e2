// Schematic renders and their baselines: the pieces on small inputs, then
// KiCad's own plots of a demo rasterised by us and by rsvg-convert, a
// baseline that sees nothing change and then one moved symbol; and the
// paper and title block as kicad-cli plots them.
#include <algorithm>
#include <future>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/png_image.h"
#include "kicad-core/schematic/part_regions.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/sch_render.h"
#include "kicad-core/schematic/sheet_file.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-core/schematic/sheet_writes.h"
#include "tests/core/sch_test_helpers.h"
#include "tests/support/run_argv.h"

namespace {

namespace fs = std::filesystem;
using namespace sch_test;
using nlohmann::json;

std::vector<fs::path> render_paths(std::initializer_list<const char*> names) {
  std::vector<fs::path> out;
  for (const char* n : names) out.push_back(fs::path("/out/svg") / n);
  return out;
}

TEST(SchRender, ChoosingTheSheetsSvg) {
  struct Case {
    const char* why;
    std::vector<fs::path> svgs;
    std::optional<kcore::RenderSheet> sheet;
    const char* chosen;  // nullptr: refused
    const char* message_tail;
  };
  const fs::path root = "/p/main.kicad_sch";
  const Case cases[] = {
      {"root by its exact stem", render_paths({"main-power.svg", "main.svg"}), {}, "main.svg", ""},
      {"root falls back to the shortest stem", render_paths({"main-power.svg", "x-a.svg", "zz.svg"}), {}, "zz.svg", ""},
      {"no SVG at all", {}, {}, nullptr, "no SVG for sheet root among "},
      {"the full key first", render_paths({"main-Power.svg", "main-Power_Supply.svg"}),
       kcore::RenderSheet{"Power Supply", "/Power Supply/"}, "main-Power_Supply.svg", ""},
      {"nested path joins with dashes", render_paths({"main-Reg.svg", "main-Power-Reg.svg"}),
       kcore::RenderSheet{"Reg", "/Power/Reg/"}, "main-Power-Reg.svg", ""},
      {"one suffix match", render_paths({"main.svg", "main-PowerReg.svg"}), kcore::RenderSheet{"Reg", "/Power/Reg/"},
       "main-PowerReg.svg", ""},
      {"two suffix matches are refused", render_paths({"main.svg", "a-reg.svg", "b-reg.svg"}),
       kcore::RenderSheet{"Reg", "/X/Reg/"}, nullptr,
       "no SVG for sheet Reg among main, a-reg, b-reg (a-reg, b-reg all fit; pass the sheet's full path)"},
      {"one contains match", render_paths({"main.svg", "main-regx.svg"}), kcore::RenderSheet{"Reg", "/Q/Reg/"},
       "main-regx.svg", ""},
      {"a name of punctuation only guesses nothing", render_paths({"main.svg", "main-a.svg"}),
       kcore::RenderSheet{"--", "/--/"}, nullptr, "no SVG for sheet -- among main, main-a"},
      {"the root's own SVG never matches a sheet", render_paths({"main.svg"}), kcore::RenderSheet{"main", "/x/"},
       nullptr, "no SVG for sheet main among main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = kcore::choose_sheet_svg(c.svgs, root, c.sheet);
    if (c.chosen) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->filename(), c.chosen);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "sheet_not_found");
    EXPECT_TRUE(got.error().message.starts_with(c.message_tail)) << got.error().message;
    EXPECT_FALSE(got.error().detail_or_empty().contains("_hint")) << "the verb words the advice";
  }
  EXPECT_EQ(kcore::render_base_name(root, kcore::RenderSheet{"Power Supply", "/Power Supply/"}), "main-Power_Supply");
  EXPECT_EQ(kcore::render_base_name(root, std::nullopt), "main");
  EXPECT_EQ(kcore::render_base_name("/p/a b.kicad_sch", kcore::RenderSheet{"x", "/P/Q:R/"}), "a_b-P-Q_R");
}

std::string svg_of_size(const char* w, const char* h) {
  return std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"") + w + "\" height=\"" + h +
         "\" viewBox=\"0 0 297 210\"><rect x=\"10\" y=\"10\" width=\"20\" height=\"20\" fill=\"#0000ff\"/></svg>";
}

TEST(SchRender, RasterisingSizesAndRefusals) {
  const std::string a4 = svg_of_size("297mm", "210mm");
  struct Case { std::string svg; std::uint32_t width; const char* error; std::uint32_t height; };
  const Case cases[] = {
      {"not even xml", 15, "width 15 is out of range (16 to 16384 px)", 0},
      {"not even xml", 16385, "width 16385 is out of range (16 to 16384 px)", 0},
      {"not even xml", 100, "cannot parse the SVG: ", 0},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"0\" height=\"10\"/>", 100, "the SVG has no size", 0},
      {a4, 16, nullptr, 11},
      {a4, 2000, nullptr, 1414},
      {svg_of_size("1000mm", "1000mm"), 16384, "16384 x 16384 px is too large; pass a smaller width", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    auto img = kcore::rasterize_svg(c.svg, c.width);
    if (c.error) {
      ASSERT_FALSE(img);
      EXPECT_TRUE(img.error().message.starts_with(c.error)) << img.error().message;
      continue;
    }
    ASSERT_TRUE(img) << img.error().message;
    EXPECT_EQ(img->width, c.width);
    EXPECT_EQ(img->height, c.height);
    EXPECT_NEAR(img->pageWidthMm, 297, 1e-9);
    EXPECT_NEAR(img->pageHeightMm, 210, 1e-9);
  }
  // The blue square at 10..30 mm, on white.
  auto img = kcore::rasterize_svg(a4, 297);
  ASSERT_TRUE(img);
  auto px = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &img->pixels[(static_cast<std::size_t>(y) * img->width + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(20, 20), (std::array<int, 4>{0, 0, 255, 255}));
  EXPECT_EQ(px(5, 5), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(px(40, 20), (std::array<int, 4>{255, 255, 255, 255}));
}

// The blue square of svg_of_size framed: the picture's scale follows the
// asked width, the crop stops at the page, outlines are red, and regions
// that hold no page are refused.
TEST(SchRender, FramingARegionCropsAndOutlines) {
  const std::string a4 = svg_of_size("297mm", "210mm");
  struct Case {
    const char* why;
    std::array<double, 4> region;
    std::uint32_t width;
    const char* error;
    std::uint32_t w, h;
    std::array<double, 4> shown;
  };
  const Case cases[] = {
      {"inside the page", {0, 0, 40, 20}, 400, nullptr, 400, 200, {0, 0, 40, 20}},
      {"clipped at the top-left corner", {-10, -10, 30, 30}, 400, nullptr, 300, 300, {0, 0, 30, 30}},
      {"clipped at the far edge", {287, 200, 307, 220}, 200, nullptr, 100, 100, {287, 200, 297, 210}},
      {"empty", {10, 10, 10, 20}, 400, "the framed region is empty", 0, 0, {}},
      {"off the page", {300, 0, 340, 10}, 400, "the framed region is off the page", 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    kcore::FrameRequest request;
    request.regionMm = c.region;
    request.width = c.width;
    auto framed = kcore::frame_svg_region(a4, request);
    if (c.error) {
      ASSERT_FALSE(framed);
      EXPECT_EQ(framed.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(framed) << framed.error().message;
    EXPECT_EQ(framed->image.width, c.w);
    EXPECT_EQ(framed->image.height, c.h);
    EXPECT_EQ(framed->regionMm, c.shown);
  }
  // 10 px/mm: the square's middle at (20, 20) mm, its outline at 9 mm.
  kcore::FrameRequest request;
  request.regionMm = {0, 0, 40, 40};
  request.width = 400;
  request.outlines = {{10, 10, 30, 30}};
  auto framed = kcore::frame_svg_region(a4, request);
  ASSERT_TRUE(framed) << framed.error().message;
  auto px = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &framed->image.pixels[(static_cast<std::size_t>(y) * framed->image.width + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(200, 200), (std::array<int, 4>{0, 0, 255, 255}));
  EXPECT_EQ(px(150, 90), (std::array<int, 4>{220, 30, 30, 255})) << "the top edge, 1 mm out";
  EXPECT_EQ(px(310, 250), (std::array<int, 4>{220, 30, 30, 255})) << "the right edge";
  EXPECT_EQ(px(50, 50), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(px(150, 95), (std::array<int, 4>{255, 255, 255, 255})) << "the line is 0.15 mm, 2 px here";
}

// Parts of the fixture sheet located: the region grows from the 5.08 mm
// square to the pin ends, turned and mirrored with the part; a two-unit
// part spans both units; a part whose library symbol is missing keeps the
// square.
TEST(SchRender, PartRegionsFollowPinEnds) {
  auto sheet = kcore::read_schematic(sch_test::fixture("symbols.kicad_sch"));
  ASSERT_TRUE(sheet) << sheet.error().message;
  const kcore::PartRegions located = kcore::locate_parts(sheet->doc.root, {"R1", "R2", "X9", "R3", "U1", "Q1"});
  struct Want {
    const char* ref;
    double x, y;
    std::array<double, 4> box;
  };
  const Want wants[] = {
      {"R1", 100, 50, {97.46, 46.19, 102.54, 53.81}},
      {"R2", 120, 50, {116.19, 47.46, 123.81, 52.54}},  // turned 90 degrees
      {"R3", 140, 50, {137.46, 46.19, 142.54, 53.81}},  // mirrored
      {"U1", 60, 80, {52.38, 32.38, 67.62, 82.54}},     // unit 2 first, then unit 1
      {"Q1", 10, 10, {7.46, 7.46, 12.54, 12.54}},       // no library symbol
  };
  ASSERT_EQ(located.found.size(), std::size(wants));
  EXPECT_EQ(located.not_on_sheet, std::vector<std::string>{"X9"});
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    SCOPED_TRACE(wants[i].ref);
    const kcore::PartRegion& got = located.found[i];
    EXPECT_EQ(got.designator, wants[i].ref);
    EXPECT_NEAR(got.x, wants[i].x, 1e-9);
    EXPECT_NEAR(got.y, wants[i].y, 1e-9);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(got.box[k], wants[i].box[k], 1e-9) << k;
  }
}

TEST(SchRender, PixelComparisonAndSourceHash) {
  // Channel differences of 24 are unchanged, 25 changed; alpha never counts.
  const std::uint32_t w = 4, h = 3;
  std::vector<std::uint8_t> base(w * h * 4, 200), now = base;
  now[(1 * w + 2) * 4 + 0] = 224;  // 24: unchanged
  now[(2 * w + 1) * 4 + 2] = 175;  // 25: changed
  now[(0 * w + 3) * 4 + 1] = 0;    // changed
  now[(0 * w + 0) * 4 + 3] = 0;    // alpha only: unchanged
  const auto cmp = kcore::compare_pixels(now, base, w, h, true);
  EXPECT_EQ(cmp.changed, 2u);
  EXPECT_EQ((std::array<std::uint32_t, 4>{cmp.min_col, cmp.min_row, cmp.max_col, cmp.max_row}),
            (std::array<std::uint32_t, 4>{1, 0, 3, 2}));
  const std::uint8_t* red = &cmp.diff[(2 * w + 1) * 4];
  EXPECT_EQ((std::array<int, 4>{red[0], red[1], red[2], red[3]}), (std::array<int, 4>{230, 0, 0, 255}));
  const std::uint8_t* light = &cmp.diff[(1 * w + 2) * 4];
  EXPECT_EQ((std::array<int, 4>{light[0], light[1], light[2], light[3]}),
            (std::array<int, 4>{(224 >> 2) | 0xC0, (200 >> 2) | 0xC0, (200 >> 2) | 0xC0, 255}));

  trelvo_test::TempDir t("zelk-sch-render-");
  write_file(t.path / "a", "ab");
  write_file(t.path / "b", "c");
  const std::string ab = kcore::render_source_hash({t.path / "a", t.path / "b"});
  EXPECT_EQ(ab.size(), 16u);
  EXPECT_NE(ab, kcore::render_source_hash({t.path / "b", t.path / "a"})) << "order counts";
  EXPECT_EQ(ab, kcore::render_source_hash({t.path / "a", t.path / "missing", t.path / "b"}))
      << "an unreadable file adds nothing";
  EXPECT_EQ(kcore::render_source_hash({}), "cbf29ce484222325") << "the FNV-1a offset basis";
  write_file(t.path / "abc", "abc");
  EXPECT_EQ(ab, kcore::render_source_hash({t.path / "abc"})) << "one stream over the files";
}

// The stored baseline is read a row at a time: the rows are the whole
// decoder's, premultiplied alike; a size the caller refuses stops the read;
// damaged bytes are an error.
TEST(SchRender, BaselineRowsReadOneAtATime) {
  const std::uint32_t w = 5, h = 4;
  std::vector<std::uint8_t> px(w * h * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 37 + 11);
  auto bytes = kcore::encode_png_rgba(px.data(), w, h);
  ASSERT_TRUE(bytes);
  auto whole = kcore::decode_png_rgba(*bytes, true);
  ASSERT_TRUE(whole);
  std::vector<std::uint8_t> rows;
  std::vector<std::uint32_t> order;
  auto read = kcore::read_png_rows(
      *bytes, true, [&](std::uint32_t ww, std::uint32_t hh) { return ww == w && hh == h; },
      [&](std::uint32_t r, const std::uint8_t* p) {
        order.push_back(r);
        rows.insert(rows.end(), p, p + w * 4);
      });
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(order, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(rows, whole->pixels);

  std::size_t heard = 0;
  ASSERT_TRUE(kcore::read_png_rows(*bytes, false, [](std::uint32_t, std::uint32_t) { return false; },
                                   [&](std::uint32_t, const std::uint8_t*) { ++heard; }));
  EXPECT_EQ(heard, 0u) << "a refused size reads no row";
  // A noisy image cut short fails while its rows are read, once the row
  // buffer is taken: the sanitizer build shows that buffer freed.
  const std::uint32_t nw = 64, nh = 64;
  std::vector<std::uint8_t> noise(nw * nh * 4);
  std::uint32_t seed = 12345;
  for (std::uint8_t& b : noise) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  auto noisy = kcore::encode_png_rgba(noise.data(), nw, nh);
  ASSERT_TRUE(noisy);
  for (const std::string& damaged : {std::string("not a png"), bytes->substr(0, bytes->size() / 2),
                                     noisy->substr(0, noisy->size() * 7 / 10)}) {
    std::size_t read_rows = 0;
    auto bad = kcore::read_png_rows(damaged, true, [](std::uint32_t, std::uint32_t) { return true; },
                                    [&](std::uint32_t, const std::uint8_t*) { ++read_rows; });
    EXPECT_FALSE(bad);
    if (damaged.size() > 1000) { EXPECT_GT(read_rows, 0u) << "the cut lands among the rows"; }
  }
}

// A stand-in for kicad-cli: writes the named SVGs into the --output folder
// and answers the given run.
kcore::CliRunner fake_plotter(std::vector<std::string> names, kcore::CliRun answer, int* calls) {
  return [names = std::move(names), answer, calls](const fs::path&, const std::vector<std::string>& args,
                                                   std::chrono::nanoseconds) {
    ++*calls;
    const auto out = std::find(args.begin(), args.end(), "--output");
    if (out != args.end())
      for (const std::string& n : names) write_file(fs::path(*(out + 1)) / n, svg_of_size("297mm", "210mm"));
    return answer;
  };
}

TEST(SchRender, KicadCliOutcomesAndBadWidths) {
  trelvo_test::TempDir t("zelk-sch-render-");
  const fs::path root = t.path / "main.kicad_sch";
  write_file(root, "(kicad_sch)");
  write_file(t.path / "main.kicad_sch.bak", "backup");
  kcore::RenderRequest req;
  req.root = root;
  req.files = {root};
  req.outputDir = t.path / "out";
  req.projectDir = t.path;
  req.width = 100;
  struct Case {
    const char* why;
    std::vector<std::string> svgs;
    kcore::CliRun run;
    std::uint32_t width;
    const char* code;  // nullptr: rendered
    const char* message;
    int calls;
  };
  kcore::CliRun failed;
  failed.exitCode = 3;
  failed.stderr_text = std::string(500, 'x') + "  load failed \n";
  kcore::CliRun blank;
  blank.exitCode = 1;
  blank.stderr_text = " \n\t ";
  kcore::CliRun slow;
  slow.exitCode = -2;
  slow.timedOut = true;
  const Case cases[] = {
      {"an error exit that still plotted goes on", {"main.svg"}, failed, 100, nullptr, "", 1},
      {"no SVG: the tail of standard error", {}, failed, 100, "cli_failed",
       "kicad-cli sch export svg wrote no SVG (exit 3): xxx", 1},
      {"no SVG and nothing said", {}, blank, 100, "cli_failed", "kicad-cli sch export svg wrote no SVG (exit 1): ", 1},
      {"a time-out", {"main.svg"}, slow, 100, "cli_failed", "kicad-cli sch export svg timed out after 240 s", 1},
      {"width 15 never plots", {"main.svg"}, {}, 15, "render_failed", "width 15 is out of range (16 to 16384 px)", 0},
      {"width 16385 never plots", {"main.svg"}, {}, 16385, "render_failed",
       "width 16385 is out of range (16 to 16384 px)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    int calls = 0;
    req.width = c.width;
    std::error_code ec;
    fs::remove_all(req.outputDir, ec);
    auto r = kcore::render_schematic_sheet(req, "kicad-cli", fake_plotter(c.svgs, c.run, &calls));
    EXPECT_EQ(calls, c.calls);
    if (!c.code) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->height, 71u);
      EXPECT_TRUE(fs::exists(req.outputDir / "main.png"));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    if (std::string_view(c.message).ends_with(": ")) {
      EXPECT_EQ(r.error().message, c.message);
    }
    if (c.calls == 0) {
      EXPECT_FALSE(fs::exists(req.outputDir / "svg")) << "nothing was plotted or made";
    }
  }
  EXPECT_EQ(read_file(root), "(kicad_sch)");
  EXPECT_EQ(read_file(t.path / "main.kicad_sch.bak"), "backup");
  EXPECT_FALSE(fs::exists(t.path / ".zelk"));
}

// ---- with KiCad's own plots ----

// The first `rows` rows of a PNG, written back as PNG.
void crop_png_rows(const fs::path& file, std::uint32_t rows) {
  auto png = kcore::decode_png_rgba(read_file(file));
  ASSERT_TRUE(png) << png.error().message;
  ASSERT_GE(png->height, rows);
  auto bytes = kcore::encode_png_rgba(png->pixels.data(), png->width, rows);
  ASSERT_TRUE(bytes);
  write_file(file, *bytes);
}

// Pixels ImageMagick counts as different beyond the fuzz (compare -metric AE).
long long magick_changed_pixels(const fs::path& a, const fs::path& b, const char* fuzz) {
  const std::string compare = trelvo_test::find_program("compare");
  if (compare.empty()) ADD_FAILURE() << "missing ImageMagick's compare (run scripts/install-deps.sh)";
  const auto run = trelvo_test::run_argv({compare, "-metric", "AE", "-fuzz", fuzz, a.string(), b.string(), "null:"});
  // compare answers 1 when the pictures differ; the count is on stderr.
  EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 1) << run.err;
  try {
    return std::stoll(run.err);
  } catch (...) {
    ADD_FAILURE() << "compare said: " << run.err;
    return -1;
  }
}

// Moves a placed symbol and its fields, as the editor's move does; answers
// where it now stands.
std::pair<double, double> move_symbol(kcore::SexprNode& root, const std::string& reference, double dx, double dy) {
  const auto at = kcore::symbol_index_by_reference(root, reference);
  if (!at) {
    ADD_FAILURE() << "no symbol " << reference;
    return {};
  }
  kcore::SexprNode& item = root.children[*at];
  kcore::shift_at(*kcore::sexpr_find_child(item, "at"), dx, dy);
  for (kcore::SexprNode& c : item.children)
    if (kcore::sexpr_head_is(c, "property"))
      if (kcore::SexprNode* pat = kcore::sexpr_find_child(c, "at")) kcore::shift_at(*pat, dx, dy);
  return kcore::sexpr_at_xy(item).value_or(std::make_pair(0.0, 0.0));
}

TEST(SchRenderOnKicad, MatchesRsvgAndTheBaselineSeesOneMovedSymbol) {
  SCH_REQUIRE_PEER(kCli10);
  SCH_REQUIRE_PEER(kDemos10 / "complex_hierarchy");
  const std::string rsvg = trelvo_test::find_program("rsvg-convert");
  ASSERT_FALSE(rsvg.empty()) << "missing rsvg-convert (run scripts/install-deps.sh)";
  trelvo_test::TempDir t("zelk-sch-render-");
  const fs::path dir = copy_demo(kDemos10 / "complex_hierarchy", t.path);
  const fs::path root = dir / "complex_hierarchy.kicad_sch";
  auto tree = kcore::load_sheet_tree(root);
  ASSERT_TRUE(tree) << tree.error().message;

  kcore::RenderRequest req;
  req.renderer = "kicad-cli 10.0.6";
  for (const auto& f : tree->files) req.files.push_back(f.path);
  req.drawingSheet = true;
  req.root = root;
  req.outputDir = t.path / "out";
  req.projectDir = dir;
  req.width = 2000;
  req.baseline = kcore::BaselineMode::Set;
  // A picture of ours left in the SVG folder stays: only this run's names are replaced.
  fs::create_directories(req.outputDir / "svg");
  write_file(req.outputDir / "svg" / "mine.svg", "<svg/>");

  auto set = kcore::render_schematic_sheet(req, kCli10);
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->width, 2000u);
  EXPECT_EQ(set->height, 1414u) << "A4 landscape";
  const json shown = kcore::sheet_render_json(*set);
  EXPECT_EQ(shown["pageMm"], json::parse("[297.0, 210.01]")) << "KiCad's page is a hair over A4";
  EXPECT_EQ(shown["sheet"], "Root");
  EXPECT_EQ(set->png, req.outputDir / "complex_hierarchy.png");
  EXPECT_EQ(set->svgFiles.size(), 3u);
  EXPECT_TRUE(fs::exists(req.outputDir / "svg" / "mine.svg"));
  ASSERT_TRUE(set->baseline);
  EXPECT_FALSE(set->baseline->replaced);
  const json meta = json::parse(read_file(dir / ".zelk" / "baselines" / "complex_hierarchy.json"));
  EXPECT_EQ(meta["width"], 2000);
  EXPECT_EQ(meta["sourceHash"], set->sourceHash);

  // rsvg-convert draws the same SVG alike: its canvas rounds the height up,
  // so the extra row is cut before ImageMagick compares.
  const fs::path theirs = t.path / "rsvg.png";
  const auto drawn = trelvo_test::run_argv({rsvg, "-w", "2000", "-b", "white", "-o", theirs.string(), set->svg.string()});
  ASSERT_EQ(drawn.exit_code, 0) << drawn.err;
  crop_png_rows(theirs, set->height);
  const long long differ = magick_changed_pixels(set->png, theirs, "2%");
  EXPECT_GE(differ, 0);
  std::cerr << differ << " of " << 2000 * 1414 << " pixels differ from rsvg-convert's beyond a 2% fuzz\n";
  EXPECT_LT(differ, 2000 * 1414 / 1000) << "under 0.1% of the pixels differ beyond a 2% fuzz";

  // Each instance of the child used twice finds its own picture.
  std::set<fs::path> instance_svgs;
  for (const auto& e : tree->entries) {
    if (!e.parent) continue;
    auto svg = kcore::choose_sheet_svg(set->svgFiles, root, kcore::RenderSheet{e.name, e.sheet_path});
    ASSERT_TRUE(svg) << e.name << ": " << svg.error().message;
    EXPECT_EQ(svg->stem(), "complex_hierarchy-" + e.name);
    instance_svgs.insert(*svg);
  }
  EXPECT_EQ(instance_svgs.size(), 2u);

  // Unchanged: no drift, nothing changed.
  req.baseline = kcore::BaselineMode::Compare;
  req.width = 500;  // the baseline's width wins
  auto same = kcore::render_schematic_sheet(req, kCli10);
  ASSERT_TRUE(same) << same.error().message;
  ASSERT_TRUE(same->baseline);
  EXPECT_EQ(same->width, 2000u);
  EXPECT_EQ(same->baseline->driftPercent, 0.0);
  EXPECT_TRUE(same->baseline->pass);
  EXPECT_FALSE(same->baseline->changedRegionMm);
  EXPECT_FALSE(same->baseline->sourceChanged);
  EXPECT_FALSE(same->baseline->rendererChanged);

  // One symbol moved 25.4 mm right: the change covers its old and new places
  // and stays near them.
  const std::string ref = "C102";
  std::pair<double, double> at{};
  auto moved = kcore::edit_schematic_file(root, [&](kcore::SchematicSheet& s) {
    at = move_symbol(s.doc.root, ref, 25.4, 0);
    return kcore::ok_status();
  });
  ASSERT_TRUE(moved) << moved.error().message;
  const double old_x = at.first - 25.4, new_x = at.first, y = at.second;
  auto after = kcore::render_schematic_sheet(req, kCli10);
  ASSERT_TRUE(after) << after.error().message;
  const auto& b = *after->baseline;
  EXPECT_TRUE(b.sourceChanged);
  EXPECT_FALSE(b.pass);
  EXPECT_GT(b.changedPixels, 0u);
  ASSERT_TRUE(b.changedRegionMm);
  const auto& mm = *b.changedRegionMm;
  SCOPED_TRACE(testing::Message() << "moved from " << old_x << " to " << new_x << " at y " << y << "; region "
                                  << mm[0] << " " << mm[1] << " " << mm[2] << " " << mm[3]);
  EXPECT_LE(mm[0], old_x);
  EXPECT_GE(mm[2], new_x);
  EXPECT_LE(mm[1], y);
  EXPECT_GE(mm[3], y);
  EXPECT_GE(mm[0], old_x - 15);
  EXPECT_LE(mm[2], new_x + 15);
  EXPECT_GE(mm[1], y - 15);
  EXPECT_LE(mm[3], y + 15);
  EXPECT_TRUE(fs::exists(b.diffPng));
  std::cerr << "moved " << ref << " from x " << old_x << " to " << new_x << " at y " << y << "; changed region "
            << mm[0] << ", " << mm[1] << " .. " << mm[2] << ", " << mm[3] << " mm\n";
}

// The page size in mm an SVG of KiCad's declares.
std::pair<double, double> svg_page_mm(const std::string& svg) {
  std::smatch m;
  static const std::regex size(R"re(width="([0-9.]+)mm" height="([0-9.]+)mm")re");
  if (!std::regex_search(svg, m, size)) return {0, 0};
  return {std::stod(m[1]), std::stod(m[2])};
}

TEST(SchPagesInKicad, SvgShowsThePaperSizeAndTheTitleBlock) {
  SCH_REQUIRE_PEER(kCli10);
  SCH_REQUIRE_PEER(kCli9);
  SCH_REQUIRE_PEER(kDemos9 / "flat_hierarchy");
  struct Case { const char* name; kcore::PaperSpec paper; fs::path cli; bool kicad9; };
  auto paper = [](const char* name, bool portrait, double w = 0, double h = 0) {
    kcore::PaperSpec p;
    p.name = name;
    p.portrait = portrait;
    p.user = std::string_view(name) == "User";
    if (p.user) p.width = w, p.height = h;
    return p;
  };
  const Case cases[] = {
      {"a3_portrait", paper("A3", true), kCli10, false},
      {"user", paper("User", false, 150, 100.25), kCli10, false},
      {"letter", paper("USLetter", false), kCli10, false},
      {"kicad9_a2", paper("A2", false), kCli9, true},
  };
  trelvo_test::TempDir t("zelk-sch-pages-");
  const fs::path flat = copy_demo(kDemos9 / "flat_hierarchy", t.path);
  std::vector<std::future<kplat::ChildRun>> runs;
  std::vector<fs::path> roots;
  for (const Case& c : cases) {
    kcore::TitleBlockEdit title;
    title.title = std::string("Zelk ") + c.name;
    title.company = "Trelvo Works";
    title.rev = "B7";
    title.comments = {{2, "second comment"}};
    fs::path root;
    if (c.kicad9) {
      // A KiCad 9 project keeps its format and stays loadable by KiCad 9.
      root = flat / "flat_hierarchy.kicad_sch";
      auto edited = kcore::edit_schematic_file(root, [&](kcore::SchematicSheet& s) {
        kcore::set_paper(s.doc, c.paper);
        kcore::set_title_block(s.doc, title);
        return kcore::ok_status();
      });
      ASSERT_TRUE(edited) << edited.error().message;
    } else {
      root = t.path / c.name / (std::string(c.name) + ".kicad_sch");
      fs::create_directories(root.parent_path());
      write_file(root, kcore::new_sheet_text(c.paper, title).first);
    }
    roots.push_back(root);
    runs.push_back(std::async(std::launch::async, [&, root, cli = c.cli] {
      return run_kicad_cli(cli, {"sch", "export", "svg", "--output", (root.parent_path() / "svg").string(), root.string()});
    }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto run = runs[i].get();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const std::string svg = read_file(roots[i].parent_path() / "svg" / (roots[i].stem().string() + ".svg"));
    ASSERT_FALSE(svg.empty());
    const auto [w, h] = kcore::paper_size_mm(c.paper);
    const auto [sw, sh] = svg_page_mm(svg);
    // KiCad keeps a page in whole mils: 100.25 mm plots as 100.2284.
    EXPECT_NEAR(sw, w, 0.0254);
    EXPECT_NEAR(sh, h, 0.0254);
    // KiCad's plot keeps each drawn text in a <desc>; the drawing sheet
    // labels the title block's fields.
    for (const std::string& text : {"Title: Zelk " + std::string(c.name), std::string("Trelvo Works"),
                                   std::string("second comment"), "Size: " + c.paper.name})
      EXPECT_NE(svg.find("<desc>" + text + "</desc>"), std::string::npos) << text;
    EXPECT_NE(svg.find("<desc>Rev: B7</desc>"), std::string::npos);
  }
}

}  // namespace
