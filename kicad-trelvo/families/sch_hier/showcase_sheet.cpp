// The showcase sheet: library symbols measured, laid out in rows on one new
// sheet. The sheet is made by the family's own create handler and filled by
// the sch_edit batch, so their checks, writes and backups apply unchanged.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/schematic/symedit.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/sch_hier/handlers.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/verbs.h"

namespace trelvo::verbs_sch_hier {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr double kShowcaseMargin = 15.24;
constexpr double kShowcaseGap = 12.7;
constexpr double kShowcaseGrid = 2.54;
constexpr std::size_t kShowcasePerRow = 6;

struct MeasuredSymbol {
  std::string name, prefix;
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
};

struct ShowcasePaper {
  const char* name;
  double width, height;
};
constexpr ShowcasePaper kShowcasePapers[] = {
    {"A4", 297, 210}, {"A3", 420, 297}, {"A2", 594, 420}, {"A1", 841, 594}, {"A0", 1189, 841}};

std::vector<std::string> showcase_names(const std::string& list) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(';', start), list.size());
    std::string piece = kcore::trim_ws(list.substr(start, end - start));
    if (!piece.empty()) names.push_back(std::move(piece));
    start = end + 1;
  }
  return names;
}

double number_or_zero(const json& v) { return v.is_number() ? v.get<double>() : 0.0; }

// Reference "U?" or "R1" gives "U" / "R"; nothing left gives "U".
std::string designator_prefix(const json& info) {
  std::string ref = "U";
  if (const json* fields = kcore::arg_ptr(info, "fields"); fields && fields->is_object())
    if (auto it = fields->find("Reference"); it != fields->end() && it->is_string()) ref = it->get<std::string>();
  while (!ref.empty() && (std::isdigit(static_cast<unsigned char>(ref.back())) || ref.back() == '?')) ref.pop_back();
  return ref.empty() ? "U" : ref;
}

MeasuredSymbol measure(const std::string& name, const json& info, const kcore::Result<json>& summary) {
  std::vector<std::pair<double, double>> points;
  if (summary)
    for (const char* key : {"bodyRectangle", "polylineBox"})
      if (const json* box = kcore::arg_ptr(*summary, key); box && box->is_array() && box->size() == 4) {
        points.emplace_back(number_or_zero((*box)[0]), number_or_zero((*box)[1]));
        points.emplace_back(number_or_zero((*box)[2]), number_or_zero((*box)[3]));
      }
  if (const json* pins = kcore::arg_ptr(info, "pins"); pins && pins->is_array())
    for (const json& pin : *pins) {
      const json* unit = kcore::arg_ptr(pin, "unit");
      const bool first_unit = !unit || !unit->is_number_integer() || unit->get<long long>() <= 1;
      const json* at = kcore::arg_ptr(pin, "at");
      if (first_unit && at && at->is_array() && at->size() >= 2 && (*at)[0].is_number() && (*at)[1].is_number())
        points.emplace_back((*at)[0].get<double>(), (*at)[1].get<double>());
    }
  if (points.empty()) points = {{-2.54, -2.54}, {2.54, 2.54}};
  MeasuredSymbol m{name, designator_prefix(info), points[0].first, points[0].second, points[0].first,
                   points[0].second};
  for (const auto& [x, y] : points) {
    m.minX = std::min(m.minX, x), m.maxX = std::max(m.maxX, x);
    m.minY = std::min(m.minY, y), m.maxY = std::max(m.maxY, y);
  }
  return m;
}

// Nearest grid multiple; std::round breaks a tie away from zero.
double snap(double v) { return std::round(v / kShowcaseGrid) * kShowcaseGrid; }

struct ShowcaseLayout {
  std::vector<std::pair<double, double>> anchors;
  double width = 0, height = 0;
};

ShowcaseLayout lay_out(const std::vector<MeasuredSymbol>& symbols) {
  ShowcaseLayout layout;
  double y_cursor = kShowcaseMargin;
  for (std::size_t row = 0; row < symbols.size(); row += kShowcasePerRow) {
    const std::size_t end = std::min(symbols.size(), row + kShowcasePerRow);
    double row_height = 0, x_cursor = kShowcaseMargin;
    for (std::size_t i = row; i < end; ++i) {
      const MeasuredSymbol& s = symbols[i];
      row_height = std::max(row_height, s.maxY - s.minY);
      layout.anchors.emplace_back(snap(x_cursor - s.minX), snap(y_cursor + s.maxY));
      x_cursor += (s.maxX - s.minX) + kShowcaseGap;
    }
    layout.width = std::max(layout.width, x_cursor - kShowcaseGap + kShowcaseMargin);
    y_cursor += row_height + kShowcaseGap;
  }
  layout.height = y_cursor - kShowcaseGap + kShowcaseMargin;
  return layout;
}

json page_for(double width, double height) {
  for (const ShowcasePaper& p : kShowcasePapers)
    if (p.width >= width && p.height >= height) return {{"paper", p.name}};
  return {{"paper", "custom"}, {"width", 10 * std::ceil(width / 10)}, {"height", 10 * std::ceil(height / 10)}};
}

}  // namespace

json place_on_sch(const json& args) {
  const std::optional<std::string> library = string_arg(args, "libraryPath");
  if (!library || kcore::trim_ws(*library).empty())
    return error_reply("missing_arg", "libraryPath is required", "Pass the .kicad_sym file.");
  const std::vector<std::string> names = showcase_names(string_arg(args, "symbolName").value_or(""));
  if (names.empty()) return error_reply("missing_arg", "symbolName is required", "One symbol, or several as 'A;B;C'.");

  const fs::path library_path(kcore::trim_ws(*library));
  const std::string library_shown = kcore::to_forward_slashes(library_path);
  std::string text;
  if (std::optional<std::string> why = kplat::read_file(library_path, text))
    return error_reply("file_not_found", "cannot read " + library_shown + ": " + *why,
                       "Pass the .kicad_sym's absolute path.");

  std::vector<MeasuredSymbol> measured;
  for (const std::string& name : names) {
    kcore::Result<json> info = kcore::symbol_info(text, name);
    if (!info)
      return error_reply("symbol_not_found", info.error().message, "kicad_list_symbols shows the names in a library.");
    measured.push_back(measure(name, *info, kcore::symbol_summary(text, name)));
  }
  text.clear();
  text.shrink_to_fit();

  std::string nickname = kcore::file_stem_string(library_path);
  if (nickname.empty()) nickname = "Lib";
  const std::optional<std::string> sch_arg = string_arg(args, "schPath");
  const fs::path sheet = sch_arg && !kcore::trim_ws(*sch_arg).empty()
                             ? fs::path(kcore::trim_ws(*sch_arg))
                             : library_path.parent_path() / (nickname + "-sheet.kicad_sch");
  const std::string sheet_shown = kcore::to_forward_slashes(sheet);

  const ShowcaseLayout layout = lay_out(measured);
  const json page = page_for(layout.width, layout.height);

  std::map<std::string, int> counters;
  json ops = json::array();
  for (std::size_t i = 0; i < measured.size(); ++i) {
    const MeasuredSymbol& s = measured[i];
    ops.push_back({{"op", "place_symbol"},
                   {"libId", nickname + ":" + s.name},
                   {"libraryPath", library_shown},
                   {"reference", s.prefix + std::to_string(++counters[s.prefix])},
                   {"value", s.name},
                   {"at", {layout.anchors[i].first, layout.anchors[i].second}}});
  }
  const json size = {layout.width, layout.height};

  if (kcore::safety_flag(args, "dryRun"))
    return {{"success", true},
            {"dryRun", true},
            {"sheet", sheet_shown},
            {"page", page},
            {"sizeMm", size},
            {"placements", ops},
            {"output", "Would place " + std::to_string(ops.size()) + " symbol(s) on a new " +
                           page["paper"].get<std::string>() + " sheet"}};

  std::string title;
  for (const std::string& name : names) title += (title.empty() ? "" : ", ") + name;
  json create = {{"filePath", sheet_shown}, {"title", string_arg(args, "title").value_or(title)}, {"dryRun", false}};
  for (const auto& [key, value] : page.items()) create[key] = value;
  if (auto rev = string_arg(args, "revision")) create["rev"] = *rev;
  json comments = json::object();
  if (auto d = string_arg(args, "description")) comments["1"] = *d;
  if (auto d = string_arg(args, "drawnBy")) comments["2"] = "Drawn by " + *d;
  if (auto n = string_arg(args, "number")) comments["3"] = "Document " + *n;
  if (!comments.empty()) create["comments"] = comments;

  json created = verbs_sch_hier_create::sch_create(create);
  if (!created.value("success", false)) return created;
  json batch = run_composite_step("kicad_sch_batch", {{"filePath", sheet_shown}, {"ops", ops}});
  if (!batch.value("success", false)) return batch;
  return {{"success", true},
          {"sheet", sheet_shown},
          {"page", page},
          {"sizeMm", size},
          {"placed", batch.contains("results") ? batch["results"] : json::array()},
          {"output", "Placed " + std::to_string(names.size()) + " symbol(s) on " + sheet_shown},
          {"_hint", "kicad_render_schematic {filePath} shows it; kicad_open_schematic opens it in KiCad."}};
}

}  // namespace trelvo::verbs_sch_hier
