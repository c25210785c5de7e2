#include "kicad-core/board_model/layer_stack.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/geometry.h"
#include "kicad-core/board_model/reader.h"
#include "kicad-core/board_model/text_validation.h"
#include "kicad-core/base/frame.h"

namespace kcore {

using nlohmann::json;

namespace {

constexpr double kDefaultEpsilon = 4.5;
constexpr double kDefaultCopperMm = 0.035;

struct TableEntry {
  std::string type;
  std::optional<std::string> user_name;
};

double um(double mm) { return round6(mm * 1000.0); }

double dk1000(double epsilon) { return round_scaled(epsilon * 1000.0, 1.0); }

std::optional<std::int64_t> decimal_integer(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

std::map<std::string, TableEntry> layer_table(TokenTree root) {
  std::map<std::string, TableEntry> table;
  for (TokenTree entry : token_tree_find(root, "layers").children()) {
    if (!entry.is_list()) continue;
    const TokenTree name = entry.child(1);
    const TokenTree type = entry.child(2);
    if (!name.is_atom() || !type.is_atom()) continue;
    TableEntry e{std::string(type.text()), std::nullopt};
    if (const TokenTree user = entry.child(3); user.is_atom()) e.user_name = std::string(user.text());
    table[std::string(name.text())] = std::move(e);
  }
  return table;
}

StackLayer stack_record(TokenTree layer) {
  StackLayer record;
  record.name = std::string(token_tree_atom_at(layer, 1).value_or(""));
  record.type = std::string(token_tree_opt_arg1(token_tree_find(layer, "type")).value_or(""));
  std::vector<std::string> materials;
  // Plain values with flags: GCC takes optionals here for uninitialised.
  double thickness = 0, epsilon = kDefaultEpsilon;
  bool has_thickness = false;
  double weighted = 0;
  bool has_epsilon_item = false;
  auto close_sublayer = [&] {
    if (has_thickness) {
      record.thicknessMm += thickness;
      weighted += thickness * epsilon;
    }
    has_thickness = false;
    epsilon = kDefaultEpsilon;
  };
  TokenChildren items = layer.children();
  items.drop_front(2);
  for (TokenTree item : items) {
    if (item.is_atom()) {
      if (item.text() == "addsublayer") close_sublayer();
      continue;
    }
    const auto head = token_tree_head(item);
    if (!head) continue;
    if (*head == "thickness") {
      if (auto t = token_tree_number_at(item, 1)) {
        thickness = *t;
        has_thickness = true;
      }
    } else if (*head == "epsilon_r") {
      has_epsilon_item = true;
      if (auto e = token_tree_number_at(item, 1)) epsilon = *e;
    } else if (*head == "material") {
      if (auto m = token_tree_atom_at(item, 1)) {
        const std::string text(*m);
        if (std::find(materials.begin(), materials.end(), text) == materials.end())
          materials.push_back(text);
      }
    }
  }
  close_sublayer();
  if (!materials.empty()) {
    std::string joined;
    for (const std::string& m : materials) joined += (joined.empty() ? "" : " + ") + m;
    record.material = std::move(joined);
  }
  const bool dielectric = record.type == "core" || record.type == "prepreg";
  const bool mask = record.type.find("Mask") != std::string::npos && has_epsilon_item;
  if (record.thicknessMm > 0 && (dielectric || mask)) {
    record.hasEpsilon = true;
    record.epsilon = weighted / record.thicknessMm;
  }
  return record;
}

std::vector<StackLayer> stack_records(TokenTree root) {
  std::vector<StackLayer> records;
  const TokenTree stackup = token_tree_find(token_tree_find(root, "setup"), "stackup");
  for (TokenTree layer : stackup.children())
    if (token_tree_has_head(layer, "layer")) records.push_back(stack_record(layer));
  return records;
}

std::vector<StackLayer> default_records(const std::vector<std::string>& copper, double board_mm) {
  const std::size_t n = copper.size();
  const double n_eff = n >= 3 ? static_cast<double>(n) : 2.0;
  const double d = (board_mm - kDefaultCopperMm * n_eff) / (n_eff - 1);
  std::vector<StackLayer> records;
  for (std::size_t i = 1; i <= n; ++i) {
    records.push_back({copper[i - 1], "copper", std::nullopt, kDefaultCopperMm, false, 0});
    if (i < n)
      records.push_back({"dielectric " + std::to_string(i), i == 1 ? "core" : "prepreg", "FR4", d,
                         true, kDefaultEpsilon});
  }
  return records;
}

// The plane's net: the largest total pour area on the layer; a tie goes to
// the name that sorts last. NaN areas count as 0 so the choice stays defined.
std::optional<std::string> plane_net(const BoardModel& model, const std::string& layer) {
  std::map<std::string, double> area;
  for (const BoardZone& zone : model.zones) {
    if (zone.layer != layer || zone.net.empty()) continue;
    const double a = std::fabs(geo::shoelace_area(zone.points));
    area[zone.net] += std::isnan(a) ? 0.0 : a;
  }
  std::optional<std::string> best;
  double best_area = -1;
  for (const auto& [net, total] : area) {
    if (total >= best_area) {
      best = net;
      best_area = total;
    }
  }
  return best;
}

json mask_json(const std::vector<StackLayer>& records, std::string_view type) {
  for (const StackLayer& r : records) {
    if (r.type != type) continue;
    return {{"um", um(r.thicknessMm)}, {"dk1000", r.hasEpsilon ? json(dk1000(r.epsilon)) : json(nullptr)}};
  }
  return nullptr;
}

}  // namespace

std::vector<StackLayer> read_stackup_records(std::string_view board_text) {
  const TokenDoc doc = parse_token_tree_in_place(board_text);
  return stack_records(doc.root());
}

Result<json> read_layer_stack(std::string_view board_text) {
  auto valid = validate_board_text(board_text);
  if (auto* msg = std::get_if<std::string>(&valid)) return core_error("board_unparsable", *msg);
  return layer_stack_of(std::get<ValidatedBoard>(valid).root(), nullptr);
}

json layer_stack_of(TokenTree root, const BoardModel* given) {
  const BoardHeader header = read_board_header(root);
  const std::map<std::string, TableEntry> table = layer_table(root);
  const std::optional<double> board_mm =
      token_tree_opt_number1(token_tree_find(token_tree_find(root, "general"), "thickness"));

  std::vector<StackLayer> records = stack_records(root);
  const bool from_defaults = std::none_of(records.begin(), records.end(),
                                          [](const StackLayer& r) { return r.type == "copper"; });
  if (from_defaults) records = default_records(header.copper_layers, board_mm.value_or(1.6));

  // The whole board model only for its pours, and only when a plane needs a net.
  std::optional<BoardModel> model;
  auto zones = [&]() -> const BoardModel& {
    if (given) return *given;
    if (!model) model = parse_board_model(root);
    return *model;
  };

  std::vector<std::size_t> copper;
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i].type == "copper") copper.push_back(i);

  json layers = json::array();
  int planes = 0;
  int mids = 0;
  for (std::size_t k = 0; k < copper.size(); ++k) {
    const StackLayer& r = records[copper[k]];
    const auto entry = table.find(r.name);
    const std::string kicad_type = entry != table.end() ? entry->second.type : "signal";
    const bool power = kicad_type == "power";
    json layer = {{"name", r.name},
                  {"kicadType", kicad_type},
                  {"kind", power ? "plane" : "signal"},
                  {"copperUm", um(r.thicknessMm)}};
    if (entry != table.end() && entry->second.user_name) layer["userName"] = *entry->second.user_name;
    const bool inner = r.name.starts_with("In");
    if (inner && power) {
      layer["plane"] = ++planes;
    } else if (inner) {
      ++mids;
      std::string_view number = r.name;
      number.remove_prefix(2);
      if (number.ends_with(".Cu")) number.remove_suffix(3);
      layer["mid"] = decimal_integer(number).value_or(mids);
    }
    if (power)
      if (auto net = plane_net(zones(), r.name)) layer["net"] = *net;
    if (k + 1 < copper.size()) {
      double thickness = 0, weighted = 0;
      std::vector<std::string> materials;
      json kinds = json::array();
      for (std::size_t i = copper[k] + 1; i < copper[k + 1]; ++i) {
        const StackLayer& d = records[i];
        if (!(d.thicknessMm > 0)) continue;
        thickness += d.thicknessMm;
        weighted += d.thicknessMm * (d.hasEpsilon ? d.epsilon : kDefaultEpsilon);
        if (d.material) materials.push_back(*d.material);
        kinds.push_back(d.type);
      }
      layer["dielectricUm"] = um(thickness);
      layer["dk1000"] = thickness > 0 ? dk1000(weighted / thickness) : 4500.0;
      layer["dielectricKinds"] = std::move(kinds);
      if (!materials.empty()) {
        std::string joined;
        for (const std::string& m : materials) joined += (joined.empty() ? "" : " / ") + m;
        layer["material"] = joined;
      }
    }
    layers.push_back(std::move(layer));
  }

  double stack_sum = 0;
  for (const StackLayer& r : records) stack_sum += r.thicknessMm;
  const TokenTree finish =
      token_tree_find(token_tree_find(token_tree_find(root, "setup"), "stackup"), "copper_finish");
  const auto finish_text = token_tree_opt_arg1(finish);

  json stack;
  stack["copperLayers"] = layers.size();
  stack["layers"] = std::move(layers);
  stack["stackSumUm"] = um(stack_sum);
  stack["totalUm"] = board_mm ? um(*board_mm) : um(stack_sum);
  stack["masks"] = {{"top", mask_json(records, "Top Solder Mask")},
                    {"bottom", mask_json(records, "Bottom Solder Mask")}};
  stack["copperFinish"] = finish_text ? json(std::string(*finish_text)) : json(nullptr);
  stack["fromDefaults"] = from_defaults;
  return stack;
}

Result<SexprDoc> read_board_sexpr(std::string_view board_text) {
  Result<SexprDoc> doc = parse_sexpr_file(board_text);
  if (!doc) return core_error("board_unparsable", doc.error().message);
  if (!sexpr_head_is(doc->root, "kicad_pcb"))
    return core_error("board_unparsable", "not a board (the top-level list is not kicad_pcb)");
  return doc;
}

Result<json> read_layer_table(std::string_view board_text,
                              const std::optional<std::vector<std::string>>& displayed_layers) {
  Result<SexprDoc> doc = read_board_sexpr(board_text);
  if (!doc) return doc.error();
  const SexprNode* table = sexpr_find_child(doc->root, "layers");
  if (table == nullptr) return core_error("board_unparsable", "the board has no (layers ..) table");
  json layers = json::array();
  std::size_t copper = 0;
  const auto& children = sexpr_children(*table);
  for (std::size_t i = 1; i < children.size(); ++i) {
    const SexprNode& entry = children[i];
    if (!entry.is_list()) continue;
    const auto head = sexpr_head(entry);
    const auto id = head ? decimal_integer(*head) : std::nullopt;
    const std::string name = sexpr_arg(entry, 0).value_or("");
    const bool is_copper = name.ends_with(".Cu");
    copper += is_copper ? 1 : 0;
    const auto user = sexpr_arg(entry, 2);
    json displayed = nullptr;
    if (displayed_layers)
      displayed = std::find(displayed_layers->begin(), displayed_layers->end(), name) !=
                  displayed_layers->end();
    layers.push_back({{"id", id ? json(*id) : json(nullptr)},
                      {"name", name},
                      {"kind", sexpr_arg(entry, 1).value_or("")},
                      {"copper", is_copper},
                      {"userName", user ? json(*user) : json(nullptr)},
                      {"displayed", displayed}});
  }
  return json{{"count", layers.size()}, {"copper", copper}, {"layers", std::move(layers)}};
}

}  // namespace kcore
