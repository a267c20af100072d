#!/usr/bin/env bash
# Sends the TestMail notification with `braxnotify test mail` from a fresh
# demo root to a loopback SMTP server (the tests' aiosmtpd server on
# 127.0.0.1, STARTTLS with a test CA made now), then prints the message as
# the server received it. Arguments go to `braxnotify test mail`.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRAX_BUILD_TESTS=OFF \
  -DBRAX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" --target braxnotify >/dev/null

root=$(mktemp -d "${PWD}/build/demo/root.XXXXXX")
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
bash scripts/make-root.sh "$root"

ca=$root/var/demo-ca
mkdir -p "$ca" "$root/etc/ssl/certs" "$root/var/smtp" "$root/var/cache/texts/enu"
{
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$ca/ca.key" -out "$ca/ca.pem" \
    -days 1 -subj "/CN=Demo CA" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$ca/server.key" -out "$ca/server.csr" \
    -subj "/CN=127.0.0.1"
  printf 'subjectAltName=IP:127.0.0.1\n' >"$ca/ext"
  openssl x509 -req -in "$ca/server.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -CAcreateserial \
    -out "$ca/server.pem" -days 1 -extfile "$ca/ext"
} >/dev/null 2>&1
cp "$ca/ca.pem" "$root/etc/ssl/certs/ca-certificates.crt"

/usr/bin/python3 tests/harness/smtp_server.py --dir "$root/var/smtp" --cert "$ca/server.pem" \
  --key "$ca/server.key" >"$root/var/smtp/server.log" 2>&1 &
server=$!
for _ in $(seq 500); do [ -f "$root/var/smtp/ready" ] && break; sleep 0.02; done
port=$(cat "$root/var/smtp/ready")

cat >"$root/usr/brax/etc/braxsmtp.conf" <<CONF
eventsmtp="127.0.0.1"
eventport="$port"
eventauth="no"
eventusessl="yes"
eventmails="admin@example.com"
eventsubjectprefix="[Demo]"
smtp_from_mail="nas@example.com"
CONF
echo 'smtp_mail_enabled="yes"' >>"$root/etc/braxinfo.conf"
cp "$root/usr/brax/braxman/webman/texts/enu/mails" "$root/var/cache/texts/enu/mails"

status=0
BRAX_ROOT="$root" build/demo/tools/braxnotify test mail "$@" || status=$?
if [ -f "$root/var/smtp/msg-1.eml" ]; then
  echo "--- the message as the server received it:"
  cat "$root/var/smtp/msg-1.eml"
fi
exit $status
