#pragma once
// TEMPORARY stand-in for the demo project functions until their own files land.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/demo/demo_files.h"
#include "kicad-core/demo/tour_options.h"
#include "kicad-core/kicad_env/cli.h"

namespace kcore::demo {

struct DemoProject {
  std::vector<std::string> installed;
  std::vector<std::string> warnings;
  std::string dir;
  std::string stem;
  std::optional<std::string> board;
  std::optional<std::string> schematic;
  std::optional<std::string> project;
  std::optional<std::string> footprintPath;
  nlohmann::json models;
  nlohmann::json restart;
  nlohmann::json warm;
  std::map<std::string, std::pair<double, double>> focus;
  bool fpNew = false;
  bool modelsPresent = false;
  bool custom = false;
  bool partInstalled = false;
};

inline DemoProject prepare_demo_project(const KicadDetection&, const TourOptions& options) {
  DemoProject p;
  p.dir = demo_project_dir().generic_string();
  p.custom = options.project.has_value();
  p.warnings.push_back("demo project preparation is not built yet");
  return p;
}
inline nlohmann::json restart_kicad_for_new_footprint(const DemoProject&) { return {{"restarted", false}}; }
inline nlohmann::json warm_demo_project(const DemoProject&) {
  return {{"warmed", false}, {"eeschema", false}, {"pcbnew", false}};
}

}  // namespace kcore::demo
