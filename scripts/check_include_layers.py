#!/usr/bin/python3
"""Checks the include graph of the library folders.

Every `#include "folder/..."` of a source file is an edge from the file's
top-level folder to `folder`. The edges must point down the layer order
below (a folder may include itself and any folder listed before it), so the
graph between top-level folders has no cycle. Objects below the server never
reach it: no file under rpc/client, rpc/codec or rpc/service includes
rpc/server.h.

Prints the edges with their counts; exits 1 with the offending includes when
a rule is broken.  Usage: scripts/check_include_layers.py [source root]
"""

import os
import re
import sys
from collections import defaultdict

# Lowest first.
LAYERS = ["core", "util", "net", "http", "mq", "rpc", "pykel"]
# Folders that may include anything (they use the library, nothing uses them).
USERS = {"tests", "examples", "bench"}
BELOW_SERVER = ("rpc/client/", "rpc/codec/", "rpc/service/")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    rank = {name: i for i, name in enumerate(LAYERS)}
    edges = defaultdict(int)
    broken = []
    for top in LAYERS:
        base = os.path.join(root, top)
        for folder, _, files in os.walk(base):
            for name in files:
                if not name.endswith((".h", ".hpp", ".cpp", ".cc")):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = match.group(1)
                        target_top = target.split("/", 1)[0]
                        if target_top not in rank and target_top not in USERS:
                            continue  # generated or local headers
                        where = f"{rel}:{number}: {target}"
                        if target_top in USERS:
                            broken.append(f"{where} (library code includes {target_top}/)")
                            continue
                        if target_top != top:
                            edges[(top, target_top)] += 1
                        if rank[target_top] > rank[top]:
                            broken.append(f"{where} ({top}/ is below {target_top}/)")
                        if rel.startswith(BELOW_SERVER) and target == "rpc/server.h":
                            broken.append(f"{where} (below the server)")
    for (source, target), count in sorted(edges.items(), key=lambda e: (rank[e[0][0]], rank[e[0][1]])):
        print(f"{source} -> {target}: {count}")
    if broken:
        print("\nbroken rules:")
        for line in broken:
            print("  " + line)
        return 1
    print("\nno upward or sideways include between top-level folders; no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
