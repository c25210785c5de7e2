#include "kicad-core/kicad_env/first_run.h"

#include <system_error>

#include "kicad-core/kicad_env/lib_tables.h"

namespace kcore {

namespace fs = std::filesystem;

bool FirstRunSeed::changed() const {
  return (wizardMarked && *wizardMarked) || !settings.written.empty() || !settings.merged.empty();
}

std::pair<std::vector<std::string>, std::vector<std::string>> seed_global_lib_tables(const KicadInstall& install,
                                                                                     const fs::path& config_dir) {
  std::vector<std::string> made, errors;
  std::vector<std::pair<const char*, const char*>> tables = {{"sym-lib-table", "sym_lib_table"},
                                                             {"fp-lib-table", "fp_lib_table"}};
  if (version_triple(install.cliVersion.empty() ? install.version : install.cliVersion)[0] >= 10)
    tables.emplace_back("design-block-lib-table", "design_block_lib_table");
  const std::optional<std::string> install_dir = kicad_path_context(install).installDir;
  for (const auto& [file, kind] : tables) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(config_dir / file, ec))) continue;
    const Status created = create_lib_table_file(config_dir / file, kind, install_dir);
    if (created) made.push_back(file);
    else errors.push_back(std::string(file) + ": " + created.error().message);
  }
  return {made, errors};
}

FirstRunSeed seed_first_run(const KicadInstall& install, const fs::path& config_dir, SeedScope scope) {
  FirstRunSeed out;
  out.settings = seed_kicad_settings(config_dir, scope);
  const Result<bool> wizard = mark_first_run_shown(config_dir);
  if (wizard) out.wizardMarked = *wizard;
  else out.wizardError = wizard.error().message;
  auto [tables, table_errors] = seed_global_lib_tables(install, config_dir);
  out.settings.written.insert(out.settings.written.end(), tables.begin(), tables.end());
  out.settings.errors.insert(out.settings.errors.end(), table_errors.begin(), table_errors.end());
  return out;
}

}  // namespace kcore
