// A closed board's silkscreen readied for fabrication in one call: the Gerber
// setting that clips silk by the mask, board-level silk wholly outside the
// outline deleted, labels on pads moved (the designator verb as a step), and
// KiCad's silkscreen DRC findings counted before and after.
#include "kicad-trelvo/families/checks_native/handlers.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-core/base/beside.h"
#include "kicad-core/base/safety_flags.h"
#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/board_model/board_reads.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/board_model/text_validation.h"
#include "kicad-core/geometry/plane.h"
#include "kicad-core/ipc/connection.h"
#include "kicad-core/ipc/drc_check.h"
#include "kicad-core/ipc/drc_gate.h"
#include "kicad-core/placement/board_checks.h"
#include "kicad-core/sexpr/span_tree.h"
#include "kicad-platform/machine.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_source.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/verbs.h"

namespace trelvo {

using json = nlohmann::json;

namespace verbs_checks_native_classes {

std::size_t count_violation_type(const json& drc, std::string_view type) {
  const json* data = kcore::arg_ptr(drc, "data");
  const json* violations = data ? kcore::arg_ptr(*data, "violations") : nullptr;
  if (!violations || !violations->is_array()) return 0;
  return std::count_if(violations->begin(), violations->end(),
                       [&](const json& v) { return v.is_object() && v.value("type", json()) == json(type); });
}

// Each count the prep answers and the DRC violation type it counts.
constexpr std::pair<const char*, const char*> kSilkCounts[] = {{"silkToSolderMask", "silk_over_copper"},
                                                               {"silkToSilk", "silk_overlap"},
                                                               {"silkToBoardRegion", "silk_edge_clearance"},
                                                               {"maskSliver", "solder_mask_bridge"}};

// The silkscreen counts of KiCad's DRC, and the labels it finds on copper
// ("Reference field of R1" items of silk_over_copper).
json drc_silk_counts(const std::string& board, std::vector<std::string>* labels_on_copper = nullptr) {
  const json drc = run_composite_step("kicad_run_drc", {{"filePath", board}});
  if (drc.value("success", json()) != json(true))
    return {{"ran", false}, {"error", drc.is_object() && drc.contains("error") ? drc["error"] : json(nullptr)}};
  if (labels_on_copper) {
    const json* data = kcore::arg_ptr(drc, "data");
    const json* violations = data ? kcore::arg_ptr(*data, "violations") : nullptr;
    for (const json& v : violations && violations->is_array() ? *violations : json::array()) {
      if (!v.is_object() || v.value("type", json()) != json("silk_over_copper")) continue;
      for (const json& item : v.value("items", json::array())) {
        const std::string d = item.is_object() && item.contains("description") && item["description"].is_string()
                                  ? item["description"].get<std::string>() : "";
        if (!d.starts_with("Reference field of ")) continue;
        std::string ref = d.substr(19);
        ref.erase(0, ref.find_first_not_of(" \t"));
        ref.erase(ref.find_last_not_of(" \t\r\n") + 1);
        if (std::find(labels_on_copper->begin(), labels_on_copper->end(), ref) == labels_on_copper->end())
          labels_on_copper->push_back(ref);
      }
    }
  }
  json counts = json::object();
  for (const auto& [key, type] : kSilkCounts) counts[key] = count_violation_type(drc, type);
  return counts;
}

// The same counts from the candidate's DRC the designator step's gate ran
// ({type: n}), when that DRC checked exactly the text the step wrote.
json silk_counts_of_types(const json& by_type) {
  json counts = json::object();
  for (const auto& [key, type] : kSilkCounts) counts[key] = by_type.contains(type) ? by_type[type] : json(0);
  return counts;
}

// The plot setting that makes KiCad's Gerbers subtract the mask from the silk.
bool mask_clips_silk(std::string& text) {
  if (text.find("(subtractmaskfromsilk yes)") != std::string::npos) return false;
  static constexpr std::string_view kNo = "(subtractmaskfromsilk no)", kYes = "(subtractmaskfromsilk yes)";
  if (text.find(kNo) != std::string::npos) {
    for (std::size_t at = text.find(kNo); at != std::string::npos; at = text.find(kNo, at + kYes.size()))
      text.replace(at, kNo.size(), kYes);
    return true;
  }
  const std::size_t params = text.find("(pcbplotparams");
  if (params == std::string::npos) return false;
  text.insert(params + std::string_view("(pcbplotparams").size(), " (subtractmaskfromsilk yes)");
  return true;
}

// Deletes the board-level silkscreen items with points, none of them inside
// the outline; footprint silk is never looked at. Answers how many went.
std::size_t delete_silk_outside(std::string& text) {
  auto snapshot = kcore::read_board_snapshot(text, std::nullopt, false);
  if (!std::holds_alternative<json>(snapshot)) return 0;
  std::vector<kcore::geo::Pt> outline;
  for (const json& p : std::get<json>(snapshot).value("outline", json::array())) {
    auto num = [&](std::size_t i) { return p.is_array() && p.size() > i && p[i].is_number() ? p[i].get<double>() : 0.0; };
    outline.push_back({num(0), num(1)});
  }
  if (outline.size() < 3) return 0;
  kcore::Result<kcore::SpanDoc> doc = kcore::parse_span_tree(std::string_view(text));
  if (!doc) return 0;
  std::vector<std::size_t> cuts_from, cuts_to;
  for (const kcore::SpanNode& item : doc->children()) {
    const std::optional<std::string_view> head = kcore::span_head(item.children());
    if (!head || !head->starts_with("gr_")) continue;
    const std::optional<std::string_view> layer = kcore::span_child_value(item.children(), "layer");
    if (layer != std::optional<std::string_view>("F.SilkS") && layer != std::optional<std::string_view>("B.SilkS")) continue;
    std::size_t points = 0, inside = 0;
    kcore::span_walk_lists(item, [&](const kcore::SpanNode& list) {
      const std::optional<std::string_view> h = kcore::span_head(list.children());
      if (!h || (*h != "start" && *h != "end" && *h != "mid" && *h != "center" && *h != "at" && *h != "xy")) return;
      const std::optional<double> x = kcore::span_f64_at(list.children(), 1), y = kcore::span_f64_at(list.children(), 2);
      if (!x || !y) return;
      ++points;
      if (kcore::geo::point_in_polygon(*x, *y, outline)) ++inside;
    });
    if (points == 0 || inside > 0) continue;
    std::size_t from = item.start;
    while (from > 0 && (text[from - 1] == ' ' || text[from - 1] == '\t')) --from;
    if (from > 0 && text[from - 1] == '\n') --from;
    cuts_from.push_back(from);
    cuts_to.push_back(item.end);
  }
  for (std::size_t i = cuts_from.size(); i-- > 0;) text.erase(cuts_from[i], cuts_to[i] - cuts_from[i]);
  return cuts_from.size();
}

// The most common designator height (to 0.01 mm; a tie goes to the larger), 1.0 without one.
double usual_designator_height(const json& silk) {
  std::map<long, int> seen;
  for (const json& part : silk.value("parts", json::array())) {
    const json* d = part.is_object() ? kcore::arg_ptr(part, "designator") : nullptr;
    const json* h = d && d->is_object() ? kcore::arg_ptr(*d, "heightMm") : nullptr;
    if (h && h->is_number()) ++seen[std::lround(h->get<double>() * 100)];
  }
  long best = 100;
  int best_count = 0;
  for (const auto& [hundredths, count] : seen)
    if (count >= best_count) best = hundredths, best_count = count;
  return static_cast<double>(best) / 100;
}

json silkscreen_prep(const json& args) {
  auto board = resolve_board_source(args);
  if (auto* refused = std::get_if<json>(&board)) return *refused;
  const BoardSource& source = std::get<BoardSource>(board);
  if (source.isLive)
    return error_reply("needs_closed_board", "the board is open in the PCB editor: the prep edits the file",
                       "Save the board, close it in KiCad, and run this again.");
  // A damaged board is refused before KiCad's DRC or any step judges it.
  if (auto valid = kcore::validate_board_text(source.text); std::holds_alternative<std::string>(valid))
    return error_reply("board_unparsable", std::get<std::string>(valid), "A damaged file opens and saves in KiCad to repair it.");
  const bool check = flag_arg_default_true(args, "check");
  // A dry run makes every plan the real run makes (the designator step as a
  // dry run of its own) and writes nothing.
  const bool dry = kcore::safety_flag(args, "dryRun");
  const bool move_text = flag_arg_default_true(args, "moveText");
  json steps = json::array();
  std::string text = source.text.str();
  steps.push_back({{"step", "Gerbers subtract the solder mask from the silkscreen"}, {"changed", mask_clips_silk(text)}});
  if (flag_arg_default_true(args, "deleteOutsideBoard"))
    steps.push_back({{"step", "silkscreen outside the board deleted"}, {"removed", delete_silk_outside(text)}});

  // The labels the planner finds on pads, and the size they get: known
  // before any DRC.
  kcore::Result<json> silk = move_text ? kcore::read_silk_state(text, false) : kcore::Result<json>(json(nullptr));
  json planner_refs = json::array();
  if (move_text && silk)
    if (auto plan = silk_plan_inputs(json::object(), text, source.path))
      for (const json& on : plan->first.value("onPadsBefore", json::array()))
        if (on.is_object() && on.contains("ref") && on["ref"].is_string()) planner_refs.push_back(on["ref"]);
  const json* given = kcore::arg_ptr(args, "textSize");
  const double size = given && given->is_number()   ? given->get<double>()
                      : silk && silk->is_object() ? usual_designator_height(*silk)
                                                  : 1.0;
  const json step_labels = {{"size", size}, {"minSize", size}};

  // The designator step's DRC gate checks the board as the prep leaves it,
  // and then the board with the labels moved: both checks start beside the
  // count before, so the step finds them made (the candidate only where the
  // cores allow a third kicad-cli, and it serves only when KiCad finds the
  // labels the planner found). A second prep finds the board it wrote
  // checked.
  const std::optional<std::filesystem::path> cli = kcore::ipc::current_live_kicad_dirs().kicad_cli;
  const auto check_beside = [&](std::string ahead) {
    return std::make_unique<kcore::Beside<json>>([cli, path = source.path, ahead = std::move(ahead)](const std::atomic<bool>*) {
      kcore::Result<json> summary = kcore::ipc::drc_on_snapshot(cli, path, ahead);
      return summary ? *summary : json(nullptr);
    });
  };
  std::unique_ptr<kcore::Beside<json>> checked_ahead, candidate_ahead;
  if (move_text && !dry) {
    checked_ahead = check_beside(text);
    if (!planner_refs.empty() && kplat::usable_cpus() >= 4) {
      json labels = step_labels;
      labels["refs"] = planner_refs;
      if (std::optional<std::string> candidate = first_designator_candidate(labels, text, source.path))
        candidate_ahead = check_beside(std::move(*candidate));
    }
  }
  std::vector<std::string> kicad_labels_on_copper;
  json before = check ? drc_silk_counts(source.path, &kicad_labels_on_copper) : json(nullptr);
  const bool kicad_judged = before.is_object() && !before.contains("ran");

  json backup_path = nullptr;
  if (text != source.text && !dry) {
    kcore::Result<std::optional<std::string>> written =
        kcore::write_planned_copper(source.path, text, flag_arg_default_true(args, "backup"), source.text);
    if (!written) return core_error_reply(written.error(), "");
    if (*written) backup_path = **written;
  }

  json moved = nullptr;
  json step_drc = nullptr;
  if (move_text) {
    json refs = json::array();
    for (const json& ref : planner_refs)
      // When KiCad's DRC ran, only labels it finds on copper move: the planner's text box is an estimate.
      if (!kicad_judged || std::find(kicad_labels_on_copper.begin(), kicad_labels_on_copper.end(),
                                     ref.get<std::string>()) != kicad_labels_on_copper.end())
        refs.push_back(ref);
    if (refs.empty()) {
      steps.push_back({{"step", "designators on pads moved"}, {"moved", 0}});
    } else {
      json step_args = step_labels;
      step_args.update({{"filePath", source.path}, {"source", "file"}, {"refs", refs},
                        // The prep's own write already kept the original beside the board: the step must not replace it.
                        {"backup", flag_arg_default_true(args, "backup") && backup_path.is_null() && text == source.text},
                        {"dryRun", dry}});
      const json step = run_composite_step("kicad_silk_designators", step_args);
      auto key = [&](const char* k) { return step.is_object() && step.contains(k) ? step[k] : json(nullptr); };
      steps.push_back({{"step", "designators on pads moved"}, {"moved", key("placed")}, {"success", key("success")},
                       {"error", key("error")}});
      if (key("success") == json(true) && key("mutated") == json(true)) step_drc = key("drc");
      moved = {{"placed", key("planned")}, {"unplaced", key("unplaced")}, {"onPadsAfter", key("onPadsAfter")}, {"size", size}};
    }
  }

  // Nothing written and no label moved: the board is the one just checked, so
  // its counts stand (KiCad's DRC of the same text says the same).
  const bool moved_any = moved.is_object() && steps.back().value("moved", json(0)) != json(0);
  const bool untouched = backup_path.is_null() && text == source.text && !moved_any;
  // KiCad's DRC of the board as it is left has run already: in the step's
  // gate when the step wrote last, else ahead of it on the prep's own text.
  const bool step_checked = step_drc.is_object() && step_drc.contains("byType");
  json ahead = nullptr;
  if (check && !dry && !step_checked && checked_ahead && !moved_any) ahead = checked_ahead->take();
  // A candidate checked ahead that no step asked for is let finish here.
  candidate_ahead.reset();
  json after = !check || dry                  ? json(nullptr)
               : untouched && kicad_judged    ? before
               : step_checked                 ? silk_counts_of_types(step_drc["byType"])
               : ahead.is_object()            ? silk_counts_of_types(kcore::ipc::violation_counts_by_type(
                                                    ahead.value("violations", json::array())))
                                              : drc_silk_counts(source.path);
  const bool off_copper = after.is_object() && after.contains("silkToSolderMask") && after["silkToSolderMask"] == json(0);
  json reply = {{"success", true},          {"before", before},        {"after", after},
                {"steps", steps},           {"moved", moved},          {"backupPath", backup_path},
                {"gerbersClipSilk", true},  {"silkOffCopper", off_copper}, {"dialogsLeft", json::array()}};
  reply_provenance(reply, source);
  reply["dryRun"] = dry;
  if (dry) {
    reply["mutated"] = false;
    reply["gerbersClipSilk"] = false;
    reply["_hint"] = "Dry run: nothing was written. steps say what the prep would change and moved what the designator "
                     "step plans; run again without dryRun to apply (after then counts KiCad's findings).";
    return reply;
  }
  reply["_hint"] =
      "The Gerbers now clip silk off every mask opening. after.silkToSolderMask counts drawing that still overlaps pads "
      "on the board itself (footprint art); the fab output carries none of it. Next: kicad_fab_check, kicad_jlcpcb_order.";
  return reply;
}

}  // namespace verbs_checks_native_classes

}  // namespace trelvo
