#pragma once
// The routing rules of a board for an autorouter: clearance, track width and
// via of every net, from the project file beside the board (its Default
// class, its other classes and which nets they claim, the board minimums),
// else fixed defaults. Lengths in millimetres.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kcore {

struct Pcb;

struct RouteNetClass {
  std::string name;
  std::vector<std::string> nets;  // ascending byte order
  double clearance = 0, trackWidth = 0, viaDiameter = 0, viaDrill = 0;
};

struct RouteRules {
  std::vector<RouteNetClass> classes;  // the project's class order
  // "kicad-defaults", or the project file's path with "/" separators when it
  // has a Default class.
  std::string source = "kicad-defaults";
  // What every net no class claims gets.
  double clearance = 0.2, trackWidth = 0.25, viaDiameter = 0.8, viaDrill = 0.4;
};

struct NetRouteRule {
  double clearance = 0, trackWidth = 0, viaDiameter = 0, viaDrill = 0;
};

// The value when it is a finite JSON number above 0.
std::optional<double> positive_number(const nlohmann::json* value);

// The rules from the project file beside the board (its stem + .kicad_pro).
// Which nets a class claims is KiCad's own reading of assignments and
// patterns, over the board's net table. Never fails: a missing or broken
// project gives the defaults.
RouteRules load_route_rules(const std::filesystem::path& board, const Pcb& pcb);
// The same from a project value already read (null: the defaults).
RouteRules route_rules_from_project(const nlohmann::json& project, const std::string& project_path, const Pcb& pcb);

// The first class listing the net, else the defaults.
NetRouteRule rules_for_net(const RouteRules& rules, std::string_view net);

// The least clearance KiCad's DRC applies to copper of any of these nets:
// each net's class (merged as KiCad merges), raised to the board minimum;
// the Default class's when no net is given. `className` is the class it
// comes from ("Default" for a net no other class claims).
struct AppliedClearance {
  double mm = 0;
  std::string className;
};
AppliedClearance least_applied_clearance(const RouteRules& rules, const std::vector<std::string>& nets);

}  // namespace kcore
