#pragma once
// The arguments a row declares, as the road looks them up: by any of an
// argument's names, and beside the keys the road owns on every call.

#include <span>
#include <string_view>
#include <vector>

namespace trelvo {

struct ArgDecl;
struct VerbSpec;

// The arguments a row takes, in its declared order.
std::span<const ArgDecl> row_args(const VerbSpec& spec);
// The declaration `key` names on the row (as its name or another of its
// names), or null.
const ArgDecl* declared_arg(const VerbSpec& spec, std::string_view key);
// The names of one argument, its own first, then the others in the order
// the verb tries them.
std::vector<std::string_view> arg_names(const ArgDecl& decl);

// Keys any call may carry for the road and the host application (and, with
// the test hooks on, the road's test keys): never the verb's, never listed.
bool road_owned_arg(std::string_view key);

}  // namespace trelvo
