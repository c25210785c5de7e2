#include "zelk-eda-checks/writers/dispatch.h"

#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "zelk-eda-checks/engine.h"
#include "zelk-eda-checks/input.h"
#include "zelk-eda-checks/writers/body3d.h"

namespace edachecks::writers {

using nlohmann::json;

namespace {
constexpr std::string_view kNames[] = {"export_dxf", "export_gencad", "export_ipc2581",
                                       "generate_body", "import_svg"};
}  // namespace

std::span<const std::string_view> writer_names() { return kNames; }

std::string utc_timestamp_z() {
  std::time_t now = std::time(nullptr);
  if (now < 0) now = 0;
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<json> run(std::string_view tool, const json& input) {
  if (tool == "generate_body") return body3d::generate_body(input);
  for (std::string_view name : kNames)
    if (name == tool) return fail("not_supported", std::string(tool) + " is not built yet");
  return std::nullopt;
}

}  // namespace edachecks::writers
