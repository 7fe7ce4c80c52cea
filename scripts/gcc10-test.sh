#!/usr/bin/env bash
# Builds the service and its tests with the phone's compiler generation (GCC 10, glibc 2.31 of
# Debian 11) inside a Debian 11 root file system, runs the unit and whole-service tests there and
# checks which symbol versions the service binary needs (at most GLIBC_2.30, GLIBCXX_3.4.28,
# CXXABI_1.3.12, what Sailfish OS 5.0 provides). Needs root (chroot and bind mounts).
#   bash scripts/gcc10-test.sh
#   bash scripts/gcc10-test.sh --check-symbols BINARY   only the symbol-version check, of BINARY
# The root is made once with debootstrap and kept in $QIRO_GCC10_CACHE (default
# /var/cache/qiro-keyboard-helper), in a directory named by a hash of its package list: a changed
# list makes a new root. The compiler cache and the build directory are kept next to it.
#
# The voice and Chinese conversion stand-ins need pocketsphinx 5 and librime 1.8, which Debian 11
# has only in older forms: they are built on the host with the host's compiler, copied into the
# root with the host's C library and the libraries they load (their dynamic loader and library
# path rewritten with patchelf, so they never touch the root's C library), and the build inside
# is pointed at them (QIRO_PREBUILT_STANDINS).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

# check_symbol_versions BINARY: prints the highest GLIBC_, GLIBCXX_ and CXXABI_ versions BINARY
# needs and fails when one is above what the phone's C library and libstdc++ provide (it could not
# load there).
check_symbol_versions() {
  local binary=$1 needs family_limit family limit highest status=0
  needs=$(objdump -T "$binary" | grep -oE '\b(GLIBC|GLIBCXX|CXXABI)_[0-9.]+\b' | sort -u)
  for family_limit in GLIBC_2.30 GLIBCXX_3.4.28 CXXABI_1.3.12; do
    family=${family_limit%_*}
    limit=${family_limit##*_}
    highest=$(printf '%s\n' "$needs" | sed -n "s/^${family}_//p" | sort -V | tail -n 1)
    if [ -z "$highest" ]; then
      echo "symbol versions: no ${family}_ version needed"
    elif [ "$(printf '%s\n%s\n' "$highest" "$limit" | sort -V | tail -n 1)" != "$limit" ]; then
      echo "symbol versions: ${family}_$highest needed, above the limit ${family}_$limit:" >&2
      objdump -T "$binary" | grep -E "\b${family}_$highest\b" >&2
      status=1
    else
      echo "symbol versions: highest ${family}_$highest (limit ${family}_$limit)"
    fi
  done
  return "$status"
}
if [ "${1:-}" = "--check-symbols" ]; then
  check_symbol_versions "$2"
  exit
elif [ -n "${1:-}" ]; then
  echo "usage: $0 [--check-symbols BINARY]" >&2
  exit 2
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "$0: needs root (debootstrap, chroot, mount)" >&2
  exit 2
fi

bash scripts/install-deps.sh --gcc10

suite=bullseye
mirror=http://deb.debian.org/debian
# The Debian 11 names of what scripts/install-deps.sh installs on the host, less the stand-ins'
# engines built outside (librime, pocketsphinx) and the packaging tools.
root_packages=(
  g++-10 gcc-10 make cmake ninja-build pkg-config ccache binutils lld
  # busctl, a bus client the whole-service tests use
  systemd
  libglib2.0-dev libglib2.0-bin
  nlohmann-json3-dev libfmt-dev
  libssl-dev libicu-dev libre2-dev
  libarchive-dev libboost-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev
  # dbus-x11 is the session bus dconf-service depends on that debootstrap can resolve (it does not
  # pick among alternatives; dbus-user-session would need systemd).
  dbus dbus-x11 dconf-cli dconf-service
  xkb-data
  p7zip-full curl python3 openssl ca-certificates
  wamerican
  libanthy-dev anthy-common
  pulseaudio pulseaudio-utils espeak-ng sox
  zlib1g-dev libdeflate-dev
)
cache=${QIRO_GCC10_CACHE:-/var/cache/qiro-keyboard-helper}
key=$(printf '%s\n' "$suite" "$mirror" "${root_packages[@]}" | sha256sum | cut -c1-12)
root=$cache/$suite-root-$key
ccache_dir=$cache/$suite-ccache
build_dir=$cache/$suite-build
mkdir -p "$cache" "$ccache_dir" "$build_dir"

if [ ! -e "$root/.complete" ]; then
  start=$SECONDS
  rm -rf "$root" "$root.tmp"
  echo "making the $suite root in $root (once)"
  include=$(IFS=,; echo "${root_packages[*]}")
  debootstrap --variant=minbase --include="$include" "$suite" "$root.tmp" "$mirror" >"$cache/debootstrap.log" 2>&1 || {
    tail -n 30 "$cache/debootstrap.log" >&2
    exit 1
  }
  rm -rf "$root.tmp"/var/cache/apt/archives/*.deb
  touch "$root.tmp/.complete"
  # A build made against another root is not reused.
  rm -rf "$build_dir"
  mkdir -p "$build_dir"
  mv "$root.tmp" "$root"
  echo "the $suite root took $((SECONDS - start)) s"
  # Older roots (another package list) are left for the cache's owner to remove: print them.
  for old in "$cache"/"$suite"-root-*; do
    [ "$old" = "$root" ] || echo "note: an older root is still cached: $old"
  done
fi

# The voice and Chinese conversion workers, built on the host and made to load only the host's
# libraries: their dynamic loader and every library they need go to $host_dir/lib, and both
# binaries name them (the loader, and an RPATH that also serves the libraries' own needs).
host_build=$cache/host-standins-build
host_dir=$cache/host-standins
# A build configured from another checkout (another clone's path) cannot be reused: CMake refuses it.
if [ -f "$host_build/CMakeCache.txt" ] && ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$src" "$host_build/CMakeCache.txt"; then
  rm -rf "$host_build"
fi
cmake -S "$src" -B "$host_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIRO_BUILD_TESTS=OFF \
  -DQIRO_BUILD_BENCH=OFF -DQIRO_UNITY_BUILD=ON >"$cache/host-standins-configure.log" 2>&1 || {
  cat "$cache/host-standins-configure.log" >&2
  exit 1
}
cmake --build "$host_build" -j "$(nproc)" --target qiro-keyboard-voice qiro-keyboard-rime
rm -rf "$host_dir"
mkdir -p "$host_dir/bin" "$host_dir/lib" "$host_dir/share"
for exe in qiro-keyboard-voice qiro-keyboard-rime; do
  binary=$(find "$host_build/siblings" -name "$exe" -type f -perm -u+x | head -n 1)
  cp "$binary" "$host_dir/bin/$exe"
  ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' | while read -r lib; do
    cp -L "$lib" "$host_dir/lib/$(basename "$lib")"
  done
done
interpreter=$(patchelf --print-interpreter "$host_dir/bin/qiro-keyboard-voice")
for exe in "$host_dir"/bin/*; do
  patchelf --set-interpreter "/opt/qiro-host/lib/$(basename "$interpreter")" --force-rpath \
    --set-rpath /opt/qiro-host/lib "$exe"
done
# The host's 7-Zip, made to load the host's libraries the same way: Debian 11's p7zip 16.02
# reports a CRC error for an empty WinZip AES (AE-2) member, of any writer's archive, that
# 7-Zip 26 accepts and verifies. 7z finds its codec module next to itself.
cp -a /usr/lib/p7zip "$host_dir/p7zip"
patchelf --set-interpreter "/opt/qiro-host/lib/$(basename "$interpreter")" --force-rpath \
  --set-rpath /opt/qiro-host/lib "$host_dir/p7zip/7z"
patchelf --force-rpath --set-rpath /opt/qiro-host/lib "$host_dir/p7zip/7z.so"
for lib in $(ldd /usr/lib/p7zip/7z /usr/lib/p7zip/7z.so | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | sort -u); do
  cp -L "$lib" "$host_dir/lib/$(basename "$lib")"
done
cp -a /usr/share/rime-data "$host_dir/share/rime-data"
[ -d /usr/share/opencc ] && cp -a /usr/share/opencc "$host_dir/share/opencc"

mounts=()
cleanup() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount -l "${mounts[$i]}" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# bind SOURCE TARGET [ro]: mounts SOURCE at TARGET inside the root for this run only.
bind() {
  mkdir -p "$root$2"
  mount --bind "$1" "$root$2"
  mounts+=("$root$2")
  if [ "${3:-}" = ro ]; then
    mount -o remount,bind,ro "$root$2"
  fi
}
bind "$src" /src ro
bind "$build_dir" /build
bind "$ccache_dir" /ccache
bind "$host_dir" /opt/qiro-host ro
# The voice worker's model descriptors name Debian's US English model where the host has it.
bind /usr/share/pocketsphinx /usr/share/pocketsphinx ro
# The emoji search index is made from the host's CLDR annotations and emoji list, as the main build
# and the RPM's source archive have it (Debian 11's are older: other keywords, fewer emoji).
bind /usr/share/unicode /usr/share/unicode ro
bind "$host_dir/p7zip" /usr/lib/p7zip ro
mkdir -p "$root/proc" "$root/sys" "$root/dev"
mount -t proc proc "$root/proc"; mounts+=("$root/proc")
mount --rbind /sys "$root/sys"; mount --make-rslave "$root/sys"; mounts+=("$root/sys")
mount --rbind /dev "$root/dev"; mount --make-rslave "$root/dev"; mounts+=("$root/dev")
mkdir -p "$root/tmp"
chmod 1777 "$root/tmp"

jobs=$(nproc)
inside() {
  chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/root \
    LANG=C.UTF-8 CCACHE_DIR=/ccache CC=gcc-10 CXX=g++-10 "$@"
}

inside bash -c "
  set -euo pipefail
  cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIRO_WERROR=ON \
    -DQIRO_UNITY_BUILD=ON -DQIRO_BUILD_BENCH=OFF \
    -DQIRO_PREBUILT_STANDINS=/opt/qiro-host/bin -DQIRO_RIME_DATA_SOURCE=/opt/qiro-host/share/rime-data \
    ${QIRO_GCC10_CMAKE_ARGS:-}
  cmake --build /build -j $jobs ${QIRO_GCC10_BUILD_ARGS:-}
  cd /build && ctest --output-on-failure -j $jobs --timeout 300
"

check_symbol_versions "$build_dir/helper/cmd/qiro-keyboard-helper/qiro-keyboard-helper"
