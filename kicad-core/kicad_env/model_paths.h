#pragma once
// A 3D model's path as a footprint writes it, with KiCad's path variables.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kcore {

// ${NAME} and $(NAME) expanded as KiCad expands them: KIPRJMOD is the project
// folder, a name among KiCad's path variables takes its value,
// KICAD*_3DMODEL_DIR and the old KISYS3DMOD the installation's 3D model
// folder when it is known. Any other name is unresolved (the process
// environment is never read). None when a needed value is missing.
std::optional<std::string> expand_model_path(std::string_view path,
                                             const std::optional<std::filesystem::path>& models_dir,
                                             const std::filesystem::path& project_dir,
                                             const std::map<std::string, std::string>& path_vars);

}  // namespace kcore
