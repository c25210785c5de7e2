// A datasheet's land pattern made into a KiCad footprint: the checks
// engine lays it out (y up), this verb turns the layout into KiCad's frame
// and writes it through kicad_fp_create, with an optional VRML body box.
#include "kicad-trelvo/families/land_pattern/handlers.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/util.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/verbs.h"
#include "zelk-eda-checks/engine.h"

namespace trelvo::land_pattern_family {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

double num_or_zero(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

// y up to y down, to the 0.001 mm grid, halves away from zero.
double flip_y(double y) {
  const double r = std::round(-y * 1000.0) / 1000.0;
  return r == 0 ? 0.0 : r;
}

// Shortest decimal form: 1.27, 0.5, 3.
std::string shortest(double v) { return kcore::format_decimal6(v); }

std::optional<double> number_or_text(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    if (auto v = kcore::parse_number_text(value->get<std::string>()); v && std::isfinite(*v)) return v;
  }
  return std::nullopt;
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> layer_name(const json& item) {
  const json* kind = member(item, "layer");
  const std::string k = kind && kind->is_string() ? kind->get<std::string>() : "";
  if (k == "overlay") return "silk";
  if (k == "fab" || k == "courtyard") return k;
  return std::nullopt;
}

std::string layer_kind_text(const json& item) {
  const json* kind = member(item, "layer");
  if (kind == nullptr) return "none";
  return kind->is_string() ? kind->get<std::string>() : kind->dump();
}

json bad_layout(const std::string& message) {
  return error_reply("bad_layout", message,
                     "The engine's layout could not be written in KiCad's terms; report it on zelk/kicad-trelvo with the "
                     "arguments.");
}

std::string vrml_box(double w, double l, double height, double standoff) {
  const double bh = std::max(height - standoff, 0.01);
  auto inch = [](double mm) { return shortest(std::round(mm / 2.54 * 1e6) / 1e6); };
  return "#VRML V2.0 utf8\n# body box from the datasheet land pattern: " + shortest(w) + " x " + shortest(l) + " x " +
         shortest(height) + " mm\nTransform {\n  translation 0 0 " + inch(standoff + bh / 2) +
         "\n  children [\n    Shape {\n      appearance Appearance { material Material { diffuseColor 0.15 0.15 0.15 } }\n"
         "      geometry Box { size " + inch(w) + " " + inch(l) + " " + inch(bh) + " }\n    }\n  ]\n}\n";
}

}  // namespace

json footprint_from_land_pattern(const json& args) {
  const std::optional<std::string> name = string_arg(args, "name");
  if (!name) return error_reply("missing_arg", "name is required", "The footprint's name, e.g. SOIC-8_3.9x4.9mm_P1.27mm.");
  json layout = edachecks::engine::run("footprint_from_land_pattern", {{"args", args}});
  if (layout.value("success", false) != true) return layout;
  const json engine = layout.value("engine", json(nullptr));
  const json* pads = member(layout, "pads");
  if (pads == nullptr || !pads->is_array()) return bad_layout("the engine's layout has no pads");
  if (pads->empty()) return bad_layout("no pads");
  static const json kNone = json::array();
  const json* lines = member(layout, "lines");
  const json* discs = member(layout, "discs");
  if (lines == nullptr || !lines->is_array()) lines = &kNone;
  if (discs == nullptr || !discs->is_array()) discs = &kNone;
  std::size_t silk_lines = 0;
  for (const json* list : {lines, discs})
    for (const json& item : *list) {
      if (!layer_name(item))
        return bad_layout("the engine's layout has a layer KiCad's writer does not map: " +
                          layer_kind_text(item));
      if (list == lines && item.value("layer", "") == "overlay") ++silk_lines;
    }
  std::array<double, 4> court{};
  if (const json* c = member(layout, "courtyardMm"); c && c->is_array())
    for (std::size_t i = 0; i < 4 && i < c->size(); ++i) court[i] = (*c)[i].is_number() ? (*c)[i].get<double>() : 0.0;

  std::string description;
  if (const std::optional<std::string> given = string_arg(args, "description")) {
    description = *given;
  } else {
    const std::string family = string_arg(args, "family").value_or("dual");
    const std::optional<double> pitch = number_or_text(member(args, "pitch"));
    description = *name + " " + family + (pitch ? ", " + shortest(*pitch) + " mm pitch" : "") + ", " +
                  std::to_string(pads->size()) + " pads (from the datasheet land pattern)";
  }
  json table = json::array();
  for (std::size_t i = 0; i < pads->size() && i < 12; ++i) {
    const json& p = (*pads)[i];
    table.push_back({p.value("name", ""), num_or_zero(p, "x"), num_or_zero(p, "y"), num_or_zero(p, "w"), num_or_zero(p, "h")});
  }
  json summary = {{"pads", pads->size()},
                  {"courtyardMm", court},
                  {"silkLines", silk_lines},
                  {"padTable", std::move(table)},
                  {"frame", "standard (mm, y up, pin 1 top-left)"}};
  if (kcore::safety_flag(args, "dryRun"))
    return {{"success", true}, {"dryRun", true}, {"name", *name}, {"description", description},
            {"summary", std::move(summary)}, {"engine", engine},
            {"_hint", "Nothing written. Check padTable (name, x, y, w, h in mm, Y up, pin 1 top-left) against the "
                      "datasheet, then call again without dryRun."}};

  std::string library = string_arg(args, "libraryPath").value_or("");
  while (!library.empty() && (library.back() == '/' || library.back() == '\\')) library.pop_back();
  std::string lower = library;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (!lower.ends_with(".pretty"))
    return error_reply("missing_arg", "libraryPath (a .pretty folder) is required",
                       "Pass the KiCad footprint library folder, e.g. C:/Users/you/kicad/Mine.pretty (created when missing).");

  json fp_pads = json::array();
  for (const json& p : *pads) {
    const std::string shape = p.value("shape", "roundrect");
    fp_pads.push_back({{"number", p.value("name", "")},
                       {"type", "smd"},
                       {"shape", shape == "round" || shape == "circle" ? "circle"
                                 : shape == "oval"                     ? "oval"
                                 : shape == "rect"                     ? "rect"
                                                                       : "roundrect"},
                       {"size", {num_or_zero(p, "w"), num_or_zero(p, "h")}},
                       {"at", {num_or_zero(p, "x"), flip_y(num_or_zero(p, "y"))}}});
  }
  json graphics = json::array();
  for (const json& l : *lines)
    graphics.push_back({{"layer", *layer_name(l)},
                        {"start", {num_or_zero(l, "x1"), flip_y(num_or_zero(l, "y1"))}},
                        {"end", {num_or_zero(l, "x2"), flip_y(num_or_zero(l, "y2"))}},
                        {"width", num_or_zero(l, "width")}});
  for (const json& d : *discs)
    graphics.push_back({{"layer", *layer_name(d)},
                        {"center", {num_or_zero(d, "x"), flip_y(num_or_zero(d, "y"))}},
                        {"r", num_or_zero(d, "r")}});
  json create = {{"pads", std::move(fp_pads)},
                 {"graphics", std::move(graphics)},
                 {"courtyardRect", {court[0], flip_y(court[1]), court[2], flip_y(court[3])}},
                 {"attr", "smd"},
                 {"libraryPath", library},
                 {"name", *name},
                 {"description", description}};
  const json* body = member(args, "body");
  if (body && body->is_object()) {
    const std::optional<double> w = number_or_text(member(*body, "w"));
    std::optional<double> l = number_or_text(member(*body, "l"));
    if (!l && member(*body, "l") == nullptr) l = number_or_text(member(*body, "h"));
    if (w && l) create["bodySize"] = {*w, *l};
  }
  if (const json* overwrite = member(args, "overwrite")) create["overwrite"] = *overwrite;

  // The box is written only after the footprint is: a refused call (the
  // footprint exists, a bad pad) leaves an existing model file alone.
  const bool box_asked = body && body->is_object() && member(*body, "w") && member(*body, "w")->is_number() &&
                         member(*body, "l") && member(*body, "l")->is_number() && member(*body, "height") &&
                         member(*body, "height")->is_number();
  fs::path box_file;
  if (box_asked) {
    fs::path folder(library);
    folder.replace_extension("3dshapes");
    box_file = folder / (*name + ".wrl");
    create["model"] = {{"path", kcore::to_forward_slashes(box_file)}};
  }
  json reply = run_composite_step("kicad_fp_create", create);
  json body3d = nullptr;
  if (box_asked && reply.value("success", false) == true) {
    const double w = (*body)["w"].get<double>(), l = (*body)["l"].get<double>(), h = (*body)["height"].get<double>();
    const json* s = member(*body, "standoff");
    const double standoff = s && s->is_number() ? s->get<double>() : 0.0;
    std::error_code ec;
    fs::create_directories(box_file.parent_path(), ec);
    std::optional<std::string> failed;
    if (ec) failed = ec.message();
    else if (std::optional<std::string> why = kcore::write_file_atomic(box_file, vrml_box(w, l, h, standoff))) failed = *why;
    const std::string shown = kcore::to_forward_slashes(box_file);
    body3d = failed ? json{{"success", false}, {"error", "could not write " + shown + ": " + *failed}}
                    : json{{"success", true}, {"path", shown}};
    // Without its file the footprint must not name the model.
    if (failed)
      run_composite_step("kicad_fp_edit", {{"filePath", reply.value("path", "")}, {"models", json::array()}, {"backup", false}});
  }
  reply["summary"] = std::move(summary);
  reply["body3d"] = std::move(body3d);
  reply["description"] = description;
  reply["engine"] = engine;
  if (reply.value("success", false) == true) {
    reply["spec"] = library + "/" + *name + ".kicad_mod";
    reply["_hint"] = "Written. Register the library with kicad_install_library to place it, kicad_fp_info reads it back, "
                     "kicad_show_footprint shows it in KiCad.";
  }
  return reply;
}

}  // namespace trelvo::land_pattern_family
