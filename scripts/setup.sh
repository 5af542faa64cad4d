#!/usr/bin/env bash
# Installs every Debian package that building and testing need. Packages that
# are already installed are not touched, so running it again is cheap.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config clang-14 libclang-rt-14-dev lld
  # libraries
  libsodium-dev libssl-dev libboost-dev nlohmann-json3-dev libtomlplusplus-dev libicu-dev
  # tests and benchmarks (the openssl command checks report signatures on its own)
  libgtest-dev libgmock-dev libbenchmark-dev openssl
  python3-cryptography  # the vault's cross-check with a second implementation
  # desktop host: webview shell, its test display and the shell page's browser tests
  libgtk-3-dev libx11-dev libwebkit2gtk-4.1-dev zlib1g-dev xvfb xauth xdg-utils chromium fonts-dejavu-core
  # printers: credential store (and its test keyring), the test MQTT broker
  libsecret-1-dev gnome-keyring dbus dbus-x11 mosquitto
  iproute2  # ss: the run test checks that nothing is left listening
  git  # the cell supervisor's update and reproduction jobs, and their tests
  curl  # the identity program's sign-in tests: the scripted browser
  locales  # the sources of the users' locales that tests build with localedef
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo="sudo"
  else
    echo "setup: need root (or sudo) to install: ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
