// Verbs of the libedit family on whole footprint files: copy inside a
// library or across libraries, rename, and remove.
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-core/board_model/fpedit.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/libedit/frame.h"
#include "kicad-trelvo/families/libedit/handlers.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::libedit_family {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kListHint = "kicad_list_footprints lists a library's footprints.";
constexpr std::string_view kKeepHint = "Check permissions on the library folder, or pass backup:false.";
constexpr std::string_view kFileNameHint = "Footprint names become file names inside the .pretty folder.";

json copy_footprint_file(const json& args, bool across) {
  std::string source_lib, dest_lib;
  if (across) {
    OrReply<std::string> from_lib = footprint_library_arg(args, "fromLib");
    if (auto* failure = std::get_if<json>(&from_lib)) return std::move(*failure);
    OrReply<std::string> to_lib = footprint_library_arg(args, "toLib");
    if (auto* failure = std::get_if<json>(&to_lib)) return std::move(*failure);
    source_lib = std::get<std::string>(from_lib);
    dest_lib = std::get<std::string>(to_lib);
  } else {
    OrReply<std::string> lib = footprint_library_arg(args, "libraryPath");
    if (auto* failure = std::get_if<json>(&lib)) return std::move(*failure);
    source_lib = dest_lib = std::get<std::string>(lib);
  }
  const std::optional<std::string> from = string_arg(args, "from");
  if (!from) return error_reply("missing_arg", "from is required", "The footprint to copy.");
  const std::string to = string_arg(args, "to").value_or(*from);
  if (!across && to == *from) return error_reply("bad_arg", "to must differ from from", "Pass the new name.");
  for (const std::string* name : {&*from, &to})
    if (auto refusal = footprint_name_refusal(*name, kFileNameHint)) return std::move(*refusal);
  const std::string source = footprint_file_path(source_lib, *from);
  const std::string dest = footprint_file_path(dest_lib, to);
  // Both files held from the read to the write, so a rename or removal of the
  // source, or another copy onto the target, waits for this one.
  const std::vector<kcore::PathLock> hold = kcore::lock_paths({fs::path(source), fs::path(dest)});
  std::string text;
  if (kplat::read_file(fs::path(source), text))
    return error_reply("footprint_not_found", "no " + *from + ".kicad_mod in " + forward(source_lib), kListHint);
  std::error_code ec;
  if (fs::exists(fs::path(dest), ec) && !bool_arg(args, "overwrite"))
    return error_reply("footprint_exists", dest + " already exists", "Pass overwrite:true to replace it, or another name.");
  kcore::Result<std::string> renamed = kcore::rename_footprint_text(text, to);
  if (!renamed) return error_reply("parse_failed", renamed.error().message, "The source file is not a KiCad footprint.");
  if (dry_run_flag(args))
    return {{"success", true}, {"dryRun", true}, {"output", "Would write " + dest}, {"path", dest}};
  fs::create_directories(fs::path(dest_lib), ec);
  json backup;
  if (std::optional<json> failure = write_footprint_file(fs::path(dest), *renamed, args, backup)) return *failure;
  return {{"success", true},
          {"output", "Copied " + *from + " to " + dest},
          {"path", dest},
          {"backup", backup},
          {"_hint", "Edit the copy with kicad_fp_edit; register the library with kicad_install_library to use it on a board."}};
}

}  // namespace

json copy_footprint(const json& args) { return copy_footprint_file(args, false); }
json xcopy_footprint(const json& args) { return copy_footprint_file(args, true); }

json rename_footprint(const json& args) {
  OrReply<std::string> lib = footprint_library_arg(args, "libraryPath");
  if (auto* failure = std::get_if<json>(&lib)) return std::move(*failure);
  const std::string& folder = std::get<std::string>(lib);
  const std::optional<std::string> from = string_arg(args, "from");
  const std::optional<std::string> to = string_arg(args, "to");
  if (!from || !to) return error_reply("missing_arg", "from and to are required", "The old and new names.");
  for (const std::string* name : {&*from, &*to})
    if (auto refusal = footprint_name_refusal(*name, kFileNameHint)) return std::move(*refusal);
  const std::string source = footprint_file_path(folder, *from);
  const std::string dest = footprint_file_path(folder, *to);
  // Both files held from the read to the removal of the source: of renames of
  // one footprint at once, one lands and the others find it gone.
  const std::vector<kcore::PathLock> hold = kcore::lock_paths({fs::path(source), fs::path(dest)});
  std::string text;
  if (kplat::read_file(fs::path(source), text))
    return error_reply("footprint_not_found", "no " + *from + ".kicad_mod in " + forward(folder), kListHint);
  std::error_code ec;
  if (fs::exists(fs::path(dest), ec))
    return error_reply("footprint_exists", dest + " already exists", "Pick another name, or remove that footprint first.");
  kcore::Result<std::string> renamed = kcore::rename_footprint_text(text, *to);
  if (!renamed) return error_reply("parse_failed", renamed.error().message, "The file is not a KiCad footprint.");
  if (dry_run_flag(args))
    return {{"success", true}, {"dryRun", true}, {"output", "Would rename " + source + " to " + dest}};
  const json backup = backup_before_write(fs::path(source), args);
  // The source goes away below: without the asked-for backup nothing moves.
  if (backup.is_null() && flag_arg_default_true(args, "backup"))
    return error_reply("write_failed", "could not keep a backup of " + source + "; nothing was renamed", kKeepHint);
  if (std::optional<std::string> failed = kcore::write_file_atomic(fs::path(dest), *renamed))
    return error_reply("write_failed", *failed, "Check permissions on the library folder.");
  if (!fs::remove(fs::path(source), ec) || ec)
    return error_reply("write_failed", "wrote " + dest + " but could not remove " + source + ": " + ec.message(),
                       "Remove the old file by hand.");
  return {{"success", true},
          {"output", "Renamed " + *from + " to " + *to + " in " + forward(folder)},
          {"path", dest},
          {"backup", backup},
          {"_hint", "Boards and symbols that name the old Lib:Name keep pointing at it: update their Footprint field."}};
}

json remove_footprint(const json& args) {
  OrReply<std::string> lib = footprint_library_arg(args, "libraryPath");
  if (auto* failure = std::get_if<json>(&lib)) return std::move(*failure);
  const std::string& folder = std::get<std::string>(lib);
  const std::optional<std::string> name = first_string_arg(args, {"footprintName", "name"});
  if (!name) return error_reply("missing_arg", "footprintName is required", "The footprint to delete.");
  if (auto refusal = footprint_name_refusal(*name, kFileNameHint)) return std::move(*refusal);
  const std::string file = footprint_file_path(folder, *name);
  const kcore::PathLock hold = kcore::lock_path(fs::path(file));
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(file), ec))
    return error_reply("footprint_not_found", "no " + *name + ".kicad_mod in " + forward(folder), kListHint);
  if (dry_run_flag(args)) return {{"success", true}, {"dryRun", true}, {"output", "Would delete " + file}};
  const json backup = backup_before_write(fs::path(file), args);
  if (backup.is_null() && flag_arg_default_true(args, "backup"))
    return error_reply("write_failed", "could not keep a backup of " + file + "; nothing was deleted", kKeepHint);
  if (!fs::remove(fs::path(file), ec) || ec)
    return error_reply("write_failed", ec ? ec.message() : "the file was not removed", "Is the file locked?");
  return {{"success", true},
          {"output", "Deleted " + *name + " from " + forward(folder)},
          {"backup", backup},
          {"_hint", "Boards that placed it keep their own copy."}};
}

}  // namespace trelvo::libedit_family
