#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: a recording master on the
# local SQLite database in ./run (its working folder), fed by the device simulator
# vbtsim serving scenarios/demo.json, with a local mail server catching its e-mails.
# The database is configured by importing scenarios/demo.yaml; the demo listens on the
# loopback ports 47101-47105 (devices), 47125 (mail), 8080 (status page) and 8443 (web
# console, HTTPS with the certificate the master makes in the working folder).
# With a display ($DISPLAY or $WAYLAND_DISPLAY) the desktop program opens on it; without
# one it runs headless. The log lines appear on the console either way; Ctrl+C (or, on
# the desktop, closing the main window) stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh

HOME_DIR="${CORVALUX_HOME:-$PWD/run}"
WEB_PORT=8080 # scenarios/demo.yaml, WebSrvPort
CONSOLE_PORT=8443 # scenarios/demo.yaml, WebConsolePort

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# The simulated devices, a mail server keeping every message in run/mail (a maildir),
# and the database, configured from the installation file scenarios/demo.yaml.
source ./scripts/demo-setup.sh
cvx_demo_setup "$HOME_DIR"

cat <<INFO
run: working folder   $HOME_DIR   (corvalux.ini, corvalux.db, Log/, corvalux.csv)
run: status web page  http://127.0.0.1:$WEB_PORT/
run: web console      https://127.0.0.1:$CONSOLE_PORT/  (its certificate: $HOME_DIR/webconsole.crt; an account to
run:                  sign in with: ./build/bin/corvalux --home "$HOME_DIR" --add-user NAME --role operator)
run: e-mails          $HOME_DIR/mail/new/      SMS: $HOME_DIR/sms.jsonl
run: the server-room temperature (Rack 1) crosses 25 °C every few minutes: the event
run: "Szerverterem túlmelegedés" then mails, holds the spare-cooling relay on and sends an SMS.
INFO
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run: opening the desktop program; closing its main window stops everything"
  ./build/bin/corvalux --home "$HOME_DIR" &
else
  ./build/bin/corvalux --home "$HOME_DIR" --headless &
fi
pids+=($!)
wait "${pids[-1]}"
