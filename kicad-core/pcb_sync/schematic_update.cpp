// The board text brought in line with the schematic's netlist: nets declared,
// footprints replaced, values, links and pad nets set, extras marked or
// deleted, missing footprints added in a row below the outline. Every change
// is a splice into the board text.
#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_edit/text_checks.h"
#include "kicad-core/board_edit/write_road.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-core/pcb_sync/board_sync.h"
#include "kicad-core/placement/boxes.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

using json = nlohmann::json;

namespace {

std::string net_list_text(const std::string& name, bool nets_by_name, const BoardNetTable* table) {
  if (nets_by_name) return "(net " + sexpr_quote_simple(name) + ")";
  long long code = 0;
  if (table)
    if (const auto it = table->find(name); it != table->end()) code = it->second;
  return "(net " + std::to_string(code) + " " + sexpr_quote_simple(name) + ")";
}

Result<std::string> set_path_text(std::string_view fp_text, std::string_view path) {
  Result<SpanDoc> fp = parse_span_tree(fp_text);
  if (!fp) return fp.error();
  const SpanList c = fp->children();
  const std::string list = "(path " + sexpr_quote_simple(path) + ")";
  std::string out(fp_text);
  if (const SpanNode* old = span_find_child(c, "path")) {
    out.replace(old->start, old->end - old->start, list);
  } else {
    const SpanNode* at = span_find_child(c, "at");
    const std::size_t anchor = at ? at->end : (c.size() > 1 ? c[1].end : fp_text.size() - 1);
    out.insert(anchor, "\n\t\t" + list);
  }
  return out;
}

std::string marked_text(std::string_view fp_text) {
  const std::string marker = "\n\t\t(property \"" + std::string(kNotInSchematicMarker) +
                             "\" \"yes\"\n\t\t\t(at 0 0 0)\n\t\t\t(layer \"F.Fab\")\n\t\t\t(hide yes)\n\t\t\t(uuid " +
                             sexpr_quote_simple(new_uuid()) +
                             ")\n\t\t\t(effects\n\t\t\t\t(font\n\t\t\t\t\t(size 1 1)\n\t\t\t\t\t(thickness 0.15)"
                             "\n\t\t\t\t)\n\t\t\t)\n\t\t)";
  std::string out(fp_text);
  Result<SpanDoc> fp = parse_span_tree(fp_text);
  std::size_t anchor = fp_text.rfind(')');
  if (fp) {
    const std::vector<const SpanNode*> props = span_children_named(fp->children(), "property");
    if (!props.empty()) anchor = props.back()->end;
  }
  if (anchor == std::string::npos) return out;
  out.insert(anchor, marker);
  return out;
}

// How the board spells a netlist net: KiCad keeps a "/" inside a pin's name
// escaped as "{slash}" in the board's net names, while its XML netlist
// writes it plain. A net the board already has keeps the board's spelling;
// a new automatic name ("Net-(...)", "unconnected-(...)") gets the escape.
class NetSpelling {
 public:
  explicit NetSpelling(const Pcb& pcb) {
    for (const PcbNet& n : pcb.nets) add(n.name);
    for (const PcbFootprint& fp : pcb.footprints)
      for (const PcbPad& pad : fp.pads) add(pad.net_name);
  }
  std::string operator()(const std::string& netlist_name) const {
    if (const auto it = spelled_.find(netlist_name); it != spelled_.end()) return it->second;
    if (!netlist_name.starts_with("Net-(") && !netlist_name.starts_with("unconnected-(")) return netlist_name;
    std::string out;
    for (char ch : netlist_name) out += ch == '/' ? std::string("{slash}") : std::string(1, ch);
    return out;
  }

 private:
  void add(const std::string& name) {
    if (!name.empty() && name.find('{') != std::string::npos) spelled_.emplace(decode_net_escapes(name), name);
  }
  std::unordered_map<std::string, std::string> spelled_;
};

struct BlockEdit {
  const NetlistComponent* component = nullptr;
  const ExpectedPadNets* expected = nullptr;
  bool nets_by_name = false;
  const BoardNetTable* table = nullptr;
  const NetSpelling* spelling = nullptr;
  json* report = nullptr;
};

// Value, link and pad nets of one footprint's text, against its component.
Result<std::string> update_block(std::string text, const PcbFootprint& fp, const BlockEdit& e) {
  const NetlistComponent& c = *e.component;
  if (fp.value != c.value) {
    Result<std::string> next = set_footprint_property(text, "Value", c.value);
    if (!next) return next.error();
    text = std::move(*next);
    if (e.report) (*e.report)["valuesUpdated"].push_back({{"ref", c.ref}, {"from", fp.value}, {"to", c.value}});
  }
  // The symbol's other fields, as KiCad's update writes them: an existing
  // field takes the text, a missing one is added hidden on the Fab layer (an
  // added footprint has them from its start).
  if (const std::vector<SymbolFieldChange> fields = symbol_field_changes(c, fp);
      !fields.empty()) {
    for (const SymbolFieldChange& f : fields) {
      Result<std::string> next = set_footprint_property(text, f.name, f.to);
      if (!next) return next.error();
      text = std::move(*next);
    }
    if (e.report) (*e.report)["fieldsUpdated"].push_back({{"ref", c.ref}, {"fields", symbol_field_changes_json(fields)}});
  }
  if (std::optional<std::string> path = expected_symbol_path(c); path && !links_to_symbol(c, fp.path)) {
    Result<std::string> next = set_path_text(text, *path);
    if (!next) return next.error();
    text = std::move(*next);
    if (e.report) (*e.report)["relinked"].push_back({{"ref", c.ref}, {"path", *path}});
  }
  std::unordered_set<std::string_view> seen;
  for (const PcbPad& pad : fp.pads) {
    if (pad.number.empty() || !seen.insert(pad.number).second) continue;
    const std::string& current = pad.net_name;
    const std::optional<std::string_view> found = e.expected->find(c.ref, pad.number);
    const std::string expected(found.value_or(""));
    if (decode_net_escapes(current) == expected || (current.empty() && expected.starts_with("unconnected-")))
      continue;
    text = set_pad_nets_text(text, pad.number, found ? std::optional<std::string>((*e.spelling)(expected)) : std::nullopt,
                             e.nets_by_name, e.table);
    if (e.report)
      (*e.report)["padNetsAssigned"].push_back(
          {{"pad", c.ref + "." + pad.number}, {"from", current}, {"to", expected}});
  }
  return text;
}

using PadNetSource = std::function<std::optional<std::string>(std::string_view)>;

FootprintInstance instance_for(const std::string& library_text, const NetlistComponent& c, PadNetSource pad_net,
                               bool nets_by_name, const BoardNetTable* table) {
  FootprintInstance f;
  f.libraryText = library_text;
  f.libId = c.footprint;
  f.reference = c.ref;
  f.value = c.value;
  f.padNet = std::move(pad_net);
  f.netsByName = nets_by_name;
  f.netTable = table;
  return f;
}

// The symbol's fields (MPN, Datasheet, ...) onto a new footprint's text, as
// KiCad's update writes them; `fresh` is that text as read.
Result<std::string> with_symbol_fields(std::string text, const NetlistComponent& c, const PcbFootprint& fresh) {
  for (const SymbolFieldChange& f : symbol_field_changes(c, fresh)) {
    Result<std::string> with = set_footprint_property(text, f.name, f.to);
    if (!with) return with.error();
    text = std::move(*with);
  }
  return text;
}

Result<std::string> with_symbol_fields_of_text(std::string text, const NetlistComponent& c) {
  Result<Pcb> read = parse_pcb("(kicad_pcb\n\t" + text + "\n)", c.footprint);
  if (!read) return core_error("library_unparsable", c.footprint + ": " + read.error().message);
  if (read->footprints.empty()) return text;
  return with_symbol_fields(std::move(text), c, read->footprints.front());
}

// What the board holds of a replaced footprint beyond its library's text
// stays, as KiCad's own footprint exchange keeps it: its lock, its DNP and
// exclusion flags, and the fields the new footprint lacks.
Result<std::string> kept_board_state(std::string_view old_block, std::string_view new_text) {
  Result<SpanDoc> old = parse_span_tree(old_block);
  if (!old) return old.error();
  const SpanList oc = old->children();
  std::string out = trim_ws(new_text);
  {
    Result<SpanDoc> fresh = parse_span_tree(out);
    if (!fresh) return fresh.error();
    const SpanList nc = fresh->children();
    std::string carry;
    for (const SpanNode* op : span_children_named(oc, "property")) {
      const std::string_view name = span_text_at(op->children(), 1).value_or("");
      if (name.empty() || mandatory_footprint_field(name) || !footprint_field_nodes(nc, name).empty()) continue;
      carry += "\n\t\t" + std::string(node_text(old_block, *op));
    }
    if (!carry.empty()) {
      const std::vector<const SpanNode*> props = span_children_named(nc, "property");
      const std::size_t at = props.empty() ? nc[1].end : props.back()->end;
      out.insert(at, carry);
    }
  }
  const json flags = footprint_attributes_json(oc);
  FootprintAttributesChange kept;
  for (const char* key : {"dnp", "excludeFromBom", "excludeFromPosFiles"})
    if (flags[key] == true) kept.flags.emplace_back(key, true);
  if (!kept.flags.empty()) {
    Result<std::string> next = set_footprint_attributes(out, kept);
    if (!next) return next.error();
    out = std::move(*next);
  }
  if (footprint_locked(oc)) {
    Result<std::string> next = set_footprint_locked(out, true);
    if (!next) return next.error();
    out = std::move(*next);
  }
  return "\t" + out;
}

CoreError duplicate_references(std::vector<std::string> refs) {
  std::string listed;
  for (const std::string& r : refs) listed += (listed.empty() ? "" : ", ") + r;
  return with_detail(core_error("duplicate_references",
                                "two or more board footprints share a reference the schematic names: " + listed +
                                    "; the update could not tell which one a symbol means"),
                     "references", refs);
}

}  // namespace

std::string set_pad_nets_text(std::string_view footprint, std::string_view pad_number,
                              const std::optional<std::string>& net, bool nets_by_name, const BoardNetTable* net_table) {
  Result<SpanDoc> fp = parse_span_tree(footprint);
  if (!fp || !fp->is_list()) return std::string(footprint);
  const std::string list = net ? net_list_text(*net, nets_by_name, net_table) : std::string();
  std::vector<TextEdit> edits;
  for (const SpanNode* pad : span_children_named(fp->children(), "pad")) {
    if (span_text_at(pad->children(), 1) != std::optional<std::string_view>(pad_number)) continue;
    const SpanList pc = pad->children();
    if (const SpanNode* old = span_find_child(pc, "net")) {
      if (net) edits.push_back({old->start, old->end, list});
      else push_delete_edit(edits, footprint, old->start, old->end);
      continue;
    }
    if (!net) continue;
    if (const SpanNode* uuid = span_find_child(pc, "uuid")) {
      edits.push_back({uuid->start, uuid->start, list + "\n\t\t\t"});
    } else {
      std::size_t close = pad->end - 1;
      std::size_t trimmed = close;
      while (trimmed > pad->start && std::string_view(" \t\r\n").find(footprint[trimmed - 1]) != std::string_view::npos)
        --trimmed;
      edits.push_back({trimmed, close, " " + list});
    }
  }
  Result<std::string> out = apply_text_edits(footprint, std::move(edits));
  return out ? std::move(*out) : std::string(footprint);
}

Result<SchematicUpdate> apply_schematic_update(std::string_view board_text, const Pcb& pcb,
                                               const KicadNetlist& netlist, const SchematicUpdateOptions& options,
                                               const FootprintLibraryLookup& libraries) {
  // Boards of KiCad 5 and older keep (module ...) lists, which KiCad no longer writes.
  if (std::optional<LegacyBoardForm> legacy = legacy_board_form(board_text, board_text_shape(board_text)))
    return legacy_board_error(*legacy);
  std::unordered_map<std::string_view, const NetlistComponent*> components;
  // A symbol kept off the board is none the board needs: its footprint is an extra.
  for (const NetlistComponent& c : netlist.components)
    if (!kept_off_board(c)) components[c.ref] = &c;  // the later one wins

  // Two board footprints with one schematic reference: the update cannot
  // tell which one the symbol means, and would edit only one.
  std::unordered_map<std::string_view, int> on_board;
  std::vector<std::string> duplicates;
  for (const PcbFootprint& fp : pcb.footprints)
    if (++on_board[fp.reference] == 2 && components.count(fp.reference)) duplicates.push_back(fp.reference);
  if (!duplicates.empty()) return duplicate_references(std::move(duplicates));

  // Board footprints and their text blocks go together in file order.
  const std::vector<ByteSpan> blocks = footprint_spans(board_text);
  const std::optional<std::int64_t> board_version = board_file_version(board_text.substr(0, kFileVersionHead));
  if (blocks.size() != pcb.footprints.size())
    return core_error("board_unparsable", "the board's footprints could not be matched to their text (" +
                                              std::to_string(blocks.size()) + " blocks, " +
                                              std::to_string(pcb.footprints.size()) + " footprints read)");

  json report = {{"valuesUpdated", json::array()},   {"fieldsUpdated", json::array()},
                 {"padNetsAssigned", json::array()},
                 {"footprintsAdded", json::array()}, {"footprintsReplaced", json::array()},
                 {"extrasMarked", json::array()},    {"extrasDeleted", json::array()},
                 {"relinked", json::array()},        {"notApplied", json::array()},
                 {"netsDeclared", json::array()}};
  const ExpectedPadNets expected(netlist.nets);
  BoardNetTable table;
  long long next_code = 0;
  for (const PcbNet& n : pcb.nets)
    if (n.code) {
      table[n.name] = *n.code;
      next_code = std::max<long long>(next_code, *n.code);
    }
  ++next_code;
  std::vector<TextEdit> edits;
  const NetSpelling spelling(pcb);
  // A component's pads take the nets the netlist gives them, as the board spells them.
  auto pad_net_of = [&expected, &spelling](const NetlistComponent& c) -> PadNetSource {
    return [&expected, &spelling, ref = c.ref](std::string_view number) -> std::optional<std::string> {
      const std::optional<std::string_view> found = expected.find(ref, number);
      if (!found) return std::nullopt;
      return spelling(std::string(*found));
    };
  };

  if (!pcb.nets_by_name) {
    std::string declared;
    for (const NetlistNet& net : netlist.nets) {
      const std::string name = spelling(net.name);
      if (table.count(name)) continue;
      declared += "\n\t(net " + std::to_string(next_code) + " " + sexpr_quote_simple(name) + ")";
      report["netsDeclared"].push_back(name);
      table[name] = next_code++;
    }
    if (!declared.empty()) {
      std::optional<std::size_t> after;
      for (const ByteSpan& s : top_level_spans(board_text))
        if (board_text.substr(s.first, s.second - s.first).starts_with("(net ")) after = s.second;
      if (!after) return core_error("board_unparsable", "a numbered-net board without a net table");
      edits.push_back({*after, *after, std::move(declared)});
    }
  }

  for (std::size_t i = 0; i < pcb.footprints.size(); ++i) {
    const PcbFootprint& fp = pcb.footprints[i];
    const auto [start, end] = blocks[i];
    const std::string_view block = board_text.substr(start, end - start);
    const auto found = components.find(fp.reference);
    if (found == components.end()) {
      if (is_board_only_footprint(fp)) continue;
      if (options.deleteExtra) {
        push_delete_edit(edits, board_text, start, end);
        report["extrasDeleted"].push_back(fp.reference);
      } else if (block.find(kNotInSchematicMarker) == std::string_view::npos) {
        edits.push_back({start, end, marked_text(block)});
        report["extrasMarked"].push_back(fp.reference);
      }
      continue;
    }
    const NetlistComponent& c = *found->second;
    BlockEdit e{&c, &expected, pcb.nets_by_name, &table, &spelling, &report};
    if (options.updateFootprints && !c.footprint.empty() && c.footprint != fp.lib_id) {
      Result<std::string> lib = libraries.resolve(c.footprint);
      FootprintInstance instance;
      if (lib) instance = instance_for(*lib, c, pad_net_of(c), pcb.nets_by_name, &table);
      instance.x = fp.at ? fp.at->x : 0;
      instance.y = fp.at ? fp.at->y : 0;
      instance.rotation = fp.at ? fp.at->rotation.value_or(0) : 0;
      instance.layer = fp.layer.value_or("F.Cu");
      instance.uuid = fp.uuid.value_or(new_uuid());
      instance.path = expected_symbol_path(c);
      if (!instance.path) instance.path = fp.path;
      Result<std::string> replaced = lib ? footprint_instance_text(instance) : Result<std::string>(lib.error());
      if (replaced) replaced = kept_board_state(block, *replaced);
      if (replaced) replaced = with_symbol_fields_of_text(std::move(*replaced), c);
      if (replaced) replaced = footprint_in_board_form(*replaced, board_version);
      if (!replaced && replaced.error().code == "field_needs_upgrade") return replaced.error();
      if (replaced) {
        // A new footprint: its value, link and nets came with it.
        edits.push_back({start, end, trim_ws(*replaced)});
        report["footprintsReplaced"].push_back({{"ref", c.ref}, {"from", fp.lib_id}, {"to", c.footprint}});
        continue;
      }
      report["notApplied"].push_back(
          {{"ref", c.ref}, {"change", "footprint"}, {"to", c.footprint}, {"reason", replaced.error().message}});
    }
    Result<std::string> updated = update_block(std::string(block), fp, e);
    if (!updated) return updated.error();
    if (*updated != block) edits.push_back({start, end, std::move(*updated)});
  }

  // Missing footprints in a row 5 mm below the outline, left to right.
  double cursor = pcb.outline ? pcb.outline->min_x : 0;
  const double baseline = pcb.outline ? pcb.outline->max_y + 5 : 0;
  std::string added;
  for (const NetlistComponent& c : netlist.components) {
    if (c.footprint.empty() || on_board.count(c.ref) || kept_off_board(c)) continue;
    auto not_added = [&](const std::string& reason) {
      report["notApplied"].push_back({{"ref", c.ref}, {"change", "add"}, {"footprint", c.footprint}, {"reason", reason}});
    };
    Result<std::string> lib = libraries.resolve(c.footprint);
    if (!lib) {
      not_added(lib.error().message);
      continue;
    }
    FootprintInstance instance = instance_for(*lib, c, pad_net_of(c), pcb.nets_by_name, &table);
    instance.uuid = new_uuid();
    // Its box, on a probe at the origin without a path; a library that does
    // not make a footprint stops the update.
    Result<std::string> probe = footprint_instance_text(instance);
    if (!probe) return probe.error();
    Result<Pcb> probed = parse_pcb("(kicad_pcb\n\t" + *probe + "\n)", c.footprint);
    if (!probed) return core_error("library_unparsable", c.footprint + ": " + probed.error().message);
    FootprintBox box{};
    box.box = {-1, -1, 1, 1};
    if (!probed->footprints.empty()) {
      box = footprint_box(probed->footprints.front(), 0, 0, 0);
      if (box.source == "position") box.box = {-1, -1, 1, 1};
    }
    const double x = round_scaled_signed(cursor - box.box.minX, 1e6);
    const double y = round_scaled_signed(baseline - box.box.minY, 1e6);
    instance.x = x;
    instance.y = y;
    instance.uuid = new_uuid();
    instance.path = expected_symbol_path(c);
    Result<std::string> placed = footprint_instance_text(instance);
    if (!placed) return placed.error();
    const PcbFootprint none{};
    Result<std::string> text =
        with_symbol_fields(trim_ws(*placed), c, probed->footprints.empty() ? none : probed->footprints.front());
    if (!text) return text.error();
    Result<std::string> formed = footprint_in_board_form(*text, board_version);
    if (!formed) return formed.error();
    added += "\n\t" + *formed;
    report["footprintsAdded"].push_back({{"ref", c.ref}, {"footprint", c.footprint}, {"x", x}, {"y", y}});
    cursor += box.box.maxX - box.box.minX + 1;
  }
  if (!added.empty()) {
    std::size_t at;
    if (!blocks.empty()) {
      at = blocks.back().second;
    } else {
      at = board_text.find_last_not_of(" \t\r\n");
      if (at == std::string_view::npos || board_text[at] != ')') return core_error("board_unparsable", "the board text does not end its list");
    }
    edits.push_back({at, at, std::move(added)});
  }

  Result<std::string> out = apply_text_edits(board_text, std::move(edits));
  if (!out) return core_error("board_unparsable", out.error().message);
  return SchematicUpdate{std::move(*out), std::move(report)};
}

}  // namespace kcore
