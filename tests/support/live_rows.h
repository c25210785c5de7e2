#pragma once
// A live verb's row run on the KiCad whose folders a test gives (a fake
// kicad-cli, a settings folder of its own), as the server runs it on the
// KiCad it detected.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kicad-core/ipc/connection.h"
#include "kicad-trelvo/road/families.h"

namespace trelvo_test {

inline std::optional<nlohmann::json> live_row(std::string_view verb, const nlohmann::json& args,
                                              const kcore::ipc::LiveKicadDirs& dirs) {
  auto before = kcore::ipc::set_live_kicad_dirs_provider([dirs] { return dirs; });
  std::optional<nlohmann::json> reply = trelvo::run_row(verb, args);
  kcore::ipc::set_live_kicad_dirs_provider(std::move(before));
  return reply;
}

}  // namespace trelvo_test
