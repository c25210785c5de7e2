#pragma once
// KiCad's first-start questions answered ahead for one installation: its
// settings seeded, its setup wizard marked done and the global library tables
// it would ask how to make. Until they are answered a starting editor shows
// them modally and its IPC API answers "not ready". The prewarm and every
// background start of KiCad share this one road.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/kicad_env/kicad_common.h"

namespace kcore {

struct FirstRunSeed {
  // The settings files and library tables written or merged, and the errors.
  SeedReport settings;
  // Whether the setup wizard's flag changed; none when marking it failed.
  std::optional<bool> wizardMarked;
  std::string wizardError;
  bool ok() const { return wizardMarked.has_value() && settings.errors.empty(); }
  bool changed() const;
};

// The missing global library tables of the installation's settings folder,
// each made from KiCad's own template (else empty): KiCad asks how to set up
// a table it does not find, in a dialog that holds the editor before anything
// else. Tables that exist are the user's and stay. The tables made, and the
// errors.
std::pair<std::vector<std::string>, std::vector<std::string>> seed_global_lib_tables(
    const KicadInstall& install, const std::filesystem::path& config_dir);

// Everything KiCad would ask at its first start, for a KiCad that does not
// run (a running one rewrites its settings on exit).
FirstRunSeed seed_first_run(const KicadInstall& install, const std::filesystem::path& config_dir, SeedScope scope);

}  // namespace kcore
