#include "kicad-core/board_model/library_census.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/sexpr/span_tree.h"

namespace kcore {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string_view census_head(const SpanNode& list) {
  const SpanList kids = list.children();
  if (kids.empty()) return {};
  return kids.front().text().value_or(std::string_view());
}

// The numbers after the head of the first child list named `head`.
std::vector<double> census_numbers(const SpanNode& list, std::string_view head) {
  for (const SpanNode& child : list.children()) {
    if (!child.is_list() || census_head(child) != head) continue;
    std::vector<double> out;
    const SpanList kids = child.children();
    for (std::size_t i = 1; i < kids.size(); ++i) {
      const std::optional<std::string_view> t = kids[i].text();
      if (!t) continue;
      char* end = nullptr;
      const std::string s(*t);
      const double v = std::strtod(s.c_str(), &end);
      if (end != s.c_str() && *end == '\0') out.push_back(v);
    }
    return out;
  }
  return {};
}

struct PadBox {
  double minX = std::numeric_limits<double>::infinity();
  double minY = std::numeric_limits<double>::infinity();
  double maxX = -std::numeric_limits<double>::infinity();
  double maxY = -std::numeric_limits<double>::infinity();
  bool any = false;
  void add(double x, double y, double sx, double sy) {
    minX = std::min(minX, x - sx / 2);
    maxX = std::max(maxX, x + sx / 2);
    minY = std::min(minY, y - sy / 2);
    maxY = std::max(maxY, y + sy / 2);
    any = true;
  }
  json to_json() const {
    if (!any) return nullptr;
    return json::array({mm_to_mil_2dp(minX), mm_to_mil_2dp(minY), mm_to_mil_2dp(maxX), mm_to_mil_2dp(maxY)});
  }
};

double census_at(const std::vector<double>& v, std::size_t i) { return i < v.size() ? v[i] : 0.0; }

}  // namespace

double mm_to_mil_2dp(double mm) {
  const double hundredths = mm / 0.0254 * 100.0;
  return std::round(hundredths) / 100.0;  // std::round is half away from zero
}

Result<std::vector<std::string>> library_symbol_names(std::string_view text) {
  Result<SpanDoc> doc = parse_span_tree(text);
  if (!doc) return doc.error();
  std::vector<std::string> names;
  for (const SpanNode& child : doc->root().children()) {
    if (!child.is_list() || census_head(child) != "symbol") continue;
    const SpanList kids = child.children();
    if (kids.size() < 2) continue;
    if (const std::optional<std::string_view> name = kids[1].text()) names.emplace_back(*name);
  }
  return names;
}

std::vector<fs::path> pretty_footprint_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (lowercase_extension(p) == "kicad_mod" && !p.stem().empty()) files.push_back(p);
  }
  return files;
}

Result<std::vector<std::string>> list_pretty_footprints(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    const std::string reason = ec ? ec.message() : (fs::exists(folder, ec) ? "Not a directory" : "No such file or directory");
    return core_error("file_not_found", reason);
  }
  fs::directory_iterator probe(folder, ec);
  if (ec) return core_error("file_not_found", ec.message());
  std::vector<std::string> names;
  for (const fs::path& p : pretty_footprint_files(folder)) names.push_back(file_stem_string(p));
  std::stable_sort(names.begin(), names.end());
  return names;
}

json footprint_census_record(std::string_view name, std::string_view text) {
  Result<SpanDoc> doc = parse_span_tree(text);
  if (!doc) return {{"name", name}, {"error", doc.error().message}};
  std::uint64_t pads = 0;
  std::uint64_t bodies = 0;
  std::map<std::string, std::uint64_t> census;
  PadBox box;
  for (const SpanNode& child : doc->root().children()) {
    if (!child.is_list()) continue;
    const std::string_view head = census_head(child);
    if (head == "pad") {
      ++pads;
      ++census["pad"];
      const std::vector<double> at = census_numbers(child, "at");
      const std::vector<double> size = census_numbers(child, "size");
      box.add(census_at(at, 0), census_at(at, 1), census_at(size, 0), census_at(size, 1));
    } else if (head == "model") {
      ++bodies;
      ++census["model"];
    } else if (head == "zone") {
      ++census["zone"];
    } else if (head.starts_with("fp_")) {
      ++census[std::string(head.substr(3))];
    }
  }
  json counts = json::object();
  for (const auto& [kind, n] : census) counts[kind] = n;
  return {{"name", name}, {"pads", pads}, {"padsBboxMil", box.to_json()}, {"census", counts}, {"bodies", bodies}};
}

json board_part_census(const json& snapshot) {
  const json* comps = arg_ptr(snapshot, "components");
  const json* pads = arg_ptr(snapshot, "pads");
  std::multimap<std::string, const json*> by_ref;
  if (pads && pads->is_array())
    for (const json& pad : *pads)
      if (const json* ref = arg_ptr(pad, "ref"); ref && ref->is_string()) by_ref.emplace(ref->get<std::string>(), &pad);
  json out = json::array();
  if (!comps || !comps->is_array()) return out;
  for (const json& comp : *comps) {
    const std::string ref = json_str_or_empty(arg_ptr(comp, "ref"));
    PadBox box;
    std::set<std::string> nets;
    std::uint64_t count = 0;
    for (auto [it, end] = by_ref.equal_range(ref); it != end; ++it) {
      const json& pad = *it->second;
      ++count;
      box.add(as_f64_or_zero(arg_ptr(pad, "x")), as_f64_or_zero(arg_ptr(pad, "y")),
              as_f64_or_zero(arg_ptr(pad, "sizeX")), as_f64_or_zero(arg_ptr(pad, "sizeY")));
      const std::string net = json_str_or_empty(arg_ptr(pad, "net"));
      if (!net.empty()) nets.insert(net);
    }
    const json* has3d = arg_ptr(comp, "has3d");
    out.push_back({{"name", ref},
                   {"designator", ref},
                   {"pattern", comp.value("pattern", json())},
                   {"side", comp.value("side", json())},
                   {"pads", count},
                   {"padsBboxMil", box.to_json()},
                   {"nets", nets},
                   {"bodies", has3d && has3d->is_boolean() && has3d->get<bool>() ? 1 : 0}});
  }
  return out;
}

}  // namespace kcore
