// Custom rules files and rule conditions over any bytes: a file or its
// problems, never a crash; a file that reads keeps reading once a rule of its
// own is spliced back over itself, and every splice answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/project/custom_rules.h"
#include "kicad-core/project/rule_condition.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)kcore::rule_condition_problem(text);
  const kcore::CustomRulesRead read = kcore::parse_custom_rules(text);
  if (read.file.has_value() == !read.problems.empty()) std::abort();
  if (!read.file) return 0;
  (void)kcore::json_text(kcore::custom_rules_json(read.file->rules));
  if (read.file->rules.empty()) return 0;
  const kcore::CustomRule& first = read.file->rules.front();
  if (first.condition && kcore::rule_condition_problem(*first.condition)) std::abort();
  if (kcore::Result<std::string> again = kcore::insert_custom_rule(text, first.text, true))
    if (!kcore::parse_custom_rules(*again).file) std::abort();
  (void)kcore::remove_custom_rules(text, {first.name});
  (void)kcore::repeat_net_rules_per_copy(text, 2, [](std::uint64_t copy, std::string_view net) {
    return "B" + std::to_string(copy) + "-" + std::string(net);
  });
  return 0;
}
