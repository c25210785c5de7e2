// Every kind of JSON file the server reads, over any bytes: the bytes are
// written as a project file, its local settings, KiCad's settings files, the
// add-on list, a lock file and the server's own settings, and each reader
// reads them and answers what it read, copied and written as a reply would
// be. One input in thirty-two is also nested a hundred thousand levels down,
// which every reader refuses before anything recurses through it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/board_template.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/kicad_env/pcm_packages.h"
#include "kicad-core/kicad_env/pcm_repository.h"
#include "kicad-core/kicad_env/preferences.h"
#include "kicad-core/library_views/model_check.h"
#include "kicad-core/project/design_rules.h"
#include "kicad-core/project/project.h"
#include "kicad-core/server_state/settings.h"
#include "kicad-core/sim/ngspice_job.h"
#include "kicad-platform/folders.h"
#include "kicad-platform/json_read.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// As the server writes replies, after the copies a reply makes.
void answer(const json& value) {
  const json copy = value;
  (void)kcore::json_text(copy);
}

template <class T>
void answer(const kcore::Result<T>& read) {
  if (read) answer(json(*read));
}

void write(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

struct Home {
  fs::path root, project, config, third_party;
};

// A private home for the whole run: the readers find KiCad's and the
// server's settings through HOME and XDG_CONFIG_HOME.
const Home& home() {
  static const Home h = [] {
    Home made;
    made.root = kplat::make_temp_dir("zelk-json-files-fuzz-");
    made.project = made.root / "p";
    made.config = made.root / ".config" / "kicad" / "10.0";
    made.third_party = made.root / "3rdparty";
    for (const fs::path& dir : {made.project, made.config, made.third_party, made.root / ".zelk"})
      fs::create_directories(dir);
    ::setenv("HOME", made.root.c_str(), 1);
    ::setenv("USERPROFILE", made.root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (made.root / ".config").c_str(), 1);
    write(made.project / "p.kicad_pcb", "(kicad_pcb (version 20241229) (generator \"pcbnew\"))\n");
    return made;
  }();
  return h;
}

void read_every_kind(const std::string& text) {
  const Home& h = home();
  std::variant<json, std::string> read = kplat::read_outside_json(text);
  if (const json* value = std::get_if<json>(&read)) answer(*value);

  // The project and its local settings.
  const fs::path project = h.project / "p.kicad_pro";
  write(project, text);
  write(h.project / "p.kicad_prl", text);
  answer(kcore::parse_project_json(text, project));
  answer(kcore::read_project_json(project));
  answer(kcore::project_info(project));
  const json beside = kcore::project_beside_board(h.project / "p.kicad_pcb");
  answer(kcore::project_clearances(beside));
  answer(kcore::rules_by_kind(beside, std::nullopt));

  // KiCad's settings files and the add-on list.
  for (const char* name : {"kicad_common.json", "kicad.json", "pcbnew.json", "3d_viewer.json", "installed_packages.json"})
    write(h.config / name, text);
  answer(kcore::read_kicad_json(h.config / "kicad.json"));
  answer(kcore::read_all_kicad_settings(h.config));
  answer(kcore::read_kicad_setting(h.config, "pcbnew.window.grid"));
  (void)kcore::read_kicad_path_vars(h.config);
  kcore::KicadUserPaths paths;
  paths.configDir = h.config;
  answer(kcore::viewer_model_flags(paths));
  if (kcore::Result<kcore::IpcApiSwitch> api = kcore::read_ipc_api_switch("10.0"); api) (void)api->file;
  (void)kcore::pcm_installed_version({h.config, h.third_party}, "com.example.x");

  // A lock KiCad left beside the board, and the server's own settings.
  const fs::path lock = h.project / "~p.kicad_pcb.lck";
  write(lock, text);
  (void)kcore::lock_is_ours_or_broken(lock);
  write(kcore::settings_file_path(), text);
  answer(kcore::read_settings_file());

  // What the simulator worker is sent and answers.
  (void)kcore::parse_ngspice_job(text);
  if (const std::optional<json> reply = kcore::worker_reply_from_output(text)) answer(*reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  read_every_kind(text);
  if (size > 0 && data[0] % 32 == 0) {
    const std::size_t levels = 100000;
    const std::string deep = "{\"deep\": " + std::string(levels, '[') + text + std::string(levels, ']') + "}";
    read_every_kind(deep);
    if (std::holds_alternative<json>(kplat::read_outside_json(deep))) std::abort();
  }
  return 0;
}
