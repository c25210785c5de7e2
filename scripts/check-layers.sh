#!/usr/bin/env bash
# Imports run one way: kicad-trelvo -> kicad-core, eda_checks, kicad-platform;
# kicad-core -> kicad-platform; inside kicad-core a folder imports only its own
# folder and the folders listed before it below. A new folder is added to the
# list at the height of what it needs. Inside kicad-trelvo a family folder
# (families/<family>/) imports no other family's files, and road/ and the
# shared files at the top reach the families only through their table
# (families/families.h). No verb's name stands in a string of kicad-core or
# kicad-platform: the verb layer words what names a verb. POSIX headers and
# calls appear only under kicad-platform/ (tests/ and bench/ excepted, see
# below). Exits 1 and names every import that runs back up, every verb name
# below the verb layer and every POSIX use out of place.
set -uo pipefail
cd "$(dirname "$0")/.."

# kicad-core's folders, lowest first.
# artwork, geometry and part_rules are libraries of their own that the checks
# engine links: they import nothing of kicad-core but themselves (checked below).
layers=(geometry part_rules base artwork sexpr server_state kicad_env host board_model schematic fab sim placement project board_edit library_views order pcb_sync routing ipc freerouting windows demo)

bad=0
report() { echo "check-layers: $1"; bad=1; }

for f in kicad-core/*.h kicad-core/*.cpp; do
  [ -e "$f" ] && report "$f: a loose file in kicad-core; put it in the folder of its layer"
done

# One pass over every include of kicad-core's folders.
out=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' kicad-core --include='*.h' --include='*.cpp' |
  awk -v list="${layers[*]}" '
    BEGIN { n = split(list, names, " "); for (i = 1; i <= n; i++) rank[names[i]] = i }
    {
      file = $0; sub(/:.*/, "", file)
      split(file, parts, "/"); folder = parts[2]
      if (parts[3] == "") next  # loose files are reported above
      inc = $0; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
      if (!(folder in rank)) { if (!(folder in told)) print file ": folder " folder " is not in the layer list of scripts/check-layers.sh"; told[folder] = 1; next }
      if (inc ~ /^(kicad-trelvo|zelk-eda-checks)\//) { print file " includes " inc ": kicad-core never imports the server or the checks engine"; next }
      if (inc !~ /^kicad-core\//) next
      split(inc, ip, "/"); other = ip[2]
      if ((other in rank) && rank[other] > rank[folder]) print file " includes " inc ": " folder " sits below " other
    }')
if [ -n "$out" ]; then
  while IFS= read -r line; do report "$line"; done <<<"$out"
fi

for f in $(grep -rlE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(kicad-core|kicad-trelvo)/' kicad-platform); do
  report "$f: kicad-platform imports nothing of ours above it"
done

# Inside kicad-trelvo: a family imports only its own folder of families/, and
# the road and the shared files only the families' table.
out=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"kicad-trelvo/families/' kicad-trelvo --include='*.h' --include='*.cpp' |
  awk '
    {
      file = $0; sub(/:.*/, "", file)
      inc = $0; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
      if (inc == "kicad-trelvo/families/families.h") next
      split(inc, ip, "/"); target = ip[3]
      if (file ~ /^kicad-trelvo\/families\/[^\/]+\//) {
        split(file, fp, "/"); own = fp[3]
        if (target != own) print file " includes " inc ": a family imports no other family; share through a header at the top of kicad-trelvo/"
      } else {
        print file " includes " inc ": only the families table (kicad-trelvo/families/families.h) reaches a family"
      }
    }')
if [ -n "$out" ]; then
  while IFS= read -r line; do report "$line"; done <<<"$out"
fi

# Verb names: the catalogue's rows and aliases; a string in kicad-core or
# kicad-platform that starts with one (outside comments) is a verb name below
# the verb layer. File-format words (kicad_pcb, kicad_sch, kicad_common.json)
# are no verb names.
verbs=$(grep -rhoE '(\.name = |\{)"kicad_[a-z0-9_]+"' kicad-trelvo/families/*/catalog.cpp kicad-trelvo/road/families.cpp |
  grep -oE 'kicad_[a-z0-9_]+' | sort -u)
if [ -n "$verbs" ]; then
  while IFS= read -r hit; do
    report "$hit: a verb name below the verb layer; the core returns what happened, the verb words it"
  done < <(grep -rnoE '"kicad_[a-z0-9_]+' kicad-core kicad-platform --include='*.h' --include='*.cpp' |
    awk -v list="$verbs" '
      BEGIN { n = split(list, names, "\n"); for (i = 1; i <= n; i++) verb[names[i]] = 1 }
      {
        name = $0; sub(/^.*:"/, "", name)
        if (!(name in verb)) next
        split($0, parts, ":"); print parts[1] ":" parts[2] ":" name
      }' |
    while IFS=: read -r file line name; do
      text=$(sed -n "${line}p" "$file")
      case "$text" in [[:space:]]*//*) continue ;; esac
      before=${text%%\"$name*}
      case "$before" in *//*) continue ;; esac
      echo "$file:$line: \"$name\""
    done)
fi

# The engine may use the platform's small text and time helpers, the SVG
# artwork reader, the geometry toolkit and the part rules; never files, KiCad
# or the network.
# imports_outside FOLDER ALLOWED: the files under FOLDER that include one of
# our headers whose path does not match ALLOWED.
imports_outside() {
  grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(kicad-core|kicad-trelvo|kicad-platform|zelk-eda-checks)/' "$1" |
    grep -vE "include[[:space:]]*\"($2)" | cut -d: -f1 | sort -u
}
for f in $(imports_outside zelk-eda-checks 'zelk-eda-checks/|kicad-platform/|kicad-core/(artwork|geometry|part_rules)/'); do
  report "$f: the checks engine imports neither kicad-core (but its artwork reader, geometry toolkit and part rules) nor the server"
done
for lib in artwork geometry; do
  for f in $(imports_outside "kicad-core/$lib" "kicad-core/$lib/|kicad-platform/"); do
    report "$f: kicad-core/$lib is linked by the checks engine too: it imports only itself and kicad-platform"
  done
done
for f in $(imports_outside kicad-core/part_rules 'kicad-core/part_rules/'); do
  report "$f: kicad-core/part_rules is linked by the checks engine too: it imports nothing of ours"
done

# POSIX headers only under kicad-platform/, the one layer with a Windows side.
# Exceptions, because they drive and measure the POSIX side itself (fork and
# exec of servers, raw sockets, rlimits that fake a full disk, signals,
# /proc): tests/ and bench/, which run only on the build machine.
posix_headers='unistd|fcntl|dirent|pwd|grp|signal|spawn|poll|pthread|termios|dlfcn|netdb|sched|semaphore|mqueue|aio|glob|fnmatch|libgen|utime|utmp|syslog|wordexp|ifaddrs|malloc|sys/[a-z_/]+|netinet/[a-z_]+|arpa/[a-z_]+|net/[a-z_]+'
posix_calls='sigaction|sigprocmask|pthread_sigmask|killpg|kill|fork|execv|execve|execvp|waitpid|getpid|getppid|mkdtemp|mkstemp|fsync|readlink|symlink|getuid|geteuid'
sources=$(find . -path ./.git -prune -o -path ./kicad-platform -prune -o -path ./tests -prune -o -path ./bench -prune \
  -o -path './build*' -prune -o -path '*/CMakeFiles' -prune -o -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) -print)
if [ -n "$sources" ]; then
  while IFS= read -r hit; do
    report "$hit: a POSIX header outside kicad-platform; ask the platform layer (files.h, machine.h, process.h, ...)"
  done < <(grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*<(${posix_headers})\.h>" $sources | sed 's|^\./||')
  while IFS= read -r hit; do
    report "$hit: a POSIX call outside kicad-platform; ask the platform layer"
  done < <(grep -nE "(^|[^.>_[:alnum:]])(::)?(${posix_calls})[[:space:]]*\(" $sources | grep -vE '^[^:]*:[0-9]+:[[:space:]]*//' | sed 's|^\./||')
fi

[ "$bad" = 0 ] && echo "check-layers: every import runs one way, no verb name stands below the verb layer, and POSIX stays in kicad-platform"
exit "$bad"
