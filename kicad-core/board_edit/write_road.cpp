#include "kicad-core/board_edit/write_road.h"
#include "kicad-core/base/reasons.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/text_checks.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/base/beside.h"
#include "kicad-core/base/file_write.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/scan.h"
#include "kicad-platform/files.h"
#include "kicad-platform/speed_machinery.h"

namespace kcore {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The temporary board is named after a fresh UUID's first group. The old
// file, just compared with `old_text` under the write lock, becomes the
// backup by a second name where it can: no second copy of a large board.
kplat::ReplaceOptions board_replace_options(const fs::path& backup, std::string_view old_text) {
  kplat::ReplaceOptions options;
  options.backup = kplat::FileBackup{backup, old_text, /*link_target=*/true};
  const std::string uuid = new_uuid();
  options.temp_tag = uuid.substr(0, uuid.find('-'));
  return options;
}

// board_write_refused with the reason; a read-only board gets the hint KiCad's
// own save would give.
CoreError board_write_refusal(const kplat::ReplaceFailure& failed) {
  using Stage = kplat::ReplaceFailure::Stage;
  if (failed.stage == Stage::Backup)
    return unchanged_error("board_write_refused", "cannot back up the board: " + failed.reason);
  if (failed.stage != Stage::ReadOnly) return unchanged_error("board_write_refused", failed.reason);
  return with_reason(unchanged_error("board_write_refused", "cannot replace " + failed.path.string() + ": " + failed.reason),
                     BoardReason::board_write_protected);
}

BoardEditOutcome stopped(EditStop stop, CoreError error) {
  BoardEditOutcome out;
  out.stop = stop;
  out.error = std::move(error);
  return out;
}

BoardEditOutcome file_failure(CoreError error) { return stopped(EditStop::FileEdit, std::move(error)); }

bool is_hex16(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

BoardWriteLock::BoardWriteLock(const fs::path& board) : hold_(lock_path(board)) {}
BoardWriteLock::~BoardWriteLock() = default;

bool revision_matches(std::string_view expected, std::string_view text,
                      std::string_view sha256_revision) {
  if (expected == sha256_revision) return true;
  if (!is_hex16(expected)) return false;
  Result<std::string> standard = standard_revision_of_text(text);
  return standard && *standard == expected;
}

json footprint_at_json(const std::optional<PcbAt>& at) {
  if (!at) return nullptr;
  json out = {{"x", at->x}, {"y", at->y}};
  if (at->rotation) out["rotation"] = *at->rotation;
  return out;
}

std::pair<bool, json> verify_placements(const Pcb& pcb, const std::vector<PlacementCheck>& checks) {
  bool verified = true;
  json rows = json::array();
  for (const PlacementCheck& check : checks) {
    const PcbFootprint* fp = nullptr;
    for (const PcbFootprint& f : pcb.footprints) {
      if (f.reference == check.reference) {
        fp = &f;
        break;
      }
    }
    bool ok = false;
    if (check.present && fp) {
      ok = true;
      if (check.checkPose) {
        ok = fp->at.has_value() && std::abs(fp->at->x - check.x) < 1e-4 &&
             std::abs(fp->at->y - check.y) < 1e-4 &&
             std::abs(normalize_angle_deg(fp->at->rotation.value_or(0)) -
                      normalize_angle_deg(check.rotation)) < 0.001;
      }
      if (ok && check.side) ok = fp->layer && *fp->layer == *check.side;
    } else if (!check.present) {
      ok = fp == nullptr;
    }
    if (!ok) verified = false;
    rows.push_back({{"ref", check.reference},
                    {"present", fp != nullptr},
                    {"expected", check.present},
                    {"at", fp ? footprint_at_json(fp->at) : json(nullptr)},
                    {"side", fp && fp->layer ? json(*fp->layer) : json(nullptr)},
                    {"ok", ok}});
  }
  return {verified, std::move(rows)};
}


namespace {

// The file's SHA-256 revision, hashed once as a stream with the state kept
// at every step, so the edited text's revision continues from the last step
// the two texts share instead of hashing the whole board again. `stop`
// ends the hashing early when its answer is no longer wanted; `until`, once
// set, when only the steps up to that byte are (a real write's revision
// needs no more of the old text than it shares), and the text's own
// revision is then not known.
class TextRevision {
 public:
  TextRevision(std::string_view text, const std::atomic<bool>* stop, const std::atomic<std::size_t>* until) {
    Sha256 h;
    for (std::size_t at = 0; at < text.size(); at += kStep) {
      if (stop && stop->load(std::memory_order_relaxed)) return;
      if (at > until->load(std::memory_order_relaxed)) return;
      steps_.push_back(h);
      h.update(text.substr(at, kStep));
    }
    hex_ = h.finish_hex();
  }
  const std::string& hex() const { return hex_; }
  // The revision of a text that shares its first `shared` bytes with this
  // one (hashed at least that far).
  std::string of_edited(const PiecedText& edited, std::size_t shared, const std::atomic<bool>* stop) const {
    const std::size_t step = steps_.empty() ? 0 : std::min(shared / kStep, steps_.size() - 1);
    Sha256 h = steps_.empty() ? Sha256() : steps_[step];  // the state after the `step` steps the texts share
    std::size_t skip = step * kStep;
    for (std::string_view piece : edited.pieces()) {
      const std::size_t gone = std::min(skip, piece.size());
      skip -= gone;
      for (std::string_view rest = piece.substr(gone); !rest.empty(); rest.remove_prefix(std::min(rest.size(), kStep))) {
        if (stop && stop->load(std::memory_order_relaxed)) return {};
        h.update(rest.substr(0, kStep));
      }
    }
    return h.finish_hex();
  }

 private:
  static constexpr std::size_t kStep = 1 << 20;  // a whole number of SHA-256 blocks
  std::vector<Sha256> steps_;                     // the state before each step of the text
  std::string hex_;
};

// What parse_pcb refuses in a text whose span tree was read: no list first,
// or lists nested deeper than the trees allow.
std::optional<std::string> pcb_parse_error(std::string_view text) {
  const std::size_t at = sexpr_scan::skip_unicode_ws(text, 0);
  if (at >= text.size()) return std::string("Empty S-expression");
  if (text[at] != '(') return std::string("not an s-expression document");
  if (board_text_shape(text).too_deep)
    return "lists nested deeper than " + std::to_string(sexpr_scan::kMaxDepth) + " levels";
  return std::nullopt;
}

// The edited bytes [lo, hi) the checks read when the change is judged
// locally: the lines it touched, the run the shape check re-reads, and the
// head that holds the file version. Outside the change the edited text is
// the board's own, so the line ends around it are found in the board.
ByteSpan checked_bytes(std::string_view text, std::size_t edited_size, std::size_t front, std::size_t back,
                       const EditShapeRun& run) {
  const std::size_t line_start = front == 0 ? 0 : text.rfind('\n', front - 1) + 1;  // npos + 1 is 0
  const std::size_t lo = front < kFileVersionHead ? 0 : std::min(line_start, run.from);
  const std::size_t tail = text.size() - back;
  const std::size_t nl = text.find('\n', tail);
  std::size_t hi = nl == std::string_view::npos ? edited_size : edited_size - back + (nl - tail) + 1;
  hi = std::max(hi, run.until);
  if (lo == 0) hi = std::max(hi, kFileVersionHead);
  return {lo, std::min(hi, edited_size)};
}

// The checks the edited text must pass, in a dry run exactly as in a real
// run: it reads as a board (the verdicts of the span tree and of the board
// reader, from single passes without their trees), and no line the edit
// touched is longer than KiCad reads.
// On a board the road found sound (`spans` is its tree), the nodes around
// the change decide; a change they cannot vouch for gets the full passes.
// A routine's splices are read only around the change when they can be.
std::optional<CoreError> edited_text_problem(std::string_view text, const BoardEditResult& result, std::size_t front,
                                             const SpanDoc* spans) {
  const std::optional<SplicedText>& splices = result.splices;
  const std::size_t size = result.edited_size();
  const std::size_t back = result.shared_back(text, front);
  std::optional<EditShapeRun> run;
  if (spans) run = edit_shape_run(*spans, text, size, front, back);
  // The edited text's bytes from `lo` that the checks read: all of them,
  // or those of the splices around the change.
  std::string_view bytes = result.text;
  std::size_t lo = 0;
  std::string held;
  if (splices) {
    const ByteSpan span = run ? checked_bytes(text, size, front, back, *run) : ByteSpan{0, size};
    held = splices->slice(span.first, span.second);
    bytes = held;
    lo = span.first;
  }
  if (!run || !edit_shape_run_lands(*run, bytes, lo)) {
    if (bytes.size() != size) {
      held = splices->str();
      bytes = held;
      lo = 0;
    }
    std::optional<std::string> parse = span_tree_error(bytes);
    if (!parse) parse = pcb_parse_error(bytes);
    if (parse) return unchanged_error("edit_failed", "the edited board does not parse: " + *parse);
  }
  // Offsets below are the bytes'; line numbers count the board's own lines before them.
  const std::size_t to = size - back - lo;
  auto lines_before = [&] { return static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + lo, '\n')); };
  const std::optional<std::int64_t> version = board_file_version(lo == 0 ? bytes : text);
  const std::size_t max_line = board_max_line(version);
  const std::optional<LongLine> line = first_long_line(bytes, front - lo, to, max_line);
  if (!line) {
    // Our own trees read nan and inf as numbers; KiCad refuses the board.
    std::size_t line_start = front - lo;
    while (line_start > 0 && bytes[line_start - 1] != '\n') --line_start;
    const std::optional<BadNumber> bad = first_non_finite_number(bytes, line_start, to);
    if (!bad) return std::nullopt;
    const std::uint64_t number = bad->line + lines_before();
    CoreError err = unchanged_error("non_finite_number", "This edit would write the number " + bad->text +
                                                             " on line " + std::to_string(number) +
                                                             " of the board, which KiCad cannot read; it would "
                                                             "refuse the whole board. Nothing was written");
    err = with_detail(std::move(err), "line", number);
    return with_detail(std::move(err), "number", bad->text);
  }
  const std::uint64_t number = line->number + lines_before();
  const bool kicad10 = max_line == kKicad10MaxLine;
  CoreError err = unchanged_error(
      "text_too_long",
      "A text in this edit is too long for KiCad: it makes line " + std::to_string(number) +
          " of the board " + std::to_string(line->bytes) + " bytes long, and KiCad " + (kicad10 ? "10" : "9") +
          (kicad10 ? "" : ", which opens this board's file version,") + " reads at most " +
          std::to_string(max_line) + " bytes per line; it would refuse the whole board. Nothing was written");
  err = with_detail(std::move(err), "line", number);
  err = with_detail(std::move(err), "lineBytes", line->bytes);
  err = with_detail(std::move(err), "maxLineBytes", max_line);
  return with_reason(std::move(err), BoardReason::board_line_too_long);
}


// The placement checks against the written text. Only the footprints that
// can hold a checked reference are read, each on its own and in document
// order: a reference without quotes, backslashes or line breaks stands in its
// footprint's bytes as it is. Many checks, or one that needs escapes, read
// the whole board instead.
std::pair<bool, json> verify_written_placements(const PiecedText& edited, std::optional<std::int64_t> version,
                                                const std::vector<PlacementCheck>& checks) {
  if (checks.empty()) return {true, json::array()};
  bool whole = checks.size() > 16;
  for (const PlacementCheck& check : checks)
    whole = whole || check.reference.empty() || check.reference.find_first_of("\"\\\n") != std::string::npos;
  if (whole) {
    Result<Pcb> pcb = parse_pcb(edited.str(), "board.kicad_pcb");
    if (!pcb) return {false, json::array()};
    return verify_placements(*pcb, checks);
  }
  const std::string header = "(kicad_pcb (version " + (version ? std::to_string(*version) : std::string("0")) + ")\n";
  Pcb found;
  std::string scratch;
  for (const ByteSpan& span : footprint_spans(edited)) {
    const std::string_view fp = edited.view(span.first, span.second, scratch);
    const bool candidate = std::any_of(checks.begin(), checks.end(), [&](const PlacementCheck& c) {
      return fp.find(c.reference) != std::string_view::npos;
    });
    if (!candidate) continue;
    Result<Pcb> one = parse_pcb(header + std::string(fp) + ")", "board.kicad_pcb");
    if (one)
      for (PcbFootprint& f : one->footprints) found.footprints.push_back(std::move(f));
  }
  return verify_placements(found, checks);
}

CoreError changed_while_prepared() {
  return unchanged_error("stale_board", "The board file changed while this edit was prepared; read it again");
}

// What the read-back of a written board reports: its placement checks, and
// whether KiCad will open it at all.
struct WrittenChecks {
  bool verified = false;
  std::shared_ptr<const json> rows;
  std::optional<std::string> problem;
};

WrittenChecks written_checks(const PiecedText& edited, const std::vector<PlacementCheck>& placements) {
  std::string head;
  const std::optional<std::int64_t> version = board_file_version(edited.view(0, kFileVersionHead, head));
  auto [verified, rows] = verify_written_placements(edited, version, placements);
  WrittenChecks out;
  out.rows = std::make_shared<const json>(std::move(rows));
  // KiCad refuses a board with an over-long line anywhere, so such a board
  // is never called verified, whatever put the line there.
  const std::size_t max_line = board_max_line(version);
  if (std::optional<LongLine> line = first_long_line(edited.pieces(), max_line)) {
    verified = false;
    out.problem = "line " + std::to_string(line->number) + " of the board is " + std::to_string(line->bytes) +
                  " bytes long; KiCad reads at most " + std::to_string(max_line) +
                  " bytes per line and will not open the board";
  }
  out.verified = verified;
  return out;
}

}  // namespace

CoreError legacy_board_error(const LegacyBoardForm& legacy) {
  const std::string version = legacy.version ? std::to_string(*legacy.version) : std::string("unknown");
  const std::string era = !legacy.version || *legacy.version < 20190000 ? "KiCad 5 or older" : "a KiCad 6 development build";
  CoreError err = with_reason(unchanged_error(
      "board_format_too_old",
      "This board is in file format version " + version + " (" + era +
          "), whose footprints are (module ...) lists. KiCad reads this form but writes it no more; this "
          "edit would write the newer form into it, so it is not made here (field, flip and lock edits are "
          "written in the board's own form); nothing was written"),
      BoardReason::board_format_too_old);
  err = with_detail(std::move(err), "fileVersion", legacy.version ? json(*legacy.version) : json(nullptr));
  // The verb layer words the advice (it names the verbs that read such a board).
  return with_detail(std::move(err), "firstSupportedVersion", kFirstFootprintBoardVersion);
}

BoardEditOutcome write_board_edit(const BoardEditRequest& request, const BoardEditRoutine& routine) {
  const bool dry_run = request.dryRun;

  // The file is read once; one pass over its bytes stands for the board
  // reader's verdict.
  // A dry run writes nothing: it may view the file rather than copy it.
  Result<BoardFile> loaded = read_board_for_edit(request.boardFile, /*read_only=*/dry_run, {},
                                                 dry_run ? BoardBytes::View : BoardBytes::Copy);
  if (!loaded) return stopped(EditStop::BoardLoad, loaded.error());
  const std::string_view text = loaded->text;
  const fs::path board(loaded->path);
  // The file's revision is hashed beside the parse: a dry run and a stale
  // check answer it, and a real write's revision continues from it.
  std::atomic<std::size_t> hash_until{std::numeric_limits<std::size_t>::max()};
  Beside<TextRevision> revision(
      [&text, &hash_until](const std::atomic<bool>* stop) { return TextRevision(text, stop, &hash_until); });
  // One pass builds the tree the routine edits and judges the board's shape.
  std::optional<PreparedBoardSpans> prepared(std::in_place, text);
  const BoardTextShape shape = prepared->shape();
  if (shape.too_deep) {
    // Hostile nesting: the reader's own load gives its words for it.
    Result<LoadedBoard> full = load_board_for_edit(request.boardFile, dry_run);
    if (!full) return stopped(EditStop::BoardLoad, full.error());
  }
  const std::optional<LegacyBoardForm> legacy = legacy_board_form(text, shape);

  if (request.expectedRevision && !revision_matches(*request.expectedRevision, text, revision.get().hex()))
    return stopped(EditStop::StaleFile, with_detail(core_error("stale_board", "expectedRevision must match the board file"),
                                                    "currentRevision", revision.get().hex()));

  Result<BoardEditResult> result = routine(prepared->board());
  if (!result) return file_failure(result.error());
  if (legacy && !result->legacyFormKept) return file_failure(legacy_board_error(*legacy));
  const std::size_t front = result->shared_front(text);  // also where the revision stream parts
  const bool changed = front != text.size() || result->edited_size() != text.size();

  BoardEditOutcome out;
  out.record = result->record;
  BoardWritten& written = out.file;
  written.boardPath = to_forward_slashes(board);

  if (!changed) {
    written.unchanged = true;
    written.revision = revision.get().hex();
    return out;
  }

  const SpanDoc* sound_spans = prepared->sound() ? &*prepared->spans() : nullptr;
  // A dry run must not promise an edit that the real run refuses: it makes
  // the same checks of the edited text.
  if (dry_run) {
    if (auto failed = edited_text_problem(text, *result, front, sound_spans)) return file_failure(*failed);
    if (loaded->text.changed()) return file_failure(changed_while_prepared());
    written.dryRun = true;
    written.revision = revision.get().hex();
    return out;
  }

  std::optional<BoardWriteLock> hold(std::in_place, board);

  if (kicad_lock_file(board)) {
    CoreError err = unchanged_error(
        "board_open",
        "KiCad has this board open (its lock file is present); a file edit would be overwritten "
        "by the editor");
    return file_failure(with_reason(std::move(err), BoardReason::board_open_in_editor));
  }
  if (auto failed = edited_text_problem(text, *result, front, sound_spans)) return file_failure(*failed);
  prepared.reset();  // the tree goes before the re-read and the read-back take their room
  // Written as it came: splices go to the file piece by piece, never joined
  // into a second copy of the board.
  const PiecedText edited =
      result->splices ? result->splices->pieces() : PiecedText({std::string_view(result->text)});
  // The written text's revision and its placement checks are worked out
  // beside the write and its read-back, which proves the file holds exactly
  // that text. The old text is hashed only as far as the two share, and the
  // write does not wait for it.
  const bool beside_write = kplat::machinery_on(kplat::Machinery::RoadThreads);
  if (beside_write) hash_until.store(front, std::memory_order_relaxed);
  Beside<std::string> edited_revision(
      [&revision, &edited, front](const std::atomic<bool>* stop) { return revision.get().of_edited(edited, front, stop); },
      "kicad-board-beside", beside_write);
  Beside<WrittenChecks> checks(
      [&edited, &result](const std::atomic<bool>*) { return written_checks(edited, result->placementChecks); },
      "kicad-board-beside", beside_write);

  // Compared through a small buffer: a second copy of a large board would
  // cost more fresh memory than the whole edit.
  bool same = false;
  if (auto why = kplat::file_holds(board, text, same)) return file_failure(unchanged_error("board_unreadable", *why));
  if (!same) return file_failure(changed_while_prepared());

  const fs::path backup = backup_path_for(board);
  if (auto failed = kplat::replace_file_atomic(board, edited.pieces(), board_replace_options(backup, text)))
    return file_failure(board_write_refusal(*failed));

  if (auto why = kplat::file_holds(board, edited.pieces(), same))
    return file_failure(unchanged_error("board_unreadable", *why));
  if (!same) {
    CoreError err = with_detail(core_error("write_unverified", "The board file does not read back as written"),
                                "mutated", nullptr);
    return file_failure(err);
  }
  hold.reset();

  written.mutated = true;
  written.backup = to_forward_slashes(backup);
  written.revision = edited_revision.get();
  const WrittenChecks& checked = checks.get();
  written.readback = checked.rows;
  written.readbackProblem = checked.problem;
  const bool verified = checked.verified;
  written.verified = verified;
  return out;
}

}  // namespace kcore
