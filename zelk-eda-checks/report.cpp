// board_report: one self-contained HTML page summarising the engine's checks.

#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad-platform/html_text.h"
#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/helpers.h"
#include "zelk-eda-checks/input.h"

namespace edachecks {

using nlohmann::json;

namespace {

enum class Verdict { Pass, NeedsWork, Info };

struct ReportSection {
  std::string title;
  Verdict verdict = Verdict::Info;
  std::string summary;
  std::vector<std::pair<std::string, std::string>> rows;
};

constexpr const char* kReportHint =
    "text is a single self-contained HTML page: the bridge writes it beside the project and opens "
    "or sends it. Each section's verdict comes from the engine check named in it: run that check "
    "for the full reply. A section marked 'not run' names the companion to pass.";

constexpr const char* kHead[] = {
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width,initial-scale=1\">",
    "<meta name=\"color-scheme\" content=\"dark\"><title>Board report</title><style>",
    ":root{--bg:#101418;--panel:#182028;--ink:#e6edf3;--dim:#9aa7b4;--line:#2a3542;--ok:#3fb950;"
    "--no:#f0883e;--info:#58a6ff}",
    "body{margin:0;background:var(--bg);color:var(--ink);font:15px/1.5 "
    "system-ui,-apple-system,Segoe UI,sans-serif}",
    "main{max-width:960px;margin:0 auto;padding:24px 16px} h1{font-size:24px;margin:0 0 4px} "
    ".meta{color:var(--dim);margin:0 0 16px}",
    "img{width:100%;border:1px solid var(--line);border-radius:8px;margin:8px 0 16px}",
    "section{background:var(--panel);border:1px solid "
    "var(--line);border-radius:8px;padding:12px 16px;margin:12px 0}",
    "h2{font-size:17px;margin:0;display:flex;gap:8px;align-items:center} "
    ".sum{color:var(--dim);margin:4px 0 8px}",
    ".b{font-size:12px;border-radius:999px;padding:1px 8px;border:1px solid} .ok{color:var(--ok)} "
    ".no{color:var(--no)} .info{color:var(--info)}",
    "table{width:100%;border-collapse:collapse;font-size:13px} th,td{text-align:left;padding:4px "
    "6px;border-top:1px solid var(--line);vertical-align:top;overflow-wrap:anywhere} "
    "th{width:34%;color:var(--dim);font-weight:500}",
    "</style></head><body><main><h1>",
};

std::string value_text(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string out;
    for (const json& e : v) {
      std::string t = value_text(e);
      if (t.empty()) continue;
      if (!out.empty()) out += ", ";
      out += t;
    }
    return out;
  }
  return v.dump();
}

std::string field(const json& row, std::string_view key) {
  const json* v = member(row, key);
  return v ? value_text(*v) : std::string();
}

std::size_t array_len(const json& row, std::string_view key) { return array_at(row, key).size(); }

std::optional<bool> bool_at(const json& row, std::string_view key) {
  const json* v = member(row, key);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

Verdict verdict_of(std::optional<bool> ok) {
  if (!ok) return Verdict::Info;
  return *ok ? Verdict::Pass : Verdict::NeedsWork;
}

std::optional<std::int64_t> first_integer(const json& row, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const json* v = member(row, k);
    if (v && v->is_number_integer()) return v->get<std::int64_t>();
  }
  return std::nullopt;
}


// The first `count` characters (code points) of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t count) {
  std::size_t i = 0, seen = 0;
  while (i < s.size() && seen < count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++seen;
  }
  return s.substr(0, i);
}

bool is_base64(const std::string& s) {
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

std::string utc_now_text() {
  std::time_t now = std::time(nullptr);
  if (now < 0) now = 0;
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

ReportSection not_run(std::string title, const json& reply) {
  return {std::move(title), Verdict::Info, "not run: " + field(reply, "error"), {}};
}

ReportSection drc_section(const json& drc) {
  const std::string title = "Design rules (the tool's DRC)";
  if (drc.is_null()) return {title, Verdict::Info, "not run: pass the tool's DRC reply (run_drc) as drc", {}};
  if (is_failed_reply(drc)) return not_run(title, drc);
  const std::optional<std::int64_t> errors = first_integer(drc, {"errors", "violationCount"});
  const std::optional<std::int64_t> unconnected = first_integer(drc, {"unconnected", "airwires", "unrouted"});
  ReportSection s{title, Verdict::Info, "", {}};
  if (errors && unconnected)
    s.verdict = *errors == 0 && *unconnected == 0 ? Verdict::Pass : Verdict::NeedsWork;
  else if (errors)
    s.verdict = *errors <= 0 ? Verdict::Info : Verdict::NeedsWork;
  s.summary = (errors ? std::to_string(*errors) : "?") + " violations, " +
              (unconnected ? std::to_string(*unconnected) : "?") + " unconnected";
  const json& v = array_at(drc, "violations");
  for (std::size_t i = 0; i < v.size() && i < 30; ++i) s.rows.emplace_back(field(v[i], "rule"), field(v[i], "objects"));
  return s;
}

ReportSection fab_section(const json& r) {
  if (is_failed_reply(r)) return not_run("Fab limits", r);
  const json& outside = array_at(r, "outsideLimits");
  std::string name;
  std::vector<std::optional<std::string>> candidates;
  if (!outside.empty()) {
    const json* source = member(outside[0], "source");
    candidates.push_back(source ? text_at(*source, "name") : std::nullopt);
  }
  candidates.push_back(text_at(r, "vendor"));
  candidates.push_back(text_at(r, "name"));
  for (const auto& c : candidates)
    if (c && !c->empty()) {
      name = first_chars(*c, 40);
      break;
    }
  ReportSection s{name.empty() ? "Fab limits" : "Fab limits (" + name + ")", verdict_of(bool_at(r, "fits")),
                  std::to_string(outside.size()) + " outside the fab's limits", {}};
  for (const json& e : outside)
    s.rows.emplace_back(field(e, "limit"),
                        "board " + field(e, "boardMm") + " mm, limit " + field(e, "limitMm") + " mm");
  if (const json* measured = member(r, "measured"))
    for (const char* k : {"track", "viaDrill", "padHole", "edgeClearance", "silkText", "boardSize"})
      if (const json* e = member(*measured, k)) s.rows.emplace_back(std::string("measured ") + k, field(*e, "mm") + " mm");
  return s;
}

ReportSection assembly_section(const json& r) {
  const std::string title = "JLCPCB assembly";
  if (is_failed_reply(r)) return not_run(title, r);
  const json* service = member(r, "service");
  const bool has = service && !service->is_null();
  ReportSection s{title, has ? Verdict::Pass : Verdict::NeedsWork,
                  has ? "tier: " + value_text(*service) : "tier: none passes yet", {}};
  for (const char* t : {"economic", "standard"}) {
    const json* tier = member(r, t);
    if (!tier) continue;
    for (const json& rule : array_at(*tier, "rules")) {
      const json* ok = member(rule, "ok");
      if (ok && ok->is_boolean() && !ok->get<bool>())
        s.rows.emplace_back(std::string(t) + ": " + field(rule, "rule"), field(rule, "detail"));
    }
  }
  return s;
}

ReportSection schematic_section(const json& r) {
  const std::string title = "Schematic review";
  if (is_failed_reply(r)) return not_run(title, r);
  ReportSection s{title, verdict_of(bool_at(r, "ok")),
                  std::to_string(array_len(r, "errors")) + " errors, " +
                      std::to_string(array_len(r, "warnings")) + " warnings, " + field(r, "pins") +
                      " pins on " + field(r, "nets") + " nets",
                  {}};
  std::vector<const json*> findings;
  for (const json& e : array_at(r, "errors")) findings.push_back(&e);
  for (const json& e : array_at(r, "warnings")) findings.push_back(&e);
  for (std::size_t i = 0; i < findings.size() && i < 30; ++i) {
    std::string value;
    for (const char* k : {"pin", "net", "ics"}) {
      if (!member(*findings[i], k)) continue;
      if (!value.empty()) value += " ";
      value += field(*findings[i], k);
    }
    s.rows.emplace_back(field(*findings[i], "check"), value);
  }
  return s;
}

ReportSection pin_pad_section(const json& r) {
  const std::string title = "Symbols against footprints";
  if (is_failed_reply(r)) return not_run(title, r);
  ReportSection s{title, verdict_of(bool_at(r, "ok")),
                  field(r, "matching") + " of " + field(r, "partsChecked") + " parts match", {}};
  for (const json& m : array_at(r, "mismatches"))
    s.rows.emplace_back(field(m, "ref"), "pins without pad " + field(m, "pinsWithoutPad") +
                                             " / pads without pin " + field(m, "padsWithoutPin"));
  return s;
}

ReportSection impedance_section(const json& r) {
  if (is_failed_reply(r)) return not_run("Controlled impedance", r);
  ReportSection s{"Controlled impedance (50 ohm, 90 ohm pairs)", Verdict::Info, "track widths from the stack-up", {}};
  for (const json& l : array_at(r, "layers"))
    s.rows.emplace_back(field(l, "layer"), field(l, "model") + ": 50 ohm " + field(l, "width") +
                                               " mm; 90 ohm pair " + field(l, "diffWidth") + " / " +
                                               field(l, "diffGap") + " mm");
  return s;
}

ReportSection return_path_section(const json& r) {
  const std::string title = "Return paths";
  if (is_failed_reply(r)) return not_run(title, r);
  const json& nets = array_at(r, "nets");
  ReportSection s{title, verdict_of(bool_at(r, "ok")),
                  std::to_string(nets.size()) + " net-layer runs over a gap in the reference copper", {}};
  for (std::size_t i = 0; i < nets.size() && i < 20; ++i)
    s.rows.emplace_back(field(nets[i], "net") + " on " + field(nets[i], "layer"),
                        field(nets[i], "unreferencedMm") + " mm of " + field(nets[i], "lengthMm") + " mm (" +
                            field(nets[i], "percent") + "%)");
  return s;
}

ReportSection balance_section(const json& r) {
  const std::string title = "Copper balance";
  if (is_failed_reply(r)) return not_run(title, r);
  ReportSection s{title, verdict_of(bool_at(r, "balanced")),
                  "copper share per layer; mirrored pairs within 20 points", {}};
  for (const json& l : array_at(r, "layers"))
    s.rows.emplace_back(field(l, "layer"), field(l, "percent") + "% (" + field(l, "copperMm2") + " mm2)");
  return s;
}

ReportSection heights_section(const json& r) {
  const std::string title = "3D heights and clearance";
  if (is_failed_reply(r)) return not_run(title, r);
  const json& collisions = array_at(r, "collisions");
  ReportSection s{title, collisions.empty() ? Verdict::Pass : Verdict::NeedsWork,
                  field(r, "bodies") + " bodies; " + std::to_string(array_len(r, "noBody")) +
                      " parts without a 3D body",
                  {}};
  const json& heights = array_at(r, "heights");
  for (std::size_t i = 0; i < heights.size() && i < 8; ++i)
    s.rows.emplace_back(field(heights[i], "ref"), field(heights[i], "heightMm") + " mm, " + field(heights[i], "side"));
  for (const json& c : collisions)
    s.rows.emplace_back("collision", field(c, "parts") + " by " + field(c, "overlapMm") + " mm");
  return s;
}

ReportSection review_section(const json& r) {
  const std::string title = "Design review";
  if (is_failed_reply(r)) return not_run(title, r);
  const json* counts = member(r, "counts");
  const json none = json::object();
  if (!counts) counts = &none;
  const json* err = member(*counts, "error");
  const bool pass = err && err->is_number_integer() && err->get<std::int64_t>() == 0;
  ReportSection s{title, pass ? Verdict::Pass : Verdict::NeedsWork,
                  field(*counts, "error") + " errors, " + field(*counts, "warning") + " warnings, " +
                      field(*counts, "info") + " notes",
                  {}};
  const json& findings = array_at(r, "findings");
  for (std::size_t i = 0; i < findings.size() && i < 30; ++i)
    s.rows.emplace_back(field(findings[i], "check") + " (" + field(findings[i], "severity") + ")",
                        field(findings[i], "message"));
  return s;
}

struct Check {
  const char* key;
  const char* tool;
  std::vector<std::pair<const char*, const char*>> needs;  // (what, key)
};

json copy_option(const json& opts, const char* key) {
  const json* v = member(opts, key);
  return v ? *v : json();
}

}  // namespace

json board_report(const json& input) {
  json board = board_of(input);
  if (is_failed_reply(board)) return board;
  const json* args_ptr = member(input, "args");
  const json opts = args_ptr && args_ptr->is_object() ? *args_ptr : json::object();

  const std::vector<Check> checks = {
      {"schematic", "schematic_review", {{"the sheets' parts", "sheetParts"}, {"the compiled netlist", "netlist"}}},
      {"pinPad", "pin_pad_check", {{"the sheets' parts", "sheetParts"}}},
      {"fab", "fab_check", {{"a pcb-design-rules record", "fab"}}},
      {"assembly", "assembly_check", {}},
      {"impedance", "impedance", {{"the stack-up", "stack"}}},
      {"returnPath", "return_path", {{"the stack-up", "stack"}}},
      {"balance", "copper_balance", {{"the stack-up", "stack"}}},
      {"heights", "height_check", {{"the 3D bodies", "bodies"}}},
      {"review", "review_board", {}},
  };
  json replies = json::object();
  for (const Check& c : checks) {
    std::optional<std::string> missing;
    for (const auto& [what, key] : c.needs)
      if (!arg_payload(input, key)) {
        missing = std::string("pass ") + what + " as " + key;
        break;
      }
    if (missing) {
      replies[c.key] = {{"success", false}, {"error", *missing}};
      continue;
    }
    json sub = input.is_object() ? input : json::object();
    json sub_args = json::object();
    if (std::string_view(c.key) == "assembly") {
      sub_args = {{"lcscMissing", copy_option(opts, "lcscMissing")}, {"panelMm", copy_option(opts, "panelMm")}};
    } else if (std::string_view(c.key) == "impedance") {
      sub_args = {{"z0", 50}, {"diff", 90}};
    } else if (std::string_view(c.key) == "review") {
      sub_args = {{"gridMm", copy_option(opts, "gridMm")}, {"alwaysChecked", copy_option(opts, "alwaysChecked")}};
    }
    sub["args"] = std::move(sub_args);
    replies[c.key] = engine::run(c.tool, sub);
  }
  const std::optional<json> drc = arg_payload(input, "drc");

  const std::vector<ReportSection> sections = {
      drc_section(drc ? *drc : json()),     fab_section(replies["fab"]),
      assembly_section(replies["assembly"]), schematic_section(replies["schematic"]),
      pin_pad_section(replies["pinPad"]),    impedance_section(replies["impedance"]),
      return_path_section(replies["returnPath"]), balance_section(replies["balance"]),
      heights_section(replies["heights"]),   review_section(replies["review"]),
  };

  std::int64_t pass = 0, needs_work = 0;
  json summary = json::array();
  for (const ReportSection& s : sections) {
    if (s.verdict == Verdict::Pass) ++pass;
    if (s.verdict == Verdict::NeedsWork) ++needs_work;
    summary.push_back({{"title", s.title},
                       {"ok", s.verdict == Verdict::Info ? json() : json(s.verdict == Verdict::Pass)},
                       {"summary", s.summary}});
  }

  const std::optional<std::string> title_opt = text_at(opts, "title");
  const std::optional<std::string> date_opt = text_at(opts, "date");
  const std::string title = title_opt.value_or("board");
  const std::string date = date_opt ? *date_opt : utc_now_text();
  // The picture goes into an attribute unescaped, so only Base64 text is taken.
  const std::optional<std::string> picture = text_at(input, "picture");
  const bool picture_ok = picture && is_base64(*picture);

  std::string page;
  for (std::size_t i = 0; i < std::size(kHead); ++i) {
    if (i) page += '\n';
    page += kHead[i];
  }
  page += kplat::html_escape(title) + "</h1><p class=\"meta\">" + kplat::html_escape(date) + " &middot; " +
          std::to_string(pass) + " pass, " + std::to_string(needs_work) + " need work &middot; " +
          kplat::html_escape(kEngineStamp) + "</p>";
  if (picture_ok) page += "<img alt=\"the board\" src=\"data:image/png;base64," + *picture + "\">";
  for (const ReportSection& s : sections) {
    const char* badge = s.verdict == Verdict::Pass        ? "<span class=\"b ok\">pass</span>"
                        : s.verdict == Verdict::NeedsWork ? "<span class=\"b no\">needs work</span>"
                                                          : "<span class=\"b info\">info</span>";
    page += "<section><h2>" + kplat::html_escape(s.title) + " " + badge + "</h2><p class=\"sum\">" +
            kplat::html_escape(s.summary) + "</p>";
    if (!s.rows.empty()) {
      page += "<table>";
      for (const auto& [label, value] : s.rows)
        page += "<tr><th>" + kplat::html_escape(label) + "</th><td>" + kplat::html_escape(value) + "</td></tr>";
      page += "</table>";
    }
    page += "</section>";
  }
  page += "</main></body></html>";

  return {{"success", true}, {"text", std::move(page)}, {"sections", std::move(summary)},
          {"pass", pass},    {"needsWork", needs_work}, {"picture", picture_ok},
          {"_hint", kReportHint}};
}

}  // namespace edachecks
