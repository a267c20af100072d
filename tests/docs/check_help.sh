#!/usr/bin/env bash
# check_help.sh BRAXNOTIFY VERSION: the usual spellings of version and help,
# with their exact output and exit status.
set -uo pipefail
prog=${1:?braxnotify}
version=${2:?version}
status=0
expect() {  # expect NAME WANT_RC WANT_STDOUT_FIRST_LINE ARGS...
  local name=$1 rc=$2 want=$3
  shift 3
  local out got
  out=$("$prog" "$@" 2>/dev/null)
  got=$?
  if [ "$got" != "$rc" ] || [ "$(head -n1 <<<"$out")" != "$want" ]; then
    echo "$name: exit $got, first line '$(head -n1 <<<"$out")'; want exit $rc, '$want'"
    status=1
  fi
}
expect "--version" 0 "braxnotify $version" --version
expect "version" 0 "braxnotify $version" version
expect "version with an argument" 2 "" version extra
expect "help" 0 "usage: braxnotify COMMAND [ARGS...]" help
expect "help COMMAND" 0 "usage: braxnotify version | --version" help version
expect "COMMAND --help" 0 "usage: braxnotify version | --version" version --help
expect "help of an unknown command" 2 "" help no-such-command
expect "help with two commands" 2 "" help version events
# "help COMMAND" shows every action of the command with its options.
shows() {  # shows COMMAND TEXT...
  local name=$1 out text
  shift
  out=$("$prog" help "$name" 2>/dev/null)
  for text in "$@"; do
    if ! grep -qF -- "$text" <<<"$out"; then
      echo "help $name: no '$text' in '$out'"
      status=1
    fi
  done
}
shows mail "mail show [--json]" "mail set [--server H] [--port N] [--ssl yes|no] [--auth none|password|oauth]" \
  "[--password-stdin]" "[--to ADDR;ADDR...] [--enable|--disable] [--lang L] [--helo NAME]"
shows sms "sms set [--enable|--disable] [--provider NAME]" "[--password-stdin] [--phone N] [--phone2 N] [--interval MIN]" \
  "sms provider add NAME --template URL" "[--api-key-stdin]" "sms provider remove NAME"
shows webhook "webhook add NAME --url URL" "[--header 'K: V']..." "webhook remove|enable|disable NAME" \
  "webhook presets" "webhook add NAME --preset P" "--url-stdin" "[--header-stdin]" "[--token-stdin]" "[--server URL]"
shows silence "silence add --tag PATTERN" "(--for DURATION | --until TIME) --reason TEXT" "silence list [--json]" "silence remove ID"
# The global flags stand before the command.
expect "-v help" 0 "usage: braxnotify COMMAND [ARGS...]" -v help
expect "-q with no command" 2 "" -q
exit $status
