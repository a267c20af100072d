#!/usr/bin/env bash
# Follows the README's "Configure a channel" and "Delivery journal and
# retries" steps as written: every indented command of the two sections is
# taken from README.md and run in order, with only the servers it names
# replaced by loopback peers (an SMTP server with STARTTLS and a password,
# an HTTPS chat endpoint, an HTTPS chat bot service and an HTTPS SMS
# gateway, their certificates from a private CA that the README's trust step
# adds; a preset is pointed at its peer with --server), the files the steps
# read from standard input written here, the build directory by the one
# given, and $HOME by a fresh directory. Fails when a step exits
# other than 0, when a peer did not receive what the step says, or when a
# step has no check here (a README change that this script must follow).
#
#   bash scripts/readme-steps.sh [BUILD_DIR]      (default build/dev)
set -euo pipefail
cd "$(dirname "$0")/.."
BRAX_SOURCE_DIR=$PWD
source scripts/peers.sh

build=${1:-build/dev}
if [ ! -x "$build/tools/braxnotify" ]; then
  echo "readme-steps.sh: $build holds no build; make it with the README's build command" >&2
  exit 2
fi
work=$(mktemp -d "$PWD/$build/readme-steps.XXXXXX")
trap 'stop_peers; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
export HOME=$work

password=correct-horse-battery
api_key=ak-5f1e9c
printf '%s\n' "$password" >"$work/password"
printf '%s\n' "$api_key" >"$work/key.txt"
bot_token=123456:bot-token-7c1d
printf '%s\n' "$bot_token" >"$work/bot-token.txt"
make_test_ca "$work/ca"
cp "$work/ca/ca.pem" "$work/private-ca.pem"
cert=(--cert "$work/ca/server.pem" --key "$work/ca/server.key")
start_smtp "$work/smtp" "${cert[@]}" --mechanisms PLAIN,LOGIN --user nas@example.com --password "$password"
smtp_port=$PEER_PORT
start_http "$work/chat" "${cert[@]}"
chat_port=$PEER_PORT
start_http "$work/sms" "${cert[@]}"
sms_port=$PEER_PORT
start_http "$work/bot" "${cert[@]}"
bot_port=$PEER_PORT
printf 'https://127.0.0.1:%s/hooks/T000/B000/XXXX\n' "$chat_port" >"$work/hook-url.txt"

# The indented commands of the two sections, continuation lines joined.
steps() {
  awk '
    /^## / { on = ($0 == "## Configure a channel" || $0 == "## Delivery journal and retries"); next }
    on && /^    / {
      line = substr($0, 5)
      if (line ~ /\\$/) { cmd = cmd substr(line, 1, length(line) - 1); next }
      print cmd line; cmd = ""
    }' README.md
}

mails() { ls "$work/smtp" | grep -c '\.eml$' || true; }
requests() { cat "$work/$1/count" 2>/dev/null || echo 0; }
fail() {
  echo "readme-steps: step '$step': $*" >&2
  echo "--- its output:" >&2
  cat "$work/out" "$work/err" >&2
  exit 1
}
expect_counts() {
  [ "$(mails)" = "$1" ] || fail "the SMTP server holds $(mails) mails, not $1"
  [ "$(requests chat)" = "$2" ] || fail "the chat endpoint got $(requests chat) requests, not $2"
  [ "$(requests sms)" = "$3" ] || fail "the SMS gateway got $(requests sms) requests, not $3"
  [ "$(requests bot)" = "${4:-$(requests bot)}" ] || fail "the chat bot service got $(requests bot) requests, not $4"
}
has() { grep -qF -- "$1" "$work/out" || fail "its output has no '$1'"; }
last_request_has() {
  grep -qF -- "$2" "$work/$1/request-$(requests "$1")" || fail "the last request at $1 has no '$2'"
}

sent=0
checked=0
while IFS= read -r step; do
  cmd=${step//build\/dev/$build}
  cmd=${cmd//smtp.example.com --port 587/127.0.0.1 --port $smtp_port}
  cmd=${cmd//https:\/\/chat.example.com\//https://127.0.0.1:$chat_port/}
  cmd=${cmd//https:\/\/sms.example.com\//https://127.0.0.1:$sms_port/}
  cmd=${cmd//private-ca.pem/$work/private-ca.pem}
  cmd=${cmd//<key.txt/<$work/key.txt}
  cmd=${cmd//<hook-url.txt/<$work/hook-url.txt}
  cmd=${cmd//<bot-token.txt/<$work/bot-token.txt}
  cmd=${cmd//--preset telegram/--preset telegram --server https://127.0.0.1:$bot_port}
  echo "\$ $step"
  before=("$(mails)" "$(requests chat)" "$(requests sms)" "$(requests bot)")
  rc=0
  eval "$cmd" <"$work/password" >"$work/out" 2>"$work/err" || rc=$?
  [ "$rc" -eq 0 ] || fail "exit status $rc"
  checked=$((checked + 1))
  case $step in
    "bash scripts/make-root.sh"*)
      has "export BRAX_ROOT=$HOME/brax-root"
      has "export PATH=$PWD/$build/tools:"
      ;;
    "export BRAX_ROOT="*)
      [ "$(command -v braxnotify)" = "$PWD/$build/tools/braxnotify" ] || fail "braxnotify is not the build's"
      [ -f "$BRAX_ROOT/etc/braxinfo.conf" ] || fail "BRAX_ROOT names no root"
      ;;
    "cat private-ca.pem"*)
      grep -qF "$(sed -n 2p "$work/private-ca.pem")" "$BRAX_ROOT/etc/ssl/certs/ca-certificates.crt" ||
        fail "the bundle does not hold the CA"
      ;;
    "braxnotify mail set"* | "braxnotify webhook add"* | "braxnotify sms provider add"* | "braxnotify sms set"*)
      expect_counts "${before[@]}"
      ;;
    "braxnotify mail show")
      has "password:       ********"
      ! grep -qF "$password" "$work/out" || fail "the password is shown"
      ;;
    "braxnotify test mail")
      has "delivered: the server accepted the message"
      expect_counts 1 0 0
      grep -qx "rcpt admin@example.com" "$work/smtp/msg-1.env" && grep -qx "rcpt ops@example.com" "$work/smtp/msg-1.env" &&
        grep -qx "tls 1" "$work/smtp/msg-1.env" && grep -qx "auth nas@example.com" "$work/smtp/msg-1.env" ||
        fail "the mail did not reach both recipients over TLS after authentication"
      braxnotify history --channel mail --limit 1 | grep -qF "TestMail #1 mail" || fail "the test mail is not in the journal"
      ;;
    "braxnotify test webhook tg")
      expect_counts 1 1 0 1
      last_request_has bot "POST /bot$bot_token/sendMessage HTTP/1.1"
      last_request_has bot '"chat_id":'
      ! grep -qF "$bot_token" "$work/out" || fail "the bot token is shown"
      ;;
    "braxnotify test webhook team")
      expect_counts 1 1 0
      last_request_has chat "POST /hooks/T000/B000/XXXX HTTP/1.1"
      last_request_has chat "X-Source: nas"
      last_request_has chat '{"text":"'
      ;;
    "braxnotify webhook disable team"* | "braxnotify webhook enable team")
      expect_counts "${before[@]}"
      ;;
    "braxnotify test sms")
      expect_counts 1 1 1
      last_request_has sms "POST /send?to=%2B886912345678&text="
      last_request_has sms "X-Api-Key: $api_key"
      ;;
    "braxnotify send TestMail --blocking")
      sent=$((sent + 1))
      expect_counts 2 2 2 2
      has "push system (mobile): skipped: no push service address is configured"
      has "mail ops@example.com, admin@example.com: sent at done"
      has "SYSNOTIFY: [TestMail] was sent to desktop,mail,sms,mobile"
      ;;
    "braxnotify send TestMail --dry-run")
      expect_counts 2 2 2
      has "mail ops@example.com, admin@example.com"
      has "sms **********678"
      has "webhook team (127.0.0.1:$chat_port)"
      ;;
    "braxnotify send TestMail --blocking --json")
      sent=$((sent + 1))
      expect_counts 3 3 3 3
      has '"outcome":"skipped"'
      ! grep -qF '"outcome":"failed"' "$work/out" || fail "an attempt failed"
      ;;
    "braxnotify history --tag TestMail --limit 10")
      has "TestMail #1 webhook team (127.0.0.1:$chat_port): sent at done"
      has "TestMail #1 sms **********678: sent at done"
      ;;
    "braxnotify history --failed")
      [ ! -s "$work/out" ] || fail "failed attempts are listed"
      ;;
    "braxnotify retry")
      expect_counts 3 3 3
      ;;
    *)
      fail "this script has no check for it"
      ;;
  esac
done < <(steps)

[ "$sent" -eq 2 ] || { echo "readme-steps: the README no longer sends TestMail twice ($sent)" >&2; exit 1; }
echo "readme-steps: all $checked steps of the README ran as documented"
