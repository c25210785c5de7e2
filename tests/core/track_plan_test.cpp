// The track modification planner on a small board of our own (numbered nets,
// four copper layers), with an arc, a via and a locked track added.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-core/routing/track_plan.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/span_tree.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

namespace {

using nlohmann::json;

constexpr const char* kGndTrack = "60000000-0000-4000-8000-000000000001";
constexpr const char* kVccTrack = "60000000-0000-4000-8000-000000000002";
constexpr const char* kSigTrack = "60000000-0000-4000-8000-000000000003";
constexpr const char* kArcId = "70000000-0000-4000-8000-000000000001";
constexpr const char* kViaId = "70000000-0000-4000-8000-000000000002";
constexpr const char* kLockedId = "70000000-0000-4000-8000-000000000003";

struct PlannerBoard {
  std::string text;
  kcore::Pcb pcb;
};

const PlannerBoard& planner_board() {
  static const PlannerBoard board = [] {
    const std::string base =
        trelvo_test::read_file(trelvo_test::fixtures_dir() / "routing" / "route_board.kicad_pcb");
    const std::string text = kcore::append_board_items(
        base, {"\t(arc (start 30 50) (mid 32 48) (end 34 50) (width 0.25) (layer \"F.Cu\") (net 1) (uuid \"" +
                   std::string(kArcId) + "\"))",
               "\t(via (at 40 50) (size 0.6) (drill 0.3) (layers \"F.Cu\" \"B.Cu\") (net 1) (uuid \"" +
                   std::string(kViaId) + "\"))",
               "\t(segment (start 5 58) (end 10 58) (width 0.25) (locked yes) (layer \"F.Cu\") (net 2) (uuid \"" +
                   std::string(kLockedId) + "\"))"});
    // Read with its arcs, as the road reads a board whose arcs' widths change.
    kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, "planner.kicad_pcb", kcore::PcbDetail::Geometry);
    if (!pcb) throw std::runtime_error(pcb.error().message);
    return PlannerBoard{text, std::move(*pcb)};
  }();
  return board;
}

kcore::RoutePoint at(double x, double y) {
  kcore::RoutePoint p;
  p.x = x, p.y = y;
  p.written = "[" + kcore::fmt_mm(x) + ", " + kcore::fmt_mm(y) + "]";
  return p;
}

kcore::TrackEditAsk ask(std::string id) {
  kcore::TrackEditAsk a;
  a.id = std::move(id);
  return a;
}

kcore::TrackEditRequest request(std::vector<kcore::TrackEditAsk> asks) {
  kcore::TrackEditRequest r;
  r.asks = std::move(asks);
  return r;
}

TEST(TrackPlanner, ChangesKeepTheIdAndTouchOnlyTheChangedTracksText) {
  const PlannerBoard& b = planner_board();
  kcore::TrackEditAsk wider = ask(kGndTrack);
  wider.width = 0.5;
  kcore::TrackEditAsk moved = ask(kSigTrack);
  moved.layer = std::optional<std::string>("In1.Cu");
  moved.end = at(12.3456789, 54);
  kcore::Result<kcore::TrackChangePlan> plan = kcore::plan_track_changes(b.pcb, b.text, request({wider, moved}));
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_EQ(plan->changes.size(), 2u);
  EXPECT_EQ(plan->changes[0].net, "GND");
  EXPECT_EQ(plan->changes[0].changed, (std::vector<std::string>{"width"}));
  EXPECT_EQ(plan->changes[1].net, "/SIG");
  EXPECT_EQ(plan->changes[1].changed, (std::vector<std::string>{"layer", "end"}));
  EXPECT_EQ(plan->changes[1].after.endX, 12.345679) << "a new end is rounded to 1 nm";
  EXPECT_EQ(plan->changes[1].before.width, 0.4);

  const json listed = kcore::track_changes_json(plan->changes);
  EXPECT_EQ(listed[1]["before"], json({{"start", {5, 54}}, {"end", {10, 54}}, {"width", 0.4}, {"layer", "B.Cu"}}));
  EXPECT_EQ(listed[1]["after"]["layer"], "In1.Cu");

  // Only the two items changed; each keeps its uuid and its numbered net.
  kcore::Result<kcore::Pcb> after = kcore::parse_pcb(plan->candidateText, "candidate.kicad_pcb");
  ASSERT_TRUE(after) << after.error().message;
  ASSERT_EQ(after->segments.size(), b.pcb.segments.size());
  for (const kcore::PcbSegment& s : after->segments) {
    if (*s.uuid == kGndTrack) { EXPECT_EQ(*s.width, 0.5); }
    if (*s.uuid == kSigTrack) {
      EXPECT_EQ(*s.layer, "In1.Cu");
      EXPECT_EQ(s.end->x, 12.345679);
      EXPECT_EQ(s.net.code, 4);
    }
  }
  std::string rest = plan->candidateText;
  for (const char* id : {kGndTrack, kSigTrack}) {
    const auto old_span = kcore::find_item_span(b.text, "segment", id);
    const auto new_span = kcore::find_item_span(rest, "segment", id);
    ASSERT_TRUE(old_span && new_span);
    rest.replace(new_span->first, new_span->second - new_span->first,
                 b.text.substr(old_span->first, old_span->second - old_span->first));
  }
  EXPECT_EQ(rest, b.text) << "every other byte of the board is kept";

  // The read-back check: the candidate shows both changes, the base neither.
  EXPECT_TRUE(kcore::unverified_track_changes(*after, plan->changes).empty());
  EXPECT_EQ(kcore::unverified_track_changes(b.pcb, plan->changes),
            (std::vector<std::string>{kGndTrack, kSigTrack}));
}

TEST(TrackPlanner, RefusalsNameTheTrackAndPlanNothing) {
  const PlannerBoard& b = planner_board();
  auto with = [](std::string id, auto&& set) {
    kcore::TrackEditAsk a = ask(std::move(id));
    set(a);
    return a;
  };
  auto width = [](double w) { return [w](kcore::TrackEditAsk& a) { a.width = w; }; };
  kcore::TrackEditAsk same_end = with(kGndTrack, [](kcore::TrackEditAsk& a) {
    a.start = at(10, 50);
    a.width = 0.6;
  });
  struct Case {
    const char* name;
    std::vector<kcore::TrackEditAsk> asks;
    bool allowLocked;
    const char* code;
    std::string message;
    json mutated;
  };
  const std::string locked_id = kLockedId;
  const Case cases[] = {
      {"an arc", {with(kArcId, width(0.3))}, false, "unknown_track",
       std::string(kArcId) + " is an arc; only straight tracks are modified (remove and route it again)", false},
      {"a via", {with(kViaId, width(0.3))}, false, "unknown_track", std::string(kViaId) + " is a via, not a track",
       false},
      {"an unknown id", {with("nope", width(0.3))}, false, "unknown_track", "nope is not a track on this board", false},
      {"a layer that is no copper layer", {with(kGndTrack, [](kcore::TrackEditAsk& a) {
         a.layer = std::optional<std::string>("F.SilkS");
       })},
       false, "unknown_layer", "Unknown copper layer: F.SilkS", nullptr},
      {"an end far off the board", {with(kGndTrack, [](kcore::TrackEditAsk& a) { a.end = at(1e9, 0); })}, false,
       "invalid_geometry", "", nullptr},
      {"an end on no pad", {with(kGndTrack, [](kcore::TrackEditAsk& a) {
         kcore::RoutePoint p;
         p.pad = "U9.1";
         a.end = p;
       })},
       false, "unknown_pad", "", nullptr},
      {"a track that would shrink to a point", {same_end}, false, "zero_length",
       std::string("track ") + kGndTrack + " would have zero length", nullptr},
      {"an unchanged track", {with(kGndTrack, width(0.25))}, false, "no_change",
       std::string("track ") + kGndTrack + " already has that geometry", false},
      {"the same layer again", {with(kSigTrack, [](kcore::TrackEditAsk& a) { a.layer = std::optional<std::string>("B.Cu"); })},
       false, "no_change", "", false},
      {"a locked track", {with(kLockedId, width(0.3))}, false, "track_locked",
       "track " + locked_id + " is locked; pass allowLocked:true to change it anyway", false},
      {"a good change before a refused one plans nothing", {with(kVccTrack, width(0.3)), with("nope", width(0.3))},
       false, "unknown_track", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kcore::TrackEditRequest r = request(c.asks);
    r.allowLocked = c.allowLocked;
    kcore::Result<kcore::TrackChangePlan> plan = kcore::plan_track_changes(b.pcb, b.text, r);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().code, c.code) << plan.error().message;
    if (!c.message.empty()) { EXPECT_EQ(plan.error().message, c.message); }
    const json detail = plan.error().detail_or_empty();
    if (c.mutated.is_null()) EXPECT_FALSE(detail.contains("mutated")) << detail.dump();
    else EXPECT_EQ(detail.value("mutated", json()), c.mutated) << detail.dump();
  }

  // The unchanged track's refusal carries its state; the locked one goes with allowLocked.
  kcore::Result<kcore::TrackChangePlan> same = kcore::plan_track_changes(b.pcb, b.text, request({with(kGndTrack, width(0.25))}));
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().detail_or_empty()["track"],
            json({{"start", {5, 50}}, {"end", {10, 50}}, {"width", 0.25}, {"layer", "F.Cu"}}));
  kcore::TrackEditRequest unlocked = request({with(kLockedId, width(0.3))});
  unlocked.allowLocked = true;
  kcore::Result<kcore::TrackChangePlan> locked = kcore::plan_track_changes(b.pcb, b.text, unlocked);
  ASSERT_TRUE(locked) << locked.error().message;
  EXPECT_EQ(locked->changes[0].changed, (std::vector<std::string>{"width"}));
}

// With arc widths asked for (the net-wide width change), an arc takes a new
// width and nothing else; a locked track changed with allowLocked stays
// locked in the candidate, as KiCad keeps it in the editor.
TEST(TrackPlanner, ArcWidthsAndLocksAreWhatTheEditorWillHold) {
  const PlannerBoard& b = planner_board();
  kcore::TrackEditAsk arc = ask(kArcId);
  arc.width = 0.5;
  kcore::TrackEditAsk locked = ask(kLockedId);
  locked.width = 0.3;
  locked.end = at(11, 58);
  kcore::TrackEditRequest both = request({arc, locked});
  both.arcWidths = true;
  both.allowLocked = true;
  kcore::Result<kcore::TrackChangePlan> plan = kcore::plan_track_changes(b.pcb, b.text, both);
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_EQ(plan->changes.size(), 2u);
  EXPECT_TRUE(plan->changes[0].arc);
  EXPECT_EQ(plan->changes[0].net, "GND");
  EXPECT_EQ(plan->changes[0].changed, (std::vector<std::string>{"width"}));
  const json listed = kcore::track_changes_json(plan->changes);
  EXPECT_EQ(listed[0]["kind"], "arc");
  EXPECT_EQ(listed[0]["before"], json({{"start", {30, 50}}, {"end", {34, 50}}, {"width", 0.25}, {"layer", "F.Cu"}}));
  EXPECT_FALSE(listed[1].contains("kind")) << "a track's entry is as before";

  // The arc's text differs in its width alone; the locked track keeps its lock.
  const auto arc_span = kcore::find_item_span(plan->candidateText, "arc", kArcId);
  ASSERT_TRUE(arc_span);
  EXPECT_EQ(plan->candidateText.substr(arc_span->first, arc_span->second - arc_span->first),
            "(arc (start 30 50) (mid 32 48) (end 34 50) (width 0.5) (layer \"F.Cu\") (net 1) (uuid \"" +
                std::string(kArcId) + "\"))");
  const auto seg_span = kcore::find_item_span(plan->candidateText, "segment", kLockedId);
  ASSERT_TRUE(seg_span);
  const std::string seg = plan->candidateText.substr(seg_span->first, seg_span->second - seg_span->first);
  EXPECT_NE(seg.find("(locked yes)"), std::string::npos) << seg;
  EXPECT_NE(seg.find("(end 11 58)"), std::string::npos) << seg;
  kcore::Result<kcore::Pcb> after = kcore::parse_pcb(plan->candidateText, "candidate.kicad_pcb", kcore::PcbDetail::Geometry);
  ASSERT_TRUE(after) << after.error().message;
  ASSERT_EQ(after->arcs.size(), b.pcb.arcs.size());
  EXPECT_TRUE(kcore::unverified_track_changes(*after, plan->changes).empty());
  EXPECT_EQ(kcore::unverified_track_changes(b.pcb, plan->changes), (std::vector<std::string>{kArcId, kLockedId}));
  kcore::Result<kcore::Pcb> without_arcs = kcore::parse_pcb(plan->candidateText, "candidate.kicad_pcb");
  ASSERT_TRUE(without_arcs);
  EXPECT_EQ(kcore::unverified_track_changes(*without_arcs, plan->changes), (std::vector<std::string>{kArcId}))
      << "an arc seen nowhere is no verified change";

  // An unlocked track's candidate carries no lock.
  kcore::TrackEditAsk plain = ask(kGndTrack);
  plain.width = 0.5;
  kcore::Result<kcore::TrackChangePlan> unlocked = kcore::plan_track_changes(b.pcb, b.text, request({plain}));
  ASSERT_TRUE(unlocked);
  const auto plain_span = kcore::find_item_span(unlocked->candidateText, "segment", kGndTrack);
  ASSERT_TRUE(plain_span);
  EXPECT_EQ(unlocked->candidateText.substr(plain_span->first, plain_span->second - plain_span->first).find("locked"),
            std::string::npos);

  // An arc moves or changes layer nowhere, and is still refused unless asked for.
  struct Case {
    const char* name;
    bool arcWidths;
    void (*set)(kcore::TrackEditAsk&);
    const char* code;
  };
  const Case cases[] = {
      {"a new layer", true, [](kcore::TrackEditAsk& a) { a.layer = std::optional<std::string>("B.Cu"); },
       "invalid_changes"},
      {"a new end", true, [](kcore::TrackEditAsk& a) { a.end = at(35, 50); }, "invalid_changes"},
      {"the same width", true, [](kcore::TrackEditAsk& a) { a.width = 0.25; }, "no_change"},
      {"no arc widths asked for", false, [](kcore::TrackEditAsk& a) { a.width = 0.5; }, "unknown_track"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kcore::TrackEditAsk a = ask(kArcId);
    c.set(a);
    kcore::TrackEditRequest r = request({a});
    r.arcWidths = c.arcWidths;
    kcore::Result<kcore::TrackChangePlan> refused = kcore::plan_track_changes(b.pcb, b.text, r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code) << refused.error().message;
  }
}

TEST(TrackPlanner, APadEndTakesThePadsPositionAsItIs) {
  const PlannerBoard& b = planner_board();
  kcore::TrackEditAsk to_pad = ask(kGndTrack);
  kcore::RoutePoint p;
  p.pad = "U1.1";
  p.written = "'U1.1'";
  to_pad.end = p;
  kcore::Result<kcore::TrackChangePlan> plan = kcore::plan_track_changes(b.pcb, b.text, request({to_pad}));
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->changes[0].after.endX, 18.73);
  EXPECT_EQ(plan->changes[0].after.endY, 20);
  EXPECT_EQ(plan->changes[0].changed, (std::vector<std::string>{"end"}));
}

}  // namespace
