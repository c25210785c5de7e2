// The board report: up to eleven checks run as steps, each condensed into a
// titled section with a verdict, and a picture of the top side, written as
// one self-contained HTML page. A step that fails is a section saying so.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/base/util.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/fab/fab_profile.h"
#include "kicad-core/fab/report_page.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/report/handlers.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/verbs.h"

namespace trelvo {

namespace fs = std::filesystem;
using nlohmann::json;
using kcore::to_forward_slashes;

namespace {

const json kNoMember = nullptr;

const json& member_at(const json& object, std::initializer_list<const char*> path) {
  const json* v = &object;
  for (const char* key : path) {
    v = kcore::arg_ptr(*v, key);
    if (!v) return kNoMember;
  }
  return *v;
}

std::uint64_t count_at(const json& object, std::initializer_list<const char*> path) {
  return kcore::json_as_u64(&member_at(object, path)).value_or(0);
}

std::size_t length_at(const json& object, const char* key) {
  const json& v = member_at(object, {key});
  return v.is_array() ? v.size() : 0;
}

bool is_true(const json& v) { return v == json(true); }

std::string as_text(const json& v) { return v.dump(); }

json members_of(const json& object, std::initializer_list<const char*> keys) {
  json out = json::object();
  for (const char* k : keys) out[k] = member_at(object, {k});
  return out;
}

// What the page and the reply need of one step.
struct ReportStep {
  const char* title;
  const char* verb;
  bool needsSchematic;
};

constexpr ReportStep kReportSteps[] = {
    {"Design rules (KiCad DRC)", "kicad_run_drc", false},
    {"Schematic (KiCad ERC)", "kicad_run_erc", true},
    {"Board against the schematic", "kicad_update_pcb_from_schematic", true},
    {"Symbols against footprints", "kicad_pin_pad_check", true},
    {"Fab limits", "kicad_fab_check", false},
    {"Return paths", "kicad_return_path", false},
    {"Copper balance", "kicad_copper_balance", false},
    {"Impedance widths", "kicad_impedance", false},
    {"3D heights", "kicad_height_check", false},
    {"Lengths and pair skew", "kicad_net_lengths", false},
    {"Part orientation", "kicad_check_orientation", false},
};

kcore::ReportSection not_run_section(const ReportStep& step, const json& reply) {
  const json& error = member_at(reply, {"error"});
  return {step.title, step.verb, std::nullopt, "not run: " + (error.is_string() ? error.get<std::string>() : "no answer"),
          kcore::json_text(reply, 2)};
}

std::string skew_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// The section of a step whose reply succeeded, by the step's index.
kcore::ReportSection section_from(std::size_t index, const ReportStep& step, const json& r, const json& step_args) {
  kcore::ReportSection s{step.title, step.verb, std::nullopt, "", ""};
  json detail;
  switch (index) {
    case 0: {
      const json& summary = member_at(r, {"summary"});
      s.summary = std::to_string(count_at(summary, {"errors"})) + " error(s), " + std::to_string(count_at(summary, {"unconnected"})) +
                  " unconnected, " + std::to_string(count_at(summary, {"warnings"})) + " warning(s)";
      s.ok = is_true(member_at(summary, {"clean"}));
      detail = {{"summary", summary}, {"first", member_at(summary, {"first"})}};
      break;
    }
    case 1: {
      const json& summary = member_at(r, {"summary"});
      s.summary = std::to_string(count_at(summary, {"errors"})) + " error(s), " + std::to_string(count_at(summary, {"warnings"})) + " warning(s)";
      s.ok = count_at(summary, {"errors"}) == 0;
      detail = {{"summary", summary}, {"first", member_at(summary, {"first"})}};
      break;
    }
    case 2: {
      const json& plan = member_at(r, {"plan"});
      const bool in_sync = is_true(member_at(plan, {"inSync"}));
      s.summary = in_sync ? "in sync" : std::to_string(count_at(plan, {"changeCount"})) + " change(s) to bring over";
      s.ok = in_sync;
      detail = members_of(plan, {"missingFootprints", "extraFootprints", "changedValues", "changedFootprints", "padNetChanges"});
      break;
    }
    case 3:
      s.summary = std::to_string(count_at(r, {"matching"})) + " part(s) match, " + std::to_string(length_at(r, "mismatches")) + " do not";
      s.ok = is_true(member_at(r, {"ok"}));
      detail = members_of(r, {"mismatches", "onBoardOnly", "onSheetsOnly"});
      break;
    case 4: {
      const json& fab = member_at(r, {"fab"});
      const json& name = step_args.contains("fabName") ? step_args["fabName"] : member_at(fab, {"name"});
      const json& source = member_at(fab, {"source"});
      const json& read = member_at(fab, {"read"});
      s.summary = as_text(name) + ": " + std::to_string(length_at(r, "outsideLimits")) + " feature(s) outside its limits" +
                  (source.is_string() && read.is_string() ? " (limits read " + read.get<std::string>() + " from " + source.get<std::string>() + ")" : "");
      // The fab-limits check answers its verdict as fits (null when nothing was held to a limit).
      const json& pass = member_at(r, {"pass"}).is_boolean() ? member_at(r, {"pass"}) : member_at(r, {"fits"});
      if (pass.is_boolean()) s.ok = pass.get<bool>();
      detail = members_of(r, {"fab", "outsideLimits", "measured", "notChecked"});
      break;
    }
    case 5:
      s.ok = is_true(member_at(r, {"ok"}));
      s.summary = *s.ok ? "every signal runs over reference copper"
                        : std::to_string(length_at(r, "nets")) + " net/layer run(s) over a gap in the reference copper";
      detail = members_of(r, {"referenceNets", "nets", "fix"});
      break;
    case 6: {
      std::string lines;
      if (const json& pairs = member_at(r, {"pairs"}); pairs.is_array())
        for (const json& p : pairs) {
          std::string layers;
          if (const json& l = member_at(p, {"layers"}); l.is_array())
            for (const json& name : l)
              if (name.is_string()) layers += (layers.empty() ? "" : "/") + name.get<std::string>();
          lines += (lines.empty() ? "" : ", ") + layers + " " + as_text(member_at(p, {"differencePoints"})) + " pts";
        }
      s.summary = lines;
      s.ok = is_true(member_at(r, {"balanced"}));
      detail = members_of(r, {"layers", "pairs"});
      break;
    }
    case 7: {
      std::string lines;
      if (const json& layers = member_at(r, {"layers"}); layers.is_array())
        for (const json& l : layers) {
          const json& name = member_at(l, {"layer"});
          lines += (lines.empty() ? "" : ", ") + (name.is_string() ? name.get<std::string>() : std::string()) + " " +
                   as_text(member_at(l, {"width"})) + " mm";
        }
      s.summary = as_text(step_args["z0"]) + " ohm: " + lines;
      detail = members_of(r, {"layers", "assumed", "warnings"});
      break;
    }
    case 8: {
      const json& heights = member_at(r, {"heights"});
      const json& first = heights.is_array() && !heights.empty() ? heights[0] : kNoMember;
      const json& ref = member_at(first, {"ref"});
      s.summary = "tallest " + (ref.is_null() ? std::string("-") : as_text(ref)) + " " + as_text(member_at(first, {"heightMm"})) +
                  " mm; " + std::to_string(length_at(r, "collisions")) + " body collision(s); " +
                  std::to_string(length_at(r, "noBody")) + " part(s) without a 3D model";
      const json& collisions = member_at(r, {"collisions"});
      s.ok = collisions.is_null() || (collisions.is_array() && collisions.empty());
      detail = members_of(r, {"heights", "collisions", "noBody"});
      break;
    }
    case 9: {
      double worst = 0;
      if (const json& pairs = member_at(r, {"pairs"}); pairs.is_array())
        for (const json& p : pairs)
          if (is_true(member_at(p, {"routed"}))) {
            const json& skew = member_at(p, {"skewMm"});
            worst = std::max(worst, skew.is_number() ? skew.get<double>() : 0.0);
          }
      s.summary = std::to_string(length_at(r, "nets")) + " routed net(s), " + std::to_string(length_at(r, "pairs")) +
                  " pair(s), worst skew " + skew_text(worst) + " mm";
      const json& nets = member_at(r, {"nets"});
      json longest = nullptr;
      if (nets.is_array()) longest = json(std::vector<json>(nets.begin(), nets.begin() + std::min<std::size_t>(nets.size(), 10)));
      detail = {{"pairs", member_at(r, {"pairs"})}, {"longest", longest}};
      break;
    }
    default:
      s.summary = std::to_string(length_at(r, "suggestions")) + " of " + std::to_string(count_at(r, {"checked"})) +
                  " two-pad part(s) would shorten the airline turned";
      detail = members_of(r, {"suggestions"});
      break;
  }
  s.detailJson = kcore::json_text(detail, 2);
  return s;
}

// The top side as Base64 PNG, rendered into a private scratch folder that is
// removed again; none when the render or its file fails.
std::optional<std::string> report_picture(const std::string& board) {
  const fs::path scratch = kplat::make_temp_dir("zelk-kicad-report-");
  if (scratch.empty()) return std::nullopt;
  const json r = run_composite_step("kicad_render_board", {{"filePath", board}, {"side", "top"}, {"width", 1400},
                                                           {"height", 900}, {"outputDir", to_forward_slashes(scratch)}});
  std::optional<std::string> picture;
  if (const json& file = member_at(r, {"data", "output_path"}); file.is_string())
    if (std::optional<std::string> bytes = kplat::read_file(fs::path(file.get<std::string>())); bytes && kcore::is_png_bytes(*bytes))
      picture = kcore::base64_encode(*bytes);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return picture;
}

}  // namespace

namespace verbs_report {

json board_report(const json& given) {
  const auto started = std::chrono::steady_clock::now();
  const json args = given.is_object() ? given : json::object();
  std::optional<std::string> board_arg = first_string_arg(args, {"filePath", "pcbPath"});
  if (!board_arg)
    if (std::optional<std::string> project = string_arg(args, "projectPath"))
      board_arg = fs::path(*project).replace_extension(".kicad_pcb").string();
  if (!board_arg) return error_reply("missing_arg", "filePath or projectPath is required", "Pass the .kicad_pcb or its .kicad_pro.");
  const fs::path board(*board_arg);
  const std::string board_text = to_forward_slashes(board);
  std::error_code ec;
  if (!fs::is_regular_file(board, ec))
    return error_reply("board_not_found", "no board at " + board_text,
                       "Pass filePath (the .kicad_pcb) or projectPath (the .kicad_pro beside it).");
  // A board cut short is refused before any section judges it.
  if (kcore::Status sound = kcore::check_board_closes(*board_arg); !sound)
    return core_error_reply(sound.error(), "A damaged file opens and saves in KiCad to repair it.");
  const fs::path schematic = fs::path(board).replace_extension(".kicad_sch");
  const bool has_schematic = fs::is_regular_file(schematic, ec);

  // The fab's limits: a built-in profile by name or the caller's own record;
  // a name without a built-in profile is not looked up anywhere.
  json fab_arg = kcore::arg_ptr(args, "fab") ? *kcore::arg_ptr(args, "fab") : json("jlcpcb");
  std::optional<std::string> fab_refusal;
  json fab_name = fab_arg;
  if (fab_arg.is_string()) {
    if (std::optional<kcore::FabProfile> p = kcore::builtin_fab_profile(kcore::ascii_lower(fab_arg.get<std::string>())))
      fab_arg = kcore::fab_capability_record(*p, p->name == "jlcpcb" ? "JLCPCB" : p->name);
    else
      fab_refusal = "no built-in limits for fab " + fab_name.get<std::string>() +
                    ": pass generic, jlcpcb or the fab's capability record as fab";
  }

  std::vector<kcore::ReportSection> sections;
  for (std::size_t i = 0; i < std::size(kReportSteps); ++i) {
    const ReportStep& step = kReportSteps[i];
    if (step.needsSchematic && !has_schematic) continue;
    json step_args = {{"filePath", i == 1 ? to_forward_slashes(schematic) : board_text}};
    if (i == 2) step_args["apply"] = false;
    if (i == 4) step_args["fab"] = fab_arg;
    if (i == 7) {
      step_args["z0"] = kcore::arg_ptr(args, "z0") ? *kcore::arg_ptr(args, "z0") : json(50);
      step_args["diff"] = kcore::arg_ptr(args, "diff") ? *kcore::arg_ptr(args, "diff") : json(90);
    }
    if (i == 4 && fab_refusal) {
      sections.push_back(not_run_section(step, {{"success", false}, {"errorCode", "no_fab_record"}, {"error", *fab_refusal}}));
      continue;
    }
    const json reply = run_composite_step(step.verb, step_args);
    if (!(reply.is_object() && is_true(member_at(reply, {"success"})))) {
      sections.push_back(not_run_section(step, reply));
      continue;
    }
    json summary_args = step_args;
    if (i == 4 && fab_name.is_string()) summary_args["fabName"] = fab_name;
    sections.push_back(section_from(i, step, reply, summary_args));
  }

  std::optional<std::string> picture;
  if (!(kcore::arg_ptr(args, "picture") && *kcore::arg_ptr(args, "picture") == json(false))) picture = report_picture(board_text);

  std::string stem = kcore::file_stem_string(board);
  if (stem.empty()) stem = "board";
  const std::optional<std::string> out_arg = string_arg(args, "out");
  const fs::path out = out_arg ? fs::path(*out_arg) : (board.has_parent_path() ? board.parent_path() : fs::path(".")) / (stem + " report.html");
  const std::string out_text = to_forward_slashes(out);
  const std::string page = kcore::board_report_page(board_text, picture, sections);
  // A page already there is kept as its backup; a folder at out is refused.
  kcore::Result<std::string> written =
      fs::is_directory(out, ec) ? kcore::Result<std::string>(kcore::core_error("write_failed", "it is a folder"))
                                : kcore::write_checked_with_backup(out, page);
  if (!written)
    return error_reply("write_failed", "could not write " + out_text + ": " + written.error().message,
                       "Pass out: a .html path the desktop user can write.");

  std::uint64_t pass = 0, needs_work = 0, info = 0;
  json listed = json::array();
  for (const kcore::ReportSection& s : sections) {
    pass += s.ok == true;
    needs_work += s.ok == false;
    info += !s.ok;
    listed.push_back({{"title", s.title}, {"ok", s.ok ? json(*s.ok) : json(nullptr)}, {"summary", s.summary}, {"verb", s.verb}});
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return {{"success", true},
          {"report", out_text},
          {"pass", pass},
          {"needsWork", needs_work},
          {"info", info},
          {"picture", picture.has_value()},
          {"elapsedSec", std::round(seconds * 10) / 10},
          {"sections", listed},
          {"output", std::to_string(pass) + " pass, " + std::to_string(needs_work) + " need work: " + out_text},
          {"_hint", "Open the report in a browser (desktop_open_path) or send it. Each section names the verb that gives "
                    "its full detail; fix what needs work and run this again."}};
}

}  // namespace verbs_report

}  // namespace trelvo
