#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and run.
# Idempotent: only missing packages are installed; sudo is used only when not root.
#   bash scripts/install-deps.sh          what the build, the tests and the run command need
#   bash scripts/install-deps.sh --fuzz   that, plus clang and libFuzzer for scripts/fuzz.sh
#   bash scripts/install-deps.sh --gcc10  that, plus debootstrap and patchelf for scripts/gcc10-test.sh
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache lld
  libglib2.0-dev libglib2.0-bin
  nlohmann-json3-dev libfmt-dev
  libssl-dev libicu-dev libre2-dev
  libarchive-dev libboost-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus dbus-bin dbus-daemon dbus-session-bus-common systemd
  dconf-cli dconf-service
  xkb-data
  p7zip-full curl python3 openssl
  rpm
  wamerican
  librime-dev librime1 rime-prelude rime-essay
  rime-data-luna-pinyin rime-data-stroke rime-data-double-pinyin
  libanthy-dev anthy-common
  libpocketsphinx-dev pocketsphinx-en-us pulseaudio pulseaudio-utils espeak-ng sox
  unicode-cldr-core unicode-data zlib1g-dev libdeflate-dev
)
if [ "${1:-}" = "--fuzz" ]; then
  # clang 16: the compiler the fuzz build asks for (CMakeLists.txt, QIRO_FUZZ).
  packages+=(clang-16 libclang-rt-16-dev)
elif [ "${1:-}" = "--gcc10" ]; then
  packages+=(debootstrap patchelf)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
echo "installing: ${missing[*]}" >&2
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
