#!/usr/bin/env bash
# Lays the shipped sample data and stand-in programs into a root directory
# (a temporary stand-in for an appliance's file system).
set -euo pipefail
root=${1:?usage: make-root.sh ROOT}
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
  "braxcloudserviceauth /usr/brax/sbin/braxcloudserviceauth"
  "notification_send /usr/brax/bin/notification_send"
)
for entry in "${standins[@]}"; do
  read -r name path <<<"$entry"
  [ -f "$src/tools/standins/$name" ] || continue
  mkdir -p "$root$(dirname "$path")"
  install -m 0755 "$src/tools/standins/$name" "$root$path"
done

# The push service's form requests run the root's /usr/bin/curl.
if [ -x /usr/bin/curl ] && [ ! -e "$root/usr/bin/curl" ]; then
  mkdir -p "$root/usr/bin"
  ln -s /usr/bin/curl "$root/usr/bin/curl"
fi
