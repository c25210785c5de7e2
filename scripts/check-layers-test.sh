#!/usr/bin/env bash
# Plants one violation of each kind the layer check refuses in a copy of the
# tree, next to look-alikes it must let pass, and checks that the check names
# exactly the planted ones.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
for d in scripts kicad-core kicad-platform kicad-trelvo zelk-eda-checks; do cp -r "$root/$d" "$copy/"; done

baseline=$(bash "$copy/scripts/check-layers.sh")

cat >"$copy/kicad-core/base/planted_wording.cpp" <<'CPP'
#include "kicad-core/base/result.h"
// kicad_run_drc in a comment is no wording
const char* kPlantedMiddle = "Fix it, then run kicad_run_drc again.";
const char* kPlantedRaw = R"(see
kicad_read_board)";
const char* kPlantedFile = "board.kicad_pcb";  /* "kicad_run_drc" */
void planted_keys(nlohmann::json& r, const nlohmann::json& peer) {
  r["_hint"] = "x";
  r = {{"success", true}};
  bool ok = peer.contains("success") && peer["success"] == true;
}
CPP
cat >"$copy/kicad-platform/planted_wording.cpp" <<'CPP'
const char* kPlantedPlatform = "(kicad_read_board)";
CPP
cat >"$copy/kicad-trelvo/planted_exports.h" <<'CPP'
namespace trelvo {
nlohmann::json planted_reply(const nlohmann::json& args);
int planted_shared(int a);
}
CPP
cat >"$copy/kicad-trelvo/families/core/planted_exports.cpp" <<'CPP'
namespace trelvo {
json planted_reply(const json& args) {
  return args;
}
// Another family's own helper of the same name and another type.
bool planted_shared(int a) { return a; }
}
CPP

# A shared header whose body is one family's, and a loose file at the top
# (no header: the loose rule alone names it).
mkdir -p "$copy/kicad-trelvo/shared/planted"
cat >"$copy/kicad-trelvo/shared/planted/planted_family.h" <<'CPP'
namespace trelvo {
nlohmann::json planted_family_reply(const nlohmann::json& args);
extern const TypedSheetOp planted_op_a,
    planted_family_op;  // a family's object
}
CPP
cat >"$copy/kicad-trelvo/families/core/planted_family.cpp" <<'CPP'
namespace trelvo {
json planted_family_reply(const json& args) {
  return args;
}
const TypedSheetOp planted_family_op = typed_sheet_op<int>();
}
CPP
echo 'namespace trelvo {}' >"$copy/kicad-trelvo/planted_loose.cpp"

cat >"$copy/kicad-trelvo/families/fab/planted_links.cpp" <<'CPP'
#include "kicad-trelvo/families/windows/exports.h"
#include "kicad-trelvo/families/core/handlers.h"
CPP

got=$(bash "$copy/scripts/check-layers.sh")
fresh=$(comm -13 <(sort <<<"$baseline") <(sort <<<"$got"))
want='check-layers: kicad-core/base/planted_wording.cpp:3: "kicad_run_drc": a verb name below the verb layer
check-layers: kicad-core/base/planted_wording.cpp:4: "kicad_read_board": a verb name below the verb layer
check-layers: kicad-platform/planted_wording.cpp:1: "kicad_read_board": a verb name below the verb layer
check-layers: kicad-core/base/planted_wording.cpp:8: "_hint": a reply key written in kicad-core
check-layers: kicad-core/base/planted_wording.cpp:9: "success": a reply key written in kicad-core
check-layers: kicad-trelvo/planted_exports.h: declares planted_reply, whose body is in kicad-trelvo/families/core/planted_exports.cpp
check-layers: kicad-trelvo/shared/planted/planted_family.h: declares planted_family_reply, whose body is in kicad-trelvo/families/core/planted_family.cpp
check-layers: kicad-trelvo/shared/planted/planted_family.h: declares planted_family_op, whose body is in kicad-trelvo/families/core/planted_family.cpp
check-layers: kicad-trelvo/planted_exports.h: a loose file in kicad-trelvo
check-layers: kicad-trelvo/planted_loose.cpp: a loose file in kicad-trelvo
check-layers: kicad-trelvo/families/fab/planted_links.cpp includes kicad-trelvo/families/windows/exports.h: a family imports no other family
check-layers: kicad-trelvo/families/fab/planted_links.cpp includes kicad-trelvo/families/core/handlers.h: a family imports no other family'
status=0
while IFS= read -r line; do
  grep -qF "$line" <<<"$fresh" || { echo "not refused: $line"; status=1; }
done <<<"$want"
while IFS= read -r line; do
  # The file (and line) a refusal names, after the check's own prefix.
  named=${line#check-layers: }; named=${named%%: *}
  grep -qF "check-layers: $named: " <<<"$want" || { echo "refused without cause: $line"; status=1; }
done <<<"$fresh"
[ "$status" = 0 ] && echo "check-layers-test: every planted violation is refused, and nothing else"
exit "$status"
