// A JLCPCB order in one folder: the fab check, Gerbers with their ZIP, the
// BOM and placement files, the assembly tier and the order form's values,
// with every problem any step found. Nothing is uploaded: the user orders.
#include <algorithm>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/archive.h"
#include "kicad-core/base/file_write.h"
#include "kicad-core/base/util.h"
#include "kicad-core/base/zip_write.h"
#include "kicad-core/board_model/layer_stack.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/fab/fab_profile.h"
#include "kicad-platform/files.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/order/handlers.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/verbs.h"

namespace trelvo {

namespace fs = std::filesystem;
using nlohmann::json;
using kcore::to_forward_slashes;

namespace {

// What the last order wrote into a folder the caller named, so the next run
// removes exactly that and never a file of the user's own beside it.
constexpr std::string_view kOrderManifest = ".zelk-order-manifest.json";
constexpr const char* kOrderBomFiles[] = {"bom.csv", "bom-jlcpcb.csv", "cpl-jlcpcb.csv", "bom-mouser.csv",
                                          "bom-digikey.csv", "bom.json"};

bool step_ok(const json& reply) { return reply.is_object() && kcore::arg_ptr(reply, "success") && reply["success"] == json(true); }

std::string step_error(const json& reply) {
  const json* e = kcore::arg_ptr(reply, "error");
  return e && e->is_string() ? e->get<std::string>() : "no answer";
}

std::string text_or_empty(const json& object, const char* key) {
  const json* v = kcore::arg_ptr(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A name an order writes: inside gerbers/, the archive, or a BOM file.
bool order_owned_name(const std::string& name, const std::string& zip_name) {
  if (!kcore::is_safe_entry_name(name) || name.ends_with("/")) return false;
  if (name.starts_with("gerbers/")) return true;
  return name == zip_name || std::find(std::begin(kOrderBomFiles), std::end(kOrderBomFiles), name) != std::end(kOrderBomFiles);
}

void clear_named_order_folder(const fs::path& folder, const std::string& zip_name) {
  kcore::remove_recorded_files(folder, kOrderManifest,
                               [&](const std::string& name) { return order_owned_name(name, zip_name); });
}

// Every file below gerbers/ and the archive and BOM files present, as names
// relative to the order folder.
std::vector<std::string> written_order_files(const fs::path& folder, const std::string& zip_name) {
  std::vector<std::string> out;
  for (const kcore::ZipMember& m : kcore::collect_folder_files(folder / "gerbers")) out.push_back("gerbers/" + m.name);
  std::error_code ec;
  if (fs::is_regular_file(folder / zip_name, ec)) out.push_back(zip_name);
  for (const char* name : kOrderBomFiles)
    if (fs::is_regular_file(folder / name, ec)) out.push_back(name);
  return out;
}

std::optional<double> number_at(const json& object, std::initializer_list<const char*> path) {
  const json* v = &object;
  for (const char* key : path) {
    v = kcore::arg_ptr(*v, key);
    if (!v) return std::nullopt;
  }
  return v->is_number() ? std::optional<double>(v->get<double>()) : std::nullopt;
}

json smaller_of(std::optional<double> a, std::optional<double> b) {
  if (a && b) return std::min(*a, *b);
  if (a) return *a;
  if (b) return *b;
  return nullptr;
}

json order_form(const json& stack, const json& fab_reply, const json& assembly_reply) {
  const json* measured = kcore::arg_ptr(fab_reply, "measured");
  const json none = json::object();
  const json& m = measured && measured->is_object() ? *measured : none;
  json thickness = nullptr, copper_oz = nullptr;
  if (const std::optional<double> total = number_at(stack, {"totalUm"})) thickness = std::round(*total / 10) / 100;
  if (const json* layers = kcore::arg_ptr(stack, "layers"); layers && layers->is_array() && !layers->empty())
    if (const std::optional<double> um = number_at((*layers)[0], {"copperUm"})) copper_oz = std::round(*um / 35 * 100) / 100;
  const json* copper_layers = kcore::arg_ptr(stack, "copperLayers");
  const json* board_mm = kcore::arg_ptr(assembly_reply, "boardMm");
  return {{"layers", copper_layers ? *copper_layers : json(nullptr)},
          {"dimensionsMm", board_mm ? *board_mm : json(nullptr)},
          {"thicknessMm", thickness},
          {"outerCopperOz", copper_oz},
          {"minTrackSpaceMm", smaller_of(number_at(m, {"track", "mm"}), number_at(m, {"clearanceRule", "mm"}))},
          {"minHoleMm", smaller_of(number_at(m, {"viaDrill", "mm"}), number_at(m, {"padHole", "mm"}))}};
}

json order_issue(const char* from, std::string what) { return {{"from", from}, {"what", std::move(what)}}; }

}  // namespace

namespace verbs_order {

json jlcpcb_order(const json& agent_args) {
  json args = agent_args.is_object() ? agent_args : json::object();
  if (std::optional<json> refused = order_board_args(args)) return std::move(*refused);
  const std::string board_text_path = args["filePath"].get<std::string>();
  const fs::path board(board_text_path);
  std::error_code ec;
  if (!fs::is_regular_file(board, ec))
    return error_reply("board_not_found", "no board at " + board_text_path, "Pass the .kicad_pro or the .kicad_pcb beside it.");
  // A board cut short is refused before any step of the order judges it.
  if (kcore::Status sound = kcore::check_board_closes(board_text_path); !sound)
    return core_error_reply(sound.error(), "A damaged file opens and saves in KiCad to repair it.");

  std::string name = kcore::file_stem_string(board);
  if (name.empty()) name = "board";
  const std::string zip_name = name + "-gerbers.zip";
  const std::optional<std::string> out_arg = string_arg(args, "outputDir");
  const fs::path parent = board.has_parent_path() ? board.parent_path() : fs::path(".");
  const fs::path folder = out_arg ? fs::path(*out_arg) : parent / ("JLCPCB order " + name);
  if (out_arg) clear_named_order_folder(folder, zip_name);
  else fs::remove_all(folder, ec);  // the order's own folder: an earlier order is all it holds
  ec.clear();
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder))
    return error_reply("output_dir", "cannot create " + to_forward_slashes(folder) + ": " + (ec ? ec.message() : "not a folder"),
                       "Pass an outputDir the desktop user can write.");
  const std::string folder_text = to_forward_slashes(folder);

  json issues = json::array();
  // JLCPCB's limits come from the built-in profile, never from a site.
  const json fab = run_composite_step(
      "kicad_fab_check", {{"filePath", board_text_path},
                          {"fab", kcore::fab_capability_record(*kcore::builtin_fab_profile("jlcpcb"), "JLCPCB")},
                          {"source", "file"}});
  if (step_ok(fab)) {
    if (const json* outside = kcore::arg_ptr(fab, "outsideLimits"); outside && outside->is_array())
      for (const json& o : *outside) {
        const json* board_mm = kcore::arg_ptr(o, "boardMm");
        const json* limit_mm = kcore::arg_ptr(o, "limitMm");
        json issue = order_issue("fab_check", text_or_empty(o, "limit") + " is " + (board_mm ? board_mm->dump() : "null") +
                                                  " mm, JLCPCB's limit " + (limit_mm ? limit_mm->dump() : "null") + " mm");
        const json* at = kcore::arg_ptr(o, "at");
        issue["at"] = at ? *at : json(nullptr);
        issues.push_back(std::move(issue));
      }
  } else {
    json issue = order_issue("fab_check", "not run: " + step_error(fab));
    issue["at"] = nullptr;
    issues.push_back(std::move(issue));
  }

  json gerber_zip = nullptr;
  const json gerbers = run_composite_step(
      "kicad_export_gerber", {{"filePath", board_text_path}, {"outputDir", to_forward_slashes(folder / "gerbers")}, {"drill", true}});
  if (!step_ok(gerbers)) {
    issues.push_back(order_issue("gerbers", "not exported: " + step_error(gerbers)));
  } else {
    const std::vector<kcore::ZipMember> members = kcore::collect_folder_files(folder / "gerbers");
    kcore::Result<kcore::Bytes> archive = kcore::zip_stored(members);
    if (!archive) {
      issues.push_back(order_issue("gerbers", "could not zip the Gerbers: " + archive.error().message));
    } else if (std::optional<std::string> failed = kcore::write_file_atomic(
                   folder / zip_name, std::string_view(reinterpret_cast<const char*>(archive->data()), archive->size()))) {
      issues.push_back(order_issue("gerbers", "could not write the zip: " + *failed));
    } else {
      json names = json::array();
      for (const kcore::ZipMember& m : members) names.push_back(m.name);
      gerber_zip = {{"path", to_forward_slashes(folder / zip_name)}, {"files", names}};
    }
    if (const json* drill = kcore::arg_ptr(gerbers, "drillError"); drill && drill->is_string())
      issues.push_back(order_issue("gerbers", drill->get<std::string>()));
  }

  json bom_args = {{"filePath", board_text_path}, {"outputDir", folder_text}, {"source", "file"},
                   {"boards", kcore::arg_ptr(args, "boards") ? *kcore::arg_ptr(args, "boards") : json(5)}};
  for (const char* key : {"schematicPath", "netlistPath"})
    if (const json* v = kcore::arg_ptr(args, key)) bom_args[key] = *v;
  const json bom = run_composite_step("kicad_bom", bom_args);
  json bom_files = json::array();
  if (step_ok(bom)) {
    const json* checks = kcore::arg_ptr(bom, "checks");
    const json* jlc = checks ? kcore::arg_ptr(*checks, "jlcpcb") : nullptr;
    const json* missing = jlc ? kcore::arg_ptr(*jlc, "linesWithoutLcsc") : nullptr;
    if (missing && missing->is_array())
      for (const json& line : *missing) {
        std::string designators;
        if (const json* d = kcore::arg_ptr(line, "designators"); d && d->is_array())
          for (const json& e : *d)
            if (e.is_string()) designators += (designators.empty() ? "" : ", ") + e.get<std::string>();
        std::string label = text_or_empty(line, "mpn");
        if (label.empty()) label = text_or_empty(line, "value");
        issues.push_back(order_issue("bom", "no LCSC number for " + designators + " (" + label + ")"));
      }
    if (const json* files = kcore::arg_ptr(bom, "files"); files && files->is_array()) bom_files = *files;
  } else {
    issues.push_back(order_issue("bom", "not written: " + step_error(bom)));
  }

  json assembly_args = {{"filePath", board_text_path}, {"source", "file"}};
  if (const json* panel = kcore::arg_ptr(args, "panelMm")) assembly_args["panelMm"] = *panel;
  const json assembly = run_composite_step("kicad_assembly_check", assembly_args);
  const json* service = kcore::arg_ptr(assembly, "service");
  const bool has_tier = step_ok(assembly) && service && !service->is_null();
  if (step_ok(assembly) && !has_tier) {
    const json* economic = kcore::arg_ptr(assembly, "economic");
    const json* rules = economic ? kcore::arg_ptr(*economic, "rules") : nullptr;
    if (rules && rules->is_array())
      for (const json& rule : *rules)
        if (kcore::arg_ptr(rule, "ok") && rule["ok"] == json(false))
          issues.push_back(order_issue("assembly_check", "economic: " + text_or_empty(rule, "rule") + " (" +
                                                             text_or_empty(rule, "detail") + ")"));
  } else if (!step_ok(assembly)) {
    issues.push_back(order_issue("assembly_check", "not run: " + step_error(assembly)));
  }

  const std::string board_text = kplat::read_file(board).value_or(std::string());
  kcore::Result<json> stack = kcore::read_layer_stack(board_text);
  const json form = order_form(stack ? *stack : json::object(), step_ok(fab) ? fab : json::object(),
                               step_ok(assembly) ? assembly : json::object());

  if (out_arg)  // only what this run wrote, for the next run's clearing
    kcore::write_file_record(folder, kOrderManifest, written_order_files(folder, zip_name));

  const bool ready = step_ok(fab) && has_tier && issues.empty() && !gerber_zip.is_null();
  const json* fab_record = kcore::arg_ptr(fab, "fab");
  return {{"success", true},
          {"ready", ready},
          {"folder", folder_text},
          {"gerberZip", gerber_zip},
          {"bomFiles", bom_files},
          {"assemblyService", service ? *service : json(nullptr)},
          {"orderForm", form},
          {"issues", issues},
          {"fab", fab_record ? *fab_record : json(nullptr)},
          {"output", std::to_string(issues.size()) + " issue(s); " + (ready ? "ready to order" : "not ready yet")},
          {"_hint", ready ? "Upload gerberZip.path on JLCPCB's order page and fill it from orderForm; for assembly upload "
                            "bom-jlcpcb.csv and cpl-jlcpcb.csv and check every part's rotation in the preview. Nothing "
                            "was uploaded: only you place the order."
                          : "Fix what issues lists (each names the check it came from) and run this again: fab_check "
                            "findings need the board changed, bom ones need LCSC numbers on the symbols, assembly_check "
                            "ones may need a panel (kicad_panelize, then panelMm)."}};
}

}  // namespace verbs_order

}  // namespace trelvo
