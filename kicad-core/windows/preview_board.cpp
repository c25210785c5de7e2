#include "kicad-core/windows/preview_board.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "kicad-core/base/file_write.h"
#include "kicad-core/base/hashing.h"
#include "kicad-core/board_edit/silk_text.h"
#include "kicad-core/board_model/board_template.h"
#include "kicad-core/board_model/pcb.h"
#include "kicad-core/kicad_env/kicad_common.h"
#include "kicad-core/sexpr/lossless_tree.h"
#include "kicad-core/sexpr/numbers.h"
#include "kicad-core/windows/window_reasons.h"
#include "kicad-platform/folders.h"

namespace kcore::windows {

namespace preview_splice {

CoreError preview_error(std::string code, std::string message, WindowReason why) {
  return with_reason(core_error(std::move(code), std::move(message)), why);
}

CoreError not_a_footprint() {
  return preview_error("bad_content", "fileContent is not a .kicad_mod (must start with '(footprint' or '(module')",
                       WindowReason::PreviewNotFootprint);
}

// KiCad 5 wrote "(module" and bare layer names; KiCad 10 reads "(footprint"
// with the first (layer "...") quoted, which is also the placement's anchor.
std::string upgrade_legacy_module(std::string text) {
  constexpr std::string_view kModule = "(module";
  if (!text.starts_with(kModule)) return text;
  text.replace(0, kModule.size(), "(footprint");
  constexpr std::string_view kLayer = "(layer ";
  const std::size_t layer = text.find(kLayer);
  if (layer == std::string::npos) return text;
  const std::size_t start = layer + kLayer.size();
  const std::size_t close = text.find(')', start);
  if (close == std::string::npos) return text;
  const std::string token = trim_ws(std::string_view(text).substr(start, close - start));
  if (token.empty() || !std::isalpha(static_cast<unsigned char>(token.front()))) return text;
  text.replace(start, close - start, "\"" + token + "\"");
  return text;
}

}  // namespace preview_splice

using namespace preview_splice;

std::string preview_file_stem(std::string_view name) {
  // Windows refuses these in a file name; a separator would leave the folder.
  constexpr std::string_view kRefused = "<>:\"/\\|?*";
  std::string safe(name);
  for (char& c : safe)
    if (static_cast<unsigned char>(c) < 0x20 || kRefused.find(c) != std::string_view::npos) c = '_';
  return "zelk-place-" + safe;
}

Result<PreviewBoard> splice_preview_board(const PreviewRequest& request) {
  if (trim_ws(request.fileContent).empty())
    return preview_error("missing_arg", "No fileContent (base64 .kicad_mod) specified",
                         WindowReason::PreviewContentMissing);
  Result<std::string> decoded = base64_decode(request.fileContent);
  if (!decoded)
    return preview_error("bad_content", "could not decode fileContent: " + decoded.error().message,
                         WindowReason::PreviewNotBase64);
  const std::string text = upgrade_legacy_module(trim_ws(lossy_utf8(*decoded)));
  if (!text.starts_with("(footprint")) return not_a_footprint();

  PreviewBoard board;
  if (request.footprintName && !trim_ws(*request.footprintName).empty()) board.footprintName = *request.footprintName;
  else if (std::optional<std::string> own = first_footprint_name(text); own && !own->empty()) board.footprintName = *own;
  else if (request.fileName && !file_stem_string(std::filesystem::path(*request.fileName)).empty())
    board.footprintName = file_stem_string(std::filesystem::path(*request.fileName));
  else board.footprintName = "footprint";
  board.fileStem = preview_file_stem(board.footprintName);

  const std::size_t layer = text.find("(layer \"");
  const std::size_t close = layer == std::string::npos ? std::string::npos : text.find(')', layer);
  if (close == std::string::npos)
    return preview_error("bad_content", "footprint has no (layer \"...\") token to anchor the placement",
                         WindowReason::PreviewNoLayer);
  const std::string placed = text.substr(0, close + 1) + "\n\t\t(uuid \"" + new_uuid() + "\")\n\t\t(at " +
                             shortest_decimal(request.x) + " " + shortest_decimal(request.y) + ")" +
                             text.substr(close + 1);

  Result<std::string> blank = blank_board_template(std::nullopt, 2);
  if (!blank) return blank.error();
  // The blank board without its closing parenthesis and the blank around it.
  std::string shell = trim_ws(*blank);
  shell = trim_ws(std::string_view(shell).substr(0, shell.rfind(')')));
  board.text = shell + "\n" + placed + "\n)\n";
  // KiCad would refuse a broken preview with a dialog nobody asked for; an
  // unbalanced footprint would also swallow the board's closing parenthesis.
  const Result<SexprNode> own = parse_sexpr_snippet(placed);
  const Status parsed = own ? check_pcb_text(board.text) : Status(own.error());
  if (!parsed)
    return preview_error("bad_content", "the footprint does not read as part of a board: " + parsed.error().message,
                         WindowReason::PreviewUnreadable);
  return board;
}

std::filesystem::path preview_folder(const std::optional<std::string>& kicad_version) {
  if (kicad_version)
    if (OptPath docs = kicad_documents_dir(*kicad_version)) return *docs;
  if (OptPath profile = kplat::env_path("USERPROFILE")) return *profile;
  if (OptPath home = kplat::env_path("HOME")) return *home;
  return ".";
}

Result<std::filesystem::path> write_preview_board(const std::filesystem::path& folder, const PreviewBoard& board) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);  // a failure shows in the write
  const std::filesystem::path path = folder / (board.fileStem + ".kicad_pcb");
  if (std::optional<std::string> why = write_file_atomic(path, board.text))
    return preview_error("write_failed", "could not write board: " + *why,
                         WindowReason::PreviewUnwritable);
  return path;
}

}  // namespace kcore::windows
