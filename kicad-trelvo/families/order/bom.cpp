// The bill of materials: the order model of a board and its schematic, and
// the files an assembler and two distributors take.
#include <atomic>
#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/beside.h"
#include "kicad-core/base/file_write.h"
#include "kicad-core/base/util.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/schematic/netlist.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/order/handlers.h"
#include "kicad-trelvo/replies.h"
#include "zelk-eda-checks/bom/bom.h"

namespace trelvo {

namespace fs = std::filesystem;
using nlohmann::json;
using kcore::to_forward_slashes;

namespace {

constexpr std::string_view kOrderUnparsableHint = "A damaged file opens and saves in KiCad to repair it.";
constexpr std::string_view kMissingNumbersAdvice =
    "Missing numbers: look them up (zelk-parts-search search <MPN>), write them on the symbols "
    "(kicad_sch_set_property), update the board, run this again.";

// boards as the caller gave it: a whole number from 0; anything else is 1.
std::uint64_t boards_arg(const json& args) {
  const json* v = kcore::arg_ptr(args, "boards");
  if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return 1;
}

bool names_schematic(const json& args) { return find_arg(args, "netlistPath") || find_arg(args, "schematicPath"); }

}  // namespace

namespace verbs_order {

std::optional<json> order_board_args(json& args) {
  std::optional<std::string> board = first_string_arg(args, {"filePath", "pcbPath"});
  if (!board) {
    if (std::optional<std::string> project = string_arg(args, "projectPath"))
      board = fs::path(*project).replace_extension("kicad_pcb").string();
  }
  if (!board)
    return error_reply("missing_arg", "projectPath or filePath is required",
                       "Pass the .kicad_pro, or the .kicad_pcb beside it.");
  args["filePath"] = to_forward_slashes(fs::path(*board));
  return std::nullopt;
}

namespace {
// KiCad's netlist of the schematic when one is named or lies beside the board
// (none when neither), or the failure reply.
using NetlistRead = std::variant<std::optional<kcore::NetlistSource>, json>;
NetlistRead order_netlist(const json& args) {
  const fs::path board(args.value("filePath", std::string()));
  std::error_code ec;
  if (!names_schematic(args) && !fs::is_regular_file(fs::path(board).replace_extension("kicad_sch"), ec))
    return std::optional<kcore::NetlistSource>();
  kcore::NetlistSourceArgs from{string_arg(args, "netlistPath"), string_arg(args, "schematicPath"),
                                string_arg(args, "projectPath")};
  kcore::Result<kcore::NetlistSource> loaded = kcore::load_netlist_source(from, board);
  if (!loaded) {
    json reply = core_error_reply(loaded.error(), "");
    if (loaded.error().code == "not_installed") reply["alternatives"] = kicad_alternatives();
    return reply;
  }
  return std::optional<kcore::NetlistSource>(std::move(*loaded));
}
// The five CSV files of the assembler and the distributors, then bom.json.
std::vector<std::pair<std::string, std::string>> order_file_texts(const kcore::OrderModel& model, std::uint64_t boards) {
  std::vector<edachecks::CplRow> placed;
  for (const kcore::OrderPart* p : kcore::placement_list_parts(model))
    placed.push_back({p->ref, p->position->x, p->position->y, p->position->rotation, p->position->side == "bottom"});
  std::vector<std::pair<std::string, std::string>> files;
  for (const json& f : edachecks::bom_csv_files(*model.lines, placed, boards, edachecks::JlcFootprintCell::Name))
    files.emplace_back(f["name"].get<std::string>(), f["text"].get<std::string>());
  files.emplace_back("bom.json", kcore::bom_json_text(model, boards));
  return files;
}

}  // namespace

namespace {
std::variant<kcore::OrderModel, json> order_model_of(const json& snapshot, const kcore::Pcb& pcb, NetlistRead& netlist) {
  if (auto* refused = std::get_if<json>(&netlist)) return std::move(*refused);
  const auto& loaded = std::get<std::optional<kcore::NetlistSource>>(netlist);
  return kcore::build_order_model(snapshot, pcb, loaded ? &*loaded : nullptr);
}
}  // namespace

std::variant<kcore::OrderModel, json> read_order_model(const json& args, const BoardSource& source) {
  // kicad-cli's netlist export starts first and the board is parsed while
  // it runs; the board's failure is still the one named when both fail
  // (without a thread to spare, the netlist is read after the board).
  kcore::Beside<NetlistRead> exporting([&args](const std::atomic<bool>*) { return order_netlist(args); },
                                       "kicad-bom-netlist");
  kcore::Pcb pcb;
  std::variant<json, std::string> snapshot = kcore::read_board_snapshot_and_pcb(source.text, source.path, true, pcb);
  if (const auto* message = std::get_if<std::string>(&snapshot))
    return error_reply("board_unparsable", *message, kOrderUnparsableHint);
  NetlistRead netlist = exporting.take();
  return order_model_of(std::get<json>(snapshot), pcb, netlist);
}

std::variant<kcore::OrderModel, json> read_order_model(const json& args, const json& snapshot,
                                                       const kcore::Pcb& pcb) {
  NetlistRead netlist = order_netlist(args);
  return order_model_of(snapshot, pcb, netlist);
}

json bom(const json& caller_args) {
  json args = caller_args;
  if (std::optional<json> refused = order_board_args(args)) return std::move(*refused);
  auto resolved = resolve_board_source(args);
  if (auto* refused = std::get_if<json>(&resolved)) return std::move(*refused);
  const BoardSource& source = std::get<BoardSource>(resolved);
  auto modelled = read_order_model(args, source);
  if (auto* refused = std::get_if<json>(&modelled)) return std::move(*refused);
  const kcore::OrderModel& model = std::get<kcore::OrderModel>(modelled);

  const std::uint64_t boards = boards_arg(args);
  std::uint64_t fitted = 0;
  for (const kcore::OrderPart& p : model.parts) fitted += !p.dnp && !p.excludedFromBom;
  json files = json::array();
  if (const json* write = find_arg(args, "write"); !(write && *write == json(false))) {
    const std::optional<std::string> named = string_arg(args, "outputDir");
    const fs::path out = named ? fs::path(*named) : fs::path(args.value("filePath", std::string())).parent_path() / "BOM";
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec || !fs::is_directory(out))
      return error_reply("output_dir",
                         "cannot create " + to_forward_slashes(out) + ": " + (ec ? ec.message() : "not a folder"),
                         "Pass an outputDir the desktop user can write.");
    std::vector<std::pair<fs::path, std::string>> texts;
    for (auto& [name, text] : order_file_texts(model, boards)) texts.emplace_back(out / name, std::move(text));
    // Each file replaces the old one whole, so a failure never leaves half a CSV.
    const kcore::FilesWrite wrote = kcore::write_files_atomic(texts);
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (wrote.written[i]) files.push_back(to_forward_slashes(texts[i].first));
    if (wrote.failed) {
      const auto& [at, why] = *wrote.failed;
      json reply = error_reply("write_failed", "could not write " + to_forward_slashes(texts[at].first) + ": " + why,
                               "Close the file if a spreadsheet holds it open, or pass another outputDir.");
      reply["filesWritten"] = std::move(files);
      return reply;
    }
  }

  const json* jlcpcb = kcore::arg_ptr(*model.checks, "jlcpcb");
  const json* without_lcsc = jlcpcb ? kcore::arg_ptr(*jlcpcb, "linesWithoutLcsc") : nullptr;
  const bool all_lcsc = !without_lcsc || !without_lcsc->is_array() || without_lcsc->empty();
  std::string output = std::to_string(model.lines->size()) + " line(s), " + std::to_string(fitted) + " fitted part(s)";
  if (!files.empty()) output += ", " + std::to_string(files.size()) + " file(s) written";
  json reply = {{"success", true},
                {"lines", *model.lines},
                {"checks", *model.checks},
                {"files", std::move(files)},
                {"fittedParts", fitted},
                {"alternates", json::array()},
                {"variants", json::array()},
                {"partsFrom", model.partsFrom},
                {"boards", boards},
                {"output", std::move(output)},
                {"_hint", std::string(all_lcsc ? "Every purchased line has an LCSC number."
                                               : "Some purchased lines have no LCSC number "
                                                 "(checks.jlcpcb.linesWithoutLcsc): JLCPCB assembly needs one or "
                                                 "consigned parts.") +
                              " " + std::string(kMissingNumbersAdvice)}};
  reply_provenance(reply, source);
  return reply;
}

}  // namespace verbs_order

}  // namespace trelvo
