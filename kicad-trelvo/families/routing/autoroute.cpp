// kicad_autoroute: the engine "ai" answers a plan; the engine "freerouting"
// runs the router within the call or as a background job polled through the
// same verb; and kicad_cancel_run, which stops such a job.
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/freerouting/autoroute_jobs.h"
#include "kicad-core/freerouting/freerouting_install.h"
#include "kicad-core/freerouting/freerouting_run.h"
#include "kicad-core/ipc/drive_turn.h"
#include "kicad-core/server_state/doc_users.h"
#include "kicad-core/server_state/progress.h"
#include "kicad-platform/thread_names.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/shared/board/board_edit_args.h"
#include "kicad-trelvo/families/routing/autoroute.h"
#include "kicad-trelvo/families/routing/freerouting_replies.h"
#include "kicad-trelvo/families/routing/handlers.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/road/verbs.h"

namespace trelvo {

using nlohmann::json;

namespace {

constexpr const char* kEngineChoice =
    "Ask the user which engine they want and name both: ai (recommended; see engines[0].why) and freerouting "
    "(deterministic, installed on demand; engines[1].installed says whether it is present).";

// `job`: true starts one, a non-blank text (trimmed) polls it.
struct AutorouteJobArg {
  bool start = false;
  std::optional<std::string> id;
};

AutorouteJobArg parse_job_id(const json& args) {
  const json* job = kcore::arg_ptr(args, "job");
  if (!job) return {};
  if (job->is_boolean()) return {.start = job->get<bool>()};
  if (job->is_string()) {
    std::string id = kcore::trim_ws(job->get_ref<const std::string&>());
    if (!id.empty()) return {.id = std::move(id)};
  }
  return {};
}

// A JSON integer of 0 or more, else none.
std::optional<std::int64_t> autoroute_count(const json& args, const char* key) {
  const json* v = kcore::arg_ptr(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), 1u << 30));
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::int64_t>();
  return std::nullopt;
}

int autoroute_clamp(std::optional<std::int64_t> v, std::int64_t low, std::int64_t high, std::int64_t fallback) {
  if (!v) return static_cast<int>(fallback);
  return static_cast<int>(std::clamp<std::int64_t>(*v, low, high));
}

struct ParsedRun {
  kcore::FreeroutingRunArgs run;
  std::string road;  // "ipc" or "file"
};

std::variant<ParsedRun, json> parse_freerouting_args(const json& args, bool dry_run) {
  const kcore::FreeroutingLocation location = kcore::locate_freerouting();
  if (!location.exe) {
    json reply = freerouting_not_installed_reply(location);
    reply["engines"] = autoroute_engines_json();
    return reply;
  }
  ParsedRun parsed;
  kcore::FreeroutingRunArgs& run = parsed.run;
  run.exe = *location.exe;
  run.passes = autoroute_clamp(autoroute_count(args, "passes"), 1, 999, 20);
  if (std::optional<std::int64_t> t = autoroute_count(args, "threads")) run.threads = autoroute_clamp(t, 1, 64, 1);
  run.timeoutSec = autoroute_clamp(autoroute_count(args, "timeoutSec"), 10, 3600, 600);
  if (const json* nets = kcore::arg_ptr(args, "nets"); nets && nets->is_array()) run.nets = string_entries(nets);
  std::optional<std::string> apply;
  if (std::optional<std::string> a = string_arg(args, "apply")) {
    apply = kcore::ascii_lower(kcore::trim_ws(*a));
    if (*apply != "file" && *apply != "ipc")
      return error_reply("bad_apply", "apply must be \"file\" or \"ipc\", not '" + *apply + "'",
                         "apply file writes the closed board with a backup; apply ipc commits live into the open "
                         "PCB editor. Omit it and the bridge picks ipc when the board is open, file otherwise.");
  }
  kcore::Result<kcore::LoadedBoard> board = kcore::load_board_for_edit(first_string_arg(args, {"filePath"}), true);
  if (!board) return core_error_reply(board.error(), "");
  const bool open = kcore::kicad_lock_file(board->path).has_value();
  if (apply == "file" && open) {
    json reply = error_reply("board_open", "This board is open in KiCad; apply:\"file\" would conflict with the editor",
                             "Let the bridge apply live instead (omit apply, or apply:\"ipc\": the PCB editor with the "
                             "IPC API on takes the copper as one undo step per net), or close the board for a file "
                             "apply.");
    reply["engine"] = "freerouting";
    reply["mutated"] = false;
    return reply;
  }
  run.live = apply ? *apply == "ipc" : open;
  parsed.road = run.live ? "ipc" : "file";
  json live_args = {{"filePath", board->path}};
  for (const char* key : {"socketPath", "ipcTimeoutMs"})
    if (const json* v = kcore::arg_ptr(args, key)) live_args[key] = *v;
  run.liveTarget = live_target_arg(live_args);
  run.board = std::move(*board);
  run.backup = flag_arg_default_true(args, "backup");
  run.dryRun = dry_run;
  run.reservePlanes = bool_arg(args, "reservePlanes");
  return parsed;
}

std::string drc_sentence(const json& drc) {
  const bool available = drc.is_object() && drc.value("available", false) == true;
  const json errors = available && drc.contains("errors") ? drc["errors"] : json(nullptr);
  const json unconnected = available && drc.contains("unconnected") ? drc["unconnected"] : json(nullptr);
  if (!available || !errors.is_number_integer() || !unconnected.is_number_integer())
    return "no DRC ran here (no kicad-cli): run kicad_run_drc or kicad_routing_validate";
  if (errors == 0 && unconnected == 0) return "DRC reports zero errors and zero unconnected items";
  return "DRC reports " + errors.dump() + " error(s) and " + unconnected.dump() +
         " unconnected item(s): inspect drc.summary.first before trusting the result";
}

std::string seconds_text(double s) {
  json v = s;
  return v.dump();
}

// The run's report as the agent reads it.
json freerouting_reply(const kcore::FreeroutingRunReport& report, const kcore::FreeroutingRunArgs& args) {
  using Outcome = kcore::FreeroutingRunReport::Outcome;
  if (report.outcome == Outcome::Failed) {
    const kcore::CoreError& error = *report.failure;
    const std::string& code = error.code;
    json reply;
    if (code == "dsn_failed") {
      reply = error_reply(code, error.message,
                          "The board needs at least one copper layer and, ideally, a closed Edge.Cuts outline. "
                          "kicad_board_pads shows what the parser sees.");
    } else if (code == "nothing_to_route") {
      reply = core_error_reply(error, "Nets with one pad have nothing to connect. Pass nets:[...] with names from "
                                      "kicad_board_pads, or omit it to route every net.");
      reply["engine"] = "freerouting";
    } else if (code == "io_error") {
      reply = error_reply(code, error.message, "Check the temp folder is writable.");
    } else if (code == "freerouting_failed" && report.freerouting.is_null()) {
      reply = error_reply(code, error.message,
                          "Freerouting did not start. kicad_freerouting {\"action\":\"status\"} shows the executable; "
                          "reinstall with {\"action\":\"install\",\"force\":true} if it is broken.");
    } else if (code == "cancelled") {
      reply = core_error_reply(error, "The board is as it was. The DSN is kept in workDir for inspection.");
      reply["error"] = "Freerouting was stopped by kicad_cancel_run; nothing was applied";
    } else if (code == "freerouting_timeout") {
      reply = core_error_reply(error, "Raise timeoutSec, lower passes, or route fewer nets (nets:[...]). The DSN is "
                                      "kept in workDir for inspection.");
    } else if (code == "freerouting_failed") {
      reply = core_error_reply(error, "Read freerouting.stdoutTail: a DSN the router rejected names the offending "
                                      "section. The DSN is kept in workDir.");
    } else if (code == "ses_unreadable") {
      reply = core_error_reply(error, "The .ses is kept in workDir; this is a bridge parser gap, report it with the "
                                      "file.");
    } else if (report.dsn.is_null()) {
      reply = ipc_error_reply(error);  // the live board could not be read
    } else if (!args.live) {
      reply = board_edit_error_reply(error);
      reply["dsn"] = report.dsn;
    } else {
      reply = ipc_error_reply(error);
      const json& detail = error.detail_or_empty();
      const std::size_t landed = detail.contains("netsCommitted") ? detail["netsCommitted"].size() : 0;
      const std::string net = detail.value("stoppedAtNet", std::string());
      reply.erase("stoppedAtNet");
      reply["_hint"] = "Live apply stopped at net " + net + ": " + std::to_string(landed) +
                       " net(s) already landed, each its own undo step. Inspect kicad_routing_state; do not replay "
                       "blindly.";
      reply["dsn"] = report.dsn;
    }
    if (!report.freerouting.is_null()) {
      reply["engine"] = "freerouting";
      reply["freerouting"] = report.freerouting;
    }
    if (!reply.contains("mutated")) reply["mutated"] = false;
    return reply;
  }
  json reply = {{"success", true},
                {"engine", "freerouting"},
                {"dryRun", args.dryRun},
                {"mutated", false},
                {"boardPath", args.board.path},
                {"freerouting", report.freerouting},
                {"dsn", report.dsn},
                {"routed", report.routed},
                {"applied", false},
                {"backup", nullptr},
                {"drc", nullptr}};
  if (report.outcome == Outcome::DryRun) {
    reply["workDir"] = *report.workDir;
    reply["copper"] = report.copper;
    reply["_hint"] =
        "Dry run: Freerouting ran and its copper is listed under copper (mm, +y down) but nothing was applied; the "
        "DSN and SES stay in workDir. Call again without dryRun to apply (live when the board is open, else the "
        "file), then report the engine used.";
    return reply;
  }
  if (report.outcome == Outcome::NoCopper) {
    reply["_hint"] =
        "Freerouting produced no new copper (every requested net was already routed, or the router gave up: see "
        "freerouting.stdoutTail and routed.unroutedNets). Nothing was changed.";
    return reply;
  }
  reply["mutated"] = true;
  for (const auto& [key, value] : report.applyResult.items()) reply[key] = value;
  reply["drc"] = autoroute_drc_reply(report.drc, args.live);
  const std::string road = args.live
                               ? "committed live, one native undo step per net named \"Freerouting <net>\""
                               : "written to the closed board file (backup beside it)";
  reply["_hint"] = "Freerouting routed " + report.routed["netCount"].dump() + " net(s) (" +
                   report.routed["segments"].dump() + " segments, " + report.routed["vias"].dump() + " vias) in " +
                   seconds_text(report.seconds) + " s over " + std::to_string(report.highestPass) +
                   " pass(es); copper " + road + "; " + drc_sentence(report.drc) +
                   ". Tell the user the copper came from Freerouting, not the AI, and name routed.unroutedNets if any.";
  return reply;
}

json job_busy_reply(const kcore::RouteJob& job, kcore::JobClock::time_point now) {
  json reply = error_reply("job_busy", "an autoroute job is already running on this board: " + job.job,
                           "One autoroute job per board at a time. Poll kicad_autoroute {\"job\":\"" + job.job +
                               "\"} until its status is done or failed, then call again.");
  const json fields = kcore::job_busy_fields(job, now);
  for (const auto& [key, value] : fields.items()) reply[key] = value;
  return reply;
}

json job_status_reply(const kcore::RouteJob& job, kcore::JobClock::time_point now) {
  json reply = kcore::job_status_fields(job, now);
  if (!job.result) {
    reply["success"] = true;
    reply["statusVerb"] = "kicad_autoroute";
    reply["statusArgs"] = {{"job", job.job}};
    reply["_hint"] =
        "Still routing: poll again in 10 to 20 s. stepLabel and percent are the same frame kicad_status.operations "
        "shows. Nothing to report to the user yet beyond the pass count.";
  }
  return reply;
}

json run_in_call(const ParsedRun& parsed) {
  const std::string key = kcore::board_job_key(parsed.run.board.path);
  {
    kcore::RouteJobTable& table = kcore::route_jobs();
    auto lock = table.lock();
    const auto now = kcore::job_clock_now();
    table.prune(now);
    if (const kcore::RouteJob* busy = table.find_running(key)) return job_busy_reply(*busy, now);
  }
  kcore::ProgressGuard guard("autoroute", "reading the board", kcore::caller_name_or_unknown());
  // The runtime holds the drive lock for this call.
  const kcore::FreeroutingRunReport report = kcore::run_freerouting(parsed.run, guard, {});
  guard.end();
  return freerouting_reply(report, parsed.run);
}

void route_job_thread(const kcore::FreeroutingRunArgs& run, const std::string& caller, const std::string& id) {
  json reply;
  {
    kcore::ProgressGuard guard("autoroute", "reading the board", caller,
                               [id](const std::string& label, std::optional<std::uint64_t> percent) {
                                 kcore::RouteJobTable& table = kcore::route_jobs();
                                 auto lock = table.lock();
                                 std::optional<std::int64_t> p;
                                 if (percent) p = static_cast<std::int64_t>(*percent);
                                 table.update_step(id, label, p);
                               });
    try {
      const kcore::FreeroutingRunReport report =
          kcore::run_freerouting(run, guard, kcore::FreeroutingRunHooks{.driveLock = &kicad_drive_lock()});
      reply = freerouting_reply(report, run);
    } catch (const std::exception&) {
      reply = error_reply("handler_panicked", "the autoroute job thread panicked",
                          "Read kicad_log_tail for the panic; the board may be partly routed (each committed net is "
                          "its own undo step).");
    }
  }
  kcore::RouteJobTable& table = kcore::route_jobs();
  auto lock = table.lock();
  table.finish(id, std::move(reply), kcore::job_clock_now());
}

json start_job(ParsedRun parsed) {
  const std::string display = kcore::to_forward_slashes(parsed.run.board.path);
  const std::string key = kcore::board_job_key(parsed.run.board.path);
  const std::string caller = kcore::caller_name_or_unknown();
  kcore::RouteJobTable& table = kcore::route_jobs();
  std::string id;
  {
    auto lock = table.lock();
    const auto now = kcore::job_clock_now();
    table.prune(now);
    if (const kcore::RouteJob* busy = table.find_running(key)) return job_busy_reply(*busy, now);
    id = table.register_job(key, display, caller, now);
  }
  const bool dry_run = parsed.run.dryRun;
  const std::string road = parsed.road;
  auto shared = std::make_shared<kcore::FreeroutingRunArgs>(std::move(parsed.run));
  kplat::NamedThreadStart started =
      kplat::start_named_thread("kicad-" + id, [shared, caller, id] { route_job_thread(*shared, caller, id); });
  if (started.error) {
    json reply = error_reply("spawn_failed", "could not start the autoroute thread: " + started.error.message(),
                             "Call again without job:true, or retry.");
    auto lock = table.lock();
    table.finish(id, reply, kcore::job_clock_now());
    return reply;
  }
  started.thread.detach();
  return {{"success", true},
          {"status", "ok"},
          {"job", id},
          {"engine", "freerouting"},
          {"started", true},
          {"boardPath", display},
          {"apply", road},
          {"dryRun", dry_run},
          {"mutated", false},
          {"phase", "autoroute"},
          {"statusVerb", "kicad_autoroute"},
          {"statusArgs", {{"job", id}}},
          {"_hint", "Routing runs in the background. Poll kicad_autoroute {\"job\":\"" + id +
                        "\"} every 10 to 20 s: status running carries stepLabel and percent (kicad_status.operations "
                        "shows the same frame); status done carries the full routing reply (routed, applied, drc, "
                        "freerouting, dsn, revision, undoSteps, itemIds); status failed carries the error reply. The "
                        "result is kept for an hour after the job finishes."}};
}

}  // namespace

json routing_autoroute(const json& args) {
  const AutorouteJobArg job = parse_job_id(args);
  if (job.id) {
    kcore::RouteJobTable& table = kcore::route_jobs();
    auto lock = table.lock();
    const auto now = kcore::job_clock_now();
    table.prune(now);
    if (const kcore::RouteJob* found = table.find(*job.id)) return job_status_reply(*found, now);
    json reply = error_reply("job_not_found", "no autoroute job '" + *job.id + "'",
                             "Job ids come from kicad_autoroute {\"engine\":\"freerouting\",\"job\":true}; a finished "
                             "job is kept for an hour, then its result is gone. `jobs` lists what the bridge still "
                             "holds.");
    reply["job"] = *job.id;
    reply["jobs"] = kcore::jobs_list_json(table);
    return reply;
  }
  const bool dry_run = kcore::safety_flag(args, "dryRun");
  const std::optional<std::string> engine_arg = string_arg(args, "engine");
  if (!engine_arg) {
    json reply = error_reply("engine_required", "kicad_autoroute needs engine: \"ai\" or \"freerouting\"",
                             std::string(kEngineChoice) + " Then call again with their choice.");
    reply["engines"] = autoroute_engines_json();
    reply["mutated"] = false;
    return reply;
  }
  const std::string engine = kcore::ascii_lower(kcore::trim_ws(*engine_arg));
  if (engine == "ai") return autoroute_ai_plan(args, dry_run);
  if (engine != "freerouting") {
    json reply = error_reply("unknown_engine", "unknown engine '" + engine + "'",
                             std::string("engine is \"ai\" (recommended) or \"freerouting\". ") + kEngineChoice);
    reply["engines"] = autoroute_engines_json();
    return reply;
  }
  std::variant<ParsedRun, json> parsed = parse_freerouting_args(args, dry_run);
  if (json* refusal = std::get_if<json>(&parsed)) return std::move(*refusal);
  if (job.start) return start_job(std::move(std::get<ParsedRun>(parsed)));
  return run_in_call(std::get<ParsedRun>(parsed));
}

json routing_cancel_run(const json& args) {
  kcore::RouteJobTable& table = kcore::route_jobs();
  auto lock = table.lock();
  const auto now = kcore::job_clock_now();
  table.prune(now);
  // Taken unchanged: a run id with a stray space matches nothing.
  std::optional<std::string> run_id;
  for (const char* key : {"runId", "job"}) {
    const json* v = kcore::arg_ptr(args, key);
    if (v && v->is_string() && !kcore::trim_ws(v->get_ref<const std::string&>()).empty()) {
      run_id = v->get<std::string>();
      break;
    }
  }
  const kcore::RouteJob* target = nullptr;
  for (const kcore::RouteJob& j : table.jobs()) {
    if (j.result) continue;
    if (run_id ? j.job == *run_id : true) {
      target = &j;
      if (run_id) break;
    }
  }
  if (!target) {
    return {{"success", true},
            {"cancelRequested", false},
            {"runId", run_id ? json(*run_id) : json(nullptr)},
            {"reason", run_id ? *run_id + " is not running."
                              : std::string("no job is running. Only kicad_autoroute's Freerouting jobs can be "
                                            "stopped: KiCad itself can't be interrupted from outside.")}};
  }
  kcore::cancel_requests().add("kicad-" + target->job);
  return {{"success", true},
          {"cancelRequested", true},
          {"runId", target->job},
          {"stage", target->stepLabel},
          {"_hint", "Poll kicad_autoroute {\"job\":\"" + target->job +
                        "\"}: it ends with errorCode cancelled, and nothing from this run reaches the board."}};
}

}  // namespace trelvo
