#include "kicad-core/board_model/board_template.h"


#include <nlohmann/json.hpp>

#include "kicad-platform/json_read.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/base/util.h"
#include "kicad-platform/files.h"

namespace kcore {

namespace {

// What KiCad 10 writes for a new board, with two copper layers; inner layers
// and the title block are spliced in.
constexpr std::string_view kTemplate = R"TPL(
(kicad_pcb
	(version 20260206)
	(generator "pcbnew")
	(generator_version "10.0")
	(general
		(thickness 1.6)
		(legacy_teardrops no)
	)
	(paper "A4")
	(layers
		(0 "F.Cu" signal)
		(2 "B.Cu" signal)
		(9 "F.Adhes" user "F.Adhesive")
		(11 "B.Adhes" user "B.Adhesive")
		(13 "F.Paste" user)
		(15 "B.Paste" user)
		(5 "F.SilkS" user "F.Silkscreen")
		(7 "B.SilkS" user "B.Silkscreen")
		(1 "F.Mask" user)
		(3 "B.Mask" user)
		(17 "Dwgs.User" user "User.Drawings")
		(19 "Cmts.User" user "User.Comments")
		(21 "Eco1.User" user "User.Eco1")
		(23 "Eco2.User" user "User.Eco2")
		(25 "Edge.Cuts" user)
		(27 "Margin" user)
		(31 "F.CrtYd" user "F.Courtyard")
		(29 "B.CrtYd" user "B.Courtyard")
		(35 "F.Fab" user)
		(33 "B.Fab" user)
		(39 "User.1" user)
		(41 "User.2" user)
		(43 "User.3" user)
		(45 "User.4" user)
	)
	(setup
		(pad_to_mask_clearance 0)
		(allow_soldermask_bridges_in_footprints no)
		(tenting
			(front yes)
			(back yes)
		)
		(covering
			(front no)
			(back no)
		)
		(plugging
			(front no)
			(back no)
		)
		(capping no)
		(filling no)
		(pcbplotparams
			(layerselection 0x00000000_00000000_55555555_5755f5ff)
			(plot_on_all_layers_selection 0x00000000_00000000_00000000_00000000)
			(disableapertmacros no)
			(usegerberextensions no)
			(usegerberattributes yes)
			(usegerberadvancedattributes yes)
			(creategerberjobfile yes)
			(dashed_line_dash_ratio 12)
			(dashed_line_gap_ratio 3)
			(svgprecision 4)
			(plotframeref no)
			(mode 1)
			(useauxorigin no)
			(pdf_front_fp_property_popups yes)
			(pdf_back_fp_property_popups yes)
			(pdf_metadata yes)
			(pdf_single_document no)
			(dxfpolygonmode yes)
			(dxfimperialunits yes)
			(dxfusepcbnewfont yes)
			(psnegative no)
			(psa4output no)
			(plot_black_and_white yes)
			(sketchpadsonfab no)
			(plotpadnumbers no)
			(hidednponfab no)
			(sketchdnponfab yes)
			(crossoutdnponfab yes)
			(subtractmaskfromsilk no)
			(outputformat 1)
			(mirror no)
			(drillshape 1)
			(scaleselection 1)
			(outputdirectory "")
		)
	)
	(embedded_fonts no)
)
)TPL";

constexpr std::string_view kFrontCopperLine = "\t\t(0 \"F.Cu\" signal)\n";
constexpr std::string_view kPaperLine = "\t(paper \"A4\")\n";

}  // namespace

Result<std::string> blank_board_template(const std::optional<std::string>& title, int copper_layers) {
  if (copper_layers < 2 || copper_layers > 32 || copper_layers % 2 != 0)
    return core_error("invalid_args", "layers must be an even number from 2 to 32 (got " +
                                          std::to_string(copper_layers) + ")");
  std::string text(kTemplate.substr(1));  // the raw literal opens with a line feed
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);

  const std::size_t front = text.find(kFrontCopperLine);
  if (front == std::string::npos)
    return core_error("internal_error", "the blank board template has no F.Cu layer line");
  std::string inner;
  for (int i = 1; i <= copper_layers - 2; ++i)
    inner += "\t\t(" + std::to_string(2 * i + 2) + " \"In" + std::to_string(i) + ".Cu\" signal)\n";
  text.insert(front + kFrontCopperLine.size(), inner);

  if (title) {
    const std::size_t paper = text.find(kPaperLine);
    if (paper != std::string::npos)
      text.insert(paper + kPaperLine.size(),
                  "\t(title_block\n\t\t(title " + sexpr_quote(*title) + ")\n\t)\n");
  }
  return text;
}

// Texts that came from other files may hold invalid UTF-8: written as U+FFFD
// rather than failing the whole write.
std::string project_json_text(const nlohmann::json& value) {
  return json_text(value, 2) + "\n";
}

Result<nlohmann::json> read_project_json(const std::filesystem::path& path) {
  std::error_code dir_ec;
  if (std::filesystem::is_directory(path, dir_ec))
    return core_error("project_unreadable", "cannot read " + path_to_utf8(path) + ": Is a directory");
  std::string text;
  if (std::optional<std::string> why = kplat::read_file(path, text))
    return core_error("project_unreadable", "cannot read " + path_to_utf8(path) + ": " + *why);
  return parse_project_json(text, path);
}

Result<nlohmann::json> parse_project_json(std::string_view text, const std::filesystem::path& path) {
  std::variant<nlohmann::json, std::string> read = kplat::read_outside_json(text);
  if (const std::string* why = std::get_if<std::string>(&read))
    return core_error("project_unparsable", path_to_utf8(path) + " is not valid JSON: " + *why);
  return std::move(std::get<nlohmann::json>(read));
}

}  // namespace kcore
