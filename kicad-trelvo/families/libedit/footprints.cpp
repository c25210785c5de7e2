// Verbs of the libedit family on one footprint file: create, edit in place,
// describe, put a 3D body on, and plate the drilled pads of a library.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/board_model/fpedit.h"
#include "kicad-core/base/file_write.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-core/base/util.h"
#include "kicad-platform/files.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/libedit/frame.h"
#include "kicad-trelvo/families/libedit/handlers.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::libedit_family {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPadHint = "Each pad needs number, size and at; thru_hole pads need a drill smaller than the pad.";
constexpr std::string_view kWriteHint = "Check permissions on the library folder.";

const json* arg_of(const json& args, const char* key) { return find_arg(args, key); }

std::optional<std::string> json_string(const json& args, const char* key) {
  const json* value = arg_of(args, key);
  return value && value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
}

json info_of(std::string_view text) {
  kcore::Result<json> info = kcore::read_footprint_file(text);
  return info ? std::move(*info) : json(nullptr);
}

}  // namespace

json fp_create(const json& args) {
  const std::optional<std::string> library = first_string_arg(args, {"libraryPath", "library"});
  if (!library)
    return error_reply("missing_arg", "libraryPath is required", "Pass the .pretty folder to write into (created when missing).");
  const std::optional<std::string> name = string_arg(args, "name");
  if (!name) return error_reply("missing_arg", "name is required", "Pass name: the footprint name (also the file stem).");
  if (!library->ends_with(".pretty"))
    return error_reply("bad_arg", "libraryPath must be a .pretty folder", "KiCad footprint libraries are folders named <Lib>.pretty.");
  // The name is checked before the file it forms is looked at: "../x" must
  // never probe or reach outside the folder.
  if (auto refusal = footprint_name_refusal(*name, kPadHint)) return std::move(*refusal);
  const std::string file = footprint_file_path(*library, *name);
  // Held from the look for an existing file to the write.
  const kcore::PathLock hold = kcore::lock_path(fs::path(file));
  std::error_code ec;
  if (fs::exists(fs::path(file), ec) && !bool_arg(args, "overwrite"))
    return error_reply("footprint_exists", file + " already exists",
                       "Pass overwrite:true to replace it, or kicad_fp_edit to change it.");

  kcore::FootprintCreateSpec spec;
  spec.name = *name;
  spec.side = opt_string_arg(args, "side") == "back" ? kcore::FootprintSide::Back : kcore::FootprintSide::Front;
  static const json kNoPads = nullptr;
  spec.pads = arg_of(args, "pads") ? arg_of(args, "pads") : &kNoPads;
  spec.body = kcore::point_from_json(arg_of(args, "bodySize"));
  if (spec.body)
    for (const double v : {spec.body->first, spec.body->second})
      if (!kcore::length_in_range(v)) return core_error_reply(kcore::length_range_error("bad_arg", "bodySize", v), kPadHint);
  if (const json* margin = arg_of(args, "courtyardMargin"); margin && margin->is_number())
    spec.courtyard_margin = margin->get<double>();
  spec.silk = !(arg_of(args, "silk") && *arg_of(args, "silk") == false);
  spec.graphics = arg_of(args, "graphics");
  spec.courtyard_rect = arg_of(args, "courtyardRect");
  spec.attr = json_string(args, "attr");
  spec.description = json_string(args, "description");
  if (const json* tags = arg_of(args, "tags")) {
    if (tags->is_string()) spec.tags = tags->get<std::string>();
    else if (tags->is_array())
      for (const json& t : *tags)
        if (t.is_string()) spec.tags += (spec.tags.empty() ? "" : " ") + t.get<std::string>();
  }
  spec.reference = json_string(args, "reference");
  spec.value = json_string(args, "value");
  spec.datasheet = json_string(args, "datasheet");
  spec.model = arg_of(args, "model");
  spec.format = new_footprint_format();
  kcore::Result<kcore::FootprintCreated> created = kcore::build_footprint_text(spec);
  if (!created) return error_reply("bad_arg", created.error().message, kPadHint);

  json info = info_of(created->text);
  if (info.is_null()) return error_reply("bad_arg", "the written footprint does not read back", kPadHint);
  const auto& c = created->courtyard;
  json summary = {{"pads", created->pad_count},
                  {"attr", created->attr},
                  {"courtyard", {{"min", {c[0], c[1]}}, {"max", {c[2], c[3]}}}},
                  {"info", std::move(info)}};
  if (dry_run_flag(args))
    return {{"success", true}, {"dryRun", true}, {"output", "Would write " + file}, {"path", file},
            {"text", created->text}, {"summary", std::move(summary)}};
  if (!fs::is_directory(fs::path(*library), ec)) {
    fs::create_directories(fs::path(*library), ec);
    if (ec)
      return error_reply("write_failed", "cannot create " + forward(*library) + ": " + ec.message(),
                         "Pass a folder the desktop user can write.");
  }
  json backup;
  if (std::optional<json> failure = write_footprint_file(fs::path(file), created->text, args, backup)) return *failure;
  return {{"success", true},
          {"output", "Footprint " + *name + " written: " + std::to_string(created->pad_count) + " pad(s)"},
          {"path", file},
          {"summary", std::move(summary)},
          {"backup", backup},
          {"_hint", "kicad_lint_library on the .pretty folder gets KiCad's own verdict; kicad_show_footprint opens it in the "
                    "Footprint Editor. Register the folder with kicad_install_library to use it on boards."}};
}

json fp_edit(const json& args) {
  OrReply<std::string> source = footprint_source(args);
  if (auto* failure = std::get_if<json>(&source)) return std::move(*failure);
  const std::string file = forward(std::get<std::string>(source));
  // Held from the read to the write: a second edit starts from this one's result.
  const kcore::PathLock hold = kcore::lock_path(fs::path(file));
  std::string before;
  if (std::optional<std::string> why = kplat::read_file(fs::path(file), before))
    return error_reply("file_not_found", "cannot read " + file + ": " + *why,
                       "Pass the .kicad_mod's absolute path (kicad_list_footprints shows them).");
  const kcore::FootprintEditOps ops{.pads = arg_of(args, "pads"),
                                    .add_pads = arg_of(args, "addPads"),
                                    .renumber = arg_of(args, "renumber"),
                                    .graphics = arg_of(args, "graphics"),
                                    .metadata = arg_of(args, "metadata"),
                                    .models = arg_of(args, "models")};
  kcore::Result<kcore::FootprintEdited> edited = kcore::edit_footprint_text(before, ops);
  if (!edited)
    return error_reply("edit_refused", edited.error().message,
                       "Nothing was written. kicad_fp_info shows the pad numbers and layers the edit can address.");
  json info = info_of(edited->text);
  if (dry_run_flag(args))
    return {{"success", true}, {"dryRun", true},
            {"output", "Would apply " + std::to_string(edited->changes.size()) + " change(s)"},
            {"changes", edited->changes}, {"path", file}, {"info", std::move(info)}};
  json backup;
  if (std::optional<json> failure = write_footprint_file(fs::path(file), edited->text, args, backup)) return *failure;
  std::string joined;
  for (const std::string& change : edited->changes) joined += (joined.empty() ? "" : "; ") + change;
  return {{"success", true},
          {"output", fs::path(file).filename().string() + ": " + joined},
          {"changes", edited->changes},
          {"path", file},
          {"backup", backup},
          {"info", std::move(info)},
          {"_hint", "A Footprint Editor that has this footprint open keeps its old copy: reopen it. Boards keep their own "
                    "copy until updated from the library."}};
}

json fp_info(const json& args) {
  OrReply<std::string> source = footprint_source(args);
  if (auto* failure = std::get_if<json>(&source)) return std::move(*failure);
  const std::string file = forward(std::get<std::string>(source));
  std::string text;
  if (std::optional<std::string> why = kplat::read_file(fs::path(file), text))
    return error_reply("file_not_found", "cannot read " + file + ": " + *why,
                       "The name is the .kicad_mod file stem; kicad_search_library or kicad_list_footprints shows the names.");
  kcore::Result<json> record = kcore::read_footprint_file(text);
  if (!record) return error_reply("bad_footprint", record.error().message, "kicad_lint_library gets KiCad's own verdict on the file.");
  json reply = std::move(*record);
  const std::string name = reply["name"].is_string() ? reply["name"].get<std::string>() : "";
  const std::size_t models = reply["models"].is_array() ? reply["models"].size() : 0;
  reply["output"] = name + ": " + reply["padCount"].dump() + " pad(s), " + std::to_string(models) + " model(s)";
  reply["success"] = true;
  reply["path"] = file;
  return reply;
}

namespace {

std::size_t model_clause_count(const fs::path& file) {
  std::string text;
  if (kplat::read_file(file, text)) return 0;
  std::size_t count = 0;
  for (std::size_t at = text.find("(model "); at != std::string::npos; at = text.find("(model ", at + 7)) ++count;
  return count;
}

}  // namespace

json add_body(const json& args) {
  OrReply<std::string> library = footprint_library_arg(args, "libraryPath");
  if (auto* failure = std::get_if<json>(&library)) return std::move(*failure);
  const std::string& folder = std::get<std::string>(library);
  const std::optional<std::string> model = first_string_arg(args, {"step", "model", "path"});
  if (!model)
    return error_reply("not_supported", "A body without a model file (the standard's box) is not made by this bridge",
                       "Pass step: a STEP or VRML file (from the maker, or the wiki part page), or a "
                       "${KICAD10_3DMODEL_DIR} path.");
  std::optional<std::string> name = first_string_arg(args, {"footprintName", "name"});
  if (!name) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(folder), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string entry = it->path().filename().string();
      if (entry.size() > 10 && entry.ends_with(".kicad_mod")) found.push_back(entry.substr(0, entry.size() - 10));
    }
    if (found.size() != 1)
      return error_reply("name_required", forward(folder) + " holds " + std::to_string(found.size()) + " footprints",
                         "Pass footprintName.");
    name = found.front();
  }
  if (auto refusal = footprint_name_refusal(*name, "Pass footprintName: the .kicad_mod's stem.")) return std::move(*refusal);
  const std::string file = footprint_file_path(folder, *name);
  const std::size_t before = model_clause_count(fs::path(file));
  const bool keep = bool_arg(args, "keepExisting");
  json entry = {{"path", *model}};
  for (const char* key : {"offset", "rotate", "scale"})
    if (const json* v = arg_of(args, key)) entry[key] = *v;
  json step = {{"filePath", file},
               {"models", {{"mode", keep ? "append" : "replace"}, {"list", json::array({std::move(entry)})}}},
               {"dryRun", dry_run_flag(args)},
               {"backup", arg_of(args, "backup") ? *arg_of(args, "backup") : json(true)}};
  json reply = fp_edit(step);
  if (reply.value("success", false) != true) return reply;
  const bool dry = dry_run_flag(args);
  reply["footprint"] = *name;
  reply["bodiesBefore"] = before;
  reply["bodiesNow"] = dry ? (keep ? before + 1 : 1) : model_clause_count(fs::path(file));
  reply["replacedBodies"] = keep ? 0 : before;
  reply["keptExisting"] = keep;
  return reply;
}

json plate_vias(const json& args) {
  const std::optional<std::string> target = first_string_arg(args, {"libraryPath", "filePath"});
  if (!target) return error_reply("missing_arg", "libraryPath is required", "A .pretty folder or one .kicad_mod.");
  const std::optional<std::string> only = string_arg(args, "footprintName");
  const bool dry = dry_run_flag(args);
  const bool include_npth = bool_arg(args, "includeNpth");
  const fs::path path(*target);
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".kicad_mod") files.push_back(it->path());
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  } else if (fs::is_regular_file(path, ec)) {
    files.push_back(path);
  } else {
    return error_reply("file_not_found", forward(*target) + " does not exist", "A .pretty folder or one .kicad_mod.");
  }
  if (only) std::erase_if(files, [&](const fs::path& f) { return f.stem().string() != *only; });
  if (files.empty())
    return error_reply("footprint_not_found", "no footprint " + only.value_or("*") + " in " + forward(*target),
                       "footprintName is the .kicad_mod's name.");
  std::size_t holes = 0, plated = 0;
  json fixed_pads = json::array(), unplated = json::array(), written = json::array();
  std::string fixed;
  for (const fs::path& file : files) {
    const kcore::PathLock hold = kcore::lock_path(file);
    std::string text;
    if (kplat::read_file(file, text)) continue;
    const std::string footprint = file.stem().string();
    const std::string shown = kcore::to_forward_slashes(file);
    kcore::Result<kcore::PadPlating> plating = kcore::plate_drilled_pads(text, include_npth);
    if (!plating)
      return error_reply("parse_failed", shown + ": " + plating.error().message, "kicad_lint_library says what is wrong with the file.");
    holes += plating->holes;
    for (const std::string& number : plating->unplated) unplated.push_back(footprint + ":" + number);
    if (plating->plated.empty()) continue;
    plated += plating->plated.size();
    for (const kcore::PlatedPad& pad : plating->plated) {
      fixed += (fixed.empty() ? "" : ";") + footprint + ":" + pad.number;
      fixed_pads.push_back({{"footprint", footprint}, {"pad", pad.number}, {"was", pad.was}, {"layers", pad.layers}});
    }
    if (dry) continue;
    fs::path bak = file;
    bak.replace_extension(".kicad_mod.bak");
    const constexpr std::string_view kHint =
        "Check the library is writable; .bak files hold the previous content of any already written.";
    if (std::optional<std::string> failed = kcore::write_file_atomic(bak, text))
      return error_reply("write_failed", shown + ": " + *failed, kHint);
    if (std::optional<std::string> failed = kcore::write_file_atomic(file, plating->text))
      return error_reply("write_failed", shown + ": " + *failed, kHint);
    written.push_back(shown);
  }
  return {{"success", true},
          {"dryRun", dry},
          {"fixed", fixed},
          {"fixedPads", std::move(fixed_pads)},
          {"holes", holes},
          {"plated", plated},
          {"unplated", std::move(unplated)},
          {"files", std::move(written)},
          {"output", std::to_string(plated) + " drilled pad(s) plated through every copper layer, of " + std::to_string(holes) +
                         " drilled pad(s) in " + std::to_string(files.size()) + " footprint(s)" +
                         (dry ? " (dry run: nothing written)" : "")},
          {"_hint", "Boards already using these footprints take the change through kicad_update_footprints_from_library."}};
}

}  // namespace trelvo::libedit_family
