#include "kicad-core/board_model/revision.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/pours.h"
#include "kicad-core/board_model/queries.h"
#include "kicad-core/board_model/reader.h"
#include "kicad-core/board_model/records.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/board_model/text_validation.h"
#include "kicad-core/sexpr/token_tree.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"

namespace {

std::string revision_of(const std::string& body) {
  const std::string text =
      "(kicad_pcb (version 20241229) (layers (0 \"F.Cu\" signal) (31 \"B.Cu\" signal) (44 \"Edge.Cuts\" user))"
      " (net 0 \"\") (net 1 \"GND\") " + body + ")";
  const kcore::TokenDoc doc = kcore::parse_token_tree(text);
  return kcore::standard_revision(kcore::parse_board_model(doc.root()));
}

const std::string kTrackA = "(segment (start 1 1) (end 5 1) (width 0.25) (layer \"F.Cu\") (net 1))";
const std::string kTrackB = "(segment (start 1 3) (end 5 3) (width 0.25) (layer \"B.Cu\") (net 1))";
const std::string kOutline =
    "(gr_rect (start 0 0) (end 50 30) (layer \"Edge.Cuts\"))";
const std::string kCutout = "(gr_circle (center 10 10) (end 12 10) (layer \"Edge.Cuts\"))";
const std::string kZoneEmpty =
    "(zone (net 1) (net_name \"GND\") (layer \"F.Cu\") (fill (mode hatch))"
    " (polygon (pts (xy 0 0) (xy 50 0) (xy 50 30) (xy 0 30))))";
const std::string kZoneFilled =
    "(zone (net 1) (net_name \"GND\") (layer \"F.Cu\")"
    " (polygon (pts (xy 0 0) (xy 50 0) (xy 50 30) (xy 0 30)))"
    " (filled_polygon (layer \"F.Cu\") (pts (xy 1 1) (xy 49 1) (xy 49 29) (xy 1 29))))";
const std::string kKeepout =
    "(zone (layer \"F.Cu\") (keepout (tracks not_allowed)) (polygon (pts (xy 0 0) (xy 5 0) (xy 5 5))))";

TEST(StandardRevision, EmptyModelHashesSevenSeparators) {
  const kcore::BoardModel empty;
  EXPECT_EQ(kcore::standard_revision_text(empty), "|||||||");
  EXPECT_EQ(kcore::standard_revision(empty), kcore::fnv1a64_hex("|||||||"));
  EXPECT_EQ(kcore::fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(kcore::fnv1a64_hex("a"), "af63dc4c8601ec8c");
}

TEST(StandardRevision, UnchangedByWhatItDoesNotHash) {
  const std::string base = revision_of(kTrackA + kTrackB + kOutline + kZoneEmpty);
  EXPECT_EQ(base.size(), 16u);
  struct Case { std::string body; const char* why; };
  const Case same[] = {
      {kTrackB + kTrackA + kZoneEmpty + kOutline, "items reordered"},
      {kTrackA + kTrackB + kOutline + kZoneFilled, "zone filled (and fill mode changed)"},
      {kTrackA + kTrackB + kOutline + kZoneEmpty + kCutout, "a cutout ring added"},
      {kTrackA + kTrackB + kOutline + kZoneEmpty + kKeepout, "a keepout added"},
      {kTrackA + kTrackB + kOutline + kZoneEmpty + "(gr_line (start 0 0) (end 9 9) (layer \"F.SilkS\"))",
       "silkscreen drawn"},
  };
  for (const Case& c : same) EXPECT_EQ(revision_of(c.body), base) << c.why;

  const std::string moved = "(segment (start 1 1) (end 5.000001 1) (width 0.25) (layer \"F.Cu\") (net 1))";
  const Case changed[] = {
      {moved + kTrackB + kOutline + kZoneEmpty, "a track end moved by 1 nm"},
      {kTrackA + kTrackB + kOutline + kZoneEmpty + "(via (at 3 3) (size 0.6) (drill 0.3) (layers \"F.Cu\" \"B.Cu\") (net 1))",
       "a via added"},
      {kTrackA + kTrackB + "(gr_rect (start 0 0) (end 50 31) (layer \"Edge.Cuts\"))" + kZoneEmpty, "outline moved"},
  };
  for (const Case& c : changed) EXPECT_NE(revision_of(c.body), base) << c.why;
}

TEST(StandardRevision, SameInBothFramesOfTheSnapshot) {
  const std::string text =
      "(kicad_pcb (version 20241229) (layers (0 \"F.Cu\" signal) (31 \"B.Cu\" signal))"
      " (net 1 \"GND\") " + kTrackA + kOutline + ")";
  const kcore::TokenDoc doc = kcore::parse_token_tree(text);
  const kcore::BoardModel m = kcore::parse_board_model(doc.root());
  const std::string rev = kcore::standard_revision(m);
  const nlohmann::json std_snap = kcore::build_board_snapshot(m, std::nullopt, rev, true);
  const nlohmann::json kicad_snap = kcore::build_board_snapshot(m, std::nullopt, rev, false);
  EXPECT_EQ(std_snap["revision"], kicad_snap["revision"]);
  EXPECT_EQ(std_snap["tracks"][0]["start"]["y"], -1.0);
  EXPECT_EQ(kicad_snap["tracks"][0]["start"]["y"], 1.0);
}

// The revision as its definition reads: the sorted compact JSON of each
// part's records, joined by "," and ended by "|".
std::string revision_text_from_json(const kcore::BoardModel& m) {
  std::string text;
  auto part = [&](const nlohmann::json& records) {
    std::vector<std::string> dumped;
    for (const nlohmann::json& r : records) dumped.push_back(r.dump());
    std::sort(dumped.begin(), dumped.end());
    for (std::size_t i = 0; i < dumped.size(); ++i) text += (i ? "," : "") + dumped[i];
    text += '|';
  };
  part(kcore::model_tracks_json(m.tracks, true));
  part(kcore::model_arcs_json(m.arcs, true));
  part(kcore::model_vias_json(m.vias, true));
  part(kcore::model_pads_json(m.pads, m.copper_layers.size(), true));
  part(kcore::model_components_json(m.footprints, true));
  part(kcore::model_polygons_json(m.zones, true, false));
  part(m.outline.empty() ? nlohmann::json::array() : kcore::outline_edges_json(m.outline.front(), true));
  return text;
}

// The streamed revision writes every record byte for byte as the JSON
// writers do: escapes, numbers (whole, tiny, huge, not finite), optional keys.
TEST(StandardRevision, StreamEqualsTheSortedJsonOfTheRecords) {
  const std::string odd =
      "(kicad_pcb (version 20241229) (layers (0 \"F.Cu\" signal) (1 \"In1.Cu\" signal) (31 \"B.Cu\" signal)"
      " (44 \"Edge.Cuts\" user))"
      " (net 0 \"\") (net 1 \"GND\") (net 2 \"q\\\"uote\\\\back\ttab\u00e9\") (net 3 \"ctl\x01\x1f\")"
      " (segment (start 1e-7 -0.0000004) (end 123456789.123 nan) (width 0.25) (layer \"F.Cu\") (net 2))"
      " (segment (start 0.5 0.5) (end inf 1) (width 0) (layer \"B.Cu\") (net 3))"
      " (arc (start 0 0) (mid 1 1) (end 2 0) (width 0.2) (layer \"F.Cu\") (net 1))"
      " (arc (start 0 0) (mid 1 0) (end 2 0) (width 0.2) (layer \"F.Cu\") (net 1))"
      " (via blind (at 3 3) (size 0.6) (drill 0.3) (layers \"F.Cu\" \"In1.Cu\") (net 1))"
      " (via (at 4 3) (size 0.6) (drill 0.3) (net 2))"
      " (footprint \"Lib:Part\" (layer \"B.Cu\") (at 10 10 90) (attr smd board_only)"
      "  (property \"Reference\" \"U\\\"1\") (property \"Value\" \"v\")"
      "  (pad \"1\" smd trapezoid (at 1 0 45) (size 1 2) (rect_delta 0.1 0.2) (layers \"F.Cu\") (net 1))"
      "  (pad \"2\" thru_hole oval (at -1 0) (size 1 2) (drill oval 1.2 0.8) (layers \"F.Cu\" \"B.Cu\") (net 2))"
      "  (pad \"\" np_thru_hole circle (at 0 2) (size 1 1) (drill 1) (layers \"*.Mask\"))"
      "  (pad \"4\" smd custom (at 0 -2) (size 0.5 0.5) (layers \"F.Cu\") (options (anchor rect))"
      "   (primitives (gr_poly (pts (xy -1 -1) (xy 1 -1) (xy 1 1) (xy -1 1)) (width 0) (fill yes))))"
      "  (fp_line (start 0 0) (end 2 0) (stroke (width 0.1)) (layer \"F.Cu\") (net 1))"
      "  (model \"x.step\" (hide no)))"
      " (zone (net 1) (net_name \"GND\") (layers \"F.Cu\" \"B.Cu\") (name \"pour \\\"a\\\"\") (priority 3)"
      "  (polygon (pts (xy 0 0) (xy 5 0) (xy 5 5))))"
      " (gr_poly (pts (xy 0 0) (xy 1 0) (xy 1 1)) (layer \"F.Cu\") (fill yes) (net 1))"
      " (gr_arc (start 0 0) (end 10 0) (angle 90) (layer \"Edge.Cuts\"))"
      " (gr_rect (start 0 0) (end 50 30) (layer \"Edge.Cuts\")))";
  std::vector<std::string> texts = {odd};
  for (const char* demo : {"ecc83/ecc83-pp.kicad_pcb", "custom_pads_test/custom_pads_test.kicad_pcb",
                           "microwave/microwave.kicad_pcb", "test_pads_inside_pads/test_pads_inside_pads.kicad_pcb"}) {
    const std::filesystem::path path = trelvo_test::kDemos9 / demo;
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing: install kicad-demos";
    texts.push_back(trelvo_test::read_file(path));
  }
  for (const std::string& text : texts) {
    auto valid = kcore::validate_board_text(text);
    ASSERT_TRUE(std::holds_alternative<kcore::ValidatedBoard>(valid));
    const kcore::BoardModel m = kcore::parse_board_model(std::get<kcore::ValidatedBoard>(valid).root());
    const std::string expected = revision_text_from_json(m);
    EXPECT_EQ(kcore::standard_revision_text(m), expected) << text.substr(0, 60);
    EXPECT_EQ(kcore::standard_revision(m), kcore::fnv1a64_hex(expected));
  }
}

// The reads that leave text effects (and, where no fill is read, pour fills)
// out of their tree, and keep only Reference and Value of the footprint
// properties, answer what a reading of the whole tree answers.
TEST(StandardRevision, ReadsOfAPrunedTreeAnswerAsTheWholeTree) {
  std::vector<std::string> texts = {
      "(kicad_pcb (version 20241229) (layers (0 \"F.Cu\" signal) (31 \"B.Cu\" signal) (44 \"Edge.Cuts\" user))"
      " (net 0 \"\") (net 1 \"GND\")"
      " (footprint \"Lib:R\" (layer \"F.Cu\") (at 10 10)"
      "  (property \"Reference\" \"R1\" (at 0 0) (effects (font (size 1 1))))"
      "  (property \"Value\" \"10k\" (effects (font (size 1 1)) hide)) (property \"Sheetfile\" \"a.kicad_sch\")"
      "  (fp_text reference \"R9\" (at 0 0) (effects (font (size 1 1))))"
      "  (pad \"1\" smd rect (at 1 0) (size 1 1) (layers \"F.Cu\") (net 1 \"GND\")))"
      " (zone (net 1) (net_name \"GND\") (layer \"F.Cu\") (polygon (pts (xy 0 0) (xy 20 0) (xy 20 20)))"
      "  (filled_polygon (layer \"F.Cu\") (pts (xy 1 1) (xy 19 1) (xy 19 19) (xy 1 1) (effects \"(\"))))"
      " (gr_text \"x\" (at 1 1) (layer \"F.Cu\") (effects (font (size 1 1))))"
      " (gr_rect (start 0 0) (end 50 30) (layer \"Edge.Cuts\")))"};
  for (const char* demo : {"video/video.kicad_pcb", "pic_programmer/pic_programmer.kicad_pcb"}) {
    const std::filesystem::path path = trelvo_test::kDemos9 / demo;
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing: install kicad-demos";
    texts.push_back(trelvo_test::read_file(path));
  }
  for (const std::string& text : texts) {
    const kcore::TokenDoc doc = kcore::parse_token_tree_in_place(text);
    const kcore::Pcb whole_pcb = kcore::read_pcb(doc.root(), std::string(), kcore::PcbDetail::Geometry);
    const kcore::BoardModel whole = kcore::read_board_model(whole_pcb);
    ASSERT_FALSE(whole.footprints.empty());
    const std::string revision = kcore::standard_revision(whole);
    const std::string label = text.substr(0, 60);
    const kcore::Result<std::string> pruned_revision = kcore::standard_revision_of_text(text);
    ASSERT_TRUE(static_cast<bool>(pruned_revision)) << label;
    EXPECT_EQ(*pruned_revision, revision) << label;
    auto parts = kcore::read_board_parts(text, true);
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(parts)) << label;
    EXPECT_EQ(std::get<nlohmann::json>(parts), kcore::board_parts_of(whole, revision, true)) << label;
    auto snapshot = kcore::read_board_snapshot(text, "b.kicad_pcb", false);
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(snapshot)) << label;
    EXPECT_EQ(std::get<nlohmann::json>(snapshot), kcore::build_board_snapshot(whole, "b.kicad_pcb", revision, false))
        << label;
    const kcore::Result<nlohmann::json> pours = kcore::pour_state(text, false, true);
    ASSERT_TRUE(static_cast<bool>(pours)) << label;
    EXPECT_EQ(*pours, kcore::pour_state_of(whole, revision, false, true)) << label;
    // The model's reading keeps Reference and Value of each footprint, and its outline.
    const kcore::Pcb model_pcb = kcore::read_pcb(doc.root(), std::string(), kcore::PcbDetail::Model);
    ASSERT_EQ(model_pcb.footprints.size(), whole_pcb.footprints.size());
    for (std::size_t i = 0; i < whole_pcb.footprints.size(); ++i) {
      EXPECT_EQ(model_pcb.footprints[i].reference, whole_pcb.footprints[i].reference);
      EXPECT_EQ(model_pcb.footprints[i].value, whole_pcb.footprints[i].value);
    }
    EXPECT_EQ(model_pcb.outline_loops.size(), whole_pcb.outline_loops.size());
  }
  EXPECT_EQ(kcore::read_pcb(kcore::parse_token_tree_in_place(texts[0]).root(), "", kcore::PcbDetail::Model)
                .footprints.front().reference, "R9") << "the later holder, as KiCad reads it";
}

TEST(StandardRevision, HashedBesideTheReplyAsAlone) {
  const std::string text = trelvo_test::read_file(trelvo_test::kDemos9 / "video/video.kicad_pcb");
  const kcore::TokenDoc doc = kcore::parse_token_tree_in_place(text);
  const kcore::BoardModel model = kcore::parse_board_model(doc.root());
  nlohmann::json built;
  EXPECT_EQ(kcore::standard_revision_beside(model, [&] { built = kcore::pour_state_of(model, "", false, true); }),
            kcore::standard_revision(model));
  EXPECT_FALSE(built["zones"].empty());
  // A reply that fails still waits for the hash, which reads the same model.
  EXPECT_THROW(kcore::standard_revision_beside(model, [] { throw std::runtime_error("reply failed"); }),
               std::runtime_error);
}

// From a parsed board the parts are sorted by whichever thread is free: a
// work that ends at once takes some, a long one none, a failing one none.
TEST(StandardRevision, FromABoardBesideTheWorkAsAlone) {
  const std::string text = trelvo_test::read_file(trelvo_test::kDemos9 / "video/video.kicad_pcb");
  const kcore::TokenDoc doc = kcore::parse_token_tree_in_place(text);
  const kcore::Pcb pcb = kcore::read_pcb(doc.root(), "", kcore::PcbDetail::Geometry);
  const std::string alone = kcore::standard_revision(kcore::read_board_model(pcb));
  std::size_t footprints = 0;
  EXPECT_EQ(kcore::standard_revision_beside(pcb, [&] { footprints = pcb.footprints.size(); }), alone);
  EXPECT_GT(footprints, 0u);
  EXPECT_EQ(kcore::standard_revision_beside(pcb, [&] {
              const kcore::BoardModel again = kcore::read_board_model(pcb);  // longer than the model beside
              footprints = again.footprints.size();
            }),
            alone);
  EXPECT_EQ(kcore::standard_revision_beside(pcb, {}), alone);
  EXPECT_THROW(kcore::standard_revision_beside(pcb, [] { throw std::runtime_error("check failed"); }),
               std::runtime_error);
}

TEST(StandardRevision, RecognisesTheStandardForm) {
  EXPECT_TRUE(kcore::looks_like_standard_revision("0123456789abcdef"));
  EXPECT_TRUE(kcore::looks_like_standard_revision("0123456789ABCDEF"));
  EXPECT_FALSE(kcore::looks_like_standard_revision("0123456789abcde"));
  EXPECT_FALSE(kcore::looks_like_standard_revision("0123456789abcdeg"));
}

}  // namespace
