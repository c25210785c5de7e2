#include "kicad-core/demo/demo_project.h"

#include <nlohmann/json.hpp>

namespace kcore::demo {

using nlohmann::json;

std::optional<std::filesystem::path> shipped_demo_pin_file() { return std::nullopt; }
DemoSite demo_site(const std::optional<std::filesystem::path>&, const json&) { return {}; }
const std::vector<DemoFileRow>& demo_file_rows() {
  static const std::vector<DemoFileRow> rows = {{"schematic", "tarn-m7.kicad_sch", "tarn-m7.kicad_sch"},
                                                {"board", "tarn-m7.kicad_pcb", "tarn-m7.kicad_pcb"},
                                                {"project", "src/tarn-m7.kicad_pro", "tarn-m7.kicad_pro"}};
  return rows;
}
std::string demo_file_url(const DemoSite& site, std::string_view site_path) {
  return site.host + "/api/pages/" + std::string(kDemoPage) + "/files/" + std::string(site_path);
}
std::string model_dir_variable(std::string_view) { return "${KICAD10_3DMODEL_DIR}"; }
ModelTextRepair repair_model_text(std::string_view board_text, const std::filesystem::path&, std::string_view) {
  return {std::string(board_text)};
}
json model_repair_json(const ModelRepair&) { return json::object(); }
ModelRepairOutcome repair_board_models(const ModelRepairRequest& request, const DemoWindowCloser&) {
  ModelRepairOutcome out;
  out.report.why = "not built yet";
  out.boardText = request.boardText;
  return out;
}
json demo_project_json(const DemoProject&) { return json::object(); }
DemoProjectEnv standard_demo_env() { return {}; }
DemoProject prepare_demo_project(const KicadDetection&, const TourOptions&, const DemoProjectEnv&) {
  DemoProject p;
  p.warnings.push_back("demo project preparation is not built yet");
  return p;
}
RestartHooks standard_restart_hooks() { return {}; }
json restart_json(const RestartResult&) { return json::object(); }
RestartResult restart_kicad_for_new_footprint(const DemoProject&, const RestartHooks&) {
  RestartResult r;
  r.reason = kRestartNotWanted;
  return r;
}
WarmHooks standard_warm_hooks() { return {}; }
json warm_json(const WarmResult&) { return json::object(); }
WarmResult warm_demo_project(const DemoProject&, const WarmHooks&) {
  WarmResult r;
  r.why = "not built yet";
  return r;
}

}  // namespace kcore::demo
