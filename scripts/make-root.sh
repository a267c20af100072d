#!/usr/bin/env bash
# Lays the shipped sample data and stand-in programs into a root directory
# (a temporary stand-in for an appliance's file system). With a build
# directory, the stand-ins built there are installed too.
set -euo pipefail
root=${1:?usage: make-root.sh ROOT [BUILD_DIR]}
build=${2:-}
src=$(cd "$(dirname "$0")/.." && pwd)

mkdir -p "$root/tmp"
if [ -d "$src/data/root" ]; then
  cp -R "$src/data/root/." "$root/"
fi

# Stand-in outside programs: name in tools/standins/ and appliance path.
standins=(
  "braxw3 /usr/brax/bin/braxw3"
  "braxddnsinfo /usr/brax/sbin/braxddnsinfo"
  "notification_utils /usr/brax/bin/notification_utils"
  "braxnclient_send /usr/brax/bin/braxnclient_send"
  "braxcloudserviceauth /usr/brax/sbin/braxcloudserviceauth"
  "notification_send /usr/brax/bin/notification_send"
)
for entry in "${standins[@]}"; do
  read -r name path <<<"$entry"
  [ -f "$src/tools/standins/$name" ] || continue
  mkdir -p "$root$(dirname "$path")"
  install -m 0755 "$src/tools/standins/$name" "$root$path"
done

if [ -n "$build" ] && [ -x "$build/tools/braxhxmnotify" ]; then
  mkdir -p "$root/usr/brax/bin"
  install -m 0755 "$build/tools/braxhxmnotify" "$root/usr/brax/bin/braxhxmnotify"
fi

# The push service's form requests run the root's /usr/bin/curl.
if [ -x /usr/bin/curl ] && [ ! -e "$root/usr/bin/curl" ]; then
  mkdir -p "$root/usr/bin"
  ln -s /usr/bin/curl "$root/usr/bin/curl"
fi
