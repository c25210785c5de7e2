#include "kicad-core/board_edit/cross_probe.h"

#include <algorithm>
#include <system_error>

#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace cross_probe_file {

std::string text_or_empty(std::optional<std::string_view> v) { return v ? std::string(*v) : std::string(); }

std::optional<std::string> nonempty(std::optional<std::string_view> v) {
  if (!v || v->empty()) return std::nullopt;
  return std::string(*v);
}

// The value of (property "name" "value" ...), empty when absent.
std::string symbol_property(SpanList children, std::string_view name) {
  for (const SpanNode* p : span_children_named(children, "property")) {
    const SpanList c = p->children();
    if (span_text_at(c, 1) == name) return text_or_empty(span_text_at(c, 2));
  }
  return {};
}

// "P|R" of every (path P ... (reference R)) under the instances list.
std::vector<std::string> symbol_instance_entries(SpanList children) {
  std::vector<std::string> out;
  const SpanNode* instances = span_find_child(children, "instances");
  if (!instances) return out;
  span_walk_lists(*instances, [&](const SpanNode& list) {
    const SpanList c = list.children();
    if (!span_head_is("path", c)) return;
    const std::optional<std::string_view> path = span_text_at(c, 1);
    const std::optional<std::string_view> ref = span_child_value(c, "reference");
    if (path && ref) out.push_back(std::string(*path) + "|" + std::string(*ref));
  });
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

bool symbol_answers(const SchematicSymbol& s, const CrossProbeQuery& q) {
  if (q.symbolUuid && *q.symbolUuid == s.uuid) return true;
  if (!q.reference) return false;
  if (equal_ignoring_case(*q.reference, s.reference)) return true;
  const std::string tail = "|" + *q.reference;
  return std::any_of(s.instances.begin(), s.instances.end(),
                     [&](const std::string& i) { return i.ends_with(tail); });
}

}  // namespace cross_probe_file

std::vector<SheetText> read_sheet_folder(const std::filesystem::path& folder) {
  std::vector<SheetText> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& p = it->path();
    if (p.extension() != ".kicad_sch") continue;
    std::optional<std::string> text = kplat::read_file(p);
    if (text) out.emplace_back(p.filename().string(), std::move(*text));
  }
  std::sort(out.begin(), out.end(), [](const SheetText& a, const SheetText& b) { return a.first < b.first; });
  return out;
}

std::vector<SchematicSymbol> schematic_symbols(const std::vector<SheetText>& sheets) {
  using namespace cross_probe_file;
  std::vector<SchematicSymbol> out;
  for (const auto& [file, text] : sheets) {
    Result<SpanDoc> doc = parse_span_tree(std::string_view(text));
    if (!doc) continue;
    // Direct children only: the library's own symbols sit inside (lib_symbols ...).
    for (const SpanNode& node : doc->children()) {
      const SpanList c = node.children();
      if (!node.is_list() || !span_head_is("symbol", c)) continue;
      const std::optional<std::string> uuid = span_uuid_child(c);
      if (!uuid) continue;
      out.push_back({file, std::string(*uuid), symbol_instance_entries(c), symbol_property(c, "Reference"),
                     text_or_empty(span_child_value(c, "lib_id")), symbol_property(c, "Value")});
    }
  }
  return out;
}

std::string last_path_segment(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<CrossProbe> cross_probe_board(std::string_view board_text, const std::vector<SheetText>& sheets,
                                     const CrossProbeQuery& query) {
  using namespace cross_probe_file;
  Result<SpanDoc> doc = parse_board_spans(board_text);
  if (!doc) return doc.error();
  if (!query.reference && !query.symbolUuid && !query.path)
    return unchanged_error("missing_arg", "Pass reference (\"U1\"), symbolUuid or path (\"/<sheet uuid>/<symbol uuid>\")");
  const std::vector<SchematicSymbol> symbols = schematic_symbols(sheets);

  CrossProbe out;
  for (const SpanNode* fp : footprints_of_board(doc->children())) {
    const SpanList c = fp->children();
    const std::string ref = footprint_reference(c);
    const std::optional<std::string> path = nonempty(span_child_value(c, "path"));
    const bool hit = (query.reference && equal_ignoring_case(ref, *query.reference)) ||
                     (query.symbolUuid && path && last_path_segment(*path) == *query.symbolUuid) ||
                     (query.path && path && *path == *query.path);
    if (!hit) continue;
    CrossProbeMatch m;
    m.ref = ref;
    if (const auto uuid = span_uuid_child(c)) m.footprintUuid = std::string(*uuid);
    if (const auto lib = span_text_at(c, 1)) m.footprint = std::string(*lib);
    m.side = footprint_layer(c);
    std::tie(m.x, m.y, m.rotation) = span_at(c);
    m.symbolPath = path;
    if (path) m.symbolUuid = nonempty(last_path_segment(*path));
    if (const auto v = span_child_value(c, "sheetname")) m.sheetName = std::string(*v);
    if (const auto v = span_child_value(c, "sheetfile")) m.sheetFile = std::string(*v);
    if (m.symbolUuid)
      for (const SchematicSymbol& s : symbols)
        if (s.uuid == *m.symbolUuid) {
          m.symbol = s;
          break;
        }
    m.linked = path.has_value();
    out.matches.push_back(std::move(m));
  }
  if (out.matches.empty())
    for (const SchematicSymbol& s : symbols)
      if (symbol_answers(s, query)) {
        out.symbolWithoutFootprint = s;
        break;
      }
  return out;
}

}  // namespace kcore
