#!/usr/bin/env bash
# Sourced by run.sh and screenshots.sh: prepares the demo in a working folder. Starts the
# device simulator on scenarios/demo.json and a mail server keeping every message in
# DIR/mail (the port the demo's settings name, scenarios/demo.yaml SMTP_Port), both
# appended to the caller's `pids` array; then creates the database on the first run and
# configures it from scenarios/demo.yaml or the installation file given second (an import of the same file again changes
# nothing). The demo listens on the loopback ports 47101-47105 (devices), 47125 (mail) and
# 8080 (status page). The programs are those of ./build/bin, or of $CVX_BIN_DIR when set.

cvx_demo_setup() {
  local dir="$1" config="${2:-scenarios/demo.yaml}" bin="${CVX_BIN_DIR:-./build/bin}"
  mkdir -p "$dir/Log" "$dir/mail/cur" "$dir/mail/new" "$dir/mail/tmp"
  cp scenarios/demo.json "$dir/demo-scenario.json"
  "$bin/vbtsim" --log "$dir/Log/vbtsim.log" --quiet "$dir/demo-scenario.json" >"$dir/vbtsim.ports" &
  pids+=($!)
  for _ in $(seq 1 100); do grep -q '^ready' "$dir/vbtsim.ports" 2>/dev/null && break; sleep 0.1; done
  grep -q '^ready' "$dir/vbtsim.ports" || { echo "demo: vbtsim did not start" >&2; return 1; }
  /usr/bin/python3 -m aiosmtpd -n -l "127.0.0.1:47125" -c aiosmtpd.handlers.Mailbox "$dir/mail" &
  pids+=($!)
  "$bin/corvalux" --home "$dir" --check-database >/dev/null
  "$bin/corvalux" --home "$dir" --import-config "$config"
}
