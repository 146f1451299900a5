# Shared pieces of the host shell script tests (tests/scripts/host_*.sh):
# a work folder, launcher bundles under temporary homes, loopback servers,
# polling waits, and clean-up of everything started. Source it; it sets
#   BUILD SOURCE SUPPORT WORK ARTIFACTS BUNDLE_SRC
# and installs an EXIT trap that stops every process given to track_pid.
# Processes must be started by this shell itself (never inside $(...)), or
# the trap cannot know them.

BUILD="${ZIB_BUILD_DIR:?ZIB_BUILD_DIR must point at the build folder}"
SOURCE="${ZIB_SOURCE_DIR:?ZIB_SOURCE_DIR must point at the source folder}"
SUPPORT="$SOURCE/tests/support/host"
BUNDLE_SRC="$BUILD/ZIB.launcher.app"
LAUNCHER_REL="Contents/MacOS/ZIB.launcher"

source "$SOURCE/tests/support/x11_windows.sh"

failures=0
checks=0
_tracked_pids=()

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

pass() {
  checks=$((checks + 1))
  echo "ok: $*"
}

# check DESCRIPTION COMMAND...: counts a passed check or a failure
check() {
  local what="$1"
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

track_pid() { _tracked_pids+=("$1"); }

# Stops a process: TERM, then KILL when it is still there after 5 s.
stop_pid() {
  local pid="$1" i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 50); do
    process_running "$pid" || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

_host_cleanup() {
  local pid
  for ((i = ${#_tracked_pids[@]} - 1; i >= 0; i--)); do
    pid="${_tracked_pids[$i]}"
    stop_pid "$pid"
  done
  if [ -n "${WORK:-}" ] && [ -d "$WORK" ]; then rm -rf "$WORK"; fi
}

# host_init NAME: work folder, artifact folder, clean-up trap.
host_init() {
  local name="$1"
  [ -x "$BUNDLE_SRC/$LAUNCHER_REL" ] || {
    echo "FAIL: $BUNDLE_SRC/$LAUNCHER_REL is not built (cmake --build the build folder)"
    exit 1
  }
  WORK="$(mktemp -d "${TMPDIR:-/tmp}/zib-$name-XXXXXX")"
  ARTIFACTS="$BUILD/test-artifacts/$name"
  mkdir -p "$ARTIFACTS"
  trap _host_cleanup EXIT
  trap 'exit 130' INT TERM
}

# Whether PID is alive (a zombie counts as ended).
process_running() {
  local state
  state="$(ps -o stat= -p "$1" 2>/dev/null | tr -d ' ')"
  [ -n "$state" ] && [ "${state:0:1}" != "Z" ]
}

# wait_until SECONDS COMMAND...: polls every 0.1 s until COMMAND succeeds.
wait_until() {
  local limit="$1" deadline
  shift
  deadline=$(($(date +%s%N) + limit * 1000000000))
  while :; do
    "$@" && return 0
    [ "$(date +%s%N)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# wait_exit PID SECONDS: waits for a child started in the background by this
# shell to end; sets EXIT_STATUS to its exit status, or "running" when it is
# still there after SECONDS.
wait_exit() {
  local pid="$1" limit="$2"
  EXIT_STATUS=0
  if ! wait_until "$limit" _ended "$pid"; then
    EXIT_STATUS=running
    return 0
  fi
  wait "$pid" 2>/dev/null || EXIT_STATUS=$?
}

_ended() { ! process_running "$1"; }

# new_bundle NAME: a copy of the built bundle at $WORK/NAME/ZIB.launcher.app
# with an empty home at $WORK/NAME/home; prints the bundle folder.
new_bundle() {
  local dir="$WORK/$1"
  mkdir -p "$dir/home"
  cp -a "$BUNDLE_SRC" "$dir/ZIB.launcher.app"
  echo "$dir/ZIB.launcher.app"
}

# start_server MODE NAME: starts a loopback server of host_servers.py ("stall"
# or "collect") in this shell (not in a $(...) subshell, so that it is
# stopped at exit); its port file is $WORK/NAME.port, its record
# $WORK/NAME.log. Sets SERVER_PORT.
start_server() {
  local mode="$1" name="$2"
  python3 "$SUPPORT/host_servers.py" "$mode" "$WORK/$name.port" "$WORK/$name.log" \
    >"$WORK/$name.out" 2>&1 &
  track_pid $!
  if ! wait_until 20 test -s "$WORK/$name.port"; then
    echo "FAIL: the $mode server did not start: $(cat "$WORK/$name.out")"
    exit 1
  fi
  SERVER_PORT="$(cat "$WORK/$name.port")"
}

# A loopback port nothing listens on (taken and released at once).
closed_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# write_url_config BUNDLE API_BASE CDN_BASE [RUM_URL]: the bundle's url_config.json.
write_url_config() {
  local bundle="$1" api="$2" cdn="$3" rum="${4:-}" enable=false
  [ -n "$rum" ] && enable=true
  cat >"$bundle/Contents/Resources/url_config.json" <<EOF
{
  "urls": { "vesko": ["$api"], "cdn": ["$cdn"] },
  "rum": { "is_enable": $enable, "url": "$rum", "key": "k" },
  "updates": {
    "launcher": "/launcher/{{os}}/manifest.json",
    "app_loader": "/app_loader/{{os}}/manifest.json",
    "app_game": "/app_game/{{os}}/manifest.json"
  }
}
EOF
}

# Number of requests a stall server has seen.
requests_seen() {
  if [ -s "$WORK/$1.log" ]; then wc -l <"$WORK/$1.log"; else echo 0; fi
}

# requests_above NAME COUNT: whether the stall server saw more than COUNT requests.
requests_above() { [ "$(requests_seen "$1")" -gt "$2" ]; }

# Whether the collector received a record named NAME whose "result" is RESULT.
collected_exit() {
  python3 "$SUPPORT/host_records.py" "$WORK/$1.log" "$2" "$3"
}

# start_launcher NAME BUNDLE [VAR=VALUE...]: runs the bundle's launcher in the
# background under the bundle's home, without a display unless given one;
# standard error goes to $WORK/NAME.err, the debug log to $WORK/NAME-log/.
# Sets LAUNCHER_PID.
start_launcher() {
  local name="$1" bundle="$2"
  shift 2
  mkdir -p "$WORK/$name-log"
  env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_RUNTIME_DIR -u XDG_DESKTOP_DIR \
    -u IB_LAUNCH_FROM_LOADER -u QV_ENV_RERUN_FOR_STORAGE \
    HOME="$(dirname "$bundle")/home" ZIB_LOG_LEVEL=debug ZIB_LOG_PATH="$WORK/$name-log" \
    ZIB_HOST=headless "$@" "$bundle/$LAUNCHER_REL" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  LAUNCHER_PID=$!
  track_pid "$LAUNCHER_PID"
}

# What a launcher run printed, for failure messages.
launcher_output() { tr '\n' '|' <"$WORK/$1.err" 2>/dev/null; }

# A listing of every file under the folders with its content hash, for
# "nothing was touched" checks; paths matching IGNORE (a grep -E pattern) are left out.
tree_state() {
  local ignore="$1" dir
  shift
  for dir in "$@"; do
    # a folder's own time changes with its entries, which are listed anyway
    (cd "$dir" && find . \( -type d -printf '%p d %m\n' \) -o -printf '%p %y %m %s %T@ %l\n' |
      grep -Ev "$ignore" | sort &&
      find . -type f -print0 | sort -z | xargs -0 -r sha256sum | grep -Ev "$ignore")
  done
}

# --- X display helpers (the GUI script) -----------------------------------

# start_xvfb: an Xvfb of 1280 x 1024 on a display number it picks itself
# among the free ones (-displayfd); exports DISPLAY.
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$WORK/display" \
    >"$WORK/xvfb.out" 2>&1 &
  track_pid $!
  if ! wait_until 30 test -s "$WORK/display"; then
    echo "FAIL: Xvfb did not start: $(tail -5 "$WORK/xvfb.out")"
    exit 1
  fi
  export DISPLAY=":$(head -1 "$WORK/display")"
  if ! wait_until 30 xdotool getdisplaygeometry >/dev/null 2>&1; then
    echo "FAIL: display $DISPLAY does not answer"
    exit 1
  fi
}

# find_window SECONDS NAME_REGEX: waits for a visible window of that name;
# sets WIN (the first one found).
# The window and its messages share one title (the game's name): a message is
# the window that is transient for another.
find_window() {
  WIN=""
  wait_until "$1" x11_visible_window "$2" || return 1
  WIN="$(x11_window_id "$2" top)"
  [ -n "$WIN" ]
}

# find_dialog SECONDS TITLE: waits for a visible message titled TITLE; sets WIN.
find_dialog() {
  WIN=""
  wait_until "$1" x11_visible_dialog "$2" || return 1
  WIN="$(x11_window_id "$2" transient)"
  [ -n "$WIN" ]
}


# window_geometry WIN: sets WX WY WW WH.
window_geometry() {
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$1" 2>/dev/null)" || return 1
  WX=$X WY=$Y WW=$WIDTH WH=$HEIGHT
}

# geometry_is WIN X Y WIDTH HEIGHT
geometry_is() {
  window_geometry "$1" && [ "$WX $WY $WW $WH" = "$2 $3 $4 $5" ]
}

# screenshot NAME: the whole screen as $ARTIFACTS/NAME.png (kept) and
# $WORK/NAME.ppm (for host_screen.py).
screenshot() {
  import -window root "$WORK/$1.png" && convert "$WORK/$1.png" "$WORK/$1.ppm" &&
    cp "$WORK/$1.png" "$ARTIFACTS/$1.png"
}

# look_at_window NAME X Y WIDTH HEIGHT: host_screen.py's findings about the
# window in screenshot NAME; sets BG_MATCHED BG_TOTAL CLOSE_BOX BAR_BOX.
look_at_window() {
  local key a b c d
  BG_MATCHED=0 BG_TOTAL=1 CLOSE_BOX=none BAR_BOX=none
  while read -r key a b c d; do
    case "$key" in
      background) BG_MATCHED=$a BG_TOTAL=$b ;;
      close) CLOSE_BOX="$a${b:+ $b $c $d}" ;;
      bar) BAR_BOX="$a${b:+ $b $c $d}" ;;
    esac
  done < <(python3 "$SUPPORT/host_screen.py" window "$WORK/$1.ppm" "$2" "$3" "$4" "$5")
}

# Whether a screenshot shows the splash picture over nearly all of the window.
splash_shown() {
  screenshot "$1" && look_at_window "$1" "$2" "$3" "$4" "$5" &&
    [ $((BG_MATCHED * 100)) -ge $((BG_TOTAL * 98)) ]
}

# near A B: |A - B| <= 1
near() { [ "$1" -ge $(($2 - 1)) ] && [ "$1" -le $(($2 + 1)) ]; }

# result_number NAME: the number of the result code NAME (its position in the
# RESULT_CODE enumeration), which the terminal host exits with on failure.
result_number() {
  python3 - "$SOURCE/platform.common/_base.h" "$1" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
body = re.search(r"enum (?:\[\[nodiscard\]\] )?RESULT_CODE[^{]*\{(.*?)\};", text, re.S).group(1)
names = [re.match(r"\s*([A-Z_0-9]+)", item).group(1) for item in body.split(",") if item.strip()]
print(names.index(sys.argv[2]))
PY
}

# plain_output FILE: no carriage return and no escape byte in FILE.
plain_output() { ! grep -q $'[\r\033]' "$1"; }

# run_launcher_args NAME BUNDLE ARGS...: like start_launcher, with arguments
# for the launcher, run to its end (30 s at most); sets EXIT_STATUS.
run_launcher_args() {
  local name="$1" bundle="$2"
  shift 2
  mkdir -p "$WORK/$name-log"
  EXIT_STATUS=0
  env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_RUNTIME_DIR -u XDG_DESKTOP_DIR \
    -u IB_LAUNCH_FROM_LOADER -u QV_ENV_RERUN_FOR_STORAGE \
    HOME="$(dirname "$bundle")/home" ZIB_LOG_LEVEL=debug ZIB_LOG_PATH="$WORK/$name-log" \
    ZIB_HOST=headless timeout 30 "$bundle/$LAUNCHER_REL" "$@" >"$WORK/$name.out" \
    2>"$WORK/$name.err" || EXIT_STATUS=$?
}
