// The exchange exports (DXF, GenCAD, IPC-2581, ODB++, IPC-D-356): one
// kicad-cli run each, into a private folder whose outputs are then moved
// into the output folder, so the reply lists exactly what this run wrote.
#include <algorithm>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/part_rules/sort_orders.h"
#include "kicad-core/base/util.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/fab/handlers.h"
#include "kicad-trelvo/replies.h"
#include "kicad-platform/utf8.h"

namespace trelvo {

namespace fs = std::filesystem;
using nlohmann::json;
using kcore::to_forward_slashes;

namespace {

constexpr auto kExchangeLimit = std::chrono::seconds(280);

struct ExchangeFormat {
  std::string_view key;    // kicad-cli's subcommand
  std::string_view label;  // for messages
};

constexpr ExchangeFormat kDxf{"dxf", "DXF"};
constexpr ExchangeFormat kGencad{"gencad", "GenCAD"};
constexpr ExchangeFormat kIpc2581{"ipc2581", "IPC-2581"};
constexpr ExchangeFormat kOdb{"odb", "ODB++"};
constexpr ExchangeFormat kIpc356{"ipcd356", "IPC-D-356"};

bool true_arg(const json& args, std::string_view key) { return bool_arg(args, key); }

std::optional<std::string> trimmed_text(const json& args, std::string_view key) { return nonempty_str_arg(args, key); }

std::uint64_t tree_bytes(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_directory(p, ec)) {
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
  }
  std::uint64_t total = 0;
  for (fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2)) total += it->file_size(e2);
  }
  return total;
}

// A folder name under `dir` that nothing holds yet: `name`, else name-2, -3...
fs::path free_folder_name(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  fs::path p = dir / name;
  for (int n = 2; fs::exists(fs::symlink_status(p, ec)) && n < 10000; ++n) p = dir / (name + "-" + std::to_string(n));
  return p;
}

json run_exchange_export(const json& args, const ExchangeFormat& format) {
  std::variant<std::string, json> board_or = verbs_fab::fab_board_path(args);
  if (auto* failed = std::get_if<json>(&board_or)) return *failed;
  const fs::path board(std::get<std::string>(board_or));
  const std::string board_text = to_forward_slashes(board);
  std::string stem = kcore::file_stem_string(board);
  if (stem.empty()) stem = "board";
  const fs::path parent = board.has_parent_path() ? board.parent_path() : fs::path(".");
  const std::optional<std::string> out_arg = trimmed_text(args, "outputDir");
  const fs::path out_dir = out_arg ? fs::path(*out_arg) : parent / (std::string(format.key) + "_output");

  const std::string units = trimmed_text(args, "units").value_or("mm");
  if (units != "mm" && units != "in") return error_reply("bad_arg", "units must be mm or in", "Pass units:\"mm\" (default) or units:\"in\".");

  // What kicad-cli writes, relative to the private folder, and its options.
  std::string output_name;
  bool output_is_folder = false;
  std::string filter;
  std::vector<std::string> options;
  if (format.key == "dxf") {
    std::vector<std::string> layers;
    if (const json* l = kcore::arg_ptr(args, "layers")) {
      auto add = [&](std::string_view name) {
        std::string t = kcore::trim_ws(name);
        if (!t.empty()) layers.push_back(std::move(t));
      };
      if (l->is_string()) {
        const std::string all = l->get<std::string>();
        std::size_t start = 0;
        for (std::size_t comma; (comma = all.find(',', start)) != std::string::npos; start = comma + 1)
          add(std::string_view(all).substr(start, comma - start));
        add(std::string_view(all).substr(start));
      } else if (l->is_array()) {
        for (const json& e : *l)
          if (e.is_string()) add(e.get<std::string>());
      }
    }
    if (layers.empty())
      return error_reply("missing_arg", "layers is required for DXF",
                         "Pass layers, e.g. [\"Edge.Cuts\",\"F.Cu\"]: kicad-cli writes one .dxf per layer (named "
                         "<board>-<layer>.dxf).");
    std::string joined;
    for (const std::string& l : layers) joined += (joined.empty() ? "" : ",") + l;
    options = {"--layers", joined, "--mode-multi", "--output-units", units};
    for (const auto& [key, flag] : {std::pair{"useContours", "--use-contours"}, {"includeBorderTitle", "--include-border-title"},
                                    {"excludeRefdes", "--exclude-refdes"}, {"excludeValue", "--exclude-value"},
                                    {"useDrillOrigin", "--use-drill-origin"}})
      if (true_arg(args, key)) options.push_back(flag);
    filter = ".dxf";
  } else if (format.key == "gencad") {
    output_name = stem + ".cad";
    for (const auto& [key, flag] : {std::pair{"flipBottomPads", "--flip-bottom-pads"}, {"uniquePins", "--unique-pins"},
                                    {"uniqueFootprints", "--unique-footprints"}, {"useDrillOrigin", "--use-drill-origin"},
                                    {"storeOriginCoord", "--store-origin-coord"}})
      if (true_arg(args, key)) options.push_back(flag);
    filter = ".cad";
  } else if (format.key == "ipc2581") {
    const bool compress = true_arg(args, "compress");
    output_name = stem + (compress ? "-ipc2581.zip" : "-ipc2581.xml");
    options = {"--units", units};
    const json* precision = kcore::arg_ptr(args, "precision");
    if (precision && (precision->is_number_unsigned() || (precision->is_number_integer() && precision->get<std::int64_t>() >= 0)))
      options.insert(options.end(), {"--precision", std::to_string(std::clamp<std::uint64_t>(precision->get<std::uint64_t>(), 1, 9))});
    if (std::optional<std::string> version = trimmed_text(args, "version")) {
      const std::string upper = *version == "b" || *version == "B" ? "B" : *version == "c" || *version == "C" ? "C" : "";
      if (upper.empty()) return error_reply("bad_arg", "version must be B or C", "IPC-2581 revision: \"C\" (KiCad's default) or \"B\".");
      options.insert(options.end(), {"--version", upper});
    }
    if (compress) options.push_back("--compress");
    for (const auto& [key, flag] : {std::pair{"bomColMfgPn", "--bom-col-mfg-pn"}, {"bomColMfg", "--bom-col-mfg"},
                                    {"bomColDistPn", "--bom-col-dist-pn"}, {"bomColDist", "--bom-col-dist"},
                                    {"bomColIntId", "--bom-col-int-id"}})
      if (std::optional<std::string> v = trimmed_text(args, key)) options.insert(options.end(), {flag, *v});
    filter = compress ? ".zip" : ".xml";
  } else if (format.key == "odb") {
    const std::string compression = trimmed_text(args, "compression").value_or("zip");
    if (compression != "zip" && compression != "tgz" && compression != "none")
      return error_reply("bad_arg", "compression must be zip, tgz or none", "ODB++ ships as a zip by default.");
    output_is_folder = compression == "none";
    output_name = stem + "-odb" + (compression == "zip" ? ".zip" : compression == "tgz" ? ".tgz" : "");
    options = {"--units", units, "--compression", compression};
    const json* precision = kcore::arg_ptr(args, "precision");
    if (precision && (precision->is_number_unsigned() || (precision->is_number_integer() && precision->get<std::int64_t>() >= 0)))
      options.insert(options.end(), {"--precision", std::to_string(std::clamp<std::uint64_t>(precision->get<std::uint64_t>(), 1, 9))});
    filter = output_is_folder ? "" : compression == "zip" ? ".zip" : ".tgz";
  } else {
    output_name = stem + ".d356";
    filter = ".d356";
  }

  std::variant<kcore::KicadInstall, json> install = require_kicad_cli();
  if (auto* failed = std::get_if<json>(&install)) return *failed;
  const kcore::KicadInstall& kicad = std::get<kcore::KicadInstall>(install);

  kcore::Result<kcore::OutputStaging> staging = kcore::OutputStaging::open(out_dir);
  if (!staging)
    return error_reply("output_dir", to_forward_slashes(staging.error().message), "Pass an outputDir the desktop user can write.");
  std::string target;
  if (format.key == "dxf") {
    target = to_forward_slashes(staging->dir());
    while (!target.empty() && target.back() == '/') target.pop_back();
    target += "/";
  } else {
    target = to_forward_slashes(staging->dir() / output_name);
  }
  std::vector<std::string> argv = {"pcb", "export", std::string(format.key), "--output", target};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(board_text);
  const kcore::CliRun run = kcore::run_kicad_cli(kicad.kicadCli, argv, kExchangeLimit);

  // Move what this run wrote into the output folder.
  json files = json::array();
  std::uint64_t total = 0;
  std::string output_path = format.key == "dxf" ? to_forward_slashes(out_dir) : to_forward_slashes(out_dir / output_name);
  if (run.exitCode == 0) {
    if (output_is_folder) {
      std::error_code ec;
      const fs::path written = staging->dir() / output_name;
      if (fs::is_directory(written, ec)) {
        const fs::path dest = free_folder_name(out_dir, output_name);
        fs::rename(written, dest, ec);
        if (ec)
          return error_reply("output_dir", "cannot move " + to_forward_slashes(dest) + " into place: " + ec.message(),
                             "Pass an outputDir the desktop user can write.");
        const std::uint64_t bytes = tree_bytes(dest);
        files.push_back({{"name", kcore::file_name_string(dest)}, {"bytes", bytes}});
        total += bytes;
        output_path = to_forward_slashes(dest);
      }
    } else {
      kcore::Result<std::vector<std::string>> published = staging->publish();
      if (!published)
        return error_reply("output_dir", published.error().message, "Pass an outputDir the desktop user can write.");
      std::vector<std::pair<std::string, std::uint64_t>> kept;
      for (const std::string& name : *published)
        if (filter.empty() || kcore::ascii_lower(name).ends_with(filter)) kept.emplace_back(name, tree_bytes(out_dir / name));
      std::stable_sort(kept.begin(), kept.end(), kcore::text_number_order);
      for (const auto& [name, bytes] : kept) {
        files.push_back({{"name", name}, {"bytes", bytes}});
        total += bytes;
      }
    }
  }
  json reply;
  if (run.exitCode == 0 && !files.empty()) {
    reply = {{"success", true},
             {"output", std::string(format.label) + " exported: " + std::to_string(files.size()) + " file(s), " +
                            std::to_string(total) + " bytes in " + to_forward_slashes(out_dir)},
             {"data", {{"output_path", output_path}, {"outputDir", to_forward_slashes(out_dir)}, {"files", files}, {"bytes", total}}},
             {"format", format.key},
             {"_hint", "Pull the files with zq pull_file. Run kicad_run_drc first: an interchange file carries the "
                       "board's errors with it."}};
  } else {
    const std::string err = kcore::trim_ws(run.stderr_text);
    const bool unknown_option = run.stderr_text.find("nrecognized") != std::string::npos ||
                                run.stderr_text.find("Unknown") != std::string::npos;
    reply = error_reply(run.timedOut ? "cli_timeout" : run.exitCode != 0 ? "cli_failed" : "no_output",
                        std::string(format.label) + " export failed (exit " + std::to_string(run.exitCode) +
                            "): " + (err.empty() ? "no stderr" : err),
                        unknown_option ? "This kicad-cli does not know an option the bridge passed (KiCad 9 or newer is "
                                         "needed for " + std::string(format.key) + "). kicad_list_versions shows the version."
                                       : "kicad-cli's stderr names the reason (file version, bad layer name, unknown "
                                         "option on an older kicad-cli).");
    json shown = json::array();
    for (const std::string& a : argv) shown.push_back(a);
    reply["argv"] = std::move(shown);
    add_exit_signal(reply, run);
  }
  reply["path"] = board_text;
  reply["cliElapsedMs"] = run.elapsedMs;
  reply["cliVersion"] = kicad.cliVersion;
  return reply;
}

}  // namespace

namespace verbs_fab {

std::variant<std::string, json> fab_board_path(const json& args) {
  const std::optional<std::string> path = first_string_arg(args, {"filePath", "boardPath"});
  if (!path)
    return error_reply("missing_arg", "No filePath specified",
                       "Pass filePath: the absolute path of the .kicad_pcb on the desktop.");
  // Lower-cased as Unicode lower-cases it: a Kelvin sign reads as a k.
  if (!kplat::unicode_lower(*path).ends_with(".kicad_pcb"))
    return error_reply("not_a_board", "not a board file: " + *path, "These verbs take a .kicad_pcb.");
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(*path), ec))
    return error_reply("file_not_found", "PCB file not found: " + *path,
                       "Use the desktop's absolute path, not the container's (push_file first if the board is in the "
                       "container).");
  return *path;
}

json export_dxf(const json& args) { return run_exchange_export(args, kDxf); }
json export_gencad(const json& args) { return run_exchange_export(args, kGencad); }
json export_ipc2581(const json& args) { return run_exchange_export(args, kIpc2581); }
json export_odb(const json& args) { return run_exchange_export(args, kOdb); }
json export_ipc356(const json& args) { return run_exchange_export(args, kIpc356); }

}  // namespace verbs_fab

}  // namespace trelvo
