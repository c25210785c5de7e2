#pragma once
// What the netlist verbs share: the root sheet's netlist through kicad-cli,
// the kicad-cli locator, the failure reply of a netlist error, and the JSON
// of one component and of one node.

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/schematic/netlist.h"

namespace trelvo::netlist_frame {

struct LoadedNetlist {
  kcore::KicadNetlist netlist;
  std::filesystem::path sheet;
  std::string path;  // the sheet with forward slashes, as replies show it
};

// The export's time limit: kicad-cli's own, or (with the server's test hooks
// on) ZELK_TEST_NETLIST_LIMIT_MS.
std::chrono::milliseconds export_time_limit();

// The primary installation's kicad-cli when the file is there, else the
// finished "not_installed" reply.
std::variant<std::filesystem::path, nlohmann::json> detected_kicad_cli();

// The sheet named by `filePath`, checked, with the kicad-cli to export it.
struct CheckedSheet {
  std::filesystem::path sheet, cli;
  std::string path;
};
std::variant<CheckedSheet, nlohmann::json> checked_sheet(const nlohmann::json& args);

// `filePath`'s netlist, or the finished failure reply.
std::variant<LoadedNetlist, nlohmann::json> load_root_netlist(const nlohmann::json& args);

nlohmann::json netlist_error_reply(const kcore::CoreError& error);
nlohmann::json netlist_component_json(const kcore::NetlistComponent& component);
nlohmann::json netlist_pin_json(const kcore::NetlistNode& node);

}  // namespace trelvo::netlist_frame
