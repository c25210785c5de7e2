#include "kicad-trelvo/families/netlist/frame.h"

#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/test_hooks.h"

namespace trelvo::netlist_frame {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::chrono::milliseconds export_time_limit() {
  if (test_hooks_enabled())
    if (const char* v = std::getenv("ZELK_TEST_NETLIST_LIMIT_MS"); v != nullptr && *v != '\0')
      return std::chrono::milliseconds(std::strtoull(v, nullptr, 10));
  return kcore::kNetlistTimeLimit;
}

std::variant<fs::path, json> detected_kicad_cli() {
  const kcore::KicadDetection detection = kcore::cached_kicad_install();
  std::error_code ec;
  if (!detection.installs.empty()) {
    const fs::path cli = fs::path(detection.installs.front().kicadCli);
    if (fs::is_regular_file(cli, ec)) return cli;
  }
  json reply = error_reply("not_installed", "kicad-cli not found",
                           "Run kicad_list_versions to check the install. If no entry has a kicadCli, the user should "
                           "reinstall KiCad: kicad-cli ships in the same Bin dir as kicad.exe.");
  reply["alternatives"] = kicad_alternatives();
  return reply;
}

json netlist_error_reply(const kcore::CoreError& error) {
  json reply = core_error_reply(error, "Check the path and that KiCad can open the schematic (kicad_run_erc).");
  if (error.code == "not_installed") reply["alternatives"] = kicad_alternatives();
  return reply;
}

std::variant<CheckedSheet, json> checked_sheet(const json& args) {
  const std::optional<std::string> given = string_arg(args, "filePath");
  if (!given) return error_reply("missing_arg", "filePath is required", "Absolute Windows path to a .kicad_sch.");
  CheckedSheet out;
  out.sheet = fs::path(kcore::trim_ws(*given));
  out.path = kcore::to_forward_slashes(out.sheet);
  if (auto checked = kcore::check_sch_file(out.sheet); !checked) return netlist_error_reply(checked.error());
  auto cli = detected_kicad_cli();
  if (json* failed = std::get_if<json>(&cli)) return std::move(*failed);
  out.cli = std::get<fs::path>(cli);
  return out;
}

std::variant<LoadedNetlist, json> load_root_netlist(const json& args) {
  auto checked = checked_sheet(args);
  if (json* failed = std::get_if<json>(&checked)) return std::move(*failed);
  CheckedSheet& sheet = std::get<CheckedSheet>(checked);
  // Each verb of this family reads the whole netlist: a second ask on the
  // same unchanged design reuses the first export.
  kcore::Result<kcore::KicadNetlist> loaded =
      kcore::kept_netlist_from_schematic(sheet.cli, sheet.sheet, export_time_limit());
  if (!loaded) return netlist_error_reply(loaded.error());
  return LoadedNetlist{std::move(*loaded), std::move(sheet.sheet), std::move(sheet.path)};
}

json netlist_component_json(const kcore::NetlistComponent& c) {
  return {{"value", c.value}, {"footprint", c.footprint}, {"libsource", c.libsource}, {"description", c.description}};
}

json netlist_pin_json(const kcore::NetlistNode& n) {
  return {{"ref", n.ref}, {"pin", n.pin}, {"pinfunction", n.pinfunction}, {"pintype", n.pintype}};
}

}  // namespace trelvo::netlist_frame
