#pragma once
// The open-document model: KiCad has no API that says which document a
// window shows, so it is read off the window titles. The topmost KiCad
// document window (optionally of one kind) is chosen, and where its document
// is saved is found from the editor's command line, the project folder named
// there, or KiCad's recent-file list. Nothing is opened or focused.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-platform/desktop/enumerate.h"

namespace kcore::windows {

struct DocumentModelInputs {
  std::vector<kplat::desktop::WindowInfo> windows;  // topmost first
  // The command line of a process, as the host reports it; none when unknown.
  std::function<std::optional<std::string>(std::uint32_t pid)> commandLine;
  std::optional<std::filesystem::path> settingsDir;  // KiCad's settings folder
};

// The live inputs: the KiCad window list, the host's process list (else the
// process's own arguments) and the primary installation's settings folder.
DocumentModelInputs live_document_model_inputs();

// The document record (name, kind, modified, path, pathFrom, saved,
// version, project, subSheet, window, windows), or "no_document" (with its
// reason) when no KiCad document window of the kind is open.
Result<nlohmann::json> open_document_model(const std::optional<std::string>& kind, const DocumentModelInputs& inputs);

}  // namespace kcore::windows
