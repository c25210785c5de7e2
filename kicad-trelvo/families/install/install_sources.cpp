// The install verbs' shared reading of their arguments and their failures.
#include "kicad-trelvo/families/install/install_sources.h"

#include <filesystem>
#include <system_error>

#include "kicad-core/base/hashing.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"
#include "kicad-platform/utf8.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::install_family {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMissingPathHint =
    "Absolute path on THIS machine: push it first (zq send_files) if it lives elsewhere.";

// The offset of the first byte that starts no valid UTF-8 character; only
// asked about text is_valid_utf8 refused.
std::size_t first_bad_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    const std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || at + len > bytes.size() || !kplat::is_valid_utf8(bytes.substr(at, len))) return at;
    at += len;
  }
  return at;
}

}  // namespace

std::string text_arg(const json& args, std::string_view key) {
  return opt_string_arg(args, key).value_or("");
}

InstallTarget install_target() {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  InstallTarget target;
  target.found = !detection.installs.empty();
  target.paths = kcore::kicad_path_context(target.found ? std::optional(detection.installs.front()) : std::nullopt);
  return target;
}

std::optional<OutputHome> output_home(std::string_view folder, json& refusal) {
  InstallTarget target = install_target();
  if (!target.paths.documentsDir) {
    refusal = error_reply("kicad_user_dir_not_found", "KiCad user directory not found",
                          "kicad_status reports install state; run once with KiCad installed.");
    return std::nullopt;
  }
  const kcore::OptPath documents = kplat::documents_dir();
  fs::path root = (documents ? *documents : target.paths.documentsDir->parent_path().parent_path()) / folder;
  return OutputHome{std::move(target.paths), std::move(root)};
}

json kicad_missing_reply() {
  return error_reply("not_installed", "KiCad not installed",
                     "Report to the user and ask them to install KiCad from https://www.kicad.org/download/, then "
                     "retry.");
}

bool editor_wanted(const json& args) {
  if (bool_arg(args, "quietInstall")) return false;
  const json* open_given = find_arg(args, "openEditor");
  if (open_given == nullptr) return true;
  const json& open = *open_given;
  if (open.is_null()) return false;
  if (open.is_boolean()) return open.get<bool>();
  return true;
}

kcore::Result<FileSource> file_source(const json& args, std::string_view kind) {
  const std::string path = kcore::trim_ws(text_arg(args, "filePath"));
  FileSource source;
  source.fileName = text_arg(args, "fileName");
  if (!path.empty()) {
    std::error_code ec;
    if (!fs::exists(fs::path(path), ec))
      return kcore::with_detail(kcore::core_error("file_not_found", "filePath not found: " + path), "_hint",
                                std::string(kMissingPathHint));
    if (std::optional<std::string> why = kplat::read_file(fs::path(path), source.text))
      return kcore::core_error("file_unreadable", "Failed to read filePath: " + *why);
    if (!kplat::is_valid_utf8(source.text))
      return kcore::core_error("not_utf8", "Failed to read filePath: " + std::string(kind) + " file " + path +
                                               " is not UTF-8 text");
    if (source.fileName.empty()) source.fileName = kcore::file_name_string(fs::path(path));
    return source;
  }
  if (source.fileName.empty())
    return kcore::core_error("missing_file_name", "No fileName specified");
  const std::string content = text_arg(args, "fileContent");
  if (content.empty()) return kcore::core_error("missing_file_content", "No fileContent specified (or pass filePath)");
  kcore::Result<std::string> decoded = kcore::base64_decode(content);
  if (!decoded) return kcore::core_error("bad_base64", "Failed to decode fileContent: " + decoded.error().message);
  if (!kplat::is_valid_utf8(*decoded))
    return kcore::core_error("not_utf8", "Failed to decode fileContent: " + std::string(kind) +
                                             " is not UTF-8: invalid UTF-8 sequence at byte " +
                                             std::to_string(first_bad_utf8(*decoded)));
  source.text = std::move(*decoded);
  return source;
}

json file_source_reply(const kcore::CoreError& error) {
  std::string_view hint = "Pass filePath (a file on this machine) or fileName with fileContent (its Base64).";
  if (error.code == "not_utf8") hint = "Send the library file's own text: KiCad writes its libraries as UTF-8.";
  if (error.code == "bad_base64") hint = "fileContent must be standard Base64 (RFC 4648, '=' padding).";
  return core_error_reply(error, hint);
}

void add_kicad_verdict(json& reply, const kcore::ParserVerdict& verdict) {
  reply["kicadParser"] = kcore::parser_verdict_json(verdict);
  if (verdict.available && !verdict.ok)
    reply["kicadVerdict"] = "unknown: " + verdict.error + " (installed without KiCad's verdict)";
}

json install_error_reply(const kcore::CoreError& error) {
  const std::string& code = error.code;
  if (code == "invalid_library_name" || code == "invalid_footprint_name" || code == "invalid_model_name" ||
      code == "invalid_model_file") {
    json reply = core_error_reply(error, "");
    reply["errorCode"] = "bad_args";
    reply["refused"] = code;
    reply["_hint"] =
        code == "invalid_model_file"
            ? "Pass a 3D model KiCad reads (.step, .stp, .stpz, .wrl or .wrz). Nothing was written."
            : "A name becomes a file or folder name: pick one without '/', '\\', ':', \"..\" or control characters. "
              "Nothing was written.";
    return reply;
  }
  std::string_view hint = "Nothing was installed; check the paths in the message and retry.";
  if (code == "source_not_found")
    hint = "The path may exist on Docker but not on the Windows host. Use push_file to copy from Docker first, or "
           "verify the host-side path.";
  else if (code == "kicad_refuses_footprint")
    hint = "Fix the footprint until `kicad-cli fp export svg` accepts it (kicadParser holds KiCad's words); nothing was "
           "written.";
  else if (code == "invalid_footprint_source") hint = "Pass a .pretty folder or one .kicad_mod file as libraryPath.";
  else if (code == "source_is_target")
    hint = "That is the installed copy itself: pass the library's original path. Nothing was changed.";
  else if (code == "kicad_user_dir_not_found" && error.message.starts_with("KiCad config directory"))
    hint = "Run kicad_list_versions to confirm KiCad is installed.";  // a whole symbol library's install
  else if (code == "kicad_user_dir_not_found")
    hint = "Is KiCad installed? Run kicad_list_versions. If it's freshly installed and never launched, this "
           "bootstrap should have created %APPDATA%/kicad/<ver>/.";
  else if (code == "lib_table_unreadable")
    hint = "Repair the table (KiCad's Preferences > Manage Libraries, or its .zelk-bak backup), then retry. Nothing "
           "was installed.";
  else if (code == "row_points_elsewhere")
    hint = "A library of that name is already registered at registeredPath: pass another libraryName, or remove the "
           "old row with kicad_uninstall_library first. Nothing was changed.";
  else if (code == "copy_failed" || code == "write_failed")
    hint = "Check that KiCad's user folder can be written. A library that was installed before is left whole.";
  return core_error_reply(error, hint);
}

}  // namespace trelvo::install_family
