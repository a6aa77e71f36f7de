#!/bin/bash
# Norl's window by keyboard with the Orca screen reader, by hand, on a throw-away X display: not
# part of `./dev test` (Orca's timing on a busy machine is its own).
#
#   tests/live/orca-session.sh start [NORL]   Xvfb :71, a private session bus with an unlocked
#                                             keyring and the accessibility bus, openbox,
#                                             `norl --demo` (in its own network namespace, so its
#                                             agent port clashes with nothing) and Orca with no
#                                             speech server, its speech written to a log
#   tests/live/orca-session.sh keys KEY...    presses each key (xdotool names; "type:TEXT" types
#                                             text), then prints what Orca said meanwhile
#   tests/live/orca-session.sh html           gives the sample newsletter an HTML body with links
#                                             and a remote image, in the demo's throw-away store,
#                                             so the body can be used live (open it afresh)
#   tests/live/orca-session.sh shot FILE.png  a picture of the screen
#   tests/live/orca-session.sh stop
#
# Needs (Debian): xvfb openbox xdotool imagemagick dbus gnome-keyring at-spi2-core orca sqlite3.
# KEY_WAIT (seconds after each key, default 0.7) and SAY_WAIT (before printing, default 1.5).
set -u
D=${ORCA_SESSION_DIR:-/tmp/norl-orca-session}
DISPLAY_NUMBER=${ORCA_SESSION_DISPLAY:-71}
here=$(cd "$(dirname "$0")/../.." && pwd)

start() {
  local norl=${1:-$here/build/bin/norl}
  mkdir -p "$D"
  rm -rf "$D/home" "$D/run" "$D/orca.log" "$D/norl.log"
  mkdir -p "$D/home" "$D/run"
  chmod 700 "$D/run"
  export HOME=$D/home XDG_RUNTIME_DIR=$D/run XDG_DATA_HOME=$D/home/.local/share
  export XDG_CONFIG_HOME=$D/home/.config XDG_CACHE_HOME=$D/home/.cache
  mkdir -p "$XDG_DATA_HOME/orca"
  # No hang watchdog (it kills Orca on a busy machine), no speech server (its lines still reach
  # the debug log), and the log written line by line rather than 8 KB late.
  cat > "$XDG_DATA_HOME/orca/orca-customizations.py" <<'PY'
import orca.settings as s
s.timeoutTime = 0
s.speechServerFactory = "nospeechfactory"
s.speechFactoryModules = ["nospeechfactory"]
import orca.debug as d
_println = d.println
def _flushed(*a, **k):
    _println(*a, **k)
    if d.debugFile:
        d.debugFile.flush()
d.println = _flushed
PY
  Xvfb ":$DISPLAY_NUMBER" -screen 0 1600x1000x24 -nolisten tcp > "$D/xvfb.log" 2>&1 &
  echo $! > "$D/xvfb.pid"
  export DISPLAY=:$DISPLAY_NUMBER
  for _ in $(seq 50); do xdotool getmouselocation > /dev/null 2>&1 && break; sleep 0.2; done
  dbus-run-session -- bash -c '
    D=$1; norl=$2
    echo -n session | gnome-keyring-daemon --unlock --components=secrets > /dev/null
    /usr/libexec/at-spi-bus-launcher --launch-immediately & echo $! > "$D/atspi.pid"
    openbox > "$D/openbox.log" 2>&1 & echo $! > "$D/openbox.pid"
    echo "$DBUS_SESSION_BUS_ADDRESS" > "$D/bus"
    QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QTWEBENGINE_DISABLE_SANDBOX=1 \
      unshare -n sh -c "ip link set lo up; exec \"$norl\" --demo" > "$D/norl.log" 2>&1 &
    echo $! > "$D/norl.pid"
    for _ in $(seq 100); do grep -q "Demo store at" "$D/norl.log" && break; sleep 0.2; done
    sleep 3
    orca --debug-file="$D/orca.log" > "$D/orca.out" 2>&1 & echo $! > "$D/orca.pid"
    wait
  ' session "$D" "$norl" > "$D/session.log" 2>&1 &
  echo $! > "$D/session.pid"
  for _ in $(seq 150); do grep -q "SPEECH OUTPUT" "$D/orca.log" 2> /dev/null && break; sleep 0.2; done
  echo "Orca speaks into $D/orca.log; the demo store is $(store)"
}

store() {
  sed -n 's/.*Demo store at \(.*\)$/\1/p' "$D/norl.log" | tail -1
}

keys() {
  export DISPLAY=:$DISPLAY_NUMBER
  local before
  before=$(wc -l < "$D/orca.log")
  for k in "$@"; do
    case "$k" in
      type:*) xdotool type --delay 60 "${k#type:}" ;;
      *) xdotool key "$k" ;;
    esac
    sleep "${KEY_WAIT:-0.7}"
  done
  sleep "${SAY_WAIT:-1.5}"
  tail -n +"$((before + 1))" "$D/orca.log" | grep "SPEECH OUTPUT" |
    sed -e 's/^[0-9:.]* - SPEECH OUTPUT: //' -e "s/{'established'.*//" -e 's/ voice=.*//'
}

html() {
  local db
  db="$(store)/norl.sqlite"
  local page='<h1>Five things worth reading</h1>
<p>This week: the quiet return of the fax machine, and more.</p>
<h2>1. The fax is back</h2><p>Hospitals never stopped. <a href="https://slowreads.news/fax">Read about the fax machine</a>.</p>
<h2>2. Paper maps</h2><p>Why hikers carry them again. <a href="https://slowreads.news/maps">Read about paper maps</a>.</p>
<h2>3. Letters</h2><p><img src="https://tracker.example.com/pixel.gif" alt="" width="1" height="1">Handwritten letters, counted. <a href="https://slowreads.news/letters">Read about letters</a>.</p>
<p><a href="https://slowreads.news/unsubscribe">Unsubscribe</a></p>'
  printf '%s\n' "$page" > "$D/newsletter.html"
  sqlite3 "$db" "UPDATE docs SET data = CAST(json_set(CAST(data AS TEXT), '\$.bodyHTML',
      CAST(readfile('$D/newsletter.html') AS TEXT)) AS BLOB)
    WHERE kind = 'message' AND parent = 'c-news'"
}

stop() {
  for p in orca norl openbox atspi session xvfb; do
    [ -f "$D/$p.pid" ] && kill "$(cat "$D/$p.pid")" 2> /dev/null
    rm -f "$D/$p.pid"
    [ "$p" = norl ] && sleep 2
  done
}

case "${1:-}" in
  start) shift; start "$@" ;;
  keys) shift; keys "$@" ;;
  html) html ;;
  shot) DISPLAY=:$DISPLAY_NUMBER import -window root "$2" ;;
  stop) stop ;;
  *) sed -n '2,20p' "$0"; exit 2 ;;
esac
