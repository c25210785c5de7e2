// The argument rules the libedit verbs share.
#include "kicad-trelvo/families/libedit/frame.h"

#include <system_error>
#include <utility>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/lib_tables.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::libedit_family {

using nlohmann::json;
namespace fs = std::filesystem;

std::string forward(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

OrReply<std::string> footprint_library_arg(const json& args, std::string_view key) {
  const std::optional<std::string> path = string_arg(args, key);
  if (!path)
    return error_reply("missing_arg", std::string(key) + " is required", "Pass the .pretty folder's absolute path.");
  std::string_view trimmed = *path;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.remove_suffix(1);
  if (!trimmed.ends_with(".pretty"))
    return error_reply("bad_arg", std::string(key) + " must be a .pretty folder",
                       "KiCad footprint libraries are .pretty folders of .kicad_mod files.");
  return *path;
}

std::optional<fs::path> project_dir_arg(const json& args) {
  const std::optional<std::string> project = string_arg(args, "projectPath");
  if (!project) return std::nullopt;
  const fs::path path(*project);
  std::error_code ec;
  if (fs::is_directory(path, ec)) return path;
  if (!path.has_parent_path()) return std::nullopt;
  return path.parent_path();
}

OrReply<LibIdTarget> resolve_lib_id(const json& args, std::string_view kind, const std::string& lib_id) {
  const std::size_t colon = lib_id.find(':');
  if (colon == std::string::npos)
    return error_reply("bad_arg", "libId must be Library:Name (got " + lib_id + ")",
                       "e.g. Device:R or Package_SO:SOIC-8_3.9x4.9mm_P1.27mm.");
  const std::string nickname = lib_id.substr(0, colon);
  LibIdTarget target{.location = "", .item = lib_id.substr(colon + 1)};
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  const kcore::KicadPaths paths = kcore::kicad_path_context(
      detection.installs.empty() ? std::nullopt : std::optional(detection.installs.front()));
  const kcore::LibraryResolution listed = kcore::resolve_library_nickname(paths, project_dir_arg(args), kind);
  for (const kcore::ResolvedLibrary& library : listed.libraries) {
    if (library.nickname != nickname) continue;
    target.location = library.path;
    return target;
  }
  json reply = error_reply("library_not_registered",
                           "no " + std::string(kind) + " library named " + nickname + " in the project or global table",
                           "Pick one of registeredLibraries, pass projectPath for project libraries, or pass "
                           "libraryPath directly.");
  json names = json::array();
  for (std::size_t i = 0; i < listed.libraries.size() && i < 60; ++i) names.push_back(listed.libraries[i].nickname);
  reply["registeredLibraries"] = std::move(names);
  return reply;
}

std::string footprint_file_path(const std::string& folder, const std::string& name) {
  return kcore::to_forward_slashes(fs::path(folder) / (name + ".kicad_mod"));
}

std::optional<json> footprint_name_refusal(std::string_view name, std::string_view hint) {
  if (std::optional<std::string> why = kcore::footprint_name_problem(name)) return error_reply("bad_arg", *why, hint);
  return std::nullopt;
}

constexpr std::string_view kNameHint = "A footprint name is the .kicad_mod file's stem inside the .pretty folder.";

OrReply<std::string> footprint_source(const json& args) {
  if (std::optional<std::string> file = string_arg(args, "filePath")) return *file;
  if (std::optional<std::string> lib_id = string_arg(args, "libId")) {
    OrReply<LibIdTarget> target = resolve_lib_id(args, "footprint", *lib_id);
    if (auto* failure = std::get_if<json>(&target)) return std::move(*failure);
    const LibIdTarget& found = std::get<LibIdTarget>(target);
    if (auto refusal = footprint_name_refusal(found.item, kNameHint)) return std::move(*refusal);
    return footprint_file_path(found.location, found.item);
  }
  const std::optional<std::string> library = string_arg(args, "libraryPath");
  const std::optional<std::string> name = string_arg(args, "name");
  if (library && name) {
    if (auto refusal = footprint_name_refusal(*name, kNameHint)) return std::move(*refusal);
    return footprint_file_path(*library, *name);
  }
  return error_reply("missing_arg", "Pass filePath (a .kicad_mod), libraryPath + name, or libId",
                     R"(e.g. {"libId":"Package_SO:SOIC-8_3.9x4.9mm_P1.27mm"}.)");
}

bool dry_run_flag(const json& args) { return kcore::safety_flag(args, "dryRun"); }

kcore::FootprintFormat new_footprint_format() {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  if (!detection.installs.empty()) {
    const std::string& version = detection.installs.front().cliVersion.empty() ? detection.installs.front().version
                                                                                : detection.installs.front().cliVersion;
    if (version.starts_with("9.") || version.starts_with("8.")) return kcore::FootprintFormat::Kicad9;
  }
  return kcore::FootprintFormat::Kicad10;
}

std::optional<json> write_footprint_file(const fs::path& file, std::string_view text, const json& args, json& backup) {
  std::error_code ec;
  const bool existed = fs::is_regular_file(file, ec);
  backup = nullptr;
  if (flag_arg_default_true(args, "backup") && existed) {
    kcore::Result<std::string> written = kcore::write_checked_with_backup(file, text);
    if (!written) return core_error_reply(written.error(), "Check permissions on the library folder.");
    backup = *written;
    return std::nullopt;
  }
  if (std::optional<std::string> failed = kcore::write_file_atomic(file, text))
    return error_reply("write_failed", *failed, "Check permissions on the library folder.");
  return std::nullopt;
}

json backup_before_write(const fs::path& file, const json& args) {
  std::error_code ec;
  if (!flag_arg_default_true(args, "backup") || !fs::is_regular_file(file, ec)) return nullptr;
  std::string text;
  if (kplat::read_file(file, text)) return nullptr;
  const fs::path copy = kcore::backup_path_for(file);
  if (kcore::write_file_atomic(copy, text)) return nullptr;
  return kcore::to_forward_slashes(copy);
}

}  // namespace trelvo::libedit_family
