// The libedit family's library clean-up: a plan of unused and duplicate
// parts, and their removal with a way back.
#include "kicad-trelvo/families/libedit/handlers.h"
#include "kicad-trelvo/families/libedit/frame.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/path_lock.h"
#include "kicad-core/project/libclean.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::libedit_family {

using nlohmann::json;
namespace fs = std::filesystem;

json cleanup_libs(const json& args) {
  const std::optional<std::string> library = first_string_arg(args, {"libraryPath", "filePath"});
  if (!library) return error_reply("missing_arg", "libraryPath is required", "A .kicad_sym or a .pretty folder.");
  std::vector<fs::path> projects;
  json projects_read = json::array();
  for (const std::string& p : string_entries(kcore::arg_ptr(args, "projects"))) {
    projects.emplace_back(p);
    projects_read.push_back(forward(p));
  }
  std::string trimmed = *library;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  const fs::path path(trimmed);
  const std::string nickname = string_arg(args, "nickname").value_or(path.stem().string());
  const std::set<std::string> used = kcore::collect_used_library_ids(projects);
  const bool judge = !projects.empty();
  std::error_code ec;
  const bool symbols = path.extension() == ".kicad_sym";
  // A library file is held from the plan's read to the write; a footprint
  // folder's files are held one by one where they are moved.
  std::optional<kcore::PathLock> hold;
  if (symbols) hold.emplace(kcore::lock_path(path));
  kcore::LibraryCleanPlan plan;
  if (symbols) {
    kcore::Result<kcore::LibraryCleanPlan> read = kcore::plan_symbol_cleanup(path, nickname, used, judge);
    if (!read)
      return error_reply(read.error().code, read.error().message,
                         read.error().code == "parse_failed" ? "kicad_lint_library says what is wrong with the file."
                                                             : "A .kicad_sym file.");
    plan = std::move(*read);
  } else if (fs::is_directory(path, ec)) {
    plan = kcore::plan_footprint_cleanup(path, nickname, used, judge);
  } else {
    return error_reply("bad_arg", forward(*library) + " is neither a .kicad_sym nor a .pretty folder", "Pass one library.");
  }
  json reply = {{"success", true},
                {"library", forward(*library)},
                {"nickname", nickname},
                {"projectsRead", projects_read},
                {"kind", plan.kind},
                {"parts", plan.parts},
                {"unused", plan.unused},
                {"duplicates", plan.duplicates}};
  const std::vector<std::string> remove = string_entries(kcore::arg_ptr(args, "remove"));
  if (!bool_arg(args, "apply") || remove.empty()) {
    reply["plan"] = true;
    reply["output"] = std::to_string(plan.parts) + " part(s): " + std::to_string(plan.unused.size()) + " unused, " +
                      std::to_string(plan.duplicates.size()) + " duplicate group(s)" +
                      (judge ? "" : " (no projects given: nothing can be called unused)");
    reply["_hint"] = "A plan: nothing removed. apply:true with remove:[names] takes them out (a .bak, or <Lib>.pretty.removed, keeps them).";
    return reply;
  }
  if (!bool_arg(args, "force")) {
    std::set<std::string> candidates(plan.unused.begin(), plan.unused.end());
    for (const auto& group : plan.duplicates) candidates.insert(group.begin(), group.end());
    std::string outside;
    for (const std::string& name : remove)
      if (!candidates.contains(name)) outside += (outside.empty() ? "" : ", ") + name;
    if (!outside.empty())
      return error_reply("not_a_candidate", outside + " is neither unused nor a duplicate",
                         "Remove only what the plan lists, or pass force:true.");
  }
  reply["plan"] = false;
  if (symbols) {
    kcore::Result<std::string> after = kcore::remove_library_symbols(plan.text, remove);
    if (!after) return error_reply("edit_failed", after.error().message, "Nothing was written.");
    const fs::path bak(trimmed + ".bak");
    if (std::optional<std::string> failed = kcore::write_file_atomic(bak, plan.text))
      return error_reply("write_failed", forward(bak.string()) + ": " + *failed, "The library must be writable.");
    if (std::optional<std::string> failed = kcore::write_file_atomic(path, *after))
      return error_reply("write_failed", forward(trimmed) + ": " + *failed, "The library must be writable.");
    reply["removed"] = remove;
    reply["backup"] = forward(bak.string());
    reply["output"] = std::to_string(remove.size()) + " part(s) removed from " + forward(*library);
    return reply;
  }
  const fs::path parking(trimmed + ".removed");
  kcore::Result<std::vector<std::string>> moved = kcore::park_footprints(path, parking, remove);
  if (!moved) return error_reply("write_failed", moved.error().message, "The library must be writable.");
  reply["removed"] = *moved;
  reply["parkedIn"] = forward(parking.string());
  reply["output"] = std::to_string(moved->size()) + " part(s) removed from " + forward(*library);
  return reply;
}

}  // namespace trelvo::libedit_family
