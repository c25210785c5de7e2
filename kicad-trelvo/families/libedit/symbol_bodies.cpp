// Verbs of the libedit family that draw in a library symbol: its De Morgan
// alternate body, and polyline art fitted into its body.
#include "kicad-trelvo/families/libedit/handlers.h"
#include "kicad-trelvo/families/libedit/frame.h"

#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-platform/json_read.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-core/schematic/symedit.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::libedit_family {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A point: a list whose first two elements are numbers.
std::optional<std::pair<double, double>> drawing_point(const json* v) {
  if (v == nullptr || !v->is_array() || v->size() < 2 || !(*v)[0].is_number() || !(*v)[1].is_number())
    return std::nullopt;
  return std::pair{(*v)[0].get<double>(), (*v)[1].get<double>()};
}

kcore::Result<kcore::SymbolGraphic> read_graphic(const json& item) {
  kcore::SymbolGraphic g;
  if (const json* fill = kcore::arg_ptr(item, "fill"); fill && fill->is_string()) g.fill = fill->get<std::string>();
  if (const json* width = kcore::arg_ptr(item, "width"); width && width->is_number()) g.width = width->get<double>();
  const auto bad_point = [&] { return kcore::core_error("bad_args", "bad point in " + item.dump()); };
  auto points = [&](const json* holder, std::initializer_list<const char*> keys) -> bool {
    for (const char* key : keys) {
      const std::optional<std::pair<double, double>> p = drawing_point(holder ? kcore::arg_ptr(*holder, key) : nullptr);
      if (!p) return false;
      g.points.push_back(*p);
    }
    return true;
  };
  if (const json* rect = kcore::arg_ptr(item, "rectangle")) {
    g.kind = kcore::SymbolGraphic::Kind::Rectangle;
    if (!points(rect, {"start", "end"})) return bad_point();
  } else if (const json* line = kcore::arg_ptr(item, "polyline"); line && line->is_array()) {
    g.kind = kcore::SymbolGraphic::Kind::Polyline;
    for (const json& p : *line) {
      const std::optional<std::pair<double, double>> xy = drawing_point(&p);
      if (!xy) return bad_point();
      g.points.push_back(*xy);
    }
    if (g.points.size() < 2) return kcore::core_error("bad_args", "a polyline needs two points or more");
  } else if (const json* circle = kcore::arg_ptr(item, "circle")) {
    g.kind = kcore::SymbolGraphic::Kind::Circle;
    if (!points(circle, {"center"})) return bad_point();
    const json* radius = circle->is_object() ? kcore::arg_ptr(*circle, "radius") : nullptr;
    if (radius == nullptr || !radius->is_number()) return kcore::core_error("bad_args", "a circle needs radius");
    g.radius = radius->get<double>();
  } else if (const json* arc = kcore::arg_ptr(item, "arc")) {
    g.kind = kcore::SymbolGraphic::Kind::Arc;
    if (!points(arc, {"start", "mid", "end"})) return bad_point();
  } else {
    return kcore::core_error("bad_args", "a graphic is rectangle, polyline, circle or arc: " + item.dump());
  }
  return g;
}

// The old text kept as "<library>.bak" (Mine.kicad_sym gives Mine.kicad_sym.bak),
// then the new one written atomically; the failure reply or none.
std::optional<json> write_with_bak(const std::string& library, const std::string& before, const std::string& after) {
  const fs::path file(library);
  const fs::path bak = fs::path(library + ".bak");
  if (std::optional<std::string> failed = kcore::write_file_atomic(bak, before))
    return error_reply("write_failed", forward(bak.string()) + ": " + *failed, "The library must be writable.");
  if (std::optional<std::string> failed = kcore::write_file_atomic(file, after))
    return error_reply("write_failed", forward(library) + ": " + *failed, "The library must be writable.");
  return std::nullopt;
}

constexpr std::string_view kModesHint =
    "graphics: [{rectangle|polyline|circle|arc ...}] in mm; pass replace:true to rewrite an existing alternate body.";
constexpr std::string_view kArtHint =
    "art: [[[x, y], ...], ...] (two points or more each), or artFrom {libraryPath, symbolName}.";

}  // namespace

json build_symbol_modes(const json& args) {
  const std::optional<std::string> library = first_string_arg(args, {"libraryPath", "filePath"});
  if (!library) return error_reply("missing_arg", "libraryPath is required", "The .kicad_sym that holds the symbol.");
  const std::optional<std::string> name = first_string_arg(args, {"symbolName", "symbol", "name"});
  if (!name) return error_reply("missing_arg", "symbolName is required", "The symbol to give an alternate body.");
  json source = args;
  if (std::optional<std::string> spec = string_arg(args, "spec")) {
    std::string text;
    // A file the caller names is read like a request body: nesting bounded.
    std::variant<json, std::string> read = std::string("unreadable");
    if (!kplat::read_file(fs::path(*spec), text)) read = kplat::read_outside_json(text);
    source = std::holds_alternative<json>(read) ? std::move(std::get<json>(read)) : json();
    if (!source.is_object())
      return error_reply("bad_arg", "spec " + forward(*spec) + " is not a readable JSON file",
                         "spec holds {graphics, pinShapes}.");
  }
  const kcore::PathLock hold = kcore::lock_path(fs::path(*library));  // from the read to the write
  std::string before;
  if (kplat::read_file(fs::path(*library), before))
    return error_reply("file_not_found", "cannot read " + forward(*library), "A .kicad_sym file.");
  std::vector<kcore::SymbolGraphic> graphics;
  if (const json* list = kcore::arg_ptr(source, "graphics"); list && list->is_array())
    for (const json& item : *list) {
      kcore::Result<kcore::SymbolGraphic> g = read_graphic(item.is_object() ? item : json::object());
      if (!g) return error_reply("bad_args", g.error().message, kModesHint);
      graphics.push_back(std::move(*g));
    }
  std::map<std::string, std::string> shapes;
  if (const json* map = kcore::arg_ptr(source, "pinShapes"); map && map->is_object())
    for (const auto& [number, shape] : map->items())
      if (shape.is_string()) shapes[number] = shape.get<std::string>();
  kcore::Result<kcore::AlternateBody> body =
      kcore::add_alternate_body(before, *name, graphics, shapes, bool_arg(args, "replace"));
  if (!body) return error_reply("bad_args", body.error().message, kModesHint);
  const bool dry = dry_run_flag(args);
  if (!dry)
    if (std::optional<json> failed = write_with_bak(*library, before, body->text)) return std::move(*failed);
  return {{"success", true},
          {"dryRun", dry},
          {"symbol", *name},
          {"units", body->units},
          {"modes", {0, 1}},
          {"output", *name + ": De Morgan body written for " + std::to_string(body->units.size()) + " unit(s)" +
                         (dry ? " (dry run: nothing written)" : "")},
          {"_hint", "kicad_symbol_mode {mode: 1} shows the alternate body as KiCad plots it."}};
}

json add_symbol_art(const json& args) {
  const std::optional<std::string> library = first_string_arg(args, {"libraryPath", "filePath"});
  if (!library) return error_reply("missing_arg", "libraryPath is required", "The .kicad_sym that holds the symbol.");
  const std::optional<std::string> name = first_string_arg(args, {"symbolName", "symbol", "name"});
  if (!name) return error_reply("missing_arg", "symbolName is required", "The symbol to draw in.");
  std::vector<kcore::ArtPolyline> art;
  if (const json* from = kcore::arg_ptr(args, "artFrom")) {
    const json* lib = from->is_object() ? kcore::arg_ptr(*from, "libraryPath") : nullptr;
    const json* sym = from->is_object() ? kcore::arg_ptr(*from, "symbolName") : nullptr;
    if (!lib || !sym || !lib->is_string() || !sym->is_string())
      return error_reply("bad_arg", "artFrom is {libraryPath, symbolName}", "The symbol whose polylines are the art.");
    std::string text;
    if (std::optional<std::string> why = kplat::read_file(fs::path(lib->get<std::string>()), text))
      return error_reply("symbol_not_found", *why, "artFrom names a symbol that draws polylines.");
    kcore::Result<std::vector<kcore::ArtPolyline>> lines = kcore::symbol_polylines(text, sym->get<std::string>());
    if (!lines) return error_reply("symbol_not_found", lines.error().message, "artFrom names a symbol that draws polylines.");
    art = std::move(*lines);
  } else if (const json* list = kcore::arg_ptr(args, "art"); list && list->is_array()) {
    for (const json& line : *list) {
      if (!line.is_array()) continue;
      kcore::ArtPolyline points;
      for (const json& p : line)
        if (std::optional<std::pair<double, double>> xy = drawing_point(&p)) points.push_back(*xy);
      art.push_back(std::move(points));
    }
  }
  const kcore::PathLock hold = kcore::lock_path(fs::path(*library));  // from the read to the write
  std::string before;
  if (kplat::read_file(fs::path(*library), before))
    return error_reply("file_not_found", "cannot read " + forward(*library), "A .kicad_sym file.");
  double margin = 0.5;
  if (const json* m = kcore::arg_ptr(args, "marginMm"); m && m->is_number()) margin = m->get<double>();
  const json* clear_arg = kcore::arg_ptr(args, "clear");
  const bool clear = !(clear_arg && clear_arg->is_boolean() && !clear_arg->get<bool>());
  kcore::Result<kcore::SymbolArt> drawn = kcore::add_symbol_art(before, *name, std::move(art), clear, margin);
  if (!drawn) return error_reply("bad_args", drawn.error().message, kArtHint);
  const bool dry = dry_run_flag(args);
  if (!dry)
    if (std::optional<json> failed = write_with_bak(*library, before, drawn->text)) return std::move(*failed);
  return {{"success", true},
          {"dryRun", dry},
          {"symbol", *name},
          {"bodyRectMm", drawn->body},
          {"polylines", drawn->polylines},
          {"points", drawn->points},
          {"scale", drawn->scale},
          {"output", std::to_string(drawn->polylines) + " polyline(s) drawn in " + *name + "'s body" +
                         (dry ? " (dry run: nothing written)" : "")},
          {"_hint", "kicad_symbol_mode shows the symbol as KiCad plots it."}};
}

}  // namespace trelvo::libedit_family
