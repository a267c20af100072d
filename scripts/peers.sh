# Loopback peers for the demo and the README walk-through (sourced, bash):
# the tests' SMTP server, HTTP peers (scripts/http_peer.py) and a test CA,
# all on 127.0.0.1. Every peer started is stopped by stop_peers, which the
# caller's trap runs on every way out.
#
#   source scripts/peers.sh
#   trap 'stop_peers; rm -rf "$root"' EXIT
#   trap 'exit 130' INT TERM
#   start_smtp "$dir/smtp" [smtp_server.py options...]; smtp_port=$PEER_PORT
#   start_http "$dir/hook" [--cert C --key K];        hook_port=$PEER_PORT

peer_pids=()
PEER_PORT=

# Waits (at most 10 s) for the file a peer writes once it listens.
wait_for_file() {
  local _
  for _ in $(seq 200); do
    [ -s "$1" ] && return 0
    sleep 0.05
  done
  echo "a loopback peer did not start (no $1)" >&2
  return 1
}

# Starts a peer program that writes its port into DIR/FILE once it listens.
start_peer() {
  local dir=$1 file=$2 program=$3
  shift 3
  mkdir -p "$dir"
  /usr/bin/python3 "$BRAX_SOURCE_DIR/$program" --dir "$dir" "$@" >"$dir/server.log" 2>&1 &
  peer_pids+=($!)
  wait_for_file "$dir/$file"
  PEER_PORT=$(cat "$dir/$file")
}

start_smtp() {
  local dir=$1
  shift
  start_peer "$dir" ready tests/harness/smtp_server.py "$@"
}

start_http() {
  local dir=$1
  shift
  start_peer "$dir" port scripts/http_peer.py "$@"
}

stop_peers() {
  local pid
  for pid in "${peer_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  peer_pids=()
}

# A CA made now (DIR/ca.pem) and a certificate for 127.0.0.1 it signed
# (DIR/server.pem, DIR/server.key), valid one day.
make_test_ca() {
  local ca=$1
  mkdir -p "$ca"
  {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$ca/ca.key" -out "$ca/ca.pem" \
      -days 1 -subj "/CN=Loopback Test CA" -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,keyCertSign
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$ca/server.key" -out "$ca/server.csr" \
      -subj "/CN=127.0.0.1"
    printf 'subjectAltName=IP:127.0.0.1\n' >"$ca/ext"
    openssl x509 -req -in "$ca/server.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -CAcreateserial \
      -out "$ca/server.pem" -days 1 -extfile "$ca/ext"
  } >/dev/null 2>&1
}

# The build the demos run: DIR of "--build DIR" (BUILD_ARGS tells how many
# arguments that took), else a build into build/demo made now.
demo_build() {
  BUILD_ARGS=0
  if [ "${1:-}" = "--build" ]; then
    BUILD=${2:?--build needs a build directory}
    BUILD_ARGS=2
    if [ ! -x "$BUILD/tools/braxnotify" ]; then
      echo "$BUILD holds no build; run the demo without --build to make one in build/demo" >&2
      exit 2
    fi
    return
  fi
  bash "$BRAX_SOURCE_DIR/scripts/install-deps.sh"
  BUILD=build/demo
  cmake -S "$BRAX_SOURCE_DIR" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRAX_BUILD_TESTS=OFF \
    -DBRAX_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$BUILD" -j "$(nproc)" >/dev/null
}
