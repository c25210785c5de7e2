#!/usr/bin/env bash
# Installs everything the build, the tests and the server need on a fresh
# Debian 12 machine. Idempotent, and quiet when everything is already there.
set -euo pipefail

[ "$(id -u)" = 0 ] || { echo "install-deps.sh: run as root" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive

here=$(cd "$(dirname "$0")" && pwd)
cache_root=${TRELVO_CACHE_ROOT:-/var/cache/kicad-trelvo}
k10_root=$cache_root/kicad10-root
shim_dir=$cache_root/bin

log() { echo "[install-deps] $*"; }
quiet() { # run quietly, show the output only when it fails
  local out; out=$(mktemp)
  if ! "$@" >"$out" 2>&1; then cat "$out" >&2; rm -f "$out"; return 1; fi
  rm -f "$out"
}

base_pkgs=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libnng-dev
  libpugixml-dev libpng-dev zlib1g-dev libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev wrk
  clang libclang-rt-14-dev lld
  xvfb xauth debootstrap util-linux
  python3 python3-ezdxf python3-shapely python3-networkx python3-jsonschema zip unzip curl
  poppler-utils librsvg2-bin imagemagick libxml2-utils gerbv occt-draw
  g++-mingw-w64-x86-64
  pcb-rnd-core pcb-rnd-io-alien
  lame ffmpeg
)
# ngspice: the command-line simulator the tests check the worker against, and
# its code models; it must match libngspice0 (46), which only backports has.
backports_pkgs=(kicad kicad-demos kicad-symbols kicad-footprints librsvg2-dev ngspice)

missing=()
for p in "${base_pkgs[@]}" "${backports_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

mirror_uri() {
  local u=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    u=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$u" ] && [ -f /etc/apt/sources.list ]; then
    u=$(awk '$1=="deb" && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list)
  fi
  echo "$u"
}

if [ ${#missing[@]} -gt 0 ]; then
  mirror=$(mirror_uri)
  [ -n "$mirror" ] || { echo "install-deps.sh: no Debian mirror found in the apt sources" >&2; exit 1; }
  bp=/etc/apt/sources.list.d/bookworm-backports.sources
  if [ ! -f "$bp" ]; then
    printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' "$mirror" >"$bp"
  fi
  log "installing ${missing[*]}"
  quiet apt-get update
  quiet apt-get install -y --no-install-recommends "${base_pkgs[@]}"
  quiet apt-get install -y -t bookworm-backports --no-install-recommends "${backports_pkgs[@]}"
fi

# KiCad 10 is not packaged for bookworm: a forky chroot holds it, outside the
# clone so that later runs on this machine reuse it.
# Its symbol and footprint libraries are packages of their own, which a
# no-recommends install leaves out.
if [ ! -x "$k10_root/usr/bin/kicad-cli" ] || [ ! -d "$k10_root/usr/share/kicad/demos" ] ||
   [ ! -d "$k10_root/usr/share/kicad/footprints" ] || [ ! -d "$k10_root/usr/share/kicad/symbols" ]; then
  mirror=$(mirror_uri)
  log "building the KiCad 10 chroot in $k10_root (a few minutes)"
  mkdir -p "$k10_root"
  if [ ! -x "$k10_root/usr/bin/apt-get" ]; then
    quiet debootstrap --variant=minbase forky "$k10_root" "$mirror" /usr/share/debootstrap/scripts/sid
  fi
  echo 'Acquire::Check-Valid-Until "false";' >"$k10_root/etc/apt/apt.conf.d/99no-check-valid"
  cp -L /etc/resolv.conf "$k10_root/etc/resolv.conf" 2>/dev/null || true
  quiet unshare --mount --propagation private -- /bin/bash -euc '
    root=$1
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive apt-get update
    chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends kicad kicad-demos kicad-symbols kicad-footprints
    chroot "$root" apt-get clean
  ' _ "$k10_root"
fi

# The shim puts kicad-cli 10 (and its pcbnew) first on PATH for the server and tests.
# It is a small C program, built here (a shell script cost more CPU per run
# than a short kicad-cli run); replaced only when it changes.
mkdir -p "$shim_dir"
shim_new=$(mktemp "$shim_dir/.kicad10-shim.XXXXXX")
cc -O2 -Wall -Wextra -o "$shim_new" "$here/kicad10/kicad10-shim.c"
if cmp -s "$shim_new" "$shim_dir/kicad10-shim"; then
  rm -f "$shim_new"
else
  chmod 0755 "$shim_new"
  mv -f "$shim_new" "$shim_dir/kicad10-shim"
fi
for tool in kicad-cli pcbnew eeschema kicad; do
  ln -sfn kicad10-shim "$shim_dir/$tool"
done

# KiCad 6's own demo projects (bookworm's kicad-demos 6.0.11): boards and
# sheets in the formats KiCad 6 wrote, the corpus the tests of older files read.
# Downloaded, never installed (it would replace KiCad 9's demos), and unpacked
# outside the clone so later runs reuse it.
k6_demos=$cache_root/kicad6-demos
if [ ! -d "$k6_demos/usr/share/kicad/demos" ]; then
  log "unpacking KiCad 6's demo projects into $k6_demos"
  dl=$(mktemp -d)
  (cd "$dl" && quiet apt-get download kicad-demos=6.0.11+dfsg-1) ||
    { quiet apt-get update && (cd "$dl" && quiet apt-get download kicad-demos=6.0.11+dfsg-1); }
  rm -rf "$k6_demos.new"
  mkdir -p "$k6_demos.new"
  dpkg-deb -x "$dl"/kicad-demos_6.0.11*.deb "$k6_demos.new"
  mv -T "$k6_demos.new" "$k6_demos"
  rm -rf "$dl"
fi
