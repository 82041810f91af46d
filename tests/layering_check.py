#!/usr/bin/env python3
"""Checks that the sources under src/ include only what their layer may see.

Every target shares the include folder src/, so the compiler lets any file
include any header; this check is what keeps the layers apart. The rules:

1. Layer order. From the bottom: platform/base < platform/os <
   platform/library < netsafe < scanner < output < cli < the entry (cli/run.h
   and cli/run.cpp) < the programs (src/*.cpp). A file includes headers of its
   own layer and of lower ones only. The entry is a layer of its own so that
   nothing in the front end includes it: only the programs do.
2. Internal headers. src/<module>/internal/ is private to src/<module>/. Each
   platform layer has its own internal/, which that layer and the platform
   layers above it may include (the library layer builds on the os layer's
   socket and file handles), never a module above the platform.
3. C libraries. OpenSSL, c-ares, nghttp2 and libloc headers are included only
   in src/platform/library, and no file elsewhere compiles one through the
   headers it includes: the library layer's public headers name only values
   and wrappers, its C-library handles stay in its internal/.
4. System headers. The operating system's own headers (POSIX and Windows)
   are included only in src/platform/os and src/platform/library, and no file
   elsewhere compiles one through the headers it includes.

Tests, fuzz targets and benchmarks test internals and may include anything;
they live outside src/ and are not checked.

  layering_check.py SRC_DIR

Prints each violation as "file:line: rule" and exits with 1 if there is one.
"""

import os
import re
import sys

# Path prefixes (relative to src/) of each layer, lowest first; the longest
# matching prefix decides. "" matches the files directly in src/ only.
LAYERS = [
    ("platform/base", ["platform/base/"]),
    ("platform/os", ["platform/os/"]),
    ("platform/library", ["platform/library/"]),
    ("netsafe", ["netsafe/"]),
    ("scanner", ["scanner/"]),
    ("output", ["output/"]),
    ("cli", ["cli/"]),
    ("the entry", ["cli/run.h", "cli/run.cpp"]),
    ("the programs", [""]),
]
PLATFORM_LAYERS = {"platform/base", "platform/os", "platform/library"}

C_LIBRARY = re.compile(r"^(openssl/|ares\.h$|ares_[a-z_]+\.h$|nghttp2/|libloc/)")
SYSTEM = re.compile(
    r"^(sys/|netinet/|arpa/|net/|"
    r"(unistd|fcntl|poll|pthread|netdb|ifaddrs|dlfcn|termios|"
    r"windows|winsock2|ws2tcpip|wincrypt|iphlpapi|shellapi|io|process)\.h$)",
    re.IGNORECASE)
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")


def layer_of(path):
    """Returns the index in LAYERS of a path relative to src/, or None."""
    best, best_len = None, -1
    for index, (_, prefixes) in enumerate(LAYERS):
        for prefix in prefixes:
            if prefix == "":
                matches = "/" not in path
            else:
                matches = path == prefix or path.startswith(prefix)
            if matches and len(prefix) > best_len:
                best, best_len = index, len(prefix)
    return best


def internal_owner(path):
    """Returns the folder whose internal/ holds `path`, or None."""
    parts = path.split("/")
    if "internal" not in parts[:-1]:
        return None
    return "/".join(parts[:parts.index("internal")])


def may_include_internal(includer, owner):
    includer_layer = LAYERS[layer_of(includer)][0]
    if owner in PLATFORM_LAYERS:
        order = [name for name, _ in LAYERS]
        return includer_layer in PLATFORM_LAYERS and order.index(includer_layer) >= order.index(owner)
    return includer.startswith(owner + "/")


def resolve(src, includer, name):
    """Returns a quoted include's path relative to src/, as the compiler finds
    it: next to the including file first, then in src/."""
    beside = os.path.normpath(os.path.join(os.path.dirname(includer), name))
    if os.path.isfile(os.path.join(src, beside)):
        return beside.replace(os.sep, "/")
    return os.path.normpath(name).replace(os.sep, "/")


def read_includes(src, path):
    """Returns (line number, quote, name, our header relative to src/ or None)
    for each #include of one file."""
    includes = []
    with open(os.path.join(src, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quote, name = m.groups()
            # Ours when it is under src/, whichever quotes name it.
            target = resolve(src, path, name) if quote == '"' else os.path.normpath(name).replace(os.sep, "/")
            ours = target if os.path.isfile(os.path.join(src, target)) else None
            includes.append((number, quote, name, ours))
    return includes


class Checker:
    def __init__(self, src, files):
        self.includes = {path: read_includes(src, path) for path in files}
        self.reached = {}

    def foreign_headers(self, header, pattern, allowed):
        """Returns {foreign header: the chain of our headers that leads to it}
        for every header matching `pattern` that `header` compiles through
        headers of the `allowed` layers (the others have their own lines)."""
        key = (header, pattern.pattern)
        if key in self.reached:
            return self.reached[key]
        self.reached[key] = {}  # a cycle adds nothing
        found = {}
        for _, _, name, ours in self.includes.get(header, []):
            if ours is None:
                if pattern.match(name):
                    found.setdefault(name, [header])
            elif layer_of(ours) is not None and LAYERS[layer_of(ours)][0] in allowed:
                for foreign, chain in self.foreign_headers(ours, pattern, allowed).items():
                    found.setdefault(foreign, [header] + chain)
        self.reached[key] = found
        return found

    def check(self, path):
        """Yields (line number, rule broken) for each violation in one file."""
        layer = layer_of(path)
        if layer is None:
            yield 0, "not in any layer: add its folder to the layer table of this check"
            return
        layer_name = LAYERS[layer][0]
        foreign_kinds = [
            (C_LIBRARY, "a C library's header", ("platform/library",)),
            (SYSTEM, "a system header", ("platform/os", "platform/library")),
        ]
        for number, _, name, ours in self.includes[path]:
            if ours is None:
                for pattern, kind, allowed in foreign_kinds:
                    if layer_name not in allowed and pattern.match(name):
                        yield number, f"{name} is {kind}: only {' and '.join('src/' + a for a in allowed)} may include one"
                continue
            target_layer = layer_of(ours)
            if target_layer is None:
                yield number, f'"{name}" is not in any layer'
                continue
            broken = False
            if target_layer > layer:
                broken = True
                yield number, (f'"{name}" is in {LAYERS[target_layer][0]}, above {layer_name}: '
                               f"a file includes its own layer and lower ones only")
            owner = internal_owner(ours)
            if owner is not None and not may_include_internal(path, owner):
                broken = True
                yield number, f'"{name}" is internal to src/{owner}/'
            if broken:
                continue  # removing the include mends the rest
            # A header of a layer that may not compile the foreign header has
            # its own line; report only where a layer that may hands one up.
            for pattern, kind, allowed in foreign_kinds:
                if layer_name in allowed or LAYERS[target_layer][0] not in allowed:
                    continue
                for foreign, chain in sorted(self.foreign_headers(ours, pattern, allowed).items())[:1]:
                    yield number, (f'"{name}" brings in {foreign} (through {" -> ".join(chain)}), '
                                   f"{kind} that only {' and '.join('src/' + a for a in allowed)} may compile")


def main(argv):
    if len(argv) != 2:
        print("usage: layering_check.py SRC_DIR", file=sys.stderr)
        return 2
    src = argv[1]
    files = []
    for directory, _, names in os.walk(src):
        for name in names:
            if name.endswith(SOURCE_SUFFIXES):
                files.append(os.path.relpath(os.path.join(directory, name), src).replace(os.sep, "/"))
    if not files:
        print(f"{src}: no sources", file=sys.stderr)
        return 2
    checker = Checker(src, files)
    violations = 0
    for path in sorted(files):
        for number, rule in checker.check(path):
            print(f"src/{path}:{number}: {rule}")
            violations += 1
    if violations:
        print(f"{violations} include(s) break the layering", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
