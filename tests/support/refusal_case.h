// One row of a table of refusals: a verb, its arguments, and the code,
// error (empty: not compared) and hint its reply must carry.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace trelvo_test {

struct RefusalCase {
  const char* verb;
  nlohmann::json args;
  const char* code;
  std::string error;
  const char* hint;
};

}  // namespace trelvo_test
