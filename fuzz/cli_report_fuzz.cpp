// kicad-cli DRC and ERC reports over any bytes: whatever JSON the report
// holds, the summaries, violation lists and the DRC delta answer without a
// crash and dump as a reply would.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/kicad_env/cli.h"
#include "kicad-core/ipc/drc_check.h"
#include "kicad-core/base/util.h"
#include "kicad-platform/json_read.h"

namespace {

// As the server writes replies: texts from the file may be any bytes.
void dump(const nlohmann::json& value) { (void)kcore::json_text(value); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // As the check runner reads the report file.
  const nlohmann::json report = kplat::outside_json_or_discarded(text);
  if (report.is_discarded()) return 0;
  dump(kcore::summarize_drc_erc_report(report));
  const nlohmann::json violations = kcore::collect_report_violations(report);
  dump(violations);

  const nlohmann::json summary = kcore::ipc::drc_summary_of_report(report);
  dump(summary);
  (void)kcore::ipc::capped_error_types(summary);
  dump(kcore::ipc::error_violations(summary));
  for (const char* severity : {"error", "warning"}) (void)kcore::ipc::count_severity(violations, severity);
  (void)kcore::ipc::names_text_size(violations);
  std::size_t pos = 0;
  while (kcore::ipc::first_type_text(violations, pos)) {
  }
  if (violations.is_array())
    for (const nlohmann::json& v : violations) (void)kcore::ipc::violation_key(v);
  if (auto delta = kcore::ipc::drc_delta(summary, summary)) dump(*delta);
  if (auto delta = kcore::ipc::drc_delta(nlohmann::json::object(), summary)) dump(*delta);
  if (auto delta = kcore::ipc::drc_delta(report, report)) dump(*delta);
  return 0;
}
