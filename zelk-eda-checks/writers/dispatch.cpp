#include "zelk-eda-checks/writers/dispatch.h"

#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"
#include "zelk-eda-checks/input.h"
#include "zelk-eda-checks/writers/body3d.h"
#include "zelk-eda-checks/writers/dxf.h"
#include "zelk-eda-checks/writers/gencad.h"
#include "zelk-eda-checks/writers/ipc2581.h"
#include "zelk-eda-checks/writers/svgart.h"
#include "kicad-platform/time_stamps.h"

namespace edachecks::writers {

using nlohmann::json;

namespace {

constexpr std::string_view kNames[] = {"export_dxf", "export_gencad", "export_ipc2581",
                                       "generate_body", "import_svg"};

// The writer's options: a copy of `args`; absent or not an object reads as empty.
json options_of(const json& input) {
  const json* args = member(input, "args");
  return args && args->is_object() ? *args : json::object();
}

json gencad_answer(const json& input) {
  json board = board_of(input);
  if (is_failed_reply(board)) return board;
  const json opts = options_of(input);
  json counts;
  std::string text = gencad::export_gencad(board, text_at(opts, "title").value_or("board"),
                                           is_true_at(opts, "uniquePins"), counts);
  return {{"success", true},
          {"text", std::move(text)},
          {"counts", std::move(counts)},
          {"units", "in"},
          {"writtenFrom", "board model"},
          {"_hint",
           "GenCAD 1.4 written from the board model, not the tool's own exporter. copperWithoutNet "
           "counts tracks on no net, which no route can carry."}};
}

json ipc2581_answer(const json& input) {
  json board = board_of(input);
  if (is_failed_reply(board)) return board;
  const json opts = options_of(input);
  const std::string title = text_at(opts, "title").value_or("board");
  const std::optional<std::string> date = text_at(opts, "date");
  json counts;
  std::string text = ipc2581::export_ipc2581(board, input, title, date ? *date : utc_timestamp_z(), counts);
  const bool with_pours = !pours_of(input).empty();
  return {{"success", true},
          {"text", std::move(text)},
          {"counts", std::move(counts)},
          {"format", "IPC-2581 revision C"},
          {"mode", "ASSEMBLY"},
          {"units", "mm"},
          {"writtenFrom", "board model"},
          {"_hint", with_pours
                        ? "IPC-2581C written from the board model (valid against the IPC-2581C schema): layers and "
                          "stack-up, outline, packages and components, BOM, nets, and on each copper layer the pads, "
                          "traces, arcs, vias and the poured copper island by island, plus the drills. Solder mask, "
                          "paste and silkscreen are not in it: a fab order goes through the tool's Gerbers or ODB++."
                        : "IPC-2581C written from the board model, without pours: pass pour_state as pours to add the "
                          "poured copper island by island. Solder mask, paste and silkscreen are not in it: a fab "
                          "order goes through the tool's Gerbers or ODB++."}};
}

}  // namespace

std::span<const std::string_view> writer_names() { return kNames; }

std::string utc_timestamp_z() { return kplat::utc_iso_timestamp(); }

std::optional<json> run(std::string_view tool, const json& input) {
  if (tool == "generate_body") return body3d::generate_body(input);
  if (tool == "export_gencad") return gencad_answer(input);
  if (tool == "export_dxf") return dxf::export_dxf(input);
  if (tool == "export_ipc2581") return ipc2581_answer(input);
  if (tool == "import_svg") return svgart::import_svg(input);
  return std::nullopt;
}

}  // namespace edachecks::writers
