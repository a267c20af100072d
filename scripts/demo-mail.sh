#!/usr/bin/env bash
# Sends the TestMail notification with `braxnotify test mail` from a fresh
# demo root to a loopback SMTP server (the tests' aiosmtpd server on
# 127.0.0.1, STARTTLS with a test CA made now and added to the root's trust
# bundle), then prints the message as the server received it. Arguments go
# to `braxnotify test mail`; --build DIR first takes an existing build.
set -euo pipefail
cd "$(dirname "$0")/.."
BRAX_SOURCE_DIR=$PWD
source scripts/peers.sh

demo_build "$@"
shift "$BUILD_ARGS"
build=$BUILD

root=$(mktemp -d "${PWD}/$build/demo-root.XXXXXX")
trap 'stop_peers; rm -rf "$root"' EXIT
trap 'exit 130' INT TERM
bash scripts/make-root.sh -q "$root" "$build"

ca=$root/var/demo-ca
make_test_ca "$ca"
cat "$ca/ca.pem" >>"$root/etc/ssl/certs/ca-certificates.crt"
start_smtp "$root/var/smtp" --cert "$ca/server.pem" --key "$ca/server.key"
port=$PEER_PORT

braxnotify() { BRAX_ROOT="$root" "$build/tools/braxnotify" "$@"; }
braxnotify -q mail set --server 127.0.0.1 --port "$port" --ssl yes --auth none --from nas@example.com \
  --to admin@example.com --enable

status=0
braxnotify test mail "$@" || status=$?
if [ -f "$root/var/smtp/msg-1.eml" ]; then
  echo "--- the message as the server received it:"
  cat "$root/var/smtp/msg-1.eml"
fi
exit $status
