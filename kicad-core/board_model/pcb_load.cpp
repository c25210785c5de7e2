// Loading a board for an edit, and the helpers board verbs use on it.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <system_error>


#include <nlohmann/json.hpp>

#include "kicad-core/board_model/pcb.h"
#include "kicad-platform/json_read.h"
#include "kicad-core/base/reasons.h"
#include "kicad-platform/child_output.h"
#include "kicad-core/board_model/pcb_geometry.h"
#include "kicad-core/board_model/text_validation.h"
#include "kicad-core/sexpr/token_tree.h"
#include "kicad-core/sexpr/scan.h"
#include "kicad-platform/files.h"
#include "kicad-platform/machine.h"

namespace kcore {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

CoreError load_error(std::string code, std::string message, BoardReason reason) {
  return with_reason(core_error(std::move(code), std::move(message)), reason);
}

bool read_bytes(const fs::path& path, std::string& out, std::string& error) {
  if (std::optional<std::string> why = kplat::read_file(path, out)) {
    error = std::move(*why);
    return false;
  }
  return true;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::optional<std::string> machine_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

json NetChoice::net() const { return net_ref_json(by_name, NetRef{code, name}); }

json PlacedPad::net() const {
  NetRef ref{net_code, std::nullopt};
  if (!net_name.empty()) ref.name = net_name;
  return net_ref_json(by_name, ref);
}

bool lock_is_ours_or_broken(const fs::path& lock) {
  std::string bytes, error;
  if (!read_bytes(lock, bytes, error)) bytes.clear();
  const json doc = kplat::outside_json_or_discarded(lossy_utf8(bytes));
  if (doc.is_discarded()) return true;
  const json* host = arg_ptr(doc, "hostname");
  if (!host || !host->is_string()) return true;
  const std::string me = this_machine_name();
  return !me.empty() && iequals_ascii(me, host->get_ref<const std::string&>());
}

std::optional<fs::path> kicad_lock_file(const fs::path& document) {
  const fs::path lock =
      document.parent_path() / ("~" + document.filename().string() + ".lck");
  std::error_code ec;
  if (fs::exists(lock, ec)) return lock;
  return std::nullopt;
}

std::string this_machine_name() {
  if (auto v = machine_env("COMPUTERNAME")) return *v;
  if (auto v = machine_env("HOSTNAME")) return *v;
  // Windows always sets COMPUTERNAME; shells here rarely export HOSTNAME, and
  // KiCad writes the system's host name into its locks.
  return kplat::host_name();
}

Result<BoardFile> read_board_for_edit(const std::optional<std::string>& file, bool read_only,
                                      const KicadProcessProbe& probe, BoardBytes bytes) {
  if (!file || file->empty())
    return load_error("missing_arg", "No filePath specified", BoardReason::board_path_missing);
  const fs::path path(*file);

  if (!read_only) {
    if (auto lock = kicad_lock_file(path)) {
      const kplat::KicadProcesses running = probe ? probe() : kplat::running_kicad_pids();
      if (running.running == kplat::KicadRunning::no && lock_is_ours_or_broken(*lock)) {
        std::error_code ec;
        fs::remove(*lock, ec);  // a failure leaves the lock, which then refuses below
      }
      if (kicad_lock_file(path))
        return load_error("board_open",
                          "This board is open in KiCad; file routing would conflict with live "
                          "edits",
                          BoardReason::board_open_for_file_routing);
    }
  }

  const std::string name = file_name_string(path);
  if (!ascii_lower(name).ends_with(".kicad_pcb"))
    return load_error("not_a_board", "not a board file: " + name, BoardReason::board_name_not_pcb);
  std::error_code ec;
  if (!fs::exists(path, ec))
    return load_error("board_not_found", "board not found: " + *file, BoardReason::board_missing);
  kplat::FileText text;
  std::string error;
  if (std::optional<std::string> why = kplat::read_file_text(path, text, bytes == BoardBytes::View)) {
    // A large file is judged by its head before it is read whole.
    if (why->find(kplat::kWrongHead) != std::string::npos)
      return load_error("not_a_board", "file does not start with '(kicad_pcb'", BoardReason::board_text_not_pcb);
    error = std::move(*why);
  }
  if (error.empty() && !kplat::is_valid_utf8(text)) error = "stream did not contain valid UTF-8";
  if (!error.empty())
    return load_error("board_unreadable", "could not read board: " + error, BoardReason::board_unreadable);
  const std::string_view body = text.view().substr(sexpr_scan::skip_unicode_ws(text, 0));
  if (!body.starts_with("(kicad_pcb"))
    return load_error("not_a_board", "file does not start with '(kicad_pcb'", BoardReason::board_text_not_pcb);
  return BoardFile{*file, std::move(text)};
}

Status check_board_closes(const std::string& file) {
  kplat::FileText text;
  if (kplat::read_file_text(fs::path(file), text, true)) return ok_status();  // the steps say why they cannot read it
  const TokenTreeShape shape = token_tree_shape(text.view());
  if (shape.root_is_list && !shape.root_closes)
    return load_error("board_unparsable", "could not parse board: " + std::string(kBoardNeverCloses),
                      BoardReason::board_unparsable);
  return ok_status();
}

namespace {

Result<LoadedBoard> load_board_read_as(const std::optional<std::string>& board_file, bool read_only,
                                       const KicadProcessProbe& probe, PcbDetail detail) {
  Result<BoardFile> file = read_board_for_edit(board_file, read_only, probe);
  if (!file) return file.error();
  Result<Pcb> pcb = parse_pcb(file->text, file->path, detail);
  if (!pcb)
    return load_error("board_unparsable", "could not parse board: " + pcb.error().message,
                      BoardReason::board_unparsable);
  return LoadedBoard{std::move(*pcb), std::move(file->path), std::move(file->text)};
}

}  // namespace

Result<LoadedBoard> load_board_for_edit(const std::optional<std::string>& board_file, bool read_only,
                                        const KicadProcessProbe& probe) {
  return load_board_read_as(board_file, read_only, probe, PcbDetail::Parts);
}

Result<LoadedBoard> load_board_for_copper(const std::optional<std::string>& board_file,
                                          const KicadProcessProbe& probe) {
  return load_board_read_as(board_file, false, probe, PcbDetail::Copper);
}

NetAsk net_named(std::string name) {
  std::string shown = python_repr(json(name));
  return NetAsk{std::move(name), std::move(shown)};
}

Result<NetChoice> resolve_net_name(const Pcb& pcb, const NetAsk& requested) {
  if (const std::string* name = std::get_if<std::string>(&requested.key)) {
    for (const PcbNet& n : pcb.nets)
      if (n.name == *name) return NetChoice{n.code, *name, pcb.nets_by_name};
  } else if (const std::int64_t* code = std::get_if<std::int64_t>(&requested.key)) {
    if (pcb.nets_by_name && *code == 0) return NetChoice{std::nullopt, "", true};
    if (!pcb.nets_by_name)
      for (const PcbNet& n : pcb.nets)
        if (n.code == *code) return NetChoice{*code, n.name, false};
  }
  json names = json::array();
  for (std::size_t i = 0; i < pcb.nets.size() && i < 60; ++i) names.push_back(pcb.nets[i].name);
  CoreError err = core_error("unknown_net", "No exact net matching " + requested.shown);
  err = with_detail(std::move(err), "nets", std::move(names));
  return with_reason(std::move(err), BoardReason::net_not_exact);
}

geo::Pose footprint_pose(const PcbFootprint& fp) {
  if (!fp.at) return {};
  return {fp.at->x, fp.at->y, fp.at->rotation.value_or(0)};
}

geo::PadLocal pad_local(const PcbPad& pad) {
  return {pad.x.value_or(0), pad.y.value_or(0), pad.width.value_or(0), pad.height.value_or(0), pad.rotation.value_or(0)};
}

std::vector<PadOnBoard> pads_on_board(const Pcb& pcb) {
  std::vector<PadOnBoard> out;
  for (const PcbFootprint& f : pcb.footprints) {
    const geo::Pose pose = footprint_pose(f);
    for (const PcbPad& p : f.pads) {
      if (!p.x || !p.y) continue;
      out.push_back({&f, &p, geo::pad_in_board(pad_local(p), pose.rotation_deg, pose)});
    }
  }
  return out;
}

bool layers_have_copper_on(const std::vector<std::string>& layers, std::string_view layer) {
  for (const std::string& l : layers) {
    if (l == layer || l == "*.Cu") return true;
    // Older files write the two outer layers of a through-hole pad so.
    if (l == "F&B.Cu" && (layer == "F.Cu" || layer == "B.Cu")) return true;
  }
  return false;
}

std::vector<PlacedPad> collect_board_pads(const Pcb& pcb) {
  std::vector<PlacedPad> out;
  for (const PadOnBoard& on : pads_on_board(pcb)) {
    const PcbFootprint& f = *on.footprint;
    const PcbPad& p = *on.pad;
    PlacedPad pad;
    pad.reference = f.reference;
    pad.number = p.number;
    pad.name = f.reference + "." + p.number;
    if (p.net) {
      pad.net_code = p.net->code;
      pad.net_name = p.net->name.value_or("");
    }
    pad.by_name = pcb.nets_by_name;
    pad.pad_type = p.pad_type;
    pad.layers = p.layers;
    pad.footprint_layer = f.layer.value_or("");
    pad.lib_id = f.lib_id;
    pad.x = round_nm(on.frame.centre.x);
    pad.y = round_nm(on.frame.centre.y);
    out.push_back(std::move(pad));
  }
  return out;
}

std::optional<std::string> first_copper_layer(std::vector<PcbLayer>::const_iterator& it,
                                              std::vector<PcbLayer>::const_iterator end) {
  for (; it != end; ++it) {
    if (it->name.ends_with(".Cu")) return (it++)->name;
  }
  return std::nullopt;
}

std::vector<std::string> copper_layer_names(const std::vector<PcbLayer>& layers) {
  std::vector<std::string> out;
  auto it = layers.cbegin();
  while (auto name = first_copper_layer(it, layers.cend())) out.push_back(std::move(*name));
  return out;
}

std::optional<double> most_common_value(std::vector<double> values) {
  std::erase_if(values, [](double v) { return std::isnan(v); });
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  std::optional<double> best;
  std::size_t best_count = 0;
  for (std::size_t i = 0; i < values.size();) {
    std::size_t j = i;
    while (j < values.size() && values[j] == values[i]) ++j;
    if (j - i > best_count) {  // sorted ascending, so a tie keeps the smaller
      best_count = j - i;
      best = values[i];
    }
    i = j;
  }
  return best;
}

}  // namespace kcore
