#pragma once
// What the install verbs read from their arguments the same way: a string
// argument as given, the KiCad they install into, and the one file an upload
// or a local path supplies.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"

namespace trelvo::install_family {

// The argument's text when it is a JSON string, else the empty string; never
// trimmed.
std::string text_arg(const nlohmann::json& args, std::string_view key);

// The primary KiCad's paths, and whether any KiCad was found.
struct InstallTarget {
  kcore::KicadPaths paths;
  bool found = false;
};
InstallTarget install_target();

// The primary KiCad's paths for a verb that writes a folder of its own, and
// that folder's default place: <Documents>/<folder> (the folder above KiCad's
// documents when the platform names no Documents). None when KiCad's user
// folder is unknown: `refusal` then holds the "kicad_user_dir_not_found"
// reply.
struct OutputHome {
  kcore::KicadPaths paths;
  std::filesystem::path defaultRoot;
};
std::optional<OutputHome> output_home(std::string_view folder, nlohmann::json& refusal);

// "not_installed", with where to get KiCad.
nlohmann::json kicad_missing_reply();

// Whether the caller wants an editor: never with quietInstall true; else
// openEditor's boolean, false for null, true for anything else or nothing.
bool editor_wanted(const nlohmann::json& args);

// One file handed to an install verb.
struct FileSource {
  std::string text;      // UTF-8
  std::string fileName;  // the given fileName, else the path's last part
};
// filePath (trimmed) when it is not blank, else fileName with fileContent
// (standard Base64 of UTF-8 text). `kind` ("symbol", "footprint") words the
// not-UTF-8 message. A failure is the finished reply.
kcore::Result<FileSource> file_source(const nlohmann::json& args, std::string_view kind);
// A file_source failure as the verb's reply.
nlohmann::json file_source_reply(const kcore::CoreError& error);

// KiCad's verdict under `kicadParser`, and `kicadVerdict` saying so when
// KiCad was asked and gave none (installed without it).
void add_kicad_verdict(nlohmann::json& reply, const kcore::ParserVerdict& verdict);

// A core failure as an install verb's reply: a refused name is "bad_args".
nlohmann::json install_error_reply(const kcore::CoreError& error);

}  // namespace trelvo::install_family
