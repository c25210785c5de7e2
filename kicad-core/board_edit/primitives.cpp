#include "kicad-core/board_edit/primitives.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/text_checks.h"
#include "kicad-core/board_model/queries.h"
#include "kicad-core/sexpr/footprint_field.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/base/rounding.h"
#include "kicad-core/geometry/arcs.h"

namespace kcore {

using json = nlohmann::json;

namespace {

const json& empty_object() {
  static const json kEmpty = json::object();
  return kEmpty;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

const json& BoardEditResult::record_or_empty() const { return record ? *record : empty_object(); }

void BoardEditResult::set_record(json value) {
  record = std::make_shared<const json>(std::move(value));
}

std::size_t BoardEditResult::edited_size() const { return splices ? splices->size() : text.size(); }

std::size_t BoardEditResult::shared_front(std::string_view board) const {
  return splices ? splices->shared_front() : common_prefix(board, text);
}

std::size_t BoardEditResult::shared_back(std::string_view board, std::size_t front) const {
  return splices ? splices->shared_back(front) : common_suffix(board, text, front);
}

CoreError unchanged_error(std::string code, std::string message) {
  return with_detail(core_error(std::move(code), std::move(message)), "mutated", false);
}

PreparedBoardSpans::PreparedBoardSpans(std::string_view text) : text_(text), spans_(parse_span_tree(text)) {
  shape_ = spans_ ? board_text_shape(text, *spans_, &sound_) : board_text_shape(text);
}

namespace {

Result<SpanDoc> board_spans_of(Result<SpanDoc> root) {
  if (!root) return unchanged_error("board_unparsable", "could not read the board: " + root.error().message);
  if (!root->is_list() || !span_head_is("kicad_pcb", root->children()))
    return unchanged_error("not_a_board", "the text is not a (kicad_pcb ...)");
  return root;
}

}  // namespace

Result<SpanDoc> BoardToEdit::spans() const {
  return board_spans_of(prepared_ ? prepared_->spans() : parse_span_tree(text_));
}

Result<SpanDoc> parse_board_spans(std::string_view text) { return board_spans_of(parse_span_tree(text)); }

Result<SpanDoc> parse_board_spans(const char* text) { return parse_board_spans(std::string_view(text)); }

Result<Pcb> parse_board_pcb(std::string_view text) {
  Result<Pcb> pcb = parse_pcb(text, "board.kicad_pcb");
  if (!pcb) return unchanged_error("board_unparsable", pcb.error().message);
  return pcb;
}

Status check_board_pcb(std::string_view text) {
  if (Status s = check_pcb_text(text); !s) return unchanged_error("board_unparsable", s.error().message);
  return ok_status();
}

Result<std::string> renew_uuids(std::string_view text) {
  Result<SpanDoc> root = parse_span_tree(text);
  if (!root) return core_error("edit_failed", root.error().message);
  std::vector<TextEdit> edits;
  span_walk_lists(*root, [&](const SpanNode& list) {
    const auto& c = list.children();
    if (c.size() < 2) return;
    if (!span_head_is("uuid", c) && !span_head_is("tstamp", c)) return;
    edits.push_back({c[1].start, c[1].end, sexpr_quote_simple(new_uuid())});
  });
  Result<std::string> out = apply_text_edits(text, std::move(edits));
  if (!out) return core_error("edit_failed", out.error().message);
  return out;
}

void push_insert_edit(std::vector<TextEdit>& edits, std::size_t offset, std::string text) {
  edits.push_back({offset, offset, std::move(text)});
}

void push_delete_edit(std::vector<TextEdit>& edits, std::string_view text, std::size_t node_start,
                      std::size_t node_end) {
  std::size_t s = node_start;
  while (s > 0 && (text[s - 1] == ' ' || text[s - 1] == '\t')) --s;
  if (s > 0 && text[s - 1] == '\n') {
    --s;
    if (s > 0 && text[s - 1] == '\r') --s;
  }
  edits.push_back({s, node_end, std::string()});
}

double normalize_angle_deg(double degrees) {
  const double r = geo::wrap_360(degrees);
  if (std::abs(r - 360.0) < 1e-9) return 0.0;
  return round6(r);
}

std::string at_sexpr(double x, double y, double rotation) {
  const double r = normalize_angle_deg(rotation);
  std::string out = "(at " + fmt_mm(x) + " " + fmt_mm(y);
  if (r != 0) out += " " + fmt_mm(r);
  return out + ")";
}

std::vector<const SpanNode*> collect_children_named(SpanList children,
                                                    std::string_view name) {
  return span_children_named(children, name);
}

int board_copper_layer_count(SpanList root_children) {
  const SpanNode* layers = span_find_child(root_children, "layers");
  if (!layers) return 2;
  int count = 0;
  for (std::size_t i = 1; i < layers->children().size(); ++i) {
    const SpanNode& entry = layers->children()[i];
    if (!entry.is_list() || entry.children().size() < 2) continue;
    const SpanNode& name = entry.children()[1];
    if (!name.is_list() && name.text()->ends_with(".Cu")) ++count;
  }
  return count >= 3 ? count : 2;
}

std::vector<const SpanNode*> footprints_of_board(SpanList root_children) {
  // KiCad 5 boards write their footprints as (module …) lists.
  std::vector<const SpanNode*> out;
  for (const SpanNode& c : root_children)
    if (c.is_list() && (span_head_is("footprint", c.children()) || span_head_is("module", c.children())))
      out.push_back(&c);
  return out;
}

std::optional<std::string_view> footprint_field_kind(std::string_view name) {
  if (name == "Reference") return "reference";
  if (name == "Value") return "value";
  return std::nullopt;
}

std::vector<const SpanNode*> footprint_field_nodes(SpanList fp_children, std::string_view name) {
  std::vector<const SpanNode*> out;
  for (const SpanNode& c : fp_children) {
    if (!c.is_list()) continue;
    const SpanList kids = c.children();
    if (footprint_child_field(span_head(kids), span_text_at(kids, 1)) == name) out.push_back(&c);
  }
  return out;
}

bool footprint_fields_old_form(SpanList fp_children) {
  if (span_head_is("module", fp_children)) return true;
  for (const SpanNode& c : fp_children) {
    if (!c.is_list()) continue;
    const SpanList kids = c.children();
    if (span_head_is("fp_text", kids) && (span_text_at(kids, 1) == std::optional<std::string_view>("reference") ||
                                          span_text_at(kids, 1) == std::optional<std::string_view>("value")))
      return true;
    if (span_head_is("property", kids) && span_find_child(kids, "at")) return false;
  }
  return false;
}

std::string atom_text_like(const SpanNode& old_atom, std::string_view value) {
  const bool bare_safe = !value.empty() && value.find_first_of(" \t\r\n()\"\\") == std::string_view::npos;
  if (!old_atom.is_list() && !old_atom.quoted() && bare_safe) return std::string(value);
  return sexpr_quote_simple(value);
}

std::string footprint_reference(SpanList fp_children) {
  return std::string(span_reference(fp_children).value_or(""));
}

std::string footprint_layer(SpanList fp_children) {
  if (auto v = span_child_value(fp_children, "layer")) return std::string(*v);
  return "F.Cu";
}

PlacementCheck placement_check_of_footprint(std::string_view footprint_text) {
  PlacementCheck check;
  check.side = "F.Cu";
  Result<SpanDoc> node = parse_span_tree(footprint_text);
  if (!node || !node->is_list()) return check;
  const auto [x, y, r] = span_at(node->children());
  check.x = x;
  check.y = y;
  check.rotation = r;
  check.reference = footprint_reference(node->children());
  check.side = footprint_layer(node->children());
  return check;
}

std::vector<std::string> board_references(SpanList root_children) {
  std::vector<std::string> out;
  for (const SpanNode* fp : footprints_of_board(root_children))
    out.push_back(footprint_reference(fp->children()));
  return out;
}

Result<std::vector<const SpanNode*>> find_footprints_by_refs(
    SpanList root_children, const std::vector<std::string>& refs) {
  const std::vector<const SpanNode*> all = footprints_of_board(root_children);
  std::vector<std::string> names;
  names.reserve(all.size());
  for (const SpanNode* fp : all) names.push_back(footprint_reference(fp->children()));

  std::vector<const SpanNode*> taken;
  std::vector<std::string> missing;
  for (const std::string& ref : refs) {
    const SpanNode* found = nullptr;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (iequals_ascii(names[i], ref)) {
        found = all[i];
        break;
      }
    }
    if (!found) {
      missing.push_back(ref);
      continue;
    }
    if (std::find(taken.begin(), taken.end(), found) != taken.end())
      return unchanged_error("invalid_refs", ref + " is listed twice");
    taken.push_back(found);
  }
  if (missing.empty()) return taken;

  std::string joined;
  for (const std::string& m : missing) joined += (joined.empty() ? "" : ", ") + m;
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return designator_less(a, b); });
  if (names.size() > 60) names.resize(60);
  CoreError err = unchanged_error("unknown_footprint", "No footprint with reference " + joined);
  err = with_detail(std::move(err), "missing", missing);
  return with_detail(std::move(err), "candidates", names);
}

Status set_board_edits(BoardEditResult& result, const BoardToEdit& board, std::vector<TextEdit> edits) {
  Result<SplicedText> spliced = SplicedText::of(board.text(), std::move(edits));
  if (!spliced) return unchanged_error("edit_failed", spliced.error().message);
  if (board.prepared()) result.splices.emplace(std::move(*spliced));
  else result.text = spliced->str();
  return ok_status();
}

Result<BoardEditResult> plan_footprint_replacements(const BoardToEdit& board,
                                                    const std::vector<FootprintReplacement>& pairs,
                                                    std::string undo_label, json record,
                                                    bool copper_changed) {
  BoardEditResult result;
  std::vector<TextEdit> edits;
  const std::optional<std::int64_t> version = board_file_version(board.text().substr(0, kFileVersionHead));
  std::vector<FootprintReplacement> formed;
  for (const FootprintReplacement& pair : pairs) {
    Result<std::string> text = footprint_in_board_form(pair.text, version);
    if (!text) return with_detail(text.error(), "mutated", false);
    formed.push_back({pair.node, std::move(*text)});
  }
  for (const FootprintReplacement& pair : formed) {
    edits.push_back({pair.node->start, pair.node->end, pair.text});
    const auto uuid = span_uuid_child(pair.node->children());
    if (!uuid)
      return unchanged_error("footprint_without_uuid",
                             footprint_reference(pair.node->children()) + " has no uuid");
    result.deletedIds.emplace_back(*uuid);
    Result<std::string> fresh = renew_uuids(pair.text);
    if (!fresh) return unchanged_error("edit_failed", fresh.error().message);
    result.createdItems.push_back(std::move(*fresh));
    result.placementChecks.push_back(placement_check_of_footprint(pair.text));
  }
  // Each replacement is one list in the place of a top-level item: on a
  // board the road found sound, only the replacements need a look. Otherwise
  // single passes give the board reader's verdict without its tree; only a
  // text they find fault with is read whole, for the reader's own words.
  const PreparedBoardSpans* prepared = board.prepared();
  bool local = prepared && prepared->sound();
  const SpanList items = local ? prepared->spans()->children() : SpanList();
  for (const FootprintReplacement& pair : formed)
    local = local && pair.node >= items.begin() && pair.node < items.end() && item_text_keeps_board_shape(pair.text);
  if (local) {
    if (Status s = set_board_edits(result, board, std::move(edits)); !s) return s.error();
  } else {
    Result<std::string> text = apply_text_edits(board.text(), std::move(edits));
    if (!text) return unchanged_error("edit_failed", text.error().message);
    if (span_tree_error(*text) || board_text_shape(*text).too_deep)
      if (Result<Pcb> pcb = parse_board_pcb(*text); !pcb) return pcb.error();
    result.text = std::move(*text);
  }
  result.undoLabel = std::move(undo_label);
  result.set_record(std::move(record));
  result.copperChanged = copper_changed;
  return result;
}

std::string insert_lines_before_close(std::string_view text, std::size_t close_offset,
                                      const std::vector<std::string>& lines) {
  if (lines.empty()) return std::string(text);
  const std::size_t p = close_offset - 1;
  std::size_t h = p;
  while (h > 0 && (text[h - 1] == ' ' || text[h - 1] == '\t')) --h;
  std::string out(text.substr(0, h));
  if (!out.ends_with("\n")) out += "\n";
  for (const std::string& line : lines) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t' || l.front() == '\n' || l.front() == '\r'))
      l.remove_prefix(1);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\n' || l.back() == '\r'))
      l.remove_suffix(1);
    out += "\t";
    out += l;
    out += "\n";
  }
  out += text.substr(p);
  return out;
}

json numbered_text_entries(SpanList children, std::string_view kind) {
  json out = json::array();
  for (const SpanNode* entry : span_children_named(children, kind)) {
    const auto& c = entry->children();
    if (c.size() < 3 || c[1].is_list() || c[2].is_list()) continue;
    const std::optional<double> n = parse_number_text(*c[1].text());
    if (!n) continue;
    json number = std::isfinite(*n) ? json(*n) : json(nullptr);
    out.push_back({{"n", number}, {"text", *c[2].text()}});
  }
  return out;
}

}  // namespace kcore
