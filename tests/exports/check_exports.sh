#!/usr/bin/env bash
# Every name a shared library exports must be declared in its public header:
# hidden visibility keeps the internals (and the static libraries linked
# into it) out of the dynamic symbol table.
set -euo pipefail
lib=${1:?library}
header=${2:?header}
# Optional: a linker version script; then the library exports exactly the
# names of its global: list (each of them, and nothing else).
script=${3:-}

status=0
while read -r sym; do
  sym=${sym%%@*}
  case "$sym" in
    _init|_fini|_edata|_end|__bss_start) continue ;;
  esac
  name=$sym
  if [[ $sym == _Z* ]]; then
    demangled=$(c++filt "$sym")
    # Instantiations of standard library templates are weak copies the
    # compiler emits with default visibility; they are not our interface.
    [[ $sym =~ ^_Z(T[ISV]|GV)?N?K?(St|9__gnu_cxx) ]] && continue
    # "typeinfo for X", "vtable for X", "ns::X::f(args)" -> the last plain identifier before "(" or the class
    demangled=${demangled#typeinfo name for }
    demangled=${demangled#typeinfo for }
    demangled=${demangled#vtable for }
    demangled=${demangled%%(*}
    # keep the first name that the header can declare: a class or a free function
    name=$(sed -E 's/<.*//; s/.*:://' <<<"${demangled%::*}")
    [[ $demangled != *::* ]] && name=$demangled
    [[ $name == "" ]] && name=$demangled
  fi
  if ! grep -qw -- "$name" "$header"; then
    echo "exported but not in $(basename "$header"): $sym ($name)"
    status=1
  fi
done < <(nm -D --defined-only "$lib" | awk '$2 ~ /[TWDBRV]/ {print $3}')
if [[ -n $script ]]; then
  allowed=$(sed -n '/global:/,/local:/p' "$script" | tr -d ' \t;' | grep -v -e 'global:' -e 'local:' -e '^$' | sort)
  exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /[TWDBRV]/ {sub(/@.*/, "", $3); print $3}' |
             grep -v -x -e _init -e _fini -e _edata -e _end -e __bss_start | sort)
  if [[ $allowed != "$exported" ]]; then
    echo "exports of $(basename "$lib") differ from $(basename "$script"):"
    diff <(echo "$allowed") <(echo "$exported") || true
    status=1
  fi
  if ! readelf -V "$lib" | grep -q "Name: $(sed -n 's/^\([A-Za-z0-9_.]*\) *{.*/\1/p' "$script" | head -1)"; then
    echo "$(basename "$lib") has no version node of $(basename "$script")"
    status=1
  fi
fi
exit $status
