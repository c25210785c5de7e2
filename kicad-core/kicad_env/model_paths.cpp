#include "kicad-core/kicad_env/model_paths.h"

#include "kicad-core/base/util.h"

namespace kcore {

std::optional<std::string> expand_model_path(std::string_view path,
                                             const std::optional<std::filesystem::path>& models_dir,
                                             const std::filesystem::path& project_dir,
                                             const std::map<std::string, std::string>& path_vars) {
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] != '$' || i + 1 >= path.size() || (path[i + 1] != '{' && path[i + 1] != '(')) {
      out += path[i++];
      continue;
    }
    const std::size_t end = path.find(path[i + 1] == '{' ? '}' : ')', i + 2);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string name(path.substr(i + 2, end - i - 2));
    if (name == "KIPRJMOD") {
      out += path_to_utf8(project_dir);
    } else if (auto it = path_vars.find(name); it != path_vars.end()) {
      out += it->second;
    } else if (models_dir && ((name.starts_with("KICAD") && name.ends_with("_3DMODEL_DIR")) || name == "KISYS3DMOD")) {
      out += path_to_utf8(*models_dir);
    } else {
      // Never the process environment: a footprint file must not be able to
      // pull a secret of the server's into a path that a reply shows.
      return std::nullopt;
    }
    i = end + 1;
  }
  return out;
}

}  // namespace kcore
