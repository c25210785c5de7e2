#!/usr/bin/env bash
# Imports run one way: kicad-trelvo -> kicad-core, eda_checks, kicad-platform;
# kicad-core -> kicad-platform; inside kicad-core a folder imports only its own
# folder and the folders listed before it below. A new folder is added to the
# list at the height of what it needs. Inside kicad-trelvo a family folder
# (families/<family>/) imports no other family's files, and road/, the frame
# at the top and shared/ reach the families only through their table
# (families/families.h), and a header at the top or in shared/ declares
# nothing whose body is in a family. No verb's name stands in a string of kicad-core or
# kicad-platform, and kicad-core writes no "_hint" or "success" key: the verb
# layer words the replies. POSIX headers and calls appear only under
# kicad-platform/ (tests/ and bench/ excepted, see below). Exits 1 and names
# every import that runs back up, every family export outside its folder,
# every verb name or reply key below the verb layer and every POSIX use out of
# place; scripts/check-layers-test.sh plants one of each.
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

# The top of kicad-trelvo holds only the verb layer's own frame, which nearly
# every family uses; a file of one family lives in its folder, and what
# several families share in shared/<subject>/.
frame='args|replies|reason_words|catalog|verb_handler|main'
for f in kicad-trelvo/*.h kicad-trelvo/*.cpp kicad-trelvo/shared/*.h kicad-trelvo/shared/*.cpp; do
  [ -e "$f" ] || continue
  base=${f##*/}; base=${base%.*}
  [ "${f%/*}" = kicad-trelvo ] && grep -qxE "$frame" <<<"$base" && continue
  report "$f: a loose file in kicad-trelvo; put it in its family's folder, or in shared/<subject>/ when several families use it"
done

# Inside kicad-trelvo: a family imports only its own folder of families/, and
# the road and the shared files only the families' table.
# TEMPORARY: the calls from one family into another's exports.h that still
# have to become composite steps or move down into kicad-core, as
# "caller>callee"; every other link is refused. Shrink it to nothing.
family_links=''
out=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"kicad-trelvo/families/' kicad-trelvo --include='*.h' --include='*.cpp' |
  awk -v links="$family_links" '
    BEGIN { n = split(links, l, " "); for (i = 1; i <= n; i++) linked[l[i]] = 1 }
    {
      file = $0; sub(/:.*/, "", file)
      inc = $0; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
      if (inc == "kicad-trelvo/families/families.h") next
      split(inc, ip, "/"); target = ip[3]
      if (file ~ /^kicad-trelvo\/families\/[^\/]+\//) {
        split(file, fp, "/"); own = fp[3]
        if (target != own && !((own ">" target) in linked && ip[4] == "exports.h"))
          print file " includes " inc ": a family imports no other family; run it as a composite step, or move it down into kicad-core"
      } else {
        print file " includes " inc ": only the families table (kicad-trelvo/families/families.h) reaches a family"
      }
    }')
if [ -n "$out" ]; then
  while IFS= read -r line; do report "$line"; done <<<"$out"
fi

# A header at the top of kicad-trelvo/ or in shared/<subject>/ declares what
# several families share; one whose functions are defined in a family folder
# is that family's exports standing outside it, which hides a family-to-family
# link from the check above. A definition is a line at the left margin with the declared name and
# return type and no semicolon.
# A pattern of headers of this kind let through while they move; none is left.
exports_pending='^$'
while IFS= read -r hit; do
  report "$hit"
done < <({
    for header in kicad-trelvo/*.h kicad-trelvo/shared/*/*.h; do
      grep -qE "$exports_pending" <<<"$header" && continue
      grep -HoE '^[A-Za-z_][A-Za-z0-9_:<>,*& ]*[[:space:]*&][a-z_][a-z0-9_]*\(' "$header" | sed 's/^/D:/'
    done
    grep -rHoE '^[A-Za-z_][^;(]*[[:space:]*&:][a-z_][a-z0-9_]*\([^;]*$' kicad-trelvo/families --include='*.cpp' | sed 's/^/B:/'
  } | awk '
    # "D:header:declaration(" or "B:file:definition(...": the name and its
    # return type, namespaces and spaces left out.
    function split_decl(text) {
      sub(/\(.*/, "", text)
      name = text; sub(/.*[ *&:]/, "", name)
      type = substr(text, 1, length(text) - length(name))
      sub(/^(static|inline) /, "", type); gsub(/nlohmann::|trelvo::|[ \t]/, "", type)
    }
    {
      kind = substr($0, 1, 1); rest = substr($0, 3)
      file = rest; sub(/:.*/, "", file); text = substr(rest, length(file) + 2)
      if (kind == "D") {
        if (text ~ /^(return|namespace|struct|class|using|typedef|enum)[ \t]/) next
        split_decl(text); declared[name "|" type] = file; next
      }
      split_decl(text)
      key = name "|" type
      if ((key in declared) && !((key) in told)) {
        told[key] = 1
        print declared[key] ": declares " name ", whose body is in " file "; a family\047s exports live in its folder"
      }
    }' | sort)

# The same for objects: an `extern const T a, b;` in such a header whose
# `const T a =` stands in a family folder.
while IFS= read -r hit; do
  report "$hit"
done < <({
    for header in kicad-trelvo/*.h kicad-trelvo/shared/*/*.h; do
      # An extern declaration may run over several lines, up to its semicolon.
      awk -v f="$header" '/^extern const /{on=1; text=""} on{text=text " " $0; if ($0 ~ /;/) {print "D:" f ":" text; on=0}}' "$header"
    done
    grep -rHoE '^const [A-Za-z_][A-Za-z0-9_:<>]* [a-z_][a-z0-9_]* =' kicad-trelvo/families --include='*.cpp' | sed 's/^/B:/'
  } | awk '
    {
      kind = substr($0, 1, 1); rest = substr($0, 3)
      file = rest; sub(/:.*/, "", file); text = substr(rest, length(file) + 2)
      if (kind == "D") {
        sub(/\/\/.*/, "", text); sub(/^[ \t]*extern const [A-Za-z_][A-Za-z0-9_:<>]*[ \t]+/, "", text); sub(/;.*/, "", text)
        n = split(text, names, /[ \t,]+/)
        for (i = 1; i <= n; i++) if (names[i] != "") declared[names[i]] = file
        next
      }
      sub(/^const [A-Za-z_][A-Za-z0-9_:<>]* /, "", text); sub(/ =.*/, "", text)
      if ((text in declared) && !(text in told)) {
        told[text] = 1
        print declared[text] ": declares " text ", whose body is in " file "; a family\047s exports live in its folder"
      }
    }' | sort)

# Verb names: the catalogue's rows and aliases. File-format words
# (kicad_pcb, kicad_sch, kicad_common.json) are no verb names.
verbs=$(grep -rhoE '(\.name = |\{)"kicad_[a-z0-9_]+"' kicad-trelvo/families/*/catalog.cpp kicad-trelvo/road/families.cpp |
  grep -oE 'kicad_[a-z0-9_]+' | sort -u)

# Verb names and reply keys below the verb layer. One pass reads every string
# literal of kicad-core and kicad-platform outside comments (raw strings and
# block comments included), one line per literal: file, line, text. A verb's
# name anywhere in such a literal, or a "_hint" or "success" key written by
# kicad-core, is wording that belongs to the verb layer.
literals=$(find kicad-core kicad-platform -type f \( -name '*.h' -o -name '*.cpp' \) | sort |
  xargs awk '
    FNR == 1 { state = 0 }
    /^[[:space:]]*#[[:space:]]*include/ { next }
    {
      line = $0; n = length(line); i = 1
      while (i <= n) {
        c = substr(line, i, 1); two = substr(line, i, 2)
        if (state == 1) {                       # block comment
          if (two == "*/") { state = 0; i += 2 } else i++
          continue
        }
        if (state == 2) {                       # raw string
          j = index(substr(line, i), endq)
          if (j == 0) { text = text substr(line, i) " "; i = n + 1; continue }
          text = text substr(line, i, j - 1); print FILENAME "\t" start "\t" text
          i += j - 1 + length(endq); state = 0; continue
        }
        if (two == "//") break
        if (two == "/*") { state = 1; i += 2; continue }
        if (c == "\x27") {                      # a character literal
          i++
          while (i <= n && substr(line, i, 1) != "\x27") i += (substr(line, i, 1) == "\\") ? 2 : 1
          i++; continue
        }
        if (two == "R\"" && (i == 1 || substr(line, i - 1, 1) !~ /[A-Za-z0-9_]/)) {
          j = index(substr(line, i + 2), "(")
          endq = ")" substr(line, i + 2, j - 1) "\""
          state = 2; start = FNR; text = ""; i += 2 + j; continue
        }
        if (c == "\"") {
          i++; text = ""
          while (i <= n && substr(line, i, 1) != "\"") {
            if (substr(line, i, 1) == "\\") { text = text substr(line, i, 2); i += 2 } else { text = text substr(line, i, 1); i++ }
          }
          i++; print FILENAME "\t" FNR "\t" text; continue
        }
        i++
      }
    }')

if [ -n "$verbs" ]; then
  while IFS= read -r hit; do
    report "$hit: a verb name below the verb layer; the core returns what happened, the verb words it"
  done < <(awk -F'\t' -v list="$verbs" '
      BEGIN { n = split(list, names, "\n"); for (i = 1; i <= n; i++) verb[names[i]] = 1 }
      {
        text = $3
        while (match(text, /kicad_[a-z0-9_]+/)) {
          name = substr(text, RSTART, RLENGTH)
          before = RSTART > 1 ? substr(text, RSTART - 1, 1) : ""
          text = substr(text, RSTART + RLENGTH)
          if (before ~ /[A-Za-z0-9_.-]/) continue
          if (name in verb) print $1 ":" $2 ": \"" name "\""
        }
      }' <<<"$literals")
fi

# A reply key of the verb layer written in kicad-core: "_hint" anywhere, and
# "success" as a key set ({"success", ...} or ["success"] = ...). Reading a
# peer's "success" stays allowed.
while IFS= read -r hit; do
  report "$hit: a reply key written in kicad-core; the core returns a record or an error code with details, the verb words the reply"
done < <(awk -F'\t' '$1 ~ /^kicad-core\// && ($3 == "_hint" || $3 == "success") { print $1 "\t" $2 "\t" $3 }' <<<"$literals" |
  while IFS=$'\t' read -r file line key; do
    text=$(sed -n "${line}p" "$file")
    if [ "$key" = "_hint" ] || grep -qE "\{[[:space:]]*\"success\"[[:space:]]*,|\[\"success\"\][[:space:]]*=[^=]" <<<"$text"; then
      echo "$file:$line: \"$key\""
    fi
  done | sort -u)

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

[ "$bad" = 0 ] && echo "check-layers: every import runs one way, no verb name or reply key stands below the verb layer, and POSIX stays in kicad-platform"
exit "$bad"
