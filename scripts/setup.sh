#!/usr/bin/env bash
# Installs the Debian packages that one job needs, by profile:
#
#   scripts/setup.sh run       building and running the updater and the
#                              simulator (scripts/run.sh)
#   scripts/setup.sh package   that and building the Debian package
#   scripts/setup.sh test      that and every test and fuzz tool
#                              (scripts/test.sh; the default)
#
# Safe to run again: packages already present are left alone.
set -euo pipefail

profile=${1:-test}

run_packages=(
  build-essential
  cmake
  ninja-build
  pkg-config
  qt6-base-dev
  libgl-dev
  libusb-1.0-0-dev
  libpcap-dev
  nlohmann-json3-dev
  usbip
)

package_packages=(
  dpkg-dev
  file
)

test_packages=(
  umockdev
  libumockdev-dev
  tshark
  clang-14
  libclang-rt-14-dev
  libfuzzer-14-dev
  libgtest-dev
  libgmock-dev
  googletest
  libbenchmark-dev
  python3
  lintian
  desktop-file-utils
  appstream
)

case $profile in
  run) packages=("${run_packages[@]}") ;;
  package) packages=("${run_packages[@]}" "${package_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${package_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [run|package|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup ($profile): all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "setup ($profile): installed ${missing[*]}"
