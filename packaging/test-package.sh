#!/usr/bin/env bash
# The Debian package as an administrator meets it: built by CPack, checked by lintian
# (no error, no warning), its contents listed with dpkg-deb, its unit checked by
# systemd-analyze (verify, and the sandbox's exposure), installed with dpkg, the
# installed programs run (--help, a first start as a person, INSTALL and UNINSTALL on
# the packaged unit, the README's demo from the installed files for 30 s as a person who
# is not root, the database the service's user makes), removed and purged; afterwards
# only what the README promises is left.
#
# The computer is left as it was: the test refuses to run where a corvalux package, user
# or group already exists, and on every way out it stops what it started, purges the
# package and removes the data folder, user and group the package left (by design).
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "$(id -u)" != 0 ]; then
  [ "${CVX_REQUIRE_SERVERS:-0}" = 1 ] && fail "installing a package with dpkg needs root"
  echo "skipped: installing a package with dpkg needs root"
  exit 77
fi
if dpkg-query -W -f='${Status}' corvalux 2>/dev/null | grep -q installed; then
  fail "a corvalux package is installed on this computer; this test does not touch it"
fi
getent passwd corvalux >/dev/null && fail "a user corvalux exists on this computer; this test does not touch it"
getent group corvalux >/dev/null && fail "a group corvalux exists on this computer; this test does not touch it"
[ -e /var/lib/corvalux ] && fail "/var/lib/corvalux exists on this computer; this test does not touch it"
for tool in lintian systemd-analyze sqlite3 runuser setpriv readelf; do
  command -v "$tool" >/dev/null || fail "$tool is needed (scripts/install-deps.sh installs it)"
done
[ -f /usr/share/bash-completion/bash_completion ] || fail "bash-completion is needed (scripts/install-deps.sh installs it)"

work=$(mktemp -d)
chmod 0755 "$work"
installed=0
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$installed" = 1 ]; then dpkg --purge corvalux >/dev/null 2>&1 || true; fi
  # What purge leaves on purpose (README): the data folder, the user and the group.
  rm -rf /var/lib/corvalux
  if getent passwd corvalux >/dev/null; then deluser --system --quiet corvalux >/dev/null 2>&1 || true; fi
  if getent group corvalux >/dev/null; then delgroup --system --quiet corvalux >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- build, lintian, contents ---------------------------------------------------------
(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/pkg/corvalux_*.deb)

# Errors and warnings fail; what remains (information tags) is shown in the test's output.
lintian --fail-on error,warning --display-info --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 \
  || { cat "$work/lintian.log"; fail "lintian reports errors or warnings"; }
grep -E '^[EW]: ' "$work/lintian.log" && fail "lintian reports errors or warnings"
echo "lintian: $(grep -c '^[IP]: ' "$work/lintian.log" || true) information tag(s)"
cat "$work/lintian.log"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/corvalux ./usr/bin/vbtsim \
         ./usr/share/corvalux/en.lng \
         ./usr/share/corvalux/corvalux.postgre.sql ./usr/share/corvalux/corvalux.sql \
         ./usr/share/corvalux/corvaluxsablon2.htm ./usr/share/corvalux/ridozuzevuzara.ded \
         ./usr/share/corvalux/scenarios/demo.json \
         ./usr/share/corvalux/demo/demo.json ./usr/share/corvalux/demo/demo.yaml \
         ./usr/lib/systemd/system/srvCVXService.service \
         ./usr/share/man/man1/corvalux.1.gz ./usr/share/man/man1/vbtsim.1.gz \
         ./usr/share/bash-completion/completions/corvalux ./usr/share/bash-completion/completions/vbtsim \
         ./usr/share/doc/corvalux/copyright ./usr/share/doc/corvalux/changelog.gz \
         ./usr/share/lintian/overrides/corvalux \
         ./usr/share/applications/corvalux.desktop \
         ./usr/share/icons/hicolor/scalable/apps/corvalux.svg \
         ./usr/share/icons/hicolor/48x48/apps/corvalux.png; do
  grep -qxF "$f" <<<"$contents" || fail "$f is missing from the package"
done
if grep -E '^\./usr/bin/(test_|bench_)' <<<"$contents"; then fail "test or benchmark programs in the package"; fi
depends=$(dpkg-deb -f "$deb" Depends)
for d in libqt6sql6-sqlite libqt6sql6-psql qt6-translations-l10n adduser libqt6core6; do
  grep -q "$d" <<<"$depends" || fail "Depends lacks $d: $depends"
done
dpkg-deb -e "$deb" "$work/control"
for s in postinst prerm postrm; do [ -x "$work/control/$s" ] || fail "maintainer script $s missing"; done

# --- the unit: accepted by systemd, sandboxed ----------------------------------------
dpkg-deb -x "$deb" "$work/root"
# Stripped as dh_strip strips: no symbol table, no compiler notes.
for p in corvalux vbtsim; do
  sections=$(readelf -S -W "$work/root/usr/bin/$p")
  if grep -qE ' \.(symtab|comment|note) ' <<<"$sections"; then fail "usr/bin/$p is not stripped"; fi
done
unit_copy="$work/root/usr/lib/systemd/system/srvCVXService.service"
grep -qx 'ExecStart=/usr/bin/corvalux --service --home %S/corvalux' "$unit_copy" || fail "ExecStart of the unit"
exposure=$(systemd-analyze security --offline=true --no-pager "$unit_copy" 2>&1 | sed -n 's/.*Overall exposure level for srvCVXService.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze security rated nothing"
awk -v e="$exposure" 'BEGIN { exit !(e <= 4.0) }' || fail "the unit's exposure is $exposure, above 4.0"
echo "unit exposure (systemd-analyze security): $exposure"

# --- install --------------------------------------------------------------------------
# What carries the name before: the computer is shared, and only what the package adds counts.
named_files() {
  find /etc /usr /var /run /opt \( -path /var/lib/corvalux -o -path /var/tmp -o -path /var/log \) -prune -o \
       \( -iname '*corvalux*' -o -name '*srvCVXService*' \) -print 2>/dev/null | sort || true
}
named_files >"$work/named.before"
getent passwd >"$work/passwd.before"
getent group >"$work/group.before"
installed=1
dpkg -i "$deb" >"$work/dpkg-i.log" 2>&1 || { cat "$work/dpkg-i.log"; fail "dpkg -i failed"; }
if grep -i 'warning' "$work/dpkg-i.log"; then fail "installing warned"; fi
getent passwd corvalux >/dev/null || fail "the system user corvalux was not created"
[ "$(getent passwd corvalux | cut -d: -f6)" = /var/lib/corvalux ] || fail "corvalux's home is not /var/lib/corvalux"
[ "$(stat -c '%U:%G %a' /var/lib/corvalux)" = "corvalux:corvalux 770" ] \
  || fail "/var/lib/corvalux is $(stat -c '%U:%G %a' /var/lib/corvalux), not corvalux:corvalux 770"

unit=/usr/lib/systemd/system/srvCVXService.service
said=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $said"
[ -z "$said" ] || fail "systemd-analyze verify complains: $said"
[ -z "$(find /etc/systemd -name srvCVXService.service 2>/dev/null)" ] || fail "installing enabled the service"

# The installed programs answer, and their manual pages name what --help lists.
/usr/bin/corvalux --help >"$work/help.txt" || fail "the installed corvalux --help failed"
grep -q -- '--import-config' "$work/help.txt" || fail "corvalux --help: $(cat "$work/help.txt")"
/usr/bin/corvalux --version | grep -qx 'corvalux [0-9.]*' || fail "corvalux --version"
timeout 10 /usr/bin/vbtsim --help >/dev/null 2>&1 || fail "vbtsim from the package does not run"
zcat /usr/share/man/man1/corvalux.1.gz | grep -q 'import\\-config' || fail "the manual page of corvalux"
# bash finds the installed completions by the programs' names and completes with them.
completes() {
  bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    __load_completion "$1" || exit 1
    fn=$(complete -p "$1" | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    "$fn"
    printf "%s\n" "${COMPREPLY[@]}"' sh "$@"
}
for c in "corvalux --imp|--import-config" "corvalux --role op|operator" "corvalux UNI|UNINSTALL" \
         "vbtsim --verb|--verbose"; do
  got=$(completes ${c%%|*} 2>&1) || true
  [ "$got" = "${c#*|}" ] || fail "completing '${c%%|*}' gave '$got', not '${c#*|}'"
done

# The installed program, started by a person: its working folder is theirs, the files
# it looks for beside itself come from /usr/share/corvalux.
user_home="$work/anna"
mkdir -p "$user_home"
before_usr=$(find /usr/bin /usr/share/corvalux -newer "$deb" | sort)
HOME="$user_home" XDG_DATA_HOME= CORVALUX_HOME= /usr/bin/corvalux --check-database >"$work/check.log" 2>&1 \
  || { cat "$work/check.log"; fail "the installed program could not make its database"; }
[ -f "$user_home/.local/share/corvalux/corvalux.db" ] || fail "no database in ~/.local/share/corvalux"
[ -f "$user_home/.local/share/corvalux/corvalux.ini" ] || fail "no configuration file in ~/.local/share/corvalux"
after_usr=$(find /usr/bin /usr/share/corvalux -newer "$deb" | sort)
[ "$before_usr" = "$after_usr" ] || fail "the program wrote beside itself: $after_usr"
[ ! -e /usr/bin/corvalux.ini ] || fail "corvalux.ini written into /usr/bin"
# English texts come from /usr/share/corvalux/en.lng.
sed -i 's/^LANGUAGE_ID=.*/LANGUAGE_ID=1033/' "$user_home/.local/share/corvalux/corvalux.ini"

# --- INSTALL and UNINSTALL enable and disable the package's unit ---------------------
# No systemd runs here: enabling and disabling are the links in /etc/systemd/system.
wants=/etc/systemd/system/multi-user.target.wants/srvCVXService.service
out=$(HOME="$user_home" /usr/bin/corvalux INSTALL 2>&1) || fail "INSTALL on the packaged system: $out"
grep -q "The service srvCVXService is enabled, with the package's unit: $unit" <<<"$out" \
  || fail "INSTALL said: $out (language file not found where the package put it?)"
[ ! -e /etc/systemd/system/srvCVXService.service ] || fail "INSTALL wrote a second unit over the package's"
[ -L "$wants" ] || fail "INSTALL did not enable the service ($wants)"
out=$(HOME="$user_home" /usr/bin/corvalux UNINSTALL 2>&1) || fail "UNINSTALL on the packaged system: $out"
[ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "UNINSTALL left $wants"
[ -f "$unit" ] || fail "UNINSTALL removed the package's unit"

# --- the README's demo from the installed files, run as its section says ------------
# By a person who is not root (nobody, with a home of the test's own and no runtime
# folder, so the single-instance lock lives in the working folder).
person_home="$work/person"
mkdir -p "$person_home" "$work/run"
chown 65534:65534 "$person_home"
# A command word list rather than a function: started in the background, its process
# id is the program's own (setpriv and env replace themselves), so kill reaches it.
as_person=(setpriv --reuid=65534 --regid=65534 --clear-groups --
           env -u XDG_RUNTIME_DIR -u CORVALUX_LOCK_DIR -u CORVALUX_HOME -u XDG_DATA_HOME
               HOME="$person_home" CORVALUX_RUN_DIR="$work/run")
demo_home="$person_home/corvalux-demo"
for port in 47101 47102 47103 47104 47105 8080 11110 11111; do
  if ss -Htln "sport = :$port" | grep -q .; then fail "port $port is taken; the demo needs it"; fi
done
"${as_person[@]}" /usr/bin/corvalux --home "$demo_home" --check-database >"$work/demo-setup.log" 2>&1 \
  || { cat "$work/demo-setup.log"; fail "the README's --check-database"; }
"${as_person[@]}" /usr/bin/corvalux --home "$demo_home" --import-config /usr/share/corvalux/demo/demo.yaml \
  >>"$work/demo-setup.log" 2>&1 || { cat "$work/demo-setup.log"; fail "the README's import of the demo's installation file"; }
# The demo's ports are fixed; another test's outgoing connection may hold one of them as
# its own (ephemeral) port for a moment, so a start refused for that is tried again.
for attempt in 1 2 3 4 5 6; do
  "${as_person[@]}" /usr/bin/vbtsim --quiet /usr/share/corvalux/demo/demo.json >"$work/vbtsim.out" 2>&1 &
  simpid=$!
  for _ in $(seq 1 100); do
    grep -q '^ready' "$work/vbtsim.out" && break
    kill -0 "$simpid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^ready' "$work/vbtsim.out" && break
  kill "$simpid" 2>/dev/null || true
  wait "$simpid" 2>/dev/null || true
  grep -q 'already in use' "$work/vbtsim.out" || break
  sleep 5
done
pids+=($simpid)
grep -q '^ready' "$work/vbtsim.out" || { cat "$work/vbtsim.out"; ss -tanp | grep -E ':(4710[1-5]|8080|1111[01])\b' || true
                                          fail "the installed vbtsim did not start the demo"; }
"${as_person[@]}" timeout -s TERM 30 /usr/bin/corvalux --home "$demo_home" --headless >"$work/demo.log" 2>&1 \
  || [ $? = 124 ] || { tail -50 "$work/demo.log"; fail "the demo master failed"; }
rows=$(sqlite3 "$demo_home/corvalux.db" 'SELECT COUNT(*) FROM Measure')
[ "$rows" -gt 0 ] || { tail -50 "$work/demo.log"; fail "the demo recorded no measurement in 30 s"; }
echo "demo: $rows measurement rows in 30 s"
grep -q 'Már fut egy Corvalux\|lock cannot be made' "$work/demo.log" && fail "the single-instance lock: $(cat "$work/demo.log")"
[ -n "$(find "$demo_home" -maxdepth 1 -name 'corvalux-lock-*' -user 65534)" ] \
  || fail "the single-instance lock is not in the working folder: $(ls -la "$demo_home")"
kill "${pids[@]}" 2>/dev/null || true
wait "${pids[@]}" 2>/dev/null || true
pids=()

# --- the service's user in its folder: the database it makes is shared with the group --
as_service() { runuser -u corvalux -- env -u XDG_RUNTIME_DIR -u CORVALUX_LOCK_DIR CORVALUX_RUN_DIR="$work/run" \
                 sh -c 'umask 0007; exec "$@"' sh "$@"; }
as_service /usr/bin/corvalux --home /var/lib/corvalux --check-database >"$work/service-setup.log" 2>&1 \
  || { cat "$work/service-setup.log"; fail "--check-database in /var/lib/corvalux"; }
as_service /usr/bin/corvalux --home /var/lib/corvalux --import-config /usr/share/corvalux/demo/demo.yaml \
  >>"$work/service-setup.log" 2>&1 || { cat "$work/service-setup.log"; fail "importing the demo into /var/lib/corvalux"; }
# With the unit's UMask=0007, as the README says.
[ "$(stat -c '%U:%G %a' /var/lib/corvalux/corvalux.db)" = "corvalux:corvalux 660" ] \
  || fail "corvalux.db is $(stat -c '%U:%G %a' /var/lib/corvalux/corvalux.db), not corvalux:corvalux 660"

# --- remove: the service disabled even without systemd, the program gone -------------
HOME="$user_home" /usr/bin/corvalux INSTALL >/dev/null 2>&1 || fail "INSTALL before removal"
[ -L "$wants" ] || fail "INSTALL did not enable the service"
dpkg --remove corvalux >"$work/dpkg-r.log" 2>&1 || { cat "$work/dpkg-r.log"; fail "dpkg --remove failed"; }
[ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "removal left the enable link $wants"
for f in /usr/bin/corvalux /usr/bin/vbtsim /usr/share/corvalux "$unit"; do
  [ ! -e "$f" ] || fail "$f left behind by remove"
done

# --- purge: only what the README promises stays --------------------------------------
dpkg --purge corvalux >"$work/dpkg-purge.log" 2>&1 || { cat "$work/dpkg-purge.log"; fail "dpkg --purge failed"; }
installed=0
dpkg-query -W -f='${Status}' corvalux 2>/dev/null | grep -q installed && fail "still installed after purge"
named_files >"$work/named.after"
left=$(comm -13 "$work/named.before" "$work/named.after")
[ -z "$left" ] || fail "left behind by purge: $left"
# Promised: the recorded data, with its owner, who still exists...
[ -f /var/lib/corvalux/corvalux.db ] || fail "purge deleted the recorded data"
orphans=$(find /var/lib/corvalux -nouser -o -nogroup)
[ -z "$orphans" ] || fail "files owned by a user or group that no longer exists: $orphans"
# ...and the user and group corvalux (nothing else) among the accounts.
getent passwd >"$work/passwd.after"
getent group >"$work/group.after"
added_users=$(diff "$work/passwd.before" "$work/passwd.after" | grep '^[<>]' || true)
added_groups=$(diff "$work/group.before" "$work/group.after" | grep '^[<>]' || true)
[ "$(cut -d: -f1 <<<"$added_users")" = "> corvalux" ] || fail "users changed by install and purge: $added_users"
[ "$(cut -d: -f1 <<<"$added_groups")" = "> corvalux" ] || fail "groups changed by install and purge: $added_groups"
echo "package $(basename "$deb"): lintian, contents, unit, install, INSTALL/UNINSTALL, demo, remove, purge: ok"
