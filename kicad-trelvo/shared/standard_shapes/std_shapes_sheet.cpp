// The standard's four sheet tools (place, swap, connect and edit parts in
// mils) and the conversions between mils and sheet mm on the sheet's paper.

#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kicad-core/base/rounding.h"
#include "kicad-core/base/util.h"
#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-trelvo/shared/standard_shapes/std_shapes.h"
#include "kicad-trelvo/replies.h"
#include "kicad-platform/files.h"

namespace trelvo {

using nlohmann::json;

namespace {

constexpr double kMilMm = 0.0254;
constexpr double kGridMm = 1.27;

// Whole grid steps, halves away from zero.
double snap_mm(double mm) { return kcore::round4(kcore::round_scaled_signed(mm / kGridMm, 1.0) * kGridMm); }

double snap_height_down(double h) {
  // The epsilon keeps exact multiples of the grid (279.4 = 220 steps) from
  // falling one step short through floating-point error.
  return kcore::round4(std::floor(h / kGridMm + 1e-9) * kGridMm);
}

// A text as is, a whole number in decimal; nullopt for anything else.
std::optional<std::string> text_or_whole(const json& args, std::string_view key) {
  const json* v = kcore::arg_ptr(args, key);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return v->dump();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15)
      return std::to_string(static_cast<long long>(d));
  }
  return std::nullopt;
}

std::optional<double> number_of(const json& args, std::string_view key) {
  const json* v = kcore::arg_ptr(args, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> text_of(const json& args, std::string_view key) {
  const json* v = kcore::arg_ptr(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

void rename_key(json& obj, const char* from, const char* to) {
  if (!obj.is_object() || obj.contains(to)) return;
  auto it = obj.find(from);
  if (it == obj.end()) return;
  json value = std::move(*it);
  obj.erase(it);
  obj[to] = std::move(value);
}

json batch_base(const json& args) {
  json base = json::object();
  for (const char* key : {"filePath", "dryRun", "backup"})
    if (args.contains(key)) base[key] = args[key];
  return base;
}

std::string strip_kicad_prefixes(std::string_view name) {
  while (name.substr(0, 6) == "kicad_") name.remove_prefix(6);
  return std::string(name);
}

// The file's stem, with both slashes and backslashes separating folders.
std::string library_stem(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

StandardCallOutcome rewrite_outcome(std::string tool, double sheet_height, std::string verb,
                                    json args, bool batched) {
  auto rw = std::make_shared<StandardRewrite>();
  rw->verb = std::move(verb);
  rw->standardTool = std::move(tool);
  rw->sheetHeightMm = sheet_height;
  rw->args = std::make_shared<json>(std::move(args));
  rw->standardArgs = std::make_shared<json>();
  rw->batched = batched;
  StandardCallOutcome out;
  out.kind = StandardCallOutcome::Kind::Rewrite;
  out.rewrite = std::move(rw);
  return out;
}

json batch_args(const json& base, json ops) {
  json args = base;
  args["ops"] = std::move(ops);
  return args;
}

std::string index_text(std::size_t i) { return std::to_string(i); }

StandardCallOutcome place_part(json a, double h) {
  json error = resolve_library_symbol(a);
  if (!error.is_null()) return reply_outcome(std::move(error));
  rename_key(a, "designator", "reference");
  rename_key(a, "comment", "value");
  rename_key(a, "partId", "unit");
  const double x = number_of(a, "x").value_or(1000.0);
  const double y = number_of(a, "y").value_or(1000.0);
  for (const char* key : {"x", "y", "pcbLib", "save"}) a.erase(key);
  const auto at = mil_point_to_sheet_mm(x, y, h);
  a["at"] = json::array({at[0], at[1]});
  return rewrite_outcome("sch_place_part", h, "kicad_sch_place_symbol", std::move(a), false);
}

StandardCallOutcome swap_part(json a, const json& base, double h) {
  json error = resolve_library_symbol(a);
  if (!error.is_null()) return reply_outcome(std::move(error));
  const std::optional<std::string> designator = text_of(a, "designator");
  if (!designator)
    return reply_outcome(
        error_reply("missing_arg", "designator is required", "The part to replace, e.g. C10."));
  const std::string lib_id = text_of(a, "libId").value_or("");
  json ops = json::array();
  json replace = {{"op", "replace_symbol"}, {"reference", *designator}, {"libId", lib_id},
                  {"force", true},          {"joinMoved", true}};
  if (a.contains("libraryPath")) replace["libraryPath"] = a["libraryPath"];
  ops.push_back(std::move(replace));
  if (const auto footprint = text_of(a, "footprint"))
    ops.push_back({{"op", "set_property"}, {"reference", *designator}, {"name", "Footprint"},
                   {"value", *footprint}});
  const json* keep = kcore::arg_ptr(a, "keepComment");
  if (!(keep && keep->is_boolean() && keep->get<bool>())) {
    // The comment follows the new symbol: the name part of Lib:Name.
    std::string name;
    const std::size_t colon = lib_id.find(':');
    if (colon != std::string::npos) {
      name = lib_id.substr(colon + 1);
      name = name.substr(0, name.find(':'));
    }
    ops.push_back({{"op", "set_property"}, {"reference", *designator}, {"name", "Value"},
                   {"value", name}});
  }
  return rewrite_outcome("sch_swap_part", h, "kicad_sch_batch", batch_args(base, std::move(ops)),
                         true);
}

StandardCallOutcome connect(const json& a, const json& base, double h) {
  const json* conns = kcore::arg_ptr(a, "connections");
  if (!conns || !conns->is_array() || conns->empty())
    return reply_outcome(error_reply("missing_arg", "connections is required",
                                            "[{designator, pin, net, kind: label|power|wire|noerc|port}]"));
  json ops = json::array();
  for (std::size_t i = 0; i < conns->size(); ++i) {
    const json& c = (*conns)[i];
    const auto designator = text_or_whole(c, "designator");
    const auto pin_no = text_or_whole(c, "pin");
    if (!designator || !pin_no)
      return reply_outcome(error_reply(
          "bad_args", "connections[" + index_text(i) + "] needs designator and pin",
          "Each connection is {designator, pin (number or name), net, kind}."));
    const std::string pin = *designator + "." + *pin_no;
    double length = 5.08;  // 200 mil
    if (const auto stub = number_of(c, "stubMil"))
      length = std::max(kGridMm, snap_mm(*stub * kMilMm));
    const std::string kind = text_or_whole(c, "kind").value_or("label");
    if (kind == "noerc") {
      ops.push_back({{"op", "no_connect"}, {"pin", pin}});
      continue;
    }
    if (kind == "wire") {
      ops.push_back({{"op", "connect_to_net"}, {"pin", pin}, {"kind", "wire"}, {"length", length}});
      continue;
    }
    if (kind == "label" || kind == "power" || kind == "port") {
      const auto net = text_or_whole(c, "net");
      if (!net)
        return reply_outcome(error_reply(
            "bad_args", "connections[" + index_text(i) + "] (" + pin + ") has no net",
            "kind label, power and port name a net."));
      const char* native = kind == "label" ? "local" : kind == "power" ? "power" : "hierarchical";
      json op = {{"op", "connect_to_net"}, {"pin", pin}, {"net", *net}, {"length", length},
                 {"kind", native}};
      if (kind == "port")
        if (const auto io = text_or_whole(c, "io")) op["shape"] = *io;
      ops.push_back(std::move(op));
      continue;
    }
    return reply_outcome(error_reply(
        "bad_args",
        "connections[" + index_text(i) + "]: kind " + kind + " is not label, power, wire, noerc or port",
        "label is the default."));
  }
  return rewrite_outcome("sch_connect", h, "kicad_sch_batch", batch_args(base, std::move(ops)), true);
}

StandardCallOutcome edit(const json& a, const json& base, double h) {
  const json* edits = kcore::arg_ptr(a, "edits");
  if (!edits || !edits->is_array() || edits->empty())
    return reply_outcome(error_reply(
        "missing_arg", "edits is required",
        "[{designator, action: move|moveBy|rotate|designator|comment|delete, ...}]"));
  json ops = json::array();
  for (std::size_t i = 0; i < edits->size(); ++i) {
    const json& e = (*edits)[i];
    const std::string at = "edits[" + index_text(i) + "]";
    const auto designator = text_of(e, "designator");
    if (!designator)
      return reply_outcome(error_reply("bad_args", at + " has no designator",
                                              "Each edit names its part by designator."));
    const std::string action = text_of(e, "action").value_or("");
    if (action == "move") {
      const auto x = number_of(e, "x");
      const auto y = number_of(e, "y");
      if (!x || !y)
        return reply_outcome(error_reply("bad_args", at + " move needs x and y (mil)",
                                                "x, y in mil from the sheet's lower-left corner."));
      const auto to = mil_point_to_sheet_mm(*x, *y, h);
      ops.push_back({{"op", "move"}, {"reference", *designator}, {"to", json::array({to[0], to[1]})}});
    } else if (action == "moveBy") {
      const double dx = number_of(e, "dx").value_or(0.0);
      const double dy = number_of(e, "dy").value_or(0.0);
      // y up becomes y down.
      ops.push_back({{"op", "move"},
                     {"reference", *designator},
                     {"by", json::array({snap_mm(dx * kMilMm), snap_mm(-dy * kMilMm)})}});
    } else if (action == "rotate") {
      const json* degrees = kcore::arg_ptr(e, "degrees");
      if (!degrees || !degrees->is_number())
        return reply_outcome(error_reply(
            "bad_args", at + " rotate needs degrees",
            "degrees: 0, 90, 180 or 270, the angle the part ends at."));
      ops.push_back({{"op", "rotate"}, {"reference", *designator}, {"rotation", *degrees}});
    } else if (action == "designator") {
      const auto to = text_of(e, "to");
      if (!to)
        return reply_outcome(
            error_reply("bad_args", at + " designator needs to", "to is the new designator."));
      ops.push_back({{"op", "set_property"}, {"reference", *designator}, {"name", "Reference"},
                     {"value", *to}});
    } else if (action == "comment") {
      const auto text = text_of(e, "text");
      if (!text)
        return reply_outcome(error_reply("bad_args", at + " comment needs text",
                                                "text is the new comment (KiCad's Value)."));
      ops.push_back({{"op", "set_property"}, {"reference", *designator}, {"name", "Value"},
                     {"value", *text}});
    } else if (action == "delete") {
      ops.push_back({{"op", "delete"}, {"reference", *designator}});
    } else {
      return reply_outcome(error_reply(
          "bad_args",
          at + ": action " + action + " is not move, moveBy, rotate, designator, comment or delete",
          "One action per edit."));
    }
  }
  return rewrite_outcome("sch_edit", h, "kicad_sch_batch", batch_args(base, std::move(ops)), true);
}

}  // namespace

bool looks_like_design_path(std::string_view text) {
  if (text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos)
    return true;
  const std::string lower = kcore::ascii_lower(text);
  auto ends_with = [&](std::string_view s) {
    return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
  };
  return ends_with(".kicad_sch") || ends_with(".kicad_pro");
}

bool is_standard_sheet_call(std::string_view verb, const json& args) {
  if (!args.is_object()) return false;
  const std::string name = strip_kicad_prefixes(verb);
  auto has = [&](const char* key) {
    auto it = args.find(key);
    return it != args.end() && !it->is_null();
  };
  if (name == "sch_place_part") return has("symbol") || has("designator") || has("x");
  if (name == "sch_swap_part") return has("designator") || has("symbol");
  if (name == "sch_connect") return has("connections");
  if (name == "sch_edit") return has("edits");
  return false;
}

namespace std_shapes_sheet_file {

// Only the (paper ...) node is read: the whole sheet is parsed later by the
// verb the call is rewritten into.
std::pair<double, double> paper_of_sheet_text(std::string_view text) {
  kcore::PaperSpec paper;
  const std::size_t open = text.find("(paper ");
  if (open != std::string_view::npos) {
    const std::size_t close = text.find(')', open);
    if (close != std::string_view::npos)
      if (auto node = kcore::parse_sexpr_snippet(text.substr(open, close - open + 1))) paper = kcore::paper_of_node(*node);
  }
  return kcore::paper_size_mm(paper);
}

}  // namespace std_shapes_sheet_file

double paper_height_of_sheet_text(std::string_view text) {
  return snap_height_down(std_shapes_sheet_file::paper_of_sheet_text(text).second);
}

double paper_width_of_sheet_text(std::string_view text) { return std_shapes_sheet_file::paper_of_sheet_text(text).first; }

double paper_size(const std::optional<std::filesystem::path>& sheet_file) {
  if (!sheet_file) return paper_height_of_sheet_text("");
  return paper_height_of_sheet_text(kplat::read_file(*sheet_file).value_or(std::string()));
}

std::array<double, 2> mil_point_to_sheet_mm(double x_mil, double y_mil, double h) {
  return {snap_mm(x_mil * kMilMm), snap_mm(h - y_mil * kMilMm)};
}

json point_to_standard_mil(const json& point, double h) {
  if (!point.is_array() || point.size() < 2 || !point[0].is_number() || !point[1].is_number())
    return nullptr;
  const double x = point[0].get<double>();
  const double y = point[1].get<double>();
  return json::array({kcore::round_scaled(x / kMilMm, 1.0), kcore::round_scaled((h - y) / kMilMm, 1.0)});
}

json resolve_library_symbol(json& args) {
  const std::optional<std::string> library = text_of(args, "library");
  const std::optional<std::string> symbol = text_of(args, "symbol");
  args.erase("library");
  args.erase("symbol");
  if (!library && symbol && symbol->find(':') != std::string::npos) {
    args["libId"] = *symbol;
    return nullptr;
  }
  if (library && symbol) {
    if (looks_like_design_path(*library) ||
        kcore::ascii_lower(*library).ends_with(".kicad_sym")) {
      args["libId"] = library_stem(*library) + ":" + *symbol;
      args["libraryPath"] = *library;
    } else {
      args["libId"] = *library + ":" + *symbol;  // a nickname of the symbol library table
    }
    return nullptr;
  }
  return error_reply(
      "missing_arg", "library and symbol are required",
      "library is the .kicad_sym path (or a nickname from the symbol library table), symbol the "
      "name in it, e.g. {library: \"C:/p/Lib.kicad_sym\", symbol: \"TPS54202\"}.");
}

StandardCallOutcome standard_sheet_call(std::string_view sent, const json& args) {
  if (!is_standard_sheet_call(sent, args)) return {};
  json a = args;
  if (const auto sheet = text_of(a, "sheet"); sheet && looks_like_design_path(*sheet) &&
                                               !a.contains("filePath")) {
    a["filePath"] = *sheet;
    a.erase("sheet");
  }
  const std::optional<std::string> file = text_of(a, "filePath");
  const std::string text = file ? kplat::read_file(std::filesystem::path(*file)).value_or(std::string()) : std::string();
  const double h = paper_height_of_sheet_text(text);
  const json base = batch_base(a);
  const std::string tool = strip_kicad_prefixes(sent);
  if (tool == "sch_place_part") {
    StandardCallOutcome placed = place_part(std::move(a), h);
    if (placed.rewrite) placed.rewrite->sheetWidthMm = paper_width_of_sheet_text(text);
    return placed;
  }
  if (tool == "sch_swap_part") return swap_part(std::move(a), base, h);
  if (tool == "sch_connect") return connect(a, base, h);
  return edit(a, base, h);
}

}  // namespace trelvo
