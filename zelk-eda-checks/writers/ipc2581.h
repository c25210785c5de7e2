#pragma once
// IPC-2581 revision C (assembly mode) from the board snapshot and companions.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace edachecks::ipc2581 {

std::string mm_text(double x);
std::string ascii_fold(std::string_view text);
// ascii_fold plus XML escaping; control characters XML cannot carry become "?".
std::string xml_text(std::string_view text);

// The document text; `counts` receives the counts object.
std::string export_ipc2581(const nlohmann::json& board, const nlohmann::json& input, std::string_view title,
                           std::string_view date, nlohmann::json& counts);

}  // namespace edachecks::ipc2581
