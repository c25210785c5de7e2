#include "kicad-core/schematic/sch_review.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "kicad-core/schematic/designators.h"
#include "kicad-core/schematic/review_model.h"
#include "kicad-core/schematic/sch_model.h"

namespace kcore {

using nlohmann::json;

namespace {

struct CompiledSheet {
  std::size_t entry = 0;
  SchReviewModel review;
  NetModel nets;
  std::size_t base = 0;
};

struct Candidate {
  int cls = 0;
  std::size_t depth = 0;
  std::string name;
  bool operator<(const Candidate& o) const { return std::tie(cls, depth, name) < std::tie(o.cls, o.depth, o.name); }
};

}  // namespace

CompiledNetlist compile_netlist_from_files(const SheetTree& tree) {
  CompiledNetlist out;
  out.notes.push_back(kCompiledNetlistNote);

  // 1. per sheet
  std::vector<CompiledSheet> sheets;
  std::vector<std::optional<std::size_t>> compiled_of(tree.entries.size());
  std::size_t total = 0;
  for (std::size_t e = 0; e < tree.entries.size(); ++e) {
    const SexprNode* doc = sheet_document(tree, e);
    if (doc == nullptr) continue;
    CompiledSheet cs;
    cs.entry = e;
    cs.review = read_review_model(*doc, tree.entries[e].path);
    cs.nets = build_net_model(cs.review);
    cs.base = total;
    total += cs.nets.nets.size();
    compiled_of[e] = sheets.size();
    sheets.push_back(std::move(cs));
  }
  DisjointSet ds(total);

  // 2. global names
  std::map<std::string, std::size_t> globals;
  for (const CompiledSheet& cs : sheets)
    for (std::size_t n = 0; n < cs.nets.nets.size(); ++n)
      for (const NetLabel& l : cs.nets.nets[n].labels) {
        if (l.first != "power" && l.first != "global") continue;
        if (l.first == "power") out.power_nets.insert(l.second);
        const auto [it, fresh] = globals.emplace(l.second, cs.base + n);
        if (!fresh) ds.join(it->second, cs.base + n);
      }

  // 3. hierarchical labels to the sheet pins of their sheet symbol
  for (const CompiledSheet& child : sheets) {
    const SheetEntry& e = tree.entries[child.entry];
    if (!e.uuid || !e.parent || !compiled_of[*e.parent]) continue;
    const CompiledSheet& parent = sheets[*compiled_of[*e.parent]];
    const auto& pins = parent.nets.sheet_pins;
    for (std::size_t li = 0; li < child.review.labels.size(); ++li) {
      const ReviewLabel& label = child.review.labels[li];
      if (label.kind != "hierarchical") continue;
      for (std::size_t pi = 0; pi < pins.size(); ++pi) {
        // The label's text is read with KiCad's escapes replaced; the pin's
        // name must be too, or "A{slash}B" never meets "A/B".
        if (pins[pi].sheet_uuid != *e.uuid || unescape_label_text(pins[pi].name) != label.text) continue;
        const std::size_t a = child.base + child.nets.net_of.at({MemberKind::Label, li});
        const std::size_t b = parent.base + parent.nets.net_of.at({MemberKind::SheetPin, pi});
        ds.join(a, b);
        break;
      }
    }
  }

  // 4. names from labels
  std::unordered_map<std::size_t, Candidate> best;
  for (const CompiledSheet& cs : sheets) {
    const SheetEntry& e = tree.entries[cs.entry];
    for (std::size_t n = 0; n < cs.nets.nets.size(); ++n)
      for (const NetLabel& l : cs.nets.nets[n].labels) {
        Candidate c;
        c.depth = e.depth;
        if (l.first == "power" || l.first == "global") {
          c.cls = 0;
          c.name = l.second;
        } else if (l.first == "local") {
          c.cls = 1;
          c.name = e.sheet_path + l.second;
        } else if (l.first == "hierarchical") {
          c.cls = 2;
          c.name = e.sheet_path + l.second;
        } else {
          continue;
        }
        const std::size_t root = ds.find(cs.base + n);
        auto it = best.find(root);
        if (it == best.end() || c < it->second) best[root] = std::move(c);
      }
  }

  // Symbols excluded from the board are left out of KiCad's netlist, like
  // power symbols; their pins still take part in connectivity.
  std::vector<std::set<std::string>> off_board(sheets.size());
  for (std::size_t k = 0; k < sheets.size(); ++k)
    for (const ReviewSymbol& s : sheets[k].review.symbols)
      if (!s.on_board) off_board[k].insert(s.uuid);

  // 5. pins of joined nets
  std::unordered_map<std::size_t, std::vector<std::pair<std::string, std::string>>> pins_of;
  for (std::size_t k = 0; k < sheets.size(); ++k)
    for (std::size_t i = 0; i < sheets[k].review.pins.size(); ++i) {
      const CompiledSheet& cs = sheets[k];
      const ReviewPin& p = cs.review.pins[i];
      if (p.of_power_symbol || off_board[k].count(p.symbol_uuid)) continue;
      pins_of[ds.find(cs.base + cs.nets.net_of.at({MemberKind::Pin, i}))].emplace_back(p.reference, p.number);
    }
  std::unordered_map<std::size_t, std::string> name_cache;
  auto net_name = [&](std::size_t root) -> std::string {
    if (auto it = name_cache.find(root); it != name_cache.end()) return it->second;
    std::string name;
    if (auto b = best.find(root); b != best.end()) {
      name = b->second.name;
    } else {
      auto& list = pins_of[root];
      const auto first = std::min_element(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return reference_pin_order(a.first, a.second, b.first, b.second);
      });
      if (first == list.end()) name = "unconnected";
      else if (list.size() > 1) name = "Net-(" + first->first + "-Pad" + first->second + ")";
      else name = "unconnected-(" + first->first + "-Pad" + first->second + ")";
    }
    name_cache.emplace(root, name);
    return name;
  };

  // 6. components
  std::unordered_map<std::string, std::size_t> component_of;
  for (const CompiledSheet& cs : sheets) {
    const SheetEntry& e = tree.entries[cs.entry];
    std::unordered_map<std::string, std::vector<std::size_t>> pins_by_symbol;
    for (std::size_t i = 0; i < cs.review.pins.size(); ++i) pins_by_symbol[cs.review.pins[i].symbol_uuid].push_back(i);
    for (const ReviewSymbol& s : cs.review.symbols) {
      if (s.power || !s.on_board) continue;
      out.symbol_units.push_back({s.reference, s.unit, e.sheet_path + " " + s.uuid});
      auto [it, fresh] = component_of.emplace(s.reference, out.components.size());
      if (fresh) {
        CompiledComponent c;
        c.reference = s.reference;
        c.value = s.value;
        c.lib_id = s.lib_id;
        c.footprint = s.footprint;
        c.description = s.description;
        out.components.push_back(std::move(c));
      }
      CompiledComponent& comp = out.components[it->second];
      const auto found = pins_by_symbol.find(s.uuid);
      if (found == pins_by_symbol.end()) continue;
      for (std::size_t i : found->second) {
        const ReviewPin& p = cs.review.pins[i];
        if (std::any_of(comp.pins.begin(), comp.pins.end(), [&](const CompiledPin& c) { return c.number == p.number; }))
          continue;
        const std::size_t root = ds.find(cs.base + cs.nets.net_of.at({MemberKind::Pin, i}));
        comp.pins.push_back({p.number, p.name, p.electrical_type, net_name(root)});
      }
    }
  }

  // 8. notes
  std::vector<std::string> missing;
  for (const SheetEntry& e : tree.entries)
    if (e.problem) missing.push_back(e.sheet_path + ": " + *e.problem);
  if (!missing.empty()) {
    std::string joined;
    for (const std::string& m : missing) joined += (joined.empty() ? "" : "; ") + m;
    out.notes.push_back("Sheets not reviewed: " + joined);
  }
  // 9. nets
  for (std::size_t c = 0; c < out.components.size(); ++c)
    for (std::size_t p = 0; p < out.components[c].pins.size(); ++p)
      out.nets[out.components[c].pins[p].net].emplace_back(c, p);
  out.sheets_reviewed = sheets.size();
  return out;
}

json compiled_netlist_json(const CompiledNetlist& netlist) {
  json nets = json::object();
  for (const auto& [name, pins] : netlist.nets) {
    json list = json::array();
    for (const auto& [c, p] : pins)
      list.push_back(netlist.components[c].reference + "." + netlist.components[c].pins[p].number);
    nets[name] = list;
  }
  json components = json::array();
  for (const CompiledComponent& c : netlist.components) {
    json pins = json::array();
    for (const CompiledPin& p : c.pins)
      pins.push_back({{"number", p.number}, {"name", p.name}, {"electricalType", p.electrical_type}, {"net", p.net}});
    components.push_back({{"reference", c.reference},
                          {"value", c.value},
                          {"libId", c.lib_id},
                          {"footprint", c.footprint},
                          {"description", c.description},
                          {"pins", pins}});
  }
  return {{"nets", nets},
          {"components", components},
          {"notes", netlist.notes},
          {"source", netlist.source},
          {"powerNets", netlist.power_nets},
          {"sheetsReviewed", netlist.sheets_reviewed}};
}

}  // namespace kcore
