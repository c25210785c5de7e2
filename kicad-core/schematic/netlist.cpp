#include "kicad-core/schematic/netlist.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "kicad-core/base/beside.h"
#include "kicad-core/base/xml_stream.h"
#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_python.h"
#include "kicad-core/schematic/designators.h"
#include "kicad-core/kicad_env/inputs_memo.h"
#include "kicad-core/schematic/review_model.h"
#include "kicad-core/schematic/sch_reasons.h"
#include "kicad-core/schematic/sch_review.h"
#include "kicad-core/schematic/sheet_edit.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-platform/files.h"
#include "kicad-platform/folders.h"
#include "kicad-platform/speed_machinery.h"

namespace kcore {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

CoreError netlist_error(std::string code, std::string message, SchReason why) {
  return with_reason(core_error(std::move(code), std::move(message)), why);
}

// Decodes one UTF-8 code point at i (invalid bytes were replaced already).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

// The first `limit` characters as a quoted literal with escapes, so any
// bytes can stand in a one-line message.
std::string quoted_head(std::string_view text, std::size_t limit) {
  std::string out = "\"";
  std::size_t i = 0;
  for (std::size_t n = 0; n < limit && i < text.size(); ++n) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xFEFF) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out + "\"";
}

// A path as kicad-cli gets it: with backslashes on Windows, and byte for
// byte elsewhere, where a backslash is an ordinary letter of a file name.
std::string cli_path(const fs::path& path) {
#ifdef _WIN32
  std::string s = path_to_utf8(path);
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
#else
  return path.string();
#endif
}

bool known_format(std::string_view format) {
  return std::find(std::begin(kNetlistFormats), std::end(kNetlistFormats), format) != std::end(kNetlistFormats);
}

std::string seconds_text(std::chrono::milliseconds limit) {
  return format_decimal4(static_cast<double>(limit.count()) / 1000.0);
}

// ---- the streaming reading of kicadxml ----

struct OpenComponent {
  NetlistComponent comp;
  std::size_t depth = 0;
  bool libsource_seen = false;
  std::string libsource_description;
};

struct OpenNet {
  NetlistNet net;
  std::size_t depth = 0;
};

struct Capture {
  std::string target, buffer;
};

class NetlistReader final : public XmlHandler {
 public:
  void start(const XmlStartTag& element) override {
    const std::string_view name = element.name();
    stack_.push_back(name);
    const std::size_t depth = stack_.size();
    const std::string_view parent = depth >= 2 ? stack_[depth - 2] : std::string_view();
    auto attr = [&](std::string_view key) { return element.attribute(key); };
    const bool comp_child = comp_ && depth == comp_->depth + 1;
    if (name == "comp" && !comp_) {
      comp_ = OpenComponent{};
      comp_->comp.ref = attr("ref");
      comp_->depth = depth;
    } else if (name == "libsource" && comp_child) {
      if (!comp_->libsource_seen) {
        comp_->libsource_seen = true;
        const std::string lib = attr("lib"), part = attr("part");
        if (!lib.empty() && !part.empty()) comp_->comp.libsource = lib + ":" + part;
        comp_->libsource_description = attr("description");
      }
    } else if (name == "sheetpath" && comp_child) {
      comp_->comp.sheetpath = attr("tstamps");
    } else if (name == "tstamps" && comp_child) {
      capture_ = Capture{"tstamps", {}};
    } else if ((name == "value" || name == "footprint" || name == "description") && comp_child) {
      if (field_of(name).empty()) capture_ = Capture{std::string(name), {}};
    } else if (name == "field" && parent == "fields" && comp_ && depth == comp_->depth + 2) {
      capture_ = Capture{"field:" + attr("name"), {}};
    } else if (name == "property" && comp_child) {
      comp_->comp.properties.emplace_back(attr("name"), attr("value"));
    } else if (name == "sheet" && parent == "design") {
      out_.sheets.push_back({attr("number"), attr("name"), attr("tstamps")});
    } else if (name == "net" && !net_) {
      net_ = OpenNet{};
      net_->net.name = attr("name");
      net_->net.code = attr("code");
      net_->depth = depth;
    } else if (name == "node" && net_ && depth == net_->depth + 1) {
      net_->net.nodes.push_back({attr("ref"), attr("pin"), attr("pinfunction"), attr("pintype")});
    }
  }

  void text(std::string_view raw, bool cdata) override {
    if (!capture_) return;
    if (cdata) capture_->buffer.append(raw);
    else append_xml_text(capture_->buffer, raw);
  }

  void end(std::string_view name) override {
    const std::size_t depth = stack_.size();
    stack_.pop_back();
    if (capture_ && (capture_->target == name || (name == "field" && capture_->target.starts_with("field:")))) {
      if (comp_) {
        // A field's text is kept as KiCad wrote it, spaces at its ends too: the
        // board's copy of the field holds them, and KiCad compares the two.
        if (capture_->target.starts_with("field:"))
          comp_->comp.fields.emplace_back(capture_->target.substr(6), capture_->buffer);
        else
          field_of(capture_->target) = trim_ws(capture_->buffer);
      }
      capture_.reset();
    }
    if (name == "comp" && comp_ && comp_->depth == depth) {
      if (comp_->comp.description.empty()) comp_->comp.description = trim_ws(comp_->libsource_description);
      auto& list = out_.components;
      auto same = std::find_if(list.begin(), list.end(), [&](const NetlistComponent& c) { return c.ref == comp_->comp.ref; });
      if (same != list.end()) *same = std::move(comp_->comp);
      else list.push_back(std::move(comp_->comp));
      comp_.reset();
    }
    if (name == "net" && net_ && net_->depth == depth) {
      out_.nets.push_back(std::move(net_->net));
      net_.reset();
    }
  }

  KicadNetlist take() { return std::move(out_); }

 private:
  std::string& field_of(std::string_view key) {
    NetlistComponent& c = comp_->comp;
    if (key == "value") return c.value;
    if (key == "footprint") return c.footprint;
    if (key == "description") return c.description;
    return c.tstamps;
  }

  std::vector<std::string_view> stack_;  // the names as the text holds them
  std::optional<OpenComponent> comp_;
  std::optional<OpenNet> net_;
  std::optional<Capture> capture_;
  KicadNetlist out_;
};

}  // namespace

Result<std::optional<std::uint64_t>> check_sch_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status))
    return netlist_error("file_not_found", "file not found: " + path_to_utf8(path), SchReason::SchematicMissing);
  if (!fs::is_regular_file(status)) return netlist_error("not_a_file", "not a file: " + path_to_utf8(path), SchReason::NotASchematic);
  std::string bytes;
  if (auto why = kplat::read_file_head(path, 512, bytes)) return netlist_error("read_failed", "read failed: " + *why, SchReason::NotASchematic);
  const std::string head = trim_ws_start(lossy_utf8(bytes));
  if (!head.starts_with("(kicad_sch")) {
    return netlist_error("wrong_file_type", "file is not a kicad_sch (first bytes: " + quoted_head(head, 80) + ")",
                         head.starts_with("(kicad_pcb") ? SchReason::BoardGivenForSchematic : SchReason::NotSchematicHeader);
  }
  std::optional<std::uint64_t> version;
  const std::size_t at = head.find("(version");
  if (at != std::string::npos) {
    const std::string rest = trim_ws_start(std::string_view(head).substr(at + 8));
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n > 0 && n < rest.size() && rest[n] == ')' && n <= 20) {
      std::uint64_t v = 0;
      bool fits = true;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t d = static_cast<std::uint64_t>(rest[i] - '0');
        if (v > (UINT64_MAX - d) / 10) fits = false;
        v = v * 10 + d;
      }
      if (fits) version = v;
    }
  }
  return version;
}

namespace {

// Follows the netlist kicad-cli writes and tells its text once it looks
// whole (its size held and its last line the format's closing one):
// kicad-cli 10 has it written tens of milliseconds, for SPICE a few hundred,
// before it ends (its teardown).
class WholeNetlistWatch {
 public:
  WholeNetlistWatch(fs::path file, std::string_view last_line, const EarlyNetlist& tell)
      : file_(std::move(file)), last_line_(last_line), tell_(tell) {}
  void operator()() {
    if (told_) return;
    const std::optional<std::string> text = file_.look();
    if (!text) return;
    std::string_view rest = *text;
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' ')) rest.remove_suffix(1);
    const std::size_t cut = rest.find_last_of('\n');
    const std::string_view last = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    if (last != last_line_) return;
    told_ = true;
    tell_(lossy_utf8(*text));
  }

 private:
  HeldOutput file_;
  std::string_view last_line_;
  const EarlyNetlist& tell_;
  bool told_ = false;
};

// The line that closes a whole export of the format; none when unknown.
std::optional<std::string_view> closing_line(std::string_view format) {
  if (format.starts_with("spice")) return ".end";
  if (format == "kicadxml") return "</export>";
  return std::nullopt;
}

}  // namespace

Result<std::string> export_netlist_cli(const fs::path& kicad_cli, const fs::path& schematic, std::string_view format,
                                       std::chrono::milliseconds time_limit, const EarlyNetlist& complete) {
  if (!known_format(format)) {
    std::string list;
    for (std::string_view f : kNetlistFormats) list += (list.empty() ? "" : ", ") + std::string(f);
    return netlist_error("bad_arg", "unknown netlist format " + std::string(format) + " (kicad-cli knows " + list + ")",
                         SchReason::NetlistFormatUnknown);
  }
  // A name of this export's own: two exports at once never share a file.
  std::string why;
  const fs::path out = kplat::make_temp_file("zelk-kicad-netlist-", "." + std::string(format), &why);
  if (out.empty()) return netlist_error("cli_failed", "cannot make a temporary file: " + why, SchReason::NetlistCliFailed);
  // An absolute path never starts with "-", so kicad-cli cannot take it for an option.
  std::error_code abs_ec;
  fs::path input = fs::absolute(schematic, abs_ec);
  if (abs_ec) input = schematic;
  const std::vector<std::string> args = {"sch", "export", "netlist", "--format", std::string(format),
                                         "--output", cli_path(out), cli_path(input)};
  const std::optional<std::string_view> closing = closing_line(format);
  const CliRun run = complete && closing
                         ? run_kicad_cli_watched(kicad_cli, args, time_limit, WholeNetlistWatch(out, *closing, complete))
                         : run_kicad_cli(kicad_cli, args, time_limit);
  std::string text;
  (void)kplat::read_file(out, text);  // a missing export reads as empty: kicad-cli failed
  std::error_code ec;
  fs::remove(out, ec);
  if (run.timedOut)
    return netlist_error("cli_timeout", "kicad-cli timed out after " + seconds_text(time_limit) + "s", SchReason::NetlistTimedOut);
  if (run.exitCode == 0 && !text.empty()) return lossy_utf8(text);
  CoreError e = netlist_error("cli_failed",
                              "kicad-cli netlist export failed (rc=" + std::to_string(run.exitCode) + ")", SchReason::NetlistCliFailed);
  e = with_detail(std::move(e), "exitCode", run.exitCode);
  return with_detail(std::move(e), "stderr", keep_last_chars(run.stderr_text, 800));
}

Result<KicadNetlist> parse_kicadxml_netlist(std::string_view xml) {
  // One pass over the text as a stream of starts, texts and ends: no tree.
  NetlistReader reader;
  if (std::optional<std::string> why = read_xml_stream(xml, reader))
    return netlist_error("parse_failed", "could not parse netlist XML: " + *why, SchReason::NetlistUnparsed);
  return reader.take();
}

Result<KicadNetlist> netlist_from_schematic(const fs::path& kicad_cli, const fs::path& schematic,
                                            std::chrono::milliseconds time_limit) {
  auto checked = check_sch_file(schematic);
  if (!checked) return checked.error();
  Result<std::string> xml = export_netlist_cli(kicad_cli, schematic, "kicadxml", time_limit);
  if (!xml) return xml.error();
  return parse_kicadxml_netlist(*xml);
}

namespace {
// A few designs' netlists: an agent works on one or two at a time.
InputsMemo<std::shared_ptr<const KicadNetlist>, 8>& netlist_memo() {
  static InputsMemo<std::shared_ptr<const KicadNetlist>, 8> memo;
  return memo;
}
}  // namespace

Result<KicadNetlist> kept_netlist_from_schematic(const fs::path& kicad_cli, const fs::path& schematic,
                                                 std::chrono::milliseconds time_limit) {
  auto checked = check_sch_file(schematic);
  if (!checked) return checked.error();
  const std::string key = sheet_inputs_digest(kicad_cli, schematic);
  if (std::optional<std::shared_ptr<const KicadNetlist>> kept = netlist_memo().find(key)) return **kept;
  // kicad-cli has the netlist written well before it ends: the text is read
  // and the files digested again meanwhile (kicad-cli reads nothing more
  // once its output stands), which count only when kicad-cli then succeeds
  // with the very same text.
  using Ahead = std::pair<Result<KicadNetlist>, std::string>;
  std::string early_text;
  std::optional<Beside<Ahead>> early;  // without a thread, both once kicad-cli has ended
  const EarlyNetlist complete = [&](std::string_view text) {
    early_text = text;
    early.emplace(
        [&kicad_cli, &schematic, &early_text](const std::atomic<bool>*) {
          return Ahead(parse_kicadxml_netlist(early_text), sheet_inputs_digest(kicad_cli, schematic));
        },
        "kicad-netlist-read");
  };
  Result<std::string> xml = export_netlist_cli(kicad_cli, schematic, "kicadxml", time_limit,
                                               kplat::machinery_on(kplat::Machinery::EarlyExport) ? complete : EarlyNetlist());
  std::optional<Ahead> ahead;
  if (early) ahead.emplace(early->take());
  if (!xml) return xml.error();
  if (!ahead || *xml != early_text) ahead.emplace(parse_kicadxml_netlist(*xml), sheet_inputs_digest(kicad_cli, schematic));
  Result<KicadNetlist>& read = ahead->first;
  // Kept only when nothing changed while kicad-cli read it.
  if (read && ahead->second == key) netlist_memo().keep(key, std::make_shared<const KicadNetlist>(*read));
  return std::move(read);
}

std::string_view electrical_kind(std::string_view t) {
  if (t.find("no_connect") != std::string_view::npos) return "not_connected";
  if (t == "power_in" || t == "power_out") return "power";
  if (t == "input") return "input";
  if (t == "output") return "output";
  if (t == "bidirectional") return "io";
  if (t == "tri_state") return "hiz";
  if (t == "open_collector" || t == "open_emitter") return "open_collector";
  if (t == "passive" || t == "free") return "passive";
  return "unknown";
}

std::pair<json, json> netlist_standard_json(const KicadNetlist& netlist) {
  std::map<std::string, json> pins;
  json nets = json::object();
  for (const NetlistNet& net : netlist.nets) {
    json nodes = json::array();
    for (const NetlistNode& n : net.nodes) {
      auto [it, fresh] = pins.emplace(n.ref, json::array());
      it->second.push_back({{"number", n.pin}, {"name", n.pinfunction}, {"electrical", electrical_kind(n.pintype)}});
      nodes.push_back(n.ref + "." + n.pin);
    }
    // KiCad names a net "unconnected-(...)" when a no-connect flag sits on
    // it, even when the flag's pin is wired to others: only a net of one
    // node is truly unconnected.
    if (net.name.starts_with("unconnected-(") && net.nodes.size() < 2) continue;
    const std::size_t skip = net.name.find_first_not_of('/');
    nets[skip == std::string::npos ? std::string() : net.name.substr(skip)] = std::move(nodes);
  }
  json components = json::array();
  for (auto& [ref, list] : pins) {
    const NetlistComponent* c = find_netlist_component(netlist.components, ref);
    json params = json::array();
    if (c)
      for (const auto& [name, text] : c->fields) {
        const std::string t = trim_ws(text);
        if (!t.empty() && t != "~") params.push_back({{"name", name}, {"value", text}});
      }
    const std::string value = c ? c->value : std::string();
    components.push_back({{"designator", ref},
                          {"pins", std::move(list)},
                          {"value", value},
                          {"comment", value},
                          {"libRef", c ? c->libsource : std::string()},
                          {"params", std::move(params)}});
  }
  return {json{{"components", std::move(components)}}, json{{"nets", std::move(nets)}}};
}

const NetlistComponent* find_netlist_component(const std::vector<NetlistComponent>& components, std::string_view ref) {
  for (const NetlistComponent& c : components)
    if (c.ref == ref) return &c;
  return nullptr;
}

std::optional<std::tuple<std::string, std::string, std::string, std::string, std::string>> next_single_node_net(
    const std::vector<NetlistNet>& nets, std::size_t& cursor) {
  while (cursor < nets.size()) {
    const NetlistNet& n = nets[cursor++];
    if (n.nodes.size() != 1) continue;
    const NetlistNode& node = n.nodes.front();
    return std::make_tuple(n.name, node.ref, node.pin, node.pinfunction, node.pintype);
  }
  return std::nullopt;
}

std::optional<std::tuple<std::string, std::string, std::string>> next_node_of_other_reference(
    const std::vector<NetlistNode>& nodes, std::string_view ref, std::size_t& cursor) {
  while (cursor < nodes.size()) {
    const NetlistNode& n = nodes[cursor++];
    if (n.ref != ref) return std::make_tuple(n.ref, n.pin, n.pinfunction);
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::size_t>> next_power_net(const std::vector<NetlistNet>& nets,
                                                                  std::size_t& cursor) {
  while (cursor < nets.size()) {
    const NetlistNet& n = nets[cursor++];
    if (std::any_of(n.nodes.begin(), n.nodes.end(),
                    [](const NetlistNode& x) { return x.pintype == "power_in" || x.pintype == "power_out"; }))
      return std::make_pair(n.name, n.nodes.size());
  }
  return std::nullopt;
}

json json_point_rounded(double x, double y) { return json::array({round4(x), round4(y)}); }

std::optional<json> next_pin_position_json(const std::vector<ReviewPin>& pins, std::size_t& cursor) {
  while (cursor < pins.size()) {
    const ReviewPin& p = pins[cursor++];
    if (p.hidden || (p.of_power_symbol && p.power_net)) continue;
    return json{{"ref", p.reference}, {"number", p.number}, {"at", json_point_rounded(p.x, p.y)}};
  }
  return std::nullopt;
}

json segment_pairs_json(const std::vector<ReviewWire>& segments) {
  json out = json::array();
  for (const ReviewWire& w : segments)
    out.push_back({{"a", json_point_rounded(w.x1, w.y1)}, {"b", json_point_rounded(w.x2, w.y2)}});
  return out;
}

CompiledNetlist compiled_netlist_from_kicad(const KicadNetlist& netlist, const SheetTree* tree) {
  CompiledNetlist out;
  out.source = "kicad-cli";
  out.notes = {"From kicad-cli's netlist."};
  // A unit is placed per sheet instance: the netlist's sheet path ("/" at the
  // root, "/<sheet uuid>/" below) plus the symbol's uuid name one placement.
  std::map<std::string, std::uint32_t> unit_of_uuid;
  if (tree && !tree->entries.empty()) {
    const std::string& root_path = tree->entries.front().path;
    for (const SheetEntry& e : tree->entries) {
      if (!e.file_index || !e.path.starts_with(root_path)) continue;
      const std::string sheet_stamps = e.path.substr(root_path.size()) + "/";
      for (const SexprNode& c : sexpr_children(tree->files[*e.file_index].sheet.doc.root))
        if (is_placed_symbol(c))
          if (auto uuid = node_uuid(c)) unit_of_uuid.emplace(sheet_stamps + " " + *uuid, symbol_unit_at(c, e.path));
    }
  }
  std::map<std::string, std::size_t> index;
  for (const NetlistComponent& c : netlist.components) {
    index[c.ref] = out.components.size();
    out.components.emplace_back(c.ref, c.value, c.libsource, c.footprint, c.description);
    std::uint32_t next_unit = 1;
    std::size_t pos = 0;
    const std::string& stamps = c.tstamps;
    while (pos < stamps.size()) {
      const std::size_t end = std::min(stamps.find(' ', pos), stamps.size());
      const std::string uuid = stamps.substr(pos, end - pos);
      pos = end + 1;
      if (uuid.empty()) continue;
      const auto known = unit_of_uuid.find(c.sheetpath + " " + uuid);
      const std::uint32_t unit = tree ? (known != unit_of_uuid.end() ? known->second : 1) : next_unit++;
      out.symbol_units.push_back({c.ref, unit, c.sheetpath + " " + uuid});
    }
  }
  // kicad-cli 10 writes a pin's function as "<name>_<number>" on every node;
  // the review matches pin names, so that suffix goes when all nodes carry it.
  std::size_t node_count = 0;
  const bool numbered_functions = std::all_of(netlist.nets.begin(), netlist.nets.end(), [&](const NetlistNet& net) {
    node_count += net.nodes.size();
    return std::all_of(net.nodes.begin(), net.nodes.end(),
                       [](const NetlistNode& n) { return n.pinfunction.ends_with("_" + n.pin); });
  }) && node_count > 0;
  for (const NetlistNet& net : netlist.nets) {
    const bool auto_named = net.name.starts_with("Net-(") || net.name.starts_with("unconnected-(");
    if (!auto_named && !net.name.starts_with("/")) out.power_nets.insert(net.name);
    for (const NetlistNode& n : net.nodes) {
      auto it = index.find(n.ref);
      if (it == index.end()) {
        // A node of a part the components list left out still counts.
        it = index.emplace(n.ref, out.components.size()).first;
        out.components.emplace_back(n.ref, "", "", "", "");
      }
      auto& pins = out.components[it->second].pins;
      if (std::none_of(pins.begin(), pins.end(), [&](const CompiledPin& p) { return p.number == n.pin; }))
        pins.push_back({n.pin,
                        numbered_functions ? n.pinfunction.substr(0, n.pinfunction.size() - n.pin.size() - 1)
                                           : n.pinfunction,
                        n.pintype, net.name});
    }
  }
  for (CompiledComponent& c : out.components)
    std::stable_sort(c.pins.begin(), c.pins.end(), [](const CompiledPin& a, const CompiledPin& b) {
      return designator_order(designator_sort_key(a.number), designator_sort_key(b.number));
    });
  for (std::size_t c = 0; c < out.components.size(); ++c)
    for (std::size_t p = 0; p < out.components[c].pins.size(); ++p)
      out.nets[out.components[c].pins[p].net].emplace_back(c, p);
  return out;
}

Result<NetlistSource> load_netlist_source(const NetlistSourceArgs& args, const fs::path& board) {
  auto given = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    std::string t(trim_ws(*v));
    if (t.empty()) return std::nullopt;
    return t;
  };
  if (std::optional<std::string> netlist_path = given(args.netlistPath)) {
    const std::string shown = to_forward_slashes(fs::path(*netlist_path));
    std::string text;
    if (std::optional<std::string> why = kplat::read_file(*netlist_path, text))
      return netlist_error("netlist_unreadable", "cannot read " + shown + ": " + *why,
                           SchReason::NetlistFileUnreadable);
    Result<KicadNetlist> read = parse_kicadxml_netlist(text);
    if (!read)
      return netlist_error("netlist_unparsable", read.error().message,
                           SchReason::NetlistFileUnparsable);
    return NetlistSource{std::move(*read), shown};
  }
  fs::path schematic;
  if (std::optional<std::string> s = given(args.schematicPath)) schematic = fs::path(*s);
  else if (std::optional<std::string> p = given(args.projectPath)) schematic = fs::path(*p).replace_extension("kicad_sch");
  else schematic = fs::path(board).replace_extension("kicad_sch");
  const std::string shown = to_forward_slashes(schematic);
  std::error_code ec;
  if (!fs::is_regular_file(schematic, ec))
    return netlist_error("schematic_not_found", "no schematic at " + shown,
                         SchReason::NetlistSchematicMissing);
  const KicadDetection detection = cached_kicad_install();
  if (detection.installs.empty() || !fs::is_regular_file(detection.installs.front().kicadCli, ec))
    return netlist_error("not_installed", "kicad-cli is needed to read the schematic's netlist and was not found",
                         SchReason::NetlistNeedsCli);
  Result<KicadNetlist> read = kept_netlist_from_schematic(detection.installs.front().kicadCli, schematic);
  if (!read) return read.error();
  return NetlistSource{std::move(*read), shown};
}

}  // namespace kcore
