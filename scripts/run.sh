#!/usr/bin/env bash
# Builds the service and runs it in the foreground with its stand-in sibling programs and sample
# data below .run/ (system root and home). Uses the user's session bus; when there is none, starts
# a private bus daemon at the standard per-user socket so that `busctl --user` and `gdbus` reach it.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

bash scripts/install-deps.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIRO_BUILD_TESTS=OFF -DQIRO_BUILD_BENCH=OFF >/dev/null
cmake --build build-run -j "$(nproc)"

# System root with the stand-ins, and a demo home, both private to this checkout.
root="$top/.run/root"
home="$top/.run/home"
# The system root is rebuilt on every run, so that nothing of an earlier build stays in it.
rm -rf "$root"
mkdir -p "$root" "$home"
DESTDIR="$root" cmake --install build-run --prefix /usr >/dev/null
DESTDIR="$root" cmake --install build-run --prefix /usr --component standins >/dev/null
bash scripts/sample-data.sh "$root" "$home"
# Real tools that Debian has: the settings tool, PulseAudio's clients (voice typing records and key
# sounds play through the user's PulseAudio, when one runs), and the XKB rules list over the
# stand-in's.
ln -sf /usr/bin/dconf "$root/usr/bin/dconf"
for tool in pactl parec paplay; do
  if [ -x "/usr/bin/$tool" ]; then ln -sf "/usr/bin/$tool" "$root/usr/bin/$tool"; fi
done
if [ -f /usr/share/X11/xkb/rules/evdev.lst ]; then
  ln -sf /usr/share/X11/xkb/rules/evdev.lst "$root/usr/share/X11/xkb/rules/evdev.lst"
fi

# The session bus.
uid=$(id -u)
hint=""
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  hint="  (this shell has no session bus variables: in the other shell run
   export XDG_RUNTIME_DIR=/run/user/$uid   first)
"
fi
runtime="${XDG_RUNTIME_DIR:-/run/user/$uid}"
bus_alive() {
  dbus-send --bus="unix:path=$runtime/bus" --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetId >/dev/null 2>&1
}
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && ! bus_alive; then
  mkdir -p "$runtime" && chmod 700 "$runtime"
  # A socket left behind by a bus daemon that is gone.
  if [ -S "$runtime/bus" ]; then rm -f "$runtime/bus"; fi
  dbus-daemon --session --fork --address="unix:path=$runtime/bus" >/dev/null
  echo "started a session bus at $runtime/bus"
fi
export XDG_RUNTIME_DIR="$runtime"
export DBUS_SESSION_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS:-unix:path=$runtime/bus}"

cat <<EOT
qiro-keyboard-helper is starting on $DBUS_SESSION_BUS_ADDRESS (Ctrl-C stops it).
Try, from another shell:
$hint  busctl --user call org.zell.QiroKeyboard1 /org/zell/QiroKeyboard1 org.zell.QiroKeyboard1 Ping
  busctl --user call org.zell.QiroKeyboard1 /org/zell/QiroKeyboard1 org.zell.QiroKeyboard1 ListSupportedLanguages
  busctl --user call org.zell.QiroKeyboard1 /org/zell/QiroKeyboard1 org.zell.QiroKeyboard1 Suggest ssi en hel 5
  busctl --user call org.zell.QiroKeyboard1 /org/zell/QiroKeyboard1 org.zell.QiroKeyboard1 AnalyzeContext sssiibbb en thw "" 5 1 true true true
  busctl --user call org.zell.QiroKeyboard1 /org/zell/QiroKeyboard1 org.zell.QiroKeyboard1 InstallContent s dictionary-de
  busctl --user call org.zell.QiroKeyboard1 /org/zell/QiroKeyboard1 org.zell.QiroKeyboard1 ContentStatus
  busctl --user introspect org.zell.QiroKeyboard1 /org/zell/QiroKeyboard1
  gdbus call --session --dest org.zell.QiroKeyboard1 --object-path /org/zell/QiroKeyboard1 --method org.zell.QiroKeyboard1.Ping
EOT

# The device-authentication stand-in refuses unless told otherwise; the demo lets the user in
# (run with QIRO_DEVICE_AUTH_STANDIN=deny or wait to try the other answers).
# Settings go through the bus's dconf-service, which writes the database of the user who started
# the bus; the service reads that same database, so `dconf read` in another shell sees its writes.
export XDG_CONFIG_HOME="${XDG_CONFIG_HOME:-$HOME/.config}"
export HOME="$home" QIRO_SYSTEM_ROOT="$root" QIRO_DEVICE_AUTH_STANDIN="${QIRO_DEVICE_AUTH_STANDIN:-allow}"
unset DCONF_PROFILE
exec "$root/usr/libexec/qiro-keyboard-helper"
