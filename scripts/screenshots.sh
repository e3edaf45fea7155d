#!/usr/bin/env bash
# Pictures of the desktop program's windows, in each language: builds, starts the device
# simulator with scenarios/demo.json and the desktop program on the demo database under
# Xvfb, lets it record for a few seconds, then opens every window registered in
# src/ui/windows/window_registry.cpp and writes one PNG per window. Hungarian pictures go
# to docs/screenshots/, English ones to docs/screenshots/en/ (or FOLDER and FOLDER/en).
# Usage: scripts/screenshots.sh [FOLDER] [hu|en|all]. Look at every picture before
# committing.
set -euo pipefail
cd "$(dirname "$0")/.."
BASE="$(realpath -m "${1:-docs/screenshots}")"
WHICH="${2:-all}"
./scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
# CORVALUX_SCREENSHOTS_NO_BUILD=1 takes the programs in build/ as they are.
if [ "${CORVALUX_SCREENSHOTS_NO_BUILD:-0}" != 1 ]; then
  [ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build --target corvalux vbtsim cvx_language_files
fi

# One run of the demo in one language (LANGUAGE_ID), pictures into OUT.
shoot() {
local LANGUAGE_ID="$1" OUT="$2"
WORK="$(mktemp -d)"
mkdir -p "$OUT"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The demo, prepared as scripts/run.sh prepares it, by an installer who chose the
# language before the first start (the code tables are filled in it).
printf '[others]\nLANGUAGE_ID=%s\n' "$LANGUAGE_ID" >"$WORK/corvalux.ini"
source ./scripts/demo-setup.sh
CONFIG=scenarios/demo.yaml
if [ "$LANGUAGE_ID" != 1038 ]; then
  # The same installation as an English-speaking installer names it.
  CONFIG="$WORK/demo-en.yaml"
  sed -e 's/Raktár (adatgyűjtős híd)/Store (data-logger bridge)/' -e 's/Műhely (DOV)/Workshop (DOV)/' \
      -e 's/Klíma tartalék relé/Spare air-con relay/' -e 's/Hűtőkamra 1/Cold room 1/' -e 's/Mélyhűtő/Freezer/' \
      -e 's/Időjárás-állomás/Weather station/' -e 's/Műhely fal/Workshop wall/' -e 's/Műhely ajtó/Workshop door/' \
      -e 's/E-mail az ügyeletesnek/E-mail to the person on duty/' -e 's/SMS az ügyeletesnek/SMS to the person on duty/' \
      -e 's/Tartalék klíma bekapcsolva tartása/Keep the spare air-con on/' \
      -e 's/Tartalék klíma kikapcsolása/Spare air-con off/' -e 's/Szerverterem túlmelegedés/Server room overheating/' \
      -e 's/A szerverterem hőmérséklete %f °C./The server room is at %f °C./' -e 's/Szerverterem/Server room/' \
      -e 's/Tető/Roof/' scenarios/demo.yaml >"$CONFIG"
fi
cvx_demo_setup "$WORK" "$CONFIG" >/dev/null
# A day of history for the graph pictures: Rack 1 and Rack 2 every minute over the last
# day, with an hour missing in the afternoon.
sqlite3 "$WORK/corvalux.db" <<'SQL'
INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime)
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1440)
SELECT CAST(2050 + abs((i + p.Probe_id * 97) % 480 - 240) + (p.Probe_id % 3) * 120 + abs(random() % 20) AS TEXT),
       p.Probe_id, 1, strftime('%Y-%m-%d %H:%M:%S', 'now', 'localtime', '-' || (1441 - i) || ' minutes')
FROM n, Probe p WHERE p.Probe_name IN ('Rack 1', 'Rack 2') AND NOT (i BETWEEN 820 AND 880);
SQL

# A private X display.
DISP=""
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then DISP=":$n"; break; fi
done
[ -n "$DISP" ] || { echo "screenshots: no free X display number" >&2; exit 1; }
Xvfb "$DISP" -screen 0 1280x800x24 -nolisten tcp >"$WORK/Log/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X${DISP#:}" ] && break; sleep 0.1; done

rm -f "$OUT"/*.png
DISPLAY="$DISP" CORVALUX_SCREENSHOTS="$OUT" CORVALUX_SCREENSHOT_DELAY_MS="${CORVALUX_SCREENSHOT_DELAY_MS:-12000}" \
  timeout 180 ./build/bin/corvalux --home "$WORK" >"$WORK/Log/console.log" 2>&1 || {
  echo "screenshots: the desktop program failed; its console:" >&2
  tail -40 "$WORK/Log/console.log" >&2
  exit 1
}
grep 'screenshots:' "$WORK/Log/console.log" || true
ls -1 "$OUT"/*.png
cleanup
trap - EXIT
}

case "$WHICH" in
  hu) shoot 1038 "$BASE" ;;
  en) shoot 1033 "$BASE/en" ;;
  all) shoot 1038 "$BASE"; shoot 1033 "$BASE/en" ;;
  *) echo "screenshots: language hu, en or all, not $WHICH" >&2; exit 2 ;;
esac
