// kicad-cli's DRC and ERC JSON reports: the summary, the full violation list,
// and one check run with a report file of its own.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-platform/json_read.h"
#include "kicad-core/base/rounding.h"
#include "kicad-core/base/beside.h"
#include "kicad-core/base/util.h"
#include "kicad-platform/folders.h"
#include "kicad-platform/files.h"
#include "kicad-platform/speed_machinery.h"

namespace kcore {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kFirstLimit = 25;

enum class Origin { Violation, Unconnected, Parity };

// Calls `visit(violation, origin)` for every entry in walk order.
template <class Visit>
void walk_report(const json& report, Visit visit) {
  if (!report.is_object()) return;
  auto walk_array = [&](const json* list, Origin origin) {
    if (!list || !list->is_array()) return;
    for (const json& v : *list) visit(v, origin);
  };
  walk_array(arg_ptr(report, "violations"), Origin::Violation);
  walk_array(arg_ptr(report, "unconnected_items"), Origin::Unconnected);
  walk_array(arg_ptr(report, "schematic_parity"), Origin::Parity);
  const json* sheets = arg_ptr(report, "sheets");
  if (sheets && sheets->is_array())
    for (const json& sheet : *sheets) walk_array(arg_ptr(sheet, "violations"), Origin::Violation);
}

json member_or_null(const json& object, std::string_view key) {
  const json* v = arg_ptr(object, key);
  return v ? *v : json(nullptr);
}

bool is_excluded(const json& violation) {
  const json* e = arg_ptr(violation, "excluded");
  return e && e->is_boolean() && e->get<bool>();
}

}  // namespace

json summarize_drc_erc_report(const json& report) {
  std::uint64_t errors = 0, warnings = 0, excluded = 0;
  json first = json::array();
  walk_report(report, [&](const json& v, Origin) {
    if (is_excluded(v)) {
      ++excluded;
      return;
    }
    const json* severity = arg_ptr(v, "severity");
    if (severity && severity->is_string()) {
      if (*severity == "error") ++errors;
      else if (*severity == "warning") ++warnings;
    }
    if (first.size() >= kFirstLimit) return;
    json items = nullptr;
    if (const json* list = arg_ptr(v, "items"); list && list->is_array()) {
      items = json::array();
      for (const json& item : *list)
        if (const json* d = arg_ptr(item, "description")) items.push_back(*d);
    }
    first.push_back({{"type", member_or_null(v, "type")},
                     {"severity", member_or_null(v, "severity")},
                     {"description", member_or_null(v, "description")},
                     {"items", items}});
  });
  const json* unconnected_list = report.is_object() ? arg_ptr(report, "unconnected_items") : nullptr;
  const std::uint64_t unconnected =
      unconnected_list && unconnected_list->is_array() ? unconnected_list->size() : 0;
  return {{"errors", errors},
          {"warnings", warnings},
          {"excluded", excluded},
          {"unconnected", unconnected},
          {"clean", errors == 0 && unconnected == 0},
          {"first", first},
          {"kicadVersion", report.is_object() ? member_or_null(report, "kicad_version") : json(nullptr)},
          {"source", report.is_object() ? member_or_null(report, "source") : json(nullptr)}};
}

json erc_report_of_pages(const json& report, const std::vector<std::string>& instance_paths) {
  auto bare = [](std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return std::string(p);
  };
  json out = report;
  const json* sheets = arg_ptr(report, "sheets");
  if (!sheets || !sheets->is_array()) return out;
  json kept = json::array();
  for (const json& page : *sheets) {
    const json* path = arg_ptr(page, "uuid_path");
    if (!path || !path->is_string()) continue;
    const std::string have = bare(path->get<std::string>());
    if (std::any_of(instance_paths.begin(), instance_paths.end(),
                    [&](const std::string& p) { return bare(p) == have; }))
      kept.push_back(page);
  }
  out["sheets"] = std::move(kept);
  return out;
}

void erc_positions_to_mm(json& violations) {
  for (json& v : violations)
    for (json& item : v["items"]) {
      json& pos = item["pos"];
      for (const char* axis : {"x", "y"})
        if (pos.is_object() && pos.contains(axis) && pos[axis].is_number())
          pos[axis] = round_scaled_signed(pos[axis].get<double>() * 100.0, 1e4);
    }
}

json collect_report_violations(const json& report, FindingTypes types) {
  json out = json::array();
  const bool own = types == FindingTypes::OwnType;
  walk_report(report, [&](const json& v, Origin origin) {
    const char* list = origin == Origin::Unconnected ? "unconnected_items"
                       : origin == Origin::Parity    ? "schematic_parity"
                                                     : "unknown";
    json type;
    if (const json* t = arg_ptr(v, "type"); t && (own || origin == Origin::Violation)) type = *t;
    else type = list;
    json severity;
    if (const json* s = arg_ptr(v, "severity"); s && (!own || s->is_string())) severity = *s;
    else severity = own || origin == Origin::Violation ? "warning" : "error";
    json items = json::array();
    if (const json* list = arg_ptr(v, "items"); list && list->is_array()) {
      for (const json& item : *list) {
        const json* d = arg_ptr(item, "description");
        const json* pos = arg_ptr(item, "pos");
        items.push_back({{"description", d ? *d : json("")}, {"pos", pos ? *pos : json::object()}});
      }
    }
    const json* description = arg_ptr(v, "description");
    out.push_back({{"type", type},
                   {"severity", severity},
                   {"description", description ? *description : json("")},
                   {"excluded", is_excluded(v)},
                   {"items", items}});
  });
  return out;
}

namespace {

// Follows the report kicad-cli writes: once it stands whole (its size held,
// a closing brace last), it is parsed, and `beside` run, on a thread of
// their own while kicad-cli ends. kicad-cli 10 has it written tens of
// milliseconds before it ends (its teardown).
class EarlyReport {
 public:
  EarlyReport(fs::path file, const std::function<void()>& beside) : file_(std::move(file)), beside_(beside) {}
  EarlyReport(const EarlyReport&) = delete;
  EarlyReport& operator=(const EarlyReport&) = delete;

  void watch() {
    if (told_) return;
    std::optional<std::string> text = file_.look();
    if (!text) return;
    const std::size_t last = text->find_last_not_of(" \t\r\n");
    if (last == std::string::npos || (*text)[last] != '}') return;
    told_ = true;
    text_ = std::move(*text);
    // Without a thread, all of it once kicad-cli has ended.
    read_.emplace(
        [this](const std::atomic<bool>*) {
          std::shared_ptr<json> report = parsed_report(text_);
          if (report && beside_) beside_();
          return report;
        },
        "kicad-report-read");
  }

  // The report of the text kicad-cli left, with `beside` run after it was
  // written: what was read ahead when it is that very text.
  std::shared_ptr<json> finish(const std::string& text) {
    if (read_) {
      std::shared_ptr<json> ahead = read_->take();
      if (text == text_) return ahead;
    }
    std::shared_ptr<json> report = parsed_report(text);
    if (report && beside_) beside_();
    return report;
  }

  static std::shared_ptr<json> parsed_report(const std::string& text) {
    json parsed = kplat::outside_json_or_discarded(text);
    if (text.empty() || parsed.is_discarded()) return nullptr;
    return std::make_shared<json>(std::move(parsed));
  }

 private:
  HeldOutput file_;
  const std::function<void()>& beside_;
  bool told_ = false;
  std::string text_;
  std::optional<Beside<std::shared_ptr<json>>> read_;
};

}  // namespace

CheckRun run_check_report(const fs::path& cli, CheckKind kind, const fs::path& design,
                          const std::vector<std::string>& extra_args, std::chrono::seconds time_limit,
                          const std::function<void()>& beside) {
  const bool drc = kind == CheckKind::Drc;
  // A name of this run's own: two checks at once must never read each
  // other's report.
  std::string error;
  const fs::path report_path =
      kplat::make_temp_file(drc ? "zelk-kicad-drc-" : "zelk-kicad-erc-", ".json", &error);
  std::vector<std::string> args;
  if (drc) args = {"pcb", "drc", "--format", "json", "--severity-all", "--all-track-errors"};
  else args = {"sch", "erc", "--format", "json", "--severity-all"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  CheckRun out;
  if (report_path.empty()) {
    out.run.exitCode = -1;
    out.run.stderr_text = error;
    return out;
  }
  args.push_back("--output");
  args.push_back(to_forward_slashes(report_path));
  args.push_back(to_forward_slashes(design));
  EarlyReport early(report_path, beside);
  out.run = kplat::machinery_on(kplat::Machinery::EarlyExport)
                ? run_kicad_cli_watched(cli, args, time_limit, [&early] { early.watch(); })
                : run_kicad_cli(cli, args, time_limit);
  const std::string text = kplat::read_file(report_path).value_or(std::string());
  std::error_code ec;
  fs::remove(report_path, ec);
  out.report = early.finish(text);
  return out;
}

}  // namespace kcore
