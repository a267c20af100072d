#!/usr/bin/env bash
# Lays the shipped sample data and stand-in programs into a root directory
# (a temporary stand-in for an appliance's file system). With a build
# directory, the stand-ins built there are installed too. On the root made,
# `braxnotify test mail`, `test webhook`, `send TAG` and `render TAG` work as
# soon as a server is configured (`braxnotify mail set`, `webhook add`).
# Prints the lines that point a shell at the root and the command; -q prints
# nothing.
#
#   bash scripts/make-root.sh [-q] ROOT [BUILD_DIR]
set -euo pipefail
quiet=
if [ "${1:-}" = "-q" ]; then
  quiet=1
  shift
fi
root=${1:?usage: make-root.sh [-q] ROOT [BUILD_DIR]}
build=${2:-}
src=$(cd "$(dirname "$0")/.." && pwd)

if [ -n "$build" ] && [ ! -x "$build/tools/braxnotify" ]; then
  echo "make-root.sh: $build holds no build (no $build/tools/braxnotify); make it with" >&2
  echo "  cmake -S . -B $build -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build $build -j\"\$(nproc)\"" >&2
  exit 2
fi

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

# Every shipped notification goes to every channel an administrator may
# switch on (mail, SMS, and push and webhooks as "mobile") unless a filter
# file is there already; a channel that is off sends nothing.
filter=$root/usr/brax/etc/notification/notification_filter.settings
if [ ! -e "$filter" ] && [ -f "$root/var/cache/texts/enu/mails" ]; then
  mkdir -p "$(dirname "$filter")"
  sed -n 's/^\[\([A-Za-z0-9_]*\)\]$/\1="mail,sms,mobile"/p' "$root/var/cache/texts/enu/mails" >"$filter"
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

[ -n "$quiet" ] && exit 0
abs_root=$(cd "$root" && pwd)
echo "Root laid out in $abs_root. Point a shell at it with:"
echo "  export BRAX_ROOT=$abs_root"
if [ -n "$build" ]; then
  echo "  export PATH=$(cd "$build/tools" && pwd):\$PATH"
fi
