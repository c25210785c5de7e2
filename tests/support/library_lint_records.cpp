#include "tests/support/library_lint_records.h"

#include <algorithm>
#include <cmath>

#include "kicad-core/board_model/fpedit.h"
#include "kicad-core/board_model/library_census.h"
#include "kicad-core/schematic/symbol_library.h"
#include "kicad-core/schematic/symbols.h"
#include "tests/support/files.h"

namespace trelvo_test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

double lint_number(const json& list, std::size_t i) {
  return list.is_array() && list.size() > i && list[i].is_number() ? list[i].get<double>() : 0.0;
}

bool has_copper_layer(const json& layers) {
  for (const json& l : layers)
    if (l.is_string() && l.get<std::string>().ends_with(".Cu")) return true;
  return false;
}

json lint_pad(const json& pad) {
  const json& at = pad.contains("at") ? pad["at"] : json();
  const double w = lint_number(pad["size"], 0), h = lint_number(pad["size"], 1);
  const double a = (pad["rotation"].is_number() ? pad["rotation"].get<double>() : 0.0) * M_PI / 180;
  const double c = std::fabs(std::cos(a)), s = std::fabs(std::sin(a));
  double hole = 0;
  if (pad["drill"].is_array())
    for (const json& d : pad["drill"]) hole = std::max(hole, d.is_number() ? d.get<double>() : 0.0);
  const std::string type = pad["type"].is_string() ? pad["type"].get<std::string>() : "";
  return {{"number", pad["number"].is_string() ? pad["number"] : json("")},
          {"x", lint_number(at, 0)},
          {"y", lint_number(at, 1)},
          {"w", w * c + h * s},
          {"h", w * s + h * c},
          {"hole", hole},
          {"plated", type != "np_thru_hole"},
          {"mechanical", !has_copper_layer(pad["layers"])}};
}

}  // namespace

json footprint_lint_record(const std::string& name, const json& footprint) {
  json pads = json::array();
  for (const json& pad : footprint["pads"]) pads.push_back(lint_pad(pad));
  json courtyard = nullptr;
  if (const json& c = footprint["courtyard"]; c.is_object())
    courtyard = {lint_number(c["min"], 0), lint_number(c["min"], 1), lint_number(c["max"], 0), lint_number(c["max"], 1)};
  json silk = json::array();
  for (const auto& [key, count] : footprint["graphics"].items())
    if (key.starts_with("F.SilkS ") || key.starts_with("B.SilkS ")) silk.push_back(key);
  json bodies = json::array();
  for (const json& m : footprint["models"]) bodies.push_back(m["path"]);
  return {{"name", name},
          {"pads", std::move(pads)},
          {"courtyard", std::move(courtyard)},
          {"silk", std::move(silk)},
          {"bodies", std::move(bodies)},
          {"description", footprint["description"]}};
}

json symbol_lint_record(const std::string& name, const kcore::SexprNode& symbol) {
  const std::string item = kcore::lib_id_item_name(name);
  json pins = json::array();
  const std::uint32_t units = kcore::lib_symbol_unit_count(symbol, item);
  for (std::uint32_t u = 1; u <= units; ++u)
    for (const kcore::LibraryPin& p : kcore::lib_symbol_pins(symbol, item, u, 1))
      if (p.unit == u || (p.unit == 0 && u == 1))
        pins.push_back({{"number", p.number}, {"name", p.name}, {"type", p.electricalType}});
  std::string mpn;
  for (const char* key : {"MPN", "Manufacturer_Part_Number"})
    if (auto v = kcore::property_value(symbol, key); v && mpn.empty()) mpn = *v;
  return {{"name", name},
          {"pins", std::move(pins)},
          {"footprint", kcore::property_value(symbol, "Footprint").value_or("")},
          {"partNumber", mpn}};
}

void add_footprint_library(const fs::path& pretty, LibraryRecords& out) {
  const std::string lib = pretty.stem().string();
  std::vector<fs::path> files = kcore::pretty_footprint_files(pretty);
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    const std::string text = read_file(file);
    kcore::Result<json> record = kcore::read_footprint_file(text);
    if (!record) {
      out.unread.push_back({{"file", file.string()}, {"error", record.error().message}});
      continue;
    }
    out.footprints.push_back(footprint_lint_record(lib + ":" + file.stem().string(), *record));
  }
}

void add_symbol_library(const fs::path& file, LibraryRecords& out) {
  const std::string lib = file.stem().string();
  kcore::Result<kcore::SexprDoc> doc = kcore::parse_sexpr_file(read_file(file));
  if (!doc) {
    out.unread.push_back({{"file", file.string()}, {"error", doc.error().message}});
    return;
  }
  for (const kcore::SexprNode& c : kcore::sexpr_children(doc->root)) {
    if (!kcore::sexpr_head_is(c, "symbol")) continue;
    const std::string name = kcore::sexpr_arg(c, 0).value_or("");
    kcore::Result<kcore::SexprNode> symbol = kcore::load_symbol_flattened(doc->root, name);
    if (!symbol) {
      out.unread.push_back({{"file", file.string()}, {"part", name}, {"error", symbol.error().message}});
      continue;
    }
    out.symbols.push_back(symbol_lint_record(lib + ":" + name, *symbol));
  }
}

std::vector<fs::path> library_entries(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == extension) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace trelvo_test
