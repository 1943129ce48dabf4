#!/usr/bin/env python3
"""Fails when a file of a library includes a header of a folder it does not
stand on. Usage: check_includes.py RULES STAMP, RULES as vocora_library
writes it (the library, the source root, its allowed folders, its files).
A quoted include is looked up beside the including file first, as the
compiler does, then from the root; an angled one from the root only. A
header that resolves outside the root is not ours to judge."""

import os
import re
import sys

INCLUDE = re.compile(r'\s*#\s*include\s*([<"])([^>"]+)[>"]')


def read_rules(path):
    library, root, section = None, None, None
    allowed, files = [], []
    with open(path, encoding="utf-8") as rules:
        for line in rules.read().splitlines():
            if not line:
                continue
            if line in ("[allowed]", "[files]"):
                section = line
            elif section == "[allowed]":
                allowed.append(line)
            elif section == "[files]":
                files.append(line)
            elif line.startswith("library "):
                library = line[len("library "):]
            elif line.startswith("root "):
                root = line[len("root "):]
    return library, root, allowed, files


def folder_of(header, root):
    rel = os.path.relpath(os.path.realpath(header), os.path.realpath(root))
    if rel == os.pardir or rel.startswith(os.pardir + os.sep):
        return None
    parts = rel.split(os.sep)
    return parts[0] if len(parts) > 1 else None


def resolve(file, kind, name, root):
    candidates = [os.path.join(os.path.dirname(file), name)] if kind == '"' else []
    candidates.append(os.path.join(root, name))
    for candidate in candidates:
        if os.path.isfile(candidate):
            return candidate
    return None


def main():
    library, root, allowed, files = read_rules(sys.argv[1])
    stamp = sys.argv[2]
    faults = []
    for file in files:
        with open(file, encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                kind, name = match.groups()
                header = resolve(file, kind, name, root)
                folder = folder_of(header, root) if header else None
                if folder is not None and folder not in allowed:
                    faults.append(
                        f"{file}:{number}: error: {library} may not include {name}: "
                        f"{folder}/ is not below it (it may include "
                        + ", ".join(f + "/" for f in allowed) + ")")
    if faults:
        print("\n".join(faults), file=sys.stderr)
        if os.path.exists(stamp):
            os.remove(stamp)
        return 1
    with open(stamp, "w", encoding="utf-8"):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
