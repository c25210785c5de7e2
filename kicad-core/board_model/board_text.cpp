// The roads from a board text to its model, snapshot and revision: one
// validation and one parse each.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/beside.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/base/util.h"

#include "kicad-core/board_model/board_facts.h"
#include "kicad-core/board_model/connectivity.h"
#include "kicad-core/board_model/layer_stack.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/pours.h"
#include "kicad-core/board_model/queries.h"
#include "kicad-core/board_model/reader.h"
#include "kicad-core/board_model/revision.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/board_model/text_validation.h"

namespace kcore {

namespace {

// Lists the board model never reads (text effects), and with them the pour
// fills for reads that use no fill: a large board's fills are a third of its
// text and most of its tree.
constexpr std::string_view kUnreadByModel[] = {"effects", "render_cache"};
constexpr std::string_view kUnreadWithoutFills[] = {"effects", "render_cache", "filled_polygon", "fill_segments"};
const TokenTreePrune kModelPrune{3, kUnreadByModel, true};
const TokenTreePrune kNoFillPrune{3, kUnreadWithoutFills};

constexpr const char* kRepairWhy =
    "KiCad 9 wrote (curved_edges no)filter_ratio 0.9) without the opening parenthesis; KiCad's own reader "
    "accepts it, so this read does too. Saving the board in KiCad 10 rewrites it correctly.";
}  // namespace

namespace {
// What reads of late found, by what names the text they read, the most
// recent first. What a key names can only give that answer.
template <class Value>
class RecentFindings {
 public:
  std::optional<Value> find(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = entry(key);
    if (it == entries_.end()) return std::nullopt;
    std::rotate(entries_.begin(), it, it + 1);
    return entries_.front().second;
  }
  // A finding for a key already kept adds to it: `fold` takes the new one's part.
  template <class Fold>
  void remember(std::string key, Value value, Fold fold) {
    std::lock_guard lock(mutex_);
    if (const auto it = entry(key); it != entries_.end()) {
      fold(it->second, std::move(value));
      return;
    }
    if (entries_.size() == kKept) entries_.pop_back();
    entries_.insert(entries_.begin(), {std::move(key), std::move(value)});
  }
  void remember(std::string key, Value value) {
    remember(std::move(key), std::move(value), [](Value&, Value&&) {});
  }

 private:
  auto entry(const std::string& key) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
  }

  static constexpr std::size_t kKept = 32;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Value>> entries_;
};

// The standard revisions of board texts, by the text's SHA-256 and the path
// it was read from: a board read again unchanged, as a placement loop's reads
// and dry moves do, has its revision without its model being built again.
RecentFindings<std::string>& known_revisions() {
  static auto* known = new RecentFindings<std::string>;  // asked for by workers as the process ends
  return *known;
}

// A board file's hash and standard revision, by the file's settled stamp: a
// file read again as it stood is not hashed again.
struct KnownText {
  std::optional<std::string> sha256;
  std::optional<std::string> standardRevision;
  // The connectivity's unconnected count, read with the pours' fills: a
  // summary read again has it without reading the fills.
  std::optional<std::uint64_t> unconnected;
};
RecentFindings<KnownText>& known_texts() {
  static auto* known = new RecentFindings<KnownText>;
  return *known;
}

// The stamp names the file (its device and inode) as well as its state.
std::optional<std::string> stamp_key(const kplat::FileText& text) {
  const std::optional<kplat::FileStamp> s = text.settled_stamp();
  if (!s) return std::nullopt;
  return std::to_string(s->device) + ':' + std::to_string(s->inode) + ':' + std::to_string(s->size) + ':' +
         std::to_string(s->modified_ns) + ':' + std::to_string(s->changed_ns);
}

KnownText known_text(const std::optional<std::string>& stamp) {
  if (!stamp) return {};
  return known_texts().find(*stamp).value_or(KnownText{});
}

// Kept only while the bytes are still those of the stamp: a view's bytes may
// have moved on while they were read.
void remember_text(const std::optional<std::string>& stamp, const kplat::FileText& text, KnownText found) {
  if (!stamp || text.changed()) return;
  known_texts().remember(*stamp, std::move(found), [](KnownText& kept, KnownText&& more) {
    if (more.sha256) kept.sha256 = std::move(more.sha256);
    if (more.standardRevision) kept.standardRevision = std::move(more.standardRevision);
    if (more.unconnected) kept.unconnected = more.unconnected;
  });
}
}  // namespace

namespace {
// standard_revision_of_read on a stamp already looked up (`known` is what it
// names): what `work` finds into `found` is kept with the revision, in one
// entry.
std::string stamped_revision_of_read(const BoardModel& model, const std::function<void()>& work,
                                     const kplat::FileText& text, const std::optional<std::string>& stamp,
                                     const KnownText& known, KnownText& found) {
  std::string revision;
  if (known.standardRevision) {
    if (work) work();
    revision = *known.standardRevision;
  } else {
    revision = standard_revision_beside(model, work);
    found.standardRevision = revision;
  }
  if (found.standardRevision || found.unconnected) remember_text(stamp, text, std::move(found));
  return revision;
}
}  // namespace

std::string standard_revision_of_read(const BoardModel& model, const std::function<void()>& work,
                                      const kplat::FileText* text) {
  if (!text) return standard_revision_beside(model, work);
  const std::optional<std::string> stamp = stamp_key(*text);
  KnownText found;
  return stamped_revision_of_read(model, work, *text, stamp, known_text(stamp), found);
}

std::variant<ParsedBoard, std::string> parse_board_text(std::string_view text) {
  auto valid = validate_board_text(text, &kModelPrune);
  if (auto* msg = std::get_if<std::string>(&valid)) return std::move(*msg);
  const ValidatedBoard& board = std::get<ValidatedBoard>(valid);
  return ParsedBoard{parse_board_model(board.root()), board.repairs};
}

namespace {
// read_board_snapshot, handing the parsed board to `keep` when asked.
std::variant<nlohmann::json, std::string> board_text_snapshot_read(std::string_view text, const std::optional<std::string>& file,
                                                        bool standard, BoardSummaryFacts* summary, Pcb* keep) {
  ParsedBoard board;
  {  // the tree and the reading go before the snapshot is built
    auto valid = validate_board_text(text, &kModelPrune);
    if (auto* msg = std::get_if<std::string>(&valid)) return std::move(*msg);
    const ValidatedBoard& validated = std::get<ValidatedBoard>(valid);
    board.repairs = validated.repairs;
    Pcb pcb = keep ? read_pcb(validated.root(), file.value_or(std::string()), PcbDetail::Geometry)
                   : read_pcb(validated.root(), std::string(), PcbDetail::Model);
    if (summary) {
      if (std::optional<nlohmann::json> title = read_title_block(text, validated))
        summary->titleBlock = std::make_shared<const nlohmann::json>(std::move(*title));
      if (std::optional<nlohmann::json> box = board_extents(pcb, standard))
        summary->extents = std::make_shared<const nlohmann::json>(std::move(*box));
    }
    if (keep) {
      board.model = read_board_model(pcb);
      *keep = std::move(pcb);
    } else {
      board.model = read_board_model(std::move(pcb));
    }
  }
  return board_snapshot_beside_revision(board, file, standard);
}
}  // namespace

std::variant<nlohmann::json, std::string> read_board_snapshot(std::string_view text,
                                                              const std::optional<std::string>& file,
                                                              bool standard, BoardSummaryFacts* summary) {
  return board_text_snapshot_read(text, file, standard, summary, nullptr);
}

std::variant<nlohmann::json, std::string> read_board_snapshot_and_pcb(std::string_view text,
                                                                      const std::optional<std::string>& file,
                                                                      bool standard, Pcb& pcb) {
  return board_text_snapshot_read(text, file, standard, nullptr, &pcb);
}

nlohmann::json board_snapshot_of(const ParsedBoard& board, const std::optional<std::string>& file,
                                 const std::string& revision, bool standard) {
  nlohmann::json snap = build_board_snapshot(board.model, file, revision, standard);
  if (board.repairs != 0)
    snap["repairedOnRead"] = {{"teardropFilterRatio", board.repairs}, {"why", kRepairWhy}};
  return snap;
}

nlohmann::json board_snapshot_beside_revision(const ParsedBoard& board, const std::optional<std::string>& file,
                                              bool standard) {
  nlohmann::json snap;
  std::string revision =
      standard_revision_beside(board.model, [&] { snap = board_snapshot_of(board, file, std::string(), standard); });
  snap["revision"] = std::move(revision);
  return snap;
}

std::variant<nlohmann::json, std::string> read_board_summary(const kplat::FileText& text,
                                                             const std::optional<std::string>& file, bool standard,
                                                             BoardSummaryFacts& facts) {
  // Of the fills the summary needs only what they join: a file read again as
  // it stood has that count, and its revision, from the read before, and is
  // read without its fills (a large board's fills are most of its tree).
  const std::optional<std::string> stamp = stamp_key(text);
  const KnownText known = known_text(stamp);
  const bool fills_known = known.standardRevision && known.unconnected;
  BoardModel model;
  {  // the tree and the reading go before the summary is counted
    auto valid = validate_board_text(text, fills_known ? &kNoFillPrune : &kModelPrune);
    if (auto* msg = std::get_if<std::string>(&valid)) return std::move(*msg);
    const ValidatedBoard& validated = std::get<ValidatedBoard>(valid);
    Pcb pcb = read_pcb(validated.root(), std::string(), PcbDetail::Model);
    if (std::optional<nlohmann::json> title = read_title_block(text, validated))
      facts.titleBlock = std::make_shared<const nlohmann::json>(std::move(*title));
    if (std::optional<nlohmann::json> box = board_extents(pcb, standard))
      facts.extents = std::make_shared<const nlohmann::json>(std::move(*box));
    model = read_board_model(std::move(pcb));
  }
  nlohmann::json answer;
  std::string revision;
  if (fills_known) {
    revision = *known.standardRevision;
    answer = board_summary_of_model(model, file, std::string(), standard, *known.unconnected);
  } else {
    KnownText found;
    revision = stamped_revision_of_read(model, [&] {
      found.unconnected = analyse_connectivity(model).unconnected;
      answer = board_summary_of_model(model, file, std::string(), standard, *found.unconnected);
    }, text, stamp, known, found);
  }
  answer["summary"]["revision"] = revision;
  answer["revision"] = std::move(revision);
  answer["frame"] = standard ? "standard" : "kicad";
  return answer;
}

namespace {
std::variant<BoardReadout, std::string> board_readout(std::string_view text, const kplat::FileText* file,
                                                      bool standard, const BoardReadWants& wants) {
  std::variant<ParsedBoard, std::string> parsed = parse_board_text(text);
  if (auto* msg = std::get_if<std::string>(&parsed)) return std::move(*msg);
  const BoardModel& m = std::get<ParsedBoard>(parsed).model;
  BoardReadout out;
  std::string revision = standard_revision_of_read(m, [&] {
    nlohmann::json& snap = out.snap;
    // The snapshot's own builders for the small members; only the part arrays are written as text.
    snap["frame"] = standard ? "standard" : "kicad";
    snap["nets"] = snapshot_nets(m);
    snap["copperLayers"] = m.copper_layers;
    snap["counts"] = snapshot_counts(m);
    nlohmann::json outline = snapshot_outline(m, standard);
    snap["outline"] = std::move(outline["outline"]);
    snap["outlineEdges"] = std::move(outline["outlineEdges"]);
    const std::size_t limit = wants.limit;
    auto part = [&](const char* key, std::size_t size, auto write) {
      out.sizes.emplace_back(key, size);
      snap[key] = spliced_json(write());
    };
    if (wants.components)
      part("components", m.footprints.size(), [&] { return model_components_text(m.footprints, standard, limit); });
    if (wants.copper) {
      part("tracks", m.tracks.size(), [&] { return model_tracks_text(m.tracks, standard, true, limit); });
      part("arcs", m.arcs.size(), [&] { return model_arcs_text(m.arcs, standard, true, limit); });
      part("vias", m.vias.size(), [&] { return model_vias_text(m.vias, standard, limit); });
      part("pads", m.pads.size(),
           [&] { return model_pads_text(m.pads, m.copper_layers.size(), standard, limit); });
      part("polygons", m.zones.size(), [&] { return model_polygons_text(m.zones, standard, true, limit); });
    }
    if (wants.occupancy) out.layersInUse = layers_in_use_of_model(m);
  }, file);
  out.snap["revision"] = std::move(revision);
  return out;
}
}  // namespace

std::variant<BoardReadout, std::string> read_board_readout(std::string_view text, bool standard,
                                                           const BoardReadWants& wants) {
  return board_readout(text, nullptr, standard, wants);
}

std::variant<BoardReadout, std::string> read_board_readout(const kplat::FileText& text, bool standard,
                                                           const BoardReadWants& wants) {
  return board_readout(text, &text, standard, wants);
}

namespace {
// The model of a board that reads no pour fill (nor does its revision); the
// tree is gone when it returns. The parse failure's message otherwise.
std::variant<BoardModel, std::string> model_without_fills(std::string_view text) {
  auto valid = validate_board_text(text, &kNoFillPrune);
  if (auto* msg = std::get_if<std::string>(&valid)) return std::move(*msg);
  return read_board_model(read_pcb(std::get<ValidatedBoard>(valid).root(), std::string(), PcbDetail::Model));
}
}  // namespace

std::variant<nlohmann::json, std::string> read_board_parts(std::string_view text, bool standard) {
  std::variant<BoardModel, std::string> model = model_without_fills(text);
  if (auto* msg = std::get_if<std::string>(&model)) return std::move(*msg);
  const BoardModel& parts = std::get<BoardModel>(model);
  nlohmann::json snap;
  std::string revision = standard_revision_beside(parts, [&] { snap = board_parts_of(parts, std::string(), standard); });
  snap["revision"] = std::move(revision);
  return snap;
}

namespace {
// The snapshot and the stack-up (and the pours, when asked) from one parse,
// handing the parsed board to `keep` when asked.
std::variant<nlohmann::json, std::string> board_and_stack_read(std::string_view text,
                                                               const std::optional<std::string>& file,
                                                               bool standard, bool pours, Pcb* keep) {
  auto valid = validate_board_text(text);
  if (auto* msg = std::get_if<std::string>(&valid)) return std::move(*msg);
  const ValidatedBoard& validated = std::get<ValidatedBoard>(valid);
  ParsedBoard board;
  board.repairs = validated.repairs;
  if (keep) {
    *keep = read_pcb(validated.root(), file.value_or(std::string()), PcbDetail::Geometry);
    board.model = read_board_model(*keep);
  } else {
    board.model = parse_board_model(validated.root());
  }
  const std::string revision = standard_revision(board.model);
  nlohmann::json out = nlohmann::json::object();
  out["stack"] = layer_stack_of(validated.root(), &board.model);
  out["board"] = board_snapshot_of(board, file, revision, standard);
  if (pours) out["pours"] = pour_state_of(board.model, revision, false, true);
  return out;
}
}  // namespace

std::variant<nlohmann::json, std::string> read_board_and_stack(std::string_view text,
                                                               const std::optional<std::string>& file,
                                                               bool standard) {
  return board_and_stack_read(text, file, standard, false, nullptr);
}

std::variant<nlohmann::json, std::string> read_board_and_stack_and_pcb(std::string_view text,
                                                                       const std::optional<std::string>& file,
                                                                       bool standard, Pcb& pcb) {
  return board_and_stack_read(text, file, standard, false, &pcb);
}

std::variant<nlohmann::json, std::string> read_board_for_checks(std::string_view text,
                                                                const std::optional<std::string>& file) {
  return board_and_stack_read(text, file, true, true, nullptr);
}

Result<LoadedBoardRevision> load_board_with_revision(const std::optional<std::string>& file,
                                                     const std::function<void(const Pcb&)>& while_hashing,
                                                     BoardBytes bytes, PcbDetail detail) {
  Result<BoardFile> read = read_board_for_edit(file, true, {}, bytes);
  if (!read) return read.error();
  LoadedBoardRevision out;
  const std::optional<std::string> stamp = stamp_key(read->text);
  const KnownText found = known_text(stamp);
  {  // placement reads no pour fill, nor does the revision
    // The file's own hash is the callers' other revision: a large board's
    // hash takes as long as its model, so it runs beside the parse.
    std::optional<Beside<std::string>> hash;
    if (!found.sha256)
      hash.emplace([&text = read->text](const std::atomic<bool>*) { return sha256_hex(text.view()); },
                   "kicad-board-hash");
    // A revision known from the read before needs no geometry: the tree
    // holds only what `detail` reads.
    const TokenTreePrune* detail_prune = found.standardRevision ? unread_lists(detail) : nullptr;
    auto valid = validate_board_text(read->text, detail_prune ? detail_prune : &kNoFillPrune);
    if (const ValidatedBoard* validated = std::get_if<ValidatedBoard>(&valid)) {
      out.textHash = found.sha256 ? *found.sha256 : hash->take();  // done before the parse is, on a large board
      const std::string key = *out.textHash + '\n' + read->path;
      std::optional<std::string> known = found.standardRevision ? found.standardRevision : known_revisions().find(key);
      // The validated tree is the one parse_pcb builds from a text that passes.
      out.board.pcb = read_pcb(validated->root(), read->path, known ? detail : PcbDetail::Geometry);
      const Pcb& pcb = out.board.pcb;
      std::function<void()> work;
      if (while_hashing) work = [&] { while_hashing(pcb); };  // a throw waits for both threads
      if (known) {
        if (work) work();
        out.standardRevision = std::move(known);
      } else {
        out.standardRevision = standard_revision_beside(pcb, work);
        // A view's bytes may have moved on while they were hashed and parsed.
        if (!read->text.changed()) known_revisions().remember(key, *out.standardRevision);
      }
      if (!found.sha256 || !found.standardRevision) remember_text(stamp, read->text, {out.textHash, out.standardRevision});
    }
  }
  if (!out.standardRevision) {  // a damaged text: read as the edits read it, failures and all
    Result<LoadedBoard> board = load_board_for_edit(file, true);
    if (!board) return board.error();
    out.board = std::move(*board);
    return out;
  }
  out.board.path = std::move(read->path);
  out.board.text = std::move(read->text);
  return out;
}

Result<std::string> standard_revision_of_text(std::string_view text) {
  std::variant<BoardModel, std::string> model = model_without_fills(text);
  if (auto* msg = std::get_if<std::string>(&model)) return core_error("board_unparsable", std::move(*msg));
  return standard_revision(std::get<BoardModel>(model));
}

}  // namespace kcore
