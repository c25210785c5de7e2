// The CSV texts of the bill of materials: the full list, JLCPCB's BOM and
// placement (CPL) files, and the Mouser and DigiKey BOM uploads.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/part_rules/csv_text.h"
#include "zelk-eda-checks/bom/bom.h"
#include "zelk-eda-checks/helpers.h"

namespace edachecks {

using nlohmann::json;

namespace {

using CsvRows = std::vector<std::vector<std::string>>;

std::string line_text(const json& line, std::string_view key) { return json_value_text(member(line, key)); }

std::string designators_cell(const json& line) {
  std::string out;
  for (const json& d : array_at(line, "designators")) {
    if (!out.empty()) out += ",";
    out += json_value_text(&d);
  }
  return out;
}

bool line_purchased(const json& line) {
  const json* p = member(line, "purchase");
  return !(p && p->is_boolean() && !p->get<bool>());
}

std::uint64_t line_quantity(const json& line) {
  const json* q = member(line, "quantity");
  if (q && q->is_number_unsigned()) return q->get<std::uint64_t>();
  if (q && q->is_number_integer() && q->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(q->get<std::int64_t>());
  return 0;
}

// Millimetres rounded to four decimals (halves away from zero) with the unit,
// as JLCPCB's placement file has them; -0 is written 0.
std::string mid_text(double mm) {
  std::string t = fixed_text(round_places(mm, 4), 4);
  if (t == "-0.0000") t = "0.0000";
  return t + "mm";
}

std::string footprint_name(const std::string& footprint) {
  const std::size_t colon = footprint.rfind(':');
  return colon == std::string::npos ? footprint : footprint.substr(colon + 1);
}

// The turn in 0..360, to the thousandth: -90 gives 270, 450 gives 90.
std::string rotation_text(double degrees) {
  double r = std::fmod(degrees, 360.0);
  if (r < 0) r += 360.0;
  return shortest_number(round3(r));
}

std::string vendor_csv(const json& lines, const char* vendor_key, const char* vendor_header, std::uint64_t boards) {
  CsvRows rows = {{vendor_header, "Manufacturer Part Number", "Manufacturer", "Quantity", "Customer Reference"}};
  const std::uint64_t per_board = boards == 0 ? 1 : boards;
  for (const json& line : lines) {
    if (!line_purchased(line)) continue;
    const std::string vendor = line_text(line, vendor_key), mpn = line_text(line, "mpn");
    if (vendor.empty() && mpn.empty()) continue;
    rows.push_back({vendor, mpn, line_text(line, "manufacturer"), std::to_string(line_quantity(line) * per_board),
                    designators_cell(line)});
  }
  return render_csv(rows);
}

}  // namespace

std::string render_csv(const std::vector<std::vector<std::string>>& rows) {
  return kcore::part_rules::csv_text(rows, "\r\n");
}

std::vector<CplRow> bom_cpl_rows(const std::vector<BomPart>& parts) {
  std::vector<const BomPart*> placed;
  for (const BomPart& p : parts)
    if (!p.dnp && !p.excluded && !marked_not_purchased(p.params) && p.placement) placed.push_back(&p);
  std::stable_sort(placed.begin(), placed.end(),
                   [](const BomPart* a, const BomPart* b) { return designator_text_less(a->designator, b->designator); });
  std::vector<CplRow> rows;
  for (const BomPart* p : placed)
    rows.push_back({p->designator, p->placement->x, p->placement->y, p->placement->rotation, p->placement->bottom});
  return rows;
}

json bom_csv_files(const json& lines, const std::vector<CplRow>& placed, std::uint64_t boards,
                   JlcFootprintCell footprint) {
  CsvRows full = {{"Line", "Quantity", "Designators", "Value", "Comment", "Description", "Footprint", "Package", "MPN",
                   "Manufacturer", "Mouser Part #", "DigiKey Part #", "LCSC Part #"}};
  CsvRows jlc = {{"Comment", "Designator", "Footprint", "LCSC Part #"}};
  std::size_t n = 0;
  for (const json& line : lines) {
    full.push_back({std::to_string(++n), line_text(line, "quantity"), designators_cell(line), line_text(line, "value"),
                    line_text(line, "comment"), line_text(line, "description"), line_text(line, "footprint"),
                    line_text(line, "package"), line_text(line, "mpn"), line_text(line, "manufacturer"),
                    line_text(line, "mouser"), line_text(line, "digikey"), line_text(line, "lcsc")});
    if (!line_purchased(line)) continue;
    const std::string fp = line_text(line, "footprint");
    jlc.push_back({line_text(line, "value"), designators_cell(line),
                   footprint == JlcFootprintCell::Name ? footprint_name(fp) : fp, line_text(line, "lcsc")});
  }
  CsvRows cpl = {{"Designator", "Mid X", "Mid Y", "Layer", "Rotation"}};
  for (const CplRow& p : placed)
    cpl.push_back({p.designator, mid_text(p.x), mid_text(p.y), p.bottom ? "Bottom" : "Top", rotation_text(p.rotation)});
  return json::array({{{"name", "bom.csv"}, {"text", render_csv(full)}},
                      {{"name", "bom-jlcpcb.csv"}, {"text", render_csv(jlc)}},
                      {{"name", "cpl-jlcpcb.csv"}, {"text", render_csv(cpl)}},
                      {{"name", "bom-mouser.csv"}, {"text", vendor_csv(lines, "mouser", "Mouser Part Number", boards)}},
                      {{"name", "bom-digikey.csv"}, {"text", vendor_csv(lines, "digikey", "Digi-Key Part Number", boards)}}});
}

}  // namespace edachecks
