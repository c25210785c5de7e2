// Changing a closed board's copper layer count: the layers table and the
// physical stack-up between the outer copper layers.
#include <algorithm>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "kicad-core/board_edit/routines.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/base/rounding.h"

namespace kcore {

using json = nlohmann::json;

namespace {

std::string inner(int n) { return "In" + std::to_string(n) + ".Cu"; }

// n of "In<n>.Cu", else 0.
int inner_number(std::string_view name) {
  if (!name.starts_with("In") || !name.ends_with(".Cu") || name.size() < 6) return 0;
  int n = 0;
  for (char c : name.substr(2, name.size() - 5)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::optional<std::string_view> entry_name(const SpanNode& entry) {
  if (!entry.is_list() || entry.children().size() < 2 || entry.children()[1].is_list()) return std::nullopt;
  return std::string_view(*entry.children()[1].text());
}

const SpanNode* stackup_entry(const SpanNode& stackup, std::string_view name) {
  for (const SpanNode* l : span_children_named(stackup.children(), "layer"))
    if (span_text_at(l->children(), 1) == std::optional<std::string_view>(name)) return l;
  return nullptr;
}

std::optional<double> entry_thickness(const SpanNode* entry) {
  if (!entry) return std::nullopt;
  const SpanNode* t = span_find_child(entry->children(), "thickness");
  return t ? span_f64_at(t->children(), 1) : std::nullopt;
}

}  // namespace

Result<BoardEditResult> layer_count_routine(std::uint64_t count, const BoardToEdit& board) {
  const std::string_view text = board.text();
  Result<SpanDoc> root = board.spans();
  if (!root) return root.error();
  if (count != 2 && count != 4 && count != 6 && count != 8)
    return unchanged_error("invalid_args", "count must be 2, 4, 6 or 8");
  const int c = static_cast<int>(count);

  const SpanNode* table = span_find_child(root->children(), "layers");
  if (!table) return unchanged_error("board_unparsable", "the board has no (layers ...) table");
  std::vector<const SpanNode*> copper;
  for (std::size_t i = 1; i < table->children().size(); ++i) {
    auto name = entry_name(table->children()[i]);
    if (name && name->ends_with(".Cu")) copper.push_back(&table->children()[i]);
  }
  const int k = static_cast<int>(copper.size());
  BoardEditResult result;
  result.undoLabel = "Zelk layer count";
  result.copperChanged = false;
  if (c == k) {
    result.text = text;
    result.set_record({{"countBefore", k}, {"countAfter", c}, {"unchanged", true}});
    return result;
  }

  const SpanNode* setup = span_find_child(root->children(), "setup");
  const SpanNode* stackup = setup ? span_find_child(setup->children(), "stackup") : nullptr;

  std::vector<std::string> removed;
  for (int n = c - 1; n <= k - 2; ++n) removed.push_back(inner(n));
  if (!removed.empty()) {
    std::map<std::string, long> uses;
    for (const std::string& r : removed) uses[r] = 0;
    span_walk_lists(*root, [&](const SpanNode& l) {
      if (&l == table) return;
      if (span_head_is("layer", l.children())) {
        if (auto v = span_text_at(l.children(), 1); v && uses.count(std::string(*v))) ++uses[std::string(*v)];
      } else if (span_head_is("layers", l.children())) {
        for (std::size_t i = 1; i < l.children().size(); ++i)
          if (!l.children()[i].is_list() && uses.count(std::string(*l.children()[i].text()))) ++uses[std::string(*l.children()[i].text())];
      }
    });
    json per_layer = json::object();
    std::vector<std::string> busy;
    for (auto& [name, n] : uses) {
      // A layer's own stack-up entry is no item; only that layer's count
      // drops, so items on a layer the stack-up lacks are never missed.
      if (stackup && stackup_entry(*stackup, name)) n = std::max(0L, n - 1);
      if (n > 0) {
        busy.push_back(name);
        per_layer[name] = n;
      }
    }
    if (!busy.empty()) {
      std::string joined;
      for (const std::string& b : busy) joined += (joined.empty() ? "" : ", ") + b;
      return with_detail(unchanged_error("layers_in_use", joined + " still carry items; move or delete them before removing the layer"),
                         "itemsPerLayer", per_layer);
    }
  }

  const SpanNode* front = nullptr;
  const SpanNode* last_inner = nullptr;
  for (const SpanNode* e : copper) {
    if (*entry_name(*e) == "F.Cu") front = e;
    if (entry_name(*e)->starts_with("In")) last_inner = e;
  }
  if (!front) return unchanged_error("board_unparsable", "no F.Cu in the layers table");

  std::vector<TextEdit> edits;
  for (const SpanNode* e : copper)
    if (inner_number(*entry_name(*e)) > c - 2) push_delete_edit(edits, text, e->start, e->end);
  std::string added;
  for (int n = k - 1; n <= c - 2; ++n)
    added += "\n\t\t(" + std::to_string(2 * n + 2) + " " + sexpr_quote_simple(inner(n)) + " signal)";
  if (!added.empty()) push_insert_edit(edits, (last_inner ? last_inner : front)->end, added);

  json stack_reply = nullptr;
  const SpanNode* st_front = stackup ? stackup_entry(*stackup, "F.Cu") : nullptr;
  const SpanNode* st_back = stackup ? stackup_entry(*stackup, "B.Cu") : nullptr;
  if (st_front && st_back) {
    double thickness = 1.6;
    if (const SpanNode* general = span_find_child(root->children(), "general"))
      if (const SpanNode* t = span_find_child(general->children(), "thickness"))
        if (auto v = span_f64_at(t->children(), 1)) thickness = *v;
    std::vector<std::string> names{"F.Cu"};
    for (int n = 1; n <= c - 2; ++n) names.push_back(inner(n));
    names.push_back("B.Cu");
    double copper_total = 0;
    for (const std::string& n : names) copper_total += entry_thickness(stackup_entry(*stackup, n)).value_or(0.035);
    double mask_total = entry_thickness(stackup_entry(*stackup, "F.Mask")).value_or(0) +
                        entry_thickness(stackup_entry(*stackup, "B.Mask")).value_or(0);
    const double d = round_scaled_signed((thickness - copper_total - mask_total) / (c - 1), 1e4);
    if (d <= 0)
      return unchanged_error("stackup_too_thin", "A " + json(thickness).dump() + " mm board cannot hold " +
                                                     std::to_string(c) + " copper layers with these copper thicknesses");
    std::string block;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (const SpanNode* e = stackup_entry(*stackup, names[i])) block += node_text(text, *e);
      else
        block += "(layer " + sexpr_quote_simple(names[i]) + "\n\t\t\t\t(type \"copper\")\n\t\t\t\t(thickness 0.035)\n\t\t\t)";
      if (i + 1 == names.size()) break;
      const std::size_t n = i + 1;
      block += "\n\t\t\t(layer " + sexpr_quote_simple("dielectric " + std::to_string(n)) + "\n\t\t\t\t(type " +
               (n % 2 ? "\"prepreg\"" : "\"core\"") + ")\n\t\t\t\t(thickness " + fmt_mm(d) +
               ")\n\t\t\t\t(material \"FR4\")\n\t\t\t\t(epsilon_r 4.5)\n\t\t\t\t(loss_tangent 0.02)\n\t\t\t)\n\t\t\t";
    }
    edits.push_back({st_front->start, st_back->end, block});
    stack_reply = {{"rewritten", true}, {"dielectricMm", d}, {"boardThicknessMm", thickness}};
  }

  Result<std::string> out = apply_text_edits(text, std::move(edits));
  if (!out) return unchanged_error("edit_failed", out.error().message);
  Result<Pcb> pcb = parse_board_pcb(*out);
  if (!pcb) return pcb.error();
  const std::vector<std::string> names_after = copper_layer_names(pcb->layers);
  if (static_cast<int>(names_after.size()) != c)
    return unchanged_error("edit_failed", "the rewritten board reads back " + std::to_string(names_after.size()) +
                                              " copper layers, not " + std::to_string(c));
  result.text = std::move(*out);
  result.set_record({{"countBefore", k},
                    {"countAfter", c},
                    {"copperLayers", names_after},
                    {"removedLayers", removed},
                    {"stackup", stack_reply}});
  return result;
}

}  // namespace kcore
