#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "kicad-core/base/reasons.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/pours.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-platform/files.h"
#include "kicad-platform/process_names.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_paths.h"

extern char** environ;

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using trelvo_test::read_file;
using trelvo_test::write_file;

kplat::KicadProcesses probe_says(kplat::KicadRunning running) {
  kplat::KicadProcesses p;
  p.running = running;
  if (running == kplat::KicadRunning::yes) p.pids = {4242};
  return p;
}

const kcore::KicadProcessProbe kNoKicad = [] { return probe_says(kplat::KicadRunning::no); };
const kcore::KicadProcessProbe kKicadRuns = [] { return probe_says(kplat::KicadRunning::yes); };
const kcore::KicadProcessProbe kNoSnapshot = [] {
  return probe_says(kplat::KicadRunning::unknown);
};

// A board copied into a private folder, with this machine named "bench-7".
class BoardLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = trelvo_test::make_temp_dir();
    board_ = dir_ / "demo.kicad_pcb";
    fs::copy_file(trelvo_test::fixtures_dir() / "pcb/older_form.kicad_pcb", board_);
    lock_ = dir_ / "~demo.kicad_pcb.lck";
    env_.unset("COMPUTERNAME").set("HOSTNAME", "bench-7");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::optional<std::string> args() const { return board_.string(); }

  // The failure's code, message and detail keys, or {"loaded": path}.
  json load(const std::optional<std::string>& file, bool read_only = false,
            const kcore::KicadProcessProbe& probe = kNoKicad) const {
    kcore::Result<kcore::LoadedBoard> r = kcore::load_board_for_edit(file, read_only, probe);
    if (!r) {
      json failure = {{"success", false}, {"errorCode", r.error().code}, {"error", r.error().message}};
      for (const auto& [key, value] : r.error().detail_or_empty().items()) failure[key] = value;
      if (kcore::board_reason(r.error()) != kcore::BoardReason::none) failure["reason"] = static_cast<int>(kcore::board_reason(r.error()));
      return failure;
    }
    EXPECT_EQ(r->text, read_file(r->path));
    EXPECT_EQ(r->pcb.path, r->path);
    return {{"loaded", r->path}, {"footprints", r->pcb.footprints.size()}};
  }

  fs::path dir_, board_, lock_;
  // Given back after each test: a later test of the same run reads this machine's own name.
  trelvo_test::ScopedEnv env_;
};

int reason_of(kcore::BoardReason reason) { return static_cast<int>(reason); }

}  // namespace

TEST_F(BoardLoad, PathArgumentsAndExactErrorReplies) {
  const json missing = {
      {"success", false},
      {"errorCode", "missing_arg"},
      {"error", "No filePath specified"},
      {"reason", reason_of(kcore::BoardReason::board_path_missing)}};
  EXPECT_EQ(load(""), missing);
  EXPECT_EQ(load(std::nullopt), missing);

  const fs::path upper = dir_ / "UPPER.KICAD_PCB";
  fs::copy_file(board_, upper);
  EXPECT_EQ(load(upper.string())["footprints"], 2);

  const fs::path spaced = dir_ / "spaced.kicad_pcb";
  write_file(spaced, "\xc2\xa0 \n\t(kicad_pcb (version 20241229))");  // NBSP too
  EXPECT_TRUE(load(spaced.string()).contains("loaded"));

  struct Case { fs::path file; std::string content; const char* code; std::string error; kcore::BoardReason reason; };
  const fs::path legacy = dir_ / "legacy.kicad_pcb", bad_utf8 = dir_ / "bad.kicad_pcb",
                 sch = dir_ / "x.kicad_sch", gone = dir_ / "gone.kicad_pcb",
                 folder = dir_ / "folder.kicad_pcb";
  fs::create_directory(folder);
  const Case cases[] = {
      {sch, "(kicad_sch)", "not_a_board", "not a board file: x.kicad_sch", kcore::BoardReason::board_name_not_pcb},
      {gone, "", "board_not_found", "board not found: " + gone.string(), kcore::BoardReason::board_missing},
      {bad_utf8, "(kicad_pcb (gr_text \"\xff\xfe\"))", "board_unreadable",
       "could not read board: stream did not contain valid UTF-8", kcore::BoardReason::board_unreadable},
      {folder, "", "board_unreadable", "could not read board: Is a directory", kcore::BoardReason::board_unreadable},
      {legacy, "PCBNEW-BOARD Version 1 date 01/01/2010\n$GENERAL\n", "not_a_board",
       "file does not start with '(kicad_pcb'", kcore::BoardReason::board_text_not_pcb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    if (!c.content.empty()) write_file(c.file, c.content);
    const json r = load(c.file.string());
    EXPECT_EQ(r["errorCode"], c.code);
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["reason"], reason_of(c.reason));
  }
}

TEST_F(BoardLoad, LockFilesStaleOnesClearedLiveOnesRefused) {
  EXPECT_FALSE(kcore::kicad_lock_file(board_));
  struct Case {
    const char* why;
    std::string lock;
    const kcore::KicadProcessProbe* probe;
    bool read_only;
    bool loads;
    bool lock_left;
  };
  const std::string ours = R"({"hostname":"BENCH-7","username":"u"})";
  const Case cases[] = {
      {"our machine, no KiCad: stale", ours, &kNoKicad, false, true, false},
      {"our machine, KiCad runs: live", ours, &kKicadRuns, false, false, true},
      {"our machine, no process list: kept", ours, &kNoSnapshot, false, false, true},
      {"another machine: kept", R"({"hostname":"drafting-pc"})", &kNoKicad, false, false, true},
      {"not JSON: stale", "\xff\x01garbage{", &kNoKicad, false, true, false},
      {"empty file: stale", "", &kNoKicad, false, true, false},
      {"no hostname text: stale", R"({"hostname":7})", &kNoKicad, false, true, false},
      {"read-only verbs ignore locks", R"({"hostname":"drafting-pc"})", &kKicadRuns, true, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    write_file(lock_, c.lock);
    ASSERT_EQ(kcore::kicad_lock_file(board_), lock_);
    const json r = load(args(), c.read_only, *c.probe);
    EXPECT_EQ(r.contains("loaded"), c.loads) << r.dump();
    if (!c.loads) {
      EXPECT_EQ(r["errorCode"], "board_open");
      EXPECT_EQ(r["error"],
                "This board is open in KiCad; file routing would conflict with live edits");
      EXPECT_EQ(r["reason"], reason_of(kcore::BoardReason::board_open_for_file_routing));
    }
    EXPECT_EQ(fs::exists(lock_), c.lock_left);
    fs::remove(lock_);
  }
}

// The real process list: a running program named pcbnew keeps our own lock.
TEST_F(BoardLoad, RunningPcbnewKeepsOurLock) {
  EXPECT_TRUE(kplat::is_kicad_image_name("pcbnew"));
  EXPECT_TRUE(kplat::is_kicad_image_name("KiCad.EXE"));
  EXPECT_TRUE(kplat::is_kicad_image_name("eeschema.exe"));
  EXPECT_TRUE(kplat::is_kicad_image_name("kicad-cli"));
  EXPECT_FALSE(kplat::is_kicad_image_name("kicad-trelvo"));
  EXPECT_FALSE(kplat::is_kicad_image_name("pcbnew.py"));

  const fs::path fake = dir_ / "pcbnew";
  fs::copy_file("/bin/sleep", fake);
  fs::permissions(fake, fs::perms::owner_exec, fs::perm_options::add);
  std::string path = fake.string(), secs = "30";
  char* argv[] = {path.data(), secs.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  // posix_spawn may return before the child has run exec; until then it is
  // still a copy of this program.
  const fs::path comm = fs::path("/proc") / std::to_string(pid) / "comm";
  for (int i = 0; i < 500 && read_file(comm) != "pcbnew\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const kplat::KicadProcesses seen = kplat::running_kicad_pids();
  EXPECT_EQ(seen.running, kplat::KicadRunning::yes);
  EXPECT_NE(std::find(seen.pids.begin(), seen.pids.end(), static_cast<std::uint32_t>(pid)),
            seen.pids.end());
  write_file(lock_, R"({"hostname":"bench-7"})");
  const json r = load(args(), false, {});  // the real process list
  EXPECT_EQ(r["errorCode"], "board_open");
  EXPECT_TRUE(fs::exists(lock_));

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  const kplat::KicadProcesses after = kplat::running_kicad_pids();
  EXPECT_EQ(std::find(after.pids.begin(), after.pids.end(), static_cast<std::uint32_t>(pid)),
            after.pids.end());
}

// The placement reads take the board, its revisions and the caller's record
// from one parse; with a view of the file, a save by another program while
// the record is built shows as a changed text, so the reply can say stale.
TEST_F(BoardLoad, ARevisionReadSeesASaveMeanwhileOnlyThroughAView) {
  std::vector<std::string> items;
  for (std::size_t bytes = 0; bytes < 2 * kplat::kSmallestMappedFile; bytes += items.back().size())
    items.push_back("(gr_text \"F" + std::to_string(items.size()) + "\" (at 1 1) (layer \"Dwgs.User\"))");
  const std::string original = kcore::append_board_items(read_file(board_), items);
  for (const kcore::BoardBytes bytes : {kcore::BoardBytes::Copy, kcore::BoardBytes::View}) {
    write_file(board_, original);
    std::size_t footprints = 0;
    kcore::Result<kcore::LoadedBoardRevision> read = kcore::load_board_with_revision(
        args(),
        [&](const kcore::Pcb& pcb) {
          footprints = pcb.footprints.size();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past a coarse file time's tick
          write_file(board_, original + "\n");                       // another program saves meanwhile
        },
        bytes);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(footprints, read->board.pcb.footprints.size());
    EXPECT_GT(footprints, 0u);
    ASSERT_TRUE(read->standardRevision && read->textHash);
    EXPECT_EQ(read->board.text.changed(), bytes == kcore::BoardBytes::View);
    // Hashed beside the parse, of the bytes read (a view's may have moved on).
    if (bytes == kcore::BoardBytes::Copy) {
      EXPECT_EQ(*read->textHash, kcore::sha256_hex(original));
    }
    // What the next read answers is the saved text's revision.
    kcore::Result<kcore::LoadedBoardRevision> again = kcore::load_board_with_revision(args(), nullptr, bytes);
    ASSERT_TRUE(again.ok() && again->standardRevision);
    EXPECT_EQ(*again->standardRevision, *kcore::standard_revision_of_text(original + "\n"));
  }
}

// A board read again unchanged has the revision it had; a change, and a
// change undone, are read as the text stands, never as a revision kept.
TEST_F(BoardLoad, ARevisionReadAgainFollowsTheTextAsItStands) {
  const std::string original = read_file(board_);
  const std::string moved = kcore::append_board_items(
      original, {"(segment (start 1 1) (end 9 1) (width 0.25) (layer \"F.Cu\") (net 0))"});
  ASSERT_NE(moved, original);
  std::optional<std::string> first;
  for (const std::string* text : {&original, &original, &moved, &moved, &original}) {
    write_file(board_, *text);
    for (const kcore::BoardBytes bytes : {kcore::BoardBytes::View, kcore::BoardBytes::Copy}) {
      kcore::Result<kcore::LoadedBoardRevision> read = kcore::load_board_with_revision(args(), nullptr, bytes);
      ASSERT_TRUE(read.ok() && read->standardRevision && read->textHash);
      const kcore::Result<std::string> fresh = kcore::standard_revision_of_text(*text);
      ASSERT_TRUE(fresh.ok());
      EXPECT_EQ(*read->standardRevision, *fresh);
      EXPECT_EQ(*read->textHash, kcore::sha256_hex(*text));
      if (!first) first = *read->standardRevision;
      EXPECT_EQ(*read->standardRevision == *first, text == &original);
    }
  }
}

// A board file left alone long enough is not hashed again when read again:
// its revisions, and the summary's unconnected count, come from the read
// before. A write that keeps the file's size and puts its modification time
// back is still seen, by the change time every write moves, and the reads
// answer the new text.
TEST_F(BoardLoad, ASettledBoardReadAgainKeepsItsRevisionsOnlyUntilItIsWritten) {
  // /SIG A's two fill islands join what the pour's outline alone would not;
  // the write takes the track from the first island on to the second.
  std::vector<std::string> items = {
      "(segment (start 1 1) (end 9 1) (width 0.25) (layer \"F.Cu\") (net 0))",
      "(zone (net 3) (net_name \"/SIG A\") (layer \"F.Cu\") (polygon (pts (xy 55 5) (xy 90 5) (xy 90 15) (xy 55 15)))"
      " (filled_polygon (layer \"F.Cu\") (pts (xy 59 9) (xy 63 9) (xy 63 11) (xy 59 11)))"
      " (filled_polygon (layer \"F.Cu\") (pts (xy 79 9) (xy 83 9) (xy 83 11) (xy 79 11))))",
      "(segment (start 60 10) (end 62 10) (width 0.25) (layer \"F.Cu\") (net 3))",
      "(segment (start 62 10) (end 70 10) (width 0.25) (layer \"F.Cu\") (net 3))",
      "(segment (start 80 10) (end 82 10) (width 0.25) (layer \"F.Cu\") (net 3))"};
  for (std::size_t bytes = 0; bytes < 2 * kplat::kSmallestMappedFile; bytes += items.back().size())
    items.push_back("(gr_text \"F" + std::to_string(items.size()) + "\" (at 1 1) (layer \"Dwgs.User\"))");
  const std::string original = kcore::append_board_items(read_file(board_), items);
  std::string written = original;
  const std::size_t end_at = written.find("(end 70 10)");
  ASSERT_NE(end_at, std::string::npos);
  written[end_at + 5] = '8';  // the same size, the copper moved
  write_file(board_, original);
  struct stat before {};
  ASSERT_EQ(::stat(board_.c_str(), &before), 0);
  std::this_thread::sleep_for(std::chrono::nanoseconds(kplat::kSettledForNs) + std::chrono::milliseconds(200));

  auto expect_reads = [&](const std::string& text, bool settled, std::uint64_t unconnected) {
    const std::string revision = *kcore::standard_revision_of_text(text);
    const auto whole = kcore::read_board_snapshot(text, board_.string(), true);
    ASSERT_TRUE(std::holds_alternative<json>(whole));
    ASSERT_EQ(std::get<json>(whole)["unconnected"], unconnected);
    json first_read;
    for (int turn = 0; turn < 2; ++turn) {  // the second read takes what the first found
      SCOPED_TRACE(turn);
      kcore::Result<kcore::LoadedBoardRevision> read =
          kcore::load_board_with_revision(args(), nullptr, kcore::BoardBytes::View);
      ASSERT_TRUE(read.ok() && read->standardRevision && read->textHash);
      EXPECT_EQ(read->board.text.settled_stamp().has_value(), settled);
      EXPECT_EQ(*read->textHash, kcore::sha256_hex(text));
      EXPECT_EQ(*read->standardRevision, revision);
      kcore::BoardSummaryFacts facts;
      const auto summary = kcore::read_board_summary(read->board.text, board_.string(), true, facts);
      ASSERT_TRUE(std::holds_alternative<json>(summary));
      EXPECT_EQ(std::get<json>(summary)["revision"], revision);
      EXPECT_EQ(std::get<json>(summary)["summary"]["unconnected"], unconnected);
      ASSERT_TRUE(facts.extents && facts.titleBlock);
      const json answered = {std::get<json>(summary), *facts.extents, *facts.titleBlock};
      if (turn == 0) first_read = answered;
      EXPECT_EQ(answered, first_read);
      const kcore::Result<json> pours = kcore::pour_state(read->board.text, true, false);
      ASSERT_TRUE(pours.ok());
      EXPECT_EQ((*pours)["revision"], revision);
      const auto readout = kcore::read_board_readout(read->board.text, true, {});
      ASSERT_TRUE(std::holds_alternative<kcore::BoardReadout>(readout));
      EXPECT_EQ(std::get<kcore::BoardReadout>(readout).snap["revision"], revision);
      // A read of footprints alone has the same revisions; once they are
      // known, its tree holds no track.
      kcore::Result<kcore::LoadedBoardRevision> parts = kcore::load_board_with_revision(
          args(), nullptr, kcore::BoardBytes::View, kcore::PcbDetail::Footprints);
      ASSERT_TRUE(parts.ok() && parts->standardRevision);
      EXPECT_EQ(*parts->standardRevision, revision);
      EXPECT_EQ(*parts->textHash, kcore::sha256_hex(text));
      EXPECT_EQ(parts->board.pcb.footprints.size(), kcore::parse_pcb(text, "")->footprints.size());
      EXPECT_TRUE(parts->board.pcb.segments.empty());
    }
  };
  expect_reads(original, true, 4);

  const int fd = ::open(board_.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, written.data() + end_at + 5, 1, static_cast<off_t>(end_at + 5)), 1);
  ::close(fd);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, board_.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(board_.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  ASSERT_NE(*kcore::standard_revision_of_text(written), *kcore::standard_revision_of_text(original));
  expect_reads(written, false, 3);  // written just now: read in full, twice
  // Left alone again, its stamp is settled but not the one kept.
  std::this_thread::sleep_for(std::chrono::nanoseconds(kplat::kSettledForNs) + std::chrono::milliseconds(200));
  expect_reads(written, true, 3);
}

TEST(BoardPads, PlacedInBoardCoordinates) {
  struct Case { const char* at; double x, y; };
  const Case cases[] = {
      {"(at 10 20 90)", 10, 19}, {"(at 10 20 180)", 9, 20}, {"(at 10 20)", 11, 20},
      {"(at 10 20 -90)", 10, 21}, {"", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    const std::string text = std::string("(kicad_pcb (footprint \"L:F\" ") + c.at +
                             " (layer \"B.Cu\") (property \"Reference\" \"R1\")"
                             " (pad \"2\" smd rect (at 1 0) (layers \"B.Cu\") (net 4 \"N\"))"
                             " (pad \"3\" smd rect (layers \"B.Cu\"))))";
    const auto pads = kcore::collect_board_pads(*kcore::parse_pcb(text, "b"));
    ASSERT_EQ(pads.size(), 1u);  // the pad without a position is left out
    EXPECT_EQ(pads[0].x, c.x);
    EXPECT_EQ(pads[0].y, c.y);
    EXPECT_EQ(pads[0].name, "R1.2");
    EXPECT_EQ(pads[0].net_code, 4);
    EXPECT_EQ(pads[0].net_name, "N");
    EXPECT_EQ(pads[0].net(), 4);
    EXPECT_EQ(pads[0].footprint_layer, "B.Cu");
    EXPECT_EQ(pads[0].lib_id, "L:F");
  }
  const auto by_name = kcore::collect_board_pads(*kcore::parse_pcb(
      "(kicad_pcb (version 20260206) (footprint \"F\" (pad \"1\" smd rect (at 0 0))))", "b"));
  ASSERT_EQ(by_name.size(), 1u);
  EXPECT_EQ(by_name[0].net(), "");
}

TEST(MostCommonValue, TiesGoToTheSmaller) {
  EXPECT_EQ(kcore::most_common_value({0.25, 0.2, 0.25, 0.2}), 0.2);
  EXPECT_EQ(kcore::most_common_value({0.3, 0.25, 0.3}), 0.3);
  EXPECT_EQ(kcore::most_common_value({}), std::nullopt);
}
