#!/usr/bin/env bash
# Installs every Debian 12 package the project needs. Idempotent: installs only
# what is missing. Must run as root (or through sudo) on Debian 12.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Packages from the main suite.
MAIN_PKGS=(
  build-essential cmake ninja-build pkg-config git clang lld libclang-rt-14-dev
  protobuf-compiler libprotobuf-dev nlohmann-json3-dev
  libgnutls28-dev gnutls-bin ca-certificates
  libglfw3-dev libimgui-dev libstb-dev libgl-dev
  fonts-wqy-microhei fonts-dejavu-core
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xdotool x11-apps imagemagick xclip
  mingw-w64 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  openssh-server openssh-client python3
)
# Packages that only the backports suite has in the version we need.
BPO_PKGS=(libngtcp2-dev libngtcp2-crypto-gnutls-dev ngtcp2-client ngtcp2-server)

source "$(dirname "$0")/lib.sh"

# Adds bookworm-backports for the mirror this machine already uses.
ensure_backports() {
  if grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null; then
    return 0
  fi
  local uri=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri=$(awk '/^URIs:/ {print $2; exit}' "$f")
    [ -n "$uri" ] && break
  done
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
  fi
  if [ -z "$uri" ]; then
    echo "install-deps: cannot find the machine's Debian mirror in its apt sources" >&2
    exit 1
  fi
  $SUDO tee /etc/apt/sources.list.d/bookworm-backports.sources >/dev/null <<SRC
Types: deb
URIs: $uri
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  NEED_UPDATE=1
}

NEED_UPDATE=0
ensure_backports
main_missing=$(missing "${MAIN_PKGS[@]}")
bpo_missing=$(missing "${BPO_PKGS[@]}")
if [ -z "$main_missing" ] && [ -z "$bpo_missing" ] && [ "$NEED_UPDATE" = 0 ]; then
  if pkg-config --exists 'libngtcp2 >= 1.11'; then
    echo "install-deps: everything is installed"
    exit 0
  fi
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
if [ -n "$main_missing" ]; then
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -q --no-install-recommends $main_missing
fi
if [ -n "$bpo_missing" ] || ! pkg-config --exists 'libngtcp2 >= 1.11'; then
  $SUDO apt-get install -y -q --no-install-recommends -t bookworm-backports "${BPO_PKGS[@]}"
fi
pkg-config --modversion libngtcp2
