// Board text edit primitives and the closed-board write road.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kicad-core/base/reasons.h"
#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/board_edit/text_checks.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_edit/write_road.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/placement/moves.h"
#include "kicad-platform/files.h"
#include "tests/support/run_argv.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using trelvo_test::read_file;
using trelvo_test::write_file;

struct TempBoard {
  trelvo_test::TempDir tmp{"board-edit-"};
  fs::path dir = tmp.path;
  fs::path board = dir / "small.kicad_pcb";
  std::string original;
  TempBoard() {
    fs::copy_file(trelvo_test::fixtures_dir() / "board_edit" / "small.kicad_pcb", board);
    original = read_file(board);
  }
  fs::path backup() const { return fs::path(board.string() + ".zelk-bak"); }
};

// The write road's request for a board file.
kcore::BoardEditRequest file_request(const fs::path& board, bool dry_run = false,
                                     std::optional<std::string> expected = std::nullopt) {
  kcore::BoardEditRequest r;
  r.source = kcore::EditSource::File;
  r.boardFile = board.string();
  r.dryRun = dry_run;
  r.expectedRevision = std::move(expected);
  return r;
}

// A routine that appends a comment-free item: a text on the user layer.
kcore::BoardEditRoutine append_text(std::string word) {
  return [word](const kcore::BoardToEdit& board) -> kcore::Result<kcore::BoardEditResult> {
    const std::string_view text = board.text();
    kcore::BoardEditResult r;
    r.text = kcore::append_board_items(text, {"(gr_text \"" + word +
                                              "\" (at 1 1) (layer \"Dwgs.User\") (uuid \"" +
                                              kcore::new_uuid() + "\") (effects (font (size 1 1) (thickness 0.15))))"});
    r.set_record({{"added", word}});
    return r;
  };
}

kcore::BoardEditRoutine broken_edit() {
  return [](const kcore::BoardToEdit& board) -> kcore::Result<kcore::BoardEditResult> {
    const std::string_view text = board.text();
    kcore::BoardEditResult r;
    r.text = text.substr(0, text.size() / 2);
    return r;
  };
}

}  // namespace

// ---------------------------------------------------------------- primitives

TEST(BoardEditPrimitives, BoardSpansRefuseWhatIsNoBoard) {
  struct Case {
    const char* text;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"", "board_unparsable", "could not read the board: empty input"},
      {"(kicad_sch (version 1))", "not_a_board", "the text is not a (kicad_pcb ...)"},
      {"(\"kicad_pcb\" (version 1))", "not_a_board", "the text is not a (kicad_pcb ...)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = kcore::parse_board_spans(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().detail_or_empty()["mutated"], false);
  }
}

TEST(BoardEditPrimitives, DeleteEditTakesItsLineAndIndentation) {
  struct Case {
    std::string text;
    std::size_t start, end;
    std::string expected;
  };
  const Case cases[] = {
      {"(a\r\n\t\t(b))", 6, 9, "(a)"},
      {"(x  (b))", 4, 7, "(x)"},
      {"(b) tail", 0, 3, " tail"},
  };
  for (const Case& c : cases) {
    std::vector<kcore::TextEdit> edits;
    kcore::push_delete_edit(edits, c.text, c.start, c.end);
    auto out = kcore::apply_text_edits(c.text, edits);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.expected);
  }
}

TEST(BoardEditPrimitives, AtTextNormalisesRotation) {
  struct Case {
    double x, y, r;
    const char* text;
  };
  const Case cases[] = {
      {12.5, -3, 0, "(at 12.5 -3)"},       {0, 0, -90, "(at 0 0 270)"},
      {1, 2, 720, "(at 1 2)"},             {1, 2, -0.0, "(at 1 2)"},
      {1, 2, 360, "(at 1 2)"},             {1, 2, 359.9999999999, "(at 1 2)"},
      {0.1234567, 0, 45, "(at 0.123457 0 45)"},
  };
  for (const Case& c : cases) EXPECT_EQ(kcore::at_sexpr(c.x, c.y, c.r), c.text);
}

TEST(BoardEditPrimitives, FootprintReferencePrefersProperty) {
  struct Case {
    const char* text;
    const char* ref;
  };
  const Case cases[] = {
      {"(footprint \"x\" (fp_text reference \"R1\") (property \"Reference\" \"R2\"))", "R2"},
      {"(footprint \"x\" (property \"Reference\") (fp_text reference \"R3\"))", "R3"},
      {"(footprint \"x\" (layer \"F.Cu\"))", ""},
  };
  for (const Case& c : cases) {
    auto node = kcore::parse_span_tree(c.text);
    ASSERT_TRUE(node);
    EXPECT_EQ(kcore::footprint_reference(node->children()), c.ref);
  }
}

TEST(BoardEditPrimitives, FindFootprintsFoldsCaseAndListsCandidates) {
  std::string board = "(kicad_pcb";
  for (int i = 1; i <= 70; ++i) board += " (footprint \"x\" (property \"Reference\" \"C" + std::to_string(i) + "\"))";
  board += ")";
  auto root = kcore::parse_board_spans(board);
  ASSERT_TRUE(root);

  auto found = kcore::find_footprints_by_refs(root->children(), {"c7"});
  ASSERT_TRUE(found);
  EXPECT_EQ(kcore::footprint_reference((*found)[0]->children()), "C7");

  auto twice = kcore::find_footprints_by_refs(root->children(), {"C1", "c1"});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, "invalid_refs");
  EXPECT_EQ(twice.error().message, "c1 is listed twice");

  auto missing = kcore::find_footprints_by_refs(root->children(), {"Q9", "C2", "U1"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No footprint with reference Q9, U1");
  const json detail = missing.error().detail_or_empty();
  EXPECT_EQ(detail["missing"], json::array({"Q9", "U1"}));
  ASSERT_EQ(detail["candidates"].size(), 60u);
  EXPECT_EQ(detail["candidates"][1], "C2");
  EXPECT_EQ(detail["candidates"][9], "C10");
}

TEST(BoardEditPrimitives, InsertLinesBeforeClose) {
  const std::string multi = "(kicad_pcb\n\t(a)\n)\n";
  EXPECT_EQ(kcore::insert_lines_before_close(multi, multi.size() - 1, {" (b) "}), "(kicad_pcb\n\t(a)\n\t(b)\n)\n");
  const std::string one = "(kicad_pcb (a))";
  EXPECT_EQ(kcore::insert_lines_before_close(one, one.size(), {"(b)"}), "(kicad_pcb (a)\n\t(b)\n)");
}

TEST(BoardEditPrimitives, RenewUuidsQuotesFreshValues) {
  auto out = kcore::renew_uuids("(footprint (tstamp 5A3F) (uuid) (pad (uuid \"old\")))");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->find("5A3F"), std::string::npos);
  EXPECT_EQ(out->find("\"old\""), std::string::npos);
  EXPECT_NE(out->find("(uuid)"), std::string::npos);
  EXPECT_NE(out->find("(tstamp \""), std::string::npos);
}

// A routine answers splices only over the write road's prepared board; over
// a bare text (the live editor's, a second text) it answers the whole edited
// text, the same bytes.
TEST(BoardEditPrimitives, OnlyThePreparedBoardGetsSplices) {
  using Run = std::function<kcore::Result<kcore::BoardEditResult>(const kcore::BoardToEdit&)>;
  struct Case {
    const char* why;
    Run run;
  };
  const Case cases[] = {
      {"edits across the board",
       [](const kcore::BoardToEdit& b) { return kcore::delete_graphics_routine({{}, std::nullopt, {"text"}}, b); }},
      {"a footprint replaced",
       [](const kcore::BoardToEdit& b) { return kcore::flip_footprints(b, kcore::FlipRequest{{"R1"}, true}); }},
  };
  TempBoard t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const kcore::Result<kcore::BoardEditResult> bare = c.run(t.original);
    ASSERT_TRUE(bare) << bare.error().message;
    EXPECT_FALSE(bare->splices);
    EXPECT_NE(bare->text, t.original);
    const kcore::PreparedBoardSpans prepared(t.original);
    const kcore::Result<kcore::BoardEditResult> road = c.run(prepared.board());
    ASSERT_TRUE(road) << road.error().message;
    ASSERT_TRUE(road->splices);
    EXPECT_TRUE(road->text.empty());
    EXPECT_EQ(road->splices->str(), bare->text);
  }
}

// ---------------------------------------------------------------- write road

TEST(BoardWriteRoad, WritesWithBackupAndReadBack) {
  TempBoard t;
  const kcore::BoardEditOutcome out = kcore::write_board_edit(file_request(t.board), append_text("ONE"));
  ASSERT_TRUE(out.ok()) << out.error->message;
  EXPECT_EQ(out.road, kcore::EditRoad::File);
  EXPECT_TRUE(out.file.mutated);
  EXPECT_EQ((*out.record)["added"], "ONE");
  EXPECT_TRUE(out.file.verified);
  EXPECT_EQ(out.file.backup, t.backup().string());
  EXPECT_EQ(read_file(t.backup()), t.original);
  const std::string now = read_file(t.board);
  EXPECT_NE(now.find("\"ONE\""), std::string::npos);
  EXPECT_EQ(out.file.revision, kcore::sha256_hex(now));
  // Everything before the inserted line is byte-for-byte the old file.
  EXPECT_EQ(now.substr(0, t.original.rfind(')')), t.original.substr(0, t.original.rfind(')')));
  for (const auto& entry : fs::directory_iterator(t.dir))
    EXPECT_EQ(entry.path().string().find(".zelk-tmp"), std::string::npos) << entry.path();
}

TEST(BoardWriteRoad, DryRunAgreesWithTheRealRun) {
  struct Case {
    const char* why;
    kcore::BoardEditRoutine routine;
    bool succeeds;
  };
  const Case cases[] = {
      {"a sound edit", append_text("DRY"), true},
      {"an edit whose text does not parse", broken_edit(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempBoard t;
    const kcore::BoardEditOutcome dry = kcore::write_board_edit(file_request(t.board, true), c.routine);
    EXPECT_EQ(read_file(t.board), t.original);
    EXPECT_FALSE(fs::exists(t.backup()));
    const kcore::BoardEditOutcome real = kcore::write_board_edit(file_request(t.board), c.routine);
    EXPECT_EQ(dry.ok(), c.succeeds);
    EXPECT_EQ(real.ok(), c.succeeds);
    if (c.succeeds) {
      EXPECT_TRUE(dry.file.dryRun);
      EXPECT_FALSE(dry.file.mutated);
      EXPECT_TRUE(real.file.mutated);
    } else {
      EXPECT_EQ(dry.stop, kcore::EditStop::FileEdit);
      EXPECT_EQ(dry.error->code, "edit_failed");
      EXPECT_EQ(real.error->code, "edit_failed");
      EXPECT_EQ(read_file(t.board), t.original);
    }
  }
}

TEST(BoardWriteRoad, RevisionGate) {
  TempBoard t;
  const std::string sha = kcore::sha256_hex(t.original);
  auto standard = kcore::standard_revision_of_text(t.original);
  ASSERT_TRUE(standard);
  std::string upper = *standard;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string expected;
    bool passes;
  };
  const Case cases[] = {{sha, true}, {*standard, true}, {upper == *standard ? "0" : upper, false},
                        {"", false}, {std::string(64, '0'), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const kcore::BoardEditOutcome out = kcore::write_board_edit(file_request(t.board, true, c.expected), append_text("X"));
    EXPECT_EQ(out.ok(), c.passes);
    if (!c.passes) {
      EXPECT_EQ(out.stop, kcore::EditStop::StaleFile);
      EXPECT_EQ(out.error->code, "stale_board");
      EXPECT_EQ(out.error->message, "expectedRevision must match the board file");
      EXPECT_EQ(out.error->detail_or_empty()["currentRevision"], sha);
    }
  }
  EXPECT_EQ(read_file(t.board), t.original);
}

TEST(BoardWriteRoad, NothingToChangeWritesNothing) {
  TempBoard t;
  auto same = [](const kcore::BoardToEdit& board) -> kcore::Result<kcore::BoardEditResult> {
    const std::string_view text = board.text();
    kcore::BoardEditResult r;
    r.text = text;
    return r;
  };
  for (bool dry : {false, true}) {
    const kcore::BoardEditOutcome out = kcore::write_board_edit(file_request(t.board, dry), same);
    EXPECT_TRUE(out.ok());
    EXPECT_TRUE(out.file.unchanged);
    EXPECT_FALSE(out.file.mutated);
    EXPECT_FALSE(out.file.dryRun);
  }
  EXPECT_FALSE(fs::exists(t.backup()));
}

TEST(BoardWriteRoad, LiveKicadLockRefusesAndLeavesFileAndBackupAlone) {
  TempBoard t;
  write_file(t.backup(), "old backup");
  // A lock written by KiCad on another machine is never taken for a stale one.
  write_file(t.dir / "~small.kicad_pcb.lck", R"({"hostname":"some-other-host","username":"x"})");
  const kcore::BoardEditOutcome out = kcore::write_board_edit(file_request(t.board), append_text("L"));
  EXPECT_FALSE(out.ok());
  EXPECT_EQ(out.error->code, "board_open");
  EXPECT_EQ(read_file(t.board), t.original);
  EXPECT_EQ(read_file(t.backup()), "old backup");
  // A dry run still answers on a board that KiCad holds.
  EXPECT_TRUE(kcore::write_board_edit(file_request(t.board, true), append_text("L")).ok());
}

// Another program saves the board while an edit is prepared. A real edit
// is refused, and so is a dry run of a board large enough to be viewed in
// place rather than copied: its bytes may then mix two versions. A dry run
// of a copy answers from the copy.
TEST(BoardWriteRoad, FileChangedMeanwhileIsStaleAndKeptAsIs) {
  struct Case {
    bool dry_run;
    bool large;
    bool stale;
  };
  for (const Case c : {Case{false, false, true}, Case{false, true, true}, Case{true, true, true}, Case{true, false, false}}) {
    SCOPED_TRACE(std::to_string(c.dry_run) + " " + std::to_string(c.large));
    TempBoard t;
    if (c.large) {
      std::vector<std::string> items;
      for (std::size_t bytes = 0; bytes < 2 * kplat::kSmallestMappedFile; bytes += items.back().size())
        items.push_back("(gr_text \"F" + std::to_string(items.size()) + "\" (at 1 1) (layer \"Dwgs.User\"))");
      t.original = kcore::append_board_items(t.original, items);
      write_file(t.board, t.original);
    }
    auto sneaky = [&](const kcore::BoardToEdit& board) -> kcore::Result<kcore::BoardEditResult> {
      const std::string_view text = board.text();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past a coarse file time's tick
      write_file(t.board, t.original + "\n");                       // another program saves meanwhile
      kcore::BoardEditResult r;
      r.text = kcore::append_board_items(text, {"(gr_text \"S\" (at 1 1) (layer \"Dwgs.User\"))"});
      return r;
    };
    const kcore::BoardEditOutcome out = kcore::write_board_edit(file_request(t.board, c.dry_run), sneaky);
    EXPECT_EQ(read_file(t.board), t.original + "\n");
    EXPECT_FALSE(fs::exists(t.backup()));
    if (!c.stale) {
      EXPECT_TRUE(out.ok());
      EXPECT_TRUE(out.file.dryRun);
      continue;
    }
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.stop, kcore::EditStop::FileEdit);
    EXPECT_EQ(out.error->code, "stale_board");
    EXPECT_EQ(out.error->message, "The board file changed while this edit was prepared; read it again");
  }
}

TEST(BoardWriteRoad, ConcurrentWritersNeverLoseAnEdit) {
  TempBoard t;
  constexpr int kWriters = 8;
  std::vector<kcore::BoardEditOutcome> outcomes(kWriters);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kWriters) std::this_thread::yield();
      outcomes[i] = kcore::write_board_edit(file_request(t.board), append_text("W" + std::to_string(i)));
    });
  }
  for (auto& th : threads) th.join();
  const std::string now = read_file(t.board);
  int written = 0;
  for (int i = 0; i < kWriters; ++i) {
    const bool present = now.find("\"W" + std::to_string(i) + "\"") != std::string::npos;
    if (outcomes[i].ok()) {
      ++written;
      EXPECT_TRUE(present) << "W" << i << " reported written but is gone";
    } else {
      EXPECT_EQ(outcomes[i].error->code, "stale_board") << outcomes[i].error->message;
      EXPECT_FALSE(present);
    }
  }
  EXPECT_GE(written, 1);
}

TEST(BoardWriteRoad, BadInputAnswersClearlyAndTouchesNothing) {
  TempBoard t;
  struct Case {
    std::optional<std::string> file;
    const char* code;
  };
  const Case cases[] = {
      {std::nullopt, "missing_arg"},
      {(t.dir / "x.kicad_sch").string(), "not_a_board"},
      {(t.dir / "missing.kicad_pcb").string(), "board_not_found"},
  };
  for (const Case& c : cases) {
    kcore::BoardEditRequest r;
    r.boardFile = c.file;
    const kcore::BoardEditOutcome out = kcore::write_board_edit(r, append_text("B"));
    EXPECT_EQ(out.stop, kcore::EditStop::BoardLoad);
    EXPECT_EQ(out.error->code, c.code);
    EXPECT_NE(kcore::board_reason(*out.error), kcore::BoardReason::none) << "the verb words the advice from the cause";
  }
  EXPECT_EQ(read_file(t.board), t.original);
}

// KiCad refuses a whole board over one line longer than it reads: an edit
// that makes such a line is refused in a dry run as in a real run, and a
// board that already holds one is written but never called verified.
TEST(BoardWriteRoad, LinesKicadCannotReadAreRefusedOrReported) {
  TempBoard t;
  const kcore::BoardEditOutcome dry =
      kcore::write_board_edit(file_request(t.board, true), append_text(std::string(1000000, 'x')));
  ASSERT_EQ(dry.stop, kcore::EditStop::FileEdit);
  EXPECT_EQ(dry.error->code, "text_too_long") << dry.error->message;
  const kcore::BoardEditOutcome real =
      kcore::write_board_edit(file_request(t.board), append_text(std::string(1000000, 'x')));
  ASSERT_EQ(real.stop, kcore::EditStop::FileEdit);
  EXPECT_EQ(real.error->code, "text_too_long");
  EXPECT_EQ(real.error->detail_or_empty()["maxLineBytes"], 1000000);
  EXPECT_EQ(real.error->detail_or_empty()["mutated"], false);
  EXPECT_EQ(read_file(t.board), t.original);
  EXPECT_FALSE(fs::exists(t.backup()));

  // A long line that was there before the edit.
  const std::string before = kcore::append_board_items(t.original, {"(gr_text \"" + std::string(1000001, 'y') + "\")"});
  write_file(t.board, before);
  const kcore::BoardEditOutcome written = kcore::write_board_edit(file_request(t.board), append_text("OK"));
  ASSERT_TRUE(written.ok()) << written.error->message.substr(0, 300);
  EXPECT_TRUE(written.file.mutated);
  EXPECT_FALSE(written.file.verified);
  ASSERT_TRUE(written.file.readbackProblem);
  EXPECT_NE(written.file.readbackProblem->find("bytes per line"), std::string::npos);
}

TEST(BoardWriteRoad, VerifyPlacementRows) {
  kcore::Pcb pcb;
  kcore::PcbFootprint fp;
  fp.reference = "R1";
  fp.layer = "F.Cu";
  fp.at = kcore::PcbAt{1, 2, 359.9999999999};
  pcb.footprints.push_back(fp);
  kcore::PlacementCheck here{true, 1, 2, 0, "R1", std::string("F.Cu"), true};
  kcore::PlacementCheck gone{false, 0, 0, 0, "R9", std::nullopt, false};
  auto [ok, rows] = kcore::verify_placements(pcb, {here, gone});
  EXPECT_TRUE(ok);
  EXPECT_EQ(rows[1], (json{{"ref", "R9"}, {"present", false}, {"expected", false}, {"at", nullptr}, {"side", nullptr}, {"ok", true}}));
  kcore::PlacementCheck wrong_side{false, 0, 0, 0, "R1", std::string("B.Cu"), true};
  EXPECT_FALSE(kcore::verify_placements(pcb, {wrong_side}).first);
}

// ---------------------------------------------------------------- text checks

// The single passes of the write road give the verdicts of the trees they
// stand in for, messages included.
TEST(BoardTextChecks, VerdictsMatchTheTrees) {
  const std::string deep400 = std::string(400, '(') + "a" + std::string(400, ')');
  const std::string deep401 = std::string(401, '(') + "a" + std::string(401, ')');
  const std::string deep402 = std::string(402, '(') + std::string(402, ')');
  const std::string teardrop =
      "(kicad_pcb (version 20241229) (zone (teardrop (type padvia))filter_ratio 0.9)) " + std::string(500, '(') +
      ")";
  const std::string inputs[] = {"", "  \n", "(a", "(a))", ")", "\"abc", "(a \"b)", "(a \"b\\\"\" c)", "foo",
                                "(kicad_pcb (version 1))", "(a (b) c) trailing (", "\xc2\xa0(a)", "(a\xc2\xa0" "b)",
                                deep400, deep401, deep402, teardrop, "(kicad_pcb (module x) (footprint y))"};
  for (const std::string& text : inputs) {
    SCOPED_TRACE(text.substr(0, 60));
    const kcore::Result<kcore::SpanDoc> spans = kcore::parse_span_tree(text);
    const std::optional<std::string> error = kcore::span_tree_error(text);
    EXPECT_EQ(error.has_value(), !spans);
    if (!spans && error) {
      EXPECT_EQ(*error, spans.error().message);
    }
    if (!text.empty() && text.find('(') == 0) {
      const kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, "x");
      EXPECT_EQ(kcore::check_pcb_text(text).ok(), pcb.ok()) << (pcb ? "" : pcb.error().message);
      if (kcore::board_text_shape(text).too_deep) {
        EXPECT_FALSE(pcb);
      }
    }
  }
  EXPECT_TRUE(kcore::board_text_shape("(kicad_pcb (version 4) (module R1))").module_lists);
  EXPECT_FALSE(kcore::board_text_shape("(kicad_pcb (footprint \"module\") (x (module)))").module_lists);
}

TEST(BoardTextChecks, LineLimitsAndLegacyForms) {
  struct Line {
    std::string text;
    std::size_t from, to, max;
    std::optional<std::uint64_t> number;
  };
  const Line lines[] = {
      {"ab\ncdef\ng", 0, 9, 5, std::nullopt},  // "cdef\n" is 5 bytes with its line feed
      {"ab\ncdefg\nh", 0, 1, 5, std::nullopt},  // the long line lies outside the range
      {"ab\ncdefg\nh", 4, 4, 5, 2},             // an empty range still sees its line
      {"ab\ncdefg\nh", 0, 10, 5, 2},
      {"abcdef", 2, 3, 5, 1},                    // the last line has no line feed
  };
  for (const Line& l : lines) {
    SCOPED_TRACE(l.text);
    const auto got = kcore::first_long_line(l.text, l.from, l.to, l.max);
    EXPECT_EQ(got ? std::optional<std::uint64_t>(got->number) : std::nullopt, l.number);
  }
  EXPECT_EQ(kcore::board_max_line(20241229), 1000000u);
  EXPECT_EQ(kcore::board_max_line(20260206), 16000000u);
  EXPECT_EQ(kcore::board_max_line(std::nullopt), 1000000u);
  EXPECT_EQ(kcore::board_file_version("(kicad_pcb\n\t(version 20241229)\n"), 20241229);
  EXPECT_EQ(kcore::board_file_version("(kicad_pcb (version 4) (host pcbnew 4.0.7)"), 4);

  struct Legacy {
    const char* text;
    bool legacy;
  };
  const Legacy forms[] = {
      {"(kicad_pcb (version 20171130) (host pcbnew 5.1.9) (module R (layer F.Cu)))", true},
      {"(kicad_pcb (version 4))", true},
      {"(kicad_pcb (version 20201114))", true},
      {"(kicad_pcb (version 20201115) (footprint \"R\"))", false},
      {"(kicad_pcb (version 20241229) (module \"R\"))", true},  // the form itself, whatever the version says
      {"(kicad_pcb (footprint \"R\"))", false},
  };
  for (const Legacy& f : forms) {
    SCOPED_TRACE(f.text);
    EXPECT_EQ(kcore::legacy_board_form(f.text, kcore::board_text_shape(f.text)).has_value(), f.legacy);
  }
}

namespace {

// A footprint whose courtyard is the outline given in its own frame.
std::string courtyard_footprint(const std::string& ref, double x, double y, const std::string& pts) {
  return "(footprint \"t:" + ref + "\" (layer \"F.Cu\") (uuid \"" + kcore::new_uuid() + "\") (at " +
         std::to_string(x) + " " + std::to_string(y) + ") (property \"Reference\" \"" + ref +
         "\" (at 0 -3) (layer \"F.SilkS\") (uuid \"" + kcore::new_uuid() +
         "\") (effects (font (size 1 1) (thickness 0.15)))) (fp_poly (pts " + pts +
         ") (stroke (width 0.05) (type solid)) (fill no) (layer \"F.CrtYd\") (uuid \"" + kcore::new_uuid() + "\")))\n";
}

}  // namespace

// Courtyards are compared by their outlines, not their boxes: a part in the
// notch of an L is free, one on its arm or on a twin is not, as KiCad's own
// DRC sees the same placement.
TEST(MoveChecks, CourtyardOutlinesDecideOverlapsAsKicadDoes) {
  const std::string ell = "(xy 0 0) (xy 10 0) (xy 10 2) (xy 2 2) (xy 2 10) (xy 0 10)";
  const std::string square = "(xy -1 -1) (xy 1 -1) (xy 1 1) (xy -1 1)";
  struct Move {
    const char* ref;
    double x, y;
  };
  const Move moves[] = {{"B", 106, 106}, {"D", 131, 105}, {"F", 160, 100}};
  auto board = [&](bool moved) {
    std::string t =
        "(kicad_pcb (version 20241229) (generator \"pcbnew\") (generator_version \"9.0\") (general (thickness 1.6)) "
        "(paper \"A4\") (layers (0 \"F.Cu\" signal) (2 \"B.Cu\" signal) (5 \"F.SilkS\" user \"F.Silkscreen\") "
        "(25 \"Edge.Cuts\" user) (31 \"F.CrtYd\" user \"F.Courtyard\") (29 \"B.CrtYd\" user \"B.Courtyard\")) "
        "(setup (pad_to_mask_clearance 0)) (net 0 \"\")\n";
    t += courtyard_footprint("A", 100, 100, ell) + courtyard_footprint("C", 130, 100, ell) +
         courtyard_footprint("E", 160, 100, ell);
    t += courtyard_footprint("B", moved ? 106 : 100, moved ? 106 : 130, square);
    t += courtyard_footprint("D", moved ? 131 : 130, moved ? 105 : 130, square);
    t += courtyard_footprint("F", 160, moved ? 100 : 130, ell);
    return t + ")\n";
  };
  kcore::Result<kcore::Pcb> pcb = kcore::parse_board_pcb(board(false));
  ASSERT_TRUE(pcb) << pcb.error().message;
  kcore::MoveRequest request;
  std::vector<kcore::MoveTarget> targets;
  for (const Move& m : moves) targets.push_back({m.ref, m.x, m.y, std::nullopt, std::nullopt});
  request.moves = targets;
  kcore::Result<kcore::MovePlan> refused = kcore::move_footprints_checked(*pcb, request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "courtyard_overlap");
  const json overlaps = refused.error().detail_or_empty()["overlaps"];
  std::set<std::string> ours;
  for (const json& o : overlaps) ours.insert(o["a"].get<std::string>() + o["b"].get<std::string>());
  EXPECT_EQ(ours, (std::set<std::string>{"CD", "EF"})) << overlaps.dump();
  request.allowOverlap = true;
  EXPECT_TRUE(kcore::move_footprints_checked(*pcb, request));

  // KiCad's DRC of the same placement flags the same two pairs.
  trelvo_test::TempDir tmp("courtyards-");
  const fs::path file = tmp.path / "c.kicad_pcb";
  trelvo_test::write_file(file, board(true));
  const fs::path report = tmp.path / "drc.json";
  trelvo_test::ArgvResult r = trelvo_test::run_argv(
      {trelvo_test::kKicad10, "pcb", "drc", "--format", "json", "-o", report.string(), file.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const json drc = json::parse(trelvo_test::read_file(report));
  std::set<std::string> kicad;
  for (const json& v : drc["violations"]) {
    if (v["type"] != "courtyards_overlap") continue;
    std::string pair;
    for (const json& item : v["items"]) {
      const std::string d = item["description"];  // "Footprint D"
      if (d.starts_with("Footprint ")) pair += d.substr(10);
    }
    std::sort(pair.begin(), pair.end());
    kicad.insert(pair);
  }
  EXPECT_EQ(kicad, ours) << drc["violations"].dump(1);
}

// KiCad refuses a file holding a number it cannot read (NaN, infinity); our
// own trees read such words as numbers, so every writer looks for them.
TEST(KicadFileChecks, NumbersKicadCannotReadAreFound) {
  struct Case {
    const char* text;
    const char* bad;  // nullptr: none
  };
  const Case cases[] = {
      {"(gr_poly (pts (xy NaN NaN)))", "NaN"},
      {"(at inf 0)", "inf"},
      {"(width -Infinity)", "-Infinity"},
      {"(size 1e400 1)", "1e400"},
      {"(size +NAN 1)", "+NAN"},
      {"(at 1e-400 2)", nullptr},
      {"(at 12.5 -3e2)", nullptr},
      {"(property \"Value\" \"nan inf 1e999\")", nullptr},
      {"(property \"Value\" \"a \\\" nan\")", nullptr},
      {"(layer nan_layer) (net infinite)", nullptr},
      {"(version 20241229)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<kcore::BadNumber> bad = kcore::first_non_finite_number(c.text, 0, std::string_view(c.text).size());
    EXPECT_EQ(bad ? bad->text : std::string("<none>"), c.bad ? c.bad : "<none>");
  }
  const std::string board = "(kicad_pcb (version 20241229)\n\t(gr_line (start 0 0) (end NaN 1))\n)\n";
  const std::optional<kcore::CoreError> refused = kcore::kicad_text_refusal(board, kcore::KicadFileKind::Board);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "non_finite_number");
  EXPECT_EQ(refused->message, "Line 2 of the board would hold the number NaN, which KiCad cannot read; it would refuse "
                              "the whole file. Nothing was written");
  const std::string sheet = "(kicad_sch (version 20250114)\n\t(title \"" + std::string(1000000, 't') + "\")\n)\n";
  const std::optional<kcore::CoreError> long_line = kcore::kicad_text_refusal(sheet, kcore::KicadFileKind::Sheet);
  ASSERT_TRUE(long_line);
  EXPECT_EQ(long_line->code, "text_too_long");
  EXPECT_EQ(long_line->detail_or_empty()["maxLineBytes"], 1000000);
  EXPECT_FALSE(kcore::kicad_text_refusal(sheet, kcore::KicadFileKind::Board))
      << "as a board, version 20250114 is KiCad 10's, which reads 16,000,000 bytes per line";
}

// A routine that puts `change(footprint text)` in the place of one footprint,
// and notes whether it answered splices rather than a whole text.
kcore::BoardEditRoutine replace_footprint(std::string ref, std::function<std::string(std::string)> change,
                                          std::shared_ptr<bool> spliced) {
  return [=](const kcore::BoardToEdit& board) -> kcore::Result<kcore::BoardEditResult> {
    const std::string_view text = board.text();
    kcore::Result<kcore::SpanDoc> root = board.spans();
    if (!root) return root.error();
    auto found = kcore::find_footprints_by_refs(root->children(), {ref});
    if (!found) return found.error();
    const kcore::SpanNode* fp = (*found)[0];
    kcore::Result<kcore::BoardEditResult> r = kcore::plan_footprint_replacements(
        board, {{fp, change(std::string(kcore::node_text(text, *fp)))}}, "test", json::object(), false);
    *spliced = r && r->splices.has_value();
    return r;
  };
}

// A dry run reads a footprint replacement's splices only around the change
// and gives the verdicts a real run gives: the same codes, messages, line
// numbers and details, near the file's head (where the file version is read)
// and far past it. A real run writes the splices piece by piece: the file
// holds exactly the edited text, and its revision is that text's.
TEST(BoardWriteRoad, DryRunOfSplicesChecksAsTheRealRun) {
  auto swap = [](std::string from, std::string to) {
    return [from, to](std::string fp) {
      const std::size_t at = fp.find(from);
      return at == std::string::npos ? fp : fp.replace(at, from.size(), to);
    };
  };
  struct Case {
    const char* why;
    std::function<std::string(std::string)> change;
    const char* code;  // none: succeeds
    bool spliced;      // the routine answered splices
  };
  const Case cases[] = {
      {"a new value", swap("\"10k\"", "\"4k7\""), nullptr, true},
      {"the same text", [](std::string fp) { return fp; }, nullptr, true},
      {"a value too long for KiCad", swap("\"10k\"", "\"" + std::string(1000100, 'x') + "\""), "text_too_long", true},
      {"a number KiCad cannot read", swap("(at 110 105 90)", "(at nan 105 90)"), "non_finite_number", true},
      {"a second item after the footprint", [](std::string fp) { return fp + "\n\t(gr_text \"T\" (at 1 1))"; }, nullptr,
       true},
      {"a footprint that does not close", [](std::string fp) { return fp.substr(0, fp.size() - 1); }, "edit_failed", false},
  };
  TempBoard t;
  // The same board with items before its footprints, so they lie past the head.
  std::string items;
  for (int i = 0; i < 200; ++i)
    items += "\t(gr_line (start 0 " + std::to_string(i) + ") (end 1 " + std::to_string(i) +
             ") (stroke (width 0.1) (type solid)) (layer \"Dwgs.User\") (uuid \"" + kcore::new_uuid() + "\"))\n";
  std::string padded = t.original;
  padded.insert(padded.find("\t(footprint"), items);
  for (const std::string& board : {t.original, padded}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.why) + (board.size() > 10000 ? ", past the head" : ", near the head"));
      write_file(t.board, board);
      auto spliced = std::make_shared<bool>(false);
      const kcore::BoardEditOutcome dry =
          kcore::write_board_edit(file_request(t.board, true), replace_footprint("R1", c.change, spliced));
      EXPECT_EQ(*spliced, c.spliced);
      const kcore::BoardEditOutcome real =
          kcore::write_board_edit(file_request(t.board), replace_footprint("R1", c.change, spliced));
      EXPECT_EQ(*spliced, c.spliced);
      ASSERT_EQ(dry.ok(), c.code == nullptr) << (dry.error ? dry.error->message.substr(0, 300) : "");
      ASSERT_EQ(real.ok(), c.code == nullptr) << (real.error ? real.error->message.substr(0, 300) : "");
      if (c.code) {
        EXPECT_EQ(dry.error->code, c.code);
        EXPECT_EQ(dry.error->code, real.error->code);
        EXPECT_EQ(dry.error->message, real.error->message);
        EXPECT_EQ(dry.error->detail_or_empty(), real.error->detail_or_empty());
        EXPECT_EQ(read_file(t.board), board);
      } else {
        EXPECT_EQ(dry.file.revision, kcore::sha256_hex(board));
        EXPECT_NE(dry.file.dryRun, dry.file.unchanged);
        EXPECT_EQ(real.file.unchanged, dry.file.unchanged);
        const auto fp = kcore::find_footprint_span(board, "R1");
        ASSERT_TRUE(fp);
        std::string expected = board;
        expected.replace(fp->first, fp->second - fp->first, c.change(board.substr(fp->first, fp->second - fp->first)));
        const std::string written = read_file(t.board);
        EXPECT_EQ(written, expected);
        EXPECT_EQ(real.file.revision, kcore::sha256_hex(written));
        if (!real.file.unchanged) { EXPECT_EQ(read_file(real.file.backup), board); }
      }
    }
  }
  // Many splices at once: a routine that deletes every drawing on a layer.
  write_file(t.board, padded);
  auto spliced = std::make_shared<bool>(false);
  auto delete_drawings = [spliced](const kcore::BoardToEdit& board) {
    kcore::Result<kcore::BoardEditResult> r = kcore::delete_graphics_routine({{}, std::string("Dwgs.User"), {}}, board);
    *spliced = r && r->splices.has_value();
    return r;
  };
  const kcore::BoardEditOutcome dry = kcore::write_board_edit(file_request(t.board, true), delete_drawings);
  ASSERT_TRUE(dry.ok()) << dry.error->message;
  EXPECT_TRUE(*spliced);
  EXPECT_TRUE(dry.file.dryRun);
  EXPECT_EQ(read_file(t.board), padded);
  const kcore::BoardEditOutcome real = kcore::write_board_edit(file_request(t.board), delete_drawings);
  ASSERT_TRUE(real.ok()) << real.error->message;
  EXPECT_TRUE(*spliced);
  EXPECT_EQ(read_file(t.board).find("(gr_line"), std::string::npos);
  EXPECT_EQ(read_file(t.board), t.original) << "the 200 drawings were the only difference";
  EXPECT_EQ(real.file.revision, kcore::sha256_hex(t.original));

  // The line number counts the board's lines before the bytes read.
  write_file(t.board, padded);
  const kcore::BoardEditOutcome nan = kcore::write_board_edit(
      file_request(t.board, true), replace_footprint("R1", swap("(at 110 105 90)", "(at nan 105 90)"), spliced));
  ASSERT_FALSE(nan.ok());
  const std::size_t at = padded.find("(at 110 105 90)");
  EXPECT_EQ(nan.error->detail_or_empty()["line"], std::count(padded.begin(), padded.begin() + at, '\n') + 1);
}

// An edit that would write a number KiCad cannot read is refused, in a dry
// run as in a real run; the board and its backup stay as they were.
TEST(BoardWriteRoad, NumbersKicadCannotReadAreRefused) {
  TempBoard t;
  for (bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "real run");
    const kcore::BoardEditOutcome out = kcore::write_board_edit(
        file_request(t.board, dry), [](const kcore::BoardToEdit& board) -> kcore::Result<kcore::BoardEditResult> {
          const std::string_view text = board.text();
          kcore::BoardEditResult r;
          r.text = kcore::append_board_items(text, {"(gr_line (start 0 0) (end nan 1) (stroke (width 0.1) (type solid)) "
                                                    "(layer \"Dwgs.User\") (uuid \"" + kcore::new_uuid() + "\"))"});
          return r;
        });
    ASSERT_EQ(out.stop, kcore::EditStop::FileEdit);
    EXPECT_EQ(out.error->code, "non_finite_number") << out.error->message;
    EXPECT_EQ(out.error->detail_or_empty()["mutated"], false);
  }
  EXPECT_EQ(read_file(t.board), t.original);
  EXPECT_FALSE(fs::exists(t.backup()));
}
