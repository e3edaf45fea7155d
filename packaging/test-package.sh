#!/usr/bin/env bash
# The Debian package as an administrator meets it: built by CPack, its contents listed
# with dpkg-deb, installed with dpkg, the installed program run once as a desktop user
# would, and purged again. The computer is left as it was: the test refuses to run
# where a corvalux package or user already exists, and purges what it installed on
# every way out.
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

work=$(mktemp -d)
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then dpkg --purge corvalux >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- build and contents -------------------------------------------------------------
(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/pkg/corvalux_*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/corvalux ./usr/bin/vbtsim \
         ./usr/share/corvalux/en.lng \
         ./usr/share/corvalux/corvalux.postgre.sql ./usr/share/corvalux/corvalux.sql \
         ./usr/share/corvalux/corvaluxsablon2.htm ./usr/share/corvalux/ridozuzevuzara.ded \
         ./usr/share/corvalux/scenarios/demo.json \
         ./usr/lib/systemd/system/srvCVXService.service \
         ./usr/share/applications/corvalux.desktop \
         ./usr/share/icons/hicolor/scalable/apps/corvalux.svg \
         ./usr/share/icons/hicolor/48x48/apps/corvalux.png; do
  grep -qxF "$f" <<<"$contents" || fail "$f is missing from the package"
done
if grep -E '^\./usr/bin/(test_|bench_)' <<<"$contents"; then fail "test or benchmark programs in the package"; fi
depends=$(dpkg-deb -f "$deb" Depends)
for d in libqt6sql6-sqlite libqt6sql6-psql adduser libqt6core6; do
  grep -q "$d" <<<"$depends" || fail "Depends lacks $d: $depends"
done
dpkg-deb -e "$deb" "$work/control"
for s in postinst prerm postrm; do [ -x "$work/control/$s" ] || fail "maintainer script $s missing"; done

# --- install ------------------------------------------------------------------------
getent passwd >"$work/passwd.before"
getent group >"$work/group.before"
installed=1
dpkg -i "$deb" >"$work/dpkg-i.log" 2>&1 || { cat "$work/dpkg-i.log"; fail "dpkg -i failed"; }
getent passwd corvalux >/dev/null || fail "the system user corvalux was not created"
[ "$(getent passwd corvalux | cut -d: -f6)" = /var/lib/corvalux ] || fail "corvalux's home is not /var/lib/corvalux"

unit=/usr/lib/systemd/system/srvCVXService.service
grep -qx 'ExecStart=/usr/bin/corvalux --service --home %S/corvalux' "$unit" || fail "ExecStart of the unit"
said=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $said"
[ -z "$said" ] || fail "systemd-analyze verify complains: $said"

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
out=$(HOME="$user_home" CORVALUX_UNIT_DIR="$work/units" /usr/bin/corvalux UNINSTALL 2>&1) && fail "UNINSTALL without a unit succeeded"
grep -q "The service srvCVXService is not installed" <<<"$out" || fail "language file not found where the package put it: $out"
# The simulator runs from the package too.
timeout 10 /usr/bin/vbtsim --help >/dev/null 2>&1 || fail "vbtsim from the package does not run"

# --- remove -------------------------------------------------------------------------
dpkg --purge corvalux >"$work/dpkg-purge.log" 2>&1 || { cat "$work/dpkg-purge.log"; fail "dpkg --purge failed"; }
installed=0
dpkg-query -W -f='${Status}' corvalux 2>/dev/null | grep -q installed && fail "still installed after purge"
for f in /usr/bin/corvalux /usr/bin/vbtsim /usr/share/corvalux "$unit" /usr/share/applications/corvalux.desktop \
         /var/lib/corvalux; do
  [ ! -e "$f" ] || fail "$f left behind by purge"
done
getent passwd >"$work/passwd.after"
getent group >"$work/group.after"
diff "$work/passwd.before" "$work/passwd.after" || fail "users changed by install and purge"
diff "$work/group.before" "$work/group.after" || fail "groups changed by install and purge"
echo "package $(basename "$deb"): contents, install, first start, purge: ok"
