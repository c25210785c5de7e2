#include "tests/support/kicad_demos.h"

#include <chrono>

#include <gtest/gtest.h>

#include "kicad-core/sexpr/token_tree.h"
#include "tests/support/files.h"

namespace trelvo_test {

kplat::ChildRun run_kicad_cli(const std::filesystem::path& cli, std::vector<std::string> args, int seconds) {
  kplat::ChildSpec spec;
  spec.program = cli;
  spec.args = std::move(args);
  spec.time_limit = std::chrono::seconds(seconds);
  return kplat::run_child(spec);
}

std::map<std::string, std::string> kicad_netlist_nodes(const std::filesystem::path& cli,
                                                       const std::filesystem::path& sch,
                                                       const std::filesystem::path& out) {
  const kplat::ChildRun run =
      run_kicad_cli(cli, {"sch", "export", "netlist", "--format", "kicadsexpr", "-o", out.string(), sch.string()});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text << run.stdout_text;
  const kcore::TokenDoc doc = kcore::parse_token_tree(read_file(out));
  std::map<std::string, std::string> nodes;
  for (kcore::TokenTree net : kcore::token_tree_find(doc.root(), "nets").children()) {
    if (!kcore::token_tree_has_head(net, "net")) continue;
    const std::string name(kcore::token_tree_opt_arg1(kcore::token_tree_find(net, "name")).value_or(""));
    for (kcore::TokenTree node : kcore::token_tree_children_named(net, "node")) {
      const auto ref = kcore::token_tree_opt_arg1(kcore::token_tree_find(node, "ref"));
      const auto pin = kcore::token_tree_opt_arg1(kcore::token_tree_find(node, "pin"));
      if (ref && pin) nodes[std::string(*ref) + "." + std::string(*pin)] = name;
    }
  }
  return nodes;
}

}  // namespace trelvo_test
