#!/usr/bin/env python3
"""The exported interface of a shared library, taken from its public header.

Every declaration the header marks with its export macro (a macro defined
there as __attribute__((visibility("default"))), else BRAX_EXPORT) is part of
the interface: free functions and variables, classes marked as a whole, with
the namespaces around them. A header without such marks declares every
function and class it names, and none of them is required.

  exports.py map HEADER NODE OUT    writes the linker version script: the
                                    interface in version node NODE, every
                                    other name local
  exports.py check LIB HEADER [NODE]
                                    fails when LIB exports a name the header
                                    does not declare (standard library
                                    instances included), when a declared name
                                    is not exported, or when an exported name
                                    lacks the version NODE
"""
import re
import subprocess
import sys


class HeaderError(Exception):
    pass


TOKEN = re.compile(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'|::|[A-Za-z_]\w*|\d\w*|\S')


def strip(text):
    """Comments and preprocessor lines out; line numbers kept."""
    text = re.sub(r'/\*.*?\*/', lambda m: '\n' * m.group(0).count('\n'), text, flags=re.S)
    text = re.sub(r'//[^\n]*', '', text)
    out = []
    continued = False
    for line in text.split('\n'):
        directive = continued or line.lstrip().startswith('#')
        continued = directive and line.endswith('\\')
        out.append('' if directive else line)
    return out


def export_macros(text):
    return set(re.findall(r'^\s*#\s*define\s+(\w+)\s+__attribute__\s*\(\(\s*visibility\s*\(\s*"default"\s*\)\s*\)\)',
                          text, flags=re.M))


class Interface:
    def __init__(self):
        self.c_names = []    # C linkage: the symbol is the name
        self.cxx_names = []  # C++ linkage: qualified names of functions and variables
        self.classes = []    # qualified names of exported classes
        self.required = True  # every declared name must be exported


def parse(path):
    text = open(path, encoding='utf-8').read()
    # A header that uses the library's macro without defining it itself
    macros = export_macros(text) or {'BRAX_EXPORT'}
    tokens = []
    for number, line in enumerate(strip(text), 1):
        tokens += [(t, number) for t in TOKEN.findall(line)]

    iface = Interface()
    if not any(t in macros for t, _ in tokens):
        return unmarked(tokens)
    scopes = []  # (kind, name): kind 'ns', 'extern', 'class' or 'block'
    pending = None  # what the next "{" opens

    def qualified(name):
        return '::'.join([n for k, n in scopes if k in ('ns', 'class')] + [name])

    def c_linkage():
        for kind, name in reversed(scopes):
            if kind == 'extern':
                return name == '"C"'
            if kind in ('ns', 'class'):
                return False
        return False

    i = 0
    while i < len(tokens):
        tok, line = tokens[i]
        if tok == '{':
            scopes.append(pending or ('block', ''))
            pending = None
        elif tok == '}':
            if not scopes:
                raise HeaderError(f'{path}:{line}: unbalanced "}}"')
            scopes.pop()
        elif tok == ';':
            pending = None
        elif tok == 'namespace':
            name = tokens[i + 1][0] if i + 1 < len(tokens) and tokens[i + 1][0] != '{' else ''
            pending = ('ns', name)
        elif tok == 'extern' and i + 1 < len(tokens) and tokens[i + 1][0].startswith('"'):
            pending = ('extern', tokens[i + 1][0])
        elif tok in ('class', 'struct', 'union', 'enum'):
            j = i + 1
            while j < len(tokens) and (tokens[j][0] in macros or tokens[j][0] in ('class', 'struct')):
                j += 1
            pending = ('class', tokens[j][0] if j < len(tokens) else '')
        elif tok in macros:
            if i > 0 and tokens[i - 1][0] in ('class', 'struct'):
                name = tokens[i + 1][0] if i + 1 < len(tokens) else ''
                if not re.match(r'[A-Za-z_]\w*$', name):
                    raise HeaderError(f'{path}:{line}: no class name after {tok}')
                iface.classes.append(qualified(name))
            else:
                # the declared name: the last identifier before "(", or before
                # ";", "=" or "[" for a variable
                j = i + 1
                name = None
                while j < len(tokens) and tokens[j][0] not in ('(', ';', '=', '[', '{', '}'):
                    if re.match(r'[A-Za-z_]\w*$', tokens[j][0]):
                        name = tokens[j][0]
                    j += 1
                if j >= len(tokens) or tokens[j][0] in ('{', '}') or not name:
                    raise HeaderError(f'{path}:{line}: cannot read the declaration after {tok}')
                if j > 0 and tokens[j - 2][0] == '::':
                    raise HeaderError(f'{path}:{line}: qualified declaration of {name}; declare it in its namespace')
                (iface.c_names if c_linkage() else iface.cxx_names).append(qualified(name))
        i += 1
    if scopes:
        raise HeaderError(f'{path}: unbalanced "{{"')
    return iface


KEYWORDS = {'if', 'while', 'for', 'switch', 'return', 'sizeof', 'defined', 'operator', 'alignof', 'decltype',
            'static_assert', 'noexcept', 'throw', '__attribute__'}


def unmarked(tokens):
    """A header without export marks (a library that relies on default
    visibility and its own version script): every function name it declares
    and every class it defines count as declared; nothing is required."""
    iface = Interface()
    iface.required = False
    for k in range(len(tokens) - 1):
        tok, nxt = tokens[k][0], tokens[k + 1][0]
        if nxt == '(' and re.match(r'[A-Za-z_]\w*$', tok) and tok not in KEYWORDS:
            iface.c_names.append(tok)
            iface.cxx_names.append(tok)
        if tok in ('class', 'struct') and re.match(r'[A-Za-z_]\w*$', nxt):
            iface.classes.append(nxt)
    return iface


def version_script(iface, node):
    # Unquoted patterns, so that "?" can stand for the space in "typeinfo for X".
    lines = [f'{node} {{', '  global:']
    lines += [f'    {name};' for name in sorted(set(iface.c_names))]
    cxx = []
    for cls in sorted(set(iface.classes)):
        cxx += [f'{cls}::*;', f'typeinfo?for?{cls};', f'typeinfo?name?for?{cls};', f'vtable?for?{cls};',
                f'VTT?for?{cls};']
    for name in sorted(set(iface.cxx_names)):
        cxx += [f'{name};', f'{name}?*;']
    if cxx:
        lines.append('    extern "C++" {')
        lines += [f'      {p}' for p in cxx]
        lines.append('    };')
    lines += ['  local:', '    *;', '};', '']
    return '\n'.join(lines)


SPECIAL = {'_init', '_fini', '_edata', '_end', '__bss_start'}
ENTITY = re.compile(r'^((?:[A-Za-z_]\w*::)*)(operator\(\)|operator[^\s(]+|~?[A-Za-z_]\w*)(?:\[abi:\w+\])*(?:\(|$)')
CLASS_DATA = ('typeinfo name for ', 'typeinfo for ', 'vtable for ', 'VTT for ')
THUNKS = ('non-virtual thunk to ', 'virtual thunk to ', 'covariant return thunk to ')


def exported(lib):
    out = subprocess.run(['nm', '-D', '--defined-only', lib], check=True, capture_output=True, text=True).stdout
    syms = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2 or parts[-2] in ('A', 'a', 'U', 'w', 'v'):
            continue
        name, _, version = parts[-1].partition('@')
        version = version.lstrip('@')
        if name not in SPECIAL:
            syms.append((name, version))
    mangled = [n for n, _ in syms if n.startswith('_Z')]
    demangled = {}
    if mangled:
        res = subprocess.run(['c++filt'], input='\n'.join(mangled) + '\n', check=True, capture_output=True,
                             text=True).stdout.splitlines()
        demangled = dict(zip(mangled, res))
    return [(n, demangled.get(n, n), v) for n, v in syms]


def check(lib, header, node=None):
    iface = parse(header)
    hname = header.rsplit('/', 1)[-1]
    c_names, cxx_names, classes = set(iface.c_names), set(iface.cxx_names), set(iface.classes)
    found_functions, found_classes = set(), set()
    problems = []
    for sym, demangled, version in exported(lib):
        owner = None
        if not sym.startswith('_Z'):
            ok = sym in c_names or sym in cxx_names
            if ok:
                found_functions.add(sym)
        else:
            entity = demangled
            for prefix in THUNKS:
                if entity.startswith(prefix):
                    entity = entity[len(prefix):]
            ok = False
            for prefix in CLASS_DATA:
                if entity.startswith(prefix):
                    owner = entity[len(prefix):]
                    ok = owner in classes
                    break
            else:
                m = ENTITY.match(entity)
                if m:
                    scope = m.group(1)[:-2]
                    full = m.group(1) + m.group(2)
                    if full in cxx_names or full in c_names:
                        ok = True
                        found_functions.add(full)
                    elif scope in classes:
                        ok = True
                        owner = scope
            if ok and owner:
                found_classes.add(owner)
        if not ok:
            problems.append(f'exported but not in {hname}: {sym} ({demangled})')
        elif node and version != node:
            problems.append(f'exported without version {node}: {sym} ({demangled}) has "{version}"')
    if iface.required:
        for name in sorted((c_names | cxx_names) - found_functions):
            problems.append(f'declared in {hname} but not exported: {name}')
        for name in sorted(classes - found_classes):
            problems.append(f'declared in {hname} but not exported: class {name}')
    for p in problems:
        print(p)
    return 1 if problems else 0


def main(argv):
    try:
        if len(argv) == 5 and argv[1] == 'map':
            script = version_script(parse(argv[2]), argv[3])
            with open(argv[4], 'w', encoding='utf-8') as f:
                f.write(script)
            return 0
        if len(argv) in (4, 5) and argv[1] == 'check':
            return check(argv[2], argv[3], argv[4] if len(argv) == 5 else None)
    except HeaderError as e:
        print(e, file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
