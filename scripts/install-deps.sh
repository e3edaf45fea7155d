#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking Corvalux needs.
# Idempotent: packages already present are not touched, and the package lists are
# refreshed at most once per run (and not at all when nothing is missing).
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git clang libclang-rt-14-dev
  # Qt 6
  qt6-base-dev qt6-serialport-dev qt6-charts-dev qt6-multimedia-dev qt6-tools-dev-tools
  # Qt's own dialogs in the interface language (qtbase_hu.qm, qtbase_en.qm)
  qt6-translations-l10n
  libqt6sql6 libqt6sql6-sqlite libqt6sql6-psql
  # libraries
  libsnmp-dev libcurl4-openssl-dev libssl-dev openssl libxlsxwriter-dev libcpp-httplib-dev
  libyaml-cpp-dev libpq-dev libsqlite3-dev libzip-dev libmosquitto-dev
  # password hashes (Argon2id)
  libsodium-dev
  # graphs (CMake package QCustomPlotQt6)
  libqcustomplot-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  postgresql postgresql-client sqlite3 snmpd snmp socat python3 python3-aiosmtpd
  chromium chromium-driver python3-selenium wrk hyperfine xvfb xauth procps iproute2 fonts-dejavu-core
  # the metrics endpoint scraped by a real Prometheus server; promtool checks its text
  prometheus
  # MQTT publishing tested against a real broker and its clients
  mosquitto mosquitto-clients
  # readers of the exported documents in tests
  python3-openpyxl python3-docx unrtf
  # systemd service and Debian package (sd_notify, unit checks, CPack DEB, users, lintian,
  # deb-systemd-helper, setpriv and runuser for tests as other users)
  libsystemd-dev systemd dpkg-dev adduser lintian init-system-helpers util-linux binutils
  # the completions the package ships, tried in bash
  bash-completion
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# snmpd's own system agent is not used; tests start private agents on loopback ports.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet snmpd 2>/dev/null; then
  $SUDO systemctl disable --now snmpd >/dev/null 2>&1 || true
fi
echo "install-deps: done"
