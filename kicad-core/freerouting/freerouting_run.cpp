#include "kicad-core/freerouting/freerouting_run.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <thread>
#include <utility>

#include "kicad-core/base/rounding.h"
#include "kicad-core/freerouting/autoroute_jobs.h"
#include "kicad-core/freerouting/freerouting_install.h"
#include "kicad-core/freerouting/routed_copper.h"
#include "kicad-core/ipc/drive_turn.h"
#include "kicad-core/ipc/revision_gate.h"
#include "kicad-core/routing/dsn_export.h"
#include "kicad-core/routing/route_rules.h"
#include "kicad-core/routing/session_reader.h"
#include "kicad-core/server_state/progress.h"
#include "kicad-platform/child_output.h"
#include "kicad-platform/files.h"
#include "kicad-platform/machine.h"
#include "kicad-platform/process.h"
#include "kicad-platform/thread_names.h"

namespace kcore {

using nlohmann::json;
namespace fs = std::filesystem;

std::optional<std::uint32_t> parse_pass_number(std::string_view line) {
  std::string lower(line);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::size_t at = lower.find("pass");
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + 4;
  if (i < lower.size() && lower[i] >= 'a' && lower[i] <= 'z') return std::nullopt;
  while (i < lower.size() && !(lower[i] >= '0' && lower[i] <= '9')) ++i;
  if (i == lower.size()) return std::nullopt;
  std::uint64_t n = 0;
  for (; i < lower.size() && lower[i] >= '0' && lower[i] <= '9'; ++i) {
    n = n * 10 + static_cast<std::uint64_t>(lower[i] - '0');
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

namespace {

std::optional<std::uint32_t> router_u32(std::string_view digits) {
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  if (n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

bool router_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::uint32_t> RouterOutput::take_line(const std::string& line) {
  if (!version) version = parse_freerouting_version(line);
  const std::optional<std::uint32_t> pass = parse_pass_number(line);
  if (pass) highestPass = std::max(highestPass, *pass);
  static constexpr std::string_view kMarker = " unrouted and ";
  if (const std::size_t at = line.find(kMarker); at != std::string::npos) {
    std::size_t b = at;
    while (b > 0 && router_digit(line[b - 1])) --b;
    std::size_t e = at + kMarker.size();
    while (e < line.size() && router_digit(line[e])) ++e;
    const auto before = router_u32(std::string_view(line).substr(b, at - b));
    const auto after = router_u32(std::string_view(line).substr(at + kMarker.size(), e - at - kMarker.size()));
    if (before && after) {
      unrouted = before;
      violations = after;
    }
  }
  if (tail.size() >= kRouterTailLines) tail.erase(tail.begin());
  tail.push_back(truncate_chars(line, kRouterTailLineChars));
  return pass;
}

namespace {

std::unique_lock<ipc::DriveLock> run_drive_lock(ipc::DriveLock* m) {
  return m ? std::unique_lock<ipc::DriveLock>(*m) : std::unique_lock<ipc::DriveLock>();
}

json dsn_stats_json(const DsnExport& e) {
  return {{"components", e.components},   {"pins", e.pins},
          {"nets", e.nets},               {"routedNets", e.routedNets},
          {"unknownNets", e.unknownNets}, {"existingWires", e.existingWires},
          {"existingVias", e.existingVias}, {"boundaryPoints", e.boundaryPoints},
          {"boundarySource", e.boundarySource}, {"layers", e.layers},
          {"approximatedPads", e.approximatedPads}, {"planes", e.planes},
          {"keepouts", e.keepouts},       {"powerLayers", e.powerLayers},
          {"planeLayers", e.planeLayers}, {"notes", e.notes}};
}

json rules_json(const RouteRules& rules, const Pcb& pcb) {
  std::set<std::string, std::less<>> on_board;
  for (const PcbNet& n : pcb.nets) on_board.insert(n.name);
  json classes = json::array();
  for (const RouteNetClass& c : rules.classes) {
    // A class whose nets are all absent from the board routes nothing here.
    if (std::none_of(c.nets.begin(), c.nets.end(), [&](const std::string& n) { return on_board.contains(n); }))
      continue;
    classes.push_back({{"name", c.name},
                       {"clearance", c.clearance},
                       {"trackWidth", c.trackWidth},
                       {"viaSize", c.viaDiameter},
                       {"viaDrill", c.viaDrill},
                       {"nets", c.nets}});
  }
  return {{"clearance", rules.clearance}, {"trackWidth", rules.trackWidth}, {"viaSize", rules.viaDiameter},
          {"viaDrill", rules.viaDrill},   {"classes", std::move(classes)},    {"source", rules.source}};
}

std::string run_board_stem(const std::string& path) {
  const std::string stem = fs::path(path).stem().string();
  return stem.empty() ? "board" : stem;
}

void remove_work_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);  // a folder left behind in the temporary folder is harmless
}

FreeroutingRunReport run_failed(FreeroutingRunReport report, CoreError error) {
  report.outcome = FreeroutingRunReport::Outcome::Failed;
  report.failure = std::move(error);
  return report;
}

}  // namespace

FreeroutingRunReport run_freerouting(const FreeroutingRunArgs& args, ProgressGuard& progress,
                                     const FreeroutingRunHooks& hooks) {
  FreeroutingRunReport report;
  const ipc::LiveKicadDirs dirs = ipc::current_live_kicad_dirs();

  // The board as it is now: the editor's on the live road.
  const std::string* text = &args.board.text.str();
  const Pcb* pcb = &args.board.pcb;
  std::optional<ipc::LiveBoard> live_board;
  if (args.live) {
    std::unique_lock<ipc::DriveLock> drive = run_drive_lock(hooks.driveLock);
    Result<ipc::IpcSession> session = ipc::open_live_board(args.liveTarget, dirs);
    if (!session) return run_failed(std::move(report), session.error());
    Result<ipc::LiveBoard> read = ipc::read_live_board(*session);
    if (!read) return run_failed(std::move(report), read.error());
    live_board = std::move(*read);
    text = &live_board->text;
    pcb = &live_board->pcb;
  }

  const RouteRules rules = load_route_rules(args.board.path, *pcb);
  const std::string stem = run_board_stem(args.board.path);

  progress.step("writing DSN", 3);
  DsnRequest dsn_request{.designName = stem, .nets = args.nets, .reservePlanes = args.reservePlanes};
  Result<DsnExport> dsn = export_dsn(*pcb, *text, rules, dsn_request);
  if (!dsn) return run_failed(std::move(report), core_error("dsn_failed", "could not write the Specctra DSN: " + dsn.error().message));
  if (dsn->routedNets.empty()) {
    CoreError e = core_error("nothing_to_route", "no net with two or more pads to route");
    e = with_detail(std::move(e), "unknownNets", dsn->unknownNets);
    return run_failed(std::move(report), with_detail(std::move(e), "mutated", false));
  }
  report.dsn = {{"stats", dsn_stats_json(*dsn)}, {"rules", rules_json(rules, *pcb)}, {"viaPadstack", dsn->viaPadstack}};

  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  const std::string prefix = "zelk-freerouting-" + std::to_string(kplat::process_id()) + "-";
  std::string dir_error;
  const fs::path work = kplat::make_private_dir(temp, prefix, &dir_error);
  if (work.empty())
    return run_failed(std::move(report), core_error("io_error", "cannot create " + (temp / prefix).string() + ": " + dir_error));
  const fs::path dsn_path = work / (stem + ".dsn");
  const fs::path ses_path = work / (stem + ".ses");
  {
    std::ofstream out(dsn_path, std::ios::binary);
    out << dsn->text;
    out.close();
    if (!out) return run_failed(std::move(report), core_error("io_error", "cannot write " + dsn_path.string() + ": the write failed"));
  }

  // An install or uninstall of the private copy must not swap the program out
  // under a run: runs share the folder, an install waits for them.
  std::string holder;
  const std::optional<FreeroutingFolderHold> hold = hold_freerouting_folder(FreeroutingUse::Run, &holder);
  if (!hold) {
    remove_work_dir(work);
    return run_failed(std::move(report), core_error("freerouting_busy", "Freerouting's folder is held by " + holder +
                                                                            "; run again once it has ended"));
  }

  kplat::ChildSpec spec;
  spec.program = args.exe;
  spec.args = {"--gui.enabled=false", "--usage_and_diagnostic_data.disable_analytics=true",
               "-de", dsn_path.string(), "-do", ses_path.string(), "-mp", std::to_string(args.passes)};
  if (args.threads) {
    spec.args.push_back("-mt");
    spec.args.push_back(std::to_string(*args.threads));
  }
  spec.working_dir = work;
  spec.time_limit = std::chrono::seconds(args.timeoutSec);
  // The pass, the unrouted count and the version are taken from the lines as
  // they come, so none may be dropped when this reader falls behind a chatty
  // run; the whole output of a long run is not kept.
  kplat::TextChannel channel = kplat::make_text_channel(kplat::WhenFull::Wait);
  spec.lines = &channel.sender;
  spec.keep_last_bytes = kRouterKeptBytes;
  kplat::CancelToken cancel;
  // Only a run on a job's thread can be named in the cancel list.
  const std::string own_name = kplat::current_thread_name();
  cancel.probe = [&own_name] { return !own_name.empty() && cancel_requests().take(own_name); };
  spec.cancel = &cancel;

  progress.step("Freerouting: " + std::to_string(dsn->routedNets.size()) + " net(s), up to " +
                    std::to_string(args.passes) + " passes",
                5);
  kplat::ChildRun child;
  std::thread runner([&] {
    child = kplat::run_child(spec);
    channel.sender.release();
  });
  RouterOutput output;
  while (std::optional<std::string> line = channel.receiver.recv()) {
    if (std::optional<std::uint32_t> pass = output.take_line(*line)) {
      const std::uint64_t p = std::min<std::uint64_t>(*pass, static_cast<std::uint64_t>(args.passes));
      progress.step("Freerouting pass " + std::to_string(*pass) + " of up to " + std::to_string(args.passes),
                    5 + (85 * p) / static_cast<std::uint64_t>(args.passes));
    }
  }
  runner.join();
  report.seconds = round2(static_cast<double>(child.elapsed_ms) / 1000.0);
  report.highestPass = output.highestPass;

  if (!child.started) {
    remove_work_dir(work);
    std::string why = child.stderr_text;
    if (why.rfind("spawn failed: ", 0) == 0) why = why.substr(14);
    return run_failed(std::move(report), core_error("freerouting_failed", "cannot start " + args.exe.string() + ": " + why));
  }
  report.freerouting = {{"version", output.version ? json(*output.version) : json("2.4.1")},
                        {"exe", to_forward_slashes(args.exe)},
                        {"passes", output.highestPass},
                        {"maxPasses", args.passes},
                        {"threads", args.threads ? json(*args.threads) : json(nullptr)},
                        {"seconds", report.seconds},
                        {"unrouted", output.unrouted ? json(*output.unrouted) : json(nullptr)},
                        {"violations", output.violations ? json(*output.violations) : json(nullptr)},
                        {"exitCode", child.exit_code},
                        {"timedOut", child.timed_out},
                        {"stdoutTail", output.tail},
                        {"args", spec.args}};
  const std::string work_text = to_forward_slashes(work);
  auto kept_failure = [&](const std::string& code, const std::string& message) {
    report.workDir = work_text;
    CoreError e = core_error(code, message);
    e = with_detail(std::move(e), "workDir", work_text);
    return run_failed(std::move(report), with_detail(std::move(e), "mutated", false));
  };
  if (child.cancelled) return kept_failure("cancelled", "Freerouting was stopped by a cancel request; nothing was applied");
  if (child.timed_out)
    return kept_failure("freerouting_timeout", "Freerouting did not finish within " + std::to_string(args.timeoutSec) +
                                                   " s and was stopped; nothing was applied");
  if (child.exit_code == -1 && child.term_signal == 0 && !child.stderr_text.empty() &&
      child.stderr_text.rfind("wait failed: ", 0) == 0) {
    remove_work_dir(work);
    return run_failed(std::move(report),
                      core_error("freerouting_failed", "waiting on Freerouting failed: " + child.stderr_text.substr(13)));
  }

  std::string ses_text;
  std::error_code exists_ec;
  if (!fs::exists(ses_path, exists_ec))
    return kept_failure("freerouting_failed",
                        "Freerouting exited with " + std::to_string(child.exit_code) + " and wrote no session file");
  // One byte past the cap tells a session that is too large, unread beyond it.
  if (std::optional<std::string> why = kplat::read_file_head(ses_path, kMaxSessionBytes + 1, ses_text))
    return kept_failure("ses_unreadable", "could not read Freerouting's session file: " + *why);
  if (ses_text.size() > kMaxSessionBytes)
    return kept_failure("ses_unreadable", "Freerouting's session file is larger than the " +
                                              std::to_string(kMaxSessionBytes) + "-byte cap for a session; nothing was "
                                              "applied");
  Result<SessionRoutes> session = read_session(ses_text);
  if (!session)
    return kept_failure("ses_unreadable", "could not read Freerouting's session file: " + session.error().message);

  const RoutedPlan plan = plan_routed_copper(
      *session, *pcb, rules,
      RoutedCopperRequest{.nets = &args.nets, .routedNets = dsn->routedNets, .planeLayers = dsn->planeLayers});
  report.routed = routed_json(plan);
  if (args.dryRun) {
    report.outcome = FreeroutingRunReport::Outcome::DryRun;
    report.workDir = work_text;
    report.copper = routed_copper_json(plan);
    return report;
  }
  if (plan.nets.empty()) {
    remove_work_dir(work);
    report.outcome = FreeroutingRunReport::Outcome::NoCopper;
    return report;
  }
  Result<json> applied = [&]() -> Result<json> {
    if (!args.live) {
      progress.step("writing the board file", 90);
      return apply_routed_copper_file(plan, args.board, args.backup);
    }
    progress.step("committing " + std::to_string(plan.nets.size()) + " net(s) live", 90);
    return apply_routed_copper_live(plan, LiveApplyRequest{.target = args.liveTarget,
                                                           .dirs = dirs,
                                                           .expectedRevision = live_board->revision,
                                                           .driveLock = hooks.driveLock});
  }();
  remove_work_dir(work);
  if (!applied) return run_failed(std::move(report), applied.error());
  report.applyResult = std::move(*applied);
  // A net KiCad moved onto another net's pad is not routed, whatever landed.
  if (const json* changed = report.applyResult.contains("netsChanged") ? &report.applyResult["netsChanged"] : nullptr)
    for (const json& c : *changed) uncount_routed_net(report.routed, c.value("net", std::string()));
  progress.step("DRC", 95);
  report.drc = args.live ? drc_after_live_apply(args.liveTarget, dirs, hooks.driveLock)
                         : drc_after_file_apply(dirs.kicad_cli, args.board.path);
  report.outcome = FreeroutingRunReport::Outcome::Applied;
  return report;
}

}  // namespace kcore
