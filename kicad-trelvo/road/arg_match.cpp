#include "kicad-trelvo/road/arg_match.h"

#include <algorithm>

#include "kicad-trelvo/catalog.h"
#include "kicad-trelvo/road/test_hooks.h"

namespace trelvo {
namespace arg_match_file {

// What any call may carry for the road and the host application.
constexpr std::string_view kCallArgs[] = {"caller", "reason", "aiThread", "timeout", "responseMode",
                                          "streamTimeoutSeconds"};
// The road's own test keys, read only with the test hooks on.
constexpr std::string_view kTestArgs[] = {"_testHold", "_traceArgs"};

bool names_of(const ArgDecl& decl, std::string_view key) {
  if (decl.name == key) return true;
  std::string_view rest = decl.aliases;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    if (rest.substr(0, space) == key) return true;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

const ArgDecl* find_decl(std::span<const ArgDecl> decls, std::string_view key) {
  for (const ArgDecl& decl : decls)
    if (names_of(decl, key)) return &decl;
  return nullptr;
}

}  // namespace arg_match_file

std::span<const ArgDecl> row_args(const VerbSpec& spec) { return spec.args; }

const ArgDecl* declared_arg(const VerbSpec& spec, std::string_view key) {
  return arg_match_file::find_decl(row_args(spec), key);
}

std::vector<std::string_view> arg_names(const ArgDecl& decl) {
  std::vector<std::string_view> out{decl.name};
  std::string_view rest = decl.aliases;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    if (space != 0) out.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return out;
}

bool road_owned_arg(std::string_view key) {
  using namespace arg_match_file;
  if (std::find(std::begin(kCallArgs), std::end(kCallArgs), key) != std::end(kCallArgs)) return true;
  return test_hooks_enabled() && std::find(std::begin(kTestArgs), std::end(kTestArgs), key) != std::end(kTestArgs);
}

}  // namespace trelvo
