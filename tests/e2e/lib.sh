# Shared harness of the end-to-end scenarios: one temporary machine per script.
#
# Sourced by tests/e2e/*.sh. e2e_setup gives the script:
#   E2E_DIR      the scratch folder (removed at exit unless E2E_KEEP=1)
#   HOME         $E2E_DIR/home, the user's home
#   E2E_APP      the launcher bundle copied into $HOME/Applications (self-update
#                swaps its Contents)
#   E2E_CDN      the CDN folder nginx serves at $E2E_URL/cdn (and, throttled,
#                at $E2E_URL/cdn-slow)
#   E2E_URL      http://127.0.0.1:<port>, the nginx in front of everything:
#                  /api*/v1.3/zib/launcher   -> $E2E_DIR/api/url_config.json
#                  /api*/v1.4/routes/tarn    -> $E2E_DIR/api/routes.json
#                  /cdn/..., /cdn-b/...      -> $E2E_CDN/...
#                  /cdn-norange/...          -> $E2E_CDN/..., Range ignored (200)
#                  /cdn-slow/...             -> $E2E_CDN/..., limited to
#                                               E2E_SLOW_RATE bytes per second
#                  /rum                      -> the telemetry collector
#                  /api-lag/..., /cdn-lag/...-> port E2E_LAG_PORT (a slow server
#                                               the benchmarks start)
#                every location but /rum answers 503 while $E2E_DIR/flags/down
#                exists; $E2E_DIR/nginx/access.log has one line per request
#   E2E_GAME     the game's install folder, E2E_LOADER the app loader's,
#   E2E_TMP      the launcher's temporary update folder
# and the functions below. Every script runs under `set -euo pipefail`; a
# failed check calls e2e_fail, which prints what the launcher left behind.

set -euo pipefail

E2E_SOURCE_DIR=${ZIB_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
E2E_BUILD_DIR=${ZIB_BUILD_DIR:-$E2E_SOURCE_DIR/build}
E2E_HELPER="$E2E_SOURCE_DIR/tests/e2e/e2e_helper.py"
# the system interpreter starts several times faster than a version-manager shim
E2E_PYTHON=python3
[ -x /usr/bin/python3 ] && E2E_PYTHON=/usr/bin/python3
E2E_NGINX=${E2E_NGINX:-/usr/sbin/nginx}
E2E_RELEASE="$E2E_BUILD_DIR/bin/zib-release"
E2E_BUNDLE_SRC="$E2E_BUILD_DIR/ZIB.launcher.app"
E2E_SLOW_RATE=${E2E_SLOW_RATE:-1m}
# Every wait is bounded by this many seconds; none is expected to come close.
E2E_TIMEOUT=${E2E_TIMEOUT:-120}

E2E_STORAGE_NAME=ZIBKorrin
E2E_PIDS=()
E2E_NAME=""

_e2e_log() { printf '[e2e %s] %s\n' "$E2E_NAME" "$*" >&2; }

e2e_helper() { "$E2E_PYTHON" "$E2E_HELPER" "$@"; }

# e2e_sign FILE KEY_FILE...: FILE.sig as zib-release writes it (the
# signature document), with a signature of FILE's exact bytes by each key; a
# test uses it to sign what it changed by hand.
e2e_sign() {
  local file=$1 n=0 k
  shift
  local args=()
  for k in "$@"; do
    n=$((n + 1))
    openssl pkeyutl -sign -inkey "$k" -rawin -in "$file" -out "$E2E_DIR/raw-$n.sig"
    args+=("$("$E2E_RELEASE" keys --public "$k" --out "$E2E_DIR/one.json" | awk '{print $NF}')"
      "$E2E_DIR/raw-$n.sig")
  done
  "$E2E_PYTHON" - "$file.sig" "${args[@]}" <<'PY'
import base64, json, sys
pairs = sys.argv[2:]
sigs = [{"keyid": pairs[i], "sig": base64.b64encode(open(pairs[i + 1], "rb").read()).decode()}
        for i in range(0, len(pairs), 2)]
json.dump({"signatures": sigs}, open(sys.argv[1], "w"))
PY
}

# e2e_edit_manifest MANIFEST PYTHON: runs PYTHON with `u` bound to the
# manifest's "update" object and writes the manifest back (unsigned: sign it
# again with e2e_sign when it must pass).
e2e_edit_manifest() {
  "$E2E_PYTHON" - "$1" "$2" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
u = doc["update"]
exec(sys.argv[2])
json.dump(doc, open(sys.argv[1], "w"), indent=2)
PY
}

# e2e_start_xvfb: an Xvfb of 1280 x 1024 on a display number it picks among the
# free ones (-displayfd), stopped at the end; exports DISPLAY.
e2e_start_xvfb() {
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$E2E_DIR/display" \
    >"$E2E_DIR/xvfb.out" 2>&1 &
  E2E_PIDS+=($!)
  _e2e_wait_for 30 test -s "$E2E_DIR/display" || e2e_fail "Xvfb did not start"
  export DISPLAY=":$(head -1 "$E2E_DIR/display")"
  _e2e_wait_for 30 xdotool getdisplaygeometry >/dev/null 2>&1 || e2e_fail "no display $DISPLAY"
}

# --- lifecycle ---------------------------------------------------------------

e2e_setup() {
  E2E_NAME=$1
  for tool in "$E2E_NGINX" "$E2E_RELEASE" "$E2E_BUNDLE_SRC/Contents/MacOS/ZIB.launcher"; do
    [ -x "$tool" ] || { echo "e2e: missing $tool (build the project first)" >&2; exit 1; }
  done
  E2E_DIR=$(mktemp -d "${TMPDIR:-/tmp}/zib-e2e.$E2E_NAME.XXXXXX")
  trap e2e_cleanup EXIT
  mkdir -p "$E2E_DIR"/{home,cdn,api,nginx/temp,logs,trees,flags,runs,game-runs}
  export HOME="$E2E_DIR/home"
  unset XDG_DATA_HOME XDG_STATE_HOME XDG_DESKTOP_DIR XDG_RUNTIME_DIR DISPLAY WAYLAND_DISPLAY IB_LAUNCH_FROM_LOADER \
    QV_ENV_RERUN_FOR_STORAGE
  export ZIB_HOST=headless ZIB_LOG_LEVEL=debug ZIB_LOG_PATH="$E2E_DIR/logs"
  E2E_CDN="$E2E_DIR/cdn"
  E2E_APP="$HOME/Applications/ZIB.launcher.app"
  E2E_LOADER="$E2E_APP/storage/ZIB.launcher.app"
  E2E_GAME="$HOME/.local/share/$E2E_STORAGE_NAME"
  E2E_TMP="$HOME/.local/share/.qvtmp/$E2E_STORAGE_NAME"
  E2E_RECORDS="$E2E_DIR/telemetry.jsonl"
  E2E_ACCESS="$E2E_DIR/nginx/access.log"

  _e2e_start_collector
  E2E_LAG_PORT=$(e2e_helper free-port)
  _e2e_start_nginx
  _e2e_install_bundle
  e2e_set_api_config "$E2E_URL/api" "$E2E_URL/cdn"
  printf '{"routes":["%s"]}\n' "$E2E_NAME" >"$E2E_DIR/api/routes.json"
  mkdir -p "$E2E_CDN/resources"
  printf 'BM-e2e-splash' >"$E2E_CDN/resources/Launcher_bg.bmp"
}

e2e_cleanup() {
  local status=$?
  set +e
  # launchers started by us or by the relaunch tool, and games still running
  local pid
  for pid in $(_e2e_pids_under "$E2E_DIR"); do kill -KILL "$pid" 2>/dev/null; done
  for pid in "${E2E_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${E2E_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  if [ "$status" -ne 0 ]; then
    _e2e_log "FAILED (status $status); scratch folder $E2E_DIR"
  fi
  if [ "${E2E_KEEP:-0}" = 1 ]; then
    _e2e_log "kept $E2E_DIR"
  else
    rm -rf "$E2E_DIR"
  fi
  exit "$status"
}

# Process ids whose executable lies under $1 (launchers, relaunch tools).
_e2e_pids_under() {
  local exe pid
  for exe in /proc/[0-9]*/exe; do
    pid=${exe#/proc/}
    pid=${pid%/exe}
    case "$(readlink "$exe" 2>/dev/null)" in "$1"/*) echo "$pid" ;; esac
  done
}

e2e_fail() {
  _e2e_log "CHECK FAILED: $*"
  _e2e_dump
  exit 1
}

_e2e_dump() {
  {
    echo "----- launcher runs"
    local f
    for f in "$E2E_DIR"/runs/*; do
      [ -f "$f" ] && { echo "== $f"; tail -n 20 "$f"; }
    done
    echo "----- launcher log (last 60 lines)"
    tail -n 60 "$E2E_DIR/logs/Output.launcher.log" 2>/dev/null
    echo "----- nginx access log"
    cat "$E2E_ACCESS" 2>/dev/null
    echo "----- telemetry"
    e2e_records 2>/dev/null
  } >&2
}

# --- servers -------------------------------------------------------------------

_e2e_wait_for() {  # seconds, command...
  local limit=$1
  shift
  local until=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.02
  done
}

_e2e_start_collector() {
  "$E2E_PYTHON" "$E2E_HELPER" collector "$E2E_DIR/collector.port" "$E2E_RECORDS" \
    >"$E2E_DIR/collector.out" 2>&1 &
  E2E_PIDS+=($!)
  _e2e_wait_for 20 test -s "$E2E_DIR/collector.port" || e2e_fail "the collector did not start"
  E2E_COLLECTOR_PORT=$(cat "$E2E_DIR/collector.port")
}

_e2e_nginx_conf() {  # port
  local d=$E2E_DIR n=$E2E_DIR/nginx
  cat <<EOF
master_process off;
worker_processes 1;
pid $n/nginx.pid;
error_log $n/error.log info;
events { worker_connections 256; }
http {
  default_type application/octet-stream;
  log_format e2e '\$request_method \$request_uri \$status \$body_bytes_sent "\$http_range" '
                 '"\$http_if_modified_since" "\$http_user_agent" \$request_time \$msec';
  access_log $n/access.log e2e;
  client_body_temp_path $n/temp/body;
  proxy_temp_path $n/temp/proxy;
  fastcgi_temp_path $n/temp/fastcgi;
  uwsgi_temp_path $n/temp/uwsgi;
  scgi_temp_path $n/temp/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 5;
  server {
    listen 127.0.0.1:$1;
    server_name localhost;
    root $d/www;
    location ~ ^/api[^/]*/v1\.3/zib/launcher\$ {
      if (-f $d/flags/down) { return 503; }
      default_type application/json;
      root $d;
      try_files /api/url_config.json =404;
    }
    location ~ ^/api[^/]*/v1\.4/routes/tarn\$ {
      if (-f $d/flags/down) { return 503; }
      default_type application/json;
      root $d;
      try_files /api/routes.json =404;
    }
    location ~ ^/cdn-slow/(.*)\$ {
      if (-f $d/flags/down) { return 503; }
      limit_rate $E2E_SLOW_RATE;
      alias $d/cdn/\$1;
    }
    # the CDN of a server that answers every Range request with the whole file
    location ~ ^/cdn-norange/(.*)\$ {
      if (-f $d/flags/down) { return 503; }
      max_ranges 0;
      alias $d/cdn/\$1;
    }
    location ~ ^/cdn(-[a-z])?/(.*)\$ {
      if (-f $d/flags/down) { return 503; }
      alias $d/cdn/\$2;
    }
    location = /rum {
      proxy_pass http://127.0.0.1:$E2E_COLLECTOR_PORT/rum;
    }
    # a slow API and CDN for the benchmarks (e2e_helper.py lag-server)
    location ^~ /api-lag/ { proxy_pass http://127.0.0.1:$E2E_LAG_PORT; }
    location ^~ /cdn-lag/ { proxy_pass http://127.0.0.1:$E2E_LAG_PORT; }
  }
}
EOF
}

_e2e_start_nginx() {
  local attempt port
  for attempt in 1 2 3 4 5; do
    port=$(e2e_helper free-port)
    _e2e_nginx_conf "$port" >"$E2E_DIR/nginx/nginx.conf"
    "$E2E_NGINX" -p "$E2E_DIR/nginx" -c "$E2E_DIR/nginx/nginx.conf" -g 'daemon off;' \
      >>"$E2E_DIR/nginx/nginx.out" 2>&1 &
    local pid=$!
    if _e2e_wait_for 10 _e2e_accepts "$port" "$pid"; then
      E2E_PIDS+=("$pid")
      E2E_NGINX_PID=$pid
      E2E_URL="http://127.0.0.1:$port"
      return 0
    fi
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
  done
  cat "$E2E_DIR/nginx/nginx.out" "$E2E_DIR/nginx/error.log" >&2 2>/dev/null
  e2e_fail "nginx did not start"
}

_e2e_accepts() {  # port pid
  kill -0 "$2" 2>/dev/null || return 1
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Writes the URL configuration the API answers. Arguments: api base URL, CDN
# base URL (each may be a comma-separated list, tried in order), then any
# further url-config options (--channel NAME).
e2e_set_api_config() {
  e2e_url_config "$1" "$2" "$E2E_DIR/api/url_config.json" "${@:3}"
}

# e2e_url_config API_URLS CDN_URLS OUT [url-config options...]: the document
# as zib-release writes it, with the telemetry collector behind nginx and one
# in-game image.
e2e_url_config() {
  local args=() url
  IFS=, read -r -a urls <<<"$1"
  for url in "${urls[@]}"; do args+=(--api "$url"); done
  IFS=, read -r -a urls <<<"$2"
  for url in "${urls[@]}"; do args+=(--cdn "$url"); done
  "$E2E_RELEASE" url-config "${args[@]}" --rum-url "$E2E_URL/rum" --rum-key e2e-key \
    --out "$3.tmp" "${@:4}" >/dev/null
  "$E2E_PYTHON" - "$3.tmp" <<'EOF'
import json, sys
path = sys.argv[1]
with open(path) as f:
    doc = json.load(f)
doc["in_game_resource"] = {"images": {"Launcher_bg.bmp": "/resources/Launcher_bg.bmp"}}
with open(path, "w") as f:
    json.dump(doc, f, indent=4)
    f.write("\n")
EOF
  mv "$3.tmp" "$3"
}

# --- the launcher bundle and the game client ------------------------------------

# The identity every scenario runs with: all nine game arguments are set.
e2e_launcher_config() {
  cat <<'EOF'
{
    "config": {
        "brandId": "zib",
        "clientId": "zib.korrin",
        "siteId": "site7",
        "pathId": "ZIBKorrin",
        "arch": "x86_64",
        "environment": "uat",
        "language": "de",
        "name": "Zib Games",
        "tag": "e2e"
    }
}
EOF
}

# The arguments the game must receive for that identity, one per line.
e2e_expected_game_args() {
  cat <<'EOF'
env="uat"
brand="ZIB"
clientId="zib.korrin"
lang="de"
tags="e2e"
brandName="Zib Games"
siteId="site7"
pathId="ZIBKorrin"
arch="x86_64"
EOF
}

_e2e_install_bundle() {
  mkdir -p "$E2E_APP"
  cp -a "$E2E_BUNDLE_SRC/Contents" "$E2E_APP/Contents"
  e2e_launcher_config >"$E2E_APP/Contents/Resources/launcher_config.json"
  # the shipped configuration names the same servers as the API's answer
  e2e_url_config "$E2E_URL/api" "$E2E_URL/cdn" "$E2E_APP/Contents/Resources/url_config.json"
  E2E_LAUNCHER_VERSION=$(e2e_json_get "$E2E_APP/Contents/Resources/launcher_version.json" \
    update.version)
  # the build writes its own version into the bundle's record
  E2E_LAUNCHER_BUILD_VERSION=$E2E_LAUNCHER_VERSION
}

# e2e_json_get FILE a.b.c: prints the value (empty when missing).
e2e_json_get() {
  "$E2E_PYTHON" - "$1" "$2" <<'EOF'
import json, sys
try:
    value = json.load(open(sys.argv[1]))
    for key in sys.argv[2].split("."):
        value = value[key]
    print(value)
except (OSError, ValueError, KeyError, TypeError):
    print("")
EOF
}

# e2e_game_client DIR VERSION: the content of the game client bundle (what the
# app loader package holds). Its executable writes its arguments, the QV_ENV_*
# environment and its version into $E2E_DIR/game-runs/run.<n>.
e2e_game_client() {
  local dir=$1 version=$2
  mkdir -p "$dir/Contents/MacOS" "$dir/Contents/Resources"
  cat >"$dir/Contents/MacOS/Korrin" <<EOF
#!/bin/sh
out="$E2E_DIR/game-runs"
n=\$(date +%s%N).\$\$
{
  echo "VERSION=$version"
  echo "ARGC=\$#"
  for a in "\$@"; do printf 'ARG %s\n' "\$a"; done
  env | grep '^QV_ENV_' | sort
} >"\$out/.run.\$n" && mv "\$out/.run.\$n" "\$out/run.\$n"
EOF
  chmod 755 "$dir/Contents/MacOS/Korrin"
  # the bundle names its executable, as the launcher's own does
  cat >"$dir/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>Korrin</string>
	<key>CFBundleName</key>
	<string>Korrin</string>
</dict>
</plist>
PLIST
  printf 'loader %s\n' "$version" >"$dir/Contents/Resources/loader.txt"
}

# e2e_game_content DIR VERSION: a small game tree whose files change with the version.
e2e_game_content() {
  local dir=$1 version=$2
  mkdir -p "$dir/data" "$dir/bin"
  printf 'game %s\n' "$version" >"$dir/version.txt"
  printf 'constant\n' >"$dir/data/constant.txt"
  printf 'level for %s\n' "$version" >"$dir/data/level.dat"
  head -c 65536 /dev/zero | tr '\0' 'x' >"$dir/data/big.dat"
  printf '%s' "$version" >>"$dir/data/big.dat"
  printf '#!/bin/sh\necho %s\n' "$version" >"$dir/bin/run.sh"
  chmod 755 "$dir/bin/run.sh"
}

# e2e_launcher_tree DIR VERSION: a launcher bundle of that version (the
# installed one with another version record and a marker).
e2e_launcher_tree() {
  local dir=$1 version=$2
  mkdir -p "$dir"
  cp -a "$E2E_APP/Contents" "$dir/Contents"
  rm -rf "$dir/Contents/Resources/configs"
  mkdir -p "$dir/Contents/Resources/configs"
  printf 'shipped with %s\n' "$version" >"$dir/Contents/Resources/configs/shipped.txt"
  printf '{\n    "update": {\n        "name": "launcher",\n        "version": "%s"\n    }\n}\n' \
    "$version" >"$dir/Contents/Resources/launcher_version.json"
  printf '%s\n' "$version" >"$dir/Contents/Resources/marker.txt"
}

# e2e_publish COMPONENT VERSION DIR [zib-release options...]
e2e_publish() {
  local component=$1 version=$2 dir=$3
  shift 3
  "$E2E_RELEASE" publish --component "$component" --version "$version" --new-dir "$dir" \
    --cdn "$E2E_CDN" --zip-level "${E2E_ZIP_LEVEL:-1}" "$@" >"$E2E_DIR/publish.out" 2>&1 ||
    { cat "$E2E_DIR/publish.out" >&2; e2e_fail "zib-release publish $component $version"; }
}

# The usual starting point: the CDN offers the installed launcher, app loader
# 1.0.0 and game 1.0.0 (folders under $E2E_DIR/trees).
e2e_publish_initial() {
  e2e_launcher_tree "$E2E_DIR/trees/launcher-$E2E_LAUNCHER_VERSION" "$E2E_LAUNCHER_VERSION"
  e2e_publish launcher "$E2E_LAUNCHER_VERSION" "$E2E_DIR/trees/launcher-$E2E_LAUNCHER_VERSION"
  e2e_game_client "$E2E_DIR/trees/loader-1.0.0" 1.0.0
  e2e_publish app_loader 1.0.0 "$E2E_DIR/trees/loader-1.0.0"
  e2e_game_content "$E2E_DIR/trees/game-1.0.0" 1.0.0
  e2e_publish app_game 1.0.0 "$E2E_DIR/trees/game-1.0.0"
}

# e2e_install_with_save: the usual starting point installed by one start (the
# game runs once), and a save the player keeps: $E2E_GAME/KD.Storage/slot1.sav.
e2e_install_with_save() {
  e2e_publish_initial
  e2e_run install
  e2e_expect_eq "$E2E_RC" 0 "exit status of the installing start"
  e2e_wait_game_run 1 >/dev/null
  mkdir -p "$E2E_GAME/KD.Storage"
  printf 'saved\n' >"$E2E_GAME/KD.Storage/slot1.sav"
}

# --- running the launcher ---------------------------------------------------------

# e2e_start NAME [args...]: starts the launcher in the background; E2E_PID is
# its process id, $E2E_DIR/runs/NAME its standard output and error.
e2e_start() {
  local name=$1
  shift
  E2E_RUN="$E2E_DIR/runs/$name"
  "$E2E_APP/Contents/MacOS/ZIB.launcher" "$@" >"$E2E_RUN" 2>&1 &
  E2E_PID=$!
  E2E_PIDS+=("$E2E_PID")
}

# e2e_wait [PID]: waits for the launcher to end; E2E_RC is its exit status.
e2e_wait() {
  local pid=${1:-$E2E_PID}
  _e2e_wait_for "$E2E_TIMEOUT" _e2e_ended "$pid" || e2e_fail "launcher $pid still runs after ${E2E_TIMEOUT}s"
  E2E_RC=0
  { wait "$pid"; } 2>/dev/null || E2E_RC=$?
}

_e2e_ended() { ! kill -0 "$1" 2>/dev/null || [ "$(_e2e_state "$1")" = Z ]; }
_e2e_state() { awk '{print $3}' "/proc/$1/stat" 2>/dev/null; }

# e2e_run NAME [args...]: one launcher start from beginning to end.
e2e_run() {
  e2e_start "$@"
  e2e_wait
}

# Waits until every process running from the scratch folder has ended (a
# relaunched launcher is not our child).
e2e_wait_detached() {
  _e2e_wait_for "$E2E_TIMEOUT" _e2e_none_under "$E2E_APP" ||
    e2e_fail "launcher processes still run: $(_e2e_pids_under "$E2E_APP" | tr '\n' ' ')"
}
_e2e_none_under() { [ -z "$(_e2e_pids_under "$1")" ]; }

# e2e_run_ok NAME VERSION: one start that ends with 0 and starts the game,
# leaving game VERSION (the tree $E2E_DIR/trees/game-VERSION) installed and
# recorded; its request paths go to $E2E_DIR/NAME.paths. E2E_GAME_RUNS counts
# the game starts so far.
E2E_GAME_RUNS=0
e2e_run_ok() {
  e2e_mark_access
  e2e_run "$1"
  e2e_expect_eq "$E2E_RC" 0 "exit status ($1)"
  E2E_GAME_RUNS=$((E2E_GAME_RUNS + 1))
  e2e_wait_game_run "$E2E_GAME_RUNS" >/dev/null
  e2e_expect_same_tree "$E2E_DIR/trees/game-$2" "$E2E_GAME" app_game_version.json windows
  e2e_expect_eq "$(e2e_record_version app_game)" "$2" "game record ($1)"
  e2e_access_since | e2e_request_paths >"$E2E_DIR/$1.paths"
}

# Waits for the game client's n-th start; prints the path of its record.
e2e_wait_game_run() {
  local n=$1
  _e2e_wait_for 30 _e2e_game_runs_at_least "$n" || e2e_fail "the game was not started ($n expected)"
  ls "$E2E_DIR/game-runs"/run.* | sort | sed -n "${n}p"
}
_e2e_game_runs_at_least() { [ "$(e2e_game_run_count)" -ge "$1" ]; }
e2e_game_run_count() { find "$E2E_DIR/game-runs" -name 'run.*' | wc -l; }

# --- checks ----------------------------------------------------------------------------

e2e_records() { e2e_helper records "$E2E_RECORDS"; }

# Waits until the collector has N records named NAME; the launcher flushes
# its last batch before it exits, so this is quick.
e2e_wait_records() {  # name count
  _e2e_wait_for 30 _e2e_records_at_least "$1" "$2" ||
    e2e_fail "expected $2 telemetry record(s) $1, got $(_e2e_record_count "$1")"
}
_e2e_record_count() { e2e_records | awk -v n="$1" '$2 == n' | wc -l; }
_e2e_records_at_least() { [ "$(_e2e_record_count "$1")" -ge "$2" ]; }

# The "result" field of every launcher.exit record, in order.
e2e_exit_results() {
  e2e_records | awk '$2 == "launcher.exit"' | grep -o 'result=[A-Z_]*' | cut -d= -f2
}

# The number of result code NAME, which the terminal host exits with on failure.
e2e_result_number() {  # NAME
  "$E2E_PYTHON" - "$E2E_SOURCE_DIR/platform.common/_base.h" "$1" <<'PY'
import re, sys
body = re.search(r"enum (?:\[\[nodiscard\]\] )?RESULT_CODE[^{]*\{(.*?)\};", open(sys.argv[1]).read(), re.S).group(1)
names = [re.match(r"\s*([A-Z_0-9]+)", i).group(1) for i in body.split(",") if i.strip()]
print(names.index(sys.argv[2]))
PY
}

e2e_expect_eq() {  # actual expected what
  [ "$1" = "$2" ] || e2e_fail "$3: expected '$2', got '$1'"
}
# Whether standard input has a line matching the pattern. Reads all of it
# first: a reader that stops early (grep -q) would break the writer's pipe.
e2e_stdin_has() {
  local text
  text=$(cat)
  grep -q -E -- "$1" <<<"$text"
}

e2e_expect_file() { [ -f "$1" ] || e2e_fail "missing file $1"; }
e2e_expect_no_path() { [ ! -e "$1" ] && [ ! -L "$1" ] || e2e_fail "unexpected $1"; }
e2e_expect_grep() {  # pattern file what
  grep -q -E -- "$1" "$2" || e2e_fail "$3: no line matching '$1' in $2"
}
e2e_expect_no_grep() {
  ! grep -q -E -- "$1" "$2" || e2e_fail "$3: unexpected line matching '$1' in $2"
}

# The version written in a component's local record.
e2e_record_version() {
  case "$1" in
    launcher) e2e_json_get "$E2E_APP/Contents/Resources/launcher_version.json" update.version ;;
    app_loader) e2e_json_get "$E2E_APP/storage/app_loader_version.json" update.version ;;
    app_game) e2e_json_get "$E2E_GAME/app_game_version.json" update.version ;;
  esac
}

# Compares an installed folder with the tree it was published from. Extra
# arguments are entry names of the installed folder to leave out.
e2e_expect_same_tree() {  # tree installed [ignored names...]
  local tree=$1 installed=$2
  shift 2
  # the file index the launcher keeps beside the game's version record, and its compact form
  local excludes=(-x app_game_version.json.index.json -x app_game_version.json.index.bin) name
  for name in "$@"; do excludes+=(-x "$name"); done
  diff -r --no-dereference "${excludes[@]}" "$tree" "$installed" >"$E2E_DIR/diff.out" 2>&1 ||
    { cat "$E2E_DIR/diff.out" >&2; e2e_fail "$installed differs from $tree"; }
}

# Access-log lines of this run: everything after the mark set by e2e_mark_access.
e2e_mark_access() { E2E_ACCESS_MARK=$(wc -l <"$E2E_ACCESS" 2>/dev/null || echo 0); }
e2e_access_since() {
  # nginx writes a line when a request ends: wait until it is quiet
  tail -n +"$((${E2E_ACCESS_MARK:-0} + 1))" "$E2E_ACCESS"
}

# The request paths (method and path, query dropped) of the lines given on stdin.
e2e_request_paths() { awk '{ split($2, p, "?"); print $1, p[1] }'; }

# Checks the game's record of its start: the nine arguments in order and the
# environment that describes the launcher and the identity.
e2e_expect_game_started_with_identity() {  # run-record expected-version
  local run=$1
  e2e_expect_grep "^VERSION=$2\$" "$run" "game client version"
  e2e_expect_grep '^ARGC=9$' "$run" "number of game arguments"
  diff <(grep '^ARG ' "$run" | cut -c5-) <(e2e_expected_game_args) >"$E2E_DIR/diff.out" ||
    { cat "$E2E_DIR/diff.out" >&2; e2e_fail "game arguments"; }
  local line
  for line in QV_ENV_env=uat QV_ENV_brand=ZIB QV_ENV_clientId=zib.korrin QV_ENV_lang=de \
    QV_ENV_tags=e2e "QV_ENV_brandName=Zib Games" QV_ENV_siteId=site7 QV_ENV_pathId=ZIBKorrin \
    QV_ENV_arch=x86_64 "QV_ENV_LAUNCHER_PATH=$E2E_APP/" \
    "QV_ENV_LAUNCHER_VERSION=$E2E_LAUNCHER_BUILD_VERSION"; do
    grep -qxF -- "$line" "$run" || e2e_fail "game environment lacks '$line' ($run)"
  done
}
