#include "tests/support/kicad_demos.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "kicad-core/sexpr/token_tree.h"
#include "kicad-platform/files.h"
#include "tests/support/files.h"
#include "tests/support/test_paths.h"

namespace trelvo_test {

kplat::ChildRun run_kicad_cli(const std::filesystem::path& cli, std::vector<std::string> args, int seconds) {
  kplat::ChildSpec spec;
  spec.program = cli;
  spec.args = std::move(args);
  spec.time_limit = std::chrono::seconds(seconds);
  return kplat::run_child(spec);
}

namespace {

struct ExportKey {
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  void add(std::string_view bytes) {
    for (const char c : bytes) {
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ull;
    }
    h ^= 0xff;  // a separator, so "ab"+"c" and "a"+"bc" differ
    h *= 0x100000001b3ull;
  }
  void add_stamp(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    const auto time = std::filesystem::last_write_time(file, ec);
    add(file.string() + ":" + std::to_string(size) + ":" + std::to_string(time.time_since_epoch().count()));
  }
};

bool design_file(const std::filesystem::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".kicad_sch" || ext == ".kicad_pro" || ext == ".kicad_sym" || p.filename() == "sym-lib-table";
}

}  // namespace

std::string kicad_netlist_export(const std::filesystem::path& cli, const std::filesystem::path& sch,
                                 const std::string& format) {
  namespace fs = std::filesystem;
  // The program: the shim's KiCad lives in its chroot, so an upgrade there
  // changes the key too.
  ExportKey key;
  key.add(format);
  key.add_stamp(fs::canonical(cli));
  if (cli == kCli10) key.add_stamp(kDemos10.parent_path().parent_path().parent_path() / "bin" / "kicad-cli");
  // The design: its files' names below the schematic's folder and their bytes,
  // wherever the copy lives.
  const fs::path dir = sch.parent_path();
  key.add(sch.filename().string());
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && design_file(it->path())) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    key.add(fs::relative(f, dir).string());
    key.add(read_file(f));
  }
  char name[40];
  std::snprintf(name, sizeof name, "%016llx.%s", static_cast<unsigned long long>(key.h), format.c_str());
  const fs::path cached = test_cache_dir() / "netlists" / name;
  if (std::string text = read_file(cached); !text.empty()) return text;

  const fs::path tmp = make_temp_dir("zelk-netlist-export-");
  const fs::path out = tmp / ("netlist." + format);
  const kplat::ChildRun run =
      run_kicad_cli(cli, {"sch", "export", "netlist", "--format", format, "-o", out.string(), sch.string()});
  std::string text = read_file(out);
  fs::remove_all(tmp, ec);
  EXPECT_EQ(run.exit_code, 0) << sch << ": " << run.stderr_text << run.stdout_text;
  if (run.exit_code != 0 || text.empty()) return {};
  // Two processes may export the same design at once: each replaces the
  // file whole, with the same bytes.
  kplat::ReplaceOptions opts;
  opts.create_folder = true;
  (void)kplat::replace_file_atomic(cached, text, opts);
  return text;
}

std::map<std::string, std::string> kicad_netlist_nodes(const std::filesystem::path& cli,
                                                       const std::filesystem::path& sch) {
  // KiCad's own netlist format: net names keep their escapes ({slash}) as the
  // board has them, and symbols left off the board are left out.
  const kcore::TokenDoc doc = kcore::parse_token_tree(kicad_netlist_export(cli, sch, "kicadsexpr"));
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

std::map<std::string, std::string> kicad_netlist_values(const std::filesystem::path& cli,
                                                        const std::filesystem::path& sch) {
  const std::string xml = kicad_netlist_export(cli, sch);
  std::map<std::string, std::string> values;
  static const std::regex kComp("<comp ref=\"([^\"]+)\">\\s*<value>([^<]*)</value>");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), kComp); it != std::sregex_iterator(); ++it)
    values[(*it)[1].str()] = (*it)[2].str();
  return values;
}

std::vector<std::vector<std::string>> kicad_csv_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    std::string cell;
    bool quoted = false;
    for (char c : line) {
      if (c == '"') quoted = !quoted;
      else if (c == ',' && !quoted) cells.push_back(std::exchange(cell, {}));
      else if (c != '\r') cell += c;
    }
    cells.push_back(cell);
    rows.push_back(std::move(cells));
  }
  return rows;
}

}  // namespace trelvo_test
