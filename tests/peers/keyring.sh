#!/bin/sh
# Starts a private D-Bus session bus (no service activation) with an unlocked gnome-keyring
# serving the Secret Service, everything under DIR (HOME is DIR/home).
# Usage: keyring.sh DIR
# Prints three lines: the bus address, the bus daemon's pid, the keyring daemon's pid.
# The caller stops both by pid. Exits non-zero with a reason on standard error when either
# daemon cannot start.
set -eu
dir="$1"
command -v dbus-daemon >/dev/null || { echo "dbus-daemon is not installed" >&2; exit 2; }
command -v gnome-keyring-daemon >/dev/null || { echo "gnome-keyring-daemon is not installed" >&2; exit 2; }
mkdir -p "$dir/home" "$dir/run"
chmod 700 "$dir/home" "$dir/run"
cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$dir/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
out=$(dbus-daemon --config-file="$dir/bus.conf" --fork --print-address=1 --print-pid=1) || {
  echo "dbus-daemon did not start" >&2; exit 3; }
address=$(echo "$out" | sed -n 1p)
buspid=$(echo "$out" | sed -n 2p)
export DBUS_SESSION_BUS_ADDRESS="$address" HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run"
# An empty password makes the daemon ask through a prompt, which a headless session lacks.
printf 'norl-test' | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$dir/keyring.log" 2>&1 &
keyringpid=$!
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q "boolean true"; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$keyringpid" 2>/dev/null; then
    kill "$keyringpid" "$buspid" 2>/dev/null || true
    echo "gnome-keyring-daemon did not start: $(cat "$dir/keyring.log")" >&2
    exit 4
  fi
  sleep 0.1
done
echo "$address"
echo "$buspid"
echo "$keyringpid"
