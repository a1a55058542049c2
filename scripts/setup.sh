#!/usr/bin/env bash
# Installs everything the two builds, their tests and the benchmarks need on a
# Debian 12 machine. Run as root. Does nothing when all of it is present.
set -euo pipefail

packages=(
  cmake ninja-build g++ g++-multilib
  g++-mingw-w64-i686 mingw-w64-i686-dev
  wine wine32:i386
  googletest libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386
  libtiff-dev:i386 nlohmann-json3-dev
  libeigen3-dev libglm-dev
  zip unzip python3 file binutils-mingw-w64-i686
  libcli11-dev
  clang-14 libclang-rt-14-dev
  python3-jsonschema chromium chromium-driver python3-selenium
  valgrind
)

missing=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  need_arch=1
else
  need_arch=0
fi
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "$need_arch" = 0 ] && [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" != 0 ]; then
  echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if [ "$need_arch" = 1 ]; then
  echo "setup: adding the i386 architecture to dpkg"
  dpkg --add-architecture i386
fi
echo "setup: updating the package lists (apt-get update)"
apt-get update -q
echo "setup: installing ${#missing[@]} packages, a few minutes on a fresh machine: ${missing[*]}"
apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "setup: done"
