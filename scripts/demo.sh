#!/usr/bin/env bash
# The main job, end to end: in a fresh demo root, mail, SMS, push, a webhook,
# the central management relay and the desktop are switched on, each against
# a peer on 127.0.0.1 (the tests' SMTP server, an SMS gateway, a push service
# and a webhook endpoint), DiskStatusWarning is sent through the dispatcher,
# and the script shows what every peer received, the desktop row, the relay
# record, the attempt lines with the summary, and the send's history. It
# exits 1 when the send fails or a peer received nothing. Every peer is
# stopped and the root removed on every way out.
#
#   bash scripts/demo.sh [--build DIR]                      the delivery
#   bash scripts/demo.sh [--build DIR] render TAG [ARGS...]  any other braxnotify command on a demo root
#
# --build DIR takes the command and library of an existing build (e.g. the
# tests' build/test); without it the demo builds into build/demo.
set -euo pipefail
cd "$(dirname "$0")/.."
BRAX_SOURCE_DIR=$PWD
source scripts/peers.sh

demo_build "$@"
shift "$BUILD_ARGS"
build=$BUILD

mkdir -p "$build"
root=$(mktemp -d "${PWD}/$build/demo-root.XXXXXX")
trap 'stop_peers; rm -rf "$root"' EXIT
trap 'exit 130' INT TERM
bash scripts/make-root.sh -q "$root" "$build"
braxnotify() { BRAX_ROOT="$root" "$build/tools/braxnotify" "$@"; }

if [ $# -gt 0 ]; then
  braxnotify "$@"
  exit
fi

peers=$root/var/demo-peers
start_smtp "$peers/smtp"
smtp_port=$PEER_PORT
start_http "$peers/sms"
sms_port=$PEER_PORT
start_http "$peers/push"
push_port=$PEER_PORT
start_http "$peers/webhook"
hook_port=$PEER_PORT

# Each argument as a shell would need it typed: bare, or in single quotes.
quoted() {
  local a
  for a in "$@"; do
    if [[ $a =~ ^[A-Za-z0-9@%+=:,./_-]+$ ]]; then printf ' %s' "$a"; else printf " '%s'" "${a//\'/\'\\\'\'}"; fi
  done
}
step() {
  echo "\$ braxnotify$(quoted "$@")"
  braxnotify "$@" >/dev/null
}
echo "== the channels, configured with braxnotify"
step mail set --server 127.0.0.1 --port "$smtp_port" --ssl no --auth none --from nas@example.com \
  --to admin@example.com --enable
step sms provider add loopsms --template "http://127.0.0.1:$sms_port/send?to=@@PHONE@@&text=@@TEXT@@"
step sms set --provider loopsms --phone '+886 912345678' --enable
step webhook add demo --url "http://127.0.0.1:$hook_port/hook" --body '{"text":"@@FULLTEXT@@"}'
step target set DiskStatusWarning mail,sms,mobile,cms
# The push service's address comes with the appliance, the registration
# from pairing; the relay joins a central management server.
serial=$(sed -n 's/^serial="\(.*\)"$/\1/p' "$root/usr/brax/etc/platform/identity.conf")
printf 'pushservice_server="http://127.0.0.1:%s/"\n' "$push_port" >>"$root/etc.defaults/braxinfo.conf"
cat >>"$root/etc/braxinfo.conf" <<EOF
maillang="enu"
pushservice_hxtoken="demo-token-0001"
pushservice_hxserial="$serial"
pushservice_hx_info_updated="yes"
notification_cms_enable="yes"
join_hxm_cms="yes"
EOF
echo "(push service at 127.0.0.1:$push_port, appliance registered; central management relay joined)"

echo
echo "== braxnotify send DiskStatusWarning '%DISKNAME%=Disk 3' --blocking"
status=0
out=$(braxnotify send DiskStatusWarning '%DISKNAME%=Disk 3' --blocking) || status=$?
echo "$out"
send_id=$(sed -n 's/^send \([0-9a-f]*\)$/\1/p' <<<"$out")

missing=()
show() {
  local title=$1 file=$2
  echo
  echo "== $title"
  if [ -s "$file" ]; then
    cat "$file"
  else
    echo "(nothing arrived)"
    missing+=("$title")
  fi
}
show "the mail as the SMTP server received it" "$peers/smtp/msg-1.eml"
if [ -s "$peers/smtp/msg-1.eml" ]; then
  /usr/bin/python3 -c 'import email, email.header, sys
msg = email.message_from_bytes(open(sys.argv[1], "rb").read())
print("(envelope: %s; Subject decoded: %s)" % (open(sys.argv[2]).read().replace("\n", " ").strip(),
      email.header.make_header(email.header.decode_header(msg["Subject"] or ""))))' \
    "$peers/smtp/msg-1.eml" "$peers/smtp/msg-1.env"
fi
show "the SMS request at the SMS gateway" "$peers/sms/requests"
show "the push event at the push service" "$peers/push/requests"
show "the webhook request" "$peers/webhook/requests"
echo
echo "== the desktop row (entry id, user id, message)"
desktop=$(braxnotify desktop list)
if [ -n "$desktop" ]; then echo "$desktop"; else echo "(no row)"; missing+=("the desktop row"); fi
show "the relay record" "$root/var/log/brax/cms_relay"

echo
echo "== braxnotify history --send $send_id"
braxnotify history --send "$send_id"

if [ ${#missing[@]} -gt 0 ]; then
  printf 'demo: nothing arrived for: %s\n' "${missing[*]}" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
