// Verbs of the libedit family on symbol libraries: a symbol read whole or as
// a drawing summary, created from a pin list, deleted, cloned, renamed, and
// its fields set or shown.
#include "kicad-trelvo/families/libedit/handlers.h"
#include "kicad-trelvo/families/libedit/frame.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/schematic/symedit.h"
#include "kicad-platform/files.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {
namespace libedit_family {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kListNamesHint = "kicad_list_symbols shows the names in a library.";
constexpr std::string_view kSymbolPathHint = "Pass the .kicad_sym's absolute path.";

// libraryPath, then filePath, the first given as text: a .kicad_sym path as
// passed. A blank or non-text libraryPath counts as absent, as every string
// argument of the family does.
OrReply<std::string> symbol_library_arg(const json& args) {
  const std::optional<std::string> given = first_string_arg(args, {"libraryPath", "filePath"});
  if (!given) return error_reply("missing_arg", "libraryPath is required", "Pass the .kicad_sym file.");
  const std::string& path = *given;
  if (!path.ends_with(".kicad_sym"))
    return error_reply("bad_arg", "libraryPath must be a .kicad_sym file",
                       "KiCad symbol libraries are single .kicad_sym files.");
  return path;
}

// symbolName, then name; else the library's first symbol.
kcore::Result<std::string> symbol_name_arg(const json& args, std::string_view text) {
  if (std::optional<std::string> name = first_string_arg(args, {"symbolName", "name"})) return *name;
  const std::vector<std::string> names = kcore::scan_symbol_names(text);
  if (names.empty()) return kcore::core_error("bad_arg", "the library has no symbols");
  return names.front();
}

// The library's text, or the failure reply.
OrReply<std::string> read_library(const std::string& path, std::string_view code, std::string_view hint) {
  std::string text;
  if (std::optional<std::string> why = kplat::read_file(fs::path(path), text))
    return error_reply(code, "cannot read " + forward(path) + ": " + *why, hint);
  return text;
}

// KiCad refuses a whole library over one property without a name: the
// refusal names the argument and the value that came without one.
std::optional<json> nameless_field(const std::map<std::string, std::string>& fields, std::string_view what,
                                   std::string_view hint) {
  if (auto it = fields.find(""); it != fields.end())
    return error_reply("bad_arg",
                       std::string(what) + " has an entry with an empty name (value " + json(it->second).dump() +
                           "): a field needs a name, and KiCad refuses a library holding a nameless one",
                       hint);
  return std::nullopt;
}

json failure(const kcore::CoreError& error, std::string_view hint) { return core_error_reply(error, hint); }

}  // namespace

json sym_info(const json& args) {
  std::string library, name;
  if (std::optional<std::string> lib_id = string_arg(args, "libId")) {
    OrReply<LibIdTarget> target = resolve_lib_id(args, "symbol", *lib_id);
    if (auto* refused = std::get_if<json>(&target)) return std::move(*refused);
    library = std::get<LibIdTarget>(target).location;
    name = std::get<LibIdTarget>(target).item;
  } else {
    OrReply<std::string> path = symbol_library_arg(args);
    if (auto* refused = std::get_if<json>(&path)) return std::move(*refused);
    library = std::get<std::string>(path);
    std::optional<std::string> given = string_arg(args, "name");
    if (!given) given = string_arg(args, "symbolName");
    if (!given)
      return error_reply("missing_arg", "name is required with libraryPath (or pass libId)", kListNamesHint);
    name = *given;
  }
  OrReply<std::string> text = read_library(library, "file_not_found", "Check the path or the library table row.");
  if (auto* refused = std::get_if<json>(&text)) return std::move(*refused);
  kcore::Result<json> info = kcore::symbol_info(std::get<std::string>(text), name);
  if (!info)
    return error_reply("symbol_not_found", info.error().message, "kicad_search_library finds symbols by name or keyword.");
  json reply = std::move(*info);
  reply["success"] = true;
  reply["libraryPath"] = forward(library);
  reply["output"] = name + ": " + std::to_string(reply["pinCount"].get<std::size_t>()) + " pin(s) in " +
                    std::to_string(reply["unitCount"].get<std::size_t>()) + " unit(s)";
  return reply;
}

json symbol_prims(const json& args) {
  OrReply<std::string> path = symbol_library_arg(args);
  if (auto* refused = std::get_if<json>(&path)) return std::move(*refused);
  const std::string& library = std::get<std::string>(path);
  OrReply<std::string> text = read_library(library, "file_not_found", kSymbolPathHint);
  if (auto* refused = std::get_if<json>(&text)) return std::move(*refused);
  const std::string& body = std::get<std::string>(text);
  kcore::Result<std::string> name = symbol_name_arg(args, body);
  if (!name) return error_reply("symbol_not_found", name.error().message, "Pass symbolName.");
  kcore::Result<json> summary = kcore::symbol_summary(body, *name);
  if (!summary) return error_reply("symbol_not_found", summary.error().message, kListNamesHint);
  json reply = std::move(*summary);
  reply["success"] = true;
  reply["output"] = *name + ": " + std::to_string(reply["pins"].get<std::size_t>()) + " pin(s), " +
                    std::to_string(reply["units"].get<std::size_t>()) + " unit(s)";
  return reply;
}

// ---- creation and deletion ----

namespace {

std::string json_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A string as is; a list's strings joined by blanks; anything else "".
std::string words_arg(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  std::string out;
  if (v.is_array())
    for (const json& e : v)
      if (e.is_string()) out += (out.empty() ? "" : " ") + e.get<std::string>();
  return out;
}

std::string bracketed(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

std::optional<double> finite_number(const json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// One pin of the list, or the failure text.
kcore::Result<kcore::SymbolPinSpec> read_pin_spec(const json& element, std::size_t index) {
  static const json kNone = json::object();
  const json& pin = element.is_object() ? element : kNone;
  auto refuse = [](std::string message) { return kcore::core_error("bad_arg", std::move(message)); };
  kcore::SymbolPinSpec spec;
  const json* number = kcore::arg_ptr(pin, "number");
  if (number && number->is_number()) spec.number = number->dump();
  else if (number && number->is_string() && !number->get<std::string>().empty()) spec.number = number->get<std::string>();
  else return refuse("pin " + std::to_string(index + 1) + ": number is required");
  if (const json* v = kcore::arg_ptr(pin, "name"); v && v->is_string()) spec.name = v->get<std::string>();
  if (const json* v = kcore::arg_ptr(pin, "type"); v && v->is_string()) spec.type = v->get<std::string>();
  const auto& types = kcore::pin_electrical_types();
  if (std::find(types.begin(), types.end(), spec.type) == types.end())
    return refuse("pin " + spec.number + ": type must be one of " + bracketed(types));
  if (const json* v = kcore::arg_ptr(pin, "shape"); v && v->is_string()) spec.shape = v->get<std::string>();
  const auto& shapes = kcore::pin_graphic_shapes();
  if (std::find(shapes.begin(), shapes.end(), spec.shape) == shapes.end())
    return refuse("pin " + spec.number + ": shape must be one of " + bracketed(shapes));
  const bool drives = spec.type == "output" || spec.type == "power_out" || spec.type == "tri_state" ||
                      spec.type == "open_collector" || spec.type == "open_emitter";
  spec.side = drives ? "right" : "left";
  if (const json* v = kcore::arg_ptr(pin, "side"); v && v->is_string()) spec.side = v->get<std::string>();
  if (spec.side != "left" && spec.side != "right" && spec.side != "top" && spec.side != "bottom")
    return refuse("pin " + spec.number + ": side must be left, right, top or bottom");
  // A coordinate that is no number would put the pin at the origin unseen.
  if (const json* at = kcore::arg_ptr(pin, "at"); at && at->is_array() && at->size() >= 2) {
    spec.placed = true;
    std::optional<double> xyr[3] = {0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < 3 && i < at->size(); ++i)
      if (!(xyr[i] = finite_number(&(*at)[i]))) return refuse("pin " + spec.number + ": at must hold numbers");
    for (std::size_t i = 0; i < 2; ++i)
      if (!kcore::length_in_range(*xyr[i])) return kcore::length_range_error("bad_arg", "pin " + spec.number + ": at", *xyr[i]);
    spec.x = *xyr[0];
    spec.y = *xyr[1];
    spec.rotation = *xyr[2];
  }
  spec.position = static_cast<double>(index);
  if (const json* v = kcore::arg_ptr(pin, "position"); v && v->is_number()) {
    if (!std::isfinite(v->get<double>())) return refuse("pin " + spec.number + ": position must be a finite number");
    spec.position = v->get<double>();
  }
  if (const json* v = kcore::arg_ptr(pin, "length"); v && v->is_number()) {
    if (!std::isfinite(v->get<double>())) return refuse("pin " + spec.number + ": length must be a finite number");
    if (!kcore::length_in_range(v->get<double>()))
      return kcore::length_range_error("bad_arg", "pin " + spec.number + ": length", v->get<double>());
    spec.length = v->get<double>();
  }
  if (const json* v = kcore::arg_ptr(pin, "unit"); v && v->is_number_unsigned()) {
    const auto u = static_cast<std::uint32_t>(v->get<std::uint64_t>());
    spec.unit = u == 0 ? 1 : u;
  } else if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    const auto u = static_cast<std::uint32_t>(v->get<std::int64_t>());
    spec.unit = u == 0 ? 1 : u;
  }
  spec.hidden = bool_arg(pin, "hidden");
  return spec;
}

// The version a new library is written in: the primary KiCad's.
int new_library_version() {
  return new_footprint_format() == kcore::FootprintFormat::Kicad9 ? kcore::kSymbolLibraryVersion9
                                                                  : kcore::kSymbolLibraryVersion10;
}

constexpr std::string_view kCreateHint =
    "Each pin needs a number; types and sides take the documented values. Pass overwrite:true to replace an existing "
    "symbol.";

}  // namespace

json sym_create(const json& args) {
  OrReply<std::string> path = symbol_library_arg(args);
  if (auto* refused = std::get_if<json>(&path)) return std::move(*refused);
  const std::string& library = std::get<std::string>(path);
  const std::optional<std::string> name = string_arg(args, "name");
  if (!name) return error_reply("missing_arg", "name is required", "Pass name: the symbol name.");
  // Held from the read to the write: a second symbol added at once starts
  // from this one's result.
  const kcore::PathLock hold = kcore::lock_path(fs::path(library));
  std::error_code ec;
  const bool created = !fs::exists(fs::path(library), ec);
  std::string text;
  if (created) {
    text = kcore::new_symbol_library_text(new_library_version());
  } else if (std::optional<std::string> why = kplat::read_file(fs::path(library), text)) {
    return error_reply("read_failed", *why, "Is the file locked?");
  }
  kcore::SymbolSpec spec;
  spec.name = *name;
  // The name is checked before any pin is read.
  if (kcore::trim_ws(spec.name).empty() || spec.name.find_first_of(":\"/\\") != std::string::npos)
    return error_reply("bad_arg", "name must be a plain symbol name (no : / \\ or quotes)", kCreateHint);
  const json* pins = kcore::arg_ptr(args, "pins");
  if (pins == nullptr || !pins->is_array())
    return error_reply("bad_arg", "pins is required: a list of {number, name, type, side}", kCreateHint);
  for (std::size_t i = 0; i < pins->size(); ++i) {
    kcore::Result<kcore::SymbolPinSpec> pin = read_pin_spec((*pins)[i], i);
    if (!pin) return failure(pin.error(), kCreateHint);
    spec.pins.push_back(std::move(*pin));
  }
  if (const json* v = kcore::arg_ptr(args, "reference"); v && v->is_string()) spec.reference = v->get<std::string>();
  if (const json* v = kcore::arg_ptr(args, "value"); v && v->is_string()) spec.value = v->get<std::string>();
  else spec.value = spec.name;
  if (const json* v = kcore::arg_ptr(args, "footprint"); v && v->is_string()) spec.footprint = v->get<std::string>();
  if (const json* v = kcore::arg_ptr(args, "datasheet"); v && v->is_string()) spec.datasheet = v->get<std::string>();
  if (const json* v = kcore::arg_ptr(args, "description"); v && v->is_string()) spec.description = v->get<std::string>();
  if (const json* v = kcore::arg_ptr(args, "keywords"); v && !v->is_null()) spec.keywords = words_arg(*v);
  if (const json* v = kcore::arg_ptr(args, "fpFilters"); v && !v->is_null()) spec.fpFilters = words_arg(*v);
  if (const json* v = kcore::arg_ptr(args, "fields"); v && v->is_object())
    for (const auto& [key, value] : v->items()) spec.fields[key] = json_text(value);
  if (std::optional<json> refused = nameless_field(spec.fields, "fields", kCreateHint)) return *refused;
  spec.hidePinNumbers = bool_arg(args, "hidePinNumbers");
  if (std::optional<double> offset = finite_number(kcore::arg_ptr(args, "pinNameOffset"))) spec.pinNameOffset = *offset;
  spec.overwrite = bool_arg(args, "overwrite");
  kcore::Result<kcore::SymbolCreation> made = kcore::create_library_symbol(text, spec);
  if (!made) return failure(made.error(), kCreateHint);
  kcore::Result<json> info = kcore::symbol_info(made->text, spec.name);
  const json info_json = info ? std::move(*info) : json(nullptr);
  if (dry_run_flag(args))
    return {{"success", true},
            {"dryRun", true},
            {"output", std::string("Would ") + (made->replaced ? "replace " : "add ") + spec.name + " in " + forward(library)},
            {"info", info_json},
            {"libraryCreated", created}};
  const fs::path file(library);
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  const json backup = backup_before_write(file, args);
  if (std::optional<std::string> failed = kcore::write_file_atomic(file, made->text))
    return error_reply("write_failed", *failed, "Check permissions on the library file.");
  const std::size_t pin_count = info_json.is_object() ? info_json.value("pinCount", std::size_t{0}) : 0;
  return {{"success", true},
          {"output", "Symbol " + spec.name + (made->replaced ? " replaced" : " added") + " in " + forward(library) + " (" +
                         std::to_string(pin_count) + " pin(s))"},
          {"path", forward(library)},
          {"libraryCreated", created},
          {"replaced", made->replaced},
          {"backup", backup},
          {"info", info_json},
          {"_hint",
           "kicad_lint_library gets KiCad's own verdict; kicad_show_library opens it in the Symbol Editor. Register the "
           "file with kicad_install_library, then place it with kicad_sch_place_symbol {libId:\"<Nick>:<name>\"}."}};
}

json sym_delete(const json& args) {
  OrReply<std::string> path = symbol_library_arg(args);
  if (auto* refused = std::get_if<json>(&path)) return std::move(*refused);
  const std::string& library = std::get<std::string>(path);
  const std::optional<std::string> name = string_arg(args, "name");
  if (!name) return error_reply("missing_arg", "name is required", "Pass name: the symbol to delete.");
  const kcore::PathLock hold = kcore::lock_path(fs::path(library));
  OrReply<std::string> text = read_library(library, "file_not_found", kSymbolPathHint);
  if (auto* refused = std::get_if<json>(&text)) return std::move(*refused);
  kcore::Result<kcore::SymbolEdit> edit =
      kcore::delete_library_symbol(std::get<std::string>(text), *name, bool_arg(args, "force"));
  if (!edit) {
    const std::string& why = edit.error().message;
    return error_reply(why.find("extend") != std::string::npos ? "symbol_in_use" : "symbol_not_found", why,
                       "Nothing was written.");
  }
  if (dry_run_flag(args))
    return {{"success", true},
            {"dryRun", true},
            {"output", "Would delete " + *name + " from " + forward(library)},
            {"orphaned", edit->names}};
  const json backup = backup_before_write(fs::path(library), args);
  if (std::optional<std::string> failed = kcore::write_file_atomic(fs::path(library), edit->text))
    return error_reply("write_failed", *failed, "Check permissions on the library file.");
  return {{"success", true},
          {"output", "Deleted " + *name + " from " + forward(library)},
          {"path", forward(library)},
          {"orphaned", edit->names},
          {"backup", backup},
          {"_hint",
           "Placed copies in schematics are embedded and unaffected. A Symbol Editor with this library open keeps its "
           "old copy until it reloads."}};
}

// ---- the edit runner and its verbs ----

namespace {

struct RoutineResult {
  std::string text;
  json extra = json::object();
};
using EditRoutine = std::function<kcore::Result<RoutineResult>(const std::string& text)>;

json run_symbol_edit(const json& args, const EditRoutine& routine) {
  OrReply<std::string> path = symbol_library_arg(args);
  if (auto* refused = std::get_if<json>(&path)) return std::move(*refused);
  const std::string& library = std::get<std::string>(path);
  const kcore::PathLock hold = kcore::lock_path(fs::path(library));
  OrReply<std::string> read = read_library(library, "file_not_found", kSymbolPathHint);
  if (auto* refused = std::get_if<json>(&read)) return std::move(*refused);
  const std::string& before = std::get<std::string>(read);
  kcore::Result<RoutineResult> edited = routine(before);
  if (!edited) {
    const std::string& why = edited.error().message;
    const std::string code = why.find("no symbol") != std::string::npos        ? "symbol_not_found"
                             : why.find("already exists") != std::string::npos ? "symbol_exists"
                                                                               : "bad_arg";
    return error_reply(code, why, "Nothing was written. kicad_list_symbols shows the names in a library.");
  }
  json reply = std::move(edited->extra);
  reply["success"] = true;
  reply["path"] = forward(library);
  if (edited->text == before) {
    reply["changed"] = false;
  } else if (dry_run_flag(args)) {
    reply["dryRun"] = true;
  } else {
    reply["backup"] = backup_before_write(fs::path(library), args);
    if (std::optional<std::string> failed = kcore::write_file_atomic(fs::path(library), edited->text))
      return error_reply("write_failed", *failed, "Check permissions on the library file.");
    reply["changed"] = true;
  }
  return reply;
}

json clone_or_rename(const json& args, bool rename) {
  const std::optional<std::string> from = string_arg(args, "from");
  const std::optional<std::string> to = string_arg(args, "to");
  if (!from || !to) return error_reply("missing_arg", "from and to are required", "The existing symbol and the new name.");
  return run_symbol_edit(args, [&](const std::string& text) -> kcore::Result<RoutineResult> {
    kcore::Result<kcore::SymbolEdit> edit = kcore::clone_or_rename_symbol(text, *from, *to, rename);
    if (!edit) return edit.error();
    RoutineResult out{.text = std::move(edit->text)};
    if (rename) {
      out.extra["output"] = "Renamed " + *from + " to " + *to;
      out.extra["extendedBy"] = edit->names;
    } else {
      out.extra["output"] = "Cloned " + *from + " as " + *to;
    }
    return out;
  });
}

}  // namespace

json clone_symbol(const json& args) { return clone_or_rename(args, false); }
json rename_symbol(const json& args) { return clone_or_rename(args, true); }

json set_params(const json& args) {
  std::map<std::string, std::string> values;
  if (const json* params = kcore::arg_ptr(args, "params")) {
    if (params->is_object()) {
      for (const auto& [key, value] : params->items()) values[key] = json_text(value);
    } else if (params->is_string()) {
      const std::string all = params->get<std::string>();
      std::size_t start = 0;
      while (start <= all.size()) {
        std::size_t end = all.find(';', start);
        if (end == std::string::npos) end = all.size();
        const std::string piece = all.substr(start, end - start);
        start = end + 1;
        if (kcore::trim_ws(piece).empty()) continue;
        const std::size_t eq = piece.find('=');
        if (eq == std::string::npos)
          return error_reply("bad_arg", "params entry '" + piece + "' is not Key=Value",
                             "Pass {\"Key\": \"Value\"} or 'Key=Value;Key=Value'.");
        values[kcore::trim_ws(piece.substr(0, eq))] = kcore::trim_ws(piece.substr(eq + 1));
      }
    }
  }
  if (const json* v = kcore::arg_ptr(args, "comment"); v && v->is_string()) values["Value"] = v->get<std::string>();
  if (const json* v = kcore::arg_ptr(args, "footprint"); v && v->is_string()) values["Footprint"] = v->get<std::string>();
  if (values.empty()) return error_reply("missing_arg", "nothing to set", "Pass params, comment or footprint.");
  if (std::optional<json> refused =
          nameless_field(values, "params", "Pass {\"Key\": \"Value\"} or 'Key=Value;Key=Value'. Nothing was written."))
    return *refused;
  return run_symbol_edit(args, [&](const std::string& text) -> kcore::Result<RoutineResult> {
    kcore::Result<std::string> name = symbol_name_arg(args, text);
    if (!name) return name.error();
    kcore::Result<kcore::FieldsEdit> edit = kcore::set_symbol_fields(text, *name, values);
    if (!edit) return edit.error();
    RoutineResult out{.text = std::move(edit->text)};
    out.extra["output"] = std::to_string(values.size()) + " field(s) on " + *name;
    out.extra["symbol"] = *name;
    out.extra["fields"] = edit->status;
    return out;
  });
}

json set_visibility(const json& args) {
  const std::optional<std::string> field = first_string_arg(args, {"param", "field"});
  if (!field) return error_reply("missing_arg", "param is required", "The field to show or hide.");
  const json* visible_arg = kcore::arg_ptr(args, "visible");
  const bool visible = !(visible_arg && visible_arg->is_boolean() && !visible_arg->get<bool>());
  return run_symbol_edit(args, [&](const std::string& text) -> kcore::Result<RoutineResult> {
    kcore::Result<std::string> name = symbol_name_arg(args, text);
    if (!name) return name.error();
    kcore::Result<std::string> edited = kcore::set_field_visibility(text, *name, *field, visible);
    if (!edited) return edited.error();
    RoutineResult out{.text = std::move(*edited)};
    const bool same = out.text == text;
    out.extra["output"] = *field + " on " + *name + " " + (same ? "already as asked" : visible ? "shown" : "hidden");
    out.extra["symbol"] = *name;
    out.extra["visible"] = visible;
    return out;
  });
}

}  // namespace libedit_family
}  // namespace trelvo
