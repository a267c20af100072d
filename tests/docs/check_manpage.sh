#!/usr/bin/env bash
# check_manpage.sh BRAXNOTIFY MANPAGE: every subcommand the program registers,
# and every channel of "braxnotify test", has its entry in the man page: a
# line ".B NAME ..." (".B test CHANNEL ..." for the channels). Every action
# that "help NAME" shows ("mail set", "webhook remove|enable|disable") is
# named on an entry line of its command, and the mail attachment parameters
# are documented.
set -euo pipefail
prog=${1:?braxnotify}
man=${2:?man page}

names=$("$prog" --help | sed -n 's/^  \([^ ].*\)/\1/p' | awk '{print $1}' | sort -u)
[ -n "$names" ] || { echo "no commands in '$prog --help'"; exit 1; }
# "test" names the channels it knows when given an unknown one (and exits 2).
channels=$({ "$prog" test braxnotify-no-such-channel 2>&1 || true; } | sed -n 's/.*(known: \(.*\))$/\1/p' | tr -d ' ' | tr ',' '\n')

status=0
entry() {
  if ! grep -qE "^\.B $1( |$)" "$man"; then
    echo "no entry '.B $1' in $(basename "$man")"
    status=1
  fi
}
for n in $names; do entry "$n"; done
# Entry lines without font escapes: ".B mail set \fR[\fB\-\-port\fR" -> "mail set [--port".
plain=$(sed -n 's/^\.B //p' "$man" | sed -e 's/\\f[BIR]//g' -e 's/\\-/-/g')
for n in $names; do
  usage=$("$prog" help "$n" | head -n1 | sed 's/^usage: braxnotify //')
  # The alternatives of the usage line; of each, the action words after the command's name.
  while IFS= read -r alt; do
    set -- $alt
    [ "${1:-}" = "$n" ] || continue
    shift
    for word in "$@"; do
      [[ $word =~ ^[a-z][a-z|-]*$ ]] || break
      for action in ${word//|/ }; do
        grep -qE "^$n( .*)?[ |]$action( |\||$)" <<<"$plain" ||
          { echo "no entry for '$n $action' in $(basename "$man")"; status=1; }
      done
    done
  done < <(sed 's/ | /\n/g' <<<"$usage")
done
for param in MAIL_ATTACHMENT_1_FILEPATH MAIL_ATTACHMENT_1_FILENAME; do
  grep -q "$param" "$man" || { echo "no $param in $(basename "$man")"; status=1; }
done
for c in $channels; do entry "test $c"; done
# The exit codes and the environment are documented.
for section in "EXIT STATUS" "ENVIRONMENT"; do
  grep -q "^\.SH $section" "$man" || { echo "no section $section"; status=1; }
done
exit $status
