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
