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
The device's Android application daemon and privacy switch are stood in on the same bus: edit
  $home/.config/qiro-standins/android-apps.conf and privacy-mode
(siblings/device-services/README.md); their calls are logged in
  $home/.cache/qiro-standins/device-services.log
EOT

# The device-authentication stand-in refuses unless told otherwise; the demo lets the user in
# (run with QIRO_DEVICE_AUTH_STANDIN=deny or wait to try the other answers).
# Settings go through the bus's dconf-service, which writes the database of the user who started
# the bus; the service reads that same database, so `dconf read` in another shell sees its writes.
export XDG_CONFIG_HOME="${XDG_CONFIG_HOME:-$HOME/.config}"
export HOME="$home" QIRO_SYSTEM_ROOT="$root" QIRO_DEVICE_AUTH_STANDIN="${QIRO_DEVICE_AUTH_STANDIN:-allow}"
unset DCONF_PROFILE

# The device's bus services (Android application daemon, privacy switch) stood in on the same bus
# for as long as the service runs. When it cannot start (its names are owned already, say by one a
# crashed run left behind) the service runs anyway and meets whatever owns them.
standin_out="$top/.run/device-services.out"
: >"$standin_out"
"$root/usr/libexec/qiro-standin-device-services" >"$standin_out" &
standin=$!
trap 'kill -TERM "$standin" 2>/dev/null || true; wait "$standin" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  if grep -q '^READY$' "$standin_out"; then break; fi
  if ! kill -0 "$standin" 2>/dev/null; then
    echo "warning: the device-services stand-in did not start; the service runs without it" >&2
    break
  fi
  sleep 0.1
done

# The service runs as a child (not exec'd) so that the stand-in can be stopped after it; SIGINT
# and SIGTERM for this script are passed on to it as SIGTERM, and its exit status is ours. A wait
# cut short by such a signal is repeated until the service has ended.
"$root/usr/libexec/qiro-keyboard-helper" &
service=$!
trap 'kill -TERM "$service" 2>/dev/null || true' INT TERM
status=0
wait "$service" || status=$?
while kill -0 "$service" 2>/dev/null; do
  status=0
  wait "$service" || status=$?
done
exit "$status"
