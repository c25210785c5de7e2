#include "kicad-core/board_edit/class_rooms.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/board_edit/component_classes.h"
#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/sexpr/span_tree.h"

namespace kcore {
namespace class_rooms_file {

std::string class_element(std::string_view name) { return "(class " + sexpr_quote_simple(name) + ")"; }

bool same_ref(std::string_view a, std::string_view b) { return ascii_upper(a) == ascii_upper(b); }

}  // namespace class_rooms_file

Result<ClassMembership> add_component_class(std::string_view board, std::string_view name,
                                            const std::vector<std::string>& members) {
  using namespace class_rooms_file;
  Result<std::string> stripped = remove_component_class(board, name);
  if (!stripped) return stripped.error();
  const std::string& text = *stripped;
  Result<SpanDoc> doc = parse_span_tree(std::string_view(text));
  if (!doc) return core_error("board_unparsable", doc.error().message);
  const std::string element = class_element(name);
  std::vector<TextEdit> edits;
  std::vector<std::string> found;  // upper-cased references of edited footprints
  for (const SpanNode& item : doc->children()) {
    if (span_head(item.children()) != "footprint") continue;
    const std::string ref(span_reference(item.children()).value_or(""));
    if (ref.empty() || std::none_of(members.begin(), members.end(), [&](const std::string& m) { return same_ref(m, ref); }))
      continue;
    found.push_back(ascii_upper(ref));
    if (const SpanNode* list = span_find_child(item.children(), "component_classes")) {
      edits.push_back({list->end - 1, list->end - 1, " " + element});
      continue;
    }
    const SpanNode* after = span_find_child(item.children(), "layer");
    if (!after) {
      const SpanList children = item.children();
      if (children.size() < 2) return core_error("edit_failed", "footprint " + ref + " has no place for its class");
      after = &children[1];
    }
    edits.push_back({after->end, after->end, "\n\t\t(component_classes\n\t\t\t" + element + "\n\t\t)"});
  }
  Result<std::string> out = apply_text_edits(text, std::move(edits));
  if (!out) return core_error("edit_failed", out.error().message);
  ClassMembership result{std::move(*out), {}, {}};
  for (const std::string& m : members)
    (std::find(found.begin(), found.end(), ascii_upper(m)) != found.end() ? result.members : result.missing).push_back(m);
  return result;
}

std::optional<std::array<double, 4>> member_pad_box(const nlohmann::json& pads, const std::vector<std::string>& members,
                                                    double margin) {
  using class_rooms_file::same_ref;
  double x0 = std::numeric_limits<double>::max(), y0 = x0, x1 = std::numeric_limits<double>::lowest(), y1 = x1;
  bool any = false;
  if (!pads.is_array()) return std::nullopt;
  for (const nlohmann::json& p : pads) {
    if (!p.is_object() || !p.contains("ref") || !p["ref"].is_string()) continue;
    const std::string ref = p["ref"].get<std::string>();
    if (std::none_of(members.begin(), members.end(), [&](const std::string& m) { return same_ref(m, ref); })) continue;
    auto num = [&](const char* k) { return p.contains(k) && p[k].is_number() ? p[k].get<double>() : 0.0; };
    const double s = std::max(num("sizeX"), num("sizeY")), x = num("x"), y = num("y");
    x0 = std::min(x0, x - s / 2), y0 = std::min(y0, y - s / 2), x1 = std::max(x1, x + s / 2), y1 = std::max(y1, y + s / 2);
    any = true;
  }
  if (!any) return std::nullopt;
  return std::array<double, 4>{x0 - margin, y0 - margin, x1 + margin, y1 + margin};
}

nlohmann::json rounded_box_json(const std::array<double, 4>& b, bool standard) {
  auto r = [](double v) {
    const double out = round4(v);
    return out == 0 ? 0.0 : out;
  };
  return standard ? nlohmann::json::array({r(b[0]), r(-b[3]), r(b[2]), r(-b[1])})
                  : nlohmann::json::array({r(b[0]), r(b[1]), r(b[2]), r(b[3])});
}

std::string room_zone_text(std::string_view name, const std::array<double, 4>& b) {
  auto xy = [](double x, double y) { return "(xy " + format_decimal4(x) + " " + format_decimal4(y) + ")"; };
  return "\t(zone\n\t\t(net 0)\n\t\t(net_name \"\")\n\t\t(layers \"F.Cu\" \"B.Cu\")\n\t\t(uuid \"" + new_uuid() +
         "\")\n\t\t(name " + sexpr_quote_simple(room_zone_name(name)) +
         ")\n\t\t(hatch edge 0.5)\n\t\t(connect_pads\n\t\t\t(clearance 0)\n\t\t)\n\t\t(min_thickness 0.25)\n"
         "\t\t(keepout\n\t\t\t(tracks allowed)\n\t\t\t(vias allowed)\n\t\t\t(pads allowed)\n\t\t\t(copperpour allowed)\n"
         "\t\t\t(footprints allowed)\n\t\t)\n\t\t(placement\n\t\t\t(enabled no)\n\t\t\t(sheetname \"\")\n\t\t)\n"
         "\t\t(fill\n\t\t\t(thermal_gap 0.5)\n\t\t\t(thermal_bridge_width 0.5)\n\t\t\t(island_removal_mode 0)\n\t\t)\n"
         "\t\t(polygon\n\t\t\t(pts\n\t\t\t\t" +
         xy(b[0], b[1]) + " " + xy(b[2], b[1]) + " " + xy(b[2], b[3]) + " " + xy(b[0], b[3]) + "\n\t\t\t)\n\t\t)\n\t)";
}

}  // namespace kcore
