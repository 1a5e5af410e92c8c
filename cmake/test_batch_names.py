#!/usr/bin/env python3
"""Refuses names that two files of one program both define at file scope.

The files of a test program or of the library compile in batches (one translation unit for several
files). Two file-scope functions of the same name in the same namespace then either fail as a
redefinition or, with different parameters, silently overload each other and a call may pick the other
file's. Batches shift as files are added, so any such name in two batched files is refused. Names in
different named namespaces do not meet: unqualified lookup stops at the innermost namespace that has
the name. (Anonymous namespaces of one translation unit are one namespace, so they count as their
enclosing one.)

With --clashing-files it instead prints, separated by ";", the files that share such a name with
another: the library compiles those alone rather than in a batch.
"""
import os
import re
import sys
from collections import defaultdict

# A definition or declaration at column 0: a return type, then an unqualified name and "(".
DEFINITION = re.compile(r"^(?:template\s*<.*>\s*)?[A-Za-z_][\w:<>,*&\s]*?[\s*&]([A-Za-z_]\w*)\s*\(")
NAMESPACE_OPEN = re.compile(r"^(?:inline\s+)?namespace(?:\s+([\w:]+))?\s*\{\s*(?://.*)?$")
NAMESPACE_CLOSE = re.compile(r"^\}\s*//\s*namespace")
SKIP = re.compile(r"^(?:TEST|TYPED_TEST|INSTANTIATE|MATCHER|ACTION|static_assert|return|using|namespace|#|//|def )")


def names(path):
    """The file-scope function names of the file, each with the named namespace it is in ("a::b::f")."""
    found = set()
    scopes = []  # the open namespaces, "" for an anonymous one
    raw = None  # the closing delimiter of a raw string literal we are in
    with open(path, encoding="utf-8") as f:
        for line in f:
            if raw:
                if raw in line:
                    raw = None
                continue
            opened = re.search(r'R"([^(\s]*)\(', line)
            if opened and ")" + opened.group(1) + '"' not in line[opened.end():]:
                raw = ")" + opened.group(1) + '"'
            opening = NAMESPACE_OPEN.match(line)
            if opening:
                scopes.append(opening.group(1) or "")
                continue
            if NAMESPACE_CLOSE.match(line):
                if scopes:
                    scopes.pop()
                continue
            if SKIP.match(line):
                continue
            m = DEFINITION.match(line)
            if m and m.group(1) not in ("operator", "main"):
                found.add("::".join([s for s in scopes if s] + [m.group(1)]))
    return found


def main(argv):
    listing = len(argv) > 1 and argv[1] == "--clashing-files"
    if listing:
        argv = argv[1:]
    program, sources = argv[1], argv[2:]
    where = defaultdict(list)
    for source in sources:
        # A file the build generates is not there at the first configure; it compiles alone anyway.
        if not os.path.exists(source):
            continue
        for name in names(source):
            where[name].append(source)
    clashes = {n: files for n, files in where.items() if len(files) > 1}
    if listing:
        print(";".join(sorted({f for files in clashes.values() for f in files})), end="")
        return 0
    for name, files in sorted(clashes.items()):
        print(f"{program}: '{name}' is defined at file scope in {', '.join(files)}; their files share a "
              f"translation unit: rename one or share one definition through a header", file=sys.stderr)
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
