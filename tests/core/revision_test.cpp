#include "kicad-core/board_model/revision.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/reader.h"
#include "kicad-core/board_model/snapshot.h"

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

TEST(StandardRevision, RecognisesTheStandardForm) {
  EXPECT_TRUE(kcore::looks_like_standard_revision("0123456789abcdef"));
  EXPECT_TRUE(kcore::looks_like_standard_revision("0123456789ABCDEF"));
  EXPECT_FALSE(kcore::looks_like_standard_revision("0123456789abcde"));
  EXPECT_FALSE(kcore::looks_like_standard_revision("0123456789abcdeg"));
}

}  // namespace
