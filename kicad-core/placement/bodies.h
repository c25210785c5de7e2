#pragma once
// 3D bodies: every part's model as a box on the board, from a board already
// parsed, and the model files those boxes come from.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/board_model/models3d.h"
#include "kicad-core/board_model/pcb.h"

namespace kcore {

class TokenTree;

// What resolving a model needs, looked up once per call: the first KiCad's
// path variables and its stock 3D model folder.
struct ModelLookups {
  std::map<std::string, std::string> pathVars;
  std::optional<std::filesystem::path> modelsDir;
};
ModelLookups model_lookups();

struct ModelBox {
  Box3 box;
  std::string file;  // forward slashes
};

// Model files read once per call, keyed by the path as written; a failure is
// kept as its reason and not tried again.
class ModelCache {
 public:
  ModelCache(ModelLookups lookups, std::filesystem::path project_dir);
  const std::variant<ModelBox, std::string>& get(const std::string& path);

 private:
  std::variant<ModelBox, std::string> resolve(const std::string& path) const;

  ModelLookups lookups_;
  std::filesystem::path project_;
  std::map<std::string, std::variant<ModelBox, std::string>> cache_;
};

// {"bodies", "noBody", "parts", "tallest", "models3dDir"} of a board's tree
// (its root a kicad_pcb list): boxes in mm, y up when `yup`, only the parts
// `refs` names when it is an array. Models are found beside `board_path`.
nlohmann::json board_bodies(TokenTree root, const std::filesystem::path& board_path, bool yup,
                            const nlohmann::json* refs);

// The same from the board's text, parsed once; the message of an unusable
// text ("board_unparsable") otherwise.
std::variant<nlohmann::json, std::string> read_board_bodies(std::string_view text,
                                                            const std::filesystem::path& board_path, bool yup,
                                                            const nlohmann::json* refs);

// read_board_snapshot_and_pcb and board_bodies (in the snapshot's frame)
// from one parse, the bodies into `bodies`.
std::variant<nlohmann::json, std::string> read_board_snapshot_pcb_and_bodies(
    std::string_view text, const std::optional<std::string>& file, bool standard, Pcb& pcb,
    const nlohmann::json* refs, nlohmann::json& bodies);

}  // namespace kcore
