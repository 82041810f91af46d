#!/usr/bin/env python3
"""Runs tests/layering_check.py on small source trees: a clean one must pass,
and each kind of violation must be named at its file and line.

  layering_check_test.py
"""

import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "layering_check.py")

# A tree that keeps every rule, including the allowances: a platform layer's
# internal header used by the layer above, the library layer's public header
# used by the scanner, a header found beside its includer, the entry used by
# the program.
CLEAN = {
    "platform/base/error.h": "#pragma once\n#include <string>\n",
    "platform/os/internal/socket.h": "#pragma once\n#include <sys/socket.h>\n",
    "platform/os/socket.cpp": '#include "platform/os/internal/socket.h"\n#include <unistd.h>\n',
    "platform/library/internal/openssl.h": "#pragma once\n#include <openssl/ssl.h>\n",
    "platform/library/tls.h": '#pragma once\n#include "platform/base/error.h"\n',
    "platform/library/tls.cpp": ('#include "platform/library/tls.h"\n#include "platform/library/internal/openssl.h"\n'
                                 '#include "platform/os/internal/socket.h"\n#include <ares.h>\n'),
    "scanner/internal/pool.h": '#pragma once\n#include "platform/library/tls.h"\n',
    "scanner/probe.h": '#pragma once\n#include "platform/library/tls.h"\n',
    "scanner/probe.cpp": '#include "internal/pool.h"\n#include "scanner/internal/pool.h"\n',
    "cli/options.h": '#pragma once\n#include "platform/base/error.h"\n',
    "cli/run.h": '#pragma once\n#include "cli/options.h"\n',
    "main.cpp": '#include "cli/run.h"\n',
}

# Each case: files added to (or replacing files of) the clean tree, and the
# "file:line:" and a word of the rule the check must print.
CASES = [
    ("a lower layer includes a higher one",
     {"netsafe/host.cpp": '#include <vector>\n#include "scanner/probe.h"\n'},
     "src/netsafe/host.cpp:2:", "above netsafe"),
    ("the front end includes the entry",
     {"cli/wizard.cpp": '#include "cli/options.h"\n#include "cli/run.h"\n'},
     "src/cli/wizard.cpp:2:", "above cli"),
    ("a module includes another module's internal header",
     {"output/table.cpp": '#include "scanner/internal/pool.h"\n'},
     "src/output/table.cpp:1:", "internal to src/scanner/"),
    ("a module above the platform includes a platform layer's internal header",
     {"netsafe/dialer.cpp": '#include "platform/os/internal/socket.h"\n'},
     "src/netsafe/dialer.cpp:1:", "internal to src/platform/os/"),
    ("a lower platform layer includes a higher one's internal header",
     {"platform/os/file.cpp": '#include "platform/library/internal/openssl.h"\n'},
     "src/platform/os/file.cpp:1:", "internal to src/platform/library/"),
    ("a module above the platform includes a C library's header",
     {"scanner/probe.cpp": '#include "scanner/internal/pool.h"\n  #  include <nghttp2/nghttp2.h>\n'},
     "src/scanner/probe.cpp:2:", "C library"),
    ("a public header of the library layer brings a C library's header in",
     {"platform/library/http2.h": "#pragma once\n#include <nghttp2/nghttp2.h>\n",
      "scanner/inspect.cpp": '#include "scanner/probe.h"\n#include "platform/library/http2.h"\n'},
     "src/scanner/inspect.cpp:2:", "nghttp2/nghttp2.h"),
    ("the base layer includes a system header",
     {"platform/base/error.h": "#pragma once\n#include <windows.h>\n"},
     "src/platform/base/error.h:2:", "system header"),
    ("a folder outside every layer",
     {"extra/thing.cpp": "int x;\n"},
     "src/extra/thing.cpp:0:", "not in any layer"),
]


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        src = os.path.join(root, "src")
        for path, text in files.items():
            full = os.path.join(src, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, src], capture_output=True, text=True)
        return done.returncode, done.stdout


def main():
    failures = []
    code, out = run_check(CLEAN)
    if code != 0 or out:
        failures.append(f"clean tree: exit {code}, printed:\n{out}")
    for name, changes, where, rule in CASES:
        code, out = run_check({**CLEAN, **changes})
        lines = out.splitlines()
        # One fault, one place: an include that breaks several rules may
        # have a line for each, but nothing that includes it has any.
        if (code != 1 or not lines or not all(line.startswith(where) for line in lines)
                or not any(rule in line for line in lines)):
            failures.append(f"{name}: expected exit 1 and only {where} lines, one naming {rule}; got exit {code}:\n{out}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
