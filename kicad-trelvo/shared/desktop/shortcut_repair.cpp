#include "kicad-trelvo/shared/desktop/shortcut_repair.h"

#include <nlohmann/json.hpp>

#include "kicad-core/server_state/state_files.h"
#include "kicad-core/base/util.h"
#include "kicad-platform/install_folders.h"
#include "kicad-platform/shortcut_store.h"
#include "kicad-trelvo/replies.h"
#include "kicad-trelvo/shared/desktop/neighbours_windows.h"

namespace trelvo {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct ShortcutRow {
  const char* file;   // {} is the version
  const char* aumid;  // {} is the version
};
constexpr ShortcutRow kShortcuts[] = {
    {"PCB Editor {} (standalone).lnk", "Kicad.Kicad.pcbnew.{}"},
    {"Schematic Editor {} (standalone).lnk", "Kicad.Kicad.eeschema.{}"},
    {"Gerber Viewer {}.lnk", "Kicad.Kicad.gerbview.{}"},
};

std::string fill(std::string_view pattern, const std::string& version) {
  std::string out(pattern);
  const std::size_t at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, version);
  return out;
}

std::size_t count_outcome(const json& records, std::string_view outcome) {
  std::size_t n = 0;
  for (const json& r : records)
    if (r.value("outcome", "") == outcome) ++n;
  return n;
}

json fault_record(const fs::path& link, const std::string& aumid, const kplat::ShortcutFault& f) {
  return {{"path", kcore::to_forward_slashes(link)},
          {"aumid", aumid},
          {"outcome", "error"},
          {"detail", f.step + ": " + f.text}};
}

json outcome_record(const fs::path& link, const std::string& aumid, const char* outcome) {
  return {{"path", kcore::to_forward_slashes(link)}, {"aumid", aumid}, {"outcome", outcome}, {"detail", nullptr}};
}

// One shortcut's outcome. The opened link releases its interfaces when it
// goes out of scope, also after a failed step.
json repair_one(kplat::ShortcutStore& store, const fs::path& link, const std::string& aumid) {
  if (!store.exists(link)) return outcome_record(link, aumid, "missing");
  kplat::OpenedShortcut opened = store.open(link);
  if (!opened.link) return fault_record(link, aumid, *opened.fault);
  const kplat::AumidRead read = opened.link->read_aumid();
  if (read.fault) return fault_record(link, aumid, *read.fault);
  // Any AUMID already there, even a foreign one, is the user's or another
  // tool's choice: leave it.
  if (!read.aumid.empty()) return outcome_record(link, aumid, "already");
  if (std::optional<kplat::ShortcutFault> fault = opened.link->write_aumid(aumid))
    return fault_record(link, aumid, *fault);
  return outcome_record(link, aumid, "written");
}

}  // namespace

std::string shortcut_version(std::string_view kicad_version) {
  const std::size_t first = kicad_version.find('.');
  if (first == std::string_view::npos) return "";
  const std::size_t second = kicad_version.find('.', first + 1);
  return std::string(kicad_version.substr(0, second));
}

std::vector<fs::path> start_menu_programs_dirs(const std::string& version) {
  std::vector<fs::path> dirs;
  kplat::StartMenuProgramsDirs found({"APPDATA", "ProgramData"}, version);
  while (std::optional<fs::path> dir = found.next()) dirs.push_back(std::move(*dir));
  return dirs;
}

json repair_taskbar_aumid(std::string_view kicad_version, kplat::ShortcutStore& store) {
  const std::string version = shortcut_version(kicad_version);
  if (version.empty())
    return error_reply("not_installed",
                              "No KiCad version detected, so the shortcut names are unknown.",
                              "kicad_readiness reports install state; run again once KiCad is installed.");

  const kplat::ShortcutSession session = store.begin_session();
  if (session.refused) {
    json reply = {{"success", false},
                  {"errorCode", session.refused->find("not supported") != std::string::npos
                                    ? "not_supported_on_platform"
                                    : "platform_error"},
                  {"error", "CoInitializeEx: " + *session.refused}};
    return reply;
  }

  const std::vector<fs::path> dirs = start_menu_programs_dirs(version);
  json records = json::array();
  for (const ShortcutRow& row : kShortcuts) {
    if (dirs.empty()) break;
    const std::string file = fill(row.file, version);
    const std::string aumid = fill(row.aumid, version);
    fs::path link = dirs.front() / file;
    for (const fs::path& dir : dirs) {
      if (store.exists(dir / file)) {
        link = dir / file;
        break;
      }
    }
    records.push_back(repair_one(store, link, aumid));
  }
  store.end_session(session);

  const std::size_t written = count_outcome(records, "written");
  const std::size_t already = count_outcome(records, "already");
  const std::size_t missing = count_outcome(records, "missing");
  const std::size_t errors = count_outcome(records, "error");
  std::string hint;
  if (written > 0)
    hint = "KiCad's own AUMID is now on its standalone shortcuts. A newly opened editor usually "
           "gets its real icon; a button that stays white needs a logon or an explorer restart "
           "(never done for you).";
  else if (already > 0)
    hint = "Nothing to do: the standalone shortcuts already carry an AUMID. A button that is "
           "still white needs a logon or an explorer restart, or the icon was cached under a "
           "foreign AUMID before this fix (see the trelvo-dev skill).";
  else
    hint = "No standalone shortcuts found under this user's Start Menu for that KiCad version, "
           "so there was nothing to repair.";
  return {{"success", errors == 0},
          {"version", version},
          {"shortcuts", records},
          {"written", written},
          {"already", already},
          {"missing", missing},
          {"errors", errors},
          {"output", "KiCad " + version + " standalone shortcuts: " + std::to_string(written) +
                         " written, " + std::to_string(already) + " already carried an AUMID, " +
                         std::to_string(missing) + " missing, " + std::to_string(errors) +
                         " error(s)."},
          {"_hint", hint}};
}

json repair_taskbar_aumid(std::string_view kicad_version) {
  return repair_taskbar_aumid(kicad_version, kplat::shortcut_store());
}

void boot_taskbar_repair(std::string_view kicad_version) {
  const json report = repair_taskbar_aumid(kicad_version);
  const auto count = [&](const char* key) -> std::uint64_t {
    const json* v = kcore::arg_ptr(report, key);
    return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
  };
  if (count("written") == 0 && count("errors") == 0) return;
  eprint_line("[kicad-trelvo] taskbar repair: " + kcore::json_str_or_empty(kcore::arg_ptr(report, "output")));
}

}  // namespace trelvo
