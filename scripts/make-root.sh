#!/usr/bin/env bash
# Lays the shipped sample data and stand-in programs into a root directory
# (a temporary stand-in for an appliance's file system). With a build
# directory, the stand-ins built there are installed too. On the root made,
# `braxnotify test mail`, `test webhook`, `send TAG` and `render TAG` work as
# soon as a server is configured (`braxnotify mail set`, `webhook add`); the
# commands that configure and test mail are printed at the end.
set -euo pipefail
root=${1:?usage: make-root.sh ROOT [BUILD_DIR]}
build=${2:-}
src=$(cd "$(dirname "$0")/.." && pwd)

mkdir -p "$root/tmp"
if [ -d "$src/data/root" ]; then
  cp -R "$src/data/root/." "$root/"
fi

# The texts cache the appliance builds from the shipped texts at start-up.
for dir in "$root"/usr/brax/braxman/webman/texts/*/; do
  [ -f "$dir/mails" ] || continue
  lang=$(basename "$dir")
  mkdir -p "$root/var/cache/texts/$lang"
  [ -e "$root/var/cache/texts/$lang/mails" ] || cp "$dir/mails" "$root/var/cache/texts/$lang/mails"
done

# Every shipped notification goes to mail and to the mobile channels (push
# and webhooks) unless a filter file is there already.
filter=$root/usr/brax/etc/notification/notification_filter.settings
if [ ! -e "$filter" ] && [ -f "$root/var/cache/texts/enu/mails" ]; then
  mkdir -p "$(dirname "$filter")"
  sed -n 's/^\[\([A-Za-z0-9_]*\)\]$/\1="mail,mobile"/p' "$root/var/cache/texts/enu/mails" >"$filter"
fi

# TLS connections verify against the root's CA bundle: the system's.
if [ -f /etc/ssl/certs/ca-certificates.crt ] && [ ! -e "$root/etc/ssl/certs/ca-certificates.crt" ]; then
  mkdir -p "$root/etc/ssl/certs"
  cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
fi

# Stand-in outside programs: name in tools/standins/ and appliance path.
standins=(
  "braxddnsinfo /usr/brax/sbin/braxddnsinfo"
  "notification_utils /usr/brax/bin/notification_utils"
  "braxcloudserviceauth /usr/brax/sbin/braxcloudserviceauth"
  "notification_send /usr/brax/bin/notification_send"
)
for entry in "${standins[@]}"; do
  read -r name path <<<"$entry"
  [ -f "$src/tools/standins/$name" ] || continue
  mkdir -p "$root$(dirname "$path")"
  install -m 0755 "$src/tools/standins/$name" "$root$path"
done

# The compiled stand-ins, from the build tree.
for name in braxhxmnotify braxnclient_send braxw3; do
  if [ -n "$build" ] && [ -x "$build/tools/$name" ]; then
    mkdir -p "$root/usr/brax/bin"
    install -m 0755 "$build/tools/$name" "$root/usr/brax/bin/$name"
  fi
done

# The push service's form requests run the root's /usr/bin/curl.
if [ -x /usr/bin/curl ] && [ ! -e "$root/usr/bin/curl" ]; then
  mkdir -p "$root/usr/bin"
  ln -s /usr/bin/curl "$root/usr/bin/curl"
fi

prog=braxnotify
if [ -n "$build" ] && [ -x "$build/tools/braxnotify" ]; then
  prog=$build/tools/braxnotify
fi
cat <<EOF
Root laid out in $root. To configure and test mail against your SMTP server
(the password is asked for, or read as one line from standard input):
  BRAX_ROOT=$root $prog mail set --server SMTP_HOST --port 587 --ssl yes --auth password --user USER --password-stdin --from nas@example.com --to admin@example.com --enable
  BRAX_ROOT=$root $prog mail show
  BRAX_ROOT=$root $prog test mail
EOF
