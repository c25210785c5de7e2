#include "tests/support/held_kicad_cli.h"

#include "tests/support/files.h"
#include "tests/support/kicad_demos.h"

namespace fs = std::filesystem;

namespace trelvo_test {

HeldKicadCli::HeldKicadCli(const fs::path& bin, const std::string& held, int together) : bin_(bin) {
  fs::create_directories(bin_);
  write_file(bin_ / "kicad-cli",
             "#!/bin/sh\n"
             "PATH=/usr/bin:/bin\n"
             "dir=$(dirname \"$0\")\n"
             "for last in \"$@\"; do :; done\n"
             "if [ \"$1 $2\" = \"" + held + "\" ]; then\n"
             "  touch \"$dir/started.$$\"; i=0\n"
             "  while [ $(ls \"$dir\" | grep -c '^started[.]') -lt " + std::to_string(together) +
             " ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
             "  [ $i -lt 300 ] || echo \"$last\" >> \"$dir/alone\"\n"
             "fi\n"
             "for word in \"$last\" \"$3\"; do\n"
             "  if [ -n \"$word\" ] && grep -qxF -- \"$word\" \"$dir/refuse\"; then echo \"refused $word\" >&2; exit 3; fi\n"
             "done\n"
             "exec " + kCli10.string() + " \"$@\"\n");
  fs::permissions(bin_ / "kicad-cli", fs::perms::owner_all);
  refuse("");
}

void HeldKicadCli::refuse(const std::string& lines) const {
  for (const auto& entry : fs::directory_iterator(bin_))
    if (entry.path().filename().string().starts_with("started.")) fs::remove(entry.path());
  write_file(bin_ / "refuse", lines);
}

int HeldKicadCli::held() const {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(bin_)) n += entry.path().filename().string().starts_with("started.");
  return n;
}

std::string HeldKicadCli::alone() const { return fs::exists(bin_ / "alone") ? read_file(bin_ / "alone") : ""; }

}  // namespace trelvo_test
