#!/usr/bin/env bash
# check_exports.sh LIB HEADER [NODE]: fails when the shared library exports a
# name its public header does not declare (standard library template
# instances included), when a declared name is missing, or when an exported
# name does not carry the version NODE.
set -euo pipefail
exec python3 "$(dirname "$0")/../../cmake/exports.py" check "$@"
