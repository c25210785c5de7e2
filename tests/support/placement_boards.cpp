#include "tests/support/placement_boards.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "kicad-core/board_edit/new_items.h"
#include "kicad-core/board_edit/primitives.h"
#include "kicad-core/board_edit/routines.h"
#include "kicad-core/board_edit/write_road.h"
#include "kicad-core/board_model/board_reads.h"
#include "kicad-core/board_model/board_template.h"
#include "kicad-core/board_model/layer_stack.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/board_model/snapshot.h"
#include "kicad-core/sexpr/span_tree.h"
#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"

namespace trelvo_test {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path copy_demo_board(const fs::path& board, const fs::path& dir) {
  const fs::path to = dir / board.parent_path().filename();
  fs::create_directories(to);
  for (const fs::directory_entry& e : fs::directory_iterator(board.parent_path())) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".kicad_pcb" || ext == ".kicad_pro" || ext == ".kicad_dru"))
      fs::copy_file(e.path(), to / e.path().filename(), fs::copy_options::overwrite_existing);
  }
  return to / board.filename();
}

json engine_board_of(const fs::path& board) {
  auto snap = kcore::read_board_snapshot(read_file(board), board.string(), true);
  if (const auto* msg = std::get_if<std::string>(&snap)) {
    ADD_FAILURE() << board << ": " << *msg;
    return json::object();
  }
  return std::get<json>(snap);
}

json layer_stack_of(const fs::path& board) {
  kcore::Result<json> stack = kcore::read_layer_stack(read_file(board));
  if (!stack) {
    ADD_FAILURE() << board << ": " << stack.error().message;
    return json::object();
  }
  return *stack;
}

json silk_state_of(const fs::path& board) {
  kcore::Result<json> silk = kcore::read_silk_state(read_file(board), true);
  if (!silk) {
    ADD_FAILURE() << board << ": " << silk.error().message;
    return json::object();
  }
  return *silk;
}

json courtyard_bodies(const fs::path& board) {
  kcore::Result<kcore::SexprDoc> doc = kcore::read_board_sexpr(read_file(board));
  json out = json::array();
  if (!doc) {
    ADD_FAILURE() << board << ": " << doc.error().message;
    return out;
  }
  const auto& top = kcore::sexpr_children(doc->root);
  for (std::size_t i = 1; i < top.size(); ++i) {
    const kcore::SexprNode& fp = top[i];
    if (!kcore::sexpr_head_is(fp, "footprint")) continue;
    const kcore::SexprNode* layer = kcore::sexpr_find_child(fp, "layer");
    const bool bottom = layer && kcore::sexpr_arg(*layer, 0).value_or("").starts_with("B");
    const kcore::SexprNode* field = kcore::find_fp_field(fp, "Reference");
    const std::optional<std::string> ref = field ? kcore::sexpr_arg(*field, 1) : std::nullopt;
    const auto pts = kcore::footprint_layer_points(fp, bottom ? "B.CrtYd" : "F.CrtYd");
    if (!ref || pts.empty()) continue;
    double x0 = pts[0].x, x1 = x0, y0 = pts[0].y, y1 = y0;
    for (const auto& p : pts) x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    // KiCad's y runs down: the standard frame's box is the mirror.
    out.push_back({{"ref", *ref}, {"x0", x0}, {"y0", -y1}, {"x1", x1}, {"y1", -y0}, {"z0", 0}, {"z1", 1},
                   {"side", bottom ? "bottom" : "top"}});
  }
  return out;
}

json kicad_drc(const fs::path& board, bool refill_zones) {
  const fs::path out = board.parent_path() / (board.stem().string() + "-drc.json");
  fs::remove(out);
  std::vector<std::string> argv = {"pcb", "drc", "--format", "json", "--severity-all", "-o", out.string()};
  if (refill_zones) argv.push_back("--refill-zones");
  argv.push_back(board.string());
  const kplat::ChildRun run = run_kicad_cli(kCli10, argv);
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text << run.stdout_text;
  const std::string text = read_file(out);
  if (text.empty()) {
    ADD_FAILURE() << "kicad-cli 10 wrote no DRC report for " << board << ": " << run.stderr_text;
    return json::object();
  }
  const json report = json::parse(text);
  EXPECT_EQ(report.value("kicad_version", "").rfind("10.", 0), 0u) << "not KiCad 10: " << report.value("kicad_version", "");
  return report;
}

std::map<std::string, int> drc_grown(const json& before, const json& after, const std::set<std::string>& types) {
  std::map<std::string, int> out;
  const auto b = drc_counts(before), a = drc_counts(after);
  for (const std::string& t : types) {
    const int was = b.count(t) ? b.at(t) : 0, now = a.count(t) ? a.at(t) : 0;
    if (now > was) out[t] = now - was;
  }
  return out;
}

std::vector<std::string> drc_item_refs(const json& violation) {
  std::vector<std::string> out;
  for (const json& item : violation.value("items", json::array())) {
    std::string d = item.value("description", "");
    const std::size_t at = d.find("Footprint ");
    if (at == std::string::npos) continue;
    d = d.substr(at + 10);
    out.push_back(d.substr(0, d.find_first_of(" \t[")));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, int> drc_counts(const json& report) {
  std::map<std::string, int> out;
  if (report.contains("violations"))
    for (const json& v : report["violations"]) ++out[v.value("type", "?")];
  return out;
}

namespace {

std::string pad_nets_text(std::string_view fp, const std::function<std::string(const std::string&)>& net_of) {
  kcore::Result<kcore::SpanDoc> tree = kcore::parse_span_tree(fp);
  EXPECT_TRUE(tree) << "library footprint does not parse";
  if (!tree) return std::string(fp);
  std::vector<kcore::TextEdit> edits;
  for (const kcore::SpanNode* pad : kcore::span_children_named(tree->children(), "pad")) {
    const std::string number(kcore::span_text_at(pad->children(), 1).value_or(""));
    if (number.empty()) continue;
    const std::string net = net_of(number);
    if (net.empty()) continue;
    edits.push_back({pad->end - 1, pad->end - 1, " (net " + kcore::json_string_literal(net) + ")"});
  }
  kcore::Result<std::string> out = kcore::apply_text_edits(fp, std::move(edits));
  EXPECT_TRUE(out);
  return out ? *out : std::string(fp);
}

}  // namespace

std::vector<ScratchPart> fanout_packages() {
  // A ground ball in every column 1 and every pin ending in 0.
  auto balls = [](const std::string& ref) {
    return [ref](const std::string& pad) {
      if (pad.size() >= 2 && (pad.back() == '0' || (pad.back() == '1' && !std::isdigit(pad[pad.size() - 2]))))
        return std::string("GND");
      return ref + "_" + pad;
    };
  };
  return {
      {"Package_BGA", "BGA-100_6.0x6.0mm_Layout11x11_P0.5mm_Ball0.3mm_Pad0.25mm_NSMD", "U1", 15, 15, balls("U1")},
      {"Package_BGA", "BGA-121_9.0x9.0mm_Layout11x11_P0.8mm_Ball0.4mm_Pad0.35mm_NSMD", "U2", 40, 16, balls("U2")},
      {"Package_BGA", "BGA-100_11.0x11.0mm_Layout10x10_P1.0mm_Ball0.5mm_Pad0.4mm_NSMD", "U3", 72, 18, balls("U3")},
      {"Package_DFN_QFN", "QFN-32-1EP_5x5mm_P0.5mm_EP3.45x3.45mm", "U4", 20, 50,
       [](const std::string& pad) { return pad == "33" || pad == "8" ? std::string("GND") : "U4_" + pad; }},
      {"Package_QFP", "LQFP-48_7x7mm_P0.5mm", "U5", 55, 50,
       [](const std::string& pad) { return std::stoi(pad) % 12 == 0 ? std::string("GND") : "U5_" + pad; }},
  };
}

json fine_pitch_rules() {
  return {{"min_clearance", 0.1},       {"min_track_width", 0.1},       {"min_via_diameter", 0.4},
          {"min_through_hole_diameter", 0.2}, {"min_via_annular_width", 0.1}, {"min_hole_to_hole", 0.25},
          {"min_hole_clearance", 0.1},  {"min_copper_edge_clearance", 0.2}};
}

void write_scratch_board(const fs::path& board, int layers, double w, double h, const std::vector<ScratchPart>& parts,
                         const json& rules, double clearance) {
  kcore::Result<std::string> text = kcore::blank_board_template(std::nullopt, layers);
  ASSERT_TRUE(text) << text.error().message;
  std::vector<std::string> items;
  items.push_back("\t(gr_rect (start 0 0) (end " + std::to_string(w) + " " + std::to_string(h) +
                  ") (stroke (width 0.05) (type default)) (fill no) (layer \"Edge.Cuts\") (uuid \"" +
                  "0a000000-0000-4000-8000-000000000001\"))");
  for (const ScratchPart& p : parts) {
    const fs::path lib = kFootprintLibs / (p.library + ".pretty") / (p.name + ".kicad_mod");
    const std::string lib_text = read_file(lib);
    ASSERT_FALSE(lib_text.empty()) << "missing library footprint " << lib << " (kicad-footprints)";
    kcore::Result<std::string> fp = kcore::library_instance(lib_text, p.library + ":" + p.name, p.x, p.y, 0, false,
                                                            p.ref, std::nullopt, layers);
    ASSERT_TRUE(fp) << fp.error().message;
    items.push_back("\t" + pad_nets_text(*fp, p.net));
  }
  write_file(board, kcore::append_board_items(*text, items));
  json project = {{"board", {{"design_settings", {{"rules", rules}}}}},
                  {"meta", {{"filename", board.stem().string() + ".kicad_pro"}, {"version", 3}}},
                  {"net_settings",
                   {{"classes",
                     {{{"name", "Default"}, {"clearance", clearance}, {"track_width", 0.1}, {"via_diameter", 0.4},
                       {"via_drill", 0.2}, {"microvia_diameter", 0.3}, {"microvia_drill", 0.1},
                       {"diff_pair_gap", 0.1}, {"diff_pair_width", 0.1}, {"diff_pair_via_gap", 0.1},
                       {"priority", 2147483647}}}},
                    {"meta", {{"version", 4}}}}}};
  write_file(board.parent_path() / (board.stem().string() + ".kicad_pro"), project.dump(2));
}

namespace placement_boards_file {

// The closed-file write road, worded as much of a reply as these tests read.
json write_on_file(const fs::path& board, const kcore::BoardEditRoutine& routine) {
  kcore::BoardEditRequest request;
  request.source = kcore::EditSource::File;
  request.boardFile = board.string();
  const kcore::BoardEditOutcome out = kcore::write_board_edit(request, routine);
  if (!out.ok())
    return {{"success", false}, {"errorCode", out.error ? out.error->code : ""},
            {"error", out.error ? out.error->message : ""}};
  return {{"success", true}, {"verified", out.file.verified}, {"revision", out.file.revision}};
}

}  // namespace placement_boards_file

json move_footprints_on_file(const fs::path& board, const json& moves) {
  auto routine = [&](const kcore::BoardToEdit& board) -> kcore::Result<kcore::BoardEditResult> {
    const std::string_view text = board.text();
    kcore::Result<kcore::SpanDoc> root = board.spans();
    if (!root) return root.error();
    std::vector<kcore::FootprintReplacement> pairs;
    for (const kcore::SpanNode* fp : kcore::footprints_of_board(root->children())) {
      const std::string ref = kcore::footprint_reference(fp->children());
      for (const json& m : moves) {
        if (m["ref"] != ref) continue;
        // The standard frame has y up; the file has KiCad's y down. Angles are the same.
        kcore::Result<std::string> moved =
            kcore::set_footprint_placement(text.substr(fp->start, fp->end - fp->start),
                                           m["x"].get<double>(), -m["y"].get<double>(), m["rotation"].get<double>());
        if (!moved) return moved.error();
        pairs.push_back({fp, *moved});
      }
    }
    return kcore::plan_footprint_replacements(board, pairs, "Zelk: place planned parts", json::object(), false);
  };
  return placement_boards_file::write_on_file(board, routine);
}

json add_footprint_on_file(const fs::path& board, const std::string& library, const std::string& name, double x,
                           double y, const std::string& reference) {
  const std::string lib = read_file(kFootprintLibs / (library + ".pretty") / (name + ".kicad_mod"));
  EXPECT_FALSE(lib.empty()) << "missing library footprint " << library << ":" << name << " (kicad-footprints)";
  kcore::AddFootprintRequest request;
  request.library = kcore::LibraryFootprint{lib, library + ":" + name};
  request.x = x;
  request.y = -y;  // the standard frame has y up
  request.reference = reference;
  return placement_boards_file::write_on_file(
      board, [&](const kcore::BoardToEdit& text) { return kcore::add_footprint_routine(request, text); });
}

std::vector<double> library_courtyard(const std::string& library, const std::string& name) {
  const std::string lib = read_file(kFootprintLibs / (library + ".pretty") / (name + ".kicad_mod"));
  kcore::Result<kcore::SexprDoc> doc = kcore::parse_sexpr_file(lib);
  EXPECT_TRUE(doc) << library << ":" << name;
  if (!doc) return {0, 0, 0, 0};
  const auto pts = kcore::footprint_layer_points(doc->root, "F.CrtYd");
  EXPECT_FALSE(pts.empty()) << library << ":" << name << " has no courtyard";
  if (pts.empty()) return {0, 0, 0, 0};
  double x0 = pts[0].x, x1 = x0, y0 = pts[0].y, y1 = y0;
  for (const auto& p : pts) x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  return {x0, -y1, x1, -y0};
}

json place_designators_on_file(const fs::path& board, const json& names) {
  auto routine = [&](const kcore::BoardToEdit& board) -> kcore::Result<kcore::BoardEditResult> {
    const std::string_view text = board.text();
    kcore::Result<kcore::SpanDoc> root = board.spans();
    if (!root) return root.error();
    std::vector<kcore::TextEdit> edits;
    for (const kcore::SpanNode* fp : kcore::footprints_of_board(root->children())) {
      const std::string ref = kcore::footprint_reference(fp->children());
      const json* name = nullptr;
      for (const json& n : names)
        if (n["ref"] == ref) name = &n;
      if (!name) continue;
      const auto [fx, fy, fr] = kcore::span_at(fp->children());
      const bool back = kcore::footprint_layer(fp->children()).starts_with("B");
      // The anchor in KiCad's frame, then in the footprint's own (rotation turns back).
      const double ax = (*name)["x"].get<double>() - fx, ay = -(*name)["y"].get<double>() - fy;
      const double r = fr * M_PI / 180, c = std::cos(r), sn = std::sin(r);
      const double lx = ax * c - ay * sn, ly = ax * sn + ay * c;
      const double size = (*name)["size"].get<double>();
      for (const kcore::SpanNode* prop : kcore::span_children_named(fp->children(), "property")) {
        if (kcore::span_text_at(prop->children(), 1) != std::optional<std::string_view>("Reference")) continue;
        if (const kcore::SpanNode* at = kcore::span_find_child(prop->children(), "at"))
          edits.push_back({at->start, at->end, kcore::at_sexpr(lx, ly, (*name)["rotation"].get<double>())});
        const std::string effects = "(effects (font (size " + kcore::fmt_mm(size) + " " + kcore::fmt_mm(size) +
                                    ") (thickness " + kcore::fmt_mm(std::max(size * 0.15, 0.12)) + "))" +
                                    (name->value("centred", false) ? std::string(back ? " (justify mirror)" : "")
                                                                   : std::string(" (justify left bottom") +
                                                                         (back ? " mirror" : "") + ")") +
                                    ")";
        if (const kcore::SpanNode* e = kcore::span_find_child(prop->children(), "effects"))
          edits.push_back({e->start, e->end, effects});
      }
    }
    kcore::BoardEditResult result;
    kcore::Result<std::string> edited = kcore::apply_text_edits(text, std::move(edits));
    if (!edited) return edited.error();
    result.text = *edited;
    result.undoLabel = "Zelk: place designators";
    return result;
  };
  return placement_boards_file::write_on_file(board, routine);
}

void write_route_calls(const fs::path& board, const json& calls, const json& snapshot) {
  const std::string text = read_file(board);
  kcore::Result<kcore::Pcb> pcb = kcore::parse_pcb(text, board.string());
  ASSERT_TRUE(pcb) << pcb.error().message;
  std::map<std::string, std::pair<double, double>> pads;
  for (const json& p : snapshot["pads"])
    pads.emplace(p["ref"].get<std::string>() + "." + p["name"].get<std::string>(),
                 std::pair{p["x"].get<double>(), p["y"].get<double>()});
  std::vector<std::string> items;
  std::set<std::tuple<double, double, std::string>> vias;
  for (const json& call : calls) {
    const json net_name = call["net"];
    kcore::Result<kcore::NetChoice> net = kcore::resolve_net_name(*pcb, kcore::net_named(net_name.get<std::string>()));
    ASSERT_TRUE(net) << net_name;
    for (const json& path : call["paths"]) {
      std::optional<std::tuple<double, double, std::string>> last;
      for (const json& point : path) {
        std::tuple<double, double, std::string> at;
        if (point.contains("pad")) {
          const auto it = pads.find(point["pad"].get<std::string>());
          ASSERT_NE(it, pads.end()) << point;
          at = {it->second.first, it->second.second, call["layer"].get<std::string>()};
        } else {
          at = {point["x"].get<double>(), point["y"].get<double>(), point["layer"].get<std::string>()};
        }
        if (last) {
          const auto& [x0, y0, l0] = *last;
          const auto& [x1, y1, l1] = at;
          if (l0 == l1) {
            items.push_back(kcore::segment_sexpr(x0, -y0, x1, -y1, call["width"].get<double>(), l0, *net));
          } else if (vias.insert({x1, y1, net->name}).second) {
            items.push_back(kcore::via_sexpr(x1, -y1, call["viaSize"].get<double>(), call["viaDrill"].get<double>(),
                                             {"F.Cu", "B.Cu"}, *net));
          }
        }
        last = at;
      }
    }
  }
  auto written = kcore::write_planned_copper(board, kcore::append_board_items(text, items), false, text);
  if (!written) FAIL() << written.error().code << ": " << written.error().message;
}

double ratsnest_total(const json& snapshot, const std::function<bool(const std::string&)>& want) {
  std::map<std::string, std::vector<std::pair<double, double>>> nets;
  for (const json& p : snapshot["pads"]) {
    const std::string net = p.value("net", "");
    if (net.empty() || (want && !want(net))) continue;
    nets[net].emplace_back(p["x"].get<double>(), p["y"].get<double>());
  }
  double total = 0;
  for (const auto& [net, pts] : nets) {
    const std::size_t n = pts.size();
    std::vector<double> key(n, std::numeric_limits<double>::infinity());
    std::vector<bool> done(n, false);
    if (n) key[0] = 0;
    for (std::size_t round = 0; round < n; ++round) {
      std::size_t u = n;
      for (std::size_t i = 0; i < n; ++i)
        if (!done[i] && (u == n || key[i] < key[u])) u = i;
      done[u] = true;
      total += key[u];
      for (std::size_t i = 0; i < n; ++i)
        if (!done[i])
          key[i] = std::min(key[i], std::hypot(pts[i].first - pts[u].first, pts[i].second - pts[u].second));
    }
  }
  return total;
}

}  // namespace trelvo_test
