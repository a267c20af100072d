#!/usr/bin/env bash
# Every name a shared library exports must be declared in its public header:
# hidden visibility keeps the internals (and the static libraries linked
# into it) out of the dynamic symbol table.
set -euo pipefail
lib=${1:?library}
header=${2:?header}

status=0
while read -r sym; do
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
exit $status
