#!/usr/bin/env bash
# Cross-compiles the Windows side of the platform layer with MinGW-w64: every
# kicad-platform/win/*.cpp, the window layer it serves (kicad-platform/desktop/)
# and a smoke program that links them. Run by the test run (ctest
# mingw_win_build). With TRELVO_WINE naming a Wine binary (Debian's wine64:
# /usr/lib/wine/wine64) the smoke program is also run, under Xvfb.
# Usage: mingw-win-build.sh [output folder]
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || {
  echo "mingw-win-build: $cxx is missing; scripts/install-deps.sh installs g++-mingw-w64-x86-64" >&2
  exit 1
}
out=${1:-build/mingw}
mkdir -p "$out/obj" "$out/include"
out=$(cd "$out" && pwd)
# nlohmann-json is header-only; the cross compiler must not see the host's other headers.
ln -sfn /usr/include/nlohmann "$out/include/nlohmann"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(env CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true ccache)
fi
flags=(-std=c++20 -O1 -I"$PWD" -Wall -Wextra -I"$out/include" -D_WIN32_WINNT=0x0A00)

# The window layer (desktop/) as one translation unit, as the unity build
# batches a folder, which also shows that its files' local names never clash.
# Each win/ file stays an object of its own, so the smoke program links only
# the Windows bodies it uses.
desktop_unit="$out/unity_desktop.cpp"
# utf8.cpp last: it brings in windows.h, which must not reach the other files.
desktop_sources=(kicad-platform/desktop/*.cpp kicad-platform/utf8.cpp)
{ for src in "${desktop_sources[@]}"; do echo "#include \"$src\""; done; } >"$desktop_unit.new"
if cmp -s "$desktop_unit.new" "$desktop_unit"; then rm "$desktop_unit.new"; else mv "$desktop_unit.new" "$desktop_unit"; fi
# The focus etiquette over that layer, also as one unit; checked by the
# Windows compiler (its hooks and threads run there) but not linked into the
# smoke program, so only its front end runs: code generation was two thirds
# of its time.
etiquette_unit="$out/unity_etiquette.cpp"
etiquette_sources=(kicad-platform/etiquette/*.cpp)
{ for src in "${etiquette_sources[@]}"; do echo "#include \"$src\""; done; } >"$etiquette_unit.new"
if cmp -s "$etiquette_unit.new" "$etiquette_unit"; then rm "$etiquette_unit.new"; else mv "$etiquette_unit.new" "$etiquette_unit"; fi
win_sources=(kicad-platform/win/*.cpp kicad-platform/package_extractor.cpp kicad-platform/install_folders.cpp
  kicad-platform/shortcut_store.cpp)
units=("$desktop_unit" "$etiquette_unit" "${win_sources[@]}" tests/platform/mingw/smoke.cpp)
rm -f "$out"/obj/*.o
start=$(date +%s)
status=0
pids=()
for unit in "${units[@]}"; do
  obj="$out/obj/$(echo "${unit#"$out"/}" | tr / _ | sed 's/\.cpp$//').o"
  if [ "$unit" = "$etiquette_unit" ]; then
    "$cxx" "${flags[@]}" -fsyntax-only "$unit" &
  else
    "${launcher[@]}" "$cxx" "${flags[@]}" -c "$unit" -o "$obj" &
  fi
  pids+=($!)
  if [ ${#pids[@]} -ge "${MINGW_JOBS:-2}" ]; then wait "${pids[0]}" || status=1; pids=("${pids[@]:1}"); fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
[ "$status" = 0 ] || { echo "mingw-win-build: a source did not compile" >&2; exit 1; }

rm -f "$out/libkplat_win.a"
x86_64-w64-mingw32-ar rcs "$out/libkplat_win.a" $(ls "$out"/obj/*.o | grep -v '_smoke\.o$')
"$cxx" -static -o "$out/smoke.exe" "$out"/obj/*_smoke.o "$out/libkplat_win.a" \
  -luser32 -lgdi32 -lole32 -loleaut32 -luuid -lwinmm -lshell32
echo "mingw-win-build: $(( ${#win_sources[@]} + ${#desktop_sources[@]} + ${#etiquette_sources[@]} )) sources and smoke.exe built in $(( $(date +%s) - start )) s"

if [ -n "${TRELVO_WINE:-}" ]; then
  mkdir -p "$out/wineprefix"
  WINEPREFIX="$out/wineprefix" WINEDEBUG=-all xvfb-run -a "$TRELVO_WINE" "$out/smoke.exe"
else
  echo "mingw-win-build: smoke.exe was linked, not run (set TRELVO_WINE to run it under Wine)"
fi
