// The core verbs that show the catalogue and the server's state.
#include "kicad-trelvo/families/core/handlers.h"
#include "kicad-trelvo/families/core/exports.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/server_state/doc_users.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/server_state/progress.h"
#include "kicad-core/base/util.h"
#include "kicad-platform/version.h"
#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/road/families.h"
#include "kicad-trelvo/shared/standard_shapes/std_shapes.h"
#include "kicad-trelvo/road/verbs.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/replies.h"

namespace trelvo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace core_views {

constexpr std::string_view kContributing =
    "Every reply comes from kicad-trelvo, whose source lives in the maker's wiki repository "
    "zelk/kicad-trelvo: fetch it with `zq wiki get zelk/kicad-trelvo`. A wrong reply, a wrongful "
    "refusal or a missing verb is a fault: file it with the verbatim request and reply JSON through "
    "`zq wiki issue zelk/kicad-trelvo`, and say which workaround you used, if any. To send a fix, push "
    "a branch and open a pull request with `zq wiki pr zelk/kicad-trelvo` (merged within minutes in "
    "business hours); the zelk-contribute skill walks through it.";

constexpr std::string_view kSkills =
    "Long-form recipes (routing, pours, add-on repositories on the wiki, schematics, demos) live in "
    "the kicad-trelvo skills. When your workspace lacks them, install them with `zq wiki skills "
    "install zelk/kicad-trelvo`. The guides are on the maker's wiki under zelk/kicad-trelvo/guides "
    "(sub-guides in guides/recipes).";

constexpr std::string_view kStandardShape =
    "Also takes the Morvane Standard's arguments (zelk/morvane-standard, tools/proposed/kicad-lane.json): "
    "sheet and project paths, id/ids for uuids, mm-named numbers, a list of edits as one write, and "
    "frame:\"standard\" for y-up coordinates (a sheet verb's reply then comes back y up too).";

struct StandardTool {
  std::string_view name, summary, input, example;
  // What the tool runs as, in place of an alias's "same arguments": the
  // standard's own arguments are other than the native verb's.
  std::string_view lead;
};

// The four sheet tools of the standard are described in the standard's words.
constexpr StandardTool kStandardTools[] = {
    {"kicad_sch_place_part",
     "Place a library symbol on an existing sheet (the standard's sch_place_part): x, y in mil from the "
     "grid point at the sheet's lower-left corner, y up, landing on KiCad's 50 mil grid; designator, "
     "comment (KiCad's Value), footprint, partId (unit).",
     "{\"sheet\": \"C:/p/x.kicad_sch\", \"library\": \"C:/p/Lib.kicad_sym\" | \"Device\" (a library table "
     "nickname), \"symbol\": \"R\", \"designator\"?: \"R9\", \"comment\"?: \"10k\", \"footprint\"?: "
     "\"Resistor_SMD:R_0603_1608Metric\", \"partId\"?: 1, \"x\"?: 1000, \"y\"?: 1000, \"rotation\"?: "
     "0|90|180|270} -> {designator, atMil, libref, pins, saved}",
     "kicad_sch_place_part {\"sheet\":\"C:/p/x.kicad_sch\",\"library\":\"Device\",\"symbol\":\"R\","
     "\"designator\":\"R9\",\"x\":3000,\"y\":4000}",
     "The standard's sch_place_part, run as kicad_sch_place_symbol: x and y are mil from the grid point at the "
     "sheet's lower-left corner, y up (1000 mil is 25.4 mm), snapped to the 50 mil grid; atMil says where the part "
     "landed, and _warning says so when that is at the sheet's edge. A call with kicad_sch_place_symbol's own "
     "arguments only (kicadInput: libId, reference, at [x_mm, y_mm] from the top-left corner, y down) runs as that "
     "verb unchanged."},
    {"kicad_sch_connect",
     "Connect pins of placed parts (the standard's sch_connect): a wire stub from each pin plus a net "
     "label (kind label), a power symbol (power), a hierarchical label (port, io its shape), the stub "
     "alone (wire), or a no-connect flag (noerc). One write, all or nothing.",
     "{\"sheet\", \"connections\": [{\"designator\": \"U2\", \"pin\": \"1\" | \"VIN\", \"net\"?: \"GND\", "
     "\"kind\"?: \"label\"|\"power\"|\"wire\"|\"noerc\"|\"port\", \"io\"?: "
     "\"input\"|\"output\"|\"bidirectional\", \"stubMil\"?: 200}], \"dryRun\"?} -> {connected, failed, "
     "results[{designator, pin, net, kind, result, endMil}], saved}",
     "kicad_sch_connect {\"sheet\":\"C:/p/x.kicad_sch\",\"connections\":[{\"designator\":\"U2\",\"pin\":"
     "\"1\",\"net\":\"GND\",\"kind\":\"power\"}]}",
     "The standard's sch_connect, run as one kicad_sch_batch of connect_to_net and no_connect ops: stubMil is mil, "
     "and endMil is mil from the sheet's lower-left corner, y up. A call with kicad_sch_connect_to_net's own "
     "arguments (kicadInput: pins, net, kind, length in mm) runs as that verb unchanged."},
    {"kicad_sch_edit",
     "Change placed parts (the standard's sch_edit): move to x, y mil (from the grid point at the "
     "lower-left corner, y up), moveBy dx, dy, rotate to degrees (the angle the part ends at), rename "
     "(designator), re-comment (comment, KiCad's Value), delete. One write, all or nothing.",
     "{\"sheet\", \"edits\": [{\"designator\": \"R5\", \"action\": "
     "\"move\"|\"moveBy\"|\"rotate\"|\"designator\"|\"comment\"|\"delete\", \"x\", \"y\" | \"dx\", \"dy\" "
     "| \"degrees\" | \"to\" | \"text\"}], \"dryRun\"?} -> {applied, failed, results[{designator, action, "
     "result}], saved}",
     "kicad_sch_edit {\"sheet\":\"C:/p/x.kicad_sch\",\"edits\":[{\"designator\":\"R5\",\"action\":"
     "\"comment\",\"text\":\"10k\"},{\"designator\":\"C9\",\"action\":\"delete\"}]}",
     "The standard's sch_edit, run as one kicad_sch_batch of move, rotate, set_property and delete ops: x, y, dx "
     "and dy are mil from the sheet's lower-left corner, y up. A call with kicad_sch_set_property's own arguments "
     "(kicadInput) runs as that verb unchanged."},
    {"kicad_sch_swap_part",
     "Replace a placed part with another library symbol at the same place, designator and rotation (the "
     "standard's sch_swap_part): pins matched by number, and a pin that now ends somewhere else is wired "
     "back to where the old one ended.",
     "{\"sheet\", \"designator\": \"C10\", \"library\": \"C:/p/Lib.kicad_sym\" | \"Device\", \"symbol\": "
     "\"C_Small\", \"footprint\"?: \"Capacitor_SMD:C_0402_1005Metric\", \"keepComment\"?: false} -> "
     "{now{libReference, footprints}, newPinsNotOnOld, oldPinsNotOnNew, pinsJoined[{pin, from, to}]}",
     "kicad_sch_swap_part {\"sheet\":\"C:/p/x.kicad_sch\",\"designator\":\"C10\",\"library\":\"Device\","
     "\"symbol\":\"C_Small\"}",
     "The standard's sch_swap_part, run as one kicad_sch_batch: replace_symbol, then the Footprint and Value "
     "fields. A call with kicad_sch_replace_symbol's own arguments (kicadInput: reference, libId) runs as that verb "
     "unchanged."},
};

json texts(std::span<const std::string_view> list) {
  json out = json::array();
  for (std::string_view s : list) out.push_back(s);
  return out;
}

json describe_entry(const VerbSpec& spec) {
  json entry = {{"name", spec.name},
                {"summary", spec.summary},
                {"risk", spec.risk},
                {"input", spec.input},
                {"example", spec.example},
                {"hint", spec.hint},
                {"mechanism", mechanism_name(spec.mechanism)},
                {"timeoutSeconds", spec.timeoutSeconds},
                {"longRunning", is_long_running(spec)},
                {"related", texts(related_of(spec))},
                {"pitfalls", texts(pitfalls_of(spec))}};
  const std::optional<std::string_view> current = resolve_alias(spec.name);
  if (current) entry["aliasOf"] = *current;
  if (is_standard_shaped_verb(current.value_or(spec.name))) entry["standardShape"] = kStandardShape;
  for (const StandardTool& tool : kStandardTools) {
    if (tool.name != spec.name) continue;
    entry["kicadInput"] = spec.input;
    entry["summary"] = tool.summary;
    entry["input"] = tool.input;
    entry["example"] = tool.example;
    if (const VerbSpec* native = current ? find_verb(*current) : nullptr)
      entry["hint"] = std::string(tool.lead) + " " + std::string(native->hint);
  }
  return entry;
}

json describe() {
  json verbs = json::array();
  for (const VerbSpec* spec : verb_catalogue()) verbs.push_back(describe_entry(*spec));
  return {{"success", true},
          {"bridge", "kicad"},
          {"version", kplat::kTrelvoVersion},
          {"runtime", "native"},
          {"contributing", kContributing},
          {"_skills", kSkills},
          {"verbCount", verbs.size()},
          {"verbs", verbs},
          {"_hint",
           "Native bridge: headless, schematic edit and live routing verbs are served here. Window, show and "
           "demo verbs arrive with phase 3; until then the Python bridge serves them."}};
}

json primary_or_null(const kcore::KicadDetection& d) {
  return d.installs.empty() ? json(nullptr) : kcore::kicad_install_json(d.installs.front());
}

json config_dir_or_null(const kcore::KicadDetection& d) {
  if (d.installs.empty()) return nullptr;
  const kcore::OptPath dir = kcore::kicad_config_dir(d.installs.front().version);
  return dir ? json(kcore::to_forward_slashes(*dir)) : json(nullptr);
}

json capabilities() {
  // What this build can do, as the running platform has it.
#ifdef _WIN32
  const bool windows = true;
#else
  const bool windows = false;
#endif
  return {{"os", windows ? "windows" : "linux"},
          {"owner", "the kicad-trelvo maintainer thread"},
          {"kicadCli", true},
          {"windowControl", true},
          {"uiAutomation", true},
          {"dialogSweep", true},
          {"focusEtiquette", true},
          {"ipcApi", false},
          {"silentInstall", true}};
}

json recent_calls() {
  json lines = kcore::read_verb_times_tail(kcore::verb_times_path());
  json records = kcore::recent_call_record(lines, std::nullopt);
  json out = json::array();
  for (auto it = records.rbegin(); it != records.rend() && out.size() < 10; ++it) out.push_back(*it);
  return out;
}

json of_caller(const json& records, const std::string& caller) {
  json out = json::array();
  for (const json& r : records) {
    const json* c = kcore::arg_ptr(r, "caller");
    if (c && c->is_string() && c->get_ref<const std::string&>() == caller) out.push_back(r);
  }
  return out;
}

json status() {
  const kcore::KicadDetection d = kcore::cached_kicad_install();
  const json active = kcore::progress_registry().active_operations(false);
  const json recent = recent_calls();
  const std::string me = kcore::caller_name_or_unknown();
  json operations = {{"active", active},
                     {"recent", recent},
                     {"yours", {{"active", of_caller(active, me)}, {"recent", of_caller(recent, me)}}},
                     {"busy", !active.empty()}};
  return {{"success", true},
          {"bridgeVersion", kplat::kTrelvoVersion},
          {"runtime", "native"},
          {"installed", d.found},
          {"kicadVersion", d.version},
          {"install", primary_or_null(d)},
          {"operations", operations},
          {"_operationsHint",
           "After a timeout: look for your verb in operations.yours.recent (ok/error, finishedAt) or "
           "operations.yours.active (still running, with stepLabel/percent). Not there yet means still running "
           "or never started: keep polling; do not resend a mutation blindly. kicad_progress is the same live "
           "view with ETAs; plugins[] below is liveness, not progress."},
          {"_hint", d.found ? "KiCad found. Headless verbs (run_drc, run_erc) are ready."
                            : "KiCad not found here. kicad_readiness lists the alternatives."}};
}

json readiness() {
  const kcore::KicadDetection d = kcore::refresh_kicad_install_cache();
  json reply = {{"success", true},
                {"installed", d.found},
                {"ready", d.found},
                {"kicadVersion", d.version},
                {"installs", kcore::kicad_installs_json(d.installs)},
                {"configDir", config_dir_or_null(d)},
                {"runtime", {{"kind", "native"}, {"provisioned", false}}},
                {"platform", capabilities()},
                {"testedKicad", nullptr}};
  if (d.found) {
    reply["_hint"] =
        "Ready. Every verb is served by this native build. Live board verbs (kicad_routing_state and the "
        "edits) need KiCad's IPC API server: kicad_ipc_api reads and sets the switch, and KiCad reads it at "
        "start.";
  } else {
    reply["errorCode"] = "not_installed";
    reply["alternatives"] = kicad_alternatives();
    reply["_hint"] =
        "No KiCad on this box. Pick one of `alternatives`, or call kicad_upgrade to install KiCad silently "
        "(asks the user first).";
  }
  return reply;
}

json list_versions() {
  const kcore::KicadDetection d = kcore::refresh_kicad_install_cache();
  return {{"success", true},
          {"count", d.installs.size()},
          {"installs", kcore::kicad_installs_json(d.installs)},
          {"primary", primary_or_null(d)}};
}

json env_or_null(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return nullptr;
  const json text = v;
  // Not valid Unicode: null, like an unset variable.
  try {
    (void)text.dump();
  } catch (const json::exception&) {
    return nullptr;
  }
  return text;
}

json path_or_null(const fs::path& p) {
  return p.empty() ? json(nullptr) : json(kcore::to_forward_slashes(p));
}

json diagnostics() {
  const kcore::KicadDetection d = kcore::cached_kicad_install();
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) exe.clear();
  std::error_code ec2;
  fs::path cwd = fs::current_path(ec2);
  if (ec2) cwd.clear();
  json env = json::object();
  for (const char* name : {"USERPROFILE", "APPDATA", "LOCALAPPDATA", "ProgramFiles", "ProgramFiles(x86)",
                           "ZELK_BIND_HOST", "ZELK_DIRECT_API_URL", "HOME", "PATH"})
    env[name] = env_or_null(name);
#if defined(__x86_64__) || defined(_M_X64)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#else
  const char* arch = "unknown";
#endif
  return {{"success", true},
          {"bridgeVersion", kplat::kTrelvoVersion},
          {"runtime", "native"},
          {"exe", path_or_null(exe)},
          {"cwd", path_or_null(cwd)},
          {"os", capabilities()["os"]},
          {"arch", arch},
          {"env", env},
          {"kicad",
           {{"installed", d.found}, {"version", d.version}, {"installs", kcore::kicad_installs_json(d.installs)}}},
          {"platform", capabilities()},
          {"configDir", config_dir_or_null(d)}};
}

json uninstall(const json& args) {
  const kcore::KicadDetection d = kcore::cached_kicad_install();
  return uninstall_residue(kcore::kicad_installs_json(d.installs), args);
}

}  // namespace

}  // namespace trelvo
