// One footprint written into the maker's footprint library "Zelk", with an
// optional 3D model installed beside it and referenced from it.
#include "kicad-trelvo/families/install/handlers.h"

#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/hashing.h"
#include "kicad-core/kicad_env/library_install.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/install/install_sources.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::install_family {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The model of the request, from a path (which wins) or an upload; none when
// neither is given. A failure is the finished reply.
kcore::Result<std::optional<std::pair<std::string, std::string>>> footprint_model(
    const json& args, std::optional<fs::perms>& source_perms) {
  const json* model_given = find_arg(args, "model");
  const json model = model_given ? *model_given : json();
  if (!model.is_object()) return std::optional<std::pair<std::string, std::string>>();
  const std::string name = text_arg(model, "fileName");
  const std::string content = text_arg(model, "fileContent");
  const std::string path = kcore::trim_ws(text_arg(model, "filePath"));
  if (path.empty()) {
    if (name.empty() || content.empty()) return std::optional<std::pair<std::string, std::string>>();
    kcore::Result<std::string> bytes = kcore::base64_decode(content);
    if (!bytes) return kcore::core_error("bad_base64", "Failed to decode model.fileContent: " + bytes.error().message);
    return std::optional(std::pair(name, std::move(*bytes)));
  }
  std::error_code ec;
  if (!fs::exists(fs::path(path), ec))
    return kcore::with_detail(kcore::core_error("file_not_found", "model.filePath not found: " + path), "_hint",
                              std::string("Absolute path on THIS machine: push it first (zq send_files)."));
  const fs::perms perms = fs::status(fs::path(path), ec).permissions();
  if (!ec) source_perms = perms;
  std::string bytes;
  if (std::optional<std::string> why = kplat::read_file(fs::path(path), bytes))
    return kcore::core_error("file_unreadable", "Failed to read model.filePath: " + *why);
  return std::optional(std::pair(kcore::file_name_string(fs::path(path)), std::move(bytes)));
}

}  // namespace

json install_footprint(const json& args) {
  const InstallTarget target = install_target();
  if (!target.found) return kicad_missing_reply();
  const bool editor = editor_wanted(args);
  kcore::Result<FileSource> source = file_source(args, "footprint");
  if (!source) return file_source_reply(source.error());

  kcore::MakerFootprintRequest request;
  request.text = std::move(source->text);
  request.footprintName = text_arg(args, "footprintName");
  if (request.footprintName.empty()) {
    const std::optional<std::string> declared = kcore::first_footprint_name(request.text);
    request.footprintName = declared ? *declared : kcore::file_stem_string(fs::path(source->fileName));
  }
  kcore::Result<std::optional<std::pair<std::string, std::string>>> model = footprint_model(args, request.modelSourcePerms);
  if (!model) return file_source_reply(model.error());
  if (*model) {
    request.modelName = (*model)->first;
    request.modelBytes = std::move((*model)->second);
  }
  kcore::Result<kcore::MakerFootprintInstall> done = kcore::install_maker_footprint(target.paths, request);
  if (!done) return install_error_reply(done.error());

  const std::string library = kcore::kMakerFootprintNickname;
  std::string output = "Footprint '" + request.footprintName + "' installed to '" + library + "' library";
  if (done->registered) output += " | registered in fp-lib-table";
  if (done->model3d) output += " | 3D model installed + referenced: " + *done->model3d;
  if (editor)
    output +=
        " | Footprint Editor: not opened by this build (window control arrives in phase 3; call kicad_show_footprint)";
  json reply = {{"success", true},
          {"output", output},
          {"installedPath", kcore::to_forward_slashes(done->installed)},
          {"existedBefore", done->existedBefore},
          {"unchanged", done->unchanged},
          {"footprintName", request.footprintName},
          {"libraryName", library},
          {"editorOpened", false},
          {"model3d", done->model3d ? json(*done->model3d) : json()}};
  add_kicad_verdict(reply, done->verdict);
  return reply;
}

}  // namespace trelvo::install_family
