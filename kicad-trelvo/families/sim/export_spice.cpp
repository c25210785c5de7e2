// kicad_export_spice: KiCad's SPICE netlist of a schematic and what it holds.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/sim/circuit_text.h"
#include "kicad-core/sim/script_filter.h"
#include "kicad-core/sim/spice_export.h"
#include "kicad-trelvo/args.h"
#include "kicad-trelvo/families/sim/handlers.h"
#include "kicad-trelvo/families/sim/sim_common.h"
#include "kicad-trelvo/replies.h"

namespace trelvo::verbs_sim {

namespace fs = std::filesystem;
using json = nlohmann::json;

json export_spice(const json& args) {
  auto resolved = resolve_sch_path(args);
  if (json* failed = std::get_if<json>(&resolved)) return *failed;
  const fs::path& sch = std::get<fs::path>(resolved);
  const std::string format = string_arg(args, "format").value_or("spice");
  if (format != "spice" && format != "spicemodel") return error_reply("bad_args", "format is spice or spicemodel", "");
  std::error_code ec;
  fs::path out = string_arg(args, "outputPath") ? fs::path(*string_arg(args, "outputPath"))
                                                : fs::path(sch).replace_extension("cir");
  out = fs::absolute(out, ec).lexically_normal();
  if (kcore::is_kicad_design_file(out))
    return error_reply("bad_args",
                       "outputPath " + kcore::to_forward_slashes(out) +
                           " names a KiCad design file; the SPICE netlist never replaces one. Nothing was written",
                       "Give outputPath a .cir (or .sp, .spice) name, or omit it for the sheet's name with .cir.");

  auto kicad = exporting_kicad();
  if (json* failed = std::get_if<json>(&kicad)) return *failed;
  const ExportingKicad& cli = std::get<ExportingKicad>(kicad);
  // kicad-cli writes into a private file; the netlist reaches the caller's
  // path in one rename, an existing file kept as its backup.
  kcore::Result<kcore::SpiceExport> exported = kcore::export_spice_with_parts(cli.cli, sch, format);
  if (!exported) return export_failure_reply(exported.error());
  std::string* text = &exported->text;
  // A field value can carry line breaks into the netlist: whoever runs it
  // must not run commands hidden in a part's value. The designer's own
  // directives stay as KiCad wrote them when no value holds a line break.
  const kcore::NotSimulated& left_out = exported->notSimulated;
  const kcore::FilteredCircuit filtered =
      left_out.fieldLineBreaks ? kcore::filter_script_lines(kcore::circuit_lines(*text)) : kcore::FilteredCircuit{};
  if (!filtered.removed.empty()) {
    text->clear();
    for (std::size_t i = 0; i < filtered.lines.size(); ++i) *text += (i ? "\n" : "") + filtered.lines[i];
  }
  kcore::Result<std::optional<fs::path>> written = kcore::publish_export_file(out, *text);
  if (!written) return error_reply("export_failed", written.error().message, "");

  json reply = kcore::spice_netlist_summary(*text);
  const std::string shown = kcore::to_forward_slashes(out);
  reply["success"] = true;
  reply["path"] = shown;
  reply["format"] = format;
  reply["dialect"] = "ngspice";
  reply["output"] = "SPICE netlist of " + kcore::to_forward_slashes(sch) + " written to " + shown;
  reply["_hint"] = "kicad_simulate {schPath, analysis, probes} runs it through KiCad's ngspice.";
  reply["notSimulated"] = left_out.references;
  if (*written) reply["backup"] = kcore::to_forward_slashes(**written);
  if (!filtered.removed.empty()) {
    reply["removedLines"] = kcore::removed_lines_json(filtered.removed);
    reply["warning"] = std::to_string(filtered.removed.size()) +
                       " line(s) that ngspice would run as commands were turned into comments (removedLines)";
  }
  return reply;
}

}  // namespace trelvo::verbs_sim
